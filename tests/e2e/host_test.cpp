// How the program meets its host, seen from outside: path forms, names found
// without regard to case, system error texts in reports, files held by a
// second process, what reaches the disk before a source goes, the clock and
// the time zone, and the console streams.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "e2e/e2e_util.h"
#include "e2e/netmail_util.h"

namespace {

using e2e::no_mail;
using e2e::scanning;

using e2e::banner;
using e2e::read_file;
using e2e::reports;
using e2e::RunResult;
using e2e::usage;
using e2e::write_file;
namespace fs = std::filesystem;

// Own address in the fidonet domain: the base outbound directory holds the
// zone-2 nodes, so 2:280/2 queues in outbound/01180002.*.
const char* const CTL = "Address 2:280/5@fidonet\n"
                        "Mode Static\n"
                        "Outpath fidonet outbound\n";

const char* const FLOW = "outbound/01180002.FLO";

// A second process that holds `file` open with an flock of kind `op`
// (LOCK_EX or LOCK_SH) until it is ended.
class Holder {
  public:
    Holder(const std::string& file, int op) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            int fd = open(file.c_str(), O_RDWR);
            char ok = fd >= 0 && flock(fd, op | LOCK_NB) == 0 ? '1' : '0';
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char ok = '0';
        held_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == '1';
        close(ready[0]);
    }
    ~Holder() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool held() const { return held_; }

  private:
    pid_t pid_ = -1;
    bool held_ = false;
};

// Runs tote with standard output on a pseudo-terminal (output post-processing
// off, so the bytes are as written) and standard error on a pipe.
RunResult run_with_terminal_stdout(const std::vector<std::string>& args, const e2e::Env& env,
                                   const std::string& cwd) {
    RunResult r;
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return r;
    termios t{};
    tcgetattr(slave, &t);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(slave, TCSANOW, &t);
    int err_pipe[2];
    if (pipe(err_pipe) != 0) return r;
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : env)
        env_strings.push_back(name + "=" + value);
    std::string program = e2e::tote_binary();
    std::vector<std::string> copies(args);
    std::vector<char*> argv{program.data()}, envp;
    for (auto& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(slave, 1);
        dup2(err_pipe[1], 2);
        close(master);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(slave);
    close(err_pipe[1]);
    char buf[4096];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break; // EIO once the child has gone
        r.out.append(buf, static_cast<size_t>(n));
    }
    for (;;) {
        ssize_t n = read(err_pipe[0], buf, sizeof buf);
        if (n <= 0) break;
        r.err.append(buf, static_cast<size_t>(n));
    }
    close(master);
    close(err_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

bool have_setpriv() {
    return access("/usr/bin/setpriv", X_OK) == 0;
}

class HostE2e : public e2e::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        fs::create_directory(path("outbound"));
    }

    // Runs tote as nobody, with the temporary directory open to every user.
    RunResult run_as_nobody(const std::vector<std::string>& args) {
        fs::permissions(root_, fs::perms::all, fs::perm_options::add);
        return e2e::run_as_nobody(env_, path(), args);
    }
};

using HostPaths = HostE2e;
using HostNames = HostE2e;
using HostErrors = HostE2e;
using HostSharing = HostE2e;
using HostDurability = HostE2e;
using HostClock = HostE2e;
using HostStreams = HostE2e;

// ------------------------------------------------------------------- paths

TEST_F(HostPaths, DestinationForms) {
    write_file(path("tote.ctl"), CTL);
    fs::create_directory(path("in"));
    struct Case {
        const char* name;
        std::string arg;
        std::string shown;   // the destination as the reports show it
        std::string created; // the directory that must exist afterwards
    };
    const Case cases[] = {
        {"a leading double slash is the root", "/" + path("in"), path("in"), path("in")},
        {"repeated separators collapse", "in//a///b", path("in/a/b"), path("in/a/b")},
        {"backslashes are separators", "in\\c\\d", path("in/c/d"), path("in/c/d")},
        {"a final full stop is dropped", "in/.", path("in"), path("in")},
        {"a full stop component is dropped", "in/./e", path("in/e"), path("in/e")},
        {"dot-dot drops the component before it", "in/f/../g", path("in/g"), path("in/g")},
        {"a drive prefix is an ordinary component", "c:\\out", path("c:/out"), path("c:/out")},
        {"a trailing separator is kept", "in/h/", path("in/h/"), path("in/h")},
        {"a name ending with a full stop is a name", "in/x.", path("in/x."), path("in/x.")},
        {"the root itself", "/", "/", "/"},
        {"a name beginning with a full stop is a name", "in/.git", path("in/.git"),
         path("in/.git")},
        {"three full stops are a name", "in/...", path("in/..."), path("in/...")},
        {"dot-dot and more is a name", "in/..x", path("in/..x"), path("in/..x")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run({"2:280/1", c.arg});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, banner() + no_mail("2:280/1", c.shown));
        EXPECT_TRUE(fs::is_directory(c.created));
    }
    for (const char* bad : {"/..", "in/../../../../../../../../../../../../../../../.."}) {
        SCOPED_TRACE(bad);
        RunResult r = run({"2:280/1", bad});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, banner() + "Invalid destination " + bad + ": above the root directory\n" +
                             usage());
    }
}

TEST_F(HostPaths, DirectoriesBeginningWithAFullStopAreOrdinary) {
    // ~/.fido/outb: the outbound, the files its flow file lists, the log and
    // the destination all lie below a directory whose name begins with a
    // full stop, and so does the outbound's own name in a second tree.
    write_file(path(".fido/tote.ctl"), "Address 2:280/5@fidonet\nMode Static\n"
                                       "Outpath fidonet " +
                                           path(".fido/outb") +
                                           "\n"
                                           "Outpath othernet " +
                                           path(".fido/.other") +
                                           "\n"
                                           "Log " +
                                           path(".fido/log/tote.log") + "\n");
    fs::create_directories(path(".fido/log"));
    write_file(path(".fido/outb/01180002.OUT"), "pkt");
    write_file(path(".fido/files/a.zip"), "a");
    write_file(path(".fido/outb/01180002.FLO"), "^" + path(".fido/files/a.zip") + "\r\n");
    write_file(path(".fido/.other.003/00640007.OUT"), "other");
    RunResult r = run({"-k", "-c", ".fido/tote.ctl", "2:280/2", "3:100/7@othernet", "in/.x"});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::vector<std::string> got = reports(r.out);
    ASSERT_EQ(got.size(), 9u) << r.out;
    EXPECT_EQ(got[0], "- Scanning 2:280/2 => " + path("in/.x"));
    EXPECT_EQ(got[1], "> Copied " + path(".fido/files/a.zip") + " => " + path("in/.x/a.zip") +
                          " (1 bytes)");
    EXPECT_EQ(got[4], "> File " + path(".fido/files/a.zip") + " Deleted");
    EXPECT_EQ(got[6], "- Scanning 3:100/7@othernet => " + path("in/.x"));
    EXPECT_EQ(e2e::contents(path("in/.x")), (std::multiset<std::string>{"a", "other", "pkt"}));
    EXPECT_EQ(e2e::list_dir(path(".fido/outb")), std::vector<std::string>{});
    EXPECT_FALSE(e2e::exists(path(".fido/files/a.zip")));
    EXPECT_NE(read_file(path(".fido/log/tote.log")).find("Copied " + path(".fido/files/a.zip")),
              std::string::npos);
}

TEST_F(HostPaths, DestinationThatIsAFileIsNoDirectory) {
    write_file(path("tote.ctl"), CTL);
    write_file(path("afile"), "x");
    RunResult r = run({"2:280/1", "afile"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner() + "Invalid destination afile: not a directory\n" + usage());
    EXPECT_EQ(read_file(path("afile")), "x");
}

TEST_F(HostPaths, DestinationFoundInAnotherCase) {
    // An existing directory that differs only in case is the destination;
    // no second one is made, and copies land in it.
    write_file(path("tote.ctl"), CTL);
    fs::create_directory(path("in"));
    write_file(path("data.zip"), "zip");
    write_file(path(FLOW), path("data.zip") + "\r\n");
    RunResult r = run({"2:280/2", "IN"});
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> lines = reports(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0], "- Scanning 2:280/2 => " + path("IN"));
    EXPECT_EQ(lines[1],
              "> Copied " + path("data.zip") + " => " + path("IN/data.zip") + " (3 bytes)");
    EXPECT_FALSE(e2e::exists(path("IN")));
    EXPECT_EQ(read_file(path("in/data.zip")), "zip");
}

TEST_F(HostPaths, BackslashesInConfigurationPathsAreSeparators) {
    // The configuration's name, from -c or TOTECTL, and a Log path that is
    // kept as written, take backslashes as separators.
    write_file(path("sub/my.ctl"), std::string(CTL) + "Log .logs\\tote.log\n");
    fs::create_directory(path(".logs"));
    RunResult r = run({"-c", "sub\\my.ctl", "2:280/1", "in"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, banner() + no_mail("2:280/1", path("in")));
    std::string log = e2e::mask_log_times(read_file(path(".logs/tote.log")));
    EXPECT_EQ(log.substr(log.find('\n', 1) + 1),
              "- HH:MM:SS  Scanning 2:280/1 => " + path("in") + "\n");
    EXPECT_EQ(e2e::list_dir(path()), (std::vector<std::string>{".logs", "in", "outbound", "sub"}));

    env_["TOTECTL"] = "sub\\my.ctl";
    r = run({"2:280/1", "in"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner() + no_mail("2:280/1", path("in")));

    // The message names the file as it was given.
    r = run({"-c", "nosub\\my.ctl", "2:280/1", "in"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, banner() + "Ctl file 'nosub\\my.ctl' - path not found\n");
}

TEST_F(HostPaths, NetmailPathKeepsItsEscapedSemicolonAndTakesItsHostForm) {
    // "\;" is a ";" of the value; the path is relative to the current
    // directory, with backslashes as separators and "c:" a plain directory.
    fs::create_directories(path("c:/net;mail"));
    netmail::Msg m;
    write_file(path("c:/net;mail/2.msg"), netmail::msg_image(m));
    write_file(path("tote.ctl"), "Mode Dynamic\nAddress 2:280/5\nOutpath Msg c:\\net\\;mail\n");
    RunResult r = run({"2:280/1", "in"});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::vector<std::string> lines = reports(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[3], "> Msg #2 marked SENT");

    // After two backslashes the ";" starts a comment: the area is "c:/a/".
    fs::create_directories(path("c:/a"));
    write_file(path("tote.ctl"), "Mode Dynamic\nAddress 2:280/5\nOutpath Msg c:\\a\\\\;b\n");
    r = run({"2:280/1", "in"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, banner() + no_mail("2:280/1", path("in")));
}

// ---------------------------------------------------------- names and case

TEST_F(HostNames, ConfigurationFileFoundInAnotherCase) {
    write_file(path("TOTE.CTL"), CTL);
    RunResult r = run({"2:280/1", "in"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner() + no_mail("2:280/1", path("in")));

    write_file(path("Sub/My.Ctl"), CTL);
    r = run({"-c", "sub/my.ctl", "2:280/1", "in"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner() + no_mail("2:280/1", path("in")));

    // The message names the file as it was given.
    r = run({"-c", "SUB/none.ctl", "2:280/1", "in"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, banner() + "Ctl file 'SUB/none.ctl' - file not found\n");
}

TEST_F(HostNames, ListedFileFoundInAnotherCaseKeepsItsListedName) {
    // The copy is found under its other spelling and written under the base
    // name as listed, with the source's data, write time and permission bits.
    write_file(path("tote.ctl"), CTL);
    write_file(path("files/report.txt"), "twelve bytes");
    fs::permissions(path("files/report.txt"),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}}; // 9 Sep 2001
    ASSERT_EQ(utimensat(AT_FDCWD, path("files/report.txt").c_str(), times, 0), 0);
    write_file(path(FLOW), path("FILES/Report.TXT") + "\r\n");
    RunResult r = run({"2:280/2", "in"});
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> lines = reports(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[1], "> Copied " + path("FILES/Report.TXT") + " => " + path("in/Report.TXT") +
                            " (12 bytes)");
    EXPECT_EQ(e2e::list_dir(path("in")), std::vector<std::string>{"Report.TXT"});
    EXPECT_EQ(read_file(path("in/Report.TXT")), "twelve bytes");
    struct stat st {};
    ASSERT_EQ(stat(path("in/Report.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(path("files/report.txt")), "twelve bytes") << "a plain line is sent, kept";
}

TEST_F(HostNames, SentFilesListedInAnotherCaseAreTruncatedAndDeleted) {
    // The listed spelling finds the file; the emptied file keeps the name it
    // has on disk.
    write_file(path("tote.ctl"), CTL);
    write_file(path("files/trunc.zip"), "aaa");
    write_file(path("files/del.zip"), "bbb");
    write_file(path(FLOW),
               "#" + path("FILES/TRUNC.ZIP") + "\r\n^" + path("files/DEL.ZIP") + "\r\n");
    RunResult r = run({"2:280/2", "in"});
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> lines = reports(r.out);
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "> File " + path("FILES/TRUNC.ZIP") + " Truncated"),
        lines.end())
        << r.out;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "> File " + path("files/DEL.ZIP") + " Deleted"),
              lines.end())
        << r.out;
    EXPECT_EQ(e2e::list_dir(path("files")), std::vector<std::string>{"trunc.zip"});
    EXPECT_EQ(read_file(path("files/trunc.zip")), "");
    EXPECT_EQ(e2e::list_dir(path("in")), (std::vector<std::string>{"DEL.ZIP", "TRUNC.ZIP"}));
    EXPECT_FALSE(e2e::exists(path(FLOW)));
}

TEST_F(HostNames, OnlyRegularFilesAreQueued) {
    // A pipe, a socket and a hidden name under a packet's name are not mail;
    // a symbolic link to a packet is.
    write_file(path("tote.ctl"), CTL);
    ASSERT_EQ(mkfifo(path("outbound/01180002.OUT").c_str(), 0644), 0);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock = path("outbound/01180002.CUT");
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(s);
    write_file(path("outbound/.01180002.HUT"), "hidden");
    RunResult r = run({"2:280/2", "in"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner() + no_mail("2:280/2", path("in")));

    write_file(path("elsewhere/packet"), "pkt");
    ASSERT_EQ(symlink(path("elsewhere/packet").c_str(), path("outbound/01180003.OUT").c_str()), 0);
    r = run({"2:280/3", "in"});
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> lines = reports(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[1].substr(0, 9), "> Copied ") << r.out;
    ASSERT_EQ(e2e::list_dir(path("in")).size(), 1u);
    EXPECT_EQ(read_file(path("in") + "/" + e2e::list_dir(path("in"))[0]), "pkt");
}

// ------------------------------------------------------ system error texts

TEST_F(HostErrors, FailedCopiesShowTheirText) {
    write_file(path("tote.ctl"), CTL);
    write_file(path("afile"), "x");
    fs::create_directory(path("adir"));
    ASSERT_EQ(symlink("loop", path("loop").c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    write_file(path("taken.zip"), "new");
    write_file(path("in/TAKEN.ZIP"), "old");
    struct Case {
        const char* name;
        std::string source; // as listed, relative to the temporary directory
        const char* text;
    };
    const Case cases[] = {
        {"missing file in an existing directory", "gone.zip", "file not found"},
        {"missing directory on the way", "nodir/gone.zip", "path not found"},
        {"a file on the way", "afile/gone.zip", "path not found"},
        {"a symbolic link loop", "loop", "path not found"},
        {"a directory", "adir", "access denied"},
        {"a pipe", "fifo", "access denied"},
        {"target there in another case", "taken.zip", "file exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path(FLOW), path(c.source) + "\r\n");
        RunResult r = run({"2:280/2", "in"});
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 3);
        std::string base = c.source.substr(c.source.rfind('/') + 1);
        const std::vector<std::string> lines = reports(r.out);
        ASSERT_GE(lines.size(), 2u) << r.out;
        EXPECT_EQ(lines[1], "? Failed copy " + path(c.source) + " => " + path("in/" + base) + " (" +
                                c.text + ")");
        // The line stays queued.
        EXPECT_EQ(read_file(path(FLOW)), path(c.source) + "\r\n");
    }
    EXPECT_EQ(read_file(path("in/TAKEN.ZIP")), "old");
    EXPECT_EQ(e2e::list_dir(path("in")), std::vector<std::string>{"TAKEN.ZIP"})
        << "no partial or temporary file is left";
}

TEST_F(HostErrors, PermissionFailuresAreAccessDenied) {
    if (!have_setpriv()) GTEST_SKIP() << "setpriv is missing";
    write_file(path("tote.ctl"), CTL);
    write_file(path("secret.zip"), "s");
    fs::permissions(path("secret.zip"), fs::perms::owner_read | fs::perms::owner_write);
    write_file(path(FLOW), path("secret.zip") + "\r\n");
    fs::permissions(path("outbound"), fs::perms::all);
    fs::permissions(path(FLOW), fs::perms::all);
    RunResult r = run_as_nobody({"2:280/2", "in"});
    if (r.status == 127) GTEST_SKIP() << "cannot run as nobody: " << r.err;
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    const std::vector<std::string> lines = reports(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[1], "? Failed copy " + path("secret.zip") + " => " + path("in/secret.zip") +
                            " (access denied)");

    // A configuration file nobody may read.
    write_file(path("closed.ctl"), CTL);
    fs::permissions(path("closed.ctl"), fs::perms::owner_read | fs::perms::owner_write);
    r = run_as_nobody({"-c", "closed.ctl", "2:280/2", "in"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, banner() + "Ctl file 'closed.ctl' - access denied\n");

    // A log that cannot be created in a directory nobody may write to.
    fs::create_directory(path("logs"));
    fs::permissions(path("logs"),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    write_file(path("tote.ctl"), std::string(CTL) + "Log logs/tote.log\n");
    fs::permissions(path("tote.ctl"), fs::perms::all);
    r = run_as_nobody({"2:280/1", "in"});
    EXPECT_EQ(r.status, 249);
    EXPECT_EQ(r.out, banner() + scanning("2:280/1", path("in")));
    std::string err = e2e::mask_log_times(r.err);
    ASSERT_EQ(err.substr(0, 13), "\n----------  ") << err;
    EXPECT_EQ(err.substr(err.find('\n', 1) + 1),
              "- HH:MM:SS  Scanning 2:280/1 => " + path("in") +
                  "\n! Can't create log file (error 5: access denied)\n");
}

// Runs tote with a small file system of its own mounted at `mount_point`
// (read-only when `read_only`), in a mount namespace that ends with the run.
// Standard error ends with a listing of what the file system holds then.
RunResult run_on_small_file_system(const std::string& mount_point, bool read_only,
                                   const std::vector<std::string>& args, const e2e::Env& env,
                                   const std::string& cwd) {
    std::string script = "mount -t tmpfs -o size=64k" + std::string(read_only ? ",ro" : "") +
                         " tmpfs \"$0\" || exit 99; \"$@\"; rc=$?; echo LISTING >&2; "
                         "ls -A \"$0\" >&2; exit $rc";
    std::vector<std::string> all = {"-m", "/bin/sh", "-c", script, mount_point, e2e::tote_binary()};
    all.insert(all.end(), args.begin(), args.end());
    return e2e::run_program("/usr/bin/unshare", all, env, cwd);
}

TEST_F(HostErrors, FullAndReadOnlyFileSystems) {
    write_file(path("tote.ctl"), CTL);
    fs::create_directory(path("in"));
    write_file(path("big.bin"), std::string(200 * 1024, 'b'));
    write_file(path(FLOW), path("big.bin") + "\r\n");
    // A full disk: the disk-full text, and nothing of
    // the cut copy stays behind.
    RunResult r = run_on_small_file_system(path("in"), false, {"2:280/2", "in"}, env_, path());
    if (r.status == 99 || r.status == 127 || r.status == 1)
        GTEST_SKIP() << "cannot mount a file system here: " << r.out << r.err;
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    std::vector<std::string> lines = reports(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[1],
              "? Failed copy " + path("big.bin") + " => " + path("in/big.bin") + " (disk full)");
    EXPECT_EQ(r.err.substr(r.err.find("LISTING\n")), "LISTING\n");
    EXPECT_EQ(read_file(path(FLOW)), path("big.bin") + "\r\n");

    // A read-only file system: the write-protect text, for a copy and for a
    // destination that cannot be made.
    write_file(path("small.bin"), "s");
    write_file(path(FLOW), path("small.bin") + "\r\n");
    r = run_on_small_file_system(path("in"), true, {"2:280/2", "in"}, env_, path());
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    lines = reports(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[1], "? Failed copy " + path("small.bin") + " => " + path("in/small.bin") +
                            " (write protect error)");
    r = run_on_small_file_system(path("in"), true, {"2:280/2", "in/sub"}, env_, path());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, banner() + "Invalid destination in/sub: cannot be created\n" + usage());
}

TEST_F(HostErrors, ReadOnlyMessageIsLockedEvenForRoot) {
    // The read-only attribute holds for every user: a message file without
    // write bits can only be opened for reading, which makes it a locked
    // message. It is not sent, not marked and not killed.
    fs::create_directory(path("netmail"));
    write_file(path("tote.ctl"),
               "Mode Dynamic\nAddress 2:280/5\nOutpath Msg " + path("netmail") + "\n");
    netmail::Msg sent;
    netmail::Msg kill;
    kill.attr = netmail::PVT | netmail::LOCAL | netmail::KILL;
    write_file(path("netmail/2.msg"), netmail::msg_image(sent));
    write_file(path("netmail/3.msg"), netmail::msg_image(kill));
    for (const char* name : {"netmail/2.msg", "netmail/3.msg"})
        fs::permissions(path(name),
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::string before2 = read_file(path("netmail/2.msg"));
    const std::string before3 = read_file(path("netmail/3.msg"));
    RunResult r = run({"2:280/1", "in"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, banner() + scanning("2:280/1", path("in")));
    EXPECT_EQ(read_file(path("netmail/2.msg")), before2);
    EXPECT_EQ(read_file(path("netmail/3.msg")), before3);
    EXPECT_EQ(e2e::list_dir(path("in")), std::vector<std::string>{});
    EXPECT_EQ(e2e::list_dir(path("netmail")), (std::vector<std::string>{"2.msg", "3.msg"}));
}

TEST_F(HostErrors, MemoryExhaustedEndsWithThePanicText) {
    // Under an address-space limit, a message text larger than the limit
    // cannot be held: the program ends with the PANIC text on standard error
    // and status 254, before it has touched the node.
    const std::string limit = "ulimit -v 30000 && exec \"$0\" \"$@\"";
    RunResult probe = e2e::run_program("/bin/sh", {"-c", limit, e2e::tote_binary()}, env_, path());
    if (probe.status != 1 || probe.out != banner() + usage())
        GTEST_SKIP() << "the program cannot start under the limit (sanitizers?)";
    fs::create_directory(path("netmail"));
    write_file(path("tote.ctl"),
               "Mode Dynamic\nAddress 2:280/5\nOutpath Msg " + path("netmail") + "\n");
    netmail::Msg m;
    m.text = std::string(60 << 20, 'x');
    write_file(path("netmail/2.msg"), netmail::msg_image(m));
    RunResult r = e2e::run_program("/bin/sh", {"-c", limit, e2e::tote_binary(), "2:280/1", "in"},
                                   env_, path());
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.out, banner() + scanning("2:280/1", path("in")));
    EXPECT_EQ(r.err, "\r\nPANIC:MEMOVF System memory exhausted\r\n");
    EXPECT_EQ(e2e::list_dir(path()),
              (std::vector<std::string>{"in", "netmail", "outbound", "tote.ctl"}))
        << "no busy flag or packet is left";
    EXPECT_EQ(fs::file_size(path("netmail/2.msg")), 190u + (60u << 20) + 1u);
}

// ---------------------------------------------------- files held elsewhere

TEST_F(HostSharing, LogHeldByAnotherProcess) {
    // Any other writer holds the log against this program; a reader does not.
    write_file(path("tote.ctl"), std::string(CTL) + "Log tote.log\n");
    for (int op : {LOCK_EX, LOCK_SH}) {
        SCOPED_TRACE(op == LOCK_EX ? "exclusive" : "shared");
        write_file(path("tote.log"), "old\n");
        Holder holder(path("tote.log"), op);
        ASSERT_TRUE(holder.held());
        RunResult r = run({"2:280/1", "in"});
        EXPECT_EQ(r.status, 249);
        EXPECT_EQ(r.out, banner() + scanning("2:280/1", path("in")));
        std::string err = e2e::mask_log_times(r.err);
        EXPECT_EQ(err.substr(err.find('\n', 1) + 1),
                  "- HH:MM:SS  Scanning 2:280/1 => " + path("in") +
                      "\n! Can't open log file (error 32: sharing violation)\n");
        EXPECT_EQ(read_file(path("tote.log")), "old\n");
    }
    // A reader: the file is open elsewhere without a lock.
    write_file(path("tote.log"), "old\n");
    int reader = open(path("tote.log").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    RunResult r = run({"2:280/1", "in"});
    close(reader);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string log = e2e::mask_log_times(read_file(path("tote.log")));
    EXPECT_EQ(log.substr(log.find('\n', 5) + 1),
              "- HH:MM:SS  Scanning 2:280/1 => " + path("in") + "\n");
}

TEST_F(HostSharing, ConfigurationHeldByAWriterIsStillRead) {
    write_file(path("tote.ctl"), CTL);
    Holder holder(path("tote.ctl"), LOCK_EX);
    ASSERT_TRUE(holder.held());
    RunResult r = run({"2:280/1", "in"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner() + no_mail("2:280/1", path("in")));
}

TEST_F(HostSharing, MessageHeldByAWriterThatDeniesWritersIsLeftAlone) {
    // Another program writing message 2 denies other writers: it can only be
    // read, so it counts as locked this run. Message 3, open elsewhere by a
    // writer that shares it, is sent as usual.
    fs::create_directory(path("netmail"));
    write_file(path("tote.ctl"),
               "Mode Dynamic\nAddress 2:280/5\nOutpath Msg " + path("netmail") + "\n");
    write_file(path("netmail/2.msg"), netmail::msg_image(netmail::Msg{}));
    write_file(path("netmail/3.msg"), netmail::msg_image(netmail::Msg{}));
    const std::string before = read_file(path("netmail/2.msg"));
    RunResult r;
    {
        Holder exclusive(path("netmail/2.msg"), LOCK_EX);
        Holder shared(path("netmail/3.msg"), LOCK_SH);
        ASSERT_TRUE(exclusive.held() && shared.held());
        r = run({"2:280/1", "in"});
    }
    EXPECT_EQ(r.status, 0) << r.out;
    const std::vector<std::string> lines = reports(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "> Msg #3 marked SENT") << r.out;
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.find("Msg #2") != std::string::npos; }),
        0)
        << r.out;
    EXPECT_EQ(read_file(path("netmail/2.msg")), before);
    EXPECT_TRUE(netmail::parse_msg(read_file(path("netmail/3.msg"))).attr & netmail::SENT);
}

TEST_F(HostSharing, TaskNumberNamesTheDynamicBusyFlag) {
    if (std::string why = strace_unusable(); !why.empty()) GTEST_SKIP() << why;
    fs::create_directory(path("netmail"));
    write_file(path("tote.ctl"),
               "Mode Dynamic\nAddress 2:280/5\nOutpath Msg " + path("netmail") + "\n");
    struct Case {
        const char* task; // nullptr: no TASK
        const char* suffix;
    };
    const Case cases[] = {
        {nullptr, "00"}, {"", "00"},     {"abc", "00"},   {"12abc", "12"},
        {"7", "07"},     {"100", "100"}, {"65536", "00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.task ? c.task : "(none)");
        write_file(path("netmail/2.msg"), netmail::msg_image(netmail::Msg{}));
        fs::remove_all(path("in"));
        env_ = e2e::default_env();
        if (c.task) env_["TASK"] = c.task;
        env_["ASAN_OPTIONS"] = "detect_leaks=0"; // the leak checker cannot run traced
        RunResult r = e2e::run_program("/usr/bin/strace",
                                       {"-f", "-qq", "-e", "trace=openat,linkat,unlink,unlinkat",
                                        "-o", path("trace"), e2e::tote_binary(), "2:280/1", "in"},
                                       env_, path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::string trace = read_file(path("trace"));
        const std::string flag = path("netmail/7159565e.`") + c.suffix + "\"";
        size_t made = trace.find(flag + ", AT_SYMLINK_FOLLOW) = 0");
        EXPECT_NE(made, std::string::npos) << trace;
        EXPECT_NE(trace.find(flag, made + flag.size()), std::string::npos) << "removed again";
        EXPECT_FALSE(e2e::exists(path("netmail/7159565e.`" + std::string(c.suffix))));
        fs::remove(path("trace"));
    }
}

// -------------------------------------------------------------- durability

TEST_F(HostDurability, CopyIsDurableUnderItsNameBeforeTheSourceGoes) {
    // The copy's data and its directory entry reach the disk before the
    // sent packet is deleted from the outbound.
    if (std::string why = strace_unusable(); !why.empty()) GTEST_SKIP() << why;
    write_file(path("tote.ctl"), CTL);
    write_file(path("outbound/01180002.OUT"), "pkt");
    fs::create_directory(path("in"));
    env_["ASAN_OPTIONS"] = "detect_leaks=0"; // the leak checker cannot run traced
    RunResult r = e2e::run_program("/usr/bin/strace",
                                   {"-f", "-qq", "-y", "-e",
                                    "trace=fsync,fdatasync,rename,renameat,renameat2,link,linkat,"
                                    "unlink,unlinkat",
                                    "-o", path("trace"), e2e::tote_binary(), "2:280/2", "in"},
                                   env_, path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string trace = read_file(path("trace"));
    // The copy gets its name in the destination: from its hidden name, or
    // from none at all where the file system writes files without a name.
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(trace, m,
                          std::regex("renameat2\\([^\n]*\"" + path("in/.") + "|linkat\\([^\n]*<" +
                                     path("in") + ">, \"[0-9a-f]{8}\\.PKT\"")))
        << trace;
    size_t placed = size_t(m.position(0));
    std::string after = trace.substr(placed);
    ASSERT_TRUE(std::regex_search(after, m, std::regex("fsync\\([0-9]+<" + path("in") + ">\\)")))
        << trace;
    size_t dir_synced = placed + size_t(m.position(0));
    size_t source_gone = trace.find("unlink", placed);
    ASSERT_NE(source_gone, std::string::npos) << trace;
    EXPECT_LT(dir_synced, source_gone) << trace;
}

TEST_F(HostDurability, FilesCopiedTogetherAreDurableBeforeAnySourceGoes) {
    // The files a flow file lists share one sync of the destination, which
    // comes after the last of them has its name and before any is deleted.
    if (std::string why = strace_unusable(); !why.empty()) GTEST_SKIP() << why;
    write_file(path("tote.ctl"), CTL);
    write_file(path("files/a.zip"), "a");
    write_file(path("files/b.zip"), "b");
    write_file(path(FLOW), "^" + path("files/a.zip") + "\r\n^" + path("files/b.zip") + "\r\n");
    fs::create_directory(path("in"));
    env_["ASAN_OPTIONS"] = "detect_leaks=0"; // the leak checker cannot run traced
    RunResult r =
        e2e::run_program("/usr/bin/strace",
                         {"-f", "-qq", "-y", "-e", "trace=fsync,renameat2,link,linkat,unlink", "-o",
                          path("trace"), e2e::tote_binary(), "2:280/2", "in"},
                         env_, path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(path("in/a.zip")), "a");
    EXPECT_EQ(read_file(path("in/b.zip")), "b");
    std::string trace = read_file(path("trace"));
    // (named from its hidden name, or from none, in the open destination)
    size_t by_path = trace.rfind("\"" + path("in/b.zip") + "\"");
    size_t in_dir = trace.rfind("<" + path("in") + ">, \"b.zip\"");
    size_t last_placed = by_path == std::string::npos  ? in_dir
                         : in_dir == std::string::npos ? by_path
                                                       : std::max(by_path, in_dir);
    ASSERT_NE(last_placed, std::string::npos) << trace;
    size_t synced = trace.find("fsync(", last_placed);
    ASSERT_NE(synced, std::string::npos) << trace;
    EXPECT_NE(trace.substr(synced, trace.find('\n', synced) - synced).find("<" + path("in") + ">"),
              std::string::npos)
        << trace;
    size_t first_gone = trace.find("unlink(\"" + path("files/"));
    ASSERT_NE(first_gone, std::string::npos) << trace;
    EXPECT_LT(synced, first_gone) << trace;
}

// ----------------------------------------------------- clock and time zone

// Local calendar fields of `t` in time zone `zone`.
std::tm local_in(const std::string& zone, std::time_t t) {
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", zone.c_str(), 1);
    tzset();
    std::tm tm{};
    localtime_r(&t, &tm);
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    return tm;
}

// Day number of a local date (1 January 1970 is 719529).
int64_t day_number(const std::tm& tm) {
    int64_t m = tm.tm_mon + 1 + 9, y = tm.tm_year + 1900 + 399 + m / 12, r = m % 12;
    return 365 * y + y / 4 - (y / 100 - y / 400) + (153 * r + 2) / 5 + tm.tm_mday - 146037;
}

TEST_F(HostClock, NewMessageIsStampedInTheLocalTimeOfTheZone) {
    // A file that did not go over is queued again in a new message: its date
    // text and stamp are the local time, and its identifier counts seconds
    // from 22 December 1969 in local time plus the zone's daylight offset,
    // all year, times 16.
    const std::string zone = "EST5EDT";
    env_["TZ"] = zone;
    fs::create_directory(path("netmail"));
    write_file(path("tote.ctl"),
               "Mode Dynamic\nAddress 2:280/5\nOutpath Msg " + path("netmail") + "\n");
    netmail::Msg m;
    m.attr = netmail::PVT | netmail::LOCAL | netmail::FILE_ATT | netmail::KILL;
    m.subject = path("none.zip");
    write_file(path("netmail/2.msg"), netmail::msg_image(m));
    std::time_t before = std::time(nullptr);
    RunResult r = run({"2:280/1", "in"});
    std::time_t after = std::time(nullptr);
    EXPECT_EQ(r.status, 3) << r.out;
    const std::vector<std::string> stored = e2e::list_dir(path("netmail"));
    ASSERT_EQ(stored.size(), 1u) << r.out;
    netmail::Msg n = netmail::parse_msg(read_file(path("netmail/" + stored[0])));
    ASSERT_EQ(n.subject, path("none.zip"));
    size_t at = n.text.find("\x01MSGID: 2:280/5 ");
    ASSERT_NE(at, std::string::npos) << n.text;
    uint32_t id = uint32_t(std::stoul(n.text.substr(at + 16), nullptr, 16));

    bool matched = false;
    for (std::time_t t = before; t <= after && !matched; ++t) {
        std::tm tm = local_in(zone, t);
        static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        char text[32];
        std::snprintf(text, sizeof text, "%02d %s %02d  %02d:%02d:%02d", tm.tm_mday,
                      months[tm.tm_mon], tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
        uint32_t date =
            uint32_t((tm.tm_year + 1900 - 1980) * 512 + (tm.tm_mon + 1) * 32 + tm.tm_mday);
        uint32_t time = uint32_t(tm.tm_hour * 2048 + tm.tm_min * 32 + tm.tm_sec / 2);
        // Days since 22 December 1969 of the local date.
        const int64_t local_days = day_number(tm) - 719519;
        uint32_t seconds =
            uint32_t(local_days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec + 14400);
        matched = n.date == text && n.written == (date | time << 16) && id == seconds * 16u;
    }
    EXPECT_TRUE(matched) << n.date << " " << std::hex << n.written << " " << id;
}

TEST_F(HostClock, QuotedTimeZoneIsTheZoneBetweenTheQuotes) {
    // The log's day and time are those of the zone inside the quotes, 13
    // hours east of UTC (not UTC, which the bare quoted text would give).
    env_["TZ"] = "\"AUD-13\"";
    write_file(path("tote.ctl"), std::string(CTL) + "Log tote.log\n");
    std::time_t before = std::time(nullptr);
    RunResult r = run({"2:280/1", "in"});
    std::time_t after = std::time(nullptr);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string log = read_file(path("tote.log"));
    bool matched = false;
    for (std::time_t t = before; t <= after && !matched; ++t) {
        std::tm tm = local_in("AUD-13", t);
        static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        char expected[160];
        std::snprintf(expected, sizeof expected,
                      "\n----------  %s %02d %s %02d, Tote 1.10 [Linux]\n- %2d:%02d:%02d  ",
                      days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon], tm.tm_year % 100, tm.tm_hour,
                      tm.tm_min, tm.tm_sec);
        matched = log == expected + std::string("Scanning 2:280/1 => ") + path("in") + "\n";
    }
    EXPECT_TRUE(matched) << log;
}

TEST_F(HostClock, PacketNamesFollowTheLocalDayAndTimerTicks) {
    // A packet's new name: the local day number in the top 11 bits, the PC
    // timer ticks since local midnight in the low 21. The zone is 13 hours
    // east, so that its date is not the UTC date for half of every day.
    const std::string zone = "AUD-13";
    env_["TZ"] = zone;
    write_file(path("tote.ctl"), CTL);
    write_file(path("outbound/01180002.OUT"), "pkt");
    std::time_t before = std::time(nullptr);
    RunResult r = run({"2:280/2", "in"});
    std::time_t after = std::time(nullptr);
    EXPECT_EQ(r.status, 0) << r.out;
    const std::vector<std::string> names = e2e::list_dir(path("in"));
    ASSERT_EQ(names.size(), 1u) << r.out;
    ASSERT_EQ(names[0].size(), 12u);
    EXPECT_EQ(names[0].substr(8), ".PKT");
    EXPECT_EQ(names[0].find_first_not_of("0123456789abcdef"), 8u) << names[0];
    const uint32_t value = uint32_t(std::stoul(names[0].substr(0, 8), nullptr, 16));
    auto ticks = [](const std::tm& tm, int hundredths) {
        uint64_t centis =
            (uint64_t(tm.tm_hour) * 3600 + tm.tm_min * 60 + tm.tm_sec) * 100 + uint64_t(hundredths);
        return uint32_t(centis * 1193180 / 6553600);
    };
    bool matched = false;
    for (std::time_t t = before; t <= after && !matched; ++t) {
        std::tm tm = local_in(zone, t);
        uint32_t day = uint32_t(day_number(tm) & 2047);
        uint32_t low = value & 0x1FFFFF;
        matched = value >> 21 == day && low >= ticks(tm, 0) && low <= ticks(tm, 99);
    }
    EXPECT_TRUE(matched) << names[0];
}

TEST_F(HostClock, WithoutTzTheSystemZoneHolds) {
    // TZ unset or empty: the local time is that of the system's zone, here
    // made 13 hours east of UTC in a mount namespace of the run's own, and
    // the message identifier counts UTC seconds (the zone's offset at
    // start-up taken off the local time).
    const std::string zone_file = "/usr/share/zoneinfo/Etc/GMT-13";
    if (!e2e::exists(zone_file)) GTEST_SKIP() << "no " << zone_file;
    fs::create_directory(path("netmail"));
    write_file(path("tote.ctl"), "Mode Dynamic\nAddress 2:280/5\nOutpath Msg " + path("netmail") +
                                     "\nLog tote.log\n");
    const std::pair<const char*, e2e::Env> cases[] = {
        {"not set", {}}, {"empty", {{"TZ", ""}}}, {"empty between quotes", {{"TZ", "\"\""}}}};
    for (const auto& [name, env] : cases) {
        SCOPED_TRACE(name);
        fs::remove_all(path("netmail"));
        fs::remove(path("tote.log"));
        fs::create_directory(path("netmail"));
        netmail::Msg m;
        m.attr = netmail::PVT | netmail::LOCAL | netmail::FILE_ATT | netmail::KILL;
        m.subject = path("none.zip");
        write_file(path("netmail/2.msg"), netmail::msg_image(m));
        std::time_t before = std::time(nullptr);
        RunResult r = e2e::run_program(
            "/usr/bin/unshare",
            {"-m", "/bin/sh", "-c", "mount --bind \"$0\" /etc/localtime || exit 99; exec \"$@\"",
             zone_file, e2e::tote_binary(), "2:280/1", "in"},
            env, path());
        std::time_t after = std::time(nullptr);
        if (r.status == 99 || r.status == 127 || r.err.find("unshare") != std::string::npos)
            GTEST_SKIP() << "cannot mount here: " << r.err;
        EXPECT_EQ(r.status, 3) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        const std::vector<std::string> stored = e2e::list_dir(path("netmail"));
        ASSERT_EQ(stored.size(), 1u) << r.out;
        netmail::Msg n = netmail::parse_msg(read_file(path("netmail/" + stored[0])));
        size_t at = n.text.find("\x01MSGID: 2:280/5 ");
        ASSERT_NE(at, std::string::npos) << n.text;
        uint32_t id = uint32_t(std::stoul(n.text.substr(at + 16), nullptr, 16));
        const std::string log = read_file(path("tote.log"));
        bool matched = false;
        for (std::time_t t = before; t <= after && !matched; ++t) {
            std::tm tm = local_in("UTC-13", t);
            static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
            static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
            char text[32], header[80];
            std::snprintf(text, sizeof text, "%02d %s %02d  %02d:%02d:%02d", tm.tm_mday,
                          months[tm.tm_mon], tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
            std::snprintf(header, sizeof header,
                          "\n----------  %s %02d %s %02d, Tote 1.10 [Linux]\n", days[tm.tm_wday],
                          tm.tm_mday, months[tm.tm_mon], tm.tm_year % 100);
            const int64_t local_days = day_number(tm) - 719519;
            uint32_t seconds = uint32_t(local_days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 +
                                        tm.tm_sec - 13 * 3600);
            matched = n.date == text && id == seconds * 16u && log.rfind(header, 0) == 0;
        }
        EXPECT_TRUE(matched) << n.date << " " << std::hex << id << "\n" << log;
    }
}

// --------------------------------------------------------- console streams

TEST_F(HostStreams, ConsoleThatCannotBeWrittenDoesNotStopTheWork) {
    write_file(path("tote.ctl"), std::string(CTL) + "Log tote.log\n");
    write_file(path("outbound/01180002.OUT"), "pkt");
    RunResult r = e2e::run_program(
        "/bin/sh", {"-c", "exec \"$0\" \"$@\" >/dev/full", e2e::tote_binary(), "2:280/2", "in"},
        env_, path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(e2e::list_dir(path("in")).size(), 1u);
    EXPECT_EQ(e2e::list_dir(path("outbound")), std::vector<std::string>{});
    EXPECT_NE(read_file(path("tote.log")).find("Scanning 2:280/2 => " + path("in")),
              std::string::npos);
}

TEST_F(HostStreams, ColoursOnlyOnTheTerminalStream) {
    const std::string bright = "\x1b[1m", alert = "\x1b[1;31m", reset = "\x1b[0m";
    write_file(path("tote.ctl"), CTL);
    write_file(path("outbound/01180002.OUT"), "pkt");
    write_file(path("outbound/01180002.BSY"), "");
    env_.erase("TERM"); // no TERM at all still allows colours

    // '?' in the alert colour, the next node's lines plain again.
    RunResult r = run_with_terminal_stdout({"2:280/2", "2:280/3", "in"}, env_, path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, bright + banner() + reset + e2e::tty(scanning("2:280/2", path("in"))) + alert +
                         "\r? Skipped locked node 2:280/2\n" + reset +
                         e2e::tty(no_mail("2:280/3", path("in"))));
    EXPECT_EQ(r.err, "");

    // Standard error stays plain while the console has colours.

    write_file(path("tote.ctl"), std::string(CTL) + "Log nodir/tote.log\n");
    r = run_with_terminal_stdout({"2:280/1", "in"}, env_, path());
    EXPECT_EQ(r.status, 249);
    EXPECT_EQ(r.out, bright + banner() + reset + e2e::tty(scanning("2:280/1", path("in"))));
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n! Can't create log file (error 3: path not found)\n"),
              std::string::npos)
        << r.err;
}

TEST_F(HostStreams, ClosedConsoleStreamsLendTheirNumbersToNoFile) {
    // With standard output and error closed, the log opened later must not
    // receive the console's lines. (On a file system without change
    // notification, so that nothing else happens to take the numbers first.)
    fs::create_directory(path("ram"));
    const std::string script =
        "mount -t ramfs ramfs \"$0\" || exit 99; cd \"$0\" && mkdir outbound && "
        "printf pkt > outbound/01180002.OUT && "
        "printf 'Address 2:280/5@fidonet\\nMode Static\\nOutpath fidonet outbound\\nLog "
        "tote.log\\n'"
        " > tote.ctl && \"$@\" >&- 2>&-; rc=$?; cat tote.log; exit $rc";
    RunResult r = e2e::run_program(
        "/usr/bin/unshare",
        {"-m", "/bin/sh", "-c", script, path("ram"), e2e::tote_binary(), "2:280/2", "in"}, env_,
        path());
    if (r.status == 99 || r.status == 127 || r.err.find("unshare") != std::string::npos)
        GTEST_SKIP() << "cannot mount a file system here: " << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    std::string log = e2e::mask_log_times(r.out);
    EXPECT_EQ(log.find('\r'), std::string::npos) << log;
    ASSERT_EQ(log.substr(0, 13), "\n----------  ") << log;
    log = log.substr(log.find('\n', 1) + 1);
    EXPECT_TRUE(
        std::regex_match(log, std::regex("- HH:MM:SS  Scanning 2:280/2 => " + path("ram/in") +
                                         "\n> HH:MM:SS  Copied [^\n]*\n"
                                         "> HH:MM:SS  File [^\n]* Deleted\n")))
        << log;
}

TEST_F(HostStreams, LogOnAStreamIsWrittenOn) {
    // A log that is a pipe (here standard error) has no end to move to; its
    // lines are written all the same.
    write_file(path("tote.ctl"), std::string(CTL) + "Log /dev/stderr\n");
    RunResult r = run({"2:280/1", "in"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner() + no_mail("2:280/1", path("in")));
    std::string err = e2e::mask_log_times(r.err);
    ASSERT_EQ(err.substr(0, 13), "\n----------  ") << err;
    EXPECT_EQ(err.substr(err.find('\n', 1) + 1),
              "- HH:MM:SS  Scanning 2:280/1 => " + path("in") + "\n");
}

} // namespace
