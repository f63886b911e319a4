// The Dynamic scan on Msg areas made byte for byte: which messages and files
// become which queue entries.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "address/address.h"
#include "config/config.h"
#include "container/record_list.h"
#include "container/string_table.h"
#include "e2e/netmail_util.h"
#include "msgbase/msgbase.h"
#include "outbound/dyn_scan.h"
#include "queue/queue.h"
#include "sys/path.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace netmail;

// The stream is a temporary, so the file is flushed and closed before the function returns and a
// scan right after it sees all the bytes. Binary mode keeps CR and control bytes as given.
void write_bytes(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Builds one control line of a message text: byte 1, the words, then a bare CR. The tests put INTL
// and FLAGS lines in front of the body with it.
std::string ctl(const std::string& s) {
    return "\x01" + s + "\r";
}

// The tests write messages with put(), run scan() and compare the queue entries by position. They
// share one config whose netmail area is the directory netmail under the temporary root.
class DynScan : public TempDirTest {
  protected:
    DynScan() : TempDirTest("tote-dynscan") {}

    void SetUp() override {
        root = temp_.root();
        // Taken before the change of directory below, as TearDown goes back to it.
        old_cwd = fs::current_path();
        // Relative words in a subject are looked up from the working directory, so "out/a.zip" has
        // to come out as the path that at("out/a.zip") gives.
        fs::current_path(root);
        fs::create_directories(root / "netmail");
        cfg_init(config);
        config.mode = MODE_DYNAMIC;
        // Three own addresses, so a test can address a message to one that is not the first
        // (2:280/9), and the scan has two domains to choose from when it completes a node.
        for (const char* a : {"2:280/5@fidonet", "2:280/9@fidonet", "21:1/100@othernet"}) {
            NodeAddress own;
            ASSERT_EQ(addr_parse(a, own), 0);
            list_insert(config.addresses, &own, LIST_END);
        }
        config.netmail.path = strtab_add(config.paths, (root / "netmail").c_str());
        addr_parse("2:280/1@fidonet", node);
    }
    void TearDown() override {
        // A test may leave the area open on purpose. It is closed while the config that holds it
        // still exists, hence before cfg_free.
        if (config.netmail.openBits & MB_AREA_OPEN) mb_close_area(config.netmail);
        cfg_free(config);
        fs::current_path(old_cwd);
    }

    // The number becomes the file name, and the scan hands it back as locator.number; that is how
    // a test ties an entry to its message.
    void put(unsigned number, const Msg& m) {
        write_bytes(root / "netmail" / (std::to_string(number) + ".msg"), msg_image(m));
    }

    // Runs the scan, checks its return code against expect and copies the queue out in list order.
    // A wrong code is reported but does not stop the copy, so the caller's checks still run.
    std::vector<QueueEntry> scan(int16_t expect = 0) {
        EXPECT_EQ(dyn_scan(config, node), expect);
        std::vector<QueueEntry> out;
        QueueEntry e;
        for (int r = list_move(config.queue, &e, LIST_FIRST); r == 0;
             r = list_move(config.queue, &e, LIST_NEXT))
            out.push_back(e);
        return out;
    }

    // An entry holds only a reference into config.names, so the text has to be fetched before
    // TearDown frees the config.
    std::string name(const QueueEntry& e) const { return strtab_text(config.names, e.name); }
    std::string at(const std::string& rel) const { return (root / rel).string(); }

    fs::path root, old_cwd;
    Config config;
    NodeAddress node;
};

TEST_F(DynScan, MessageEntriesAndTheirKinds) {
    Msg crash; // Local, Crash, Kill/Sent
    crash.attr = PVT | LOCAL | CRASH | KILL;
    put(2, crash);
    // Same message with the Sent bit added: it still gives an entry, but of kind QK_NONE with size
    // 0 and no disposition, so Kill/Sent no longer shows.
    Msg sent = crash;
    sent.attr |= SENT;
    put(3, sent);
    Msg not_local = crash; // from our own address but not written here
    not_local.attr = PVT | CRASH;
    put(4, not_local);
    Msg transit; // from zone 3, in transit
    transit.orig_net = 100;
    transit.orig_node = 7;
    transit.attr = PVT;
    // INTL names the destination first and the origin second, so the sender's zone 3 comes from
    // the last address; the fields set above give only net 100 and node 7.
    transit.text = ctl("INTL 2:280/1 3:100/7") + "x\r";
    put(5, transit);
    // Messages 6 and 7 go to 2:280/2 and to our own 2:280/9, not to the scanned node, and leave no
    // entry: eight files, six entries.
    Msg other;
    other.dest_node = 2;
    put(6, other);
    Msg to_own;
    to_own.dest_node = 9;
    put(7, to_own);
    // The LOK flag alone turns a message that would otherwise be sent into a QK_NONE entry.
    Msg lok;
    lok.text = ctl("FLAGS LOK") + "x\r";
    put(8, lok);
    put(10, Msg{}); // numbers come in numeric order: 10 after 8

    auto q = scan();
    // Must stop the test on a mismatch: the loop below runs to q.size() and would index past the
    // end of want.
    ASSERT_EQ(q.size(), 6u);
    // A message to be sent gets DISP_DELETE when Kill/Sent is set and DISP_SENT otherwise, with
    // 0xFFFFFFFF as its size. The QK_NONE rows have size 0 but keep their flavour, as 3 and 4 show
    // with Crash.
    struct Want {
        uint16_t number, kind;
        int16_t flavour;
        uint16_t disposition;
        uint32_t size;
    } want[] = {
        {2, QK_NETMAIL, FLAVOUR_CRASH, DISP_DELETE, 0xFFFFFFFF},
        {3, QK_NONE, FLAVOUR_CRASH, DISP_NONE, 0},
        {4, QK_NONE, FLAVOUR_CRASH, DISP_NONE, 0},
        {5, QK_NETMAIL, FLAVOUR_NORMAL, DISP_SENT, 0xFFFFFFFF},
        {8, QK_NONE, FLAVOUR_NORMAL, DISP_NONE, 0},
        {10, QK_NETMAIL, FLAVOUR_NORMAL, DISP_SENT, 0xFFFFFFFF},
    };
    for (size_t i = 0; i < q.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(q[i].locator.number, want[i].number);
        EXPECT_EQ(q[i].kind, want[i].kind);
        EXPECT_EQ(q[i].flavour, want[i].flavour);
        EXPECT_EQ(q[i].disposition, want[i].disposition);
        EXPECT_EQ(q[i].size, want[i].size);
        // Message entries carry no name and no date; the locator alone identifies them.
        EXPECT_EQ(q[i].name, 0);
        EXPECT_EQ(q[i].date, 0);
        // The node as completed: zone 2 and fidonet from the own addresses.
        EXPECT_EQ(addr_string(q[i].node), "2:280/1@fidonet");
    }
    EXPECT_EQ(addr_string(q[0].orig), "2:280/5@fidonet");
    // Index 3 is message 5, the one in transit.
    EXPECT_EQ(addr_string(q[3].orig), "3:100/7");
    EXPECT_FALSE(config.netmail.openBits & MB_AREA_OPEN) << "the scan closes what it opened";
}

// Where two flavours meet, the rows give the order: Immediate beats Hold, Hold beats Crash, Crash
// beats Direct. It makes no difference whether a flavour comes from an attribute bit or from the
// FLAGS line: HOLD with "IMM" and "HLD IMM" both end as Immediate.
TEST_F(DynScan, FlavourOfAMessage) {
    struct Row {
        uint16_t attr;
        std::string flags;
        int16_t flavour;
    } rows[] = {
        {0, "", FLAVOUR_NORMAL},       {CRASH, "", FLAVOUR_CRASH},
        {HOLD, "", FLAVOUR_HOLD},      {HOLD | CRASH, "", FLAVOUR_HOLD},
        {BIT400, "", FLAVOUR_DIRECT},  {0, "DIR", FLAVOUR_DIRECT},
        {CRASH, "DIR", FLAVOUR_CRASH}, {HOLD, "IMM", FLAVOUR_IMMEDIATE},
        {0, "CRA", FLAVOUR_CRASH},     {0, "HLD IMM", FLAVOUR_IMMEDIATE},
    };
    unsigned n = 2;
    for (const Row& row : rows) {
        Msg m;
        m.attr = PVT | LOCAL | row.attr;
        m.text = (row.flags.empty() ? "" : ctl("FLAGS " + row.flags)) + "x\r";
        put(n++, m);
    }
    auto q = scan();
    // One entry per row, in message order, lets the loop below compare by index alone.
    ASSERT_EQ(q.size(), std::size(rows));
    for (size_t i = 0; i < q.size(); ++i)
        EXPECT_EQ(q[i].flavour, rows[i].flavour) << i;
}

// A prefix on a word decides what happens to the file after sending: ^ deletes, # truncates. KFS
// or TFS in the FLAGS line fills in for words without a prefix, so under KFS "#out/b.zip" stays
// truncated while plain "out/c.zip" is deleted.
TEST_F(DynScan, AttachedFiles) {
    for (const char* f : {"out/a.zip", "out/b.zip", "out/c.zip", "out/d.arj"})
        write_bytes(root / f, "12345");
    // A directory whose name fits *.zip. Neither the wildcard row nor the row that names "out"
    // itself may list it.
    fs::create_directories(root / "out/dir.zip");
    // The files of a row are listed in the order the scan must queue them; for a wildcard or a
    // directory that is by name. A directory word passes its prefix on to the files found in it.
    struct Row {
        const char* what;
        std::string subject;
        std::string flags;
        std::vector<std::pair<std::string, uint16_t>> files; // name, disposition
    } rows[] = {
        {"prefixes",
         "^out/a.zip #out/b.zip out/c.zip",
         "",
         {{"out/a.zip", DISP_DELETE}, {"out/b.zip", DISP_TRUNCATE}, {"out/c.zip", DISP_NONE}}},
        {"KFS",
         "^out/a.zip #out/b.zip out/c.zip",
         "KFS",
         {{"out/a.zip", DISP_DELETE}, {"out/b.zip", DISP_TRUNCATE}, {"out/c.zip", DISP_DELETE}}},
        {"TFS wins over KFS", "out/c.zip", "TFS KFS", {{"out/c.zip", DISP_TRUNCATE}}},
        {"wildcard passes over directories",
         "out/*.zip",
         "",
         {{"out/a.zip", DISP_NONE}, {"out/b.zip", DISP_NONE}, {"out/c.zip", DISP_NONE}}},
        {"directory",
         "#out",
         "",
         {{"out/a.zip", DISP_TRUNCATE},
          {"out/b.zip", DISP_TRUNCATE},
          {"out/c.zip", DISP_TRUNCATE},
          {"out/d.arj", DISP_TRUNCATE}}},
        {"missing", "out/none.zip", "", {{"out/none.zip", DISP_NONE}}},
        {"absolute, blanks around",
         "  " + (fs::path("/") / "tmp").string() + "/nonexistent-dyn ",
         "",
         {{"/tmp/nonexistent-dyn", DISP_NONE}}},
        {"a bare prefix names nothing", "^ out/d.arj", "", {{"out/d.arj", DISP_NONE}}},
    };
    unsigned n = 2;
    for (const Row& row : rows) {
        Msg m;
        m.attr = PVT | LOCAL | FILE_ATT | FREQ; // read for files only
        m.subject = row.subject;
        m.text = (row.flags.empty() ? "" : ctl("FLAGS " + row.flags)) + "x\r";
        put(n++, m);
    }
    // The queue is read as groups: one QK_NETMAIL entry for the message, then its files in order.
    // The index i runs on across the rows.
    auto q = scan();
    size_t i = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_LT(i, q.size());
        EXPECT_EQ(q[i].kind, QK_NETMAIL);
        uint16_t number = q[i].locator.number;
        ++i;
        for (const auto& [file, disposition] : row.files) {
            ASSERT_LT(i, q.size());
            const QueueEntry& e = q[i++];
            EXPECT_EQ(e.kind, QK_FILE);
            // A file entry carries the number of the message that attached it, which links the
            // two.
            EXPECT_EQ(e.locator.number, number);
            std::string want = file[0] == '/' ? file : at(file);
            EXPECT_EQ(name(e), want);
            EXPECT_EQ(e.disposition, disposition) << file;
            // A missing file still gives an entry, with size 0xFFFFFFFF and date 0; a present one
            // has the 5 bytes written above and a date.
            bool present = fs::exists(want);
            EXPECT_EQ(e.size, present ? 5u : 0xFFFFFFFFu) << file;
            EXPECT_EQ(e.date != 0, present) << file;
            EXPECT_EQ(addr_string(e.node), "2:280/1@fidonet");
        }
    }
    // Catches surplus entries after the last row, which the checks inside the loop cannot see.
    EXPECT_EQ(i, q.size());
}

TEST_F(DynScan, RootWordGivesTheFilesOfTheRoot) {
    // The root plays the part of a drive root: every file in it, never one
    // missing entry named "/".
    std::vector<std::string> want;
    for (const auto& e : fs::directory_iterator("/")) {
        std::string n = e.path().filename();
        std::error_code ec;
        // Names that begin with a dot and entries that are not regular files are left out of the
        // expected list. The error_code form keeps an entry that cannot be examined from throwing.
        if (n[0] != '.' && fs::is_regular_file(e.path(), ec)) want.push_back("/" + n);
    }
    // directory_iterator promises no order, while the scan is expected to give the files by name.
    std::sort(want.begin(), want.end());
    unsigned number = 2;
    for (const char* word : {"/", "\\"}) {
        Msg m;
        m.attr = PVT | LOCAL | FILE_ATT;
        m.subject = word;
        put(number++, m);
    }
    auto q = scan();
    std::vector<std::string> got[2];
    for (const QueueEntry& e : q) {
        if (e.kind != QK_FILE) continue;
        // Messages 2 and 3 hold the words "/" and "\\", so number - 2 selects the list for each
        // word.
        got[e.locator.number - 2].push_back(name(e));
        EXPECT_NE(e.size, 0xFFFFFFFFu) << name(e);
    }
    EXPECT_EQ(got[0], want);
    EXPECT_EQ(got[1], want);
}

TEST_F(DynScan, FilesTooDeepForAPathStillGiveEntries) {
    // Working deep down: a directory whose search pattern, and a file whose
    // full name, would pass the longest path. Neither is passed over
    // silently: each gives an entry whose failed copy reports it.
    fs::path deep = root / std::string(100, 'a') / std::string(100, 'b');
    // The separator takes one character of this room: a name of room - 1 gives a path of exactly
    // PATH_MAX_CHARS. With room - 12 the directory ends 11 short of the limit, and
    // "/long-name.zip" adds 14, so the file's full name is 3 over.
    size_t room = PATH_MAX_CHARS - deep.string().size();
    std::string full_dir(room - 1, 'c'); // the path just fits, its pattern does not
    std::string file_dir(room - 12, 'd');
    fs::create_directories(deep / full_dir);
    write_bytes(deep / full_dir / "x", "x");
    write_bytes(deep / file_dir / "long-name.zip", "12345");
    // The subject field of a Msg message has 72 bytes with its closing NUL, so a longer directory
    // name would not fit into it.
    ASSERT_LE(full_dir.size(), 71u);
    // From here the subject needs only the last directory name, though the full path is near the
    // limit.
    fs::current_path(deep);
    Msg m;
    m.attr = PVT | LOCAL | FILE_ATT;
    m.subject = full_dir;
    put(2, m);
    m.subject = file_dir;
    put(3, m);
    auto q = scan();
    // Two messages with one file entry each: messages at 0 and 2, files at 1 and 3.
    ASSERT_EQ(q.size(), 4u);
    EXPECT_EQ(q[1].kind, QK_FILE);
    // The entry names the directory itself, not the file x inside it, and has the size of a
    // missing file.
    EXPECT_EQ(name(q[1]), (deep / full_dir).string());
    EXPECT_EQ(name(q[1]).size(), PATH_MAX_CHARS);
    EXPECT_EQ(q[1].size, 0xFFFFFFFFu);
    EXPECT_EQ(q[3].kind, QK_FILE);
    EXPECT_EQ(name(q[3]), (deep / file_dir / "long-name.zip").string());
    EXPECT_GT(name(q[3]).size(), PATH_MAX_CHARS);
}

// The path climbs above the root and cannot be resolved, so the entry keeps the word as written.
// The prefix is still taken off and applied, which gives DISP_DELETE.
TEST_F(DynScan, WordThatIsNoPathGivesAnEntryUnderItsText) {
    Msg m;
    m.attr = PVT | LOCAL | FILE_ATT;
    m.subject = "^/../etc/x";
    put(2, m);
    auto q = scan();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[1].kind, QK_FILE);
    EXPECT_EQ(name(q[1]), "/../etc/x");
    EXPECT_EQ(q[1].disposition, DISP_DELETE);
    EXPECT_EQ(q[1].size, 0xFFFFFFFFu);
}

TEST_F(DynScan, FilesAndRequestsOnlyFromLocalMessages) {
    // The file exists, so its absence from the queue comes from the message not being local and
    // not from a failed lookup.
    write_bytes(root / "secret", "x");
    Msg m; // in transit from 3:100/7
    m.orig_net = 100;
    m.orig_node = 7;
    m.text = ctl("INTL 2:280/1 3:100/7") + "x\r";
    m.attr = PVT | FILE_ATT;
    m.subject = "^" + at("secret");
    put(2, m);
    Msg r = m;
    r.attr = PVT | FREQ;
    r.subject = "FILES";
    put(3, r);
    auto q = scan();
    // Both messages are still queued for sending themselves; only their subjects are not acted on.
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].kind, QK_NETMAIL);
    EXPECT_EQ(q[1].kind, QK_NETMAIL);
}

// A plain request keeps the word's directory, while an update request drops it from the name and
// uses it to look for local files. With a match the entry is QK_UPDATE; without one it falls back
// to QK_REQUEST. Both ways of writing a password end as "NAME !password".
TEST_F(DynScan, Requests) {
    write_bytes(root / "nl/NODELIST.100", "a");
    write_bytes(root / "nl/NODELIST.107", "b");
    // Dates: 107 is the newest.
    fs::last_write_time(root / "nl/NODELIST.100",
                        fs::file_time_type::clock::now() - std::chrono::hours(48));
    // Set explicitly because the two files were written moments apart and might otherwise show the
    // same time.
    fs::last_write_time(root / "nl/NODELIST.107",
                        fs::file_time_type::clock::now() - std::chrono::hours(24));
    struct Row {
        const char* what;
        uint16_t attr;
        std::string subject;
        std::vector<std::pair<uint16_t, std::string>> entries;
    } rows[] = {
        {"two words",
         FREQ,
         "FILES NODELIST.ZIP",
         {{QK_REQUEST, "FILES"}, {QK_REQUEST, "NODELIST.ZIP"}}},
        {"password after a comma",
         FREQ,
         "NODELIST.ZIP,secret FILES",
         {{QK_REQUEST, "NODELIST.ZIP !secret"}, {QK_REQUEST, "FILES"}}},
        {"password as a ! word",
         FREQ,
         "NODELIST.ZIP !secret FILES",
         {{QK_REQUEST, "NODELIST.ZIP !secret"}, {QK_REQUEST, "FILES"}}},
        {"a plain request keeps its directory",
         FREQ,
         "nl/NODELIST.*",
         {{QK_REQUEST, "nl/NODELIST.*"}}},
        {"update with local files", UPDREQ, "nl/NODELIST.*", {{QK_UPDATE, "NODELIST.*"}}},
        {"update without local files",
         UPDREQ,
         "x/NODELIST.* !pw",
         {{QK_REQUEST, "NODELIST.* !pw"}}},
    };
    unsigned n = 2;
    for (const Row& row : rows) {
        Msg m;
        m.attr = PVT | LOCAL | row.attr;
        m.subject = row.subject;
        put(n++, m);
    }
    auto q = scan();
    size_t i = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_LT(i, q.size());
        EXPECT_EQ(q[i++].kind, QK_NETMAIL);
        for (const auto& [kind, text] : row.entries) {
            ASSERT_LT(i, q.size());
            const QueueEntry& e = q[i++];
            EXPECT_EQ(e.kind, kind);
            EXPECT_EQ(name(e), text);
            EXPECT_EQ(e.disposition, DISP_NONE);
            EXPECT_EQ(e.size, 0xFFFFFFFFu);
            if (kind == QK_UPDATE) {
                FindData f;
                // Reads the expected stamp through file_stat, so it has the same date and time
                // form as the entry. NODELIST.107 is the newer of the two matches, and an update
                // entry carries the newest one's stamp.
                ASSERT_EQ(file_stat(at("nl/NODELIST.107").c_str(), f), 0);
                EXPECT_EQ(e.date, f.write_date);
                EXPECT_EQ(e.time, f.write_time);
            } else {
                EXPECT_EQ(e.date, 0);
                EXPECT_EQ(e.time, 0);
            }
        }
    }
    EXPECT_EQ(i, q.size());
}

TEST_F(DynScan, AreaThatCannotBeOpened) {
    // An entry already in the queue shows that a scan which fails with -5 neither clears the queue
    // nor adds to it.
    QueueEntry marker{};
    marker.kind = QK_FILE;
    list_insert(config.queue, &marker, LIST_END);
    fs::remove_all(root / "netmail");
    auto q = scan(-5);
    ASSERT_EQ(q.size(), 1u) << "queue untouched";
    EXPECT_EQ(q[0].kind, QK_FILE);
}

TEST_F(DynScan, UnreadableMessagesArePassedOver) {
    write_bytes(root / "netmail/2.msg", std::string(100, 'x')); // shorter than its header
    put(3, Msg{});
    // Has the right extension but no number as its name, so it is no message. Neither bad file
    // makes the scan fail: it still returns 0.
    write_bytes(root / "netmail/readme.msg", "hello");
    auto q = scan();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].locator.number, 3);
}

TEST_F(DynScan, AnAreaOpenBeforeStaysOpen) {
    put(2, Msg{});
    // Opened by the caller, not by the scan, so the scan must leave it open; TearDown closes it.
    ASSERT_EQ(mb_open_area(config.netmail, (root / "netmail").c_str()), 0);
    auto q = scan();
    EXPECT_EQ(q.size(), 1u);
    EXPECT_TRUE(config.netmail.openBits & MB_AREA_OPEN);
}

} // namespace
