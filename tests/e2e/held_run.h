// A run of tote held at a chosen point of its work: strace stops it (SIGSTOP)
// right after the first given call that touches a given file, the test does
// what it wants meanwhile, then lets the run go on and collects its end.
//
// Typical use:
//   e2e::HeldRun first({"2:280/1", dest}, env, cwd, "openat", flag, trace);
//   ASSERT_TRUE(first.wait_stopped());
//   ... a second run ...
//   e2e::RunResult r = first.finish();
#pragma once

#include "e2e/e2e_util.h"

namespace e2e {

// A tote run under strace, stopped by a signal the tracer sends it at the
// first `call` that touches `file` (the call itself is made).
class HeldRun {
  public:
    HeldRun(const std::vector<std::string>& args, const Env& env, const std::string& cwd,
            const std::string& call, const std::string& file, const std::string& trace)
        : trace_(trace) {
        std::vector<std::string> all = {"/usr/bin/strace",
                                        "-o",
                                        trace,
                                        "-P",
                                        file,
                                        "-e",
                                        "inject=" + call + ":signal=STOP:when=1",
                                        tote_binary()};
        all.insert(all.end(), args.begin(), args.end());
        out_ = trace + ".out";
        std::vector<std::string> env_strings;
        for (const auto& [name, value] : env)
            env_strings.push_back(name + "=" + value);
        std::vector<char*> argv, envp;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_strings)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        tracer_ = fork();
        if (tracer_ == 0) {
            int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int null_fd = open("/dev/null", O_RDONLY);
            dup2(null_fd, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            if (chdir(cwd.c_str()) != 0) _exit(126);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    }

    ~HeldRun() {
        if (tracer_ > 0) finish();
    }

    // Waits until the run is stopped; false when it ended first.
    bool wait_stopped() {
        for (int i = 0; i < 600; ++i) {
            if (read_file(trace_).find("--- stopped by SIGSTOP ---") != std::string::npos) {
                std::string children = read_file("/proc/" + std::to_string(tracer_) + "/task/" +
                                                 std::to_string(tracer_) + "/children");
                tote_ = std::atoi(children.c_str());
                return tote_ > 0;
            }
            int status = 0;
            if (waitpid(tracer_, &status, WNOHANG) == tracer_) {
                tracer_ = -1;
                return false;
            }
            usleep(100000);
        }
        return false;
    }

    // Kills the stopped run (SIGKILL) and waits for its end.
    RunResult kill_run() {
        if (tote_ > 0) kill(tote_, SIGKILL);
        tote_ = -1;
        return finish();
    }

    // Lets the run go on and waits for its end: its status and console text.
    RunResult finish() {
        RunResult r;
        if (tote_ > 0) kill(tote_, SIGCONT);
        tote_ = -1;
        if (tracer_ > 0) {
            int status = 0;
            while (waitpid(tracer_, &status, 0) < 0 && errno == EINTR) {
            }
            r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            tracer_ = -1;
        }
        r.out = read_file(out_);
        return r;
    }

  private:
    std::string trace_, out_;
    pid_t tracer_ = -1;
    pid_t tote_ = -1;
};

} // namespace e2e
