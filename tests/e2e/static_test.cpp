// End-to-end tests of the Static outbound: which files of which node the scan
// takes from which trees, the busy flags, the forms flow lines are read and
// written in, what reaches the destination, what the outbound holds after,
// runs killed half-way, the report lines, and lower-case outbounds.
#include <grp.h>
#include <pwd.h>

#include <ctime>
#include <map>
#include <regex>
#include <set>

#include "e2e/e2e_util.h"
#include "e2e/netmail_util.h"

namespace {

using e2e::console;
using e2e::contents;
using e2e::exists;
using e2e::list_dir;
using e2e::read_file;
using e2e::write_file;
namespace fs = std::filesystem;

// Renamed packets carry eight lower-case hexadecimal digits from the run's
// unique numbers; the tests compare texts with those digits masked.
const std::regex PACKET_NAME("[0-9a-f]{8}\\.(PKT|pkt)");

// A renamed packet with the extension in upper case, as it must be without
// Names Lower.
const std::regex RENAMED("([0-9a-f]{8})\\.PKT");

// The size of a copy of a busy flag Tote made (it holds the run's process
// id and host name), as the copy report gives it.
std::string flag_bytes(const std::string& copy) {
    return std::to_string(e2e::read_file(copy).size());
}

std::string mask_packets(const std::string& text) {
    return std::regex_replace(text, PACKET_NAME, "########.$1");
}

// Every file below dir (relative names, sorted).
std::set<std::string> files_below(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) names.insert(fs::relative(it->path(), dir).string());
    return names;
}

// Every entry below dir, directories with a trailing "/".
std::set<std::string> entries_below(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
        names.insert(fs::relative(it->path(), dir).string() + (it->is_directory() ? "/" : ""));
    return names;
}

class StaticE2e : public e2e::TempDirTest {
  protected:
    // Main address 2:280/5@fidonet; the fidonet tree in bt/outbound, the
    // othernet tree in bt/other; `extra` lines at the end.
    void write_ctl(const std::string& extra = "") {
        write_outpaths_ctl("Outpath fidonet " + path("bt/outbound") + "\nOutpath othernet " +
                               path("bt/other") + "\n",
                           extra);
    }
    // The same with these Outpath lines in place of the two trees.
    // The base directory of the fidonet tree exists, as its mailer made it.
    void write_outpaths_ctl(const std::string& outpaths, const std::string& extra = "") {
        fs::create_directories(path("bt/outbound"));
        write_file(path("tote.ctl"), "Address 2:280/5@fidonet\nMode Static\n" + outpaths + "Log " +
                                         path("tote.log") + "\n" + extra);
    }
    std::string out(const std::string& rel = "") {
        return rel.empty() ? path("bt/outbound") : path("bt/outbound/" + rel);
    }
    std::string dest(const std::string& rel = "") {
        return rel.empty() ? path("dest") : path("dest/" + rel);
    }
    // The renamed packet of a run, from its "Copied" report.
    static std::string renamed(const e2e::RunResult& r) {
        std::smatch m;
        return std::regex_search(r.out, m, PACKET_NAME) ? m.str() : "";
    }
    // The renamed packet names of a run's reports, in their order.
    static std::vector<std::string> renamed_names(const e2e::RunResult& r) {
        std::vector<std::string> names;
        for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), RENAMED);
             it != std::sregex_iterator(); ++it)
            names.push_back(it->str());
        return names;
    }
};

using StaticRun = StaticE2e;
using StaticScan = StaticE2e;
using StaticBusyFlags = StaticE2e;
using StaticFlowFiles = StaticE2e;
using StaticTransfer = StaticE2e;
using StaticUpdate = StaticE2e;
using StaticKilledRuns = StaticE2e;
using StaticReports = StaticE2e;
using StaticNamesLower = StaticE2e;

// -------------------------------------------------------------- whole runs

TEST_F(StaticRun, MovesTheNodeQueueAndBringsTheOutboundInLine) {
    write_ctl();
    write_file(out("01180001.CUT"), "crash packet");
    write_file(path("files/a.zip"), "file A");
    write_file(path("files/b.zip"), "file B");
    const std::string flow = path("files/a.zip") + "\r\n#" + path("files/b.zip") + "\r\n^" +
                             path("files/c.zip") + "\r\n";
    write_file(out("01180001.FLO"), flow);
    write_file(out("00000004.MO1"), "bundle of 2:280/1");
    write_file(out("01180002.OUT"), "another node's packet");
    // Names that are not outbound files of 2:280/1.
    for (const char* name : {"01180001.PKT", "TEST.PKT", "0118001.OUT", "01180001.XUT", "README"})
        write_file(out(name), name);

    e2e::RunResult r = run({"2:280/1@fidonet", "dest"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(
        mask_packets(r.out),
        console(
            {"- Scanning 2:280/1@fidonet => " + dest(),
             "> Copied " + out("########.PKT") + " => " + dest("########.PKT") + " (12 bytes)",
             "> Copied " + path("files/a.zip") + " => " + dest("a.zip") + " (6 bytes)",
             "> Copied " + path("files/b.zip") + " => " + dest("b.zip") + " (6 bytes)",
             "? Failed copy " + path("files/c.zip") + " => " + dest("c.zip") + " (file not found)",
             "> File " + out("########.PKT") + " Deleted",
             "> File " + out("01180001.FLO") + " Deleted",
             "> File " + path("files/b.zip") + " Truncated"}));
    std::string packet = renamed(r);
    ASSERT_FALSE(packet.empty());
    EXPECT_EQ(packet.substr(9), "PKT");

    EXPECT_EQ(list_dir(dest()), (std::vector<std::string>{packet, "a.zip", "b.zip"}));
    EXPECT_EQ(read_file(dest(packet)), "crash packet");
    EXPECT_EQ(read_file(dest("a.zip")), "file A");
    EXPECT_EQ(read_file(path("files/a.zip")), "file A"); // sent as it is, left alone
    EXPECT_TRUE(exists(path("files/b.zip")));
    EXPECT_EQ(read_file(path("files/b.zip")), ""); // "#": truncated
    EXPECT_EQ(read_file(out("01180001.FLO")), "^" + path("files/c.zip") + "\r\n");
    EXPECT_EQ(files_below(out()),
              (std::set<std::string>{"00000004.MO1", "01180001.FLO", "01180002.OUT", "01180001.PKT",
                                     "TEST.PKT", "0118001.OUT", "01180001.XUT", "README"}));
    EXPECT_EQ(read_file(out("00000004.MO1")), "bundle of 2:280/1");

    std::string log = e2e::mask_log_times(read_file(path("tote.log")));
    EXPECT_NE(mask_packets(log).find("- HH:MM:SS  Scanning 2:280/1@fidonet => " + dest() +
                                     "\n> HH:MM:SS  Copied " + out("########.PKT") + " => " +
                                     dest("########.PKT") + " (12 bytes)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("? HH:MM:SS  Failed copy " + path("files/c.zip")), std::string::npos);
}

TEST_F(StaticRun, SecondRunSendsWhatWasLeftThenFindsNothing) {
    write_ctl();
    write_file(out("01180001.FLO"), "^" + path("files/late.zip") + "\r\n");
    write_file(out("01180001.OUT"), "packet");

    e2e::RunResult first = run({"2:280/1", "dest"});
    EXPECT_EQ(first.status, 3);
    EXPECT_EQ(read_file(out("01180001.FLO")), "^" + path("files/late.zip") + "\r\n");

    write_file(path("files/late.zip"), "late");
    e2e::RunResult second = run({"2:280/1", "dest"});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, console({"- Scanning 2:280/1 => " + dest(),
                                   "> Copied " + path("files/late.zip") + " => " +
                                       dest("late.zip") + " (4 bytes)",
                                   "> File " + out("01180001.FLO") + " Deleted",
                                   "> File " + path("files/late.zip") + " Deleted"}));
    EXPECT_FALSE(exists(path("files/late.zip")));
    EXPECT_TRUE(files_below(out()).empty());

    e2e::RunResult third = run({"2:280/1", "dest"});
    EXPECT_EQ(third.status, 0);
    EXPECT_EQ(third.out, console({"- Scanning 2:280/1 => " + dest(), "  No outbound mail"}));
    EXPECT_EQ(list_dir(dest()).size(), 2u);
}

// Three nodes in one run: the busy one is skipped, the others are worked in
// the order given, and the status is that of the last node that failed. Class 0 lines
// are not logged; every other line is, in the log's own form.
TEST_F(StaticRun, NodesOfOneRunInOrderAndTheLastDecidesTheStatus) {
    write_ctl();
    write_file(out("01180001.BSY"), "");
    write_file(out("01180001.OUT"), "busy node's packet");
    write_file(path("files/two.zip"), "two");
    write_file(out("01180002.FLO"),
               "^" + path("files/two.zip") + "\r\n#" + path("files/none.zip") + "\r\n");

    std::time_t before = std::time(nullptr);
    e2e::RunResult r = run({"-k", "2:280/1", "2:280/2", "2:280/3", "dest"});
    EXPECT_EQ(r.status, 255);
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
    EXPECT_EQ(entries_below(out()), (std::set<std::string>{"01180001.BSY", "01180001.OUT"}));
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
    EXPECT_EQ(twice.status, 255);
}

// -------------------------------------------------------------------- scan

// Which packets reach the destination for which node, from a tree with zone,
// point and other-domain directories.
TEST_F(StaticScan, TakesTheFilesOfTheNodeFromItsOwnDirectories) {
    struct Case {
        const char* node;
        std::multiset<std::string> packets; // contents that reach the destination
    };
    const Case cases[] = {
        {"2:280/1@fidonet", {"fido 2:280/1", "point dir, point 0"}},
        {"2:280/1", {"fido 2:280/1", "point dir, point 0", "othernet 2:280/1"}},
        {"2:280/1@othernet", {"othernet 2:280/1"}},
        {"2:280/1.7@fidonet", {"fido 2:280/1.7"}},
        {"2:280/1.7", {"fido 2:280/1.7"}},
        {"3:100/7@fidonet", {"fido 3:100/7"}},
        {"2:280/10", {"lower-case hex digits"}},
        {"280/1", {"fido 2:280/1", "point dir, point 0", "othernet 2:280/1"}}, // zone 2, own
        {"2:280/1.9", {}},
        {"3:100/7@othernet", {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node);
        use_case_dir(n++);
        write_ctl();
        write_file(out("01180001.OUT"), "fido 2:280/1");
        write_file(out("0118000a.OUT"), "lower-case hex digits");
        write_file(out("01180001.PNT/00000007.OUT"), "fido 2:280/1.7");
        write_file(out("01180001.PNT/00000000.OUT"), "point dir, point 0");
        write_file(out("01180001.PNT/00000008.HUT"), "fido 2:280/1.8");
        write_file(path("bt/outbound.003/00640007.DUT"), "fido 3:100/7");
        // The main zone lives in the base directory only.
        write_file(path("bt/outbound.002/01180001.OUT"), "fido main zone in .002");
        write_file(path("bt/other.002/01180001.IUT"), "othernet 2:280/1");
        // The base directory of another domain holds no zone.
        write_file(path("bt/other/01180001.OUT"), "othernet base directory");
        write_file(path("bt/other.003/00640007.OUT/x"), "a directory, not a packet");

        e2e::RunResult r = run({c.node, "dest"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(contents(dest()), c.packets) << r.out;
        if (c.packets.empty()) {
            EXPECT_NE(r.out.find("  No outbound mail\n"), std::string::npos) << r.out;
        }
    }
}

// Directory and file names the scan takes or passes over.
TEST_F(StaticScan, TreeAndNameFormsTheScanTakes) {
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
        {"outbound/01180001.Out", "2:280/1", true}, // "UT" in any case
        {"outbound/01180001.oUT", "2:280/1", true}, // the flavour letter in either case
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

// Items that are queued but never copied as such still make a queue: the
// node is looked at instead of "No outbound mail".
TEST_F(StaticScan, FindsBundlesPktFilesAndFlagsOfTheNode) {
    struct Case {
        const char* file;
        const char* node;
        bool queued;
    };
    const Case cases[] = {
        {"00000004.MO1", "2:280/1", true}, // 5 - 4 = 1
        {"00000004.MO1", "2:280/4", false},
        {"0000FFFB.FR3", "2:280/10", true}, // 5 - 0xFFFB = 10 (mod 65536)
        {"FFFE0000.SA", "2:282/5", true},   // 280 - 0xFFFE = 282
        {"01180001.PNT/0000FFF9.TU0", "2:280/1.7", true},
        {"01180001.PNT/0000FFF9.TU0", "2:280/1.6", false},
        {"01180001.PNT/TEST.PKT", "2:280/1", true},
        {"01180001.PKT", "2:280/1", false},
        {"TEST.PKT", "2:0/0", false},
        {"01180001.Req", "2:280/1", true},
        {"00000004.su0", "2:280/1", true}, // day codes in either case
        {"01180001.CSY", "2:280/1", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.node);
        use_case_dir(n++);
        write_ctl();
        write_file(out(c.file), "x");
        e2e::RunResult r = run({c.node, "dest"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.find("No outbound mail") == std::string::npos, c.queued) << r.out;
        EXPECT_EQ(read_file(out(c.file)), "x");
        EXPECT_TRUE(list_dir(dest()).empty());
    }
}

// An Outpath written with a trailing separator is the same tree; the trees
// are scanned in the order of the configuration.
TEST_F(StaticScan, OutpathFormsAndTheirOrder) {
    write_outpaths_ctl("Outpath othernet " + path("bt/other") + "\nOutpath fidonet " +
                       path("bt/outbound") + "/\n");
    write_file(path("bt/other.002/01180001.OUT"), "other");
    write_file(out("01180001.OUT"), "fido");
    e2e::RunResult r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> names = renamed_names(r);
    ASSERT_EQ(names.size(), 6u) << r.out;
    EXPECT_EQ(r.out, console({"- Scanning 2:280/1 => " + dest(),
                              "> Copied " + path("bt/other.002/" + names[0]) + " => " +
                                  dest(names[0]) + " (5 bytes)",
                              "> Copied " + out(names[2]) + " => " + dest(names[2]) + " (4 bytes)",
                              "> File " + path("bt/other.002/" + names[0]) + " Deleted",
                              "> File " + out(names[2]) + " Deleted"}));
    EXPECT_EQ(read_file(dest(names[0])), "other");
    EXPECT_EQ(read_file(dest(names[2])), "fido");
    EXPECT_EQ(entries_below(path("bt")), (std::set<std::string>{"other.002/", "outbound/"}));
}

// A directory reached through two Outpath lines is scanned once: its items
// go over once and nothing is queued again.
TEST_F(StaticScan, ADirectoryConfiguredTwiceIsScannedOnce) {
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
        write_outpaths_ctl(c.outpaths);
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
TEST_F(StaticScan, WildcardInTheOutboundNameStandsForItself) {
    write_outpaths_ctl("Outpath fidonet " + path("bt/out?") + "\n");
    write_file(path("bt/out?/01180001.OUT"), "mine");
    write_file(path("bt/outx/01180001.OUT"), "another tree");
    write_file(path("bt/outx.003/00640007.OUT"), "another zone");
    e2e::RunResult r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(contents(dest()), std::multiset<std::string>{"mine"});
    r = run({"3:100/7", "dest"});
    EXPECT_EQ(r.out, console({"- Scanning 3:100/7 => " + dest(), "  No outbound mail"}));
}

// -------------------------------------------------------------- busy flags

TEST_F(StaticBusyFlags, BusyNodeIsSkippedAndLeftAlone) {
    for (const char* flag : {"01180001.BSY", "01180001.bsy"}) {
        SCOPED_TRACE(flag);
        fs::remove_all(path("bt"));
        write_ctl();
        write_file(out(flag), "");
        write_file(out("01180001.OUT"), "packet");
        write_file(out("01180001.FLO"), "^" + path("files/x.zip") + "\r\n");
        write_file(path("files/x.zip"), "x");

        e2e::RunResult r = run({"2:280/1@fidonet", "dest"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, console({"- Scanning 2:280/1@fidonet => " + dest(),
                                  "? Skipped locked node 2:280/1@fidonet"}));
        EXPECT_EQ(files_below(out()),
                  (std::set<std::string>{flag, "01180001.OUT", "01180001.FLO"}));
        EXPECT_EQ(read_file(out("01180001.FLO")), "^" + path("files/x.zip") + "\r\n");
        EXPECT_TRUE(exists(path("files/x.zip")));
        EXPECT_TRUE(list_dir(dest()).empty());
    }
}

// A node given without a domain is looked for in every tree, while its own
// flag goes into one: a flag another program holds in any of those trees
// keeps the node busy all the same.
TEST_F(StaticBusyFlags, AFlagInAnyTreeOfTheNodeKeepsItBusy) {
    write_ctl();
    write_file(path("bt/other.002/01180001.BSY"), "");
    write_file(path("bt/other.002/01180001.OUT"), "othernet");
    write_file(out("01180001.OUT"), "fidonet");
    e2e::RunResult r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, console({"- Scanning 2:280/1 => " + dest(), "? Skipped locked node 2:280/1"}));
    EXPECT_EQ(
        entries_below(path("bt")),
        (std::set<std::string>{"other.002/", "other.002/01180001.BSY", "other.002/01180001.OUT",
                               "outbound/", "outbound/01180001.OUT"}));
    // The fidonet node alone is not the othernet node.
    r = run({"2:280/1@fidonet", "dest"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(contents(dest()), std::multiset<std::string>{"fidonet"});
    EXPECT_EQ(entries_below(path("bt")),
              (std::set<std::string>{"other.002/", "other.002/01180001.BSY",
                                     "other.002/01180001.OUT", "outbound/"}));
}

TEST_F(StaticBusyFlags, HoldsTheBusyFlagWhileCopyingAndRemovesItAfter) {
    write_ctl();
    // A flow line naming a link to the node's own flag copies the flag while
    // it is held.
    fs::create_directories(path("files"));
    fs::create_symlink(out("01180001.PNT/00000007.BSY"), path("files/flag"));
    write_file(out("01180001.PNT/00000007.FLO"), path("files/flag") + "\r\n");
    e2e::RunResult r = run({"2:280/1.7", "dest"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, console({"- Scanning 2:280/1.7 => " + dest(),
                              "> Copied " + path("files/flag") + " => " + dest("flag") + " (" +
                                  flag_bytes(dest("flag")) + " bytes)",
                              "> File " + out("01180001.PNT/00000007.FLO") + " Deleted"}));
    EXPECT_TRUE(files_below(out()).empty());
}

// A run whose scan came before another run's whole pass over the node (it
// is stopped as it looks for the node's busy flag, the other run works the
// node meanwhile) reads the node's queue again once it holds the lock: it
// sends nothing twice, no emptied file as a 0-byte copy, and writes back no
// line of a file the other run deleted.
TEST_F(StaticBusyFlags, QueueWorkedByAnotherRunBeforeTheLockIsReadAgain) {
    if (std::string why = strace_unusable(); !why.empty()) GTEST_SKIP() << why;
    write_ctl();
    write_file(path("files/a.zip"), "delete me");
    write_file(path("files/t.zip"), "truncate me");
    write_file(out("01180001.OUT"), "packet");
    const std::string stays = path("files/missing.zip") + "\r\n";
    write_file(out("01180001.FLO"),
               "^" + path("files/a.zip") + "\r\n#" + path("files/t.zip") + "\r\n" + stays);

    pid_t tracer = fork();
    ASSERT_GE(tracer, 0);
    if (tracer == 0) {
        int fd = open(path("first.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0 || chdir(path().c_str()) != 0) _exit(126);
        std::vector<std::string> args = {"/usr/bin/strace",
                                         "-o",
                                         path("first.trace"),
                                         "-P",
                                         out("01180001.BSY"),
                                         "-e",
                                         "trace=?newfstatat,?lstat",
                                         "-e",
                                         "inject=?newfstatat,?lstat:signal=SIGSTOP:when=1",
                                         e2e::tote_binary(),
                                         "2:280/1",
                                         "dest"};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        char tz[] = "TZ=UTC0";
        char asan[] = "ASAN_OPTIONS=detect_leaks=0"; // the leak checker cannot run traced
        char* envp[] = {tz, asan, nullptr};
        execve(argv[0], argv.data(), envp);
        _exit(127);
    }
    // The first run stops at its first look at the flag, before making it.
    bool stopped = false;
    for (int wait = 0; wait < 6000 && !stopped; ++wait) {
        stopped = read_file(path("first.trace")).find("stopped by SIGSTOP") != std::string::npos;
        if (!stopped) usleep(10000);
    }
    std::string children = read_file("/proc/" + std::to_string(tracer) + "/task/" +
                                     std::to_string(tracer) + "/children");
    pid_t first = pid_t(std::atoi(children.c_str()));
    if (!stopped || first <= 0) {
        kill(tracer, SIGKILL);
        waitpid(tracer, nullptr, 0);
        FAIL() << "the first run did not stop: " << read_file(path("first.out"));
    }
    EXPECT_FALSE(exists(out("01180001.BSY")));

    // The other run logs elsewhere: the first one holds its log open.
    write_file(path("other.ctl"), "Address 2:280/5@fidonet\nMode Static\nOutpath fidonet " + out() +
                                      "\nLog " + path("other.log") + "\n");
    e2e::RunResult other = run({"-c", path("other.ctl"), "2:280/1", "other"});
    EXPECT_EQ(other.status, 3);
    EXPECT_EQ(read_file(path("other/t.zip")), "truncate me");
    EXPECT_EQ(read_file(out("01180001.FLO")), stays);

    kill(first, SIGCONT);
    int status = 0;
    pid_t ended = 0;
    for (int wait = 0; wait < 6000 && ended == 0; ++wait) {
        ended = waitpid(tracer, &status, WNOHANG);
        if (ended == 0) usleep(10000);
    }
    if (ended != tracer) {
        kill(first, SIGKILL);
        kill(tracer, SIGKILL);
        waitpid(tracer, nullptr, 0);
        FAIL() << "the first run did not end: " << read_file(path("first.trace"));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    EXPECT_EQ(read_file(path("first.out")),
              console({"- Scanning 2:280/1 => " + dest(),
                       "? Failed copy " + path("files/missing.zip") + " => " + dest("missing.zip") +
                           " (file not found)",
                       "> File " + out("01180001.FLO") + " Deleted"}));
    EXPECT_TRUE(list_dir(dest()).empty());
    EXPECT_EQ(read_file(out("01180001.FLO")), stays);
    EXPECT_FALSE(exists(path("files/a.zip")));
    EXPECT_EQ(read_file(path("files/t.zip")), "");
    EXPECT_EQ(files_below(out()), std::set<std::string>{"01180001.FLO"});
}

// The lock of a node goes where the node's own files would be named: for a
// node given without a domain that is the tree of the main domain, whose
// missing zone and point directories are made; with a main address without
// a domain and no tree for it, an "UNKNOWN" directory beside the first tree.
TEST_F(StaticBusyFlags, TheLockIsMadeWhereTheNodesNamesLive) {
    {
        SCOPED_TRACE("point of another tree");
        use_case_dir(0);
        write_ctl();
        write_file(path("bt/other.003/00640007.PNT/00000002.OUT"), "point packet");
        e2e::RunResult r = run({"3:100/7.2", "dest"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(contents(dest()), std::multiset<std::string>{"point packet"});
        EXPECT_EQ(entries_below(path("bt")),
                  (std::set<std::string>{"other.003/", "other.003/00640007.PNT/", "outbound/",
                                         "outbound.003/", "outbound.003/00640007.PNT/"}));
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
        EXPECT_EQ(entries_below(path("bt")),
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
        EXPECT_EQ(entries_below(path("bt")), std::set<std::string>{"outbound/"});
    }
}

// A node whose flag cannot be removed at the end fails its unlock: no
// report, only the status, which a later node that ends well does not undo.
// A flag that cannot be made at all skips the node with the reason.
TEST_F(StaticBusyFlags, UnlockThatFailsShowsOnlyInTheStatus) {
    if (std::string why = strace_unusable(); !why.empty()) GTEST_SKIP() << why;
    write_ctl();
    write_file(out("01180001.BSY"), "");
    write_file(out("01180001.OUT"), "busy");
    write_file(out("01180002.OUT"), "two");
    write_file(out("01180003.OUT"), "three");
    env_["ASAN_OPTIONS"] = "detect_leaks=0"; // the leak checker cannot run traced
    // The removal of node 2's flag fails as if the flag had gone.
    std::vector<std::string> traced = {"-f",
                                       "-o",
                                       "/dev/null",
                                       "-P",
                                       out("01180002.BSY"),
                                       "-e",
                                       "trace=unlink,unlinkat",
                                       "-e",
                                       "inject=unlink,unlinkat:error=ENOENT",
                                       e2e::tote_binary(),
                                       "2:280/1",
                                       "2:280/2",
                                       "2:280/3",
                                       "dest"};
    e2e::RunResult r = e2e::run_program("/usr/bin/strace", traced, env_, path());
    EXPECT_EQ(r.status, 255) << r.err;
    std::vector<std::string> all = {"- Scanning 2:280/1 => " + dest(),
                                    "? Skipped locked node 2:280/1"};
    for (const char* n : {"2", "3"}) {
        all.push_back(std::string("- Scanning 2:280/") + n + " => " + dest());
        all.push_back("> Copied " + out("########.PKT") + " => " + dest("########.PKT") +
                      (n[0] == '2' ? " (3 bytes)" : " (5 bytes)"));
        all.push_back("> File " + out("########.PKT") + " Deleted");
    }
    EXPECT_EQ(std::regex_replace(r.out, RENAMED, "########.PKT"), console(all));
    EXPECT_EQ(entries_below(out()),
              (std::set<std::string>{"01180001.BSY", "01180001.OUT", "01180002.BSY"}));

    // The point directory of the flag cannot be made: a file has its name.
    write_file(out("01180009.PNT"), "not a directory");
    write_file(path("bt/other.002/01180009.PNT/00000007.OUT"), "point");
    r = run({"2:280/9.7", "dest"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, console({"- Scanning 2:280/9.7 => " + dest(),
                              "? Can't lock node 2:280/9.7 (path not found)"}));
    EXPECT_EQ(read_file(path("bt/other.002/01180009.PNT/00000007.OUT")), "point");
}

// -------------------------------------------------- flow and request files

TEST_F(StaticFlowFiles, RewritesFlowFilesInTheirDesignedLineForm) {
    write_ctl();
    // Comments, blank lines, relative and forward-slash paths, words after
    // the path and bare LF line ends are read; the lines not sent come back
    // absolute, with CR LF.
    write_file(out("01180001.FLO"), "; made by hand\n\nrel/x.zip extra words\n#" +
                                        path("files//y.zip") + "\n  ^" + path("files/./z.zip") +
                                        " \t\r\n" + path("files/sent.zip") + "\r\n\x1a" +
                                        path("files/after-eof.zip") + "\r\n");
    write_file(path("files/sent.zip"), "sent");
    e2e::RunResult r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(read_file(out("01180001.FLO")), path("rel/x.zip") + "\r\n#" + path("files/y.zip") +
                                                  "\r\n^" + path("files/z.zip") + "\r\n");
    EXPECT_EQ(list_dir(dest()), std::vector<std::string>{"sent.zip"});
}

// Flow lines in the forms a hand or another program writes them.
TEST_F(StaticFlowFiles, LineFormsOfHandsAndOtherPrograms) {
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
    EXPECT_TRUE(entries_below(out()).empty());
}

// A flow line may hold 255 characters: such a line is sent, or written back
// whole.
TEST_F(StaticFlowFiles, LinesOf255Characters) {
    write_ctl();
    const std::string dir = path(std::string(100, 'l'));
    const std::string sent = dir + "/" + std::string(254 - dir.size() - 1, 's');
    const std::string kept = dir + "/" + std::string(254 - dir.size() - 1, 'k');
    ASSERT_EQ(sent.size(), 254u);
    write_file(sent, "sent");
    write_file(out("01180001.FLO"), "^" + sent + "\r\n#" + kept + "\r\n");
    e2e::RunResult r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 3);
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

// A flow line that is no valid path (above the root) names no file: its copy fails, and the
// line goes back as it was written, or is dropped with -k.
TEST_F(StaticFlowFiles, LineThatIsNoValidPath) {
    const std::string flow = "^/../x.zip\r\n";
    for (bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "-k" : "");
        use_case_dir(drop);
        write_ctl();
        write_file(out("01180001.FLO"), flow);
        std::vector<std::string> args = {"2:280/1", "dest"};
        if (drop) args.insert(args.begin(), "-k");
        e2e::RunResult r = run(args);
        EXPECT_EQ(r.status, 3);
        std::vector<std::string> reports = {"- Scanning 2:280/1 => " + dest(),
                                            "? Failed copy /../x.zip => " + dest("x.zip") +
                                                " (path not found)"};
        if (drop) reports.push_back("# File /../x.zip removed from queue");
        reports.push_back("> File " + out("01180001.FLO") + " Deleted");
        EXPECT_EQ(r.out, console(reports));
        EXPECT_EQ(read_file(out("01180001.FLO")), drop ? "" : flow);
        EXPECT_EQ(exists(out("01180001.FLO")), !drop);
    }
}

// A flow file with no line to send is done and deleted; one in a point
// directory is written back there; a bundle named by a "#" line is truncated
// after its copy and left in the outbound.
TEST_F(StaticFlowFiles, WithoutLinesInPointsAndForBundles) {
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
    EXPECT_EQ(r.status, 3);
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
    EXPECT_EQ(entries_below(out()), (std::set<std::string>{"00000004.MO1", "01180001.PNT/",
                                                           "01180001.PNT/00000007.DLO"}));
    EXPECT_EQ(read_file(out("00000004.MO1")), "");
    EXPECT_EQ(read_file(dest("00000004.MO1")), "bundle");
    EXPECT_EQ(read_file(out("01180001.PNT/00000007.DLO")),
              "^" + path("files/p.zip") + "\r\n" + path("files/q.zip") + "\r\n");
    EXPECT_EQ(read_file(path("files/p.zip")), "p");
}

// A flow file with a line longer than Tote reads, or a NUL byte in a line, is
// left exactly as it is, with its files: rewriting it would change its lines.
TEST_F(StaticFlowFiles, WithLinesThatCannotBeReadWholeIsLeftAsItIs) {
    const std::string long_line = "; " + std::string(260, 'c') + " ^" + path("files/b.zip");
    struct Case {
        std::string flow, why;
    };
    const Case cases[] = {
        {"^" + path("files/a.zip") + "\r\n" + long_line + "\r\n",
         "a line is longer than 255 characters"},
        {"^" + path("files/a.zip") + "\r\n" + std::string("^/x\0", 4) + path("files/b.zip") +
             "\r\n",
         "a line holds a NUL byte"},
    };
    int n = 0;
    for (const auto& [flow, why] : cases) {
        SCOPED_TRACE(n);
        use_case_dir(n++);
        write_ctl();
        write_file(path("files/a.zip"), "a");
        write_file(path("files/b.zip"), "b");
        write_file(out("01180001.FLO"), flow);
        e2e::RunResult r = run({"2:280/1", "dest"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out,
                  console({"- Scanning 2:280/1 => " + dest(),
                           "? Skipped flow file " + out("01180001.FLO") + " (" + why + ")"}));
        EXPECT_NE(read_file(path("tote.log")).find("  Skipped flow file " + out("01180001.FLO")),
                  std::string::npos);
        EXPECT_EQ(read_file(out("01180001.FLO")), flow);
        EXPECT_EQ(read_file(path("files/a.zip")), "a");
        EXPECT_EQ(read_file(path("files/b.zip")), "b");
        EXPECT_TRUE(list_dir(dest()).empty());
    }
}

TEST_F(StaticFlowFiles, RequestFileIsLeftExactlyAsItIs) {
    write_ctl();
    const std::string req = "FILES\r\nNODELIST.* -700000000\r\nNODELIST.* !secret +700000000\r\n";
    write_file(out("01180001.REQ"), req);
    write_file(out("01180001.OUT"), "packet");
    e2e::RunResult r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(mask_packets(r.out), console({"- Scanning 2:280/1 => " + dest(),
                                            "> Copied " + out("########.PKT") + " => " +
                                                dest("########.PKT") + " (6 bytes)",
                                            "> File " + out("########.PKT") + " Deleted"}));
    EXPECT_EQ(read_file(out("01180001.REQ")), req);
    EXPECT_EQ(files_below(out()), std::set<std::string>{"01180001.REQ"});
}

// ---------------------------------------------------------------- transfer

// Packets are renamed within their own directory to unique numbers: the
// numbers of one run follow each other, the top eleven bits are the day
// number and the rest the PC timer ticks since midnight of the first call.
TEST_F(StaticTransfer, RenamedPacketsCarryTheRunsUniqueNumbers) {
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
    std::vector<std::string> names = renamed_names(r);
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
    EXPECT_EQ(entries_below(out()), std::set<std::string>{"01180001.PNT/"});
}

TEST_F(StaticTransfer, TargetThatExistsInTheDestinationStaysQueued) {
    write_ctl();
    write_file(path("files/a.zip"), "new A");
    write_file(dest("a.zip"), "old A");
    const std::string flow = "^" + path("files/a.zip") + "\r\n";
    write_file(out("01180001.HLO"), flow);

    e2e::RunResult r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, console({"- Scanning 2:280/1 => " + dest(),
                              "? Failed copy " + path("files/a.zip") + " => " + dest("a.zip") +
                                  " (file exists)",
                              "> File " + out("01180001.HLO") + " Deleted"}));
    EXPECT_EQ(read_file(dest("a.zip")), "old A");
    EXPECT_EQ(read_file(path("files/a.zip")), "new A");
    EXPECT_EQ(read_file(out("01180001.HLO")), flow);
}

// A flow line naming a directory cannot be copied and stays queued.
TEST_F(StaticTransfer, DirectoryThatCannotBeCopiedStaysQueued) {
    write_ctl();
    fs::create_directories(path("files/adir"));
    write_file(out("01180001.FLO"), path("files/adir") + "\r\n");
    e2e::RunResult r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, console({"- Scanning 2:280/1 => " + dest(),
                              "? Failed copy " + path("files/adir") + " => " + dest("adir") +
                                  " (access denied)",
                              "> File " + out("01180001.FLO") + " Deleted"}));
    EXPECT_EQ(read_file(out("01180001.FLO")), path("files/adir") + "\r\n");
    EXPECT_TRUE(fs::is_directory(path("files/adir")));
}

// A target name longer than a path may be is not copied to; the report
// names it all the same and the line stays queued.
TEST_F(StaticTransfer, TargetNameTooLongForAPath) {
    write_ctl();
    const std::string name(120, 'b');
    const std::string dst = path(std::string(150, 'd'));
    write_file(path("files/" + name), "b");
    write_file(out("01180001.FLO"), "^" + path("files/" + name) + "\r\n");
    e2e::RunResult r = run({"2:280/1", dst});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, console({"- Scanning 2:280/1 => " + dst,
                              "? Failed copy " + path("files/" + name) + " => " + dst + "/" + name +
                                  " (path not found)",
                              "> File " + out("01180001.FLO") + " Deleted"}));
    EXPECT_EQ(read_file(out("01180001.FLO")), "^" + path("files/" + name) + "\r\n");
    EXPECT_EQ(read_file(path("files/" + name)), "b");
    EXPECT_TRUE(list_dir(dst).empty());
}

// A copy that fails half-way (the destination runs out of room) leaves no
// partial file in the destination and the outbound as it was.
TEST_F(StaticTransfer, CopyFailingHalfWayLeavesNothingBehind) {
    write_ctl();
    const std::string big(64 * 1024, 'p');
    write_file(out("01180001.OUT"), big);
    write_file(path("files/big.zip"), big);
    const std::string flow = "^" + path("files/big.zip") + "\r\n";
    write_file(out("01180001.FLO"), flow);

    // Files may not grow beyond 16 KiB in this run; SIGXFSZ is ignored so
    // that the write fails instead of ending the process.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    e2e::RunResult r = e2e::run_program(
        "/usr/bin/prlimit", {"--fsize=16384", e2e::tote_binary(), "2:280/1", "dest"}, env_, path());
    sigaction(SIGXFSZ, &old, nullptr);
    if (r.status == 127 || r.status == 126) GTEST_SKIP() << "prlimit cannot run here";

    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(mask_packets(r.out), console({"- Scanning 2:280/1 => " + dest(),
                                            "? Failed copy " + path("files/big.zip") + " => " +
                                                dest("big.zip") + " (general failure)",
                                            "? Failed copy " + out("########.PKT") + " => " +
                                                dest("########.PKT") + " (general failure)",
                                            "> File " + out("01180001.FLO") + " Deleted"}));
    EXPECT_TRUE(list_dir(dest()).empty());
    EXPECT_EQ(files_below(out()), (std::set<std::string>{"01180001.OUT", "01180001.FLO"}));
    EXPECT_EQ(read_file(out("01180001.OUT")), big);
    EXPECT_EQ(read_file(out("01180001.FLO")), flow);
    EXPECT_EQ(read_file(path("files/big.zip")), big);
}

// ------------------------------------------------------------------ update

// Lines not sent go back into the flow file they came from: by flavour, and
// by tree when the node is given without a domain.
TEST_F(StaticUpdate, LinesGoBackToTheirOwnFlowFile) {
    write_ctl();
    write_file(out("01180001.FLO"), path("missing/normal.zip") + "\r\n");
    write_file(out("01180001.HLO"), "^" + path("missing/hold.zip") + "\r\n");
    write_file(path("bt/other.002/01180001.FLO"), "#" + path("missing/other.zip") + "\r\n");
    // A flow file found in another spelling takes the name Tote gives it.
    write_file(out("01180001.Clo"), path("missing/crash.zip") + "\r\n");

    e2e::RunResult r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(read_file(out("01180001.FLO")), path("missing/normal.zip") + "\r\n");
    EXPECT_EQ(read_file(out("01180001.HLO")), "^" + path("missing/hold.zip") + "\r\n");
    EXPECT_EQ(read_file(path("bt/other.002/01180001.FLO")),
              "#" + path("missing/other.zip") + "\r\n");
    EXPECT_EQ(read_file(out("01180001.CLO")), path("missing/crash.zip") + "\r\n");
    EXPECT_EQ(files_below(out()),
              (std::set<std::string>{"01180001.CLO", "01180001.FLO", "01180001.HLO"}));
}

// A tree whose Outpath names no domain, beside a main address with one: its
// flow files are rewritten where they are, not in the tree of another domain.
// A new flow file left half-made by an earlier run is simply replaced.
TEST_F(StaticUpdate, FlowFileOfATreeWithoutDomainStaysInItsDirectory) {
    write_file(path("tote.ctl"), "Address 2:280/5@fidonet\nMode Static\nOutpath * " +
                                     path("bt/outbound") + "\nLog " + path("tote.log") + "\n");
    write_file(path("files/sent.zip"), "sent");
    const std::string flow = path("files/sent.zip") + "\r\n^" + path("files/gone.zip") + "\r\n";
    write_file(path("bt/outbound.003/00640007.FLO"), flow);
    write_file(path("bt/outbound.003/00640007.FLO.tmp"), "left by a run that was killed");

    e2e::RunResult r = run({"3:100/7", "dest"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, console({"- Scanning 3:100/7 => " + dest(),
                              "> Copied " + path("files/sent.zip") + " => " + dest("sent.zip") +
                                  " (4 bytes)",
                              "? Failed copy " + path("files/gone.zip") + " => " +
                                  dest("gone.zip") + " (file not found)",
                              "> File " + path("bt/outbound.003/00640007.FLO") + " Deleted"}));
    EXPECT_EQ(files_below(path("bt")), std::set<std::string>{"outbound.003/00640007.FLO"});
    EXPECT_EQ(read_file(path("bt/outbound.003/00640007.FLO")),
              "^" + path("files/gone.zip") + "\r\n");
}

// A new flow file left half-made by a killed run goes with the flow file when
// every line went over.
TEST_F(StaticUpdate, LeftoverOfAKilledRunGoesWithAFlowFileThatIsDone) {
    write_ctl();
    write_file(path("files/a.zip"), "a");
    write_file(out("01180001.FLO"), "^" + path("files/a.zip") + "\r\n");
    write_file(out("01180001.FLO.tmp"), "^" + path("files/a.zip") + "\r\n");
    e2e::RunResult r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              console({"- Scanning 2:280/1 => " + dest(),
                       "> Removed temporary flow file " + out("01180001.FLO.tmp"),
                       "> Copied " + path("files/a.zip") + " => " + dest("a.zip") + " (1 bytes)",
                       "> File " + out("01180001.FLO") + " Deleted",
                       "> File " + path("files/a.zip") + " Deleted"}));
    EXPECT_TRUE(files_below(out()).empty());
}

// Whatever stands under the name of the new flow file is replaced, never
// written through: a link there leaves its target alone.
TEST_F(StaticUpdate, NewFlowFileIsNeverWrittenThroughALink) {
    write_ctl();
    write_file(path("victim"), "precious");
    const std::string flow = "^" + path("files/gone.zip") + "\r\n";
    write_file(out("01180001.FLO"), flow);
    fs::create_symlink(path("victim"), out("01180001.FLO.tmp"));
    e2e::RunResult r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(read_file(path("victim")), "precious");
    EXPECT_EQ(read_file(out("01180001.FLO")), flow);
    EXPECT_FALSE(fs::is_symlink(out("01180001.FLO")));
    EXPECT_EQ(list_dir(out()), std::vector<std::string>{"01180001.FLO"});
}

// A "#" line truncates only the name it queues: a symbolic link or a second
// hard link is replaced by an empty file, and what it led to keeps its data.
TEST_F(StaticUpdate, TruncateNeverWritesThroughALink) {
    write_ctl();
    write_file(path("keep/target.zip"), "target data");
    write_file(path("keep/first.zip"), "first data");
    fs::create_directories(path("files"));
    fs::create_symlink(path("keep/target.zip"), path("files/sym.zip"));
    fs::create_hard_link(path("keep/first.zip"), path("files/hard.zip"));
    write_file(out("01180001.FLO"),
               "#" + path("files/sym.zip") + "\r\n#" + path("files/hard.zip") + "\r\n");
    e2e::RunResult r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(
        r.out,
        console({"- Scanning 2:280/1 => " + dest(),
                 "> Copied " + path("files/sym.zip") + " => " + dest("sym.zip") + " (11 bytes)",
                 "> Copied " + path("files/hard.zip") + " => " + dest("hard.zip") + " (10 bytes)",
                 "> File " + out("01180001.FLO") + " Deleted",
                 "> File " + path("files/sym.zip") + " Truncated",
                 "> File " + path("files/hard.zip") + " Truncated"}));
    EXPECT_EQ(read_file(path("keep/target.zip")), "target data");
    EXPECT_EQ(read_file(path("keep/first.zip")), "first data");
    EXPECT_EQ(fs::hard_link_count(path("keep/first.zip")), 1u);
    for (const char* name : {"files/sym.zip", "files/hard.zip"}) {
        EXPECT_FALSE(fs::is_symlink(path(name))) << name;
        EXPECT_EQ(fs::file_size(path(name)), 0u) << name;
    }
    EXPECT_EQ(read_file(dest("sym.zip")), "target data");
    EXPECT_EQ(list_dir(path("files")), (std::vector<std::string>{"hard.zip", "sym.zip"}));
}

// A flow line naming a control file of the outbound (the flow file itself,
// another node's flow file, a request file, a busy flag, in any case and in
// a point directory too) is never sent, cut or deleted: it stays queued and
// is reported as a failed copy, also when reached through a link to the
// outbound's directory. A file of such a name elsewhere is a file.
TEST_F(StaticUpdate, ControlFilesListedInAFlowFileStayWhereTheyAre) {
    write_ctl();
    write_file(path("files/a.zip"), "a");
    write_file(path("files/01180009.FLO"), "not a list");
    write_file(out("01180002.HLO"), "^" + path("files/other.zip") + "\r\n");
    write_file(out("01180003.REQ"), "files\r\n");
    write_file(out("01180004.BSY"), "");
    write_file(path("bt/outbound.003/01180001.PNT/00000007.CLO"), "");
    const std::vector<std::string> controls = {
        "^" + out("01180001.FLO"),
        "#" + out("01180002.hlo"),
        "^" + out("01180003.REQ"),
        "^" + out("01180004.bsy"),
        "^" + path("BT/outbound.003/01180001.pnt/00000007.clo"),
        "^" + path("files/outdir/01180002.HLO"),
    };
    // Another name of the outbound directory leads to the same files.
    fs::create_directory_symlink(out(), path("files/outdir"));
    std::string flow = "^" + path("files/a.zip") + "\r\n^" + path("files/01180009.FLO") + "\r\n";
    std::string left;
    for (const std::string& line : controls) {
        flow += line + "\r\n";
        left += line + "\r\n";
    }
    write_file(out("01180001.FLO"), flow);
    for (bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "with -k" : "without -k");
        std::vector<std::string> args = {"2:280/1", "dest"};
        if (drop) args.insert(args.begin(), "-k");
        e2e::RunResult r = run(args);
        EXPECT_EQ(r.status, 3);
        for (const std::string& line : controls) {
            std::string name = line.substr(1);
            std::string base = name.substr(name.rfind('/') + 1);
            EXPECT_NE(r.out.find("? Failed copy " + name + " => " + dest(base) +
                                 " (control file of the outbound)\n"),
                      std::string::npos)
                << name << "\n"
                << r.out;
        }
        EXPECT_EQ(r.out.find(" removed from queue"), std::string::npos) << r.out;
        EXPECT_EQ(read_file(out("01180001.FLO")), left);
        EXPECT_EQ(read_file(out("01180002.HLO")), "^" + path("files/other.zip") + "\r\n");
        EXPECT_EQ(read_file(out("01180003.REQ")), "files\r\n");
        EXPECT_TRUE(exists(out("01180004.BSY")));
        EXPECT_TRUE(exists(path("bt/outbound.003/01180001.PNT/00000007.CLO")));
        EXPECT_EQ(list_dir(dest()), (std::vector<std::string>{"01180009.FLO", "a.zip"}));
        EXPECT_FALSE(exists(path("files/a.zip")));
        EXPECT_FALSE(exists(path("files/01180009.FLO")));
    }
}

TEST_F(StaticUpdate, FlowFileThatCannotBeRewrittenIsLeftWithItsLines) {
    write_ctl();
    write_file(path("files/t.zip"), "truncate me");
    write_file(path("files/d.zip"), "delete me");
    const std::string flow = "#" + path("files/t.zip") + "\r\n^" + path("files/d.zip") + "\r\n^" +
                             path("files/gone.zip") + "\r\n";
    write_file(out("01180001.FLO"), flow);
    // The new flow file cannot be made beside the old one.
    fs::create_directories(out("01180001.FLO.tmp"));

    e2e::RunResult r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out,
              console({"- Scanning 2:280/1 => " + dest(),
                       "> Copied " + path("files/t.zip") + " => " + dest("t.zip") + " (11 bytes)",
                       "> Copied " + path("files/d.zip") + " => " + dest("d.zip") + " (9 bytes)",
                       "? Failed copy " + path("files/gone.zip") + " => " + dest("gone.zip") +
                           " (file not found)",
                       "? File " + out("01180001.FLO") + " not deleted! access denied"}));
    EXPECT_EQ(read_file(out("01180001.FLO")), flow);
    EXPECT_EQ(read_file(path("files/t.zip")), "truncate me");
    EXPECT_EQ(read_file(path("files/d.zip")), "delete me");
}

TEST_F(StaticUpdate, DropMissingRemovesVanishedFilesWithoutTouchingThem) {
    write_ctl();
    write_file(path("files/here.zip"), "here");
    write_file(out("01180001.CLO"), "#" + path("files/gone1.zip") + "\r\n^" +
                                        path("files/gone2.zip") + "\r\n" + path("files/here.zip") +
                                        "\r\n");
    write_file(dest("here.zip"), "blocks the copy");

    e2e::RunResult r = run({"-k", "2:280/1", "dest"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, console({"- Scanning 2:280/1 => " + dest(),
                              "? Failed copy " + path("files/gone1.zip") + " => " +
                                  dest("gone1.zip") + " (file not found)",
                              "# File " + path("files/gone1.zip") + " removed from queue",
                              "? Failed copy " + path("files/gone2.zip") + " => " +
                                  dest("gone2.zip") + " (file not found)",
                              "# File " + path("files/gone2.zip") + " removed from queue",
                              "? Failed copy " + path("files/here.zip") + " => " +
                                  dest("here.zip") + " (file exists)",
                              "> File " + out("01180001.CLO") + " Deleted"}));
    // A file that exists is not dropped; the vanished ones are not recreated.
    EXPECT_EQ(read_file(out("01180001.CLO")), path("files/here.zip") + "\r\n");
    EXPECT_FALSE(exists(path("files/gone1.zip")));
    EXPECT_FALSE(exists(path("files/gone2.zip")));
}

// Run as nobody: a source it may not read stays queued; a sent file it may
// not delete or truncate is reported and leaves the queue all the same.
TEST_F(StaticUpdate, PermissionFailuresAsAnotherUser) {
    passwd* nobody = getpwnam("nobody");
    if (geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the user nobody";
    write_ctl();
    write_file(path("files/secret.zip"), "secret");
    write_file(path("files/open.zip"), "open");
    write_file(path("files/mine.zip"), "mine");
    write_file(path("fixed/keep.zip"), "keep");
    const std::string flow = "^" + path("files/secret.zip") + "\r\n^" + path("files/open.zip") +
                             "\r\n^" + path("fixed/keep.zip") + "\r\n#" + path("files/mine.zip") +
                             "\r\n";
    write_file(out("01180001.FLO"), flow);
    // A flow file nobody may not read is left as it is, and so are its files.
    const std::string hold = "^" + path("files/held.zip") + "\r\n";
    write_file(out("01180001.HLO"), hold);
    write_file(path("files/held.zip"), "held");
    fs::create_directories(dest());
    for (auto it = fs::recursive_directory_iterator(root_);
         it != fs::recursive_directory_iterator(); ++it)
        ASSERT_EQ(chown(it->path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(chown(root_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    // Files and a directory of root's that nobody may read but not change.
    for (const char* p : {"files/secret.zip", "files/mine.zip", "fixed", "fixed/keep.zip",
                          "bt/outbound/01180001.HLO"})
        ASSERT_EQ(chown(path(p).c_str(), 0, 0), 0);
    chmod(path("files/secret.zip").c_str(), 0600);
    chmod(path("files/mine.zip").c_str(), 0644);
    chmod(path("fixed").c_str(), 0755);
    chmod(out("01180001.HLO").c_str(), 0600);

    e2e::RunResult r = e2e::run_program("/usr/bin/setpriv",
                                        {"--reuid=" + std::to_string(nobody->pw_uid),
                                         "--regid=" + std::to_string(nobody->pw_gid),
                                         "--clear-groups", e2e::tote_binary(), "2:280/1", "dest"},
                                        env_, path());
    if (r.status == 126 || r.status == 127) GTEST_SKIP() << "cannot run the binary as nobody";
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(
        r.out,
        console({"- Scanning 2:280/1 => " + dest(),
                 "? Failed copy " + path("files/secret.zip") + " => " + dest("secret.zip") +
                     " (access denied)",
                 "> Copied " + path("files/open.zip") + " => " + dest("open.zip") + " (4 bytes)",
                 "> Copied " + path("fixed/keep.zip") + " => " + dest("keep.zip") + " (4 bytes)",
                 "> Copied " + path("files/mine.zip") + " => " + dest("mine.zip") + " (4 bytes)",
                 "> File " + out("01180001.FLO") + " Deleted",
                 "> File " + path("files/open.zip") + " Deleted",
                 "? File " + path("fixed/keep.zip") + " not deleted! access denied",
                 "? File " + path("files/mine.zip") + " not truncated! access denied"}));
    EXPECT_EQ(list_dir(dest()), (std::vector<std::string>{"keep.zip", "mine.zip", "open.zip"}));
    EXPECT_EQ(read_file(out("01180001.FLO")), "^" + path("files/secret.zip") + "\r\n");
    EXPECT_TRUE(exists(path("files/secret.zip")));
    EXPECT_FALSE(exists(path("files/open.zip")));
    EXPECT_EQ(read_file(path("fixed/keep.zip")), "keep");
    EXPECT_EQ(read_file(path("files/mine.zip")), "mine");
    EXPECT_EQ(read_file(out("01180001.HLO")), hold);
    EXPECT_EQ(read_file(path("files/held.zip")), "held");
}

// ------------------------------------------------------------- killed runs

// Killed at any step that changes a file, a run loses no flow file line and
// doubles none: each line is still listed once (its file untouched) or its
// file went over whole; the next run, once the flag is cleared, does the same.
TEST_F(StaticKilledRuns, LoseAndDoubleNoFlowLine) {
    if (std::string why = strace_unusable(); !why.empty()) GTEST_SKIP() << why;
    const std::map<std::string, std::string> files = {
        {"a.zip", "A"}, {"b.zip", "B"}, {"c.zip", "C"}};
    // The state of the node's flow file and files after a run.
    auto check = [&](const std::string& stage) {
        SCOPED_TRACE(stage);
        const std::vector<std::string> original = {path("files/a.zip"), "#" + path("files/b.zip"),
                                                   "^" + path("files/c.zip"),
                                                   "^" + path("files/d.zip")};
        std::multiset<std::string> listed;
        for (const auto& name : list_dir(out())) {
            std::string lower = name;
            for (char& c : lower)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            if (lower != "01180001.flo") continue;
            std::string text = read_file(out(name));
            for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos;
                 at = end + 2)
                listed.insert(text.substr(at, end - at));
        }
        for (const auto& line : listed)
            EXPECT_NE(std::find(original.begin(), original.end(), line), original.end()) << line;
        EXPECT_EQ(listed.count(original[3]), 1u); // never sent, never lost
        int i = 0;
        for (const auto& [name, text] : files) {
            const std::string& line = original[size_t(i++)];
            EXPECT_LE(listed.count(line), 1u) << line;
            if (exists(dest(name))) {
                EXPECT_EQ(read_file(dest(name)), text);
            }
            if (listed.count(line)) {
                EXPECT_EQ(read_file(path("files/" + name)), text) << line;
            } else {
                EXPECT_TRUE(exists(dest(name))) << line;
                // Once the next run is over, a sent file is dealt with as
                // its line said, wherever the killed run stopped.
                if (stage != "killed" && line[0] == '^') {
                    EXPECT_FALSE(exists(path("files/" + name))) << line;
                }
                if (stage != "killed" && line[0] == '#') {
                    EXPECT_EQ(read_file(path("files/" + name)), "") << line;
                }
            }
        }
        if (stage != "killed") {
            for (const auto& name : list_dir(path("files")))
                EXPECT_NE(name[0], '.') << "left beside the queued files: " << name;
            for (const auto& name : list_dir(out()))
                EXPECT_EQ(name.find("tote-done"), std::string::npos) << name;
        }
    };
    // The leak checker of a sanitized build cannot work under a tracer.
    e2e::Env traced = env_;
    traced["ASAN_OPTIONS"] = "detect_leaks=0";
    int n = 0, kills = 0;
    for (const char* call : {"openat", "fsync", "rename", "renameat2", "unlink", "ftruncate"}) {
        for (int when = 1;; ++when) {
            SCOPED_TRACE(std::string(call) + " " + std::to_string(when));
            use_case_dir(n++);
            write_ctl();
            for (const auto& [name, text] : files)
                write_file(path("files/" + name), text);
            // Found in another spelling, the flow file is renamed as well.
            write_file(out("01180001.Flo"), path("files/a.zip") + "\r\n#" + path("files/b.zip") +
                                                "\r\n^" + path("files/c.zip") + "\r\n^" +
                                                path("files/d.zip") + "\r\n");
            e2e::RunResult r = run_killed_at(call, when, {"2:280/1", "dest"}, traced);
            if (r.status == 3) break; // the whole run, in which d.zip fails as always
            ASSERT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
            ++kills;
            check("killed");
            fs::remove(out("01180001.BSY"));
            e2e::RunResult again = run({"2:280/1", "dest"});
            EXPECT_EQ(again.status, 3);
            check("run again");
            EXPECT_FALSE(exists(out("01180001.BSY")));
        }
    }
    EXPECT_GT(kills, 10);
}

// A packet killed on its way is queued still or whole in the destination,
// never cut and never gone from both, and the next run sends it once.
TEST_F(StaticKilledRuns, LoseNoPacket) {
    if (std::string why = strace_unusable(); !why.empty()) GTEST_SKIP() << why;
    const std::map<std::string, std::string> packets = {{"01180001.OUT", std::string(100000, 'o')},
                                                        {"01180001.CUT", std::string(70000, 'c')}};
    // How often each packet's bytes are queued and in the destination.
    auto count = [&](const std::string& text, bool& cut) {
        std::pair<int, int> n{0, 0};
        for (const auto& [name, data] : packets)
            if (data == text && exists(out(name))) {
                EXPECT_EQ(read_file(out(name)), text);
                ++n.first;
            }
        if (fs::exists(dest()))
            for (const auto& name : list_dir(dest())) {
                // A hidden name is a copy still being made, not yet sent.
                if (name[0] == '.') continue;
                std::string got = read_file(dest(name));
                if (got == text) {
                    ++n.second;
                } else if (got.size() < text.size() && text.compare(0, got.size(), got) == 0) {
                    cut = true;
                }
            }
        return n;
    };
    e2e::Env traced = env_;
    traced["ASAN_OPTIONS"] = "detect_leaks=0";
    int n = 0, kills = 0, twice = 0;
    for (const char* call : {"openat", "fsync", "link", "linkat", "rename", "renameat2", "unlink",
                             "copy_file_range"}) {
        for (int when = 1;; ++when) {
            SCOPED_TRACE(std::string(call) + " " + std::to_string(when));
            use_case_dir(n++);
            write_ctl();
            for (const auto& [name, text] : packets)
                write_file(out(name), text);
            e2e::RunResult r = run_killed_at(call, when, {"2:280/1", "dest"}, traced);
            if (r.status == 0) break;
            ASSERT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
            ++kills;
            for (const auto& [name, text] : packets) {
                bool cut = false;
                auto [queued, sent] = count(text, cut);
                EXPECT_FALSE(cut) << name << " cut in the destination";
                EXPECT_GE(queued + sent, 1) << name << " lost";
            }
            fs::remove(out("01180001.BSY"));
            EXPECT_EQ(run({"2:280/1", "dest"}).status, 0);
            for (const auto& [name, text] : packets) {
                bool cut = false;
                auto [queued, sent] = count(text, cut);
                EXPECT_FALSE(cut) << name;
                EXPECT_EQ(queued, 0) << name << " still queued";
                EXPECT_GE(sent, 1) << name << " lost";
                EXPECT_LE(sent, 2) << name;
                if (sent == 2) ++twice;
            }
        }
    }
    EXPECT_GT(kills, 10);
    EXPECT_EQ(twice, 0);
}

// ----------------------------------------------------------------- reports

// A report longer than 511 characters is cut there, on the console and in
// the log alike.
TEST_F(StaticReports, LongOnesAreCutAt511Characters) {
    write_ctl();
    const std::string name(200, 'n');
    const std::string src = path(std::string(30, 's') + "/" + name);
    const std::string dst = path(std::string(30, 'd'));
    ASSERT_LE(src.size() + 1, 254u);
    write_file(out("01180001.FLO"), src + "\r\n");
    e2e::RunResult r = run({"2:280/1", dst});
    EXPECT_EQ(r.status, 3);
    const std::string full = "Failed copy " + src + " => " + dst + "/" + name + " (file not found)";
    ASSERT_GT(full.size(), 511u);
    EXPECT_EQ(r.out, console({"- Scanning 2:280/1 => " + dst, "? " + full.substr(0, 511),
                              "> File " + out("01180001.FLO") + " Deleted"}));
    std::string log = e2e::mask_log_times(read_file(path("tote.log")));
    EXPECT_NE(log.find("\n? HH:MM:SS  " + full.substr(0, 511) + "\n"), std::string::npos) << log;
    EXPECT_EQ(read_file(out("01180001.FLO")), src + "\r\n");
}

// On a terminal the "?" reports of a node are in the alert colour; "-", ">",
// "#" and class 0 lines in the normal one.
TEST_F(StaticReports, ColoursOnATerminal) {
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
    EXPECT_EQ(r.status, 255);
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

// ------------------------------------------------------------- Names Lower

// With Names Lower, the lower-case outbound of Linux mailers is found and
// everything Tote names there is lower case.
TEST_F(StaticNamesLower, TakesLowerCaseOutbounds) {
    write_ctl("Names Lower\n");
    write_file(out("01180001.cut"), "crash");
    write_file(out("00000004.mo1"), "bundle");
    write_file(out("01180001.pnt/00000007.hut"), "hold for the point");
    write_file(path("files/b.zip"), "b");
    // The flow line names a link to the node's own flag: the flag exists, in
    // lower case, while the node is worked on.
    fs::create_symlink(out("01180001.bsy"), path("files/flag"));
    write_file(out("01180001.dlo"), path("files/flag") + "\r\n#" + path("files/b.zip") + "\r\n" +
                                        path("files/missing.zip") + "\r\n");

    e2e::RunResult r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(
        mask_packets(r.out),
        console({"- Scanning 2:280/1 => " + dest(),
                 "> Copied " + out("########.pkt") + " => " + dest("########.pkt") + " (5 bytes)",
                 "> Copied " + path("files/flag") + " => " + dest("flag") + " (" +
                     flag_bytes(dest("flag")) + " bytes)",
                 "> Copied " + path("files/b.zip") + " => " + dest("b.zip") + " (1 bytes)",
                 "? Failed copy " + path("files/missing.zip") + " => " + dest("missing.zip") +
                     " (file not found)",
                 "> File " + out("########.pkt") + " Deleted",
                 "> File " + out("01180001.dlo") + " Deleted",
                 "> File " + path("files/b.zip") + " Truncated"}));
    EXPECT_EQ(files_below(out()),
              (std::set<std::string>{"00000004.mo1", "01180001.dlo", "01180001.pnt/00000007.hut"}));
    EXPECT_EQ(read_file(out("01180001.dlo")), path("files/missing.zip") + "\r\n");

    e2e::RunResult point = run({"2:280/1.7", "dest"});
    EXPECT_EQ(point.status, 0);
    EXPECT_EQ(files_below(out()), (std::set<std::string>{"00000004.mo1", "01180001.dlo"}));
}

TEST_F(StaticNamesLower, SkipsANodeAMailerHolds) {
    for (const char* flag : {"01180001.bsy", "01180001.csy", "01180001.BSY"}) {
        SCOPED_TRACE(flag);
        fs::remove_all(path("bt"));
        write_ctl("Names Lower\n");
        write_file(out("01180001.out"), "packet");
        write_file(out(flag), "");
        e2e::RunResult r = run({"2:280/1", "dest"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out,
                  console({"- Scanning 2:280/1 => " + dest(), "? Skipped locked node 2:280/1"}));
        EXPECT_EQ(files_below(out()), (std::set<std::string>{flag, "01180001.out"}));
    }
}

// A stored netmail message (*.msg) from 2:280/5 to 2:280/`dest_node`.
std::string stored_message(const std::string& from, const std::string& to,
                           const std::string& subject, uint16_t dest_node, uint16_t attr,
                           const std::string& text) {
    netmail::Msg m;
    m.from = from;
    m.to = to;
    m.subject = subject;
    m.date = "22 Dec 26  13:00:00";
    m.dest_node = dest_node;
    m.attr = attr;
    m.text = text;
    return netmail::msg_image(m);
}

// Debian's crashmail exports netmail into a lower-case outbound; with Names
// Lower all of it is moved.
TEST_F(StaticNamesLower, MovesAnOutboundWrittenByCrashmail) {
    if (!exists("/usr/bin/crashmail")) GTEST_SKIP() << "crashmail is not installed";
    for (const char* dir : {"netmail", "in", "tmp", "bt/outbound", "files"})
        fs::create_directories(path(dir));
    write_file(path("files/att.zip"), "attached file");
    write_file(
        path("crashmail.prefs"),
        "SYSOP \"Sysop\"\nLOGFILE \"" + path("cm.log") + "\"\nDUPEFILE \"" + path("cm.dupes") +
            "\" 200\nINBOUND \"" + path("in") + "\"\nOUTBOUND \"" + out() + "\"\nTEMPDIR \"" +
            path("tmp") + "\"\nCREATEPKTDIR \"" + path("tmp") + "\"\nPACKETDIR \"" + out() +
            "\"\nSTATSFILE \"" + path("cm.stats") +
            "\"\nDEFAULTZONE 2\nAKA 2:280/5\nDOMAIN \"fidonet\"\nNETMAIL \"NETMAIL\" 2:280/5 MSG "
            "\"" +
            path("netmail") +
            "\"\nNODE 2:280/1 \"\" \"\"\nNODE 2:280/1.7 \"\" \"\"\n"
            "ROUTE \"2:280/1.7\" \"2:280/1.7\" 2:280/5\nROUTE \"2:280/1\" \"2:280/1\" 2:280/5\n");
    using netmail::CRASH, netmail::HOLD, netmail::LOCAL, netmail::PVT;
    const uint16_t ATTACH = netmail::FILE_ATT;
    const std::string intl = "\x01INTL 2:280/1 2:280/5\r";
    // The first message holds crashmail's highwater mark and is never exported.
    write_file(path("netmail/1.msg"),
               stored_message("Sysop", "Sysop", "highwater", 5, LOCAL, "x\r"));
    write_file(path("netmail/2.msg"),
               stored_message("Sysop", "Node One", "crash mail", 1, PVT | CRASH | LOCAL,
                              intl + "\x01MSGID: 2:280/5 00000002\rHello one\r"));
    write_file(path("netmail/3.msg"),
               stored_message("Sysop", "Node One", path("files/att.zip"), 1, PVT | ATTACH | LOCAL,
                              intl + "\x01MSGID: 2:280/5 00000003\rA file for you\r"));
    write_file(path("netmail/4.msg"),
               stored_message("Sysop", "Point Seven", "for the point", 1, PVT | HOLD | LOCAL,
                              intl + "\x01TOPT 7\r\x01MSGID: 2:280/5 00000004\rHello point\r"));
    e2e::RunResult cm = e2e::run_program(
        "/usr/bin/crashmail", {"SETTINGS", path("crashmail.prefs"), "SCAN"}, env_, path());
    ASSERT_EQ(cm.status, 0) << cm.out << cm.err;
    std::set<std::string> written = files_below(out());
    ASSERT_FALSE(written.empty()) << cm.out;
    std::multiset<std::string> queued;
    for (const auto& name : written) {
        // Everything crashmail wrote is lower case.
        EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char c) {
            return c >= 'A' && c <= 'Z';
        })) << name;
        if (name.find("lo") != name.size() - 2) queued.insert(read_file(out(name)));
    }

    write_ctl("Names Lower\n");
    for (const char* node : {"2:280/1", "2:280/1.7"}) {
        e2e::RunResult r = run({node, "dest"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find("Failed"), std::string::npos) << r.out;
    }
    EXPECT_TRUE(files_below(out()).empty()) << "left: " << *files_below(out()).begin();
    EXPECT_EQ(contents(dest()), queued);
    for (const auto& name : list_dir(dest())) {
        EXPECT_TRUE(name == "att.zip" || std::regex_match(name, PACKET_NAME)) << name;
    }
    EXPECT_TRUE(exists(dest("att.zip")));
}

} // namespace

// ------------------------------------------------------ nothing in silence

using StaticFailuresSpeak = StaticE2e;

// Without Names Lower, the lower-case outbound of a Linux mailer is taken all
// the same, and the run says once that Names Lower belongs in the
// configuration (class "?", logged); the status does not change for it.
TEST_F(StaticFailuresSpeak, LowerCaseOutboundIsTakenAndReportedOnce) {
    write_ctl();
    write_file(out("01180001.cut"), "crash");
    write_file(out("01180002.hut"), "hold");
    write_file(out("00000003.mo1"), "bundle of 2:280/2");
    e2e::RunResult r = run({"2:280/1", "2:280/2", "dest"});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string said = "? Outbound " + out() +
                             " is written in lower case: set Names Lower so that its mailer sees "
                             "Tote's busy flags";
    EXPECT_EQ(
        mask_packets(r.out),
        console({"- Scanning 2:280/1 => " + dest(), said,
                 "> Copied " + out("########.PKT") + " => " + dest("########.PKT") + " (5 bytes)",
                 "> File " + out("########.PKT") + " Deleted", "- Scanning 2:280/2 => " + dest(),
                 "> Copied " + out("########.PKT") + " => " + dest("########.PKT") + " (4 bytes)",
                 "> File " + out("########.PKT") + " Deleted"}));
    EXPECT_EQ(contents(dest()), (std::multiset<std::string>{"crash", "hold"}));
    EXPECT_EQ(files_below(out()), std::set<std::string>{"00000003.mo1"});
    EXPECT_NE(
        e2e::mask_log_times(read_file(path("tote.log"))).find("? HH:MM:SS  " + said.substr(2)),
        std::string::npos);
    // With Names Lower nothing is said.
    write_ctl("Names Lower\n");
    write_file(out("01180001.cut"), "crash");
    r = run({"2:280/1", "dest2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("lower case"), std::string::npos) << r.out;
}

// A configured tree that is missing is named instead of "No outbound mail";
// the node fails with 251 unless another of its trees held something.
TEST_F(StaticFailuresSpeak, MissingOutboundIsReported) {
    write_outpaths_ctl("Outpath fidonet " + path("nowhere/outbound") + "\nOutpath othernet " +
                       path("bt/other") + "\n");
    fs::remove_all(path("bt/outbound"));
    e2e::RunResult r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 251);
    EXPECT_EQ(r.out, console({"- Scanning 2:280/1 => " + dest(),
                              "? Outbound " + path("nowhere/outbound") + " not found"}));
    // The base directory of the main domain a file: no directory of the tree.
    write_outpaths_ctl("Outpath fidonet " + path("afile") + "\n");
    write_file(path("afile"), "x");
    r = run({"2:280/1@fidonet", "dest"});
    EXPECT_EQ(r.status, 251);
    EXPECT_EQ(r.out, console({"- Scanning 2:280/1@fidonet => " + dest(),
                              "? Outbound " + path("afile") + " not found"}));
    // The othernet tree holds the node's packet: it goes over, after the report.
    write_outpaths_ctl("Outpath fidonet " + path("nowhere/outbound") + "\nOutpath othernet " +
                       path("bt/other") + "\n");
    write_file(path("bt/other.002/01180001.OUT"), "other");
    r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(contents(dest()), std::multiset<std::string>{"other"});
    EXPECT_EQ(e2e::reports(r.out)[1], "? Outbound " + path("nowhere/outbound") + " not found");
    // A node of the othernet domain is not looked for in the missing tree.
    write_file(path("bt/other.002/01180001.OUT"), "again");
    r = run({"2:280/1@othernet", "dest2"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("not found"), std::string::npos) << r.out;
}

// A lock that fails for another reason than a flag that exists names the
// reason; a flag that exists keeps "Skipped locked node".
TEST_F(StaticFailuresSpeak, LockThatCannotBeMadeSaysWhy) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    write_ctl();
    write_file(out("01180001.OUT"), "packet");
    fs::permissions(path(""), fs::perms::all);
    fs::permissions(path("tote.ctl"), fs::perms::all);
    fs::permissions(path("bt"), fs::perms::all);
    fs::create_directories(path("dest"));
    fs::permissions(path("dest"), fs::perms::all);
    fs::permissions(out(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    e2e::RunResult r = e2e::run_as_nobody(env_, path(), {"2:280/1", "dest"});
    if (r.status == 126 || r.status == 127) GTEST_SKIP() << "cannot run the binary as nobody";
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, console({"- Scanning 2:280/1 => " + dest(),
                              "? Can't lock node 2:280/1 (access denied)"}));
    EXPECT_EQ(files_below(out()), std::set<std::string>{"01180001.OUT"});
}

// The run's status: that of the last node that failed; 3 when every node
// ended well but an item failed; 0 only when all went over.
TEST_F(StaticFailuresSpeak, ExitStatusTellsOfEveryFailure) {
    write_ctl();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {"all went over", {"2:280/1", "2:280/3", "dest"}, 0},
        {"a failed copy, then a node that ends well", {"2:280/2", "2:280/3", "dest"}, 3},
        {"a busy node before the failed copy", {"2:280/4", "2:280/2", "dest"}, 255},
        {"a failed copy before a busy node", {"2:280/2", "2:280/4", "dest"}, 255},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_case_dir(n++);
        write_ctl();
        write_file(out("01180001.OUT"), "one");
        write_file(out("01180002.FLO"), path("files/gone.zip") + "\r\n");
        write_file(out("01180004.OUT"), "busy");
        write_file(out("01180004.BSY"), "");
        e2e::RunResult r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
    }
}
