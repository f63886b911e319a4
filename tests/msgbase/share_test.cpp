// Shared file access: byte-range locks against a second process, the
// deadline clock and whole-block transfers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/e2e_util.h"
#include "msgbase/share.h"
#include "sys/error.h"
#include "sys/file.h"

namespace {

using Clock = std::chrono::steady_clock;

// Checks that what began at `start` took between `at_least` and `below` seconds.
void expect_took(Clock::time_point start, double at_least, double below) {
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(took, at_least);
    EXPECT_LT(took, below);
}

// A second process that holds a write lock on [offset, offset + length) of
// `path` (a classic fcntl lock, as other programs take them) for `hold_ms`.
class LockHolder {
  public:
    LockHolder(const std::string& path, off_t offset, off_t length, int hold_ms) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            int fd = ::open(path.c_str(), O_RDWR);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = offset;
            fl.l_len = length;
            char ok = (fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0) ? 1 : 0;
            if (write(ready[1], &ok, 1) != 1) _exit(2);
            usleep(static_cast<useconds_t>(hold_ms) * 1000);
            _exit(0); // the lock goes with the process
        }
        close(ready[1]);
        char ok = 0;
        locked_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
        close(ready[0]);
    }
    ~LockHolder() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool locked() const { return locked_; }

  private:
    pid_t pid_ = -1;
    bool locked_ = false;
};

class Share : public e2e::TempDirTest {
  protected:
    void SetUp() override {
        e2e::TempDirTest::SetUp();
        name = path("base.dat");
        e2e::write_file(name, std::string(1000, 'b'));
        ASSERT_EQ(
            file_open(file, name.c_str(), FILE_READ_WRITE, FILE_DENY_NONE, FILE_OPEN_EXISTING), 0);
    }
    std::string name;
    SysFile file;
};

TEST_F(Share, LockAndUnlockWhenFree) {
    EXPECT_EQ(mb_lock_range(file, 0, 407), 0);
    EXPECT_EQ(mb_unlock_range(file, 0, 407), 0);
    EXPECT_EQ(mb_lock_wait(file, 10, 1, MB_WAIT_TICKS), 0);
    EXPECT_EQ(mb_unlock_range(file, 10, 1), 0);
}

TEST_F(Share, LockedRangeFailsAfterTheQuickAttempts) {
    LockHolder holder(name, 0, 1, 5000);
    ASSERT_TRUE(holder.locked());
    auto start = Clock::now();
    EXPECT_EQ(mb_lock_range(file, 0, 1), -1);
    EXPECT_EQ(last_error, SYS_ERR_ACCESS_DENIED);
    expect_took(start, 0.85, 2.0); // nine sleeps of 100 ms
    // A range beside the held one is free.
    EXPECT_EQ(mb_lock_range(file, 1, 10), 0);
    EXPECT_EQ(mb_unlock_range(file, 1, 10), 0);
}

TEST_F(Share, WaitingLockSucceedsWhenReleased) {
    LockHolder holder(name, 0, 407, 3000);
    ASSERT_TRUE(holder.locked());
    auto start = Clock::now();
    EXPECT_EQ(mb_lock_wait(file, 0, 407, MB_WAIT_TICKS), 0);
    expect_took(start, 2.5, 6.0);
    EXPECT_EQ(mb_unlock_range(file, 0, 407), 0);
}

TEST_F(Share, WaitingLockGivesUpAfterTheDeadline) {
    LockHolder holder(name, 100, 50, 20000);
    ASSERT_TRUE(holder.locked());
    auto start = Clock::now();
    EXPECT_EQ(mb_lock_wait(file, 120, 10, MB_WAIT_TICKS), -1);
    EXPECT_EQ(last_error, SYS_ERR_ACCESS_DENIED);
    expect_took(start, 8.0, 12.0);
}

TEST_F(Share, OtherFailuresDoNotWait) {
    SysFile closed;
    auto start = Clock::now();
    EXPECT_EQ(mb_lock_wait(closed, 0, 1, MB_WAIT_TICKS), -1);
    EXPECT_EQ(last_error, SYS_ERR_INVALID_HANDLE);
    expect_took(start, 0.85, 2.5);
    char buffer[4];
    EXPECT_EQ(mb_shared_read(closed, buffer, 4, MB_WAIT_TICKS), -1);
    EXPECT_EQ(mb_shared_write(closed, buffer, 4, MB_WAIT_TICKS), -1);
}

TEST_F(Share, DeadlineClock) {
    EXPECT_EQ(mb_expired(mb_deadline(0)), 1);
    EXPECT_EQ(mb_expired(mb_deadline(MB_WAIT_TICKS)), 0);
    uint32_t d = mb_deadline(5);
    usleep(80000);
    EXPECT_EQ(mb_expired(d), 1);
}

TEST_F(Share, SharedReadAndWriteIgnoreLocks) {
    LockHolder holder(name, 0, 1000, 5000);
    ASSERT_TRUE(holder.locked());
    char buffer[10];
    ASSERT_EQ(file_seek(file, 0, FILE_SEEK_SET), 0);
    EXPECT_EQ(mb_shared_read(file, buffer, 10, MB_WAIT_TICKS), 10);
    EXPECT_EQ(std::string(buffer, 10), std::string(10, 'b'));
    EXPECT_EQ(mb_shared_write(file, "xyz", 3, MB_WAIT_TICKS), 3);
    ASSERT_EQ(file_seek(file, 995, FILE_SEEK_SET), 995);
    EXPECT_EQ(mb_shared_read(file, buffer, 10, MB_WAIT_TICKS), 5); // short at the end
}

TEST_F(Share, WholeBlockTransfers) {
    std::string content(200000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 + i / 256);
    e2e::write_file(name, content);
    SysFile f;
    ASSERT_EQ(file_open(f, name.c_str(), FILE_READ_WRITE, FILE_DENY_NONE, FILE_OPEN_EXISTING), 0);

    std::vector<char> buffer(300000, 'z');
    EXPECT_EQ(mb_read_all_start(f, buffer.data(), static_cast<uint32_t>(buffer.size())), 200000);
    EXPECT_EQ(std::string(buffer.data(), 200000), content);
    EXPECT_EQ(buffer[200000], 'z');
    // A count below the file size stops there.
    EXPECT_EQ(mb_read_all_start(f, buffer.data(), 70000), 70000);
    EXPECT_EQ(mb_read_all(f, buffer.data(), 10), 10);
    EXPECT_EQ(std::string(buffer.data(), 10), content.substr(70000, 10));

    std::string shorter(70000, 'q');
    EXPECT_EQ(mb_write_all_cut(f, shorter.data(), 70000), 70000);
    f = SysFile();
    EXPECT_EQ(e2e::read_file(name), shorter);

    SysFile closed;
    EXPECT_EQ(mb_read_all(closed, buffer.data(), 10), -1);
    EXPECT_EQ(mb_write_all(closed, buffer.data(), 10), -1);
    EXPECT_EQ(mb_write_all_cut(closed, buffer.data(), 10), -1);
}

} // namespace
