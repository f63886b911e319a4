// Whole-file locks held by a program that changes a file other programs
// append to, and whether others still have such a file open.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "sys/clock.h"
#include "sys/error.h"
#include "sys/file.h"

namespace {

// Waits for a whole-file lock are bounded as the program's other lock waits:
// 80 rounds of 100 ms.
constexpr int LOCK_WAIT_ROUNDS = 80;

} // namespace

int file_lock_whole(SysFile& file) {
    if (file.fd < 0) return sys_fail(SYS_ERR_INVALID_HANDLE);
    for (int round = 0;; ++round) {
        if (flock(file.fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return sys_fail(sys_map_errno(errno));
        if (round >= LOCK_WAIT_ROUNDS) return sys_fail(SYS_ERR_SHARING_VIOLATION);
        sys_sleep_ms(100);
    }
}

int file_unlock_whole(SysFile& file) {
    if (file.fd < 0) return sys_fail(SYS_ERR_INVALID_HANDLE);
    int r;
    do {
        r = flock(file.fd, LOCK_UN);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : sys_fail_errno();
}

int file_open_elsewhere(SysFile& file) {
    if (file.fd < 0) return sys_fail(SYS_ERR_INVALID_HANDLE);
    // A read lease is granted only while no descriptor of the file is open
    // for writing anywhere; readers (a mailer looking at a flow file) do not
    // count. It is let go at once; an open for writing by another program in
    // that moment sends this process a signal, which is kept blocked and
    // taken here, and counts as an open elsewhere. The file must be open
    // for reading only.
    sigset_t io, old;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    if (sigprocmask(SIG_BLOCK, &io, &old) != 0) return -1;
    int result;
    if (fcntl(file.fd, F_SETLEASE, F_RDLCK) == 0) {
        fcntl(file.fd, F_SETLEASE, F_UNLCK);
        result = 0;
    } else {
        result = errno == EAGAIN ? 1 : -1;
    }
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGIO) == 1 &&
        !sigismember(&old, SIGIO)) {
        struct timespec now {};
        sigtimedwait(&io, nullptr, &now);
        if (result == 0) result = 1;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return result;
}
