// Tote on a Dynamic outbound whose netmail area is a Squish base: the same
// messages as in a Msg area give the same packet, reports, log and status,
// and the base afterwards holds the changes (Sent set, killed messages on
// the free chain, new messages for files that stay queued), consistently.
#include <unistd.h>

#include <regex>

#include "sys/file.h"

#include "e2e/e2e_util.h"
#include "e2e/netmail_util.h"
#include "e2e/squish_util.h"
#include "settle.h"

namespace {

namespace fs = std::filesystem;
using e2e::read_file;
using e2e::write_file;
using namespace netmail;

std::string ctl(const std::string& s) {
    return "\x01" + s + "\r";
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Packet names (eight hex digits) as one word, for comparing texts.
std::string mask_packets(const std::string& s) {
    return std::regex_replace(s, std::regex("[0-9a-f]{8}\\.PKT"), "PACKET.PKT");
}

class SquishE2e : public e2e::TempDirTest {
  protected:
    void write_config(const std::string& outpath) {
        write_file(path("tote.ctl"), "Mode Dynamic\n"
                                     "Address 2:280/5@fidonet\n"
                                     "Address 2:280/9@fidonet\n"
                                     "Outpath " +
                                         outpath + "\nLog " + path("tote.log") + "\n");
    }

    // The one packet in the destination.
    std::string dest_packet() {
        std::vector<std::string> pkts;
        for (const auto& n : e2e::list_dir(path("dest")))
            if (std::regex_match(n, std::regex("[0-9a-f]{8}\\.PKT"))) pkts.push_back(n);
        EXPECT_EQ(pkts.size(), 1u);
        return pkts.empty() ? "" : read_file(path("dest/" + pkts[0]));
    }

    struct Outcome {
        e2e::RunResult run;
        std::string packet, log;
    };

    Outcome tote() {
        Outcome o;
        o.run = run({"2:280/1@fidonet", "dest"});
        o.packet = dest_packet();
        o.log = e2e::mask_log_times(read_file(path("tote.log")));
        return o;
    }
};

struct Item {
    Msg msg;
    uint16_t orig_zone = 2, dest_zone = 2;
};

std::vector<Item> sample() {
    std::vector<Item> items;
    Msg plain;
    plain.text = ctl("MSGID: 2:280/5@fidonet 1a2b3c4d") + ctl("FLAGS DIR") + "Hello Bob\r";
    items.push_back({plain});
    Msg other = plain;
    other.dest_node = 2;
    other.text = "Not for you\r";
    items.push_back({other});
    Msg crash = plain;
    crash.attr = PVT | CRASH | KILL | LOCAL;
    crash.subject = "Urgent";
    crash.text = "Quick!\r";
    items.push_back({crash});
    Msg sent = plain;
    sent.attr |= SENT;
    items.push_back({sent});
    Msg transit;
    transit.from = "Far Away";
    transit.orig_net = 100;
    transit.orig_node = 7;
    transit.attr = PVT;
    transit.text = ctl("INTL 2:280/1 3:100/7") + "From afar\r";
    items.push_back({transit, 3, 2});
    Msg attach;
    attach.attr = PVT | LOCAL | FILE_ATT | KILL;
    attach.subject = "f/a.zip #f/none.zip";
    attach.text = "Files\r";
    items.push_back({attach});
    Msg big = plain; // a long text and a control line longer than 126 characters
    big.text = ctl("X-LONG: " + std::string(300, 'x')) + std::string(70000, 'b') + "\r";
    items.push_back({big});
    return items;
}

TEST_F(SquishE2e, SameMessagesGiveTheSamePacketAndOutcomeAsMsg) {
    const std::vector<Item> items = sample();
    // Msg: messages 1.msg .. n.msg, numbered as the Squish index lists them.
    use_case_dir(0);
    const std::string msg_root = path();
    write_file(path("f/a.zip"), "a");
    for (size_t i = 0; i < items.size(); ++i)
        write_file(path("netmail/" + std::to_string(i + 1) + ".msg"), msg_image(items[i].msg));
    write_config("Msg " + path("netmail"));
    Outcome with_msg = tote();
    // Status 3: a queued file was not there.
    EXPECT_EQ(with_msg.run.status, 3) << with_msg.run.out;

    use_case_dir(1);
    const std::string sq_root = path();
    ASSERT_EQ(sq_root.size(), msg_root.size());
    write_file(path("f/a.zip"), "a");
    std::vector<sqfix::Msg> msgs;
    for (const Item& it : items)
        msgs.push_back(squish_e2e::from_msg(it.msg, it.orig_zone, it.dest_zone));
    const std::string base = path("netmail");
    sqfix::Files before = squish_e2e::write_base(base, msgs);
    write_config("Squish " + base);
    Outcome with_squish = tote();
    EXPECT_EQ(with_squish.run.status, 3) << with_squish.run.out << with_squish.run.err;

    // Console, log and status as with Msg.
    EXPECT_EQ(mask_packets(with_squish.run.out),
              mask_packets(replace_all(with_msg.run.out, msg_root, sq_root)));
    EXPECT_EQ(mask_packets(with_squish.log),
              mask_packets(replace_all(with_msg.log, msg_root, sq_root)));
    EXPECT_EQ(with_squish.run.status, with_msg.run.status);
    EXPECT_NE(with_squish.run.out.find("> Msg #3 Killed\n"), std::string::npos)
        << with_squish.run.out;
    // The packet: byte for byte, but for its creation date and time.
    std::string a = replace_all(with_msg.packet, msg_root, sq_root), b = with_squish.packet;
    ASSERT_EQ(a.size(), b.size());
    ASSERT_GT(a.size(), 58u);
    EXPECT_EQ(b.substr(0, 4), a.substr(0, 4));
    EXPECT_EQ(b.substr(16), a.substr(16));
    EXPECT_EQ(read_file(path("dest/a.zip")), "a");
    EXPECT_EQ(read_file(path("f/a.zip")), "a"); // sent, and neither truncated nor deleted

    // The base afterwards.
    sqfix::Seen s = squish_e2e::check_base(base);
    std::vector<std::string> subjects;
    for (const auto& f : s.msgs)
        subjects.push_back(f.msg.subject);
    // Killed: the crash message and the attach; a new message queues none.zip.
    EXPECT_EQ(subjects, (std::vector<std::string>{"Hello", "Hello", "Hello", "Hello", "Hello",
                                                  path("f/none.zip")}));
    EXPECT_EQ(s.frees.size(), 2u);
    std::set<uint32_t> freed;
    for (const auto& f : s.frees)
        freed.insert(f.offset);
    EXPECT_EQ(freed, (std::set<uint32_t>{before.msg_offsets[2], before.msg_offsets[5]}));
    const uint32_t scanned = sqfix::SCANNED;
    EXPECT_EQ(s.msgs[0].msg.attr, uint32_t(PVT | LOCAL | SENT) | scanned);
    EXPECT_EQ(s.msgs[0].msg.ctrl, "\x01"
                                  "FLAGS DIR\x01MSGID: 2:280/5@fidonet 1a2b3c4d" +
                                      std::string(1, '\0'));
    EXPECT_EQ(s.msgs[0].msg.text, "Hello Bob\r" + std::string(1, '\0'));
    EXPECT_EQ(s.msgs[0].offset, before.msg_offsets[0]);
    EXPECT_EQ(s.msgs[1].msg.attr, uint32_t(PVT | LOCAL)); // to someone else: untouched
    EXPECT_EQ(s.msgs[2].msg.attr, uint32_t(PVT | LOCAL | SENT));
    EXPECT_EQ(s.msgs[3].msg.attr, uint32_t(PVT | SENT) | scanned); // in transit
    EXPECT_EQ(s.msgs[3].msg.ctrl, "\x01INTL 2:280/1 3:100/7" + std::string(1, '\0'));
    EXPECT_EQ(s.msgs[4].msg.attr, uint32_t(PVT | LOCAL | SENT) | scanned);
    EXPECT_EQ(s.msgs[4].msg.ctrl.size(), 9 + 300 + 1u); // the long line kept whole
    EXPECT_EQ(s.msgs[4].msg.text.size(), 70002u);
    const sqfix::Msg& n = s.msgs[5].msg;
    EXPECT_EQ(n.from, "SysOp");
    EXPECT_EQ(n.to, "SysOp");
    EXPECT_EQ(n.attr, uint32_t(PVT | KILL | LOCAL | FILE_ATT)); // pending
    EXPECT_EQ(n.orig[1], 280);
    EXPECT_EQ(n.orig[2], 5);
    EXPECT_EQ(n.dest[2], 1);
    EXPECT_EQ(n.date, "");
    EXPECT_NE(n.written, 0u);
    ASSERT_FALSE(n.ctrl.empty());
    EXPECT_EQ(n.ctrl.back(), '\0');
    EXPECT_TRUE(std::regex_match(n.ctrl.substr(0, n.ctrl.size() - 1),
                                 std::regex("\x01"
                                            "FLAGS TFS\x01"
                                            "MSGID: 2:280/5@fidonet [0-9a-f]+\x01"
                                            "PID: Tote 1.10 \\[Linux\\]")))
        << n.ctrl;
    EXPECT_EQ(n.text, std::string(1, '\0'));
    // The untouched messages are byte for byte as they were.
    std::string sqd = read_file(base + ".sqd");
    for (int i : {1, 3}) {
        uint32_t off = before.msg_offsets[i];
        uint32_t len = sqfix::get32(before.sqd, off + 12);
        EXPECT_EQ(sqd.substr(off + 12, 16 + len), before.sqd.substr(off + 12, 16 + len)) << i;
    }

    // The next run sends the file that has turned up with its new message,
    // which it then kills.
    write_file(path("f/none.zip"), "late");
    fs::remove_all(path("dest"));
    auto r = run({"2:280/1@fidonet", "dest"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("> Msg #6 Killed\n"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(path("dest/none.zip")), "late");
    EXPECT_EQ(read_file(path("f/none.zip")), "");
    s = squish_e2e::check_base(base);
    EXPECT_EQ(s.msgs.size(), 5u);
    EXPECT_EQ(s.frees.size(), 3u);
}

TEST_F(SquishE2e, BaseHeldByAnotherProgramWaitsOnceAndChangesNothing) {
    std::vector<sqfix::Msg> msgs;
    for (int i = 0; i < 3; ++i) {
        Msg m;
        m.attr = PVT | LOCAL | (i == 1 ? KILL : 0);
        msgs.push_back(squish_e2e::from_msg(m));
    }
    const std::string base = path("netmail");
    sqfix::Files before = squish_e2e::write_base(base, msgs);
    write_config("Squish " + base);
    int fd = open((base + ".sqd").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_len = 1;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
    auto start = std::chrono::steady_clock::now();
    auto r = run({"2:280/1@fidonet", "dest"});
    auto took = std::chrono::steady_clock::now() - start;
    close(fd);
    EXPECT_EQ(r.status, 0) << r.out;
    // One wait of about 8 seconds, not one per message.
    EXPECT_LT(took, std::chrono::seconds(16));
    EXPECT_EQ(r.out.find("Msg #"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(base + ".sqd"), before.sqd);
    EXPECT_EQ(read_file(base + ".sqi"), before.sqi);
}

TEST_F(SquishE2e, BrokenBaseIsReadAroundAndNeverSpoiled) {
    std::vector<sqfix::Msg> msgs;
    for (int i = 0; i < 3; ++i) {
        Msg m;
        m.subject = "Message " + std::to_string(i + 1);
        m.attr = PVT | LOCAL | KILL;
        msgs.push_back(squish_e2e::from_msg(m));
    }
    const std::string base = path("netmail");
    sqfix::Files f = squish_e2e::write_base(base, msgs);
    // The middle frame's length runs far past the end of the file.
    sqfix::put32(f.sqd, f.msg_offsets[1] + 12, 0xFFFFFF00);
    write_file(base + ".sqd", f.sqd);
    write_config("Squish " + base);
    auto r = run({"2:280/1@fidonet", "dest"});
    // Status 3: two messages could not be deleted.
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    Packet p = parse_packet(dest_packet());
    ASSERT_EQ(p.msgs.size(), 2u);
    EXPECT_EQ(p.msgs[0].subject, "Message 1");
    EXPECT_EQ(p.msgs[1].subject, "Message 3");
    // Neither neighbour of the broken frame can be unlinked without writing
    // into it: both stay, and the broken frame is untouched.
    EXPECT_NE(r.out.find("? Msg #1 not deleted!\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("? Msg #3 not deleted!\n"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(base + ".sqd"), f.sqd);
    EXPECT_EQ(read_file(base + ".sqi"), f.sqi);
}

// Bytes a traced run (strace -y output) read from files whose name ends in
// `name`.
uint64_t bytes_read_from(const std::string& trace, const std::string& name) {
    uint64_t total = 0;
    std::regex call(R"(^(?:\d+ +)?p?read(?:64)?\(\d+<([^>]*)>.*= (\d+)$)");
    size_t at = 0;
    while (at < trace.size()) {
        size_t end = trace.find('\n', at);
        if (end == std::string::npos) end = trace.size();
        const std::string line = trace.substr(at, end - at);
        std::smatch m;
        if (std::regex_match(line, m, call) && m[1].str().size() >= name.size() &&
            m[1].str().compare(m[1].str().size() - name.size(), name.size(), name) == 0)
            total += std::stoull(m[2].str());
        at = end + 1;
    }
    return total;
}

// A base nothing else writes to during the run: its data file is read once,
// by the scan (the update's check takes the frames the scan tiled), and
// the node's messages are marked as ever.
TEST_F(SquishE2e, UnchangedBaseIsReadOnceInARun) {
    const std::string why = strace_unusable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::vector<sqfix::Msg> msgs;
    for (int i = 0; i < 400; ++i) {
        Msg m;
        m.subject = "Message " + std::to_string(i + 1);
        m.dest_node = i % 40 == 0 ? 1 : 2;
        m.text = std::string(1500 + 37 * (i % 11), 'x') + "\r";
        msgs.push_back(squish_e2e::from_msg(m));
    }
    const std::string base = path("netmail");
    const sqfix::Files f = squish_e2e::write_base(base, msgs);
    write_config("Squish " + base);
    if (!settle_file(base + ".sqd") || !settle_file(base + ".sqi")) GTEST_SKIP() << SETTLE_SKIP;
    e2e::Env traced = env_;
    traced["ASAN_OPTIONS"] = "detect_leaks=0"; // the leak checker cannot run traced
    auto r = e2e::run_program("/usr/bin/strace",
                              {"-y", "-e", "trace=read,pread64", "-o", path("trace"),
                               e2e::tote_binary(), "2:280/1@fidonet", "dest"},
                              traced, path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const uint64_t read = bytes_read_from(read_file(path("trace")), "netmail.sqd");
    // The scan's reads, and the blocks of the ten messages packed and
    // marked: not a second read of the whole file.
    EXPECT_GE(read, f.sqd.size());
    EXPECT_LT(read, f.sqd.size() + f.sqd.size() / 2) << "the data file read again";
    sqfix::Seen seen = squish_e2e::check_base(base);
    ASSERT_EQ(seen.msgs.size(), 400u);
    for (size_t i = 0; i < seen.msgs.size(); ++i)
        EXPECT_EQ((seen.msgs[i].msg.attr & SENT) != 0, i % 40 == 0) << i;
}

} // namespace

namespace {

TEST(SquishDemo, BundledBaseIsConsistent) {
    sqfix::Seen s = squish_e2e::check_base(e2e::source_dir() + "/demo/squish/netmail");
    EXPECT_EQ(s.msgs.size(), 4u);
    EXPECT_TRUE(s.frees.empty());
}

} // namespace
