// A Dynamic run killed at any step that changes a file, or finding the disk
// full at that step, then run again to its end: for each format of the
// netmail area, every message and file of the node is in the destination
// exactly once, nothing queued is lost, nothing of the first run is left
// behind, and the base is consistent.
#include <regex>

#include "e2e/e2e_util.h"
#include "e2e/netmail_util.h"
#include "e2e/squish_util.h"
#include "hudson_base.h"

namespace {

namespace fs = std::filesystem;
using e2e::exists;
using e2e::list_dir;
using e2e::read_file;
using e2e::write_file;
using namespace netmail;

constexpr uint8_t BOARD = 3;

// A message of the area, whatever its format.
struct Stored {
    std::string from, to, subject;
    uint16_t dest_node = 0;
    bool sent = false;
};

// The node's sample: a normal message, a Kill/Sent one, one attaching a file
// to delete once sent, one to truncate and one that is missing, and a
// message for another node.
std::vector<Msg> sample() {
    std::vector<Msg> s(4);
    s[0].subject = "Plain";
    s[0].text = "Plain text\r";
    s[1].subject = "Gone";
    s[1].attr = PVT | LOCAL | KILL | CRASH;
    s[1].text = "Killed once sent\r";
    s[2].subject = "^f/a.zip #f/b.zip f/none.zip";
    s[2].attr = PVT | LOCAL | FILE_ATT;
    s[2].text = "Files\r";
    s[3].subject = "Elsewhere";
    s[3].dest_node = 2;
    s[3].text = "Not for you\r";
    return s;
}

hudson::Hdr as_hudson(const Msg& m) {
    hudson::Hdr h;
    h.orig_net = m.orig_net;
    h.orig_node = m.orig_node;
    h.dest_net = m.dest_net;
    h.dest_node = m.dest_node;
    h.orig_zone = h.dest_zone = 2;
    h.msg_attr = hudson::M_NETMAIL | hudson::M_NETPEND;
    if (m.attr & PVT) h.msg_attr |= hudson::M_PRIVATE;
    if (m.attr & LOCAL) h.msg_attr |= hudson::M_LOCAL;
    h.net_attr = 0;
    if (m.attr & KILL) h.net_attr |= hudson::N_KILL;
    if (m.attr & FILE_ATT) h.net_attr |= hudson::N_FILE;
    if (m.attr & CRASH) h.net_attr |= hudson::N_CRASH;
    h.from = m.from;
    h.to = m.to;
    h.subject = m.subject;
    h.board = BOARD;
    return h;
}

class DynamicKilled : public e2e::TempDirTest {
  protected:
    // The sample area in `format`, its files, the configuration.
    void make(const std::string& format) {
        format_ = format;
        std::vector<Msg> msgs = sample();
        std::string outpath;
        fs::create_directories(path("netmail"));
        if (format == "Msg") {
            for (size_t i = 0; i < msgs.size(); ++i)
                write_file(path("netmail/" + std::to_string(i + 1) + ".msg"), msg_image(msgs[i]));
            outpath = "Msg " + path("netmail");
        } else if (format == "Squish") {
            std::vector<sqfix::Msg> sq;
            for (const Msg& m : msgs)
                sq.push_back(squish_e2e::from_msg(m));
            squish_e2e::write_base(path("netmail/netmail"), sq);
            outpath = "Squish " + path("netmail/netmail");
        } else {
            hudson::Base base;
            hudson::Hdr echo = as_hudson(msgs[0]);
            echo.board = 1;
            base.add(echo, "Echo text\r");
            for (const Msg& m : msgs)
                base.add(as_hudson(m), m.text);
            base.write(path("netmail"));
            outpath = "Hudson " + path("netmail") + "\nBoard " + std::to_string(BOARD);
        }
        write_file(path("tote.ctl"), "Mode Dynamic\nAddress 2:280/5@fidonet\nOutpath " + outpath +
                                         "\nLog " + path("tote.log") + "\n");
        write_file(path("f/a.zip"), "AAAA");
        write_file(path("f/b.zip"), "BBBBBB");
        fs::create_directories(path("dest"));
    }

    // The messages of the area (Hudson: of the board), checking the base.
    std::vector<Stored> area() {
        std::vector<Stored> out;
        if (format_ == "Msg") {
            for (const auto& name : list_dir(path("netmail"))) {
                std::string bytes = read_file(path("netmail/" + name));
                EXPECT_GE(bytes.size(), 190u) << name << " left cut or empty";
                if (bytes.size() < 190) continue;
                Msg m = parse_msg(bytes);
                out.push_back({m.from, m.to, m.subject, m.dest_node, (m.attr & SENT) != 0});
            }
        } else if (format_ == "Squish") {
            sqfix::Seen seen = squish_e2e::check_base(path("netmail/netmail"));
            for (const auto& f : seen.msgs)
                out.push_back(
                    {f.msg.from, f.msg.to, f.msg.subject, f.msg.dest[2], (f.msg.attr & SENT) != 0});
        } else {
            EXPECT_EQ(hudson::check(path("netmail")), std::vector<std::string>{});
            hudson::Base b = hudson::Base::read(path("netmail"));
            for (size_t i = 0; i < b.count(); ++i) {
                hudson::Hdr h = b.header(i);
                if (h.board != BOARD || (h.msg_attr & hudson::M_DELETED)) continue;
                out.push_back(
                    {h.from, h.to, h.subject, h.dest_node, (h.net_attr & hudson::N_SENT) != 0});
            }
        }
        return out;
    }

    // The messages of every packet in the destination, by subject.
    std::multiset<std::string> packed() {
        std::multiset<std::string> subjects;
        for (const auto& name : list_dir(path("dest"))) {
            if (!std::regex_match(name, std::regex("[0-9a-f]{8}\\.PKT"))) continue;
            Packet p = parse_packet(read_file(path("dest/" + name)));
            EXPECT_TRUE(p.closed) << name;
            for (const auto& m : p.msgs)
                subjects.insert(m.subject);
        }
        return subjects;
    }

    // Removes the busy flags a killed run left (each run's own leftover
    // handling is not the subject here).
    void clear_flags() {
        for (const char* dir : {"", "netmail"})
            for (const auto& name : list_dir(path(dir)))
                if (name.find('`') != std::string::npos) fs::remove(path(dir) + "/" + name);
    }

    // The state after the run that followed the killed one.
    void check_done() {
        std::multiset<std::string> subjects = packed();
        EXPECT_EQ(subjects.count("Plain"), 1u);
        EXPECT_EQ(subjects.count("Gone"), 1u);
        EXPECT_EQ(subjects.count("a.zip b.zip none.zip"), 1u);
        EXPECT_EQ(subjects.count("Elsewhere"), 0u);
        // The message that queues the missing file again may have gone
        // over once, from a run that had written it.
        EXPECT_LE(subjects.count("none.zip"), 1u);
        EXPECT_EQ(read_file(path("dest/a.zip")), "AAAA");
        EXPECT_EQ(read_file(path("dest/b.zip")), "BBBBBB");
        // Nothing hidden is left: a partial copy of the killed run is
        // removed by the next.
        for (const auto& name : list_dir(path("dest")))
            EXPECT_NE(name[0], '.') << "left in the destination: " << name;
        // Sent files dealt with as their words say, also when the run was
        // killed between marking their message and that: the next run
        // finishes it.
        // Only a deletion or truncation that failed, and was reported so,
        // leaves its file as it was.
        if (first_run_.find("f/a.zip not deleted!") == std::string::npos)
            EXPECT_FALSE(exists(path("f/a.zip")));
        else
            EXPECT_TRUE(!exists(path("f/a.zip")) || read_file(path("f/a.zip")) == "AAAA");
        if (first_run_.find("f/b.zip not truncated!") == std::string::npos)
            EXPECT_EQ(read_file(path("f/b.zip")), "");
        else
            EXPECT_TRUE(read_file(path("f/b.zip")) == "" || read_file(path("f/b.zip")) == "BBBBBB");
        EXPECT_TRUE(exists(path("f/b.zip")));
        for (const auto& name : list_dir(path("f")))
            EXPECT_NE(name[0], '.') << "left beside the attached files: " << name;
        for (const auto& name : list_dir(path("netmail")))
            EXPECT_EQ(name.find("tote-done"), std::string::npos) << name;

        std::map<std::string, int> pending, sent;
        for (const Stored& m : area()) {
            if (m.sent)
                ++sent[m.subject];
            else
                ++pending[m.subject];
        }
        EXPECT_EQ(sent["Plain"], 1);
        EXPECT_EQ(pending["Plain"], 0);
        EXPECT_EQ(sent["Gone"] + pending["Gone"], 0) << "Kill/Sent message still there";
        EXPECT_EQ(sent["^f/a.zip #f/b.zip f/none.zip"], 1);
        EXPECT_EQ(pending["^f/a.zip #f/b.zip f/none.zip"], 0);
        EXPECT_EQ(pending["Elsewhere"], 1);
        // The missing file stays queued, once.
        EXPECT_EQ(pending[path("f/none.zip")], 1);
        size_t all = 0;
        for (const auto& [s, n] : pending)
            all += size_t(n);
        EXPECT_EQ(all, 2u) << "pending messages";

        std::set<std::string> top;
        for (const auto& name : list_dir(path()))
            top.insert(name);
        EXPECT_EQ(top, (std::set<std::string>{"dest", "f", "netmail", "tote.ctl", "tote.log"}));
    }

    // For every call of the traced system calls that changes a file: the
    // run broken there (`inject`: "signal=KILL" or "error=ENOSPC"), then run
    // again to its end. The number of runs broken.
    int break_at_every_step(const std::string& format, const std::string& inject,
                            const std::vector<std::string>& calls) {
        e2e::Env traced = env_;
        traced["ASAN_OPTIONS"] = "detect_leaks=0";
        const bool kill = inject == "signal=KILL";
        int n = 0, broken = 0;
        for (const std::string& call : calls) {
            for (int when = 1;; ++when) {
                SCOPED_TRACE(format + " " + inject + " " + call + " " + std::to_string(when));
                use_case_dir(n++);
                make(format);
                const std::string trace = path("strace.out");
                std::vector<std::string> args = {"-o",
                                                 trace,
                                                 "-e",
                                                 "trace=" + call,
                                                 "-e",
                                                 "inject=" + call + ":" + inject +
                                                     ":when=" + std::to_string(when),
                                                 e2e::tote_binary(),
                                                 "2:280/1",
                                                 "dest"};
                e2e::RunResult r = e2e::run_program("/usr/bin/strace", args, traced, path());
                first_run_ = r.out;
                std::string log = read_file(trace);
                fs::remove(trace);
                // Past the last such call the run is whole (the missing file
                // makes its status 3).
                if (kill ? r.status != 128 + SIGKILL
                         : log.find("(INJECTED)") == std::string::npos) {
                    EXPECT_EQ(r.status, 3) << r.out << r.err;
                    EXPECT_EQ(run({"2:280/1", "dest"}).status, 3);
                    check_done();
                    break;
                }
                ++broken;
                clear_flags();
                e2e::RunResult again = run({"2:280/1", "dest"});
                EXPECT_EQ(again.status, 3) << again.out << again.err;
                EXPECT_TRUE(again.err.empty()) << again.err;
                clear_flags();
                check_done();
                if (HasFailure()) {
                    ADD_FAILURE() << "first run:\n" << r.out << "\nagain:\n" << again.out;
                    return broken;
                }
            }
        }
        return broken;
    }

    std::string format_;
    std::string first_run_; // the output of the broken run
};

// The system calls that change files, in two groups so that the parts run
// side by side: opening and writing, and the rest.
const std::vector<std::string> OPEN_WRITE = {"openat", "write", "pwrite64"};
const std::vector<std::string> SYNC_NAME = {"fsync", "fdatasync", "rename", "renameat2",
                                            "link",  "linkat",    "unlink", "ftruncate"};

class DynamicKilledFormat
    : public DynamicKilled,
      public ::testing::WithParamInterface<std::tuple<const char*, const char*>> {
  protected:
    const std::vector<std::string>& calls() const {
        return std::string(std::get<1>(GetParam())) == "OpenWrite" ? OPEN_WRITE : SYNC_NAME;
    }
};

TEST_P(DynamicKilledFormat, KilledAtEveryStepThenRunAgain) {
    if (std::string why = strace_unusable(); !why.empty()) GTEST_SKIP() << why;
    int broken = break_at_every_step(std::get<0>(GetParam()), "signal=KILL", calls());
    RecordProperty("runs_broken", broken);
    EXPECT_GT(broken, 5);
}

TEST_P(DynamicKilledFormat, DiskFullAtEveryStepThenRunAgain) {
    if (std::string why = strace_unusable(); !why.empty()) GTEST_SKIP() << why;
    int broken = break_at_every_step(std::get<0>(GetParam()), "error=ENOSPC", calls());
    RecordProperty("runs_broken", broken);
    EXPECT_GT(broken, 5);
}

INSTANTIATE_TEST_SUITE_P(Formats, DynamicKilledFormat,
                         ::testing::Combine(::testing::Values("Msg", "Squish", "Hudson"),
                                            ::testing::Values("OpenWrite", "SyncName")),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param)) + "_" +
                                    std::get<1>(info.param);
                         });

} // namespace
