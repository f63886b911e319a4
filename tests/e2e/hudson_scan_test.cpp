// A Dynamic run on a sound Hudson base that nobody writes between its scan
// and its update: under the base lock the header records are read only for
// the messages marked, since the scan found the base sound as it read it.
// Seen from outside through strace.
#include <regex>
#include <sstream>
#include <vector>

#include <unistd.h>

#include "e2e/e2e_util.h"
#include "hudson_base.h"
#include "settle.h"
#include "sys/file.h"

namespace {

namespace fs = std::filesystem;
using e2e::read_file;
using e2e::write_file;

constexpr uint8_t BOARD = 2;
constexpr int MESSAGES = 600; // several read-ahead blocks of header records
constexpr int FOR_NODE = 5;   // every 120th message is for 2:280/1

class HudsonScanE2e : public e2e::TempDirTest {
  protected:
    void SetUp() override {
        e2e::TempDirTest::SetUp();
        if (std::string why = ready_traced(); !why.empty()) GTEST_SKIP() << why;
        fs::create_directories(path("dest"));
        write_file(path("tote.ctl"), "Mode Dynamic\nAddress 2:280/5@fidonet\nOutpath Hudson " +
                                         path("base") + "\nBoard 2\nLog " + path("tote.log") +
                                         "\n");
    }

    // The base: MESSAGES messages, the first of board `first_board`, the
    // others of the netmail board.
    static hudson::Base make_base(uint8_t first_board) {
        hudson::Base b;
        hudson::Hdr h;
        for (int i = 0; i < MESSAGES; ++i) {
            h.board = i == 0 ? first_board : BOARD;
            h.dest_node = i % (MESSAGES / FOR_NODE) == 1 ? 1 : 2;
            b.add(h, "text " + std::to_string(i) + "\r");
        }
        return b;
    }

    // Waits until the base's files were last changed before the clock's
    // present tick: a run's scan then knows that no change since can go
    // unseen (the clock's ticks are a few milliseconds).
    bool settle() {
        for (const char* name :
             {"MSGINFO.BBS", "MSGIDX.BBS", "MSGHDR.BBS", "MSGTXT.BBS", "MSGTOIDX.BBS"})
            if (!settle_file(path("base/" + std::string(name)))) return false;
        return true;
    }

    // Runs tote under strace on the base: the bytes read from MSGHDR.BBS
    // once the base lock was taken.
    uint64_t header_bytes_read_under_lock() {
        e2e::RunResult r =
            e2e::run_program("/usr/bin/strace",
                             {"-f", "-y", "-e", "trace=read,pread64,fcntl", "-o", path("trace.txt"),
                              e2e::tote_binary(), "2:280/1", "dest"},
                             env_, path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::istringstream in(read_file(path("trace.txt")));
        const std::regex base_lock("F_WRLCK.*l_start=0, l_len=407");
        const std::regex header_read("read(64)?\\([0-9]+<[^>]*/MSGHDR\\.BBS>.* = ([0-9]+)$");
        bool locked = false;
        uint64_t bytes = 0;
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (std::regex_search(line, base_lock)) locked = true;
            if (locked && std::regex_search(line, m, header_read)) bytes += std::stoull(m[2]);
        }
        EXPECT_TRUE(locked);
        return bytes;
    }
};

TEST_F(HudsonScanE2e, SoundBaseIsReadUnderTheLockOnlyForTheMessagesMarked) {
    make_base(BOARD).write(path("base"));
    if (!settle()) GTEST_SKIP() << SETTLE_SKIP;
    EXPECT_EQ(header_bytes_read_under_lock(), uint64_t{FOR_NODE} * hudson::HDR);
    EXPECT_EQ(hudson::check(path("base")), std::vector<std::string>{});
    const hudson::Base after = hudson::Base::read(path("base"));
    int sent = 0;
    for (size_t i = 0; i < after.count(); ++i)
        sent += (after.header(i).net_attr & hudson::N_SENT) ? 1 : 0;
    EXPECT_EQ(sent, FOR_NODE);
}

// The scan reads no header record before the netmail board's first: the
// check under the lock reads them all.
TEST_F(HudsonScanE2e, BaseTheScanDidNotReadWholeIsReadUnderTheLock) {
    make_base(1).write(path("base"));
    if (!settle()) GTEST_SKIP() << SETTLE_SKIP;
    EXPECT_EQ(header_bytes_read_under_lock(), uint64_t{MESSAGES + FOR_NODE} * hudson::HDR);
    EXPECT_EQ(hudson::check(path("base")), std::vector<std::string>{});
}

} // namespace
