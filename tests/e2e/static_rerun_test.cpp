// End-to-end tests of a Static run that follows one that was killed or that
// found part of its work done: a target that holds the same bytes, a packet
// that has a second name already, the leftovers a killed run leaves, and the
// copies of a node made durable in batches.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "e2e/e2e_util.h"

namespace {

using e2e::console;
using e2e::exists;
using e2e::list_dir;
using e2e::read_file;
using e2e::write_file;
namespace fs = std::filesystem;

class StaticRerun : public e2e::TempDirTest {
  protected:
    // Main address 2:280/5@fidonet, the fidonet tree in bt/outbound.
    void write_ctl() {
        fs::create_directories(path("bt/outbound"));
        write_file(path("tote.ctl"), "Address 2:280/5@fidonet\nMode Static\nOutpath fidonet " +
                                         path("bt/outbound") + "\nLog " + path("tote.log") + "\n");
    }
    std::string out(const std::string& rel = "") {
        return rel.empty() ? path("bt/outbound") : path("bt/outbound/" + rel);
    }
    std::string dest(const std::string& rel = "") {
        return rel.empty() ? path("dest") : path("dest/" + rel);
    }
};

// A process id that no process has (the highest that is free).
int dead_pid() {
    for (int pid = 4194000; pid > 1000; --pid)
        if (kill(pid, 0) != 0 && errno == ESRCH) return pid;
    return 0;
}

// ----------------------------------------------------- the same bytes there

// A file already in the destination with the same bytes went over: it is
// reported as copied and leaves the queue as a copy would; one that differs
// still fails and stays queued.
TEST_F(StaticRerun, TargetWithTheSameBytesCountsAsCopied) {
    write_ctl();
    write_file(path("files/same.zip"), "the same bytes");
    write_file(path("files/trunc.zip"), "truncated after");
    write_file(path("files/other.zip"), "the source");
    write_file(path("files/empty.zip"), "");
    fs::create_directories(dest());
    write_file(dest("same.zip"), "the same bytes");
    write_file(dest("TRUNC.ZIP"), "truncated after"); // found in another case
    write_file(dest("other.zip"), "the target");      // same size, other bytes
    write_file(dest("empty.zip"), "");
    write_file(out("01180001.FLO"),
               "^" + path("files/same.zip") + "\r\n#" + path("files/trunc.zip") + "\r\n^" +
                   path("files/other.zip") + "\r\n^" + path("files/empty.zip") + "\r\n");
    e2e::RunResult r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(
        r.out,
        console({"- Scanning 2:280/1 => " + dest(),
                 "> Copied " + path("files/same.zip") + " => " + dest("same.zip") + " (14 bytes)",
                 "> Copied " + path("files/trunc.zip") + " => " + dest("trunc.zip") + " (15 bytes)",
                 "? Failed copy " + path("files/other.zip") + " => " + dest("other.zip") +
                     " (file exists)",
                 "> Copied " + path("files/empty.zip") + " => " + dest("empty.zip") + " (0 bytes)",
                 "> File " + out("01180001.FLO") + " Deleted",
                 "> File " + path("files/same.zip") + " Deleted",
                 "> File " + path("files/trunc.zip") + " Truncated",
                 "> File " + path("files/empty.zip") + " Deleted"}));
    EXPECT_EQ(read_file(out("01180001.FLO")), "^" + path("files/other.zip") + "\r\n");
    EXPECT_EQ(read_file(path("files/other.zip")), "the source");
    EXPECT_EQ(read_file(dest("other.zip")), "the target");
    EXPECT_EQ(read_file(path("files/trunc.zip")), "");
    EXPECT_FALSE(exists(path("files/same.zip")));
    EXPECT_EQ(list_dir(dest()),
              (std::vector<std::string>{"TRUNC.ZIP", "empty.zip", "other.zip", "same.zip"}));
}

// A large file is compared in pieces: one that differs only far into it is
// no copy of it.
TEST_F(StaticRerun, LargeTargetDifferingLateIsNoCopy) {
    write_ctl();
    std::string data(3 << 20, 'x');
    write_file(path("files/big.bin"), data);
    fs::create_directories(dest());
    data[data.size() - 2] = 'y';
    write_file(dest("big.bin"), data);
    write_file(out("01180001.FLO"), path("files/big.bin") + "\r\n");
    e2e::RunResult r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find("? Failed copy " + path("files/big.bin") + " => " + dest("big.bin") +
                         " (file exists)"),
              std::string::npos)
        << r.out;
    write_file(dest("big.bin"), std::string(3 << 20, 'x'));
    r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("> Copied " + path("files/big.bin") + " => " + dest("big.bin") +
                         " (3145728 bytes)"),
              std::string::npos)
        << r.out;
}

// ------------------------------------------------------- a packet's new name

// A packet that a killed run gave a second name keeps it: copied under that
// name (or found there whole), it reaches the destination once, and both of
// its names leave the outbound.
TEST_F(StaticRerun, PacketKeepsTheSecondNameItWasGiven) {
    for (bool copied : {false, true}) {
        SCOPED_TRACE(copied ? "copied before the kill" : "not copied");
        use_case_dir(copied);
        write_ctl();
        write_file(out("01180001.CUT"), "crash packet");
        fs::create_hard_link(out("01180001.CUT"), out("0badf00d.PKT"));
        // Another packet name in the directory that is no name of it.
        write_file(out("12345678.PKT"), "crash packet");
        fs::create_directories(dest());
        if (copied) write_file(dest("0badf00d.PKT"), "crash packet");
        e2e::RunResult r = run({"2:280/1", "dest"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, console({"- Scanning 2:280/1 => " + dest(),
                                  "> Copied " + out("0badf00d.PKT") + " => " +
                                      dest("0badf00d.PKT") + " (12 bytes)",
                                  "> File " + out("0badf00d.PKT") + " Deleted"}));
        EXPECT_EQ(list_dir(dest()), std::vector<std::string>{"0badf00d.PKT"});
        EXPECT_EQ(list_dir(out()), std::vector<std::string>{"12345678.PKT"});
    }
}

// Where the file system gives files no second names, a packet whose copy
// fails is still under its queued name: it stays queued, even with -k.
TEST_F(StaticRerun, WithoutSecondNamesAFailedPacketStaysQueued) {
    if (std::string why = strace_unusable(); !why.empty()) GTEST_SKIP() << why;
    write_ctl();
    write_file(out("01180001.OUT"), "packet");
    e2e::Env traced = env_;
    traced["ASAN_OPTIONS"] = "detect_leaks=0";
    std::vector<std::string> args = {"-o",
                                     "/dev/null",
                                     "-e",
                                     "inject=link,linkat:error=EPERM",
                                     "-e",
                                     "inject=copy_file_range:error=EIO",
                                     e2e::tote_binary(),
                                     "-k",
                                     "2:280/1",
                                     "dest"};
    e2e::RunResult r = e2e::run_program("/usr/bin/strace", args, traced, path());
    EXPECT_NE(r.out.find("? Failed copy " + out()), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("removed from queue"), std::string::npos) << r.out;
    EXPECT_EQ(list_dir(out()), std::vector<std::string>{"01180001.OUT"});
    EXPECT_EQ(read_file(out("01180001.OUT")), "packet");
    EXPECT_TRUE(list_dir(dest()).empty());
}

// ------------------------------------------------------------ leftovers

// What a killed run left is removed by the next run on the same outbound and
// destination, even with nothing queued, each with a report; what Tote did
// not name, or names of a run still going, stay.
TEST_F(StaticRerun, LeftoversOfAKilledRunAreRemoved) {
    const int dead = dead_pid();
    ASSERT_NE(dead, 0);
    const std::string live = std::to_string(getpid());
    write_ctl();
    fs::create_directories(dest());
    const std::string partial = ".a.zip.tote-" + std::to_string(dead);
    write_file(dest(partial), "part");
    write_file(dest(".b.zip.tote-" + live), "a copy being made");
    write_file(dest(".hidden"), "not Tote's");
    write_file(dest(".c.zip.tote-12x"), "not Tote's");
    write_file(out("01180001.HLO.tmp"), "new flow file");
    write_file(out("01180002.FLO.tmp"), "another node's");
    write_file(out("0badf00d.PKT"), "sent packet");
    write_file(dest("0badf00d.PKT"), "sent packet");
    write_file(out("0badf00e.PKT"), "not sent");
    write_file(dest("0badf00e.PKT"), "other bytes");
    write_file(out("0badf00f.PKT"), "not in the destination");

    e2e::RunResult r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              console({"- Scanning 2:280/1 => " + dest(), "> Removed partial copy " + dest(partial),
                       "> Removed temporary flow file " + out("01180001.HLO.tmp"),
                       "> Removed second name " + out("0badf00d.PKT") + " of a sent packet"}));
    EXPECT_EQ(list_dir(dest()),
              (std::vector<std::string>{".b.zip.tote-" + live, ".c.zip.tote-12x", ".hidden",
                                        "0badf00d.PKT", "0badf00e.PKT"}));
    EXPECT_EQ(list_dir(out()),
              (std::vector<std::string>{"01180002.FLO.tmp", "0badf00e.PKT", "0badf00f.PKT"}));
    std::string log = read_file(path("tote.log"));
    EXPECT_NE(log.find("Removed partial copy " + dest(partial)), std::string::npos) << log;

    // Nothing left: the node has no outbound mail again.
    r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.out, console({"- Scanning 2:280/1 => " + dest(), "  No outbound mail"}));
}

// A dry run removes nothing.
TEST_F(StaticRerun, DryRunLeavesLeftovers) {
    write_ctl();
    write_file(out("01180001.FLO.tmp"), "new flow file");
    e2e::RunResult r = run({"-n", "2:280/1", "dest"});
    EXPECT_TRUE(exists(out("01180001.FLO.tmp"))) << r.out;
}

// ------------------------------------------------------------- batches

// The copies of a node are flushed to disk in batches of at most 256 files,
// once per batch, not once per file; the directories are not read again per
// copy either.
TEST_F(StaticRerun, CopiesAreFlushedOncePerBatch) {
    if (std::string why = strace_unusable(); !why.empty()) GTEST_SKIP() << why;
    write_ctl();
    std::string flow;
    const int files = 600;
    for (int i = 0; i < files; ++i) {
        std::string name = path("files/f" + std::to_string(i));
        write_file(name, "file " + std::to_string(i));
        flow += "^" + name + "\r\n";
    }
    write_file(out("01180001.FLO"), flow);
    e2e::Env traced = env_;
    traced["ASAN_OPTIONS"] = "detect_leaks=0";
    std::vector<std::string> args = {"-f",
                                     "-y",
                                     "-o",
                                     path("trace"),
                                     "-e",
                                     "trace=syncfs,fsync,getdents64",
                                     e2e::tote_binary(),
                                     "2:280/1",
                                     "dest"};
    e2e::RunResult r = e2e::run_program("/usr/bin/strace", args, traced, path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(list_dir(dest()).size(), size_t(files));
    std::ifstream in(path("trace"));
    int syncfs = 0, fsync = 0, listings = 0;
    std::string flushes; // the flushes counted, for the failure message
    for (std::string line; std::getline(in, line);) {
        if (line.find("syncfs(") != std::string::npos) ++syncfs;
        if (line.find("getdents64(") != std::string::npos) ++listings;
        // The log's own flushes are the log's business.
        if (line.find("fsync(") != std::string::npos &&
            line.find("tote.log") == std::string::npos) {
            ++fsync;
            if (flushes.size() < 2000) flushes += line + "\n";
        }
    }
    EXPECT_EQ(syncfs, 3); // 256 + 256 + 88
    // The destination directory once per batch and the rewritten flow
    // file: nowhere near one per file.
    EXPECT_LT(fsync, 10) << flushes;
    // Nor is the destination read again for every copy that comes into it.
    EXPECT_LT(listings, 100);
}

} // namespace
