// A Static run killed, or refused space on the disk, at each step that
// changes a file, then run again: every item of a representative node ends up
// in the destination exactly once, nothing is lost, nothing of the first run
// is left behind. Also where the file system gives files no second names.
#include <signal.h>

#include <map>
#include <regex>
#include <set>

#include "e2e/e2e_util.h"

namespace {

using e2e::exists;
using e2e::list_dir;
using e2e::read_file;
using e2e::write_file;
namespace fs = std::filesystem;

// How the first run is stopped at the chosen call.
enum class Stop { KILL, DISK_FULL };

struct StepCase {
    const char* call; // the system call counted
    Stop stop;
    bool no_links; // the file system refuses second names
};

void PrintTo(const StepCase& c, std::ostream* os) {
    *os << c.call << (c.stop == Stop::KILL ? " killed" : " disk full")
        << (c.no_links ? " without second names" : "");
}

std::string case_name(const testing::TestParamInfo<StepCase>& info) {
    std::string name = info.param.call;
    name += info.param.stop == Stop::KILL ? "_kill" : "_full";
    if (info.param.no_links) name += "_nolinks";
    return name;
}

const std::regex PACKET_NAME("[0-9a-f]{8}\\.PKT");

class StaticKilledSteps : public e2e::TempDirTest, public testing::WithParamInterface<StepCase> {
  protected:
    std::string out(const std::string& rel = "") { return path("bt/outbound/" + rel); }
    std::string dest(const std::string& rel = "") { return path("dest/" + rel); }

    // The node 2:280/1: packets of two flavours and a flow file with a line
    // of each form and one whose file is missing.
    const std::map<std::string, std::string> packets = {{"01180001.OUT", std::string(100000, 'o')},
                                                        {"01180001.CUT", std::string(70000, 'c')}};
    const std::map<std::string, std::string> files = {
        {"a.zip", "file A"}, {"b.zip", "file B"}, {"c.zip", "file C"}};

    void make_node() {
        fs::create_directories(path("bt/outbound"));
        write_file(path("tote.ctl"), "Address 2:280/5@fidonet\nMode Static\nOutpath fidonet " +
                                         path("bt/outbound") + "\nLog " + path("tote.log") + "\n");
        for (const auto& [name, text] : packets)
            write_file(out(name), text);
        for (const auto& [name, text] : files)
            write_file(path("files/" + name), text);
        write_file(out("01180001.FLO"), flow_text());
    }
    std::string flow_text() {
        return path("files/a.zip") + "\r\n#" + path("files/b.zip") + "\r\n^" + path("files/c.zip") +
               "\r\n" + missing_line();
    }
    std::string missing_line() { return "^" + path("files/d.zip") + "\r\n"; }

    // Runs tote under strace: the `when`th `call` killed or refused with no
    // space (when > 0), second names refused when the case asks.
    e2e::RunResult run_traced(int when) {
        std::vector<std::string> args = {"-o", "/dev/null"};
        if (GetParam().no_links) {
            args.push_back("-e");
            args.push_back("inject=link,linkat:error=EPERM");
        }
        if (when > 0) {
            args.push_back("-e");
            args.push_back(std::string("inject=") + GetParam().call +
                           (GetParam().stop == Stop::KILL ? ":signal=KILL" : ":error=ENOSPC") +
                           ":when=" + std::to_string(when));
        }
        args.push_back(e2e::tote_binary());
        args.push_back("2:280/1");
        args.push_back("dest");
        e2e::Env traced = env_;
        // The leak checker of a sanitized build cannot work under a tracer.
        traced["ASAN_OPTIONS"] = "detect_leaks=0";
        return e2e::run_program("/usr/bin/strace", args, traced, path());
    }

    // No file in the destination under a final name is anything but a whole
    // item; returns how many times each item's bytes are there.
    std::map<std::string, int> delivered() {
        std::map<std::string, int> count;
        if (!fs::exists(path("dest"))) return count;
        for (const auto& name : list_dir(path("dest"))) {
            if (name[0] == '.') continue; // a copy still being made
            std::string text = read_file(dest(name));
            bool known = false;
            for (const auto& [item, bytes] : packets)
                if (text == bytes) {
                    EXPECT_TRUE(std::regex_match(name, PACKET_NAME)) << name;
                    ++count[item];
                    known = true;
                }
            for (const auto& [item, bytes] : files)
                if (name == item) {
                    EXPECT_EQ(text, bytes) << name;
                    ++count[item];
                    known = true;
                }
            EXPECT_TRUE(known) << "unknown file " << name << " in the destination";
        }
        return count;
    }

    // After the run again: all there once, nothing queued but the missing
    // file, nothing of either run left.
    void check_done(int& unremoved, const std::string& first_run) {
        std::map<std::string, int> count = delivered();
        for (const auto& [item, bytes] : packets)
            EXPECT_EQ(count[item], 1) << item;
        for (const auto& [item, bytes] : files)
            EXPECT_EQ(count[item], 1) << item;
        for (const auto& name : list_dir(path("dest")))
            EXPECT_NE(name[0], '.') << "left in the destination: " << name;
        std::vector<std::string> left = list_dir(path("bt/outbound"));
        ASSERT_EQ(left.size(), 1u) << testing::PrintToString(left);
        std::string lower = left[0];
        for (char& c : lower)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(lower, "01180001.flo");
        EXPECT_EQ(read_file(out(left[0])), missing_line());
        // The plain line's file stays; the others are truncated or deleted
        // once sent, also when the kill came between the rewrite of the flow
        // file and that step (the next run finishes it). Only a truncation
        // or deletion that failed, and was reported so, leaves its file.
        EXPECT_EQ(read_file(path("files/a.zip")), files.at("a.zip"));
        std::string b = read_file(path("files/b.zip"));
        if (first_run.find("File " + path("files/b.zip") + " not truncated!") ==
            std::string::npos) {
            EXPECT_EQ(b, "");
        } else {
            EXPECT_TRUE(b.empty() || b == files.at("b.zip")) << b;
        }
        if (!b.empty()) ++unremoved;
        if (first_run.find("File " + path("files/c.zip") + " not deleted!") == std::string::npos) {
            EXPECT_FALSE(exists(path("files/c.zip")));
        }
        if (exists(path("files/c.zip"))) {
            EXPECT_EQ(read_file(path("files/c.zip")), files.at("c.zip"));
            ++unremoved;
        }
        for (const auto& name : list_dir(path("files")))
            EXPECT_NE(name[0], '.') << "left beside the queued files: " << name;
    }
};

TEST_P(StaticKilledSteps, EveryItemOnceNothingLostNothingLeft) {
    if (std::string why = strace_unusable(); !why.empty()) GTEST_SKIP() << why;
    // How often a whole run makes the call.
    use_case_dir(0);
    make_node();
    // (Every call traced: strace changes only the calls it traces.)
    std::vector<std::string> args = {"-o", path("trace")};
    if (GetParam().no_links) {
        args.push_back("-e");
        args.push_back("inject=link,linkat:error=EPERM");
    }
    args.insert(args.end(), {e2e::tote_binary(), "2:280/1", "dest"});
    e2e::Env traced = env_;
    traced["ASAN_OPTIONS"] = "detect_leaks=0";
    ASSERT_EQ(e2e::run_program("/usr/bin/strace", args, traced, path()).status, 3);
    std::string trace = read_file(path("trace"));
    int calls = 0;
    for (size_t at = 0;
         (at = trace.find(std::string(GetParam().call) + "(", at)) != std::string::npos; ++at)
        if (at == 0 || trace[at - 1] == '\n') ++calls;
    int unremoved = 0;
    for (int when = 1; when <= calls; ++when) {
        SCOPED_TRACE(std::string(GetParam().call) + " " + std::to_string(when));
        use_case_dir(when);
        make_node();
        e2e::RunResult r = run_traced(when);
        if (GetParam().stop == Stop::KILL)
            ASSERT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
        else
            ASSERT_NE(r.status, 128 + SIGKILL) << r.out << r.err;
        // Whatever the first run did, nothing is cut and nothing is there twice.
        for (const auto& [item, times] : delivered())
            EXPECT_LE(times, 1) << item;
        // A killed run leaves its busy flag.
        fs::remove(out("01180001.BSY"));
        e2e::RunResult again = run_traced(0);
        EXPECT_EQ(again.status, 3) << again.out << again.err;
        check_done(unremoved, r.out);
        if (HasFailure()) {
            ADD_FAILURE() << "first run:\n" << r.out << "run again:\n" << again.out;
            break;
        }
    }
    EXPECT_GT(calls, 0);
    RecordProperty("steps", calls);
    RecordProperty("unremoved", unremoved);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, StaticKilledSteps,
    testing::Values(
        StepCase{"openat", Stop::KILL, false}, StepCase{"write", Stop::KILL, false},
        StepCase{"copy_file_range", Stop::KILL, false}, StepCase{"fsync", Stop::KILL, false},
        StepCase{"syncfs", Stop::KILL, false}, StepCase{"linkat", Stop::KILL, false},
        StepCase{"rename", Stop::KILL, false}, StepCase{"link", Stop::KILL, false},
        StepCase{"unlink", Stop::KILL, false}, StepCase{"ftruncate", Stop::KILL, false},
        StepCase{"utimensat", Stop::KILL, false}, StepCase{"fchmod", Stop::KILL, false},
        StepCase{"openat", Stop::KILL, true}, StepCase{"copy_file_range", Stop::KILL, true},
        StepCase{"syncfs", Stop::KILL, true}, StepCase{"renameat2", Stop::KILL, true},
        StepCase{"unlink", Stop::KILL, true}, StepCase{"openat", Stop::DISK_FULL, false},
        StepCase{"write", Stop::DISK_FULL, false},
        StepCase{"copy_file_range", Stop::DISK_FULL, false},
        StepCase{"fsync", Stop::DISK_FULL, false}, StepCase{"syncfs", Stop::DISK_FULL, false},
        StepCase{"linkat", Stop::DISK_FULL, false}, StepCase{"link", Stop::DISK_FULL, false},
        StepCase{"ftruncate", Stop::DISK_FULL, false},
        StepCase{"copy_file_range", Stop::DISK_FULL, true},
        StepCase{"renameat2", Stop::DISK_FULL, true}),
    case_name);

} // namespace
