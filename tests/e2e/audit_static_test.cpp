// End-to-end checks of the Static road seen from outside: several nodes in one
// run, the trees and names the scan takes, where the lock goes, the forms flow
// lines are written in, packet names, and the report lines on the console and
// in the log.
#include <ctime>
#include <regex>
#include <set>

#include "e2e/e2e_util.h"

namespace {

using e2e::exists;
using e2e::console;
using e2e::contents;
using e2e::list_dir;
using e2e::read_file;
using e2e::write_file;
namespace fs = std::filesystem;

const std::regex RENAMED("([0-9a-f]{8})\\.PKT");

// Every entry below dir, directories with a trailing "/".
std::set<std::string> tree(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
        names.insert(fs::relative(it->path(), dir).string() + (it->is_directory() ? "/" : ""));
    return names;
}

class AuditStaticE2e : public e2e::TempDirTest {
  protected:
    void write_ctl(const std::string& outpaths = "") {
        write_file(path("tote.ctl"),
                   "Address 2:280/5@fidonet\nMode Static\n" +
                       (outpaths.empty() ? "Outpath fidonet " + path("bt/outbound") +
                                               "\nOutpath othernet " + path("bt/other") + "\n"
                                         : outpaths) +
                       "Log " + path("tote.log") + "\n");
    }
    std::string out(const std::string& rel = "") {
        return rel.empty() ? path("bt/outbound") : path("bt/outbound/" + rel);
    }
    std::string dest(const std::string& rel = "") {
        return rel.empty() ? path("dest") : path("dest/" + rel);
    }
};

// Three nodes in one run: the busy one is skipped, the others are worked in
// the order given, and the status is that of the last node. Class 0 lines
// are not logged; every other line is, in the log's own form.
TEST_F(AuditStaticE2e, NodesOfOneRunInOrderAndTheLastDecidesTheStatus) {
    write_ctl();
    write_file(out("01180001.BSY"), "");
    write_file(out("01180001.OUT"), "busy node's packet");
    write_file(path("files/two.zip"), "two");
    write_file(out("01180002.FLO"),
               "^" + path("files/two.zip") + "\r\n#" + path("files/none.zip") + "\r\n");

    std::time_t before = std::time(nullptr);
    e2e::RunResult r = run({"-k", "2:280/1", "2:280/2", "2:280/3", "dest"});
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> reports = {
        "- Scanning 2:280/1 => " + dest(),
        "? Skipped locked node 2:280/1",
        "- Scanning 2:280/2 => " + dest(),
        "> Copied " + path("files/two.zip") + " => " + dest("two.zip") + " (3 bytes)",
        "? Failed copy " + path("files/none.zip") + " => " + dest("none.zip") + " (file not found)",
        "# File " + path("files/none.zip") + " removed from queue",
        "> File " + out("01180002.FLO") + " Deleted",
        "> File " + path("files/two.zip") + " Deleted",
        "- Scanning 2:280/3 => " + dest(),
        "  No outbound mail"};
    EXPECT_EQ(r.out, console(reports));
    std::string log = e2e::mask_log_times(read_file(path("tote.log")));
    std::string expected = e2e::day_header(before);
    for (const auto& line : reports)
        if (line[0] != ' ') expected += line.substr(0, 2) + "HH:MM:SS  " + line.substr(2) + "\n";
    EXPECT_EQ(log, expected);
    EXPECT_EQ(tree(out()), (std::set<std::string>{"01180001.BSY", "01180001.OUT"}));
    EXPECT_FALSE(exists(path("files/none.zip")));

    // The busy node last: its status ends the run. An address given twice
    // is scanned twice.
    e2e::RunResult again = run({"2:280/2", "2:280/2", "2:280/1", "dest"});
    EXPECT_EQ(again.status, 255);
    EXPECT_EQ(again.out,
              console({"- Scanning 2:280/2 => " + dest(), "  No outbound mail",
                       "- Scanning 2:280/2 => " + dest(), "  No outbound mail",
                       "- Scanning 2:280/1 => " + dest(), "? Skipped locked node 2:280/1"}));
    e2e::RunResult twice = run({"2:280/1", "2:280/2", "dest"});
    EXPECT_EQ(twice.status, 0);
}

// Directory and file names the scan takes or passes over.
TEST_F(AuditStaticE2e, TreeAndNameFormsTheScanTakes) {
    struct Case {
        const char* file; // below bt/
        const char* node;
        bool taken;
    };
    const Case cases[] = {
        {"OUTBOUND.003/00640007.OUT", "3:100/7@fidonet", true}, // base matched in any case
        {"outbound.00a/00640007.OUT", "10:100/7", true},
        {"outbound.00A/00640007.OUT", "10:100/7", true},
        {"outbound.0003/00640007.OUT", "3:100/7", true},
        {"outbound.0/00640007.OUT", "0:100/7", false},
        {"outbound.xyz/00640007.OUT", "3:100/7", false},
        {"outbound.003x/00640007.OUT", "3:100/7", false},
        {"outbound/01180001.Out", "2:280/1", true},  // "UT" in any case
        {"outbound/01180001.oUT", "2:280/1", false}, // the flavour letter must be upper case
        {"outbound/01180001.HuT", "2:280/1", true},
        {"outbound/01180001.XUT", "2:280/1", false},
        {"outbound/011800010.OUT", "2:280/1", false}, // nine digits
        {"outbound/0118001.OUT", "2:280/1", false},
        {"outbound/0118000G.OUT", "2:280/1", false},
        {"outbound/01180001", "2:280/1", false},
        {"outbound/01180001.pnt/00000007.OUT", "2:280/1.7", true}, // ".PNT" in any case
        {"outbound/0118000a.PNT/00000007.OUT", "2:280/10.7", true},
        {"outbound/01180001.PNT/0000000A.OUT", "2:280/1.10", true},
        {"outbound/01180001.PNT/0000000A.OUT", "2:280/1.1", false},
        {"outbound/01180001.PNT/00010007.OUT", "2:280/1.7", true}, // the low digits are the point
        {"outbound/01180002.PNT/00000007.OUT", "2:280/1.7", false},
        {"other/01180001.OUT", "2:280/1", false}, // no zone of its own domain's base
        {"other.002/01180001.OUT", "2:280/1@othernet", true},
        {"other.002/01180001.OUT", "2:280/1@fidonet", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.node);
        use_case_dir(n++);
        write_ctl();
        write_file(path("bt/" + std::string(c.file)), "packet");
        e2e::RunResult r = run({c.node, "dest"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(contents(dest()),
                  c.taken ? std::multiset<std::string>{"packet"} : std::multiset<std::string>{})
            << r.out;
        EXPECT_EQ(r.out.find("No outbound mail") == std::string::npos, c.taken) << r.out;
    }
}

// An Outpath written with a trailing separator is the same tree; the trees
// are scanned in the order of the configuration.
TEST_F(AuditStaticE2e, OutpathFormsAndTheirOrder) {
    write_ctl("Outpath othernet " + path("bt/other") + "\nOutpath fidonet " + path("bt/outbound") +
              "/\n");
    write_file(path("bt/other.002/01180001.OUT"), "other");
    write_file(out("01180001.OUT"), "fido");
    e2e::RunResult r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> names;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), RENAMED);
         it != std::sregex_iterator(); ++it)
        names.push_back(it->str());
    ASSERT_EQ(names.size(), 6u) << r.out;
    EXPECT_EQ(r.out, console({"- Scanning 2:280/1 => " + dest(),
                              "> Copied " + path("bt/other.002/" + names[0]) + " => " +
                                  dest(names[0]) + " (5 bytes)",
                              "> Copied " + out(names[2]) + " => " + dest(names[2]) + " (4 bytes)",
                              "> File " + path("bt/other.002/" + names[0]) + " Deleted",
                              "> File " + out(names[2]) + " Deleted"}));
    EXPECT_EQ(read_file(dest(names[0])), "other");
    EXPECT_EQ(read_file(dest(names[2])), "fido");
    EXPECT_EQ(tree(path("bt")), (std::set<std::string>{"other.002/", "outbound/"}));
}

// Packets are renamed within their own directory to unique numbers: the
// numbers of one run follow each other, the top eleven bits are the day
// number and the rest the PC timer ticks since midnight of the first call.
TEST_F(AuditStaticE2e, RenamedPacketsCarryTheRunsUniqueNumbers) {
    write_ctl();
    write_file(out("01180001.PNT/00000007.CUT"), "crash");
    write_file(out("01180001.PNT/00000007.OUT"), "normal");
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm); // the run's TZ is UTC0
    long seconds = tm.tm_hour * 3600L + tm.tm_min * 60 + tm.tm_sec;
    if (seconds < 60 || seconds > 86400 - 60) GTEST_SKIP() << "too close to midnight";
    e2e::RunResult r = run({"2:280/1.7", "dest"});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> names;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), RENAMED);
         it != std::sregex_iterator(); ++it)
        names.push_back(it->str());
    ASSERT_EQ(names.size(), 6u) << r.out;
    const std::string pnt = out("01180001.PNT/");
    EXPECT_EQ(r.out, console({"- Scanning 2:280/1.7 => " + dest(),
                              "> Copied " + pnt + names[0] + " => " + dest(names[0]) + " (5 bytes)",
                              "> Copied " + pnt + names[2] + " => " + dest(names[2]) + " (6 bytes)",
                              "> File " + pnt + names[0] + " Deleted",
                              "> File " + pnt + names[2] + " Deleted"}));
    EXPECT_EQ(read_file(dest(names[0])), "crash");
    EXPECT_EQ(read_file(dest(names[2])), "normal");
    unsigned long first = std::stoul(names[0].substr(0, 8), nullptr, 16);
    unsigned long second = std::stoul(names[2].substr(0, 8), nullptr, 16);
    EXPECT_EQ(second, first + 1);
    // Day number of the date, counted from March as the program counts it.
    long day = tm.tm_mday, month = tm.tm_mon + 1, year = tm.tm_year + 1900;
    long mm = month + 9, y = year + 399 + mm / 12, rr = mm % 12;
    long day_number = 365 * y + y / 4 - (y / 100 - y / 400) + (153 * rr + 2) / 5 + day - 146037;
    EXPECT_EQ(first >> 21, static_cast<unsigned long>(day_number % 2048));
    long ticks = static_cast<long>(first & 0x1FFFFF);
    long expected_ticks = seconds * 100 * 1193180L / 6553600;
    EXPECT_NEAR(ticks, expected_ticks, 30 * 19) << "ticks since midnight";
    EXPECT_EQ(tree(out()), std::set<std::string>{"01180001.PNT/"});
}

// The lock of a node goes where the node's own files would be named: for a
// node given without a domain that is the tree of the main domain, whose
// missing zone and point directories are made; with a main address without
// a domain and no tree for it, an "UNKNOWN" directory beside the first tree.
TEST_F(AuditStaticE2e, TheLockIsMadeWhereTheNodesNamesLive) {
    {
        SCOPED_TRACE("point of another tree");
        use_case_dir(0);
        write_ctl();
        write_file(path("bt/other.003/00640007.PNT/00000002.OUT"), "point packet");
        e2e::RunResult r = run({"3:100/7.2", "dest"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(contents(dest()), std::multiset<std::string>{"point packet"});
        EXPECT_EQ(tree(path("bt")),
                  (std::set<std::string>{"other.003/", "other.003/00640007.PNT/", "outbound.003/",
                                         "outbound.003/00640007.PNT/"}));
    }
    {
        SCOPED_TRACE("main address without a domain");
        use_case_dir(1);
        write_file(path("tote.ctl"),
                   "Address 2:280/5\nMode Static\nOutpath fidonet " + path("bt/outbound") + "\n");
        write_file(path("bt/outbound.002/01180001.OUT"), "zone 2 of fidonet");
        write_file(path("bt/outbound/01180001.OUT"), "no zone of fidonet");
        e2e::RunResult r = run({"2:280/1", "dest"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(contents(dest()), std::multiset<std::string>{"zone 2 of fidonet"});
        EXPECT_EQ(tree(path("bt")),
                  (std::set<std::string>{"UNKNOWN.002/", "outbound/", "outbound/01180001.OUT",
                                         "outbound.002/"}));
        // The flag there is honoured.
        write_file(path("bt/outbound.002/01180001.OUT"), "again");
        write_file(path("bt/UNKNOWN.002/01180001.BSY"), "");
        r = run({"2:280/1", "dest"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out,
                  console({"- Scanning 2:280/1 => " + dest(), "? Skipped locked node 2:280/1"}));
    }
    {
        SCOPED_TRACE("a tree without a domain for the main zone");
        use_case_dir(2);
        write_file(path("tote.ctl"),
                   "Address 2:280/5\nMode Static\nOutpath * " + path("bt/outbound") + "\n");
        write_file(path("bt/outbound/01180001.OUT"), "main zone");
        e2e::RunResult r = run({"2:280/1", "dest"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(contents(dest()), std::multiset<std::string>{"main zone"});
        EXPECT_EQ(tree(path("bt")), std::set<std::string>{"outbound/"});
    }
}

// Flow lines in the forms a hand or another program writes them.
TEST_F(AuditStaticE2e, FlowLineForms) {
    write_ctl();
    std::string back = path("files/back.zip");
    std::replace(back.begin(), back.end(), '/', '\\');
    write_file(path("files/back.zip"), "back");
    write_file(path("~C:/MAIL/ABC.PKT"), "tilde");
    write_file(path("C:/mail/x.zip"), "x");
    write_file(path("files/b;x.zip"), "semicolon");
    write_file(out("01180001.CLO"), "^" + back + "\r\n~C:\\MAIL\\ABC.PKT\r\n#c:/mail/x.zip\r\n" +
                                        "files\\b\\;x.zip ; a comment\r\n");
    e2e::RunResult r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(
        r.out,
        console({"- Scanning 2:280/1 => " + dest(),
                 "> Copied " + path("files/back.zip") + " => " + dest("back.zip") + " (4 bytes)",
                 "> Copied " + path("~C:/MAIL/ABC.PKT") + " => " + dest("ABC.PKT") + " (5 bytes)",
                 "> Copied " + path("c:/mail/x.zip") + " => " + dest("x.zip") + " (1 bytes)",
                 "> Copied " + path("files/b;x.zip") + " => " + dest("b;x.zip") + " (9 bytes)",
                 "> File " + out("01180001.CLO") + " Deleted",
                 "> File " + path("files/back.zip") + " Deleted",
                 "> File " + path("c:/mail/x.zip") + " Truncated"}));
    EXPECT_FALSE(exists(path("files/back.zip")));
    EXPECT_EQ(read_file(path("~C:/MAIL/ABC.PKT")), "tilde");
    EXPECT_EQ(read_file(path("C:/mail/x.zip")), "");
    EXPECT_EQ(read_file(path("files/b;x.zip")), "semicolon");
    EXPECT_TRUE(tree(out()).empty());
}

// A flow file with no line to send is done and deleted; one in a point
// directory is written back there; a bundle named by a "#" line is truncated
// after its copy and left in the outbound.
TEST_F(AuditStaticE2e, FlowFilesWithoutLinesInPointsAndForBundles) {
    write_ctl();
    write_file(out("01180001.FLO"), "; nothing to send\r\n\r\n");
    write_file(out("01180001.HLO"), "");
    write_file(out("00000004.MO1"), "bundle");
    write_file(out("01180001.ILO"), "#" + out("00000004.MO1") + "\r\n");
    write_file(path("files/p.zip"), "p");
    write_file(out("01180001.PNT/00000007.DLO"),
               "^" + path("files/p.zip") + "\r\n" + path("files/q.zip") + "\r\n");
    write_file(dest("p.zip"), "already there");

    e2e::RunResult r = run({"2:280/1", "2:280/1.7", "dest"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(
        r.out,
        console(
            {"- Scanning 2:280/1 => " + dest(),
             "> Copied " + out("00000004.MO1") + " => " + dest("00000004.MO1") + " (6 bytes)",
             "> File " + out("01180001.FLO") + " Deleted",
             "> File " + out("01180001.HLO") + " Deleted",
             "> File " + out("01180001.ILO") + " Deleted",
             "> File " + out("00000004.MO1") + " Truncated", "- Scanning 2:280/1.7 => " + dest(),
             "? Failed copy " + path("files/p.zip") + " => " + dest("p.zip") + " (file exists)",
             "? Failed copy " + path("files/q.zip") + " => " + dest("q.zip") + " (file not found)",
             "> File " + out("01180001.PNT/00000007.DLO") + " Deleted"}));
    EXPECT_EQ(tree(out()), (std::set<std::string>{"00000004.MO1", "01180001.PNT/",
                                                  "01180001.PNT/00000007.DLO"}));
    EXPECT_EQ(read_file(out("00000004.MO1")), "");
    EXPECT_EQ(read_file(dest("00000004.MO1")), "bundle");
    EXPECT_EQ(read_file(out("01180001.PNT/00000007.DLO")),
              "^" + path("files/p.zip") + "\r\n" + path("files/q.zip") + "\r\n");
    EXPECT_EQ(read_file(path("files/p.zip")), "p");
}

// A report longer than 511 characters is cut there, on the console and in
// the log alike.
TEST_F(AuditStaticE2e, LongReportsAreCutAt511Characters) {
    write_ctl();
    const std::string name(200, 'n');
    const std::string src = path(std::string(30, 's') + "/" + name);
    const std::string dst = path(std::string(30, 'd'));
    ASSERT_LE(src.size() + 1, 254u);
    write_file(out("01180001.FLO"), src + "\r\n");
    e2e::RunResult r = run({"2:280/1", dst});
    EXPECT_EQ(r.status, 0);
    const std::string full = "Failed copy " + src + " => " + dst + "/" + name + " (file not found)";
    ASSERT_GT(full.size(), 511u);
    EXPECT_EQ(r.out, console({"- Scanning 2:280/1 => " + dst, "? " + full.substr(0, 511),
                              "> File " + out("01180001.FLO") + " Deleted"}));
    std::string log = e2e::mask_log_times(read_file(path("tote.log")));
    EXPECT_NE(log.find("\n? HH:MM:SS  " + full.substr(0, 511) + "\n"), std::string::npos) << log;
    EXPECT_EQ(read_file(out("01180001.FLO")), src + "\r\n");
}

// A flow line naming a directory cannot be copied and stays queued.
TEST_F(AuditStaticE2e, ItemsThatCannotBeCopiedStayQueued) {
    write_ctl();
    fs::create_directories(path("files/adir"));
    write_file(out("01180001.FLO"), path("files/adir") + "\r\n");
    e2e::RunResult r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, console({"- Scanning 2:280/1 => " + dest(),
                              "? Failed copy " + path("files/adir") + " => " + dest("adir") +
                                  " (access denied)",
                              "> File " + out("01180001.FLO") + " Deleted"}));
    EXPECT_EQ(read_file(out("01180001.FLO")), path("files/adir") + "\r\n");
    EXPECT_TRUE(fs::is_directory(path("files/adir")));
}

} // namespace

// A node whose flag went away while it was worked on fails its unlock: no
// report, only the status, and the next node decides the run again. A flag
// that cannot be made at all skips the node like a busy one.
TEST_F(AuditStaticE2e, UnlockThatFailsShowsOnlyInTheStatus) {
    write_ctl();
    write_file(out("01180001.BSY"), "");
    write_file(out("01180001.OUT"), "busy");
    write_file(out("01180002.FLO"), "^" + out("01180002.BSY") + "\r\n");
    write_file(out("01180003.OUT"), "three");
    const std::vector<std::string> second = {
        "- Scanning 2:280/2 => " + dest(),
        "> Copied " + out("01180002.BSY") + " => " + dest("01180002.BSY") + " (0 bytes)",
        "> File " + out("01180002.FLO") + " Deleted", "> File " + out("01180002.BSY") + " Deleted"};
    e2e::RunResult r = run({"2:280/1", "2:280/2", "2:280/3", "dest"});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> all = {"- Scanning 2:280/1 => " + dest(),
                                    "? Skipped locked node 2:280/1"};
    all.insert(all.end(), second.begin(), second.end());
    all.push_back("- Scanning 2:280/3 => " + dest());
    all.push_back("> Copied " + out("########.PKT") + " => " + dest("########.PKT") + " (5 bytes)");
    all.push_back("> File " + out("########.PKT") + " Deleted");
    EXPECT_EQ(std::regex_replace(r.out, RENAMED, "########.PKT"), console(all));
    EXPECT_EQ(tree(out()), (std::set<std::string>{"01180001.BSY", "01180001.OUT"}));

    fs::remove(dest("01180002.BSY"));
    write_file(out("01180002.FLO"), "^" + out("01180002.BSY") + "\r\n");
    r = run({"2:280/2", "dest"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, console(second));

    // The point directory of the flag cannot be made: a file has its name.
    write_file(out("01180009.PNT"), "not a directory");
    write_file(path("bt/other.002/01180009.PNT/00000007.OUT"), "point");
    r = run({"2:280/9.7", "dest"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out,
              console({"- Scanning 2:280/9.7 => " + dest(), "? Skipped locked node 2:280/9.7"}));
    EXPECT_EQ(read_file(path("bt/other.002/01180009.PNT/00000007.OUT")), "point");
}

// A flow line may hold 255 characters: such a line is sent, or written back
// whole.
TEST_F(AuditStaticE2e, FlowLinesOf255Characters) {
    write_ctl();
    const std::string dir = path(std::string(100, 'l'));
    const std::string sent = dir + "/" + std::string(254 - dir.size() - 1, 's');
    const std::string kept = dir + "/" + std::string(254 - dir.size() - 1, 'k');
    ASSERT_EQ(sent.size(), 254u);
    write_file(sent, "sent");
    write_file(out("01180001.FLO"), "^" + sent + "\r\n#" + kept + "\r\n");
    e2e::RunResult r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 0);
    const std::string sent_base = sent.substr(dir.size() + 1);
    const std::string kept_base = kept.substr(dir.size() + 1);
    EXPECT_EQ(
        r.out,
        console({"- Scanning 2:280/1 => " + dest(),
                 "> Copied " + sent + " => " + dest(sent_base) + " (4 bytes)",
                 "? Failed copy " + kept + " => " + dest(kept_base) + " (file not found)",
                 "> File " + out("01180001.FLO") + " Deleted", "> File " + sent + " Deleted"}));
    EXPECT_EQ(read_file(out("01180001.FLO")), "#" + kept + "\r\n");
    EXPECT_FALSE(exists(sent));
}

// A node given without a domain is looked for in every tree, while its own
// flag goes into one: a flag another program holds in any of those trees
// keeps the node busy all the same.
TEST_F(AuditStaticE2e, AFlagInAnyTreeOfTheNodeKeepsItBusy) {
    write_ctl();
    write_file(path("bt/other.002/01180001.BSY"), "");
    write_file(path("bt/other.002/01180001.OUT"), "othernet");
    write_file(out("01180001.OUT"), "fidonet");
    e2e::RunResult r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, console({"- Scanning 2:280/1 => " + dest(), "? Skipped locked node 2:280/1"}));
    EXPECT_EQ(tree(path("bt")), (std::set<std::string>{"other.002/", "other.002/01180001.BSY",
                                                       "other.002/01180001.OUT", "outbound/",
                                                       "outbound/01180001.OUT"}));
    // The fidonet node alone is not the othernet node.
    r = run({"2:280/1@fidonet", "dest"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(contents(dest()), std::multiset<std::string>{"fidonet"});
    EXPECT_EQ(tree(path("bt")), (std::set<std::string>{"other.002/", "other.002/01180001.BSY",
                                                       "other.002/01180001.OUT", "outbound/"}));
}

// A directory reached through two Outpath lines is scanned once: its items
// go over once and nothing is queued again.
TEST_F(AuditStaticE2e, ADirectoryConfiguredTwiceIsScannedOnce) {
    struct Case {
        const char* what;
        std::string outpaths;
        const char* node;
        const char* dir;
    };
    int n = 0;
    for (int i = 0; i < 3; ++i) {
        use_case_dir(n++);
        const Case cases[] = {
            {"one tree twice",
             "Outpath fidonet " + path("bt/outbound") + "\nOutpath fidonet " + path("bt/outbound") +
                 "/\n",
             "2:280/1", "bt/outbound"},
            {"two domains in one tree",
             "Outpath fidonet " + path("bt/outbound") + "\nOutpath othernet " +
                 path("bt/outbound") + "\n",
             "3:100/7", "bt/outbound.003"},
            {"two spellings",
             "Outpath fidonet " + path("bt/outbound") + "\nOutpath fidonet " + path("bt/OUTBOUND") +
                 "\n",
             "2:280/1", "bt/outbound"},
        };
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        write_ctl(c.outpaths);
        const std::string hex = c.node[0] == '2' ? "01180001" : "00640007";
        const std::string dir = path(c.dir);
        write_file(path("files/a.zip"), "a");
        write_file(dir + "/" + hex + ".FLO", path("files/a.zip") + "\r\n");
        write_file(dir + "/" + hex + ".OUT", "packet");
        e2e::RunResult r = run({c.node, "dest"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(
            std::regex_replace(r.out, RENAMED, "########.PKT"),
            console({std::string("- Scanning ") + c.node + " => " + dest(),
                     "> Copied " + path("files/a.zip") + " => " + dest("a.zip") + " (1 bytes)",
                     "> Copied " + dir + "/########.PKT => " + dest("########.PKT") + " (6 bytes)",
                     "> File " + dir + "/" + hex + ".FLO Deleted",
                     "> File " + dir + "/########.PKT Deleted"}));
        EXPECT_TRUE(list_dir(dir).empty());
        EXPECT_EQ(read_file(path("files/a.zip")), "a");
    }
}

// A wildcard character in the name of an outbound directory stands for
// itself.
TEST_F(AuditStaticE2e, WildcardInTheOutboundNameStandsForItself) {
    write_ctl("Outpath fidonet " + path("bt/out?") + "\n");
    write_file(path("bt/out?/01180001.OUT"), "mine");
    write_file(path("bt/outx/01180001.OUT"), "another tree");
    write_file(path("bt/outx.003/00640007.OUT"), "another zone");
    e2e::RunResult r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(contents(dest()), std::multiset<std::string>{"mine"});
    r = run({"3:100/7", "dest"});
    EXPECT_EQ(r.out, console({"- Scanning 3:100/7 => " + dest(), "  No outbound mail"}));
}

// A target name longer than a path may be is not copied to; the report
// names it all the same and the line stays queued.
TEST_F(AuditStaticE2e, TargetNameTooLongForAPath) {
    write_ctl();
    const std::string name(120, 'b');
    const std::string dst = path(std::string(150, 'd'));
    write_file(path("files/" + name), "b");
    write_file(out("01180001.FLO"), "^" + path("files/" + name) + "\r\n");
    e2e::RunResult r = run({"2:280/1", dst});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, console({"- Scanning 2:280/1 => " + dst,
                              "? Failed copy " + path("files/" + name) + " => " + dst + "/" + name +
                                  " (path not found)",
                              "> File " + out("01180001.FLO") + " Deleted"}));
    EXPECT_EQ(read_file(out("01180001.FLO")), "^" + path("files/" + name) + "\r\n");
    EXPECT_EQ(read_file(path("files/" + name)), "b");
    EXPECT_TRUE(list_dir(dst).empty());
}

// On a terminal the "?" reports of a node are in the alert colour; "-", ">",
// "#" and class 0 lines in the normal one.
TEST_F(AuditStaticE2e, ReportColoursOnATerminal) {
    const std::string bright = "\x1b[1m", alert = "\x1b[1;31m", reset = "\x1b[0m";
    write_ctl();
    write_file(out("01180001.BSY"), "");
    write_file(out("01180001.OUT"), "busy");
    write_file(path("files/a.zip"), "a");
    write_file(out("01180002.FLO"),
               "#" + path("files/a.zip") + "\r\n^" + path("files/gone.zip") + "\r\n");
    env_["TERM"] = "xterm";
    e2e::RunResult r =
        e2e::run_on_terminal({"-k", "2:280/1", "2:280/2", "2:280/3", "dest"}, env_, path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              bright + e2e::banner() + reset + "\r- Scanning 2:280/1 => " + dest() + "\n" + alert +
                  "\r? Skipped locked node 2:280/1\n" + reset + "\r- Scanning 2:280/2 => " +
                  dest() + "\n\r> Copied " + path("files/a.zip") + " => " + dest("a.zip") +
                  " (1 bytes)\n" + alert + "\r? Failed copy " + path("files/gone.zip") + " => " +
                  dest("gone.zip") + " (file not found)\n" + reset + "\r# File " +
                  path("files/gone.zip") + " removed from queue\n\r> File " + out("01180002.FLO") +
                  " Deleted\n\r> File " + path("files/a.zip") +
                  " Truncated\n\r- Scanning 2:280/3 => " + dest() + "\n\r  No outbound mail\n");
}
