// A Dynamic run on a Squish or Hudson base: the collection takes the node's
// messages from the bytes the scan read when no file of the base changed
// since, and reads them from the files when one did. Either way the packet,
// the console, the log and the base are those of a read of the files.
// Seen from outside through strace.
#include <functional>
#include <regex>
#include <sstream>
#include <vector>

#include <unistd.h>

#include "e2e/e2e_util.h"
#include "e2e/held_run.h"
#include "e2e/squish_util.h"
#include "hudson_base.h"
#include "settle.h"
#include "sys/file.h"

namespace {

namespace fs = std::filesystem;
using e2e::read_file;
using e2e::write_file;

constexpr int MESSAGES = 150;
constexpr int EVERY = 15; // every 15th message is for 2:280/1
constexpr uint8_t BOARD = 2;

enum Kind { SQUISH, HUDSON };

// The text of message i.
std::string text_of(int i) {
    return "Message number " + std::to_string(i) + "\r" +
           std::string(400 + 97 * (i % 9), char('a' + i % 26)) + "\r";
}

class CollectKeptE2e : public e2e::TempDirTest, public ::testing::WithParamInterface<Kind> {
  protected:
    void SetUp() override {
        e2e::TempDirTest::SetUp();
        if (std::string why = ready_traced(); !why.empty()) GTEST_SKIP() << why;
        fs::create_directories(path("locks"));
        const std::string outpath =
            GetParam() == SQUISH ? "Squish " + path("netmail") : "Hudson " + path("base");
        write_file(path("tote.ctl"), "Mode Dynamic\nAddress 2:280/5@fidonet\nOutpath " + outpath +
                                         "\nBoard 2\nLockpath " + path("locks") + "\nLog " +
                                         path("tote.log") + "\n");
    }

    // The base's files, the one the area is opened by first.
    std::vector<std::string> files() const {
        if (GetParam() == SQUISH) return {path("netmail.sqd"), path("netmail.sqi")};
        std::vector<std::string> all;
        for (const char* name :
             {"MSGINFO.BBS", "MSGIDX.BBS", "MSGHDR.BBS", "MSGTXT.BBS", "MSGTOIDX.BBS"})
            all.push_back(path("base/" + std::string(name)));
        return all;
    }

    // The files whose bytes the collection reads, or the scan listed them
    // by.
    std::vector<std::string> read_files() const {
        if (GetParam() == SQUISH) return files();
        return {path("base/MSGIDX.BBS"), path("base/MSGHDR.BBS"), path("base/MSGTXT.BBS")};
    }

    // A fresh base, settled; false where its files cannot settle.
    bool make_base() {
        fs::remove_all(path("dest"));
        fs::remove_all(path("base"));
        fs::create_directories(path("dest"));
        fs::remove(path("tote.log"));
        if (GetParam() == SQUISH) {
            std::vector<sqfix::Msg> msgs;
            for (int i = 0; i < MESSAGES; ++i) {
                netmail::Msg m;
                m.subject = "Message " + std::to_string(i);
                m.dest_node = i % EVERY == 0 ? 1 : 2;
                m.text = text_of(i);
                msgs.push_back(squish_e2e::from_msg(m));
            }
            squish_e2e::write_base(path("netmail"), msgs);
        } else {
            hudson::Base b;
            for (int i = 0; i < MESSAGES; ++i) {
                hudson::Hdr h;
                h.board = i % 10 == 7 ? 1 : BOARD;
                h.subject = "Message " + std::to_string(i);
                h.dest_node = i % EVERY == 0 ? 1 : 2;
                b.add(h, text_of(i));
            }
            b.write(path("base"));
        }
        for (const std::string& f : files())
            if (!settle_file(f)) return false;
        return true;
    }

    // Where the text of message 30 (one for the node) starts in its file.
    std::pair<std::string, size_t> text_of_mine() const {
        const std::string marker = "Message number 30\r";
        const std::string file =
            GetParam() == SQUISH ? path("netmail.sqd") : path("base/MSGTXT.BBS");
        return {file, read_file(file).find(marker)};
    }

    struct Outcome {
        e2e::RunResult run;
        std::string packet, log;
        std::vector<std::string> base;
    };

    // What a run left: its console, its packet (the moment in its header
    // masked), its log (times masked) and the base's files.
    Outcome outcome(const e2e::RunResult& r) {
        Outcome o;
        o.run = r;
        o.run.out = std::regex_replace(r.out, std::regex("[0-9a-f]{8}\\.PKT"), "PACKET.PKT");
        for (const auto& n : e2e::list_dir(path("dest")))
            if (std::regex_match(n, std::regex("[0-9a-f]{8}\\.PKT")))
                o.packet = read_file(path("dest/" + n));
        if (o.packet.size() >= 16) o.packet.replace(4, 12, 12, '\0');
        o.log = std::regex_replace(e2e::mask_log_times(read_file(path("tote.log"))),
                                   std::regex("[0-9a-f]{8}\\.PKT"), "PACKET.PKT");
        for (const std::string& f : files())
            o.base.push_back(read_file(f));
        return o;
    }

    // A run held once the scan is over (at its busy flag), `between` done
    // meanwhile.
    Outcome held_run(const std::function<void()>& between) {
        e2e::HeldRun run({"2:280/1", "dest"}, env_, path(), "linkat", path("locks/7159565e.`00"),
                         path("held" + std::to_string(++held_runs_) + ".trace"));
        EXPECT_TRUE(run.wait_stopped());
        between();
        return outcome(run.finish());
    }

    int held_runs_ = 0; // each held run traces into a file of its own

    static void expect_same(const Outcome& a, const Outcome& b) {
        EXPECT_EQ(a.run.status, b.run.status);
        EXPECT_EQ(a.run.out, b.run.out);
        EXPECT_FALSE(a.packet.empty());
        EXPECT_EQ(a.packet, b.packet);
        EXPECT_EQ(a.log, b.log);
        EXPECT_EQ(a.base, b.base);
    }
};

// Bytes read from `name` (strace -y output) after the nth openat of
// `opened` (1: the scan's, 2: the collection's), up to the next.
uint64_t bytes_read_in(const std::string& trace, const std::string& opened, int nth,
                       const std::string& name) {
    std::istringstream in(trace);
    const std::regex open_call("openat\\(.*\"([^\"]*)\".*= [0-9]+");
    const std::regex read_call("p?read(64)?\\([0-9]+<([^>]*)>.* = ([0-9]+)$");
    int seen = 0;
    uint64_t bytes = 0;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, open_call) && m[1] == opened) ++seen;
        if (seen == nth && std::regex_search(line, m, read_call) && m[2] == name)
            bytes += std::stoull(m[3]);
    }
    return bytes;
}

TEST_P(CollectKeptE2e, UnchangedBaseIsNotReadAgainByTheCollection) {
    if (!make_base()) GTEST_SKIP() << SETTLE_SKIP;
    e2e::RunResult r = e2e::run_program("/usr/bin/strace",
                                        {"-f", "-y", "-e", "trace=openat,read,pread64", "-o",
                                         path("trace"), e2e::tote_binary(), "2:280/1", "dest"},
                                        env_, path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string trace = read_file(path("trace"));
    if (GetParam() == SQUISH) {
        const std::string sqd = path("netmail.sqd");
        EXPECT_GT(bytes_read_in(trace, sqd, 1, sqd), 0u);
        // The base header alone.
        EXPECT_EQ(bytes_read_in(trace, sqd, 2, sqd), 256u);
    } else {
        const std::string info = path("base/MSGINFO.BBS");
        for (const char* name : {"MSGHDR.BBS", "MSGTXT.BBS"}) {
            EXPECT_GT(bytes_read_in(trace, info, 1, path("base/" + std::string(name))), 0u);
            EXPECT_EQ(bytes_read_in(trace, info, 2, path("base/" + std::string(name))), 0u) << name;
        }
    }
    size_t marked = 0;
    for (size_t at = r.out.find("marked SENT"); at != std::string::npos;
         at = r.out.find("marked SENT", at + 1))
        ++marked;
    EXPECT_EQ(marked, size_t(MESSAGES / EVERY)) << r.out;
}

// The same run with its base's files written between the scan and the
// collection: the same bytes again (the files then read anew, and all is as
// when the scan's bytes were taken), and a message's text changed in place
// (the packet holds it as a run on the changed base packs it).
TEST_P(CollectKeptE2e, BaseWrittenAfterTheScanIsReadAgain) {
    if (!make_base()) GTEST_SKIP() << SETTLE_SKIP;
    const Outcome kept = held_run([] {});

    for (const std::string& file : read_files()) {
        if (!make_base()) GTEST_SKIP() << SETTLE_SKIP;
        SCOPED_TRACE(file + " written again");
        expect_same(held_run([&] { write_file(file, read_file(file)); }), kept);
    }

    if (!make_base()) GTEST_SKIP() << SETTLE_SKIP;
    const auto [file, at] = text_of_mine();
    ASSERT_NE(at, std::string::npos);
    auto change = [file = file, at = at] {
        std::string s = read_file(file);
        s.replace(at, 7, "CHANGED");
        write_file(file, s);
    };
    const Outcome changed = held_run(change);
    EXPECT_NE(changed.packet.find("CHANGED number 30"), std::string::npos);
    if (!make_base()) GTEST_SKIP() << SETTLE_SKIP;
    change();
    expect_same(changed, outcome(run({"2:280/1", "dest"})));
}

INSTANTIATE_TEST_SUITE_P(Formats, CollectKeptE2e, ::testing::Values(SQUISH, HUDSON),
                         [](const auto& info) {
                             return std::string(info.param == SQUISH ? "Squish" : "Hudson");
                         });

} // namespace
