// The program frame seen from outside: banner, usage, configuration errors,
// the per-node reports, the destination directory and the log.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <string>
#include <vector>

#include "e2e/e2e_util.h"
#include "sys/file.h"

namespace {

using e2e::no_mail;

using e2e::banner;
using e2e::read_file;
using e2e::run_on_terminal;
using e2e::RunResult;
using e2e::usage;
using e2e::write_file;

// A valid Static configuration with an empty outbound.
const char* const STATIC_CTL =
    "Address 2:280/1\n"
    "Mode Static\n"
    "Outpath fidonet outbound\n";

// The same with the domain in the own address, so that the fidonet tree is
// the one of zone 2.
const char* const FIDONET_CTL =
    "Address 2:280/1@fidonet\n"
    "Mode Static\n"
    "Outpath fidonet outbound\n";

class FrameE2e : public e2e::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        std::filesystem::create_directory(path("outbound"));
    }

    // Runs once and checks that the run starts with the banner.
    RunResult run_checked(const std::vector<std::string>& args) {
        RunResult r = run(args);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out.substr(0, banner().size()), banner());
        return r;
    }

    // A day header for the runs in a test; they all happen within the
    // test's second, so today's header is the one before and after.
    bool is_today_header(const std::string& header, std::time_t before) {
        return header == e2e::day_header(before) || header == e2e::day_header(std::time(nullptr));
    }
};

// ---------------------------------------------------------------- usage

TEST_F(FrameE2e, CommandLineErrorsShowTheUsageWithStatus1) {
    write_file(path("tote.ctl"), STATIC_CTL);
    write_file(path("afile"), "x");
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"no arguments", {}},
        {"address only", {"2:280/1"}},
        {"destination only", {"in"}},
        {"second destination", {"2:280/1", "in", "in2"}},
        {"address that does not parse", {"1/2:3", "in"}},
        {"address with text after the net", {"2:280x", "in"}},
        {"destination starting with a digit is an address", {"2:280/1", "2out"}},
        {"destination starting with a full stop is an address", {"2:280/1", ".\\out"}},
        {"ignored options are no destination", {"2:280/1", "-x", "-s"}},
        {"-c takes the next argument whatever it is", {"2:280/1", "-c", "in"}},
        {"destination the path rules refuse", {"2:280/1", "a/../../../../../../../../.."}},
        {"destination with a hidden component", {"2:280/1", "in/.x"}},
        {"usage comes before a missing configuration", {"-c", "missing.ctl", "2:280/1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run_checked(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, banner() + usage());
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(e2e::exists(path("in"))) << "no destination made on a usage error";
}

TEST_F(FrameE2e, MissingTimeZoneEndsWithStatus250BeforeTheBanner) {
    env_.erase("TZ");
    RunResult r = run({"2:280/1", "in"});
    EXPECT_EQ(r.status, 250);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Environment variable 'TZ' is not set\r\n\teg. set TZ=EST4EDT\r\n");
}

// --------------------------------------------------------- configuration

TEST_F(FrameE2e, ConfigurationErrorsAreShownWithTheirLineAndStatus2) {
    struct Case {
        const char* name;
        std::string ctl;
        std::string message;
    };
    const Case cases[] = {
        {"unknown keyword on line 2", "Address 2:280/1\nAdress 1:2/3\n",
         "Ctl file error (2): 'Adress'\n"},
        {"line numbers count blank, comment and blank-only lines",
         "\n; comment\n  \t\nMode Static\nBogus value\n", "Ctl file error (5): 'Bogus'\n"},
        {"keyword alone", "Mode Static\nOutpathx\n", "Ctl file error (2): 'Outpathx'\n"},
        {"Outpath before any Mode", "Outpath Msg c:\\net\n", "Ctl file error (1), invalid syntax\n"},
        {"Mode that is neither", "Address 2:280/1\nMode St\n", "Ctl file error (2), invalid syntax\n"},
        {"Outpath of one word", "Mode Static\nOutpath c:\\net\n",
         "Ctl file error (2), invalid syntax\n"},
        {"unknown area format", "Mode Dynamic\nOutpath Jam c:\\net\n",
         "Ctl file error (2), invalid syntax\n"},
        {"address with net 0", "Address 2:0/1\n", "Ctl file error (1), invalid syntax\n"},
        {"address of a node number only", "Address 5\n", "Ctl file error (1), invalid syntax\n"},
        {"address that does not parse", "Address 1/2:3\n", "Ctl file error (1), invalid syntax\n"},
        {"Log without a path", "Mode Static\nLog\n", "Ctl file error (2), invalid syntax\n"},
        {"Names other than Upper or Lower", "Names Mixed\n", "Ctl file error (1), invalid syntax\n"},
        {"first wrong line ends the reading", "Mode St\nBogus\n",
         "Ctl file error (1), invalid syntax\n"},
        {"only comments and blank lines", "; nothing\n\n   ; here\n",
         "Error - no mailer format specified\n"},
        {"Static without Outpath", "Address 2:280/1\nMode Static\n",
         "Outbound/netmail directory not specified\n"},
        {"Dynamic without Outpath", "Address 2:280/1\nMode Dynamic\n",
         "Outbound/netmail directory not specified\n"},
        {"no address", "Mode Static\nOutpath fidonet outbound\n", "No node addresses specified\n"},
        {"Outpath without a value", "Outpath\n", "Ctl file error (1), invalid syntax\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("tote.ctl"), c.ctl + "Log tote.log\n");
        RunResult r = run_checked({"2:280/1", "in"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, banner() + c.message);
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(e2e::exists(path("tote.log"))) << "nothing is logged on a configuration error";
        EXPECT_FALSE(e2e::exists(path("in")));
    }
}

TEST_F(FrameE2e, AcceptedConfigurationForms) {
    const char* forms[] = {
        "address 2:280/1\nmode static\noutpath fidonet outbound\n",
        "ADDRESS 280/1\nMODE STATIC\nOUTPATH FIDONET outbound\n",
        "Address 2:280/1@fidonet ; own address\nMode Staticx\nOutpath fidonet outbound\n",
        "\tAddress\t2:280/1\nMode  Static\nOutpath   fidonet   outbound\nNames Lower\n",
        "Address 2:280/1\nMode Static\nOutpath fidonet outbound\n\x1a\nBogus line\n",
    };
    for (const char* ctl : forms) {
        SCOPED_TRACE(ctl);
        write_file(path("tote.ctl"), ctl);
        RunResult r = run_checked({"2:280/1", "in"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, banner() + no_mail("2:280/1", path("in")));
    }
    // Dynamic: whatever the (missing) netmail area gives, the configuration
    // was accepted and the node was looked at.
    const char* dynamic_forms[] = {
        "Mode Dynamic\nOutpath Squish c:\\mail\\net mail\nAddress 2:280/1\nNames upper\n",
        "Address 2:280/1\nMode Static\nOutpath fidonet outbound\nMode dynamic\nOutpath MSG x\n",
    };
    for (const char* ctl : dynamic_forms) {
        SCOPED_TRACE(ctl);
        write_file(path("tote.ctl"), ctl);
        RunResult r = run_checked({"2:280/1", "in"});
        EXPECT_NE(r.status, 2);
        std::string scanning = banner() + "\r- Scanning 2:280/1 => " + path("in") + "\n";
        EXPECT_EQ(r.out.substr(0, scanning.size()), scanning);
    }
}

TEST_F(FrameE2e, SampleConfigurationIsAccepted) {
    std::string sample = read_file(e2e::source_dir() + "/tote.ctl.sample");
    ASSERT_NE(sample.find("Outpath fidonet /var/spool/ftn/outbound\n"), std::string::npos);
    ASSERT_NE(sample.find("Log /var/log/ftn/tote.log\n"), std::string::npos);
    auto replace = [&](const std::string& from, const std::string& to) {
        sample.replace(sample.find(from), from.size(), to);
    };
    replace("/var/spool/ftn/outbound", path("outbound"));
    replace("/var/log/ftn/tote.log", path("tote.log"));
    write_file(path("sample.ctl"), sample);
    RunResult r = run_checked({"-c", "sample.ctl", "2:280/1", "in"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner() + no_mail("2:280/1", path("in")));
    EXPECT_TRUE(e2e::exists(path("tote.log")));
}

TEST_F(FrameE2e, ConfigurationFileSelection) {
    write_file(path("tote.ctl"), STATIC_CTL);
    write_file(path("b.ctl"), STATIC_CTL);
    const std::string ok = banner() + no_mail("2:280/1", path("in"));
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    const Case cases[] = {
        {"tote.ctl by default", {}, {"2:280/1", "in"}, ok, 0},
        {"TOTECTL names the file", {{"TOTECTL", "a.ctl"}}, {"2:280/1", "in"},
         banner() + "Ctl file 'a.ctl' - file not found\n", 2},
        {"empty TOTECTL means tote.ctl", {{"TOTECTL", ""}}, {"2:280/1", "in"}, ok, 0},
        {"-c overrides TOTECTL", {{"TOTECTL", "a.ctl"}}, {"-c", "b.ctl", "2:280/1", "in"}, ok, 0},
        {"-c with the name joined", {}, {"-cc.ctl", "2:280/1", "in"},
         banner() + "Ctl file 'c.ctl' - file not found\n", 2},
        {"-C in upper case", {}, {"-C", "c.ctl", "2:280/1", "in"},
         banner() + "Ctl file 'c.ctl' - file not found\n", 2},
        {"-config names 'onfig'", {}, {"-config", "2:280/1", "in"},
         banner() + "Ctl file 'onfig' - file not found\n", 2},
        {"-c as the last argument sets no name", {{"TOTECTL", "b.ctl"}}, {"2:280/1", "in", "-c"},
         ok, 0},
        {"a missing directory on the way", {}, {"-c", "nodir/x.ctl", "2:280/1", "in"},
         banner() + "Ctl file 'nodir/x.ctl' - path not found\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env_ = e2e::default_env();
        for (const auto& [k, v] : c.env) env_[k] = v;
        RunResult r = run_checked(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(FrameE2e, ConfigurationIsReadRelativeToTheCurrentDirectory) {
    write_file(path("sub/tote.ctl"), "Address 2:280/1\nMode Static\nOutpath fidonet ../outbound\n");
    RunResult r = run({"2:280/1", "in"}, path("sub"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner() + no_mail("2:280/1", path("sub/in")));
}

// ---------------------------------------------------------------- driver

TEST_F(FrameE2e, EachNodeIsScannedInOrderWithItsFormattedAddress) {
    write_file(path("tote.ctl"), STATIC_CTL);
    RunResult r = run_checked({"2:280/1@FidoNet.org", "-k", "280/2", "2:280/1.3", "280/2", "sub\\dir/"});
    EXPECT_EQ(r.status, 0);
    std::string dest = path("sub/dir/");
    EXPECT_EQ(r.out, banner() + no_mail("2:280/1@fidonet", dest) + no_mail("280/2", dest) +
                         no_mail("2:280/1.3", dest) + no_mail("280/2", dest));
    EXPECT_EQ(r.err, "");
}

TEST_F(FrameE2e, StatusIsThatOfTheLastNode) {
    write_file(path("tote.ctl"), FIDONET_CTL);
    std::string dest = path("in");
    const std::string skipped = "\r- Scanning 2:280/2@fidonet => " + dest + "\n\r? Skipped locked node 2:280/2@fidonet\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    const Case cases[] = {
        {"locked node, then one without mail", {"2:280/2@fidonet", "2:280/3@fidonet", "in"},
         skipped + no_mail("2:280/3@fidonet", dest), 0},
        {"node without mail, then a locked one", {"2:280/3@fidonet", "2:280/2@fidonet", "in"},
         no_mail("2:280/3@fidonet", dest) + skipped, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("outbound/01180002.OUT"), "packet");
        write_file(path("outbound/01180002.BSY"), "");
        RunResult r = run_checked(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, banner() + c.out);
    }
}

TEST_F(FrameE2e, AnAddressGivenTwiceIsProcessedTwice) {
    write_file(path("tote.ctl"), FIDONET_CTL);
    write_file(path("outbound/01180002.OUT"), "packet");
    RunResult r = run_checked({"2:280/2@fidonet", "2:280/2@fidonet", "in"});
    EXPECT_EQ(r.status, 0);
    // The first pass moves the packet; the second finds the queue empty.
    std::string first = "\r- Scanning 2:280/2@fidonet => " + path("in") + "\n";
    ASSERT_EQ(r.out.substr(0, banner().size() + first.size()), banner() + first);
    std::string tail = no_mail("2:280/2@fidonet", path("in"));
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    EXPECT_EQ(e2e::list_dir(path("in")).size(), 1u);
    EXPECT_FALSE(e2e::exists(path("outbound/01180002.OUT")));
}

TEST_F(FrameE2e, AClosedConsoleDoesNotStopTheRun) {
    write_file(path("tote.ctl"), FIDONET_CTL);
    write_file(path("outbound/01180002.OUT"), "packet");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);  // nobody reads the console
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(fds[1], 1);
        if (chdir(path().c_str()) != 0) _exit(126);
        char tz[] = "TZ=UTC0";
        char* envp[] = {tz, nullptr};
        std::string program = e2e::tote_binary();
        char a1[] = "2:280/2@fidonet", a2[] = "in";
        char* argv[] = {program.data(), a1, a2, nullptr};
        execve(program.c_str(), argv, envp);
        _exit(127);
    }
    close(fds[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(e2e::list_dir(path("in")).size(), 1u);
    EXPECT_EQ(e2e::list_dir(path("outbound")), std::vector<std::string>{});
}

TEST_F(FrameE2e, ScanFailureEndsOnlyItsNode) {
    // Dynamic model with a netmail area that does not exist: the scan fails
    // without a report and its status is the run's when the node is last.
    write_file(path("tote.ctl"), "Address 2:280/1\nMode Dynamic\nOutpath Msg netmail\n");
    RunResult r = run_checked({"2:280/2", "2:280/3", "in"});
    EXPECT_EQ(r.status, 251);
    EXPECT_EQ(r.out, banner() + "\r- Scanning 2:280/2 => " + path("in") + "\n\r- Scanning 2:280/3 => " +
                         path("in") + "\n");
}

TEST_F(FrameE2e, AbsoluteDestinationIsTakenAsAPath) {
    write_file(path("tote.ctl"), STATIC_CTL);
    RunResult r = run_checked({"2:280/1", path("x/./y/../in")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner() + no_mail("2:280/1", path("x/in")));
}

TEST_F(FrameE2e, DestinationIsCreatedWithItsMissingParents) {
    write_file(path("tote.ctl"), STATIC_CTL);
    RunResult r = run_checked({"2:280/1", "a/b/c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::filesystem::is_directory(path("a/b/c")));
    // An existing destination is fine.
    r = run_checked({"2:280/1", "a/b/c"});
    EXPECT_EQ(r.status, 0);
}

TEST_F(FrameE2e, DestinationThatCannotBeMadeIsFatal) {
    write_file(path("tote.ctl"), std::string(STATIC_CTL) + "Log tote.log\n");
    write_file(path("afile"), "x");
    std::time_t before = std::time(nullptr);
    RunResult r = run_checked({"2:280/1", "afile/in"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner() + "\r! FATAL - path: '" + path("afile/in") +
                         "'\n\r! Invalid or cannot be created: path not found\n");
    std::string log = e2e::mask_log_times(read_file(path("tote.log")));
    ASSERT_GT(log.size(), 50u);
    size_t header_end = log.find('\n', 1) + 1;
    EXPECT_TRUE(is_today_header(log.substr(0, header_end), before)) << log;
    EXPECT_EQ(log.substr(header_end), "! HH:MM:SS  FATAL - path: '" + path("afile/in") +
                                          "'\n! HH:MM:SS  Invalid or cannot be created: path not found\n");
}

TEST_F(FrameE2e, DestinationInADirectoryWithoutWriteAccess) {
    write_file(path("tote.ctl"), STATIC_CTL);
    std::filesystem::create_directory(path("locked"));
    namespace fs = std::filesystem;
    fs::permissions(path("locked"), fs::perms::owner_read | fs::perms::owner_exec |
                                        fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    std::filesystem::permissions(path(""), std::filesystem::perms::all);
    std::filesystem::permissions(path("outbound"), std::filesystem::perms::all);
    std::filesystem::permissions(path("tote.ctl"), std::filesystem::perms::all);
    // Root may write anywhere: run as nobody.
    RunResult r = e2e::run_program("/usr/bin/setpriv",
                                   {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                    e2e::tote_binary(), "2:280/1", "locked/in"},
                                   env_, path());
    if (r.status == 127 || r.err.find("setpriv") != std::string::npos)
        GTEST_SKIP() << "cannot run as nobody: " << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner() + "\r! FATAL - path: '" + path("locked/in") +
                         "'\n\r! Invalid or cannot be created: access denied\n");
}

// --------------------------------------------------------------- colours

TEST_F(FrameE2e, ColoursOnATerminal) {
    const std::string bright = "\x1b[1m", alert = "\x1b[1;31m", reset = "\x1b[0m";
    env_["TERM"] = "xterm";
    // Banner bright, usage normal.
    RunResult r = run_on_terminal({}, env_, path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, bright + banner() + reset + usage());

    // Configuration errors in the alert colour.
    r = run_on_terminal({"2:280/1", "in"}, env_, path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, bright + banner() + reset + alert + "Ctl file 'tote.ctl' - file not found\n" +
                         reset);

    // '!' reports in the alert colour, '-' and class 0 in the normal one.
    write_file(path("tote.ctl"), STATIC_CTL);
    write_file(path("afile"), "x");
    r = run_on_terminal({"2:280/1", "afile/in"}, env_, path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, bright + banner() + reset + alert + "\r! FATAL - path: '" + path("afile/in") +
                         "'\n" + reset + alert + "\r! Invalid or cannot be created: path not found\n" +
                         reset);
    r = run_on_terminal({"2:280/1", "in"}, env_, path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, bright + banner() + reset + no_mail("2:280/1", path("in")));

    // No colours for a dumb terminal or with NO_COLOR.
    for (const auto& [name, value] : {std::pair{"TERM", "dumb"}, std::pair{"NO_COLOR", "1"}}) {
        e2e::Env plain = env_;
        plain[name] = value;
        r = run_on_terminal({}, plain, path());
        EXPECT_EQ(r.out, banner() + usage()) << name;
    }
}

// ------------------------------------------------------------------- log

TEST_F(FrameE2e, LogHoldsTheScanLinesAndOneDayHeaderPerRun) {
    write_file(path("tote.ctl"), std::string(STATIC_CTL) + "Log logs/../tote.log ; the log\n");
    std::time_t before = std::time(nullptr);
    RunResult r = run_checked({"2:280/1", "2:280/2", "in"});
    EXPECT_EQ(r.status, 0);
    r = run_checked({"280/3", "in"});
    EXPECT_EQ(r.status, 0);
    std::string log = read_file(path("tote.log"));
    std::string dest = path("in");

    // Lines are "c hh:mm:ss  text" with a space-padded hour.
    std::istringstream lines(log);
    std::string line;
    std::vector<std::string> headers, entries;
    std::getline(lines, line);
    EXPECT_EQ(line, "");
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        if (line.rfind("----------  ", 0) == 0) {
            headers.push_back("\n" + line + "\n");
            continue;
        }
        ASSERT_GE(line.size(), 12u);
        int h = std::stoi(line.substr(2, 2));
        EXPECT_TRUE(h >= 0 && h < 24);
        if (h < 10) {
            EXPECT_EQ(line[2], ' ');
        }
        auto digit = [&](size_t i) { return std::isdigit(static_cast<unsigned char>(line[i])) != 0; };
        EXPECT_TRUE(digit(3) && digit(5) && digit(6) && digit(8) && digit(9)) << line;
        entries.push_back(line.substr(0, 2) + line.substr(10));
    }
    ASSERT_EQ(headers.size(), 2u) << log;
    for (const auto& h : headers) EXPECT_TRUE(is_today_header(h, before)) << h;
    EXPECT_EQ(entries, (std::vector<std::string>{"-   Scanning 2:280/1 => " + dest,
                                                 "-   Scanning 2:280/2 => " + dest,
                                                 "-   Scanning 280/3 => " + dest}))
        << "class 0 lines are not logged";
    EXPECT_EQ(e2e::mask_log_times(log), headers[0] + "- HH:MM:SS  Scanning 2:280/1 => " + dest +
                                            "\n- HH:MM:SS  Scanning 2:280/2 => " + dest + "\n" +
                                            headers[1] + "- HH:MM:SS  Scanning 280/3 => " + dest +
                                            "\n");
}

TEST_F(FrameE2e, NoLogFileWithoutALogLine) {
    write_file(path("tote.ctl"), STATIC_CTL);
    RunResult r = run_checked({"2:280/1", "in"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(e2e::list_dir(path()), (std::vector<std::string>{"in", "outbound", "tote.ctl"}));
}

TEST_F(FrameE2e, LogThatCannotBeOpenedEndsTheRunWithStatus249) {
    write_file(path("held.log"), "old\n");
    write_file(path("readonly.log"), "old\n");
    std::filesystem::permissions(path("readonly.log"), std::filesystem::perms::owner_read);
    struct Case {
        const char* name;
        const char* log;
        std::string reason;
    };
    const Case cases[] = {
        {"directory of the log missing", "nodir/tote.log", "! Can't create log file (error 3)\n"},
        {"log held by another writer", "held.log", "! Can't open log file (error 32)\n"},
        {"log read-only", "readonly.log", "! Can't open log file (error 5)\n"},
    };
    // Another writer that denies writers holds this one.
    SysFile held;
    ASSERT_EQ(file_open(held, path("held.log").c_str(), FILE_READ_WRITE, FILE_DENY_WRITE,
                        FILE_OPEN_EXISTING), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("tote.ctl"), std::string(STATIC_CTL) + "Log " + c.log + "\n");
        std::time_t before = std::time(nullptr);
        RunResult r = run_checked({"2:280/1", "2:280/2", "in"});
        EXPECT_EQ(r.status, 249);
        // The console shows the report; standard error has it in the log's form.
        EXPECT_EQ(r.out, banner() + "\r- Scanning 2:280/1 => " + path("in") + "\n");
        std::string err = e2e::mask_log_times(r.err);
        size_t header_end = err.find('\n', 1) + 1;
        EXPECT_TRUE(is_today_header(err.substr(0, header_end), before)) << err;
        EXPECT_EQ(err.substr(header_end),
                  "- HH:MM:SS  Scanning 2:280/1 => " + path("in") + "\n" + c.reason);
    }
    file_close(held);
    EXPECT_EQ(read_file(path("held.log")), "old\n");
    EXPECT_EQ(read_file(path("readonly.log")), "old\n");
}

}  // namespace
