// The collected packet of a Dynamic run as the record of what went: a run
// after a killed one finishes what that run handed over and removes what it
// did not, and a packet that cannot be made is reported.
#include <regex>

#include "e2e/e2e_util.h"
#include "e2e/netmail_util.h"

namespace {

namespace fs = std::filesystem;
using e2e::exists;
using e2e::list_dir;
using e2e::read_file;
using e2e::write_file;
using namespace netmail;

class DynamicJournal : public e2e::TempDirTest {
  protected:
    void SetUp() override {
        e2e::TempDirTest::SetUp();
        prepare();
    }

    // The configuration, the node's two messages and the destination.
    void prepare() {
        write_file(path("tote.ctl"), "Mode Dynamic\nAddress 2:280/5@fidonet\nOutpath Msg " +
                                         path("netmail") + "\nLog " + path("tote.log") + "\n");
        Msg plain;
        plain.subject = "Plain";
        write_file(path("netmail/2.msg"), msg_image(plain));
        Msg gone = plain;
        gone.subject = "Gone";
        gone.attr |= KILL;
        write_file(path("netmail/3.msg"), msg_image(gone));
        fs::create_directories(path("dest"));
    }

    // The packets in the destination, by name.
    std::vector<std::string> dest_packets() {
        std::vector<std::string> names;
        for (const auto& n : list_dir(path("dest")))
            if (std::regex_match(n, std::regex("[0-9a-f]{8}\\.PKT"))) names.push_back(n);
        return names;
    }
};

TEST_F(DynamicJournal, PacketHandedOverIsFinishedByTheNextRun) {
    if (std::string why = strace_unusable(); !why.empty()) GTEST_SKIP() << why;
    // Killed at the first step after the packet went and took its record's
    // name: the packet is in the destination, the messages still queued.
    e2e::Env traced = env_;
    traced["ASAN_OPTIONS"] = "detect_leaks=0";
    std::string msg2 = read_file(path("netmail/2.msg"));
    std::vector<std::string> sent;
    std::string record;
    for (int when = 1; when < 200 && record.empty(); ++when) {
        use_case_dir(when);
        prepare();
        e2e::RunResult r = run_killed_at("openat", when, {"2:280/1", "dest"}, traced);
        if (r.status != 128 + SIGKILL) break;
        sent = dest_packets();
        if (sent.size() == 1 && exists(path("." + sent[0] + ".tote-sent")))
            record = "." + sent[0] + ".tote-sent";
    }
    ASSERT_FALSE(record.empty());
    ASSERT_EQ(read_file(path("netmail/2.msg")), msg2);
    // The killed run's busy flag is taken up by the stale-flag tests.
    for (const char* dir : {"", "netmail"})
        for (const auto& n : list_dir(path(dir)))
            if (n.find('`') != std::string::npos) fs::remove(path(dir) + "/" + n);

    // The next run packs nothing again and marks what went.
    e2e::RunResult again = run({"2:280/1", "dest"});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(again.out,
              e2e::console({"- Scanning 2:280/1 => " + path("dest"), "> Msg #2 marked SENT",
                            "> Msg #3 Killed", "> Removed sent packet " + path(record)}));
    EXPECT_EQ(dest_packets(), sent);
    EXPECT_EQ(parse_msg(read_file(path("netmail/2.msg"))).attr & SENT, SENT);
    EXPECT_FALSE(exists(path("netmail/3.msg")));
    EXPECT_EQ(list_dir(path()),
              (std::vector<std::string>{"dest", "netmail", "tote.ctl", "tote.log"}));
}

TEST_F(DynamicJournal, PacketNeverHandedOverIsRemovedAndItsMessagesPackedAgain) {
    // What a killed run left: its packet for the node, never copied, under
    // its first name and a second one. A packet as Tote makes it for the
    // node is taken from a real run.
    ASSERT_EQ(run({"2:280/1", "dest"}).status, 0);
    std::vector<std::string> made = dest_packets();
    ASSERT_EQ(made.size(), 1u);
    std::string bytes = read_file(path("dest/" + made[0]));
    fs::remove(path("dest/" + made[0]));
    prepare(); // the messages queued again
    write_file(path("7EAC0001.PKT"), bytes);
    write_file(path("7eac0002.PKT"), bytes);
    // Another node's packet and a file of another name stay.
    std::string other = bytes;
    other[2] = 9; // destination node 9
    write_file(path("7EAC0003.PKT"), other);
    e2e::RunResult r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> lines = e2e::reports(r.out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "> Removed unsent packet " + path("7EAC0001.PKT"));
    EXPECT_EQ(lines[2], "> Removed unsent packet " + path("7eac0002.PKT"));
    EXPECT_EQ(dest_packets().size(), 1u);
    Packet p = parse_packet(read_file(path("dest/" + dest_packets()[0])));
    EXPECT_EQ(p.msgs.size(), 2u);
    EXPECT_FALSE(exists(path("7EAC0001.PKT")));
    EXPECT_FALSE(exists(path("7eac0002.PKT")));
    EXPECT_EQ(read_file(path("7EAC0003.PKT")), other);
}

TEST_F(DynamicJournal, MessagesInAPacketOfTheDestinationAreNotPackedAgain) {
    // A killed run from another working directory handed the packet over:
    // this run finds it in the destination and only marks what it holds.
    fs::create_directories(path("elsewhere"));
    ASSERT_EQ(run({"-c", path("tote.ctl"), "2:280/1", path("dest")}, path("elsewhere")).status, 0);
    std::vector<std::string> sent = dest_packets();
    ASSERT_EQ(sent.size(), 1u);
    prepare(); // the messages queued again, as a killed run leaves them
    e2e::RunResult r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, e2e::console({"- Scanning 2:280/1 => " + path("dest"), "> Msg #2 marked SENT",
                                   "> Msg #3 Killed"}));
    EXPECT_EQ(dest_packets(), sent);
}

TEST_F(DynamicJournal, PacketThatCannotBeMadeIsReported) {
    // Run as nobody in a working directory it cannot write.
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    fs::create_directories(path("work"));
    for (const auto& e : fs::recursive_directory_iterator(root_))
        fs::permissions(e.path(), fs::perms::all, fs::perm_options::add);
    fs::permissions(root_, fs::perms::all, fs::perm_options::add);
    fs::permissions(path("work"), fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
    std::string msg2 = read_file(path("netmail/2.msg"));
    e2e::RunResult r =
        e2e::run_as_nobody(env_, path("work"), {"-c", path("tote.ctl"), "2:280/1", path("dest")});
    // Where the node's busy flag is made in the working directory too, the
    // lock fails first and the packet is never tried.
    if (r.out.find("? Can't lock node") != std::string::npos)
        GTEST_SKIP() << "the busy flag is made in the working directory";
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    std::vector<std::string> lines = e2e::reports(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("\\? Can't create packet " + path("work") +
                                                      "/[0-9A-F]{8}\\.PKT \\(access denied\\)")))
        << lines[1];
    EXPECT_EQ(read_file(path("netmail/2.msg")), msg2);
    EXPECT_TRUE(dest_packets().empty());
}

} // namespace
