// A node's Static queue scanned, then worked whole by another run before
// this run takes the node's lock: after the lock the queue reflects the
// outbound as it is, so that nothing goes twice, no emptied file goes as a
// 0-byte copy and no line of a deleted file comes back.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "address/address.h"
#include "config/config.h"
#include "container/record_list.h"
#include "container/string_table.h"
#include "outbound/outbound.h"
#include "transfer/transfer.h"
#include "transfer/transfer_fixture.h"

namespace {

namespace fs = std::filesystem;

class StaleQueue : public TransferFixture {
  protected:
    void SetUp() override {
        TransferFixture::SetUp();
        config.mode = MODE_STATIC;
        fs::create_directories(root / "outbound");
        NodeAddress own{};
        ASSERT_EQ(addr_parse("2:280/5@fidonet", own), 0);
        OutboundDir tree{own.domain, strtab_intern(config.paths, p("outbound").c_str())};
        list_insert(config.outbound, &tree, LIST_END);
        write("tote.ctl",
              "Address 2:280/5@fidonet\nMode Static\nOutpath fidonet " + p("outbound") + "\n");
    }
    std::string p(const std::string& rel) const { return (root / rel).string(); }
    void write(const std::string& rel, const std::string& text) const {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary) << text;
    }
    std::string read(const std::string& rel) const {
        std::ifstream in(root / rel, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The other run: the program itself, to completion.
    void other_run(const std::string& dest) const {
        std::string command = "cd '" + root.string() + "' && TZ=UTC0 TOTECTL=tote.ctl '" +
                              TOTE_BINARY + "' 2:280/1 '" + dest + "' >other.out 2>&1";
        int status = std::system(command.c_str());
        // 3: a file of the flow file is missing and stays queued.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << read("other.out");
    }
    // This run's steps after its scan, as the driver takes them.
    void locked_run(const NodeAddress& node, const std::string& dest) {
        fs::create_directories(dest);
        ASSERT_EQ(busy_static(config, node, 1), 0);
        ASSERT_EQ(outb_rescan_changed(config, node), 0);
        EXPECT_EQ(transfer_files(config, dest.c_str()), 0);
        EXPECT_EQ(update_queue(config), 0);
        EXPECT_EQ(busy_static(config, node, 0), 0);
    }
};

TEST_F(StaleQueue, AnotherRunBetweenScanAndLock) {
    NodeAddress node{};
    ASSERT_EQ(addr_parse("2:280/1@fidonet", node), 0);
    write("files/a.zip", "delete me");
    write("files/t.zip", "truncate me");
    write("outbound/01180001.OUT", "packet");
    write("outbound/01180001.FLO", "^" + p("files/a.zip") + "\r\n#" + p("files/t.zip") + "\r\n" +
                                       p("files/missing.zip") + "\r\n");
    ASSERT_EQ(outb_scan(config, node), 0);
    ASSERT_EQ(list_count(config.queue), 5u);

    other_run(p("dest1"));
    ASSERT_EQ(read("dest1/t.zip"), "truncate me");
    ASSERT_EQ(read("outbound/01180001.FLO"), p("files/missing.zip") + "\r\n");

    locked_run(node, p("dest2"));
    EXPECT_TRUE(fs::is_empty(p("dest2"))) << "nothing sent twice, no 0-byte copy";
    EXPECT_EQ(read("outbound/01180001.FLO"), p("files/missing.zip") + "\r\n")
        << "the line that stays is there once, and no line of a deleted file came back";
    EXPECT_FALSE(fs::exists(p("files/a.zip")));
    EXPECT_EQ(read("files/t.zip"), "");
    EXPECT_EQ(read("dest1/a.zip"), "delete me");
}

// An unchanged queue is kept as it was scanned; a queue whose flow file was
// only read again is kept too.
TEST_F(StaleQueue, UnchangedQueueIsKept) {
    NodeAddress node{};
    ASSERT_EQ(addr_parse("2:280/1@fidonet", node), 0);
    write("files/a.zip", "a");
    write("outbound/01180001.OUT", "packet");
    write("outbound/01180001.FLO", "^" + p("files/a.zip") + "\r\n");
    ASSERT_EQ(outb_scan(config, node), 0);
    // A marker the scan never sets: a new scan would lose it.
    QueueEntry entry;
    ASSERT_EQ(list_move(config.queue, &entry, LIST_FIRST), 0);
    entry.date = 0x1234;
    list_replace(config.queue, &entry);
    (void)read("outbound/01180001.FLO");
    ASSERT_EQ(outb_rescan_changed(config, node), 0);
    ASSERT_EQ(list_move(config.queue, &entry, LIST_FIRST), 0);
    EXPECT_EQ(entry.date, 0x1234);

    // Any outbound file changed, gone or new under its name: scanned again.
    for (const char* change : {"append", "replace", "delete"}) {
        SCOPED_TRACE(change);
        write("outbound/01180001.OUT", "packet");
        list_free(config.queue);
        config.queue = list_create(sizeof(QueueEntry), 20);
        ASSERT_EQ(outb_scan(config, node), 0);
        ASSERT_EQ(list_move(config.queue, &entry, LIST_FIRST), 0);
        entry.date = 0x1234;
        list_replace(config.queue, &entry);
        std::string change_of = change;
        if (change_of == "append")
            std::ofstream(root / "outbound/01180001.OUT", std::ios::app) << "more";
        else if (change_of == "replace") {
            write("outbound/new.tmp", "packet");
            fs::rename(root / "outbound/new.tmp", root / "outbound/01180001.OUT");
        } else
            fs::remove(root / "outbound/01180001.OUT");
        ASSERT_EQ(outb_rescan_changed(config, node), 0);
        ASSERT_EQ(list_move(config.queue, &entry, LIST_FIRST), 0);
        EXPECT_NE(entry.date, 0x1234);
    }
}

} // namespace
