// The Dynamic queue update when a message is held by another program between
// the collection and the update: it stays as it was, and what it carries
// stays queued by it alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "address/address.h"
#include "config/config.h"
#include "container/record_list.h"
#include "container/string_table.h"
#include "e2e/netmail_util.h"
#include "e2e/squish_util.h"
#include "hudson_base.h"
#include "outbound/dyn_scan.h"
#include "queue/queue.h"
#include "sys/clock.h"
#include "transfer/collect.h"
#include "transfer/transfer.h"
#include "transfer_fixture.h"

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class UpdateDynamic : public TransferFixture {
  protected:
    void SetUp() override {
        TransferFixture::SetUp();
        for (const char* d : {"netmail", "files", "dest"})
            fs::create_directories(root / d);
        config.mode = MODE_DYNAMIC;
        config.netmail.path = strtab_add(config.paths, (root / "netmail").c_str());
    }
};

TEST_F(UpdateDynamic, MessageThatCannotBeMarkedKeepsItsFilesQueued) {
    std::ofstream(root / "files/a.zip") << "a";
    netmail::Msg m;
    m.attr = netmail::PVT | netmail::LOCAL | netmail::FILE_ATT;
    m.subject = "^files/a.zip files/none.zip";
    std::ofstream(root / "netmail/2.msg", std::ios::binary) << netmail::msg_image(m);
    NodeAddress node{};
    ASSERT_EQ(addr_parse("2:280/1@fidonet", node), 0);
    ASSERT_EQ(dyn_scan(config, node), 0);
    ASSERT_EQ(list_count(config.queue), 3u);

    testing::internal::CaptureStdout();
    EXPECT_EQ(collect_netmail(config), 0);
    EXPECT_EQ(transfer_files(config, (root / "dest").c_str()), 0);
    // Another program takes the message for writing.
    int fd = open((root / "netmail/2.msg").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    std::string before = read_all(root / "netmail/2.msg");
    EXPECT_EQ(update_queue(config), 0);
    close(fd);
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_NE(out.find("? Msg #2 not updated!\n"), std::string::npos) << out;
    EXPECT_EQ(read_all(root / "netmail/2.msg"), before);
    // Both files stay queued by the message, as they were, with no second
    // message for the one that did not go over: the one that did is not
    // deleted while the message still names it (it goes again with it).
    EXPECT_EQ(read_all(root / "dest/a.zip"), "a");
    EXPECT_EQ(read_all(root / "files/a.zip"), "a");
    std::vector<std::string> left;
    for (const auto& f : fs::directory_iterator(root / "netmail"))
        left.push_back(f.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"2.msg"}) << out;
}

// Sleeps of the lock waits, counted on an injected clock that each sleep
// moves on at once.
struct CountedSleeps {
    static inline uint32_t now = 0;
    static inline uint32_t count = 0;
    static uint32_t tick() { return now; }
    static void sleep(uint32_t ms) {
        ++count;
        now += ms / 10;
    }
};

// Another program holds the base lock (byte 0 of the data file, or the first
// 407 bytes of MSGINFO.BBS) through the whole update: the update waits for it
// once, 8 seconds plus the quick attempts, and then gives up on every other
// message at once, leaving every file as it was.
TEST_F(UpdateDynamic, BaseLockHeldByAnotherProgramIsWaitedForOncePerUpdate) {
    struct Row {
        const char* what;
        uint8_t kind;
    };
    for (const Row& row : {Row{"Squish", AREA_SQUISH}, Row{"Hudson", AREA_HUDSON}}) {
        SCOPED_TRACE(row.what);
        cfg_free(config);
        cfg_init(config);
        config.mode = MODE_DYNAMIC;
        NodeAddress own{};
        ASSERT_EQ(addr_parse("2:280/5@fidonet", own), 0);
        list_insert(config.addresses, &own, LIST_END);
        fs::remove_all(root / "base");
        fs::create_directories(root / "base");
        std::string data; // the file that holds the base lock
        off_t lock_length = 0;
        std::vector<std::pair<fs::path, std::string>> files;
        if (row.kind == AREA_SQUISH) {
            std::vector<sqfix::Msg> msgs;
            for (int i = 0; i < 3; ++i) {
                netmail::Msg m;
                m.attr = netmail::PVT | netmail::LOCAL | (i == 1 ? netmail::KILL : 0);
                msgs.push_back(squish_e2e::from_msg(m));
            }
            const std::string base = (root / "base/netmail").string();
            squish_e2e::write_base(base, msgs);
            config.netmail.kind = AREA_SQUISH;
            config.netmail.path = strtab_add(config.paths, base.c_str());
            data = base + ".sqd";
            lock_length = 1;
            files = {{base + ".sqd", ""}, {base + ".sqi", ""}};
        } else {
            hudson::Base b;
            for (int i = 0; i < 3; ++i) {
                hudson::Hdr h;
                h.board = 7;
                if (i == 1) h.net_attr = hudson::N_KILL;
                b.add(h, "Text\r");
            }
            b.write(root / "base");
            config.netmail.kind = AREA_HUDSON;
            config.netmail.board = 7;
            config.netmail.path = strtab_add(config.paths, (root / "base").c_str());
            data = (root / "base/MSGINFO.BBS").string();
            lock_length = 407;
            for (const char* f :
                 {"MSGINFO.BBS", "MSGIDX.BBS", "MSGHDR.BBS", "MSGTXT.BBS", "MSGTOIDX.BBS"})
                files.push_back({root / "base" / f, ""});
        }
        for (auto& f : files)
            f.second = read_all(f.first);

        NodeAddress node{};
        ASSERT_EQ(addr_parse("2:280/1@fidonet", node), 0);
        ASSERT_EQ(dyn_scan(config, node), 0);
        ASSERT_EQ(list_count(config.queue), 3u);
        testing::internal::CaptureStdout();
        EXPECT_EQ(collect_netmail(config), 0);
        fs::remove_all(root / "dest");
        fs::create_directories(root / "dest");
        EXPECT_EQ(transfer_files(config, (root / "dest").c_str()), 0);

        int fd = open(data.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_len = lock_length;
        ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
        CountedSleeps::count = 0;
        sys_set_monotonic(CountedSleeps::tick);
        sys_set_sleep(CountedSleeps::sleep);
        update_queue(config);
        sys_set_monotonic(nullptr);
        sys_set_sleep(nullptr);
        close(fd);
        std::string out = testing::internal::GetCapturedStdout();

        // 8.9 s of 100 ms sleeps once, not once for each of the messages.
        EXPECT_EQ(CountedSleeps::count, 89u) << out;
        EXPECT_EQ(out.find("Msg #"), std::string::npos) << out;
        for (const auto& f : files)
            EXPECT_EQ(read_all(f.first), f.second) << f.first;
        mb_close_area(config.netmail);
    }
}

} // namespace
