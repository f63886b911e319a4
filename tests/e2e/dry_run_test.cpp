// Dry run (-n): every node is scanned and what a run would do is reported,
// but nothing changes anywhere: not a byte, mode or time stamp of the
// outbound, the netmail area (Msg, Squish, Hudson), the destination, the
// current directory or the log. A busy node is skipped as in a run. What the
// dry run foresees is what the run that follows then does, with the same
// status.
#include <sys/stat.h>

#include <regex>

#include "e2e/e2e_util.h"
#include "e2e/netmail_util.h"
#include "e2e/squish_util.h"
#include "hudson_base.h"

namespace {

namespace fs = std::filesystem;
using e2e::read_file;
using e2e::reports;
using e2e::write_file;
using namespace netmail;

// Everything the file system says about one entry that a change would touch.
struct Entry {
    char type = '?'; // 'f' file, 'd' directory, 'l' link, '?' other
    mode_t mode = 0;
    off_t size = 0;
    ino_t inode = 0;
    long long mtime_ns = 0, ctime_ns = 0;
    std::string content; // file bytes, link target
    bool operator==(const Entry&) const = default;
};

long long ns(const timespec& t) {
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// Every file and directory under root (root included), by relative path.
std::map<std::string, Entry> snapshot(const fs::path& root) {
    std::map<std::string, Entry> all;
    auto note = [&](const fs::path& p) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) {
            ADD_FAILURE() << "lstat " << p;
            return;
        }
        Entry e;
        e.mode = st.st_mode;
        e.size = st.st_size;
        e.inode = st.st_ino;
        e.mtime_ns = ns(st.st_mtim);
        e.ctime_ns = ns(st.st_ctim);
        if (S_ISREG(st.st_mode)) {
            e.type = 'f';
            e.content = read_file(p);
        } else if (S_ISDIR(st.st_mode)) {
            e.type = 'd';
        } else if (S_ISLNK(st.st_mode)) {
            e.type = 'l';
            e.content = fs::read_symlink(p).string();
        }
        all[fs::relative(p, root).string()] = e;
    };
    note(root);
    for (const auto& d : fs::recursive_directory_iterator(root))
        note(d.path());
    return all;
}

// What differs between two snapshots, one text per path.
std::vector<std::string> changes(const std::map<std::string, Entry>& before,
                                 const std::map<std::string, Entry>& after) {
    std::vector<std::string> out;
    for (const auto& [name, e] : before) {
        auto it = after.find(name);
        if (it == after.end())
            out.push_back("gone: " + name);
        else if (!(it->second == e))
            out.push_back("changed: " + name);
    }
    for (const auto& [name, e] : after)
        if (!before.count(name)) out.push_back("new: " + name);
    return out;
}

// The report lines a run makes for the dry run's lines: what the dry run
// says it would do, said as the run says it did. Lines with no counterpart
// (the destination to be made, the messages to be packed, files to be queued
// again in new messages, which a run does silently) are left out; packet
// names, which a run chooses, are masked in both.
std::vector<std::string> as_run(const std::vector<std::string>& dry) {
    static const std::vector<std::pair<std::regex, std::string>> rules = {
        {std::regex("^- Would copy (.*) => (.*) \\((\\d+) bytes\\)$"),
         "> Copied $1 => $2 ($3 bytes)"},
        {std::regex("^\\? Copy (.*) => (.*) would fail \\((.*)\\)$"),
         "? Failed copy $1 => $2 ($3)"},
        {std::regex("^- File (.*) would be removed from queue$"), "# File $1 removed from queue"},
        {std::regex("^- Would delete (.*)$"), "> File $1 Deleted"},
        {std::regex("^- Would rewrite (.*) \\(.*\\)$"), "> File $1 Deleted"},
        {std::regex("^- Would truncate (.*)$"), "> File $1 Truncated"},
        {std::regex("^- Msg #(\\d+) would be marked SENT$"), "> Msg #$1 marked SENT"},
        {std::regex("^- Msg #(\\d+) would be killed$"), "> Msg #$1 Killed"},
    };
    static const std::regex silent("^- (Would create .*|Would pack .*|File .* would be queued "
                                   "again in a new message)$");
    std::vector<std::string> out;
    for (std::string line : dry) {
        if (std::regex_match(line, silent)) continue;
        for (const auto& [rule, form] : rules)
            if (std::regex_match(line, rule)) {
                line = std::regex_replace(line, rule, form);
                break;
            }
        out.push_back(line);
    }
    return out;
}

std::vector<std::string> mask_packets(std::vector<std::string> lines, bool drop_collected = false) {
    static const std::regex name("[0-9A-Fa-f?]{8}\\.(PKT|pkt|[OCHDI]UT)");
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        // The packet a Dynamic run collects in the current directory.
        if (drop_collected && std::regex_search(line, std::regex("[0-9a-f]{8}\\.PKT"))) continue;
        out.push_back(std::regex_replace(line, name, "PACKET"));
    }
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

class DryRunE2e : public e2e::TempDirTest {};

// ------------------------------------------------------------ Static model

class DryRunStatic : public DryRunE2e {
  protected:
    // A Static outbound with two zones, a point, packets of two flavours,
    // flow files with all three line forms, an ARCmail bundle, a request
    // file, a line whose file is missing and one whose target exists; a busy
    // node; a destination that exists; a log with earlier lines.
    void SetUp() override {
        DryRunE2e::SetUp();
        write_file(path("tote.ctl"), "Address 2:280/5@fidonet\n"
                                     "Mode Static\n"
                                     "Outpath fidonet " +
                                         path("outb") + "\nLog " + path("tote.log") + "\n");
        write_file(path("outb/01180001.CUT"), "crash packet");
        write_file(path("outb/01180001.OUT"), "normal packet");
        write_file(path("outb/00000004.MO0"), "bundle");
        write_file(path("files/a.zip"), "aaaa");
        write_file(path("files/b.arc"), "bbbbbbbb");
        write_file(path("files/e.txt"), "e");
        write_file(path("outb/01180001.FLO"), path("files/a.zip") + "\r\n#" + path("files/b.arc") +
                                                  "\r\n^" + path("outb/00000004.MO0") + "\r\n" +
                                                  path("files/missing.txt") + "\r\n");
        write_file(path("outb/01180001.CLO"), "^" + path("files/e.txt") + "\r\n");
        write_file(path("outb/01180001.REQ"), "FILES\r\n");
        write_file(path("outb/01180001.PNT/00000007.HUT"), "point packet");
        write_file(path("outb.003/00640007.OUT"), "zone 3 packet");
        write_file(path("outb/01180002.OUT"), "busy node's packet");
        write_file(path("outb/01180002.BSY"), "");
        write_file(path("dest/e.txt"), "already here");
        write_file(path("tote.log"), "\n----------  Mon 21 Dec 26, Tote 1.10 [Linux]\n"
                                     "- 10:00:00  Scanning 2:280/1 => /somewhere\n");
        chmod(path("files/b.arc").c_str(), 0604);
    }
};

TEST_F(DryRunStatic, ReportsWhatARunWouldDoAndChangesNothing) {
    auto before = snapshot(path());
    e2e::RunResult dry = run({"-n", "2:280/1", "2:280/1.7", "2:280/2", "3:100/7", "dest"});
    EXPECT_EQ(changes(before, snapshot(path())), std::vector<std::string>{});
    EXPECT_EQ(dry.err, "");
    const std::string d = path("dest"), o = path("outb"), f = path("files");
    // The items of a node come in the order of the directory; the run below
    // shows that they come in the order of a run.
    EXPECT_EQ(
        sorted(reports(dry.out)),
        sorted({
            "- Scanning 2:280/1 => " + d,
            "- Would copy " + o + "/01180001.CUT => " + d + "/????????.PKT (12 bytes)",
            "- Would copy " + o + "/01180001.OUT => " + d + "/????????.PKT (13 bytes)",
            "? Copy " + f + "/e.txt => " + d + "/e.txt would fail (file exists)",
            "- Would copy " + f + "/a.zip => " + d + "/a.zip (4 bytes)",
            "- Would copy " + f + "/b.arc => " + d + "/b.arc (8 bytes)",
            "- Would copy " + o + "/00000004.MO0 => " + d + "/00000004.MO0 (6 bytes)",
            "? Copy " + f + "/missing.txt => " + d + "/missing.txt would fail (file not found)",
            "- Would delete " + o + "/01180001.CUT",
            "- Would rewrite " + o + "/01180001.CLO (1 line stays queued)",
            "- Would delete " + o + "/01180001.OUT",
            "- Would rewrite " + o + "/01180001.FLO (1 line stays queued)",
            "- Would truncate " + f + "/b.arc",
            "- Would delete " + o + "/00000004.MO0",
            "- Scanning 2:280/1.7 => " + d,
            "- Would copy " + o + "/01180001.PNT/00000007.HUT => " + d + "/????????.PKT (12 bytes)",
            "- Would delete " + o + "/01180001.PNT/00000007.HUT",
            "- Scanning 2:280/2 => " + d,
            "? Skipped locked node 2:280/2",
            "- Scanning 3:100/7 => " + d,
            "- Would copy " + path("outb.003") + "/00640007.OUT => " + d +
                "/????????.PKT (13 bytes)",
            "- Would delete " + path("outb.003") + "/00640007.OUT",
        }));
    EXPECT_EQ(dry.out.substr(0, e2e::banner().size()), e2e::banner());
    // The busy node decides the status, as in the run.
    EXPECT_EQ(dry.status, 255);

    // The run then does what the dry run said, with the same status.
    e2e::RunResult real = run({"2:280/1", "2:280/1.7", "2:280/2", "3:100/7", "dest"});
    EXPECT_EQ(mask_packets(reports(real.out)), mask_packets(as_run(reports(dry.out))));
    EXPECT_EQ(real.status, dry.status);
    EXPECT_TRUE(e2e::exists(path("outb/01180002.BSY")));
}

TEST_F(DryRunStatic, LogThatDoesNotExistIsNotMadeAndTheStatusIsTheRunsOne) {
    fs::remove(path("tote.log"));
    fs::remove_all(path("dest"));
    auto before = snapshot(path());
    // Without the busy node: status 3, since queued files would not go over.
    e2e::RunResult dry = run({"-n", "2:280/1", "3:100/7", "new/dest"});
    EXPECT_EQ(changes(before, snapshot(path())), std::vector<std::string>{});
    EXPECT_FALSE(e2e::exists(path("tote.log")));
    EXPECT_FALSE(e2e::exists(path("new")));
    std::vector<std::string> lines = reports(dry.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "- Would create " + path("new/dest"));
    EXPECT_EQ(dry.status, 3);

    e2e::RunResult real = run({"2:280/1", "3:100/7", "new/dest"});
    EXPECT_EQ(mask_packets(reports(real.out)), mask_packets(as_run(lines)));
    EXPECT_EQ(real.status, 3);

    // Everything went over but the missing file: a second dry run foresees
    // only that one, and nothing for the zone 3 node.
    fs::remove(path("dest/e.txt"));
    before = snapshot(path());
    dry = run({"-n", "3:100/7", "new/dest"});
    EXPECT_EQ(changes(before, snapshot(path())), std::vector<std::string>{});
    EXPECT_EQ(dry.out,
              e2e::console({"- Scanning 3:100/7 => " + path("new/dest"), "  No outbound mail"}));
    EXPECT_EQ(dry.status, 0);
}

TEST_F(DryRunStatic, DroppedFilesQuietAndLowerCaseNames) {
    // -k: the missing file would leave the queue, and the flow file with it.
    e2e::RunResult dry = run({"-n", "-k", "2:280/1", "dest"});
    std::vector<std::string> lines = reports(dry.out);
    auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("- File " + path("files/missing.txt") + " would be removed from queue"))
        << dry.out;
    EXPECT_TRUE(has("- Would rewrite " + path("outb/01180001.FLO") + " (1 line stays queued)") ==
                false);
    EXPECT_TRUE(has("- Would delete " + path("outb/01180001.FLO"))) << dry.out;

    // -q: only the "?" lines, as in a quiet run.
    auto before = snapshot(path());
    dry = run({"-n", "-q", "2:280/1", "2:280/2", "dest"});
    EXPECT_EQ(changes(before, snapshot(path())), std::vector<std::string>{});
    EXPECT_EQ(dry.out, "? Copy " + path("files/e.txt") + " => " + path("dest/e.txt") +
                           " would fail (file exists)\n"
                           "? Copy " +
                           path("files/missing.txt") + " => " + path("dest/missing.txt") +
                           " would fail (file not found)\n"
                           "? Skipped locked node 2:280/2\n");
    EXPECT_EQ(dry.status, 255);

    // A lower-case outbound with Names Lower: the lower-case flag and the
    // ".csy" flag of a call in progress keep the node busy; the point
    // directory the lock would make is not made.
    use_case_dir(1);
    write_file(path("tote.ctl"),
               "Address 2:280/5@fidonet\nMode Static\nNames Lower\nOutpath fidonet " +
                   path("outb") + "\n");
    write_file(path("outb/01180001.cut"), "p1");
    write_file(path("outb/01180001.bsy"), "");
    write_file(path("outb/01180003.out"), "p3");
    write_file(path("outb/01180003.csy"), "");
    write_file(path("outb/01180004.out"), "p4");
    before = snapshot(path());
    dry = run({"-n", "2:280/1", "2:280/3", "2:280/4", "dest"});
    EXPECT_EQ(changes(before, snapshot(path())), std::vector<std::string>{});
    const std::string d = path("dest");
    EXPECT_EQ(dry.out, e2e::console({
                           "- Would create " + d,
                           "- Scanning 2:280/1 => " + d,
                           "? Skipped locked node 2:280/1",
                           "- Scanning 2:280/3 => " + d,
                           "? Skipped locked node 2:280/3",
                           "- Scanning 2:280/4 => " + d,
                           "- Would copy " + path("outb/01180004.out") + " => " + d +
                               "/????????.pkt (2 bytes)",
                           "- Would delete " + path("outb/01180004.out"),
                       }));
    EXPECT_EQ(dry.status, 255);
}

TEST_F(DryRunStatic, OnATerminalTheLinesStartWithTheirCr) {
    e2e::RunResult dry = e2e::run_on_terminal({"-n", "3:100/7", "dest"}, env_, path());
    EXPECT_EQ(dry.status, 0);
    EXPECT_NE(dry.out.find("\r- Would copy " + path("outb.003/00640007.OUT") + " => " +
                           path("dest") + "/????????.PKT (13 bytes)\n"),
              std::string::npos)
        << dry.out;
}

// ----------------------------------------------------------- Dynamic model

// One message, written in each of the three formats.
struct MessageCase {
    uint16_t dest_node = 1;
    uint16_t attr = PVT | LOCAL; // FTS-0001 bits
    std::string from = "Joe Sysop", to = "Bob Node", subject = "Hello";
    std::string text = "Hello Bob\r";
};

Msg as_msg(const MessageCase& s) {
    Msg m;
    m.dest_node = s.dest_node;
    m.attr = s.attr;
    m.from = s.from;
    m.to = s.to;
    m.subject = s.subject;
    m.text = s.text;
    return m;
}

hudson::Hdr as_hudson(const MessageCase& s, uint8_t board) {
    hudson::Hdr h;
    h.orig_net = 280;
    h.orig_node = 5;
    h.dest_net = 280;
    h.dest_node = s.dest_node;
    h.orig_zone = h.dest_zone = 2;
    h.msg_attr = hudson::M_NETMAIL | hudson::M_NETPEND;
    if (s.attr & PVT) h.msg_attr |= hudson::M_PRIVATE;
    if (s.attr & LOCAL) h.msg_attr |= hudson::M_LOCAL;
    h.net_attr = 0;
    if (s.attr & KILL) h.net_attr |= hudson::N_KILL;
    if (s.attr & FILE_ATT) h.net_attr |= hudson::N_FILE;
    if (s.attr & CRASH) h.net_attr |= hudson::N_CRASH;
    h.from = s.from;
    h.to = s.to;
    h.subject = s.subject;
    h.date = "12-21-26";
    h.time = "10:20";
    h.board = board;
    return h;
}

// Messages for 2:280/1 (to be marked sent, killed, one attaching a file that
// is there, one that is truncated after it went, and one that is missing, an
// ARCmail announcement), one for another node and one for the busy node
// 2:280/2.
std::vector<MessageCase> sample() {
    std::vector<MessageCase> s(7);
    s[1].attr = PVT | CRASH | KILL | LOCAL;
    s[1].subject = "Urgent";
    s[2].attr = PVT | LOCAL | FILE_ATT;
    s[2].subject = "f/a.zip #f/b.arc f/none.zip";
    s[3].dest_node = 9;
    s[4].dest_node = 2;
    s[5].from = "ARCmail";
    s[5].to = "SysOp";
    s[5].attr = PVT | LOCAL | KILL;
    s[6].attr = PVT | LOCAL | FILE_ATT | KILL;
    s[6].subject = "f/c.lzh";
    return s;
}

constexpr uint8_t BOARD = 7;

class DryRunDynamic : public DryRunE2e, public ::testing::WithParamInterface<const char*> {
  protected:
    // The sample area in the format of the test's parameter, the files it
    // attaches, the busy flag of 2:280/2 in the area's directory, a
    // destination and a log.
    void make_area() {
        std::string format = GetParam();
        std::vector<MessageCase> cases = sample();
        std::string outpath;
        if (format == std::string("Msg")) {
            for (size_t i = 0; i < cases.size(); ++i)
                write_file(path("netmail/" + std::to_string(i + 1) + ".msg"),
                           msg_image(as_msg(cases[i])));
            outpath = "Msg " + path("netmail");
        } else if (format == std::string("Squish")) {
            std::vector<sqfix::Msg> msgs;
            for (const MessageCase& s : cases)
                msgs.push_back(squish_e2e::from_msg(as_msg(s)));
            fs::create_directories(path("netmail"));
            squish_e2e::write_base(path("netmail/netmail"), msgs);
            outpath = "Squish " + path("netmail/netmail");
        } else {
            hudson::Base base;
            base.add(as_hudson(cases[0], 1), "Echo text\r"); // another board
            for (const MessageCase& s : cases)
                base.add(as_hudson(s, BOARD), s.text);
            base.has_netmail = true;
            fs::create_directories(path("netmail"));
            base.write(path("netmail"));
            outpath = "Hudson " + path("netmail") + "\nBoard " + std::to_string(BOARD);
        }
        write_file(path("tote.ctl"), "Mode Dynamic\nAddress 2:280/5@fidonet\nOutpath " + outpath +
                                         "\nLog " + path("tote.log") + "\n");
        write_file(path("f/a.zip"), "aaa");
        write_file(path("f/b.arc"), "bbbbb");
        write_file(path("f/c.lzh"), "cc");
        write_file(path("dest/old.txt"), "from before");
        write_file(path("tote.log"), "\n----------  Mon 21 Dec 26, Tote 1.10 [Linux]\n");
        // The flag another task holds for 2:280/2.
        write_file(path("netmail/e85007e4.`03"), "");
    }
};

TEST_P(DryRunDynamic, ReportsWhatARunWouldDoAndChangesNothing) {
    make_area();
    auto before = snapshot(path());
    // 2:280/9 first: a kill renumbers the Squish messages after it, which a
    // dry run cannot foresee for the nodes that follow.
    e2e::RunResult dry = run({"-n", "2:280/9", "2:280/2", "2:280/1", "dest"});
    EXPECT_EQ(changes(before, snapshot(path())), std::vector<std::string>{});
    EXPECT_EQ(dry.err, "");
    const std::string d = path("dest"), f = path("f");
    // Hudson numbers the messages after the one of the other board.
    auto msg = [&](int n) {
        return std::to_string(GetParam() == std::string("Hudson") ? n + 1 : n);
    };
    EXPECT_EQ(dry.out,
              e2e::console({
                  "- Scanning 2:280/9 => " + d,
                  "- Would pack 1 message into a packet",
                  "- Msg #" + msg(4) + " would be marked SENT",
                  "- Scanning 2:280/2 => " + d,
                  "? Skipped locked node 2:280/2",
                  "- Scanning 2:280/1 => " + d,
                  "- Would pack 4 messages into a packet",
                  "- Would copy " + f + "/a.zip => " + d + "/a.zip (3 bytes)",
                  "- Would copy " + f + "/b.arc => " + d + "/b.arc (5 bytes)",
                  "? Copy " + f + "/none.zip => " + d + "/none.zip would fail (file not found)",
                  "- Would copy " + f + "/c.lzh => " + d + "/c.lzh (2 bytes)",
                  "- File " + f + "/none.zip would be queued again in a new message",
                  "- Msg #" + msg(1) + " would be marked SENT",
                  "- Msg #" + msg(2) + " would be killed",
                  "- Msg #" + msg(3) + " would be marked SENT",
                  "- Would truncate " + f + "/b.arc",
                  "- Msg #" + msg(6) + " would be killed",
                  "- Msg #" + msg(7) + " would be killed",
              }));
    // The busy node decides the status, as in the run.
    EXPECT_EQ(dry.status, 255);

    // The run then does what the dry run said, with the same status.
    e2e::RunResult real = run({"2:280/9", "2:280/2", "2:280/1", "dest"});
    EXPECT_EQ(mask_packets(reports(real.out), true), mask_packets(as_run(reports(dry.out))));
    EXPECT_EQ(real.status, dry.status);
    EXPECT_TRUE(e2e::exists(path("netmail/e85007e4.`03")));

    // Without the busy node the status is 3: a queued file would not go over.
    before = snapshot(path());
    dry = run({"-n", "2:280/1", "dest"});
    EXPECT_EQ(changes(before, snapshot(path())), std::vector<std::string>{});
    EXPECT_EQ(dry.status, 3) << dry.out;
    real = run({"2:280/1", "dest"});
    EXPECT_EQ(mask_packets(reports(real.out), true), mask_packets(as_run(reports(dry.out))));
    EXPECT_EQ(real.status, 3);
}

INSTANTIATE_TEST_SUITE_P(Formats, DryRunDynamic, ::testing::Values("Msg", "Squish", "Hudson"));

} // namespace
