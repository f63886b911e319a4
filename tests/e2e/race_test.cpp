// Two runs of tote on the same node at once, in a Static outbound and in a
// Dynamic one of each format, started from the same working directory and
// from different ones. The first run is held (stopped by the tracer) at a
// chosen point of its work while the second runs, then let go: one of them
// works the node, the other skips it, and every item reaches the
// destination exactly once. A run killed while it holds the node leaves a
// flag the next run removes.
#include <regex>

#include "e2e/e2e_util.h"
#include "e2e/held_run.h"
#include "e2e/netmail_util.h"
#include "e2e/squish_util.h"
#include "hudson_base.h"

namespace {

namespace fs = std::filesystem;
using e2e::read_file;
using e2e::reports;
using e2e::write_file;
using namespace netmail;

// The outbound models and formats of the tests.
enum Model { STATIC, MSG, SQUISH, HUDSON };

constexpr uint8_t BOARD = 3;
const char* const BODIES[] = {"first body", "second body", "third body"};

class RaceE2e : public e2e::TempDirTest, public ::testing::WithParamInterface<Model> {
  protected:
    // The directories and environment of the runs, in the current case's
    // directory.
    void prepare() {
        env_["TOTECTL"] = path("tote.ctl");
        env_["ASAN_OPTIONS"] = "detect_leaks=0"; // the leak checker cannot run traced
        fs::create_directories(path("a"));
        fs::create_directories(path("b"));
    }

    // The node's queue: a packet and a flow file naming a file to delete
    // (Static); a normal message, a Kill/Sent one and an attach (Dynamic).
    void make_queue() {
        write_file(path("files/a.zip"), "attached");
        std::string outpath;
        switch (GetParam()) {
        case STATIC:
            write_file(path("outb/01180001.OUT"), "the packet");
            write_file(path("outb/01180001.FLO"), "^" + path("files/a.zip") + "\r\n");
            write_file(path("tote.ctl"), "Address 2:280/5@fidonet\nMode Static\nOutpath fidonet " +
                                             path("outb") + "\n");
            return;
        case MSG:
            for (int i = 0; i < 3; ++i)
                write_file(path("area/" + std::to_string(i + 1) + ".msg"), msg_image(message(i)));
            outpath = "Msg " + path("area");
            break;
        case SQUISH: {
            std::vector<sqfix::Msg> msgs;
            for (int i = 0; i < 3; ++i)
                msgs.push_back(squish_e2e::from_msg(message(i)));
            fs::create_directories(path("area"));
            squish_e2e::write_base(path("area/netmail"), msgs);
            outpath = "Squish " + path("area/netmail");
            break;
        }
        case HUDSON: {
            hudson::Base base;
            for (int i = 0; i < 3; ++i)
                base.add(hudson_header(message(i)), message(i).text);
            base.has_netmail = true;
            fs::create_directories(path("area"));
            base.write(path("area"));
            outpath = "Hudson " + path("area") + "\nBoard " + std::to_string(BOARD);
            break;
        }
        }
        write_file(path("tote.ctl"),
                   "Address 2:280/5@fidonet\nMode Dynamic\nOutpath " + outpath + "\n");
    }

    Msg message(int i) const {
        Msg m;
        m.text = std::string(BODIES[i]) + "\r";
        if (i == 1) m.attr |= KILL;
        if (i == 2) {
            m.attr |= FILE_ATT;
            m.subject = path("files/a.zip");
        }
        return m;
    }

    static hudson::Hdr hudson_header(const Msg& m) {
        hudson::Hdr h;
        h.orig_net = m.orig_net;
        h.orig_node = m.orig_node;
        h.dest_net = m.dest_net;
        h.dest_node = m.dest_node;
        h.orig_zone = h.dest_zone = 0;
        h.msg_attr = hudson::M_NETMAIL | hudson::M_NETPEND | hudson::M_PRIVATE | hudson::M_LOCAL;
        h.net_attr = 0;
        if (m.attr & KILL) h.net_attr |= hudson::N_KILL;
        if (m.attr & FILE_ATT) h.net_attr |= hudson::N_FILE;
        h.from = m.from;
        h.to = m.to;
        h.subject = m.subject;
        h.date = "12-21-26";
        h.time = "10:20";
        h.board = BOARD;
        return h;
    }

    // The busy flag a run of task `task` makes for 2:280/1.
    std::string flag(int task = -1) const {
        if (GetParam() == STATIC) return path("outb/01180001.BSY");
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%02d", task < 0 ? 0 : task % 100);
        return path(locks_ + "/7159565e.`") + suffix;
    }

    // Dynamic flags in a directory of their own.
    void use_lockpath() {
        locks_ = "locks";
        fs::create_directories(path(locks_));
        write_file(path("tote.ctl"),
                   read_file(path("tote.ctl")) + "Lockpath " + path(locks_) + "\n");
    }

    std::string locks_ = "area"; // where the Dynamic flags are

    e2e::Env task_env(int task) const {
        e2e::Env env = env_;
        if (task >= 0) env["TASK"] = std::to_string(task);
        return env;
    }

    e2e::HeldRun* hold(const std::string& cwd, const std::string& call, const std::string& file,
                       int task = -1) {
        held_.push_back(std::make_unique<e2e::HeldRun>(
            std::vector<std::string>{"2:280/1", path("dest")}, task_env(task), path(cwd), call,
            file, path("trace" + std::to_string(held_.size()))));
        return held_.back().get();
    }

    e2e::RunResult run_in(const std::string& cwd, int task = -1) {
        return e2e::run_tote({"2:280/1", path("dest")}, task_env(task), path(cwd));
    }

    // Every file below dir with its bytes.
    std::map<std::string, std::string> tree(const std::string& dir) {
        std::map<std::string, std::string> all;
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(path(dir), ec))
            if (e.is_regular_file())
                all[fs::relative(e.path(), path()).string()] = read_file(e.path());
        return all;
    }

    // Everything the runs share: outbound or area, files, destination and
    // both working directories.
    std::map<std::string, std::string> shared() {
        std::map<std::string, std::string> all;
        for (const char* dir : {"outb", "area", "files", "dest", "a", "b", "locks"})
            all.merge(tree(dir));
        return all;
    }

    // The skip of a node that is busy.
    static std::vector<std::string> skipped(const std::string& dest) {
        return {"- Scanning 2:280/1 => " + dest, "? Skipped locked node 2:280/1"};
    }

    // Every item went over exactly once and the queue is empty: a further
    // run finds nothing, and no flag or packet of the runs is left.
    void check_exactly_once() {
        std::vector<std::string> names = e2e::list_dir(path("dest"));
        std::multiset<std::string> packets; // Static: packet bytes; Dynamic: bodies
        int attaches = 0;
        for (const std::string& name : names) {
            std::string bytes = read_file(path("dest/" + name));
            if (name == "a.zip") {
                EXPECT_EQ(bytes, "attached");
                ++attaches;
            } else if (GetParam() == STATIC) {
                packets.insert(bytes);
            } else {
                for (const PktMsg& m : parse_packet(bytes).msgs)
                    for (const char* body : BODIES)
                        if (m.text.find(body) != std::string::npos) packets.insert(body);
            }
        }
        EXPECT_EQ(attaches, 1) << "the attached file";
        if (GetParam() == STATIC) {
            EXPECT_EQ(packets, std::multiset<std::string>{"the packet"});
            EXPECT_FALSE(e2e::exists(path("files/a.zip")));
        } else {
            EXPECT_EQ(packets, std::multiset<std::string>(std::begin(BODIES), std::end(BODIES)))
                << "each message packed once";
            if (GetParam() == SQUISH) squish_e2e::check_base(path("area/netmail"));
            if (GetParam() == HUDSON) {
                EXPECT_EQ(hudson::check(path("area")), std::vector<std::string>{});
            }
        }
        for (const auto& [name, bytes] : shared()) {
            EXPECT_EQ(name.find(".BSY"), std::string::npos) << name;
            EXPECT_EQ(name.find(".`"), std::string::npos) << name;
            EXPECT_NE(name.substr(0, 2), "a/") << name;
            EXPECT_NE(name.substr(0, 2), "b/") << name;
        }
        auto dest_before = tree("dest");
        e2e::RunResult again = run_in("a");
        EXPECT_EQ(again.status, 0) << again.out;
        for (const std::string& line : reports(again.out))
            EXPECT_TRUE(line[0] == '-' || line[0] == ' ') << "nothing stays queued: " << line;
        EXPECT_EQ(tree("dest"), dest_before);
    }

    std::string why_not() { return strace_unusable(); }

    std::vector<std::unique_ptr<e2e::HeldRun>> held_;
};

std::string model_name(const ::testing::TestParamInfo<Model>& info) {
    const char* names[] = {"Static", "Msg", "Squish", "Hudson"};
    return names[info.param];
}

// The first run is held once its flag is made, and once it is copying; the
// second, from the same or another working directory, skips the node and
// changes nothing; the first then finishes the node alone.
TEST_P(RaceE2e, ASecondRunSkipsTheNodeTheFirstHolds) {
    if (std::string why = why_not(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* what;
        const char* call; // stopped at the first of these calls on the file
        bool on_flag;     // the file: the flag, else the attached file
        const char* second_cwd;
    };
    const Case cases[] = {
        {"flag just made, same directory", "linkat", true, "a"},
        {"flag just made, another directory", "linkat", true, "b"},
        {"copying, same directory", "openat", false, "a"},
        {"copying, another directory", "openat", false, "b"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        use_case_dir(n++);
        prepare();
        make_queue();
        e2e::HeldRun* first = hold("a", c.call, c.on_flag ? flag() : path("files/a.zip"));
        ASSERT_TRUE(first->wait_stopped()) << first->finish().out;
        EXPECT_TRUE(e2e::exists(flag()));
        auto before = shared();
        e2e::RunResult second = run_in(c.second_cwd);
        EXPECT_EQ(second.status, 255) << second.out;
        EXPECT_EQ(reports(second.out), skipped(path("dest")));
        EXPECT_EQ(shared(), before) << "the second run changes nothing";
        e2e::RunResult done = first->finish();
        EXPECT_EQ(done.status, 0) << done.out;
        check_exactly_once();
    }
}

// Two runs of different tasks that lock at the same moment: both have made
// their flags before either looks for the other's. The one let go first
// finds the other's flag and gives up, removing its own; the other then works
// the node. Never do both.
TEST_P(RaceE2e, TwoRunsLockingAtOnceNeverBothWork) {
    if (std::string why = why_not(); !why.empty()) GTEST_SKIP() << why;
    if (GetParam() == STATIC) GTEST_SKIP() << "a Static node has one flag for every run";
    int n = 0;
    for (bool first_goes_first : {true, false}) {
        SCOPED_TRACE(first_goes_first ? "task 1 let go first" : "task 2 let go first");
        use_case_dir(n++);
        prepare();
        make_queue();
        e2e::HeldRun* one = hold("a", "linkat", flag(1), 1);
        ASSERT_TRUE(one->wait_stopped()) << one->finish().out;
        e2e::HeldRun* two = hold("b", "linkat", flag(2), 2);
        ASSERT_TRUE(two->wait_stopped()) << two->finish().out;
        EXPECT_TRUE(e2e::exists(flag(1)));
        EXPECT_TRUE(e2e::exists(flag(2)));
        e2e::HeldRun* gives_up = first_goes_first ? one : two;
        e2e::HeldRun* works = first_goes_first ? two : one;
        e2e::RunResult up = gives_up->finish();
        EXPECT_EQ(up.status, 255) << up.out;
        EXPECT_EQ(reports(up.out), skipped(path("dest")));
        e2e::RunResult worked = works->finish();
        EXPECT_EQ(worked.status, 0) << worked.out;
        check_exactly_once();
    }
}

// A run that has looked into the lock directory, but not yet made its flag,
// when another run takes the node: once it goes on it finds the other's flag
// after making its own, and gives up. (Looking first and creating after
// would let both work the node.) The flags are in a Lockpath directory.
TEST_P(RaceE2e, ARunThatLookedBeforeAnotherLockedGivesUp) {
    if (std::string why = why_not(); !why.empty()) GTEST_SKIP() << why;
    if (GetParam() == STATIC) GTEST_SKIP() << "a Static node has one flag for every run";
    prepare();
    make_queue();
    use_lockpath();
    e2e::HeldRun* late = hold("a", "getdents64", path(locks_), 1);
    ASSERT_TRUE(late->wait_stopped()) << late->finish().out;
    EXPECT_TRUE(e2e::list_dir(path(locks_)).empty());
    e2e::HeldRun* early = hold("b", "linkat", flag(2), 2);
    ASSERT_TRUE(early->wait_stopped()) << early->finish().out;
    e2e::RunResult up = late->finish();
    EXPECT_EQ(up.status, 255) << up.out;
    EXPECT_EQ(reports(up.out), skipped(path("dest")));
    EXPECT_EQ(e2e::list_dir(path(locks_)), std::vector<std::string>{"7159565e.`02"});
    e2e::RunResult worked = early->finish();
    EXPECT_EQ(worked.status, 0) << worked.out;
    check_exactly_once();
}

// A run killed while it holds the node leaves its flag: the next run, from
// any directory, removes it with a report and works the node.
TEST_P(RaceE2e, FlagOfAKilledRunIsRemovedByTheNext) {
    if (std::string why = why_not(); !why.empty()) GTEST_SKIP() << why;
    prepare();
    make_queue();
    // Killed right after it made its flag, before it touched the queue.
    e2e::HeldRun* run = hold("a", "linkat", flag());
    ASSERT_TRUE(run->wait_stopped()) << run->finish().out;
    e2e::RunResult killed = run->kill_run();
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out;
    ASSERT_TRUE(e2e::exists(flag()));
    std::string left = read_file(flag());
    EXPECT_TRUE(std::regex_match(left, std::regex("[0-9]+ [!-~]+ Tote [!-~]+ [0-9-]+ [0-9-]+\r\n")))
        << left;

    // A dry run says so and leaves the flag.
    e2e::RunResult dry = e2e::run_tote({"-n", "2:280/1", path("dest")}, task_env(-1), path("b"));
    std::vector<std::string> told = reports(dry.out);
    ASSERT_GE(told.size(), 2u) << dry.out;
    EXPECT_EQ(told[1], "- Would remove stale busy flag " + flag());
    EXPECT_EQ(read_file(flag()), left);

    e2e::RunResult next = run_in("b");
    EXPECT_EQ(next.status, 0) << next.out;
    std::vector<std::string> lines = reports(next.out);
    ASSERT_GE(lines.size(), 2u) << next.out;
    EXPECT_EQ(lines[1], "> Removed stale busy flag " + flag());
    check_exactly_once();
}

INSTANTIATE_TEST_SUITE_P(Models, RaceE2e, ::testing::Values(STATIC, MSG, SQUISH, HUDSON),
                         model_name);

} // namespace
