// Helpers for end-to-end tests: a temporary directory per test, running the
// built tote binary in it, and small file helpers.
//
// Typical use:
//   class StaticE2e : public e2e::TempDirTest {};
//   TEST_F(StaticE2e, Something) {
//     write_file(path("tote.ctl"), "Mode Static\n...");
//     e2e::RunResult r = run({"2:280/1", "in"});
//     EXPECT_EQ(r.status, 0);
//     EXPECT_EQ(r.out, e2e::banner() + "...");
//   }
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace e2e {

namespace fs = std::filesystem;

// Outcome of one run of the binary.
struct RunResult {
    int status = -1; // exit status (0-255), or 128 + signal when killed
    std::string out; // everything written to standard output
    std::string err; // everything written to standard error
    bool timed_out = false;
};

// Environment of a run: name -> value. Only these variables are set; the
// binary inherits nothing else from the test process.
using Env = std::map<std::string, std::string>;

// The environment tests start from: the time zone set, nothing else.
inline Env default_env() {
    return Env{{"TZ", "UTC0"}};
}

// Path of the binary under test.
inline std::string tote_binary() {
    return TOTE_BINARY;
}

// Source tree root (for fixtures kept in the repository).
inline std::string source_dir() {
    return TOTE_SOURCE_DIR;
}

// Runs `program` with `args` (argv[1..]) in directory `cwd` with exactly the
// environment `env`, standard input from /dev/null. Kills it after
// `timeout_s` seconds.
inline RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                             const Env& env, const std::string& cwd, int timeout_s = 60) {
    RunResult r;
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return r;
    }
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : env)
        env_strings.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return r;
    }
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    while (open_count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            r.timed_out = true;
            break;
        }
        int n = poll(fds, 2, static_cast<int>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus))
        r.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        r.status = 128 + WTERMSIG(wstatus);
    return r;
}

// Runs the tote binary.
inline RunResult run_tote(const std::vector<std::string>& args, const Env& env = default_env(),
                          const std::string& cwd = "") {
    return run_program(tote_binary(), args, env, cwd);
}

// Runs tote as the user nobody (permission failures that root would not
// see), with `args`, in `cwd` with exactly the environment `env`.
inline RunResult run_as_nobody(const Env& env, const std::string& cwd,
                               const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                    tote_binary()};
    all.insert(all.end(), args.begin(), args.end());
    return run_program("/usr/bin/setpriv", all, env, cwd);
}

// Runs `program` on a pseudo-terminal (output post-processing off, so the
// bytes are as written) and returns what it wrote and its exit status.
inline RunResult run_program_on_terminal(std::string program, const std::vector<std::string>& args,
                                         const Env& env, const std::string& cwd) {
    RunResult r;
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : env)
        env_strings.push_back(name + "=" + value);
    std::vector<char*> argv{program.data()}, envp;
    std::vector<std::string> copies(args);
    for (auto& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return r;
    if (pid == 0) {
        termios t{};
        tcgetattr(1, &t);
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tcsetattr(1, TCSANOW, &t);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    char buf[4096];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break; // EIO once the child has gone
        r.out.append(buf, static_cast<size_t>(n));
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// Runs tote on a pseudo-terminal, as run_program_on_terminal.
inline RunResult run_on_terminal(const std::vector<std::string>& args, const Env& env,
                                 const std::string& cwd) {
    return run_program_on_terminal(tote_binary(), args, env, cwd);
}

// Whole content of a file ("" when it cannot be read).
inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes (replaces) a file with exactly these bytes, creating missing parent
// directories.
inline void write_file(const fs::path& p, const std::string& content) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) ADD_FAILURE() << "cannot write " << p;
}

// Whether a file or directory exists.
inline bool exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Names in a directory, sorted ("" entries never; empty when missing).
inline std::vector<std::string> list_dir(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Contents of every file in a directory.
inline std::multiset<std::string> contents(const fs::path& dir) {
    std::multiset<std::string> all;
    for (const auto& name : list_dir(dir))
        all.insert(read_file(dir / name));
    return all;
}

// The three banner lines every run starts with (plain output, no terminal).
inline std::string banner() {
    return "Tote; Version 1.10 [Linux]\n"
           "Copyright (c) 2026 The Tote developers\n"
           "\n";
}

// The console text of a run (not on a terminal): the banner, then one
// "%c %s\n" per report.
inline std::string console(const std::vector<std::string>& reports) {
    std::string text = banner();
    for (const auto& r : reports)
        text += r + "\n";
    return text;
}

// The report lines of a run's console output (after the banner), each
// without its leading CR and its line end.
inline std::vector<std::string> reports(const std::string& out) {
    std::vector<std::string> lines;
    std::string rest = out.substr(std::min(out.size(), banner().size()));
    std::istringstream in(rest);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '\r') line.erase(0, 1);
        lines.push_back(line);
    }
    return lines;
}

// The console line that starts a node.
inline std::string scanning(const std::string& address, const std::string& dest) {
    return "- Scanning " + address + " => " + dest + "\n";
}

// The console lines of one node without outbound mail.
inline std::string no_mail(const std::string& address, const std::string& dest) {
    return scanning(address, dest) + "  No outbound mail\n";
}

// Report lines as a terminal gets them: each line of `lines` starts with a CR.
inline std::string tty(const std::string& lines) {
    std::string out;
    bool start = true;
    for (char c : lines) {
        if (start) out += '\r';
        out += c;
        start = c == '\n';
    }
    return out;
}

// The usage text (after the banner) of a command-line error.
inline std::string usage() {
    return "Usage:  Tote [-c config] z:n/n.p@dom [z:n.n.p@dom ...] destdir\n"
           "Moves all mail/attaches for the given addresses to a nominated directory.\n";
}

// Replaces the time of every log line ("c hh:mm:ss  text") by "HH:MM:SS", so
// that logs can be compared as whole texts.
inline std::string mask_log_times(const std::string& log) {
    std::string out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() >= 12 && line[1] == ' ' && line[4] == ':' && line[7] == ':' &&
            line[10] == ' ' && line[11] == ' ')
            line = line.substr(0, 2) + "HH:MM:SS" + line.substr(10);
        out += line;
        out += '\n';
    }
    return out;
}

// The day header the log gets for local date `t` (TZ of the test process).
inline std::string day_header(std::time_t t) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[80];
    std::snprintf(buf, sizeof buf, "\n----------  %-3s %02d %-3s %02d, Tote 1.10 [Linux]\n",
                  days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon], tm.tm_year % 100);
    return buf;
}

// A fresh temporary directory for each test, removed afterwards. Runs happen
// in it by default.
class TempDirTest : public ::TempDirTest {
  protected:
    TempDirTest() : ::TempDirTest("tote-e2e") {}

    void SetUp() override {
        root_ = temp_.root();
        top_ = root_;
        env_ = default_env();
    }

    // Absolute path of `rel` inside the temporary directory.
    std::string path(const std::string& rel = "") const {
        return rel.empty() ? root_.string() : (root_ / rel).string();
    }

    // Runs tote in the temporary directory (or `cwd`) with env_.
    RunResult run(const std::vector<std::string>& args, const std::string& cwd = "") {
        return run_tote(args, env_, cwd.empty() ? root_.string() : cwd);
    }

    // Starts a fresh tree of its own for one case of a table: path() and
    // run() work in it until the next call.
    void use_case_dir(int n) {
        root_ = top_ / ("case" + std::to_string(n));
        fs::create_directories(root_);
    }

    // Runs tote with `args` under strace, killed at the `when`th call of
    // `call`, in the temporary directory with `env`.
    RunResult run_killed_at(const std::string& call, int when, const std::vector<std::string>& args,
                            const Env& env) {
        std::vector<std::string> traced = {
            "-o", "/dev/null", "-e", "inject=" + call + ":signal=KILL:when=" + std::to_string(when),
            tote_binary()};
        traced.insert(traced.end(), args.begin(), args.end());
        return run_program("/usr/bin/strace", traced, env, path());
    }

    // Why strace cannot serve a test here, or "" when it can.
    std::string strace_unusable() {
        if (access("/usr/bin/strace", X_OK) != 0) return "strace is not installed";
        if (run_program("/usr/bin/strace", {"-o", "/dev/null", "/bin/true"}, env_, path()).status !=
            0)
            return "strace cannot trace here";
        return "";
    }

    // Readies env_ for runs under strace: why they cannot be made
    // (strace_unusable), else "" with the leak checker off, which cannot
    // run traced.
    std::string ready_traced() {
        std::string why = strace_unusable();
        if (why.empty()) env_["ASAN_OPTIONS"] = "detect_leaks=0";
        return why;
    }

    fs::path root_;
    fs::path top_; // the temporary directory itself
    Env env_;      // environment of run(); tests may change it
};

} // namespace e2e
