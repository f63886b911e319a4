#include "sys/host.h"

#include "sys/error.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

const char* sys_getenv(const char* name) {
    return std::getenv(name);
}

uint32_t sys_process_id() {
    return uint32_t(getpid());
}

bool sys_process_exists(uint32_t pid) {
    if (pid == 0 || pid > 0x7FFFFFFF) return false;
    // A process of another user answers EPERM, and exists all the same.
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

int sys_current_dir(std::string& out) {
    char buffer[4096];
    if (getcwd(buffer, sizeof buffer) == nullptr) return sys_fail_errno();
    out = buffer;
    return 0;
}

int sys_set_current_dir(const char* path) {
    if (chdir(path) != 0) return sys_fail_errno(path);
    return 0;
}

uint64_t sys_free_memory() {
    if (FILE* f = std::fopen("/proc/meminfo", "re")) {
        char line[256];
        unsigned long long kib = 0;
        bool found = false;
        while (std::fgets(line, sizeof line, f) != nullptr) {
            if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
                found = true;
                break;
            }
        }
        std::fclose(f);
        if (found) return uint64_t(kib) * 1024u;
    }
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return 0;
    return uint64_t(info.freeram) * info.mem_unit;
}

namespace {

int write_all(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sys_fail_errno(nullptr, true);
        }
        text += n;
        length -= size_t(n);
    }
    return 0;
}

} // namespace

int sys_stdout_write(const char* text, size_t length) {
    return write_all(1, text, length);
}

int sys_stderr_write(const char* text, size_t length) {
    return write_all(2, text, length);
}

void sys_console_init() {
    std::signal(SIGPIPE, SIG_IGN);
    // A write past a file size limit fails like any other write, so that the
    // step that made it can undo its work, instead of ending the program in
    // the middle of it (a half-made packet, a node left locked).
    std::signal(SIGXFSZ, SIG_IGN);
    // A standard stream that was closed is given /dev/null. Otherwise the
    // next file opened (the log, a packet, a flow file) would take its
    // number, and console text or a PANIC text would be written into it.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
}

bool sys_stdout_is_terminal() {
    return isatty(1) == 1;
}
