// The progress of a long copy: shown on a terminal only, as one line of per
// cent, bytes and rate that the next report writes over; never in a pipe, a
// file, a quiet run or the log.
#include <regex>

#include "e2e/e2e_util.h"

namespace {

namespace fs = std::filesystem;
using e2e::read_file;
using e2e::write_file;

// A copy made slow without a clock: strace holds the first copy call of the
// data (the kernel's copy call, or the first read where the file system has
// none) for 1.5 seconds, more than the second after which a copy shows its
// progress.
class CopyProgressE2e : public e2e::TempDirTest {
  protected:
    void SetUp() override {
        e2e::TempDirTest::SetUp();
        write_file(path("tote.ctl"), "Address 2:280/5@fidonet\nMode Static\nOutpath fidonet " +
                                         path("outb") + "\nLog " + path("tote.log") + "\n");
        write_file(path("big.lzh"), std::string(3u << 20, 'z'));
        write_file(path("outb/01180001.FLO"), path("big.lzh") + "\r\n");
        // The leak checker of a sanitized build cannot work under ptrace.
        env_["ASAN_OPTIONS"] = "detect_leaks=0";
    }
    std::vector<std::string> traced(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"-o", "/dev/null", "-e",
                                        "inject=copy_file_range:delay_exit=1500000:when=1",
                                        e2e::tote_binary()};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    std::string copied() {
        return "> Copied " + path("big.lzh") + " => " + path("dest/big.lzh") + " (3145728 bytes)";
    }
};

TEST_F(CopyProgressE2e, SlowCopyShowsItsProgressOnATerminalAndNowhereElse) {
    if (std::string why = strace_unusable(); !why.empty()) GTEST_SKIP() << why;

    // Standard output a pipe: the plain report lines only, and the log holds
    // no trace of a progress line either.
    e2e::RunResult piped =
        e2e::run_program("/usr/bin/strace", traced({"2:280/1", "dest"}), env_, path());
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, e2e::console({"- Scanning 2:280/1 => " + path("dest"), copied(),
                                       "> File " + path("outb/01180001.FLO") + " Deleted"}));
    std::string log = read_file(path("tote.log"));
    EXPECT_EQ(log.find('%'), std::string::npos) << log;
    EXPECT_EQ(log.find('\r'), std::string::npos) << log;

    // A terminal: a line with per cent, bytes and rate, no line end, blanked
    // at the end of the copy, then written over by the report's CR.
    fs::remove_all(path("dest"));
    write_file(path("outb/01180001.FLO"), path("big.lzh") + "\r\n");
    e2e::RunResult tty =
        e2e::run_program_on_terminal("/usr/bin/strace", traced({"2:280/1", "dest"}), env_, path());
    EXPECT_EQ(tty.status, 0);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        tty.out, m,
        std::regex("\r(   33%  1048576 of 3145728 bytes  [0-9]+\\.[0-9] [kM]B/s)"
                   "((\\r +[0-9]+%  [0-9]+ of 3145728 bytes  [0-9]+\\.[0-9] [kM]B/s *)*)"
                   "\\r( +)\\r" +
                   std::regex_replace(copied(), std::regex("[.()?]"), "\\$&") + "\n")))
        << tty.out;
    // The blanks cover the longest line shown.
    EXPECT_GE(m[4].length(), m[1].length());
    log = read_file(path("tote.log"));
    EXPECT_EQ(log.find('%'), std::string::npos) << log;

    // -q: a terminal, but quiet: nothing but what a quiet run shows.
    fs::remove_all(path("dest"));
    write_file(path("outb/01180001.FLO"), path("big.lzh") + "\r\n");
    e2e::RunResult quiet = e2e::run_program_on_terminal(
        "/usr/bin/strace", traced({"-q", "2:280/1", "dest"}), env_, path());
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
}

} // namespace
