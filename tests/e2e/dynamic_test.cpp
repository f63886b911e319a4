// Tote on a Dynamic outbound: a Msg netmail area made byte for byte in a
// temporary directory, the packet and files Tote hands over, and the area
// afterwards.
#include <regex>

#include "e2e/e2e_util.h"
#include "e2e/netmail_util.h"

namespace {

namespace fs = std::filesystem;
using e2e::read_file;
using e2e::write_file;
using namespace netmail;

// The report lines of a run's console output (after the banner), each
// without its leading CR and its line end.
std::vector<std::string> reports(const std::string& out) {
    std::vector<std::string> lines;
    std::string rest = out.substr(std::min(out.size(), e2e::banner().size()));
    std::istringstream in(rest);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '\r') line.erase(0, 1);
        lines.push_back(line);
    }
    return lines;
}

class DynamicE2e : public e2e::TempDirTest {
  protected:
    void SetUp() override {
        e2e::TempDirTest::SetUp();
        area = path("netmail");
        fs::create_directories(area);
        write_config();
    }

    void write_config(const std::string& type = "Msg") {
        write_file(path("tote.ctl"), "Mode Dynamic\n"
                                     "Address 2:280/5@fidonet\n"
                                     "Address 2:280/9@fidonet\n"
                                     "Address 21:1/100@othernet\n"
                                     "Outpath " +
                                         type + " " + area +
                                         "\n"
                                         "Log " +
                                         path("tote.log") + "\n");
    }

    void put(unsigned number, const Msg& m) { write_file(msg_path(number), msg_image(m)); }
    std::string msg_path(unsigned number) const {
        return area + "/" + std::to_string(number) + ".msg";
    }
    Msg get(unsigned number) const { return parse_msg(read_file(msg_path(number))); }
    bool has(unsigned number) const { return e2e::exists(msg_path(number)); }

    // Message numbers in the area, ascending.
    std::vector<unsigned> numbers() const {
        std::vector<unsigned> n;
        for (const auto& name : e2e::list_dir(area))
            n.push_back(unsigned(std::stoul(name)));
        std::sort(n.begin(), n.end());
        return n;
    }

    // The one packet in the destination (name checked), parsed.
    Packet dest_packet(std::string* name = nullptr) {
        std::vector<std::string> pkts;
        for (const auto& n : e2e::list_dir(path("dest")))
            if (std::regex_match(n, std::regex("[0-9a-f]{8}\\.PKT"))) pkts.push_back(n);
        EXPECT_EQ(pkts.size(), 1u) << "packets in the destination";
        if (pkts.empty()) return Packet{};
        if (name) *name = pkts[0];
        return parse_packet(read_file(path("dest/" + pkts[0])));
    }

    e2e::RunResult tote(const std::string& node = "2:280/1@fidonet") { return run({node, "dest"}); }

    std::string area;
};

// ^A-prefixed control line with its CR.
std::string ctl(const std::string& s) {
    return "\x01" + s + "\r";
}

TEST_F(DynamicE2e, PacksTheNodesMessagesAndMarksOrKillsThem) {
    Msg plain; // 280/5 -> 280/1, no zone in the text: completed to zone 2
    plain.text = ctl("MSGID: 2:280/5@fidonet 1a2b3c4d") + ctl("FLAGS DIR") + "Hello Bob\r";
    put(2, plain);
    Msg other = plain; // to someone else
    other.dest_node = 2;
    other.text = "Not for you\r";
    put(3, other);
    Msg crash = plain; // Crash and Kill/Sent
    crash.attr = PVT | CRASH | KILL | LOCAL;
    crash.subject = "Urgent";
    crash.text = "Quick!\r";
    put(4, crash);
    Msg sent = plain; // already sent
    sent.attr |= SENT;
    put(5, sent);
    Msg transit; // from zone 3, passing through: packed as it is
    transit.from = "Far Away";
    transit.orig_net = 100;
    transit.orig_node = 7;
    transit.attr = PVT;
    transit.text = ctl("INTL 2:280/1 3:100/7") + "From afar\r";
    put(6, transit);
    Msg own_not_local = plain; // claims to come from us, but was not written here
    own_not_local.attr = PVT;
    put(7, own_not_local);
    Msg zone3 = plain; // same numbers, other zone
    zone3.text = ctl("INTL 3:280/1 2:280/5") + "Zone 3\r";
    put(8, zone3);
    std::map<unsigned, std::string> before;
    for (unsigned n : {3u, 5u, 7u, 8u})
        before[n] = read_file(msg_path(n));

    auto r = tote();
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    std::string name;
    Packet p = dest_packet(&name);
    std::string packet_in_cwd = path(name);
    std::vector<std::string> expected = {
        "- Scanning 2:280/1@fidonet => " + path("dest"),
        "> Copied " + packet_in_cwd + " => " + path("dest/" + name) + " (" +
            std::to_string(p.raw.size()) + " bytes)",
        "> File " + packet_in_cwd + " Deleted",
        "> Msg #2 marked SENT",
        "> Msg #4 Killed",
        "> Msg #6 marked SENT",
    };
    EXPECT_EQ(reports(r.out), expected) << r.out;

    // Packet header: from the own address of the zone to the completed node.
    EXPECT_EQ(p.word(0), 5);    // origin node
    EXPECT_EQ(p.word(2), 1);    // destination node
    EXPECT_EQ(p.word(18), 2);   // packet type
    EXPECT_EQ(p.word(20), 280); // origin net
    EXPECT_EQ(p.word(22), 280); // destination net
    EXPECT_EQ(p.word(34), 2);   // origin zone (copy)
    EXPECT_EQ(p.word(36), 2);   // destination zone (copy)
    EXPECT_EQ(p.word(40), 0x0100);
    EXPECT_EQ(p.word(44), 0x0001);
    EXPECT_EQ(p.word(46), 2);
    EXPECT_EQ(p.word(48), 2);
    EXPECT_EQ(p.word(50), 0);
    EXPECT_EQ(p.word(52), 0);
    EXPECT_EQ(p.raw.substr(26, 8), std::string(8, '\0')); // no password
    EXPECT_TRUE(p.closed);

    ASSERT_EQ(p.msgs.size(), 3u);
    struct Want {
        uint16_t orig_net, orig_node, attr;
        std::string from, subject, text;
    } want[] = {
        {280, 5, PVT, "Joe Sysop", "Hello", plain.text},
        {280, 5, PVT | CRASH | KILL, "Joe Sysop", "Urgent", "Quick!\r"},
        {100, 7, PVT, "Far Away", "Hello", transit.text},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const PktMsg& m = p.msgs[i];
        EXPECT_EQ(m.type, 2);
        EXPECT_EQ(m.orig_net, want[i].orig_net);
        EXPECT_EQ(m.orig_node, want[i].orig_node);
        EXPECT_EQ(m.dest_net, 280);
        EXPECT_EQ(m.dest_node, 1);
        EXPECT_EQ(m.attr, want[i].attr);
        EXPECT_EQ(m.cost, 0);
        EXPECT_EQ(m.date, std::string("21 Dec 26  10:20:30") + '\0');
        EXPECT_EQ(m.to, "Bob Node");
        EXPECT_EQ(m.from, want[i].from);
        EXPECT_EQ(m.subject, want[i].subject);
        EXPECT_EQ(m.text, want[i].text);
    }

    // Afterwards: Sent set and the control lines rebuilt (FLAGS first), the
    // Kill/Sent message gone, the others untouched.
    Msg after = get(2);
    EXPECT_EQ(after.attr, PVT | LOCAL | SENT);
    EXPECT_EQ(after.text,
              ctl("FLAGS DIR") + ctl("MSGID: 2:280/5@fidonet 1a2b3c4d") + "Hello Bob\r");
    EXPECT_EQ(after.subject, "Hello");
    EXPECT_EQ(after.date, plain.date);
    EXPECT_FALSE(has(4));
    Msg transit_after = get(6);
    EXPECT_EQ(transit_after.attr, PVT | SENT);
    EXPECT_EQ(transit_after.text, transit.text);
    for (const auto& [n, bytes] : before)
        EXPECT_EQ(read_file(msg_path(n)), bytes) << n;
    EXPECT_EQ(numbers(), (std::vector<unsigned>{2, 3, 5, 6, 7, 8}));

    // Nothing left behind in the working directory.
    for (const auto& n : e2e::list_dir(path()))
        EXPECT_TRUE(n == "netmail" || n == "dest" || n == "tote.ctl" || n == "tote.log") << n;
}

TEST_F(DynamicE2e, PacketDateFieldIsAlwaysAFullDateText) {
    // Readable but short: rebuilt from the date written.
    Msg short_date;
    short_date.date = "1 Dec 26  10:20:30";
    short_date.written = 23957u | 21135u << 16; // 21 Dec 2026 10:20:30
    put(2, short_date);
    // Unreadable and no date written: the time of the run.
    Msg no_date;
    no_date.date = "yesterday";
    put(3, no_date);
    ASSERT_EQ(tote().status, 0);
    Packet p = dest_packet();
    ASSERT_EQ(p.msgs.size(), 2u);
    EXPECT_EQ(p.msgs[0].date, std::string("21 Dec 26  10:20:30") + '\0');
    EXPECT_TRUE(
        std::regex_match(p.msgs[1].date.substr(0, 19),
                         std::regex("[0-9]{2} [A-Z][a-z]{2} [0-9]{2}  [0-9]{2}:[0-9]{2}:[0-9]{2}")))
        << p.msgs[1].date;
    EXPECT_EQ(p.msgs[1].date[19], '\0');
    // The stored messages keep their own date texts.
    EXPECT_EQ(get(2).date, "1 Dec 26  10:20:30");
}

TEST_F(DynamicE2e, WhichMessagesBelongToTheNode) {
    // Each row: a message, the node Tote is run for, whether it is packed.
    struct Row {
        const char* what;
        std::string text;
        uint16_t dest_net, dest_node, attr;
        std::string node;
        bool packed;
    } rows[] = {
        {"no zone, node with domain", "x\r", 280, 1, PVT | LOCAL, "2:280/1@fidonet", true},
        {"no zone, node without domain", "x\r", 280, 1, PVT | LOCAL, "2:280/1", true},
        {"INTL zone 2", ctl("INTL 2:280/1 2:280/5") + "x\r", 280, 1, PVT | LOCAL, "2:280/1@fidonet",
         true},
        {"INTL zone 3", ctl("INTL 3:280/1 2:280/5") + "x\r", 280, 1, PVT | LOCAL, "2:280/1@fidonet",
         false},
        {"point by TOPT", ctl("TOPT 3") + "x\r", 280, 1, PVT | LOCAL, "2:280/1.3@fidonet", true},
        {"point is not its boss", ctl("TOPT 3") + "x\r", 280, 1, PVT | LOCAL, "2:280/1@fidonet",
         false},
        {"other domain", "x\r", 280, 1, PVT | LOCAL, "2:280/1@othernet", false},
        {"zone 21 takes othernet", ctl("INTL 21:1/7 21:1/100") + "x\r", 1, 7, PVT | LOCAL,
         "21:1/7@othernet", true},
        {"locked by FLAGS LOK", ctl("FLAGS LOK") + "x\r", 280, 1, PVT | LOCAL, "2:280/1@fidonet",
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(area);
        fs::remove_all(path("dest"));
        fs::create_directories(area);
        Msg m;
        m.text = row.text;
        m.dest_net = row.dest_net;
        m.dest_node = row.dest_node;
        m.attr = row.attr;
        if (row.node.rfind("21:", 0) == 0) {
            m.orig_net = 1;
            m.orig_node = 100;
        }
        put(2, m);
        auto r = tote(row.node);
        EXPECT_EQ(r.status, 0) << r.out;
        if (row.packed) {
            Packet p = dest_packet();
            EXPECT_EQ(p.msgs.size(), 1u);
            EXPECT_TRUE(get(2).attr & SENT);
            // The packet goes from the own address that suits the node as
            // completed to that node, zone included.
            bool zone21 = row.node.rfind("21:", 0) == 0;
            if (p.raw.size() >= 58) {
                EXPECT_EQ(p.word(0), zone21 ? 100 : 5);  // origin node
                EXPECT_EQ(p.word(20), zone21 ? 1 : 280); // origin net
                EXPECT_EQ(p.word(34), zone21 ? 21 : 2);  // origin zone
                EXPECT_EQ(p.word(2), row.dest_node);     // destination node
                EXPECT_EQ(p.word(22), row.dest_net);     // destination net
                EXPECT_EQ(p.word(36), zone21 ? 21 : 2);  // destination zone
                EXPECT_EQ(p.word(52),
                          row.node.find('.') != std::string::npos ? 3 : 0); // destination point
            }
        } else {
            EXPECT_FALSE(e2e::exists(path("dest")) && !e2e::list_dir(path("dest")).empty());
            EXPECT_EQ(get(2).attr, row.attr);
        }
    }
}

TEST_F(DynamicE2e, MessagesNotToBeSentLeaveTheNodeQueuedButUntouched) {
    // A message to our own address 2:280/9 is for that node only, and is
    // not sent; with nothing else queued the node is still not "empty".
    Msg to_own;
    to_own.dest_node = 9;
    put(2, to_own);
    std::string bytes = read_file(msg_path(2));
    auto r = tote("2:280/9@fidonet");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(reports(r.out),
              (std::vector<std::string>{"- Scanning 2:280/9@fidonet => " + path("dest")}));
    EXPECT_EQ(read_file(msg_path(2)), bytes);

    r = tote("2:280/1@fidonet");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(reports(r.out),
              (std::vector<std::string>{"- Scanning 2:280/1@fidonet => " + path("dest"),
                                        "  No outbound mail"}));

    // A message file that can only be read is locked: queued, never sent.
    put(3, Msg{});
    fs::permissions(msg_path(3),
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    std::string locked = read_file(msg_path(3));
    r = tote("2:280/1@fidonet");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(reports(r.out),
              (std::vector<std::string>{"- Scanning 2:280/1@fidonet => " + path("dest")}));
    EXPECT_EQ(read_file(msg_path(3)), locked);
    EXPECT_TRUE(!e2e::exists(path("dest")) || e2e::list_dir(path("dest")).empty());
}

// Runs tote as nobody (permission failures that root would not see).
e2e::RunResult run_as_nobody(const e2e::Env& env, const std::string& cwd,
                             const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                    e2e::tote_binary()};
    all.insert(all.end(), args.begin(), args.end());
    return e2e::run_program("/usr/bin/setpriv", all, env, cwd);
}

// Opens everything below root to every user.
void open_to_all(const fs::path& root) {
    fs::permissions(root, fs::perms::all, fs::perm_options::add);
    for (auto& e : fs::recursive_directory_iterator(root))
        fs::permissions(e.path(), fs::perms::all, fs::perm_options::add);
}

TEST_F(DynamicE2e, MessageThatCannotBeKilledStaysQueued) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    put(2, Msg{});
    Msg kill;
    kill.attr = PVT | LOCAL | KILL;
    put(3, kill);
    open_to_all(root_);
    // Files can be rewritten, but none can be deleted or created.
    fs::permissions(area, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    std::string killed_before = read_file(msg_path(3));
    auto r = run_as_nobody(env_, path(), {"2:280/1@fidonet", "dest"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto lines = reports(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[3], "> Msg #2 marked SENT");
    EXPECT_EQ(lines[4], "? Msg #3 not deleted!");
    EXPECT_TRUE(get(2).attr & SENT);
    EXPECT_EQ(read_file(msg_path(3)), killed_before);
}

TEST_F(DynamicE2e, MessageThatCannotBeKilledStillQueuesItsFiles) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    // A sticky area: new messages can be made and this one rewritten, but it
    // cannot be deleted. It keeps naming the file that did not go over, and
    // no second message is written for that file.
    write_file(path("f/a.zip"), "a");
    Msg m;
    m.attr = PVT | LOCAL | FILE_ATT | KILL;
    m.subject = "f/a.zip f/none.zip";
    put(2, m);
    open_to_all(root_);
    fs::permissions(area, fs::perms::all | fs::perms::sticky_bit);
    std::string bytes = read_file(msg_path(2));
    auto r = run_as_nobody(env_, path(), {"2:280/1@fidonet", "dest"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto lines = reports(r.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "? Msg #2 not deleted!"), lines.end()) << r.out;
    EXPECT_EQ(read_file(path("dest/a.zip")), "a");
    EXPECT_EQ(read_file(msg_path(2)), bytes);
    EXPECT_EQ(numbers(), std::vector<unsigned>{2}) << r.out;
}

TEST_F(DynamicE2e, AttachedFilesGoOverAndAreTruncatedOrDeleted) {
    struct Row {
        const char* what;
        std::string flags; // FLAGS words of the message
        std::string subject;
        std::string packed; // the subject in the packet
        std::vector<std::string> copied;
        std::vector<std::string> deleted, truncated, kept;
        std::string src = "f/"; // directory of the copied files as reported
    } rows[] = {
        {"prefixes",
         "",
         "^f/a.zip #f/b.zip f/c.zip",
         "a.zip b.zip c.zip",
         {"a.zip", "b.zip", "c.zip"},
         {"a.zip"},
         {"b.zip"},
         {"c.zip", "d.arj"}},
        {"KFS",
         "KFS",
         "^f/a.zip #f/b.zip f/c.zip",
         "a.zip b.zip c.zip",
         {"a.zip", "b.zip", "c.zip"},
         {"a.zip", "c.zip"},
         {"b.zip"},
         {"d.arj"}},
        {"TFS",
         "TFS",
         "f/c.zip  f/d.arj",
         "c.zip d.arj",
         {"c.zip", "d.arj"},
         {},
         {"c.zip", "d.arj"},
         {"a.zip", "b.zip"}},
        {"wildcard",
         "",
         "f/*.zip",
         "*.zip",
         {"a.zip", "b.zip", "c.zip"},
         {},
         {},
         {"a.zip", "b.zip", "c.zip", "d.arj"}},
        {"directory",
         "KFS",
         "f",
         "f",
         {"a.zip", "b.zip", "c.zip", "d.arj"},
         {"a.zip", "b.zip", "c.zip", "d.arj"},
         {},
         {}},
        {"directory with slash",
         "",
         "f/",
         "",
         {"a.zip", "b.zip", "c.zip", "d.arj"},
         {},
         {},
         {"a.zip", "b.zip", "c.zip", "d.arj"}},
        {"name in another case", "", "F/A.ZIP", "A.ZIP", {"a.zip"}, {}, {}, {"a.zip"}, "F/"},
        {"backslashes", "", "f\\b.zip", "b.zip", {"b.zip"}, {}, {}, {"b.zip"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(area);
        fs::remove_all(path("dest"));
        fs::remove_all(path("f"));
        fs::create_directories(area);
        for (const char* n : {"a.zip", "b.zip", "c.zip", "d.arj"})
            write_file(path(std::string("f/") + n), n);
        fs::create_directories(path("f/sub.zip"));
        write_file(path("f/sub.zip/inner"), "inner");
        Msg m;
        m.attr = PVT | LOCAL | FILE_ATT;
        m.subject = row.subject;
        m.text = (row.flags.empty() ? "" : ctl("FLAGS " + row.flags)) + "Files for you\r";
        put(2, m);

        auto r = tote();
        EXPECT_EQ(r.status, 0) << r.out;
        std::vector<std::string> in_dest;
        for (const auto& n : e2e::list_dir(path("dest")))
            if (n.size() != 12 || n.substr(8) != ".PKT") in_dest.push_back(n);
        EXPECT_EQ(in_dest, row.copied);
        for (const auto& n : row.copied) {
            EXPECT_EQ(read_file(path("dest/" + n)), n) << n;
            EXPECT_NE(r.out.find("> Copied " + path(row.src + n) + " => " + path("dest/" + n) +
                                 " (5 bytes)"),
                      std::string::npos)
                << n << r.out;
        }
        for (const auto& n : row.deleted)
            EXPECT_FALSE(e2e::exists(path("f/" + n))) << n;
        for (const auto& n : row.truncated) {
            EXPECT_TRUE(e2e::exists(path("f/" + n))) << n;
            EXPECT_EQ(read_file(path("f/" + n)), "") << n;
        }
        for (const auto& n : row.kept)
            EXPECT_EQ(read_file(path("f/" + n)), n) << n;
        EXPECT_EQ(read_file(path("f/sub.zip/inner")), "inner");

        // The packed copy names the files by base name; the message keeps its subject.
        Packet p = dest_packet();
        ASSERT_EQ(p.msgs.size(), 1u);
        EXPECT_EQ(p.msgs[0].subject, row.packed);
        EXPECT_EQ(p.msgs[0].attr, PVT | FILE_ATT);
        EXPECT_EQ(get(2).subject, row.subject);
        EXPECT_TRUE(get(2).attr & SENT);
        EXPECT_EQ(numbers(), std::vector<unsigned>{2}) << "no new message";
    }
}

TEST_F(DynamicE2e, FileThatDidNotGoOverIsQueuedInANewMessage) {
    write_file(path("f/a.zip"), "a");
    Msg m;
    m.attr = PVT | LOCAL | FILE_ATT | KILL;
    m.subject = "f/a.zip #f/none.zip";
    put(2, m);
    // Numbers already used elsewhere: the new message takes the next one.
    Msg other;
    other.dest_node = 2;
    put(7, other);

    auto r = tote();
    EXPECT_EQ(r.status, 0) << r.out;
    auto lines = reports(r.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "? Failed copy " + path("f/none.zip") + " => " + path("dest/none.zip") +
                            " (file not found)"),
              lines.end())
        << r.out;
    EXPECT_EQ(lines.back(), "> Msg #2 Killed") << r.out;
    EXPECT_EQ(read_file(path("dest/a.zip")), "a");

    ASSERT_EQ(numbers(), (std::vector<unsigned>{7, 8}));
    Msg n = get(8);
    EXPECT_EQ(n.from, "SysOp");
    EXPECT_EQ(n.to, "SysOp");
    EXPECT_EQ(n.subject, path("f/none.zip"));
    EXPECT_EQ(n.attr, PVT | KILL | LOCAL | FILE_ATT);
    EXPECT_EQ(n.orig_net, 280);
    EXPECT_EQ(n.orig_node, 5);
    EXPECT_EQ(n.dest_net, 280);
    EXPECT_EQ(n.dest_node, 1);
    EXPECT_EQ(n.date.size(), 19u) << n.date;
    EXPECT_NE(n.written, 0u);
    // FLAGS for the truncation, then the stamp lines.
    EXPECT_TRUE(std::regex_match(n.text, std::regex("\x01"
                                                    "FLAGS TFS\r\x01"
                                                    "MSGID: 2:280/5@fidonet [0-9a-f]+\r\x01"
                                                    "PID: Tote 1.10 \\[OS/2\\]\r")))
        << n.text;

    // The next run sends the file that has turned up, and the new message with it.
    write_file(path("f/none.zip"), "late");
    fs::remove_all(path("dest"));
    r = tote();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(path("dest/none.zip")), "late");
    EXPECT_EQ(read_file(path("f/none.zip")), "");
    EXPECT_EQ(numbers(), std::vector<unsigned>{7});
}

TEST_F(DynamicE2e, NewMessagesKeepTheFlavourOfTheFile) {
    struct Row {
        const char* what;
        uint16_t attr;
        std::string flags;
        uint16_t new_attr;
        std::string new_flags;
    } rows[] = {
        {"normal", 0, "", 0, ""},
        {"crash", CRASH, "", CRASH, ""},
        {"hold", HOLD, "", HOLD, ""},
        {"hold wins over crash", HOLD | CRASH, "", HOLD, ""},
        {"direct by bit 0x0400", BIT400, "", 0, "DIR"},
        {"direct by FLAGS", 0, "DIR", 0, "DIR"},
        {"immediate", CRASH, "IMM", 0, "IMM"},
        {"immediate with KFS", 0, "IMM KFS", 0, "IMM KFS"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(area);
        fs::remove_all(path("dest"));
        fs::create_directories(area);
        Msg m;
        m.attr = PVT | LOCAL | FILE_ATT | row.attr;
        m.subject = "f/missing.zip";
        m.text = (row.flags.empty() ? "" : ctl("FLAGS " + row.flags)) + "x\r";
        put(2, m);
        auto r = tote();
        EXPECT_EQ(r.status, 0) << r.out;
        ASSERT_EQ(numbers(), (std::vector<unsigned>{2, 3}));
        Msg n = get(3);
        EXPECT_EQ(n.attr, PVT | KILL | LOCAL | FILE_ATT | row.new_attr);
        std::string flags = row.new_flags.empty() ? "" : ctl("FLAGS " + row.new_flags);
        EXPECT_EQ(n.text.substr(0, flags.size()), flags);
        EXPECT_EQ(n.text.find("FLAGS", flags.size()), std::string::npos);
    }
}

TEST_F(DynamicE2e, PathTooLongForASubjectIsReportedNotCut) {
    std::string dir(60, 'd');
    Msg m;
    m.attr = PVT | LOCAL | FILE_ATT;
    m.subject = dir + "/x.zip";
    put(2, m);
    auto r = tote();
    EXPECT_EQ(r.status, 0);
    std::string full = path(dir + "/x.zip");
    ASSERT_GT(full.size(), 71u);
    auto lines = reports(r.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "? File " + full + " not queued again: path too long"),
              lines.end())
        << r.out;
    EXPECT_EQ(numbers(), std::vector<unsigned>{2});
    EXPECT_NE(
        read_file(path("tote.log")).find("  File " + full + " not queued again: path too long\n"),
        std::string::npos);
}

TEST_F(DynamicE2e, RequestsTravelInsideTheirMessage) {
    write_file(path("nl/NODELIST.123"), "old");
    Msg freq;
    freq.attr = PVT | LOCAL | FREQ;
    freq.subject = "FILES /x/NODELIST.ZIP,secret";
    put(2, freq);
    Msg upd;
    upd.attr = PVT | LOCAL | UPDREQ | KILL;
    upd.subject = "nl/NODELIST.* !pw";
    put(3, upd);
    // A message with a file and a request bit is read for its files only.
    write_file(path("f/a.zip"), "a");
    Msg both;
    both.attr = PVT | LOCAL | FILE_ATT | FREQ;
    both.subject = "f/a.zip";
    put(4, both);

    auto r = tote();
    EXPECT_EQ(r.status, 0) << r.out;
    Packet p = dest_packet();
    ASSERT_EQ(p.msgs.size(), 3u);
    EXPECT_EQ(p.msgs[0].subject, "FILES NODELIST.ZIP,secret");
    EXPECT_EQ(p.msgs[1].subject, "NODELIST.* !pw");
    EXPECT_EQ(p.msgs[1].attr, PVT | UPDREQ | KILL);
    EXPECT_EQ(p.msgs[2].subject, "a.zip");
    EXPECT_EQ(read_file(path("dest/a.zip")), "a");
    // Nothing copied for the requests, and no new messages for them.
    std::vector<std::string> in_dest = e2e::list_dir(path("dest"));
    EXPECT_EQ(in_dest.size(), 2u);
    EXPECT_EQ(numbers(), (std::vector<unsigned>{2, 4}));
    EXPECT_TRUE(get(2).attr & SENT);
    EXPECT_EQ(read_file(path("nl/NODELIST.123")), "old");
}

TEST_F(DynamicE2e, AttachInTransitIsNotHonoured) {
    // Written elsewhere and routed through us: its subject must not make us
    // send or remove our files.
    write_file(path("secret.txt"), "secret");
    Msg m;
    m.from = "Mallory";
    m.orig_net = 100;
    m.orig_node = 7;
    m.attr = PVT | FILE_ATT;
    m.subject = "^" + path("secret.txt");
    m.text = ctl("INTL 2:280/1 3:100/7") + ctl("FLAGS KFS") + "Please\r";
    put(2, m);
    auto r = tote();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(path("secret.txt")), "secret");
    Packet p = dest_packet();
    ASSERT_EQ(p.msgs.size(), 1u);
    EXPECT_EQ(p.msgs[0].subject, "secret.txt");
    EXPECT_EQ(e2e::list_dir(path("dest")).size(), 1u);
    EXPECT_TRUE(get(2).attr & SENT);
    EXPECT_EQ(numbers(), std::vector<unsigned>{2});
}

TEST_F(DynamicE2e, AttachedWordThatIsNoPathIsReportedNeverRead) {
    // ".." above the root: the system would take it for the root itself.
    write_file(path("keep.txt"), "keep");
    std::string word = "/.." + path("keep.txt");
    Msg m;
    m.attr = PVT | LOCAL | FILE_ATT | KILL;
    m.subject = "^" + word;
    put(2, m);
    for (bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "with -k" : "without -k");
        fs::remove_all(path("dest"));
        std::vector<std::string> args = {"2:280/1@fidonet", "dest"};
        if (drop) args.insert(args.begin(), "-k");
        auto r = run(args);
        EXPECT_EQ(r.status, 0) << r.out;
        auto lines = reports(r.out);
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "? Failed copy " + word + " => " + path("dest/keep.txt") +
                                " (path not found)"),
                  lines.end())
            << r.out;
        EXPECT_EQ(std::find(lines.begin(), lines.end(), "# File " + word + " removed from queue") !=
                      lines.end(),
                  drop)
            << r.out;
        EXPECT_FALSE(e2e::exists(path("dest/keep.txt")));
        EXPECT_EQ(read_file(path("keep.txt")), "keep");
        // The message went over and was killed; without -k the word is
        // queued again as it was written, in a new message.
        std::vector<unsigned> left = numbers();
        ASSERT_EQ(left.size(), drop ? 0u : 1u);
        if (!drop) {
            EXPECT_EQ(get(left[0]).subject, word);
            EXPECT_EQ(get(left[0]).attr, PVT | KILL | LOCAL | FILE_ATT);
            fs::remove(msg_path(left[0]));
            put(2, m);
        }
    }
}

TEST_F(DynamicE2e, BusyFlagOfAnotherTaskSkipsTheNode) {
    put(2, Msg{});
    std::string bytes = read_file(msg_path(2));
    write_file(path("7159565e.`01"), "");
    env_["TASK"] = "3";
    auto r = tote();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(reports(r.out),
              (std::vector<std::string>{"- Scanning 2:280/1@fidonet => " + path("dest"),
                                        "? Skipped locked node 2:280/1@fidonet"}));
    EXPECT_EQ(read_file(msg_path(2)), bytes);
    EXPECT_TRUE(e2e::exists(path("7159565e.`01")));
    EXPECT_FALSE(e2e::exists(path("7159565e.`03")));

    // Without it the run takes its own flag and removes it again.
    fs::remove(path("7159565e.`01"));
    r = tote();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(get(2).attr & SENT);
    EXPECT_FALSE(e2e::exists(path("7159565e.`03")));
}

TEST_F(DynamicE2e, NetmailAreaMissingEndsTheNodeWith251) {
    fs::remove_all(area);
    auto r = tote();
    EXPECT_EQ(r.status, 251);
    EXPECT_EQ(reports(r.out),
              (std::vector<std::string>{"- Scanning 2:280/1@fidonet => " + path("dest")}));
}

TEST_F(DynamicE2e, NetmailAreaThatCannotBeListedEndsTheNodeWith253) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    put(2, Msg{});
    std::string bytes = read_file(msg_path(2));
    open_to_all(root_);
    // The directory can be entered but not read.
    fs::permissions(area, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    auto r = run_as_nobody(env_, path(), {"2:280/1@fidonet", "dest"});
    EXPECT_EQ(r.status, 253) << r.out << r.err;
    EXPECT_EQ(reports(r.out),
              (std::vector<std::string>{"- Scanning 2:280/1@fidonet => " + path("dest")}));
    EXPECT_EQ(read_file(msg_path(2)), bytes);
    EXPECT_TRUE(e2e::list_dir(path("dest")).empty());
}

TEST_F(DynamicE2e, PacketThatCannotBeCopiedLeavesEverythingQueued) {
    // Run as nobody with a destination nobody cannot write to.
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    write_file(path("f/a.zip"), "a");
    Msg m;
    m.attr = PVT | LOCAL | FILE_ATT | KILL;
    m.subject = "^f/a.zip";
    put(2, m);
    put(3, Msg{});
    fs::create_directories(path("dest"));
    open_to_all(root_);
    fs::permissions(path("dest"), fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::others_read | fs::perms::group_exec |
                                      fs::perms::others_exec);
    std::map<unsigned, std::string> before{{2, read_file(msg_path(2))},
                                           {3, read_file(msg_path(3))}};

    // -k drops only files that have vanished; the packet is there.
    for (bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "with -k" : "without -k");
        std::vector<std::string> args = {"2:280/1@fidonet", "dest"};
        if (drop) args.insert(args.begin(), "-k");
        auto r = run_as_nobody(env_, path(), args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        auto lines = reports(r.out);
        ASSERT_EQ(lines.size(), 2u) << r.out;
        EXPECT_EQ(lines[1].rfind("? Failed copy ", 0), 0u) << lines[1];
        EXPECT_TRUE(e2e::list_dir(path("dest")).empty());
        EXPECT_EQ(read_file(path("f/a.zip")), "a");
        for (const auto& [n, bytes] : before)
            EXPECT_EQ(read_file(msg_path(n)), bytes) << n;
        EXPECT_EQ(numbers(), (std::vector<unsigned>{2, 3}));
        for (const auto& n : e2e::list_dir(path()))
            EXPECT_TRUE(n == "netmail" || n == "dest" || n == "tote.ctl" || n == "tote.log" ||
                        n == "f")
                << n;
    }
}

TEST_F(DynamicE2e, ArcmailAnnouncementIsNotPackedButCountsAsSent) {
    write_file(path("00000004.MO0"), "bundle");
    Msg m;
    m.from = "ARCMAIL";
    m.to = "sysop";
    m.attr = PVT | LOCAL | FILE_ATT | KILL;
    m.subject = "00000004.MO0";
    put(2, m);
    put(3, Msg{});
    auto r = tote();
    EXPECT_EQ(r.status, 0) << r.out;
    Packet p = dest_packet();
    ASSERT_EQ(p.msgs.size(), 1u);
    EXPECT_EQ(p.msgs[0].from, "Joe Sysop");
    EXPECT_EQ(read_file(path("dest/00000004.MO0")), "bundle");
    EXPECT_FALSE(has(2));
    EXPECT_TRUE(get(3).attr & SENT);
}

TEST_F(DynamicE2e, PacketListerShowsTheMessages) {
    Msg m;
    m.attr = PVT | LOCAL | CRASH;
    m.text = ctl("FLAGS DIR") + "Line one\rLine two\r";
    put(2, m);
    ASSERT_EQ(tote().status, 0);
    std::string name;
    Packet p = dest_packet(&name);
    std::string lister = fs::path(e2e::tote_binary()).parent_path() / "pktlist";
    auto r = e2e::run_program(lister, {path("dest/" + name)}, env_, path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("From 2:280/5 to 2:280/1"), std::string::npos) << r.out;
    for (const char* line :
         {"    From:    Joe Sysop                            280/5\n",
          "    To:      Bob Node                             280/1\n", "    Subject: Hello\n",
          "    Date:    21 Dec 26  10:20:30\n", "    Attr:    Pvt Crash\n",
          "    ^AFLAGS DIR\n    Line one\n    Line two\n", "  (end of packet)\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
}

} // namespace

// Debian's crashmail as the peer: it tosses what Tote packs, and scans the
// netmail area Tote has updated.
class CrashmailPeer : public DynamicE2e {
  protected:
    void SetUp() override {
        for (const char* p : {"/usr/bin/crashmail", "/usr/local/bin/crashmail"})
            if (access(p, X_OK) == 0) crashmail = p;
        if (crashmail.empty()) GTEST_SKIP() << "crashmail is not installed";
        DynamicE2e::SetUp();
        for (const char* d : {"cm/in", "cm/out", "cm/tmp", "cm/pkt", "cm/netmail", "cm/bad"})
            fs::create_directories(path(d));
    }

    // Runs crashmail with a configuration for `aka`, its netmail area at
    // `netmail`, knowing `peer`; returns its log.
    std::string run_crashmail(const std::string& command, const std::string& aka,
                              const std::string& peer, const std::string& netmail) {
        std::string cm = path("cm");
        write_file(cm + "/crashmail.prefs", "SYSOP \"Sysop\"\n"
                                            "LOGFILE \"" +
                                                cm +
                                                "/crashmail.log\"\n"
                                                "LOGLEVEL 6\n"
                                                "DUPEFILE \"" +
                                                cm +
                                                "/dupes\" 200\n"
                                                "INBOUND \"" +
                                                cm +
                                                "/in\"\n"
                                                "OUTBOUND \"" +
                                                cm +
                                                "/out\"\n"
                                                "TEMPDIR \"" +
                                                cm +
                                                "/tmp\"\n"
                                                "CREATEPKTDIR \"" +
                                                cm +
                                                "/tmp\"\n"
                                                "PACKETDIR \"" +
                                                cm +
                                                "/pkt\"\n"
                                                "STATSFILE \"" +
                                                cm +
                                                "/stats\"\n"
                                                "DEFAULTZONE 2\n"
                                                "AKA " +
                                                aka +
                                                "\n"
                                                "DOMAIN \"fidonet\"\n"
                                                "NODE " +
                                                peer +
                                                " \"\" \"\"\n"
                                                "ROUTE \"" +
                                                peer + "\" \"" + peer + "\" " + aka +
                                                "\n"
                                                "NETMAIL \"NETMAIL\" " +
                                                aka + " MSG \"" + netmail +
                                                "\"\n"
                                                "AREA \"BAD\" " +
                                                aka + " MSG \"" + cm + "/bad\"\n");
        auto r = e2e::run_program(crashmail, {"SETTINGS", cm + "/crashmail.prefs", command}, env_,
                                  path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return read_file(cm + "/crashmail.log");
    }

    std::string crashmail;
};

TEST_F(CrashmailPeer, TossesThePacketToteMade) {
    Msg plain;
    plain.text = ctl("MSGID: 2:280/5@fidonet 12345678") + "Hello Bob\rSecond line\r\rRegards\r";
    put(2, plain);
    Msg point = plain; // from our point 2:280/5.3, crash
    point.from = "Point User";
    point.subject = "From the point";
    point.attr = PVT | LOCAL | CRASH;
    point.text = ctl("FMPT 3") + ctl("MSGID: 2:280/5.3@fidonet 87654321") + "Point text\r";
    put(3, point);
    Msg transit; // from zone 3, in transit
    transit.from = "Far Away";
    transit.orig_net = 100;
    transit.orig_node = 7;
    transit.attr = PVT;
    transit.subject = "Greetings";
    transit.text = ctl("INTL 2:280/1 3:100/7") + ctl("MSGID: 3:100/7 0000abcd") + "From afar\r";
    put(4, transit);
    ASSERT_EQ(tote().status, 0);
    std::string name;
    dest_packet(&name);
    fs::copy_file(path("dest/" + name), path("cm/in/" + name));

    std::string log = run_crashmail("TOSS", "2:280/1.0", "2:280/5.0", path("cm/netmail"));
    EXPECT_NE(log.find("Imported messages:      3"), std::string::npos) << log;
    EXPECT_TRUE(e2e::list_dir(path("cm/bad")).empty()) << log;

    std::vector<Msg> tossed;
    for (const auto& n : e2e::list_dir(path("cm/netmail")))
        if (n != "1.msg") tossed.push_back(parse_msg(read_file(path("cm/netmail/" + n))));
    ASSERT_EQ(tossed.size(), 3u) << log;
    std::sort(tossed.begin(), tossed.end(),
              [](const Msg& a, const Msg& b) { return a.subject < b.subject; });
    const Msg* want[] = {&point, &transit, &plain}; // by subject
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(want[i]->subject);
        const Msg& got = tossed[i];
        EXPECT_EQ(got.from, want[i]->from);
        EXPECT_EQ(got.to, want[i]->to);
        EXPECT_EQ(got.subject, want[i]->subject);
        EXPECT_EQ(got.date, want[i]->date);
        EXPECT_EQ(got.orig_net, want[i]->orig_net);
        EXPECT_EQ(got.orig_node, want[i]->orig_node);
        EXPECT_EQ(got.dest_net, 280);
        EXPECT_EQ(got.dest_node, 1);
        EXPECT_TRUE(got.attr & PVT);
        // Every control line and every line of text arrives.
        std::istringstream lines(want[i]->text);
        std::string line;
        while (std::getline(lines, line, '\r'))
            EXPECT_NE(got.text.find(line + "\r"), std::string::npos) << line << "\n" << got.text;
    }
}

TEST_F(CrashmailPeer, ScansTheAreaAfterTote) {
    // The file cannot go over: the destination holds a file of its name.
    write_file(path("f/a.zip"), "data");
    write_file(path("dest/a.zip"), "old");
    Msg plain;
    put(2, plain);
    Msg attach;
    attach.attr = PVT | LOCAL | FILE_ATT;
    attach.subject = "f/a.zip";
    put(3, attach);
    auto r = tote();
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(numbers(), (std::vector<unsigned>{2, 3, 4})) << r.out;

    std::string log = run_crashmail("SCAN", "2:280/5.0", "2:280/1.0", area);
    // What Tote marked SENT is not exported again; its new message goes out
    // with the file.
    EXPECT_EQ(log.find("Exporting message #2"), std::string::npos) << log;
    EXPECT_EQ(log.find("Exporting message #3"), std::string::npos) << log;
    EXPECT_NE(log.find("Exporting message #4 from \"SysOp\" to \"SysOp\" at 2:280/1"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("1 message exported"), std::string::npos) << log;
    std::string flow;
    for (const auto& n : e2e::list_dir(path("cm/out")))
        if (n.size() == 12 && n.substr(0, 9) == "01180001." && n.substr(10) == "lo")
            flow = read_file(path("cm/out/" + n));
    ASSERT_FALSE(flow.empty()) << log;
    std::string listed = flow.substr(0, flow.find_first_of("\r\n"));
    if (!listed.empty() && (listed[0] == '^' || listed[0] == '#')) listed.erase(0, 1);
    EXPECT_EQ(fs::path(listed).filename(), "a.zip") << flow;
    EXPECT_EQ(read_file(listed), "data") << flow;
}
