#include "sys/host.h"

#include "sys/error.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/sysinfo.h>
#include <unistd.h>

const char* sys_getenv(const char* name) {
    return std::getenv(name);
}

uint32_t sys_process_id() {
    return uint32_t(getpid());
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

// Console text bound for a file or a pipe is held here and written in
// pieces of this size at most; a terminal gets every piece as it comes.
constexpr size_t CONSOLE_HOLD = 16384;
char console_held[CONSOLE_HOLD];
size_t console_held_length = 0;
bool console_holds = false;

} // namespace

int sys_stdout_write(const char* text, size_t length) {
    if (!console_holds) return write_all(1, text, length);
    if (length > CONSOLE_HOLD - console_held_length && sys_stdout_flush() != 0) return -1;
    if (length >= CONSOLE_HOLD) return write_all(1, text, length);
    std::memcpy(console_held + console_held_length, text, length);
    console_held_length += length;
    return 0;
}

int sys_stdout_flush() {
    const size_t length = console_held_length;
    console_held_length = 0;
    return length ? write_all(1, console_held, length) : 0;
}

int sys_stderr_write(const char* text, size_t length) {
    // What went to standard output before comes before it.
    sys_stdout_flush();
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
    // Text for a file or a pipe is held and written in larger pieces (at
    // the latest when the program ends); a terminal sees each line at once.
    static bool flush_at_exit = false;
    console_holds = isatty(1) != 1;
    if (console_holds && !flush_at_exit)
        flush_at_exit = std::atexit([] { sys_stdout_flush(); }) == 0;
    if (!flush_at_exit) console_holds = false;
}

bool sys_stdout_is_terminal() {
    return isatty(1) == 1;
}

std::string sys_host_name() {
    char buffer[256] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) return "";
    std::string name(buffer);
    for (char& c : name)
        if (c <= ' ' || c > '~') c = '_';
    return name;
}

namespace {

// The first line of a small file under /proc, without its line end; "" when
// it cannot be read.
std::string proc_line(const char* path) {
    std::string line;
    if (FILE* f = std::fopen(path, "re")) {
        char buffer[1024];
        if (std::fgets(buffer, sizeof buffer, f) != nullptr) line = buffer;
        std::fclose(f);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

// The fields of /proc/PID/stat after the command name (which may hold
// blanks and parentheses): the state is the first; "" when unreadable.
std::string proc_stat_tail(uint32_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    std::string line = proc_line(path);
    size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) return "";
    return line.substr(close + 2);
}

} // namespace

std::string sys_boot_id() {
    std::string id = proc_line("/proc/sys/kernel/random/boot_id");
    for (char c : id)
        if (c <= ' ' || c > '~') return "";
    return id;
}

std::string sys_pid_space() {
    char target[128];
    ssize_t n = readlink("/proc/self/ns/pid", target, sizeof target - 1);
    if (n <= 0) return "";
    target[n] = '\0';
    // "pid:[4026531836]"
    const char* open = std::strchr(target, '[');
    const char* close = open ? std::strchr(open, ']') : nullptr;
    if (!open || !close || close == open + 1) return "";
    std::string digits(open + 1, close);
    if (digits.find_first_not_of("0123456789") != std::string::npos) return "";
    return digits;
}

std::string sys_process_start(uint32_t pid) {
    // The start time is the 20th field after the command name.
    std::string tail = proc_stat_tail(pid);
    size_t at = 0;
    for (int field = 1; field < 20 && at != std::string::npos; ++field) {
        at = tail.find(' ', at);
        if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos || at >= tail.size()) return "";
    std::string start = tail.substr(at, tail.find(' ', at) - at);
    if (start.empty() || start.find_first_not_of("0123456789") != std::string::npos) return "";
    return start;
}

bool sys_process_gone(uint32_t pid) {
    if (pid == 0 || pid > uint32_t(INT32_MAX)) return false;
    if (kill(pid_t(pid), 0) != 0) return errno == ESRCH;
    std::string tail = proc_stat_tail(pid);
    return !tail.empty() && (tail[0] == 'Z' || tail[0] == 'X');
}

bool sys_other_process_gone(uint64_t pid) {
    return pid != 0 && pid <= 0xFFFFFFFFu && uint32_t(pid) != sys_process_id() &&
           sys_process_gone(uint32_t(pid));
}
