// The netmail collection's cases that make no packet.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "address/address.h"
#include "config/config.h"
#include "container/record_list.h"
#include "container/string_table.h"
#include "e2e/netmail_util.h"
#include "outbound/dyn_scan.h"
#include "queue/queue.h"
#include "transfer/collect.h"
#include "transfer/transfer.h"
#include "transfer_fixture.h"

namespace {

namespace fs = std::filesystem;

// Uses EXPECT because GoogleTest's ASSERT macros cannot return from a function that has a result;
// after a bad text the test is marked failed but goes on with the address as it stands.
NodeAddress parse(const char* text) {
    NodeAddress a{};
    EXPECT_EQ(addr_parse(text, a), 0) << text;
    return a;
}

// The fixture supplies `config` and `root`; the tests look for packets directly in `root`, so
// whatever else they put there has to be allowed for in their checks.
class Collect : public TransferFixture {};

// Both rows must return 0 without touching the area: the static model ignores even a netmail
// entry, and the dynamic model has no netmail entry to pack.
TEST_F(Collect, NothingToPackMakesNoPacket) {
    struct Row {
        const char* what;
        int16_t mode;
        uint16_t kind;
    } rows[] = {
        {"static model, even with a message entry", MODE_STATIC, QK_NETMAIL},
        {"dynamic model without messages to pack", MODE_DYNAMIC, QK_NONE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        config.mode = row.mode;
        // No area configured: opening it would fail.
        QueueEntry e{};
        e.kind = row.kind;
        e.locator.number = 2;
        list_insert(config.queue, &e, LIST_END);
        EXPECT_EQ(collect_netmail(config), 0);
        EXPECT_EQ(list_count(config.queue), 1u);
        EXPECT_TRUE(fs::is_empty(root));
        // list_move makes the first entry the current one, which list_remove then takes out, so
        // the next row starts with an empty queue.
        list_move(config.queue, nullptr, LIST_FIRST);
        list_remove(config.queue);
    }
}

} // namespace

namespace {

TEST_F(Collect, AreaThatCannotBeOpenedStopsCollectionAndUpdate) {
    config.mode = MODE_DYNAMIC;
    // This directory is never made, so both collection and update fail when they open the area.
    config.netmail.path = strtab_add(config.paths, (root / "missing").c_str());
    QueueEntry e{};
    e.kind = QK_NETMAIL;
    e.locator.number = 2;
    e.disposition = DISP_SENT;
    list_insert(config.queue, &e, LIST_END);

    testing::internal::CaptureStdout();
    EXPECT_EQ(collect_netmail(config), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "! Can't access netmail area!\n");
    EXPECT_EQ(list_count(config.queue), 1u);

    // Marks the entry as already packed, so that update_queue has a message to update and must
    // open the area. The list_move before list_replace selects the entry to overwrite.
    e.flavour = FLAVOUR_DONE;
    list_move(config.queue, nullptr, LIST_FIRST);
    list_replace(config.queue, &e);
    testing::internal::CaptureStdout();
    EXPECT_EQ(update_queue(config), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "! Can't update netmail area!\n");
    EXPECT_EQ(list_count(config.queue), 1u) << "queue unchanged";
    EXPECT_TRUE(fs::is_empty(root));
}

} // namespace

namespace {

// A message replaced between the scan and the collection by one for another
// node (a number given out again) is not packed.
TEST_F(Collect, MessageThatChangedSinceTheScanIsNotPacked) {
    config.mode = MODE_DYNAMIC;
    fs::create_directories(root / "netmail");
    config.netmail.path = strtab_add(config.paths, (root / "netmail").c_str());
    netmail::Msg mine;
    // The stream is a temporary, closed at the end of the statement, so the message is complete on
    // disk before the scan reads it.
    std::ofstream(root / "netmail/2.msg", std::ios::binary) << netmail::msg_image(mine);
    ASSERT_EQ(dyn_scan(config, parse("2:280/1@fidonet")), 0);
    ASSERT_EQ(list_count(config.queue), 1u);

    netmail::Msg other;
    other.dest_node = 2;
    std::ofstream(root / "netmail/2.msg", std::ios::binary | std::ios::trunc)
        << netmail::msg_image(other);
    // A changed message is passed over, not treated as an error: the result is 0 and the queue
    // gets no packet entry.
    EXPECT_EQ(collect_netmail(config), 0);
    ASSERT_EQ(list_count(config.queue), 1u) << "no packet";
    QueueEntry e;
    list_move(config.queue, &e, LIST_FIRST);
    EXPECT_EQ(e.kind, QK_NETMAIL);
    // An entry marked done would count as packed, and the update could then alter a message that
    // never went out.
    EXPECT_NE(e.flavour, FLAVOUR_DONE);
    for (const auto& f : fs::directory_iterator(root))
        EXPECT_EQ(f.path().filename(), "netmail");
}

} // namespace

namespace {

// A message the collection passes over keeps its attached files: they are
// neither sent without it nor queued again in a new message.
TEST_F(Collect, FilesOfAMessageNotPackedStayWithIt) {
    struct Row {
        const char* what;
        bool cut;           // the file cut short since the scan
        uint16_t dest_node; // the destination since the scan
        uint16_t attr;      // attributes since the scan
    } rows[] = {
        {"cut short", true, 1, netmail::PVT | netmail::LOCAL | netmail::FILE_ATT},
        {"now for another node", false, 2, netmail::PVT | netmail::LOCAL | netmail::FILE_ATT},
        {"marked Sent", false, 1,
         netmail::PVT | netmail::LOCAL | netmail::FILE_ATT | netmail::SENT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The fixture is made once for the whole test, so each row must clear the directory
        // itself.
        for (const auto& f : fs::directory_iterator(root))
            fs::remove_all(f.path());
        fs::create_directories(root / "netmail");
        fs::create_directories(root / "files");
        fs::create_directories(root / "dest");
        std::ofstream(root / "files/a.zip") << "a";
        std::ofstream(root / "files/b.zip") << "b";
        // Starts over with an empty queue and fresh string tables. Everything the row needs, from
        // the own address to the area path, has to be set again after this.
        cfg_free(config);
        cfg_init(config);
        NodeAddress own = parse("2:280/5@fidonet");
        list_insert(config.addresses, &own, LIST_END);
        config.mode = MODE_DYNAMIC;
        config.netmail.path = strtab_add(config.paths, (root / "netmail").c_str());

        netmail::Msg held;
        held.attr = netmail::PVT | netmail::LOCAL | netmail::FILE_ATT;
        // The "^" asks for the file to be deleted once sent. That makes a wrong transfer show
        // twice: a copy in "dest" and the source gone.
        held.subject = "^files/a.zip";
        std::ofstream(root / "netmail/2.msg", std::ios::binary) << netmail::msg_image(held);
        // The second message differs only in its file and is not changed after the scan. It proves
        // that passing over the first does not hold up the rest.
        netmail::Msg sent = held;
        sent.subject = "^files/b.zip";
        std::ofstream(root / "netmail/3.msg", std::ios::binary) << netmail::msg_image(sent);
        ASSERT_EQ(dyn_scan(config, parse("2:280/1@fidonet")), 0);
        // Two messages with one attached file each.
        ASSERT_EQ(list_count(config.queue), 4u);

        held.dest_node = row.dest_node;
        held.attr = row.attr;
        // The 100 bytes are fewer than the 190 of a stored message's header, so the cut file
        // cannot be read as a message. The other rows write a whole message with a new destination
        // or attributes.
        std::string changed = row.cut ? std::string(100, 'x') : netmail::msg_image(held);
        std::ofstream(root / "netmail/2.msg", std::ios::binary | std::ios::trunc) << changed;

        testing::internal::CaptureStdout();
        // All three steps work on the same queue in this order: collection finds out which
        // messages can go, the transfer must then leave out the files of those that cannot, and
        // the update must leave those messages alone.
        EXPECT_EQ(collect_netmail(config), 0);
        EXPECT_EQ(transfer_files(config, (root / "dest").c_str()), 0);
        EXPECT_EQ(update_queue(config), 0);
        std::string out = testing::internal::GetCapturedStdout();

        EXPECT_FALSE(fs::exists(root / "dest/a.zip")) << out;
        std::ifstream a(root / "files/a.zip");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), "a");
        // Compared byte for byte, so that even a changed attribute in the message passed over
        // would show.
        std::ifstream m2(root / "netmail/2.msg", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(m2), {}), changed);
        // The other message went over with its file.
        EXPECT_TRUE(fs::exists(root / "dest/b.zip")) << out;
        EXPECT_FALSE(fs::exists(root / "files/b.zip"));
        std::vector<std::string> left;
        for (const auto& f : fs::directory_iterator(root / "netmail"))
            left.push_back(f.path().filename());
        std::sort(left.begin(), left.end());
        // The sent message stays as well, since it lacks the KILL attribute. A file queued again
        // would have shown up as a third message.
        EXPECT_EQ(left, (std::vector<std::string>{"2.msg", "3.msg"})) << "no new message";
        // The held file must be left out altogether, not tried and reported as failed.
        EXPECT_EQ(out.find("Failed copy"), std::string::npos) << out;
    }
}

} // namespace

namespace {

// Two messages and an ARCmail announcement: one packet in the working
// directory, first in the queue; the messages' other entries untouched.
TEST_F(Collect, OnePacketInTheWorkingDirectoryFirstInTheQueue) {
    config.mode = MODE_DYNAMIC;
    fs::create_directories(root / "netmail");
    config.netmail.path = strtab_add(config.paths, (root / "netmail").c_str());
    netmail::Msg first;
    first.attr = netmail::PVT | netmail::LOCAL | netmail::FILE_ATT;
    // Two attached files in one subject, with both kinds of separator and a drive letter; each
    // becomes a queue entry of its own.
    first.subject = "C:\\FILES\\A.ZIP D:/X/B.ARJ";
    std::ofstream(root / "netmail/2.msg", std::ios::binary) << netmail::msg_image(first);
    netmail::Msg arc;
    arc.from = "arcmail";
    arc.to = "SYSOP";
    std::ofstream(root / "netmail/3.msg", std::ios::binary) << netmail::msg_image(arc);
    netmail::Msg second;
    second.subject = "Second";
    second.attr = netmail::PVT | netmail::LOCAL | netmail::KILL;
    std::ofstream(root / "netmail/4.msg", std::ios::binary) << netmail::msg_image(second);
    ASSERT_EQ(dyn_scan(config, parse("2:280/1@fidonet")), 0);
    ASSERT_EQ(list_count(config.queue), 5u); // 2 with its two files, 3, 4

    EXPECT_EQ(collect_netmail(config), 0);
    std::vector<QueueEntry> q;
    QueueEntry e;
    // list_move returns 0 as long as it finds an entry and copies it to `e`, so this takes the
    // queue in order, from first to last.
    for (int r = list_move(config.queue, &e, LIST_FIRST); r == 0;
         r = list_move(config.queue, &e, LIST_NEXT))
        q.push_back(e);
    ASSERT_EQ(q.size(), 6u);
    const QueueEntry& pkt = q[0];
    EXPECT_EQ(pkt.kind, QK_PACKET);
    EXPECT_EQ(pkt.flavour, FLAVOUR_NORMAL);
    EXPECT_EQ(pkt.disposition, DISP_DELETE);
    // The packet stands for no single message, so its number is 0, while the entries behind it
    // keep the numbers of theirs.
    EXPECT_EQ(pkt.locator.number, 0);
    std::string name = strtab_text(config.names, pkt.name);
    EXPECT_TRUE(std::regex_match(name, std::regex(root.string() + "/[0-9A-F]{8}\\.PKT"))) << name;
    ASSERT_TRUE(fs::exists(name));
    EXPECT_EQ(pkt.size, fs::file_size(name));
    EXPECT_NE(pkt.date, 0);

    // The announcement, message 3, is marked done although it is not packed. The two file entries
    // keep their flavour, as collection deals only with messages.
    struct Want {
        uint16_t number, kind;
        int16_t flavour;
    } want[] = {
        {2, QK_NETMAIL, FLAVOUR_DONE}, {2, QK_FILE, FLAVOUR_NORMAL},  {2, QK_FILE, FLAVOUR_NORMAL},
        {3, QK_NETMAIL, FLAVOUR_DONE}, {4, QK_NETMAIL, FLAVOUR_DONE},
    };
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(q[i + 1].locator.number, want[i].number);
        EXPECT_EQ(q[i + 1].kind, want[i].kind);
        EXPECT_EQ(q[i + 1].flavour, want[i].flavour);
    }

    std::ifstream in(name, std::ios::binary);
    netmail::Packet p = netmail::parse_packet(std::string(std::istreambuf_iterator<char>(in), {}));
    EXPECT_TRUE(p.closed);
    ASSERT_EQ(p.msgs.size(), 2u) << "the announcement is not packed";
    // Directories and drives are dropped in the packet's copy: "C:\FILES\A.ZIP D:/X/B.ARJ" becomes
    // "A.ZIP B.ARJ".
    EXPECT_EQ(p.msgs[0].subject, "A.ZIP B.ARJ");
    EXPECT_EQ(p.msgs[1].subject, "Second");
    // The area keeps its subjects.
    std::ifstream m2(root / "netmail/2.msg", std::ios::binary);
    EXPECT_EQ(netmail::parse_msg(std::string(std::istreambuf_iterator<char>(m2), {})).subject,
              first.subject);
}

} // namespace

namespace {

// A packet that does not reach the disk whole is deleted, and the collection
// fails, so that the node stops with its messages unchanged: a message that
// cannot be written, or the closing zero word. The file size limit makes the
// writes fail.
TEST_F(Collect, PacketThatCannotBeWrittenWholeIsDeleted) {
    config.mode = MODE_DYNAMIC;
    fs::create_directories(root / "netmail");
    config.netmail.path = strtab_add(config.paths, (root / "netmail").c_str());
    for (unsigned n : {2u, 3u})
        std::ofstream(root / "netmail" / (std::to_string(n) + ".msg"), std::ios::binary)
            << netmail::msg_image(netmail::Msg{});

    auto packets = [&] {
        std::vector<fs::path> found;
        for (const auto& f : fs::directory_iterator(root))
            if (f.path().extension() == ".PKT") found.push_back(f.path());
        return found;
    };
    // Builds a new queue and scans before the limit is set, so that only the collection runs under
    // it. Only the soft limit is lowered, which lets the process raise it again, and it is put
    // back before returning so that later writes are not cut short.
    auto collect = [&](rlim_t limit) {
        list_free(config.queue);
        config.queue = list_create(sizeof(QueueEntry), 20);
        EXPECT_EQ(dyn_scan(config, parse("2:280/1@fidonet")), 0);
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit small = old;
        small.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &small);
        int16_t rc = collect_netmail(config);
        setrlimit(RLIMIT_FSIZE, &old);
        return rc;
    };

    // By default this signal ends the process when a write passes the size limit; ignored, it lets
    // the write fail with an error that the collection can handle.
    signal(SIGXFSZ, SIG_IGN);
    // A run without a limit gives the size of a whole packet, from which the limits below are
    // worked out. That packet is then removed, so any found later comes from a failed run.
    ASSERT_EQ(collect(RLIM_INFINITY), 0);
    ASSERT_EQ(packets().size(), 1u);
    uintmax_t whole = fs::file_size(packets()[0]);
    fs::remove(packets()[0]);

    struct Row {
        const char* what;
        rlim_t limit;
    } rows[] = {
        {"the second message", rlim_t(whole - 10)},
        {"the closing zero word", rlim_t(whole - 1)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(collect(row.limit), -1);
        EXPECT_TRUE(packets().empty());
        QueueEntry e;
        ASSERT_EQ(list_move(config.queue, &e, LIST_FIRST), 0);
        EXPECT_EQ(e.kind, QK_NETMAIL) << "no packet first in the queue";
    }
    // The signal setting belongs to the whole process, so it is put back for the tests that
    // follow.
    signal(SIGXFSZ, SIG_DFL);
}

// The collected packet takes its journal name once it is on disk, whether
// the flush of the destination's file system covered it or it is flushed on
// its own; a packet that is gone takes none.
TEST_F(Collect, HandedOverPacketTakesItsJournalName) {
    config.mode = MODE_DYNAMIC;
    const std::string other = (root / "elsewhere").string();
    fs::create_directories(other);
    // The directory said to be flushed already: none, the packet's own, another one beside it, and
    // one that does not exist. The outcome must be the same for all four.
    const char* flushed[] = {nullptr, root.c_str(), other.c_str(), "/missing/dir"};
    for (const char* dir : flushed) {
        SCOPED_TRACE(dir ? dir : "(none)");
        const std::string packet = (root / "7eb00001.PKT").string();
        std::ofstream(packet, std::ios::binary) << std::string(60, 'p');
        collect_handed_over(config, packet.c_str(), dir);
        EXPECT_FALSE(fs::exists(packet));
        EXPECT_EQ(fs::file_size(root / ".7eb00001.PKT.tote-sent"), 60u);
        // Asked by the packet's former name, although the file now has its journal name.
        EXPECT_TRUE(collect_journaled(packet.c_str()));
        // Finishing removes the journal file, so the next round can use the same packet name
        // again.
        collect_finish(true);
        EXPECT_FALSE(fs::exists(root / ".7eb00001.PKT.tote-sent"));
    }
    const std::string gone = (root / "7eb00002.PKT").string();
    // This packet was never written: handing it over must neither record it nor leave a journal
    // file behind.
    collect_handed_over(config, gone.c_str(), nullptr);
    EXPECT_FALSE(collect_journaled(gone.c_str()));
    EXPECT_FALSE(fs::exists(root / ".7eb00002.PKT.tote-sent"));
    collect_finish(true);
}

} // namespace
