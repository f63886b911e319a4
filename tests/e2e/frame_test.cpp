// The program frame seen from outside: the command line and its options,
// the time zone check, the configuration file, the per-node driver and its
// exit status, the destination directory, console colours and the log.
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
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

using e2e::banner;
using e2e::no_mail;
using e2e::read_file;
using e2e::run_on_terminal;
using e2e::RunResult;
using e2e::scanning;
using e2e::usage;
using e2e::write_file;
namespace fs = std::filesystem;

// A valid Static configuration with an empty outbound.
const char* const STATIC_CTL = "Address 2:280/1\n"
                               "Mode Static\n"
                               "Outpath fidonet outbound\n";

// The same with the domain in the own address, so that the fidonet tree is
// the one of zone 2.
const char* const FIDONET_CTL = "Address 2:280/1@fidonet\n"
                                "Mode Static\n"
                                "Outpath fidonet outbound\n";

// Own address 2:280/5 in the fidonet domain, so that the base outbound
// directory holds the zone-2 nodes.
const char* const NODE5_CTL = "Address 2:280/5@fidonet\n"
                              "Mode Static\n"
                              "Outpath fidonet outbound\n";

// Fixture shared by the whole file. Each test works in its own temporary directory, which starts
// with just an empty outbound directory, so every queue file, configuration and log must be
// written by the test that needs it. The names FrameCommandLine to FramePackaging below are
// aliases of this one class: they only sort the tests into suites that can be run by name, and a
// member added here is seen by all of them.
class FrameE2e : public e2e::TempDirTest {
  protected:
    // The base SetUp has to run first: it sets root_, which path() builds on, and env_, which
    // run() passes to the program.
    void SetUp() override {
        TempDirTest::SetUp();
        fs::create_directory(path("outbound"));
    }

    // Runs once and checks that the run starts with the banner.
    RunResult run_checked(const std::vector<std::string>& args) {
        // Runs with env_ in the test's directory. If the output is shorter than the banner, substr
        // gives what there is and the comparison fails without throwing. Runs that print no
        // banner, such as -q, --help and --version, have to use run() instead.
        RunResult r = run(args);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out.substr(0, banner().size()), banner());
        return r;
    }

    // A day header for the runs in a test; they all happen within the
    // test's second, so today's header is the one before and after.
    bool is_today_header(const std::string& header, std::time_t before) {
        // The header holds a date but no clock time, so it can differ from the expected one only
        // when midnight falls between `before` and this call. Comparing with both moments covers
        // that, provided `before` was taken ahead of the run.
        return header == e2e::day_header(before) || header == e2e::day_header(std::time(nullptr));
    }
};

using FrameCommandLine = FrameE2e;
using FrameTimeZone = FrameE2e;
using FrameConfiguration = FrameE2e;
using FrameDriver = FrameE2e;
using FrameDestination = FrameE2e;
using FrameConsole = FrameE2e;
using FrameLog = FrameE2e;
using FramePackaging = FrameE2e;

// ------------------------------------------------------------ command line

TEST_F(FrameCommandLine, ErrorsShowTheUsageWithStatus1) {
    // The configuration is valid, so status 1 can only come from the command line; a faulty
    // configuration would give 2. The file afile exists for the case that puts a destination below
    // a file.
    write_file(path("tote.ctl"), STATIC_CTL);
    write_file(path("afile"), "x");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string said = ""; // what is said before the usage
    };
    // Cases without `said` expect the usage text alone. In the last one the configuration named by
    // -c does not exist and the destination is missing too: status 1 with the usage, not status 2,
    // shows that the arguments are judged before the configuration is opened.
    const Case cases[] = {
        {"no arguments", {}},
        {"address only", {"2:280/1"}},
        {"destination only", {"in"}},
        {"second destination",
         {"2:280/1", "in", "in2"},
         "Invalid destination in2: only one destination can be given\n"},
        {"address that does not parse", {"1/2:3", "in"}, "Invalid address 1/2:3\n"},
        {"address with text after the net", {"2:280x", "in"}, "Invalid address 2:280x\n"},
        {"destination starting with a digit is an address",
         {"2:280/1", "2out"},
         "Invalid address 2out\n"},
        {"destination starting with a full stop is an address",
         {"2:280/1", ".\\out"},
         "Invalid address .\\out\n"},
        {"an unknown option", {"2:280/1", "-x", "in"}, "Unknown option -x\n"},
        {"an unknown long option", {"--config=x", "2:280/1", "in"}, "Unknown option --config=x\n"},
        {"-c takes the next argument whatever it is", {"2:280/1", "-c", "in"}},
        {"destination the path rules refuse",
         {"2:280/1", "a/../../../../../../../../.."},
         "Invalid destination a/../../../../../../../../..: above the root directory\n"},
        {"destination below a file",
         {"2:280/1", "afile/in"},
         "Invalid destination afile/in: not a directory\n"},
        {"usage comes before a missing configuration", {"-c", "missing.ctl", "2:280/1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run_checked(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, banner() + c.said + usage());
        EXPECT_EQ(r.err, "");
    }
    // Checked once after the loop because the directory is shared by all cases: if any of them had
    // created "in", it would still be there.
    EXPECT_FALSE(e2e::exists(path("in"))) << "no destination made on a usage error";
}

TEST_F(FrameCommandLine, ArgumentClassesAndOptions) {
    write_file(path("tote.ctl"), NODE5_CTL);
    // The console shows the destination as an absolute path although the arguments give it
    // relative, so expected lines are built from path("in").
    const std::string in = path("in");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out; // after the banner
        int status;
    };
    // In the last case ".5" has neither net nor node and is shown as an empty address, while "5"
    // becomes 2:0/5 with the zone of the own address 2:280/5@fidonet. "280/1@othernet" stays
    // without a zone because no own address belongs to othernet. The domain FidoNet.org is shown
    // as fidonet.
    const Case cases[] = {
        {"a lone '-' is ignored", {"-", "2:280/1", "in"}, no_mail("2:280/1", in), 0},
        {"known letters in either case", {"-K", "-N", "2:280/1", "in"}, no_mail("2:280/1", in), 0},
        {"another letter is an error",
         {"-k", "-s", "2:280/1", "in"},
         "Unknown option -s\n" + usage(),
         1},
        {"-c takes the next argument even when it looks like an option",
         {"2:280/1", "-c", "-k", "in"},
         "Ctl file '-k' - file not found\n",
         2},
        {"a later -c replaces an earlier one",
         {"-cx.ctl", "-c", "y.ctl", "2:280/1", "in"},
         "Ctl file 'y.ctl' - file not found\n",
         2},
        {"'/' starts a path, not an option",
         {"2:280/1", "/C", "x.ctl"},
         "Invalid destination x.ctl: only one destination can be given\n" + usage(),
         1},
        {"an empty argument is the current directory",
         {"2:280/1", ""},
         no_mail("2:280/1", path()),
         0},
        {"an empty argument counts as a second destination",
         {"2:280/1", "in", ""},
         "Invalid destination : only one destination can be given\n" + usage(),
         1},
        {"the arguments after a bad address are not looked at",
         {"1/2:3", "-cmissing.ctl"},
         "Invalid address 1/2:3\n" + usage(),
         1},
        {"each address on its own; missing parts are 0, a missing zone is the own one's",
         {".5", "5", "2:280/1@FidoNet.org", "3:280/1.2", "280/1@othernet", "in"},
         no_mail("", in) + no_mail("2:0/5", in) + no_mail("2:280/1@fidonet", in) +
             no_mail("3:280/1.2", in) + no_mail("280/1@othernet", in),
         0},
    };
    // The whole output is compared, banner included, so an additional line anywhere fails the
    // case. The directory "in" may remain from an earlier case; an existing destination is
    // accepted.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, banner() + c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(FrameCommandLine, DestinationOf259CharactersIsTheLongest) {
    write_file(path("tote.ctl"), NODE5_CTL);
    // 259 characters is the longest path; one more is a command-line error.
    std::string longest = path() + "/";
    // Pads the last path component until the whole path has 259 characters. With a temporary
    // directory of 30 characters, the slash makes 31 and 228 letters are added. The subtraction is
    // unsigned, so the directory's own path has to be shorter than the limit.
    longest += std::string(259 - longest.size(), 'd');
    ASSERT_EQ(longest.size(), 259u);
    // The difference counts the slash as well, so the last name has at most 254 characters. Even
    // with the "x" added below it stays within the 255 that Linux file systems commonly allow, and
    // the refusal of the longer path is then due to the path's length and not to the name's.
    ASSERT_LT(longest.size() - path().size(), 256u) << "temporary directory name too long";
    RunResult r = run({"2:280/1", longest});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner() + no_mail("2:280/1", longest));
    r = run({"2:280/1", longest + "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner() + "Invalid destination " + longest + "x: path too long\n" + usage());
}

// The queue file 01180002.FLO belongs to 2:280/2: net 280 is hexadecimal 0118 and node 2 is 0002.
// It lists a file that does not exist, so each run fails with status 3, and only the report of the
// removal tells whether the option was in force.
TEST_F(FrameCommandLine, DropMissingOptionIsTheSecondLetterOnly) {
    write_file(path("tote.ctl"), NODE5_CTL);
    const std::string flow = "^" + path("gone.zip") + "\r\n";
    const std::string failed =
        "? Failed copy " + path("gone.zip") + " => " + path("in/gone.zip") + " (file not found)\n";
    const std::string dropped = "# File " + path("gone.zip") + " removed from queue\n";
    struct Case {
        const char* option;
        bool drops;
    };
    // "-kill" has to act like "-k", since the letter after the dash decides and the rest is
    // ignored. The empty string stands for a run without the option.
    for (const Case& c : {Case{"-kill", true}, Case{"-K", true}, Case{"", false}}) {
        SCOPED_TRACE(c.option);
        // Written anew for each case, because a run that drops the missing file changes the queue
        // and would leave nothing for the next case to fail on.
        write_file(path("outbound/01180002.FLO"), flow);
        std::vector<std::string> args = {"2:280/2", "in"};
        // An empty option must not be passed on: the program would take the empty argument as a
        // destination, and "in" would then be refused as a second one.
        if (*c.option) args.insert(args.begin(), c.option);
        RunResult r = run(args);
        EXPECT_EQ(r.status, 3);
        std::string head = banner() + scanning("2:280/2", path("in")) + failed;
        // Only the beginning is compared here, as the lines after the failed copy differ between
        // the cases. The next check searches the full output for the removal.
        EXPECT_EQ(r.out.substr(0, head.size()), head);
        EXPECT_EQ(r.out.find(dropped) != std::string::npos, c.drops) << r.out;
    }
}

// --------------------------------------------------------------- time zone

TEST_F(FrameTimeZone, EveryValueFormRunsAndAMissingZoneIsTheSystemZone) {
    write_file(path("tote.ctl"), NODE5_CTL);
    // Each environment replaces env_ completely, so for "not set" the program starts with no
    // variables at all. The lower-case "tz" is likewise a run without TZ, because names of
    // environment variables are case-sensitive.
    const std::pair<const char*, e2e::Env> cases[] = {
        {"not set", {}},
        {"empty", {{"TZ", ""}}},
        {"empty between quotes", {{"TZ", "\"\""}}},
        {"a lone quote", {{"TZ", "\""}}},
        {"the name is matched exactly", {{"tz", "UTC0"}}},
        {"quoted value", {{"TZ", "\"UTC0\""}}},
        {"a name without offset", {{"TZ", "GMT"}}},
        {"a daylight zone", {{"TZ", "EST5EDT"}}},
    };
    for (const auto& [name, env] : cases) {
        SCOPED_TRACE(name);
        env_ = env;
        RunResult r = run({"2:280/1", "in"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, banner() + no_mail("2:280/1", path("in")));
        EXPECT_EQ(r.err, "");
    }
}

// ----------------------------------------------------------- configuration

TEST_F(FrameConfiguration, ErrorsAreShownWithTheirLineAndStatus2) {
    const std::string long_comment = ";" + std::string(300, 'c') + "\n";
    struct Case {
        const char* name;
        std::string ctl;
        std::string message;
    };
    // Messages with a number in brackets stop the reading at that line; those without one concern
    // the configuration as a whole and appear after the last line was read. When adding a case
    // with ^Z, keep a character that is not a hexadecimal digit after \x1a: a B directly behind it
    // would become part of the escape.
    const Case cases[] = {
        {"unknown keyword on line 2", "Address 2:280/1\nAdress 1:2/3\n",
         "Ctl file error (2): 'Adress'\n"},
        {"line numbers count blank, comment and blank-only lines",
         "\n; comment\n  \t\nMode Static\nBogus value\n", "Ctl file error (5): 'Bogus'\n"},
        {"keyword alone", "Mode Static\nOutpathx\n", "Ctl file error (2): 'Outpathx'\n"},
        {"Outpath before any Mode", "Outpath Msg c:\\net\n",
         "Ctl file error (1), invalid syntax\n"},
        {"Mode that is neither", "Address 2:280/1\nMode St\n",
         "Ctl file error (2), invalid syntax\n"},
        {"Outpath of one word", "Mode Static\nOutpath c:\\net\n",
         "Ctl file error (2), invalid syntax\n"},
        {"unknown area format", "Mode Dynamic\nOutpath Jam c:\\net\n",
         "Ctl file error (2), invalid syntax\n"},
        {"address with net 0", "Address 2:0/1\n", "Ctl file error (1), invalid syntax\n"},
        {"address of a node number only", "Address 5\n", "Ctl file error (1), invalid syntax\n"},
        {"address that does not parse", "Address 1/2:3\n", "Ctl file error (1), invalid syntax\n"},
        {"Log without a path", "Mode Static\nLog\n", "Ctl file error (2), invalid syntax\n"},
        {"Names other than Upper or Lower", "Names Mixed\n",
         "Ctl file error (1), invalid syntax\n"},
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
        {"CR alone ends a line", "Mode Static\rBogus\r", "Ctl file error (2): 'Bogus'\n"},
        {"LF then CR are two line ends", "Mode Static\n\rBogus\n", "Ctl file error (3): 'Bogus'\n"},
        {"the rest of an over-long comment is a line of its own", long_comment + "Mode Static\n",
         "Ctl file error (2): '" + std::string(300 - 253, 'c') + "'\n"},
        {"a ^Z after blanks does not end the file", "Mode Static\n  \x1a\nBogus x\n",
         "Ctl file error (3): 'Bogus'\n"},
        {"text after a ^Z is ignored, the next line is read", "Mode Static\x1a Bogus\nBad x\n",
         "Ctl file error (2): 'Bad'\n"},
        {"a tab ends the keyword", "\tBogus\tvalue\n", "Ctl file error (1): 'Bogus'\n"},
        {"keywords are whole words", "Addresses 2:280/1\n", "Ctl file error (1): 'Addresses'\n"},
        {"Mode without a value", "Mode\n", "Ctl file error (1), invalid syntax\n"},
        {"Address without a value", "Address\n", "Ctl file error (1), invalid syntax\n"},
        {"Address with zone and no net", "Address 2:\n", "Ctl file error (1), invalid syntax\n"},
        {"Outpath needs the Mode in force at its line",
         "Address 2:280/1\nOutpath fidonet outbound\nMode Static\n",
         "Ctl file error (2), invalid syntax\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The Log line comes last so that it does not shift the line numbers in the messages, and
        // for that each ctl text must end with a line end. In the cases that fail only after the
        // whole file was read, such as "no address", the log name is already known and the file
        // must still not appear.
        write_file(path("tote.ctl"), c.ctl + "Log tote.log\n");
        RunResult r = run_checked({"2:280/1", "in"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, banner() + c.message);
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(e2e::exists(path("tote.log"))) << "nothing is logged on a configuration error";
        EXPECT_FALSE(e2e::exists(path("in")));
    }
}

// Covers spellings that have to be tolerated: keywords and values in any case, tabs and repeated
// blanks, a comment after a value, "Staticx" for Static and an own address without a zone. In the
// last Static form a ^Z at the start of a line ends the file, so the bogus line behind it is not
// read.
TEST_F(FrameConfiguration, AcceptedForms) {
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
    // The second form changes from Static to Dynamic halfway. The later Mode line decides, and
    // each Outpath is read under the Mode in force at its own line.
    for (const char* ctl : dynamic_forms) {
        SCOPED_TRACE(ctl);
        write_file(path("tote.ctl"), ctl);
        RunResult r = run_checked({"2:280/1", "in"});
        EXPECT_NE(r.status, 2);
        // This local variable hides the helper scanning() for the rest of the block, which is why
        // the line is spelled out here.
        std::string scanning = banner() + "- Scanning 2:280/1 => " + path("in") + "\n";
        EXPECT_EQ(r.out.substr(0, scanning.size()), scanning);
    }
}

TEST_F(FrameConfiguration, SampleIsAccepted) {
    std::string sample = read_file(e2e::source_dir() + "/tote.ctl.sample");
    // The searches have to succeed before the replacements below: with a text that is not found,
    // find gives npos and replace throws, which would end the test without saying which sample
    // line had changed.
    ASSERT_NE(sample.find("Outpath fidonet /var/spool/ftn/outbound\n"), std::string::npos);
    ASSERT_NE(sample.find("Log /var/log/ftn/tote.log\n"), std::string::npos);
    auto replace = [&](const std::string& from, const std::string& to) {
        sample.replace(sample.find(from), from.size(), to);
    };
    // Both paths are moved into the temporary directory, so the run neither reads a real mail
    // queue nor writes to the system's log directory. The rest of the sample is used as it is.
    replace("/var/spool/ftn/outbound", path("outbound"));
    replace("/var/log/ftn/tote.log", path("tote.log"));
    write_file(path("sample.ctl"), sample);
    RunResult r = run_checked({"-c", "sample.ctl", "2:280/1", "in"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner() + no_mail("2:280/1", path("in")));
    EXPECT_TRUE(e2e::exists(path("tote.log")));
}

TEST_F(FrameConfiguration, FileSelection) {
    // Only tote.ctl and b.ctl exist. The cases that name a.ctl, c.ctl or "onfig" count on the file
    // being missing, because the error message then tells which name the program chose.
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
        {"TOTECTL names the file",
         {{"TOTECTL", "a.ctl"}},
         {"2:280/1", "in"},
         banner() + "Ctl file 'a.ctl' - file not found\n",
         2},
        {"empty TOTECTL means tote.ctl", {{"TOTECTL", ""}}, {"2:280/1", "in"}, ok, 0},
        {"-c overrides TOTECTL", {{"TOTECTL", "a.ctl"}}, {"-c", "b.ctl", "2:280/1", "in"}, ok, 0},
        {"-c with the name joined",
         {},
         {"-cc.ctl", "2:280/1", "in"},
         banner() + "Ctl file 'c.ctl' - file not found\n",
         2},
        {"-C in upper case",
         {},
         {"-C", "c.ctl", "2:280/1", "in"},
         banner() + "Ctl file 'c.ctl' - file not found\n",
         2},
        {"-config names 'onfig'",
         {},
         {"-config", "2:280/1", "in"},
         banner() + "Ctl file 'onfig' - file not found\n",
         2},
        {"-c as the last argument sets no name",
         {{"TOTECTL", "b.ctl"}},
         {"2:280/1", "in", "-c"},
         ok,
         0},
        {"a missing directory on the way",
         {},
         {"-c", "nodir/x.ctl", "2:280/1", "in"},
         banner() + "Ctl file 'nodir/x.ctl' - path not found\n",
         2},
        {"a directory",
         {},
         {"-c", "outbound", "2:280/1", "in"},
         banner() + "Ctl file 'outbound' - access denied\n",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting again from the default environment keeps a TOTECTL set by one case from
        // reaching the next.
        env_ = e2e::default_env();
        for (const auto& [k, v] : c.env)
            env_[k] = v;
        RunResult r = run_checked(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
}

// A configuration that is not a text file is refused before a line of it is
// read: the reading of a device such as /dev/zero would never end.
TEST_F(FrameConfiguration, NotATextFileIsRefusedWithStatus2) {
    using namespace std::string_literals;
    // Nobody ever opens the writing end of this pipe, so a plain blocking open for reading would
    // wait without end. The program has to refuse the pipe before it gets that far.
    ASSERT_EQ(mkfifo(path("pipe.ctl").c_str(), 0600), 0);
    // The s suffix makes a std::string that keeps the length of the literal. As a plain character
    // pointer the text would end at the NUL byte, and the case would test a merely shortened
    // configuration.
    write_file(path("nul.ctl"), "Address 2:280/1\nMode Static\0\nOutpath fidonet outbound\n"s);
    std::string large = STATIC_CTL;
    // The comment lines are 80 bytes each and are added until the size passes 1048576. STATIC_CTL
    // has 53 bytes, so 13107 lines give 1048613, just 37 bytes too many. All lines are valid,
    // which leaves the size as the only reason for the refusal.
    while (large.size() <= 1024 * 1024)
        large += "; " + std::string(77, 'c') + "\n";
    write_file(path("large.ctl"), large);
    struct Case {
        const char* what;
        e2e::Env env;
        std::vector<std::string> args;
        const char* name;
    };
    const Case cases[] = {
        {"TOTECTL naming /dev/zero", {{"TOTECTL", "/dev/zero"}}, {"2:280/1", "in"}, "/dev/zero"},
        {"a pipe", {}, {"-c", "pipe.ctl", "2:280/1", "in"}, "pipe.ctl"},
        {"a NUL byte", {}, {"-c", "nul.ctl", "2:280/1", "in"}, "nul.ctl"},
        {"over 1 MiB", {{"TOTECTL", "large.ctl"}}, {"2:280/1", "in"}, "large.ctl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        env_ = e2e::default_env();
        for (const auto& [k, v] : c.env)
            env_[k] = v;
        // Calls run_program directly to set a limit of 20 seconds in place of the default 60: a
        // program that hangs on the pipe or reads /dev/zero without end is then killed sooner and
        // shows up as timed_out.
        RunResult r = e2e::run_program(e2e::tote_binary(), c.args, env_, path(), 20);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, banner() + "Ctl file '" + c.name + "' - invalid format\n");
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(e2e::exists(path("in")));
    }
}

// The only tote.ctl lies in sub, so the run succeeds only if the file is looked for in the current
// directory. The destination "in" is made below sub as well, not in the test's top directory.
TEST_F(FrameConfiguration, IsReadRelativeToTheCurrentDirectory) {
    write_file(path("sub/tote.ctl"), "Address 2:280/1\nMode Static\nOutpath fidonet ../outbound\n");
    RunResult r = run({"2:280/1", "in"}, path("sub"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner() + no_mail("2:280/1", path("sub/in")));
}

TEST_F(FrameConfiguration, LaterLinesOfTheSameKeyword) {
    // Addresses accumulate (the first is the main one); Mode and Log are
    // replaced; every Outpath adds a directory.
    write_file(path("tote.ctl"),
               "Address 1:1/1@othernet\nAddress 2:280/5@fidonet\nMode Dynamic\nMode Static\n"
               "Outpath othernet other\nOutpath fidonet outbound\nLog first.log\nLog second.log\n");
    // The main address is in zone 1, so the zone 2 mail of fidonet lies in the directory with the
    // zone as a three-digit suffix, outbound.002. Finding the packet there also shows that the
    // first Outpath line was not lost to the second or the other way round: the missing directory
    // "other" is no error.
    write_file(path("outbound.002/01180002.OUT"), "packet");
    RunResult r = run({"2:280/2", "in"});
    EXPECT_EQ(r.status, 0);
    // read_file gives an empty string for a file that does not exist, so this passes when no file
    // of the old name arrived.
    EXPECT_EQ(read_file(path("in/01180002.OUT")), "") << "packets are renamed";
    EXPECT_FALSE(e2e::exists(path("first.log")));
    EXPECT_NE(read_file(path("second.log")).find("- "), std::string::npos);
    // Only the source directory is checked, since the new name of the packet is not fixed.
    EXPECT_NE(r.out.find("> Copied " + path("outbound.002/")), std::string::npos) << r.out;
}

// ------------------------------------------------------------------ driver

TEST_F(FrameDriver, EachNodeIsScannedInOrderWithItsFormattedAddress) {
    // The arguments mix several rules: an option may stand between addresses, an address may be
    // repeated, and the backslash in the destination counts as a separator. The expected path
    // shows that the final slash is kept.
    write_file(path("tote.ctl"), STATIC_CTL);
    RunResult r =
        run_checked({"2:280/1@FidoNet.org", "-k", "280/2", "2:280/1.3", "280/2", "sub\\dir/"});
    EXPECT_EQ(r.status, 0);
    std::string dest = path("sub/dir/");
    // A missing zone is that of the first own address.
    EXPECT_EQ(r.out, banner() + no_mail("2:280/1@fidonet", dest) + no_mail("2:280/2", dest) +
                         no_mail("2:280/1.3", dest) + no_mail("2:280/2", dest));
    EXPECT_EQ(r.err, "");
}

TEST_F(FrameDriver, ExitStatusIsThatOfTheLastNodeThatFailed) {
    // 2:280/1 is busy, 2:280/2 and 2:280/3 have nothing queued; the
    // addresses are given with and without their domain. A node that ends
    // well after one that failed does not make the run a success.
    write_file(path("tote.ctl"), NODE5_CTL);
    // An empty file is enough to lock the node; its name alone marks 2:280/1 as busy, 280 being
    // hexadecimal 0118. The packet beside it is there so that a run that ignored the lock would
    // visibly move something.
    write_file(path("outbound/01180001.BSY"), "");
    write_file(path("outbound/01180001.OUT"), "packet");
    const std::string in = path("in");
    const std::string locked = scanning("2:280/1", in) + "? Skipped locked node 2:280/1\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    // Reports repeat the address as it was given, so the same locked node needs a second expected
    // text when it is named with its domain.
    const std::string locked_fidonet =
        scanning("2:280/1@fidonet", in) + "? Skipped locked node 2:280/1@fidonet\n";
    const Case cases[] = {
        {{"2:280/1", "2:280/2", "in"}, locked + no_mail("2:280/2", in), 255},
        {{"2:280/2", "2:280/3", "in"}, no_mail("2:280/2", in) + no_mail("2:280/3", in), 0},
        {{"2:280/2", "2:280/1", "in"}, no_mail("2:280/2", in) + locked, 255},
        {{"2:280/1", "2:280/1", "in"}, locked + locked, 255},
        {{"2:280/1@fidonet", "2:280/3@fidonet", "in"},
         locked_fidonet + no_mail("2:280/3@fidonet", in),
         255},
        {{"2:280/3@fidonet", "2:280/1@fidonet", "in"},
         no_mail("2:280/3@fidonet", in) + locked_fidonet,
         255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, banner() + c.out);
    }
    // After six runs the packet of the locked node must be unchanged and the lock must still
    // exist: the program has to leave a lock that it did not set itself.
    EXPECT_EQ(read_file(path("outbound/01180001.OUT")), "packet");
    EXPECT_TRUE(e2e::exists(path("outbound/01180001.BSY")));
}

TEST_F(FrameDriver, AnAddressGivenTwiceIsProcessedTwice) {
    write_file(path("tote.ctl"), FIDONET_CTL);
    write_file(path("outbound/01180002.OUT"), "packet");
    RunResult r = run_checked({"2:280/2@fidonet", "2:280/2@fidonet", "in"});
    EXPECT_EQ(r.status, 0);
    // The first pass moves the packet; the second finds the queue empty.
    std::string first = "- Scanning 2:280/2@fidonet => " + path("in") + "\n";
    // Head and tail are compared separately because the lines in between report the copied packet,
    // whose new name cannot be predicted.
    ASSERT_EQ(r.out.substr(0, banner().size() + first.size()), banner() + first);
    std::string tail = no_mail("2:280/2@fidonet", path("in"));
    // Keeps the unsigned subtraction in the next line from wrapping round when the output is
    // shorter than the expected tail.
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    // One file after two passes shows that the second pass did not deliver the packet again.
    EXPECT_EQ(e2e::list_dir(path("in")).size(), 1u);
    EXPECT_FALSE(e2e::exists(path("outbound/01180002.OUT")));
}

// Status 251 stands for the failed scan of the area. Both nodes must report it, so the first
// failure does not end the run, and a relative Outpath is shown completed with the directory of
// the run.
TEST_F(FrameDriver, AreaThatCannotBeOpenedFailsEachNodeWithItsReason) {
    // Dynamic model with a netmail area that does not exist: each node's scan
    // fails with the area's path made absolute and the reason, and its
    // status is the run's.
    struct Case {
        const char* name;
        std::string outpath;
        std::string shown;
    };
    const Case cases[] = {
        {"relative path", "netmail", path("netmail")},
        {"absolute path", path("nowhere"), path("nowhere")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("tote.ctl"),
                   "Address 2:280/1\nMode Dynamic\nOutpath Msg " + c.outpath + "\n");
        RunResult r = run_checked({"2:280/2", "2:280/3", "in"});
        EXPECT_EQ(r.status, 251);
        const std::string failed = "! Can't access netmail area! (" + c.shown + ": not found)\n";
        EXPECT_EQ(r.out, banner() + scanning("2:280/2", path("in")) + failed +
                             scanning("2:280/3", path("in")) + failed);
    }
}

// ------------------------------------------------------------- destination

TEST_F(FrameDestination, AbsolutePathIsTidied) {
    write_file(path("tote.ctl"), STATIC_CTL);
    // The tidying drops "." and lets ".." cancel the name before it, so x/./y/../in becomes x/in.
    // The directory y does not have to exist for this.
    RunResult r = run_checked({"2:280/1", path("x/./y/../in")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner() + no_mail("2:280/1", path("x/in")));
}

TEST_F(FrameDestination, IsCreatedWithItsMissingParents) {
    write_file(path("tote.ctl"), STATIC_CTL);
    RunResult r = run_checked({"2:280/1", "a/b/c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::filesystem::is_directory(path("a/b/c")));
    // An existing destination is fine.
    r = run_checked({"2:280/1", "a/b/c"});
    EXPECT_EQ(r.status, 0);
}

TEST_F(FrameDestination, BelowAFileIsRefusedWithItsReason) {
    write_file(path("tote.ctl"), std::string(STATIC_CTL) + "Log tote.log\n");
    write_file(path("afile"), "x");
    // The three destinations are the file itself, a name below it and a path two levels below it.
    // All must give the same reason, whichever part of the path meets the file.
    for (const char* dest : {"afile", "afile/in", "afile/in/deeper"}) {
        SCOPED_TRACE(dest);
        RunResult r = run_checked({"2:280/1", dest});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out,
                  banner() + "Invalid destination " + dest + ": not a directory\n" + usage());
    }
    EXPECT_FALSE(e2e::exists(path("tote.log"))) << "a usage error is not logged";
    EXPECT_EQ(read_file(path("afile")), "x");
}

TEST_F(FrameDestination, InADirectoryWithoutWriteAccess) {
    write_file(path("tote.ctl"), STATIC_CTL);
    std::filesystem::create_directory(path("locked"));
    namespace fs = std::filesystem;
    // Takes the write permission from everybody but leaves reading and entering, so the only thing
    // that can fail is the creation of "in" inside it.
    fs::permissions(path("locked"), fs::perms::owner_read | fs::perms::owner_exec |
                                        fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    // The user nobody has to reach the test's directory, its configuration and the outbound;
    // without these permissions the run would fail earlier and for another reason than the one
    // tested.
    std::filesystem::permissions(path(""), std::filesystem::perms::all);
    std::filesystem::permissions(path("outbound"), std::filesystem::perms::all);
    std::filesystem::permissions(path("tote.ctl"), std::filesystem::perms::all);
    // Root may write anywhere: run as nobody.
    RunResult r = e2e::run_program("/usr/bin/setpriv",
                                   {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                    e2e::tote_binary(), "2:280/1", "locked/in"},
                                   env_, path());
    // Status 127 is what the child in run_program returns when setpriv could not be started.
    // Messages from setpriv itself carry its name on standard error, for example when the change
    // of user is not permitted. Either way tote was not run, so there is nothing to judge.
    if (r.status == 127 || r.err.find("setpriv") != std::string::npos)
        GTEST_SKIP() << "cannot run as nobody: " << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner() + "Invalid destination locked/in: cannot be created\n" + usage());
    EXPECT_FALSE(e2e::exists(path("locked/in")));
}

// ----------------------------------------------------------------- console

TEST_F(FrameConsole, ColoursOnATerminal) {
    // The codes are the usual ANSI sequences: 1 for bold, 31 for red, 0 to return to normal. The
    // order of the runs below matters: the error about the missing tote.ctl needs the directory as
    // it is now, before the file is written further down.
    const std::string bright = "\x1b[1m", alert = "\x1b[1;31m", reset = "\x1b[0m";
    env_["TERM"] = "xterm";
    // Banner bright, usage normal.
    RunResult r = run_on_terminal({}, env_, path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, bright + banner() + reset + usage());

    // Configuration errors in the alert colour.
    r = run_on_terminal({"2:280/1", "in"}, env_, path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out,
              bright + banner() + reset + alert + "Ctl file 'tote.ctl' - file not found\n" + reset);

    // '!' reports in the alert colour, '-' and class 0 in the normal one.
    write_file(path("tote.ctl"), STATIC_CTL);
    write_file(path("afile"), "x");
    r = run_on_terminal({"2:280/1", "afile/in"}, env_, path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, bright + banner() + reset + alert +
                         "Invalid destination afile/in: not a directory\n" + reset + usage());
    // On a terminal every report line starts with a CR.
    r = run_on_terminal({"2:280/1", "in"}, env_, path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, bright + banner() + reset + "\r- Scanning 2:280/1 => " + path("in") +
                         "\n\r  No outbound mail\n");

    // No colours for a dumb terminal or with NO_COLOR.
    for (const auto& [name, value] : {std::pair{"TERM", "dumb"}, std::pair{"NO_COLOR", "1"}}) {
        // The copy keeps TERM=xterm from env_, so in the NO_COLOR case that variable alone must
        // switch the colours off; in the other case TERM itself is replaced.
        e2e::Env plain = env_;
        plain[name] = value;
        r = run_on_terminal({}, plain, path());
        EXPECT_EQ(r.out, banner() + usage()) << name;
    }
}

// Forks by hand because run_program keeps the reading end open and collects the output, while this
// test needs a console whose every write fails.
TEST_F(FrameConsole, AClosedConsoleDoesNotStopTheRun) {
    write_file(path("tote.ctl"), FIDONET_CTL);
    write_file(path("outbound/01180002.OUT"), "packet");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Has to happen before the fork. If the child inherited the reading end, the pipe would still
    // have a reader and writing to it would succeed.
    close(fds[0]); // nobody reads the console
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves only through execve or _exit, so the test framework's own exit handling
    // never runs in it. Status 126 means the directory could not be entered, 127 that the program
    // did not start.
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
    // Writing to a pipe without a reader raises SIGPIPE, which kills a process that does nothing
    // about it. A normal exit shows that the program gets past this, and the checks below that it
    // still moved the packet.
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(e2e::list_dir(path("in")).size(), 1u);
    EXPECT_EQ(e2e::list_dir(path("outbound")), std::vector<std::string>{});
}

// --------------------------------------------------------------------- log

TEST_F(FrameLog, HoldsTheScanLinesAndOneDayHeaderPerRun) {
    // The directory "logs" does not exist, so the log can only be created if "logs/.." is
    // cancelled out in the path first. The text after the semicolon is a comment and not part of
    // the name.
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
    // A day header begins with an empty line, so the first line of a new log has to be empty. The
    // empty line before the second header is skipped in the loop.
    std::getline(lines, line);
    EXPECT_EQ(line, "");
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        if (line.rfind("----------  ", 0) == 0) {
            // getline removes the line end, and the empty line was read separately; both are put
            // back so that the text has the form day_header() returns.
            headers.push_back("\n" + line + "\n");
            continue;
        }
        ASSERT_GE(line.size(), 12u);
        // stoi skips leading blanks, so " 5" is read as 5. Whether a small hour really is padded
        // with a blank and not a zero is checked just below.
        int h = std::stoi(line.substr(2, 2));
        EXPECT_TRUE(h >= 0 && h < 24);
        if (h < 10) {
            EXPECT_EQ(line[2], ' ');
        }
        auto digit = [&](size_t i) {
            return std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        };
        EXPECT_TRUE(digit(3) && digit(5) && digit(6) && digit(8) && digit(9)) << line;
        // Cuts out the eight characters of the time, positions 2 to 9. "- 12:34:56  Scanning"
        // becomes "-   Scanning", which explains the three blanks in the expected entries.
        entries.push_back(line.substr(0, 2) + line.substr(10));
    }
    // Must stop the test when it fails, because headers[0] and headers[1] are used below. Two
    // headers for three nodes show that each run writes one and not each node.
    ASSERT_EQ(headers.size(), 2u) << log;
    for (const auto& h : headers)
        EXPECT_TRUE(is_today_header(h, before)) << h;
    EXPECT_EQ(entries, (std::vector<std::string>{"-   Scanning 2:280/1 => " + dest,
                                                 "-   Scanning 2:280/2 => " + dest,
                                                 "-   Scanning 2:280/3 => " + dest}))
        << "class 0 lines are not logged";
    EXPECT_EQ(e2e::mask_log_times(log), headers[0] + "- HH:MM:SS  Scanning 2:280/1 => " + dest +
                                            "\n- HH:MM:SS  Scanning 2:280/2 => " + dest + "\n" +
                                            headers[1] + "- HH:MM:SS  Scanning 2:280/3 => " + dest +
                                            "\n");
}

// The listing of the whole directory would reveal a log under any name, not just the expected one.
TEST_F(FrameLog, NoFileWithoutALogLine) {
    write_file(path("tote.ctl"), STATIC_CTL);
    RunResult r = run_checked({"2:280/1", "in"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(e2e::list_dir(path()), (std::vector<std::string>{"in", "outbound", "tote.ctl"}));
}

TEST_F(FrameLog, ThatCannotBeOpenedEndsTheRunWithStatus249) {
    write_file(path("held.log"), "old\n");
    write_file(path("readonly.log"), "old\n");
    std::filesystem::permissions(path("readonly.log"), std::filesystem::perms::owner_read);
    fs::create_directory(path("logdir"));
    struct Case {
        const char* name;
        const char* log;
        std::string reason;
    };
    const Case cases[] = {
        {"directory of the log missing", "nodir/tote.log",
         "! Can't create log file (error 3: path not found)\n"},
        {"log held by another writer", "held.log",
         "! Can't open log file (error 32: sharing violation)\n"},
        {"log read-only", "readonly.log", "! Can't open log file (error 5: access denied)\n"},
        {"log is a directory", "logdir", "! Can't open log file (error 5: access denied)\n"},
    };
    // Another writer that denies writers holds this one.
    SysFile held;
    ASSERT_EQ(file_open(held, path("held.log").c_str(), FILE_READ_WRITE, FILE_DENY_WRITE,
                        FILE_OPEN_EXISTING),
              0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("tote.ctl"), std::string(STATIC_CTL) + "Log " + c.log + "\n");
        std::time_t before = std::time(nullptr);
        RunResult r = run_checked({"2:280/1", "2:280/2", "in"});
        EXPECT_EQ(r.status, 249);
        // The console shows the report; standard error has it in the log's form.
        EXPECT_EQ(r.out, banner() + "- Scanning 2:280/1 => " + path("in") + "\n");
        std::string err = e2e::mask_log_times(r.err);
        // The text starts with the line end that opens the header, so the search begins at
        // position 1 and finds the end of the dashed line. If there is none, npos + 1 gives 0 and
        // the header check fails on an empty string.
        size_t header_end = err.find('\n', 1) + 1;
        EXPECT_TRUE(is_today_header(err.substr(0, header_end), before)) << err;
        EXPECT_EQ(err.substr(header_end),
                  "- HH:MM:SS  Scanning 2:280/1 => " + path("in") + "\n" + c.reason);
    }
    // Released before the files are read back; both must still hold exactly their old line.
    file_close(held);
    EXPECT_EQ(read_file(path("held.log")), "old\n");
    EXPECT_EQ(read_file(path("readonly.log")), "old\n");
}

// A POSIX time zone whose local hour is a single digit now, so that the
// hour's padding shows; "AUD-h" is h hours east of UTC.
std::string single_digit_hour_zone() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // Finds the offset that brings the local hour to 5. At 20 UTC it is (5 - 20 + 24) % 24 = 9,
    // and 20 + 9 is 5 the next day. At 14 UTC it is 15, which the next line turns into -9, and 14
    // - 9 is again 5.
    int shift = (5 - utc.tm_hour + 24) % 24; // local hour 5
    // Keeps the offset between -11 and 12, so the result remains an ordinary zone and not one most
    // of a day away.
    if (shift > 12) shift -= 24;
    // POSIX counts offsets west of UTC as positive, hence the changed sign: 9 hours east gives
    // "AUD-9" and 9 hours west "AUD9".
    return "AUD" + std::to_string(-shift);
}

TEST_F(FrameLog, LineAndDayHeaderFollowTheLocalTimeZone) {
    write_file(path("tote.ctl"), std::string(NODE5_CTL) + "Log tote.log\n");
    const std::string zone = single_digit_hour_zone();
    env_["TZ"] = zone;
    // The second in which the program writes its line is unknown, but it lies between this moment
    // and the one taken after the run.
    std::time_t before = std::time(nullptr);
    RunResult r = run({"2:280/1", "in"});
    std::time_t after = std::time(nullptr);
    ASSERT_EQ(r.status, 0);

    // The expected log for a run at local time t in that zone.
    auto expected = [&](std::time_t t) {
        // day_header() and localtime_r follow the zone of the test process, so TZ is switched to
        // the zone of the run for the conversion and set back afterwards. tzset makes the change
        // take effect, as localtime_r need not read TZ again by itself.
        std::string saved = std::getenv("TZ") ? std::getenv("TZ") : "";
        setenv("TZ", zone.c_str(), 1);
        tzset();
        std::string header = e2e::day_header(t);
        std::tm tm{};
        localtime_r(&t, &tm);
        setenv("TZ", saved.c_str(), 1);
        tzset();
        char line[64];
        // %2d pads the hour with a blank, so seven minutes past five is written as " 5:07:00".
        std::snprintf(line, sizeof line, "- %2d:%02d:%02d  ", tm.tm_hour, tm.tm_min, tm.tm_sec);
        return header + line + "Scanning 2:280/1 => " + path("in") + "\n";
    };
    std::string log = read_file(path("tote.log"));
    bool matches = false;
    // Tries every second from `before` to `after`. For a run that starts at second 10 and ends at
    // second 12, the logs for 10, 11 and 12 are compared, and one of them has to match completely.
    for (std::time_t t = before; t <= after && !matches; ++t)
        matches = log == expected(t);
    EXPECT_TRUE(matches) << log << "expected like:\n" << expected(before);
}

// The configuration says TOTE.LOG while the file is called tote.log. The run must append to the
// existing file and not create a second one beside it.
TEST_F(FrameLog, NameIsFoundWithoutRegardToCase) {
    write_file(path("tote.ctl"), std::string(NODE5_CTL) + "Log TOTE.LOG\n");
    write_file(path("tote.log"), "old\n");
    RunResult r = run({"2:280/1", "in"});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(e2e::exists(path("TOTE.LOG")));
    std::string log = e2e::mask_log_times(read_file(path("tote.log")));
    // The first five characters are the old line with its line end and the line end that opens the
    // day header. The next line end after them closes the header, and the log line follows it.
    ASSERT_EQ(log.substr(0, 5), "old\n\n");
    EXPECT_EQ(log.substr(log.find('\n', 5) + 1),
              "- HH:MM:SS  Scanning 2:280/1 => " + path("in") + "\n");
}

// ------------------------------------------------ the command line of Linux

const char* const HELP =
    "Usage:  Tote [-c config] z:n/n.p@dom [z:n.n.p@dom ...] destdir\n"
    "Moves all mail/attaches for the given addresses to a nominated directory.\n"
    "\n"
    "  -c config      read the configuration from config (else $TOTECTL, else tote.ctl)\n"
    "  -k             drop from the queue the files that no longer exist\n"
    "  -n             dry run: report what a run would do, change nothing\n"
    "  -q             quiet: no banner, only the \"?\" and \"!\" reports on the console\n"
    "  -h, --help     show this help and end\n"
    "  -V, --version  show the version and end\n";

// -h and -V need no configuration, no TZ and no other argument, and win over
// everything else on the line.
TEST_F(FrameCommandLine, HelpAndVersionEndWithStatus0) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // The third and fourth cases show that other arguments do not matter, not even an address that
    // would be refused. With "--version --help" the first of the two decides.
    const Case cases[] = {
        {{"-h"}, HELP},
        {{"--help"}, HELP},
        {{"-H", "2:280/1"}, HELP},
        {{"2:280/1x", "-h"}, HELP},
        {{"-V"}, "Tote 1.10\n"},
        {{"--version"}, "Tote 1.10\n"},
        {{"-q", "-v", "in"}, "Tote 1.10\n"},
        {{"--version", "--help"}, "Tote 1.10\n"},
    };
    env_.clear(); // no TZ, no TOTECTL, and there is no tote.ctl
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    // -c takes the next argument, even "-h".
    RunResult r = run({"-c", "-h", "2:280/1", "in"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, banner() + "Ctl file '-h' - file not found\n");
}

// An unknown option is an error; the run does not go on with another
// configuration.
TEST_F(FrameCommandLine, UnknownOptionIsAnError) {
    write_file(path("tote.ctl"), NODE5_CTL);
    write_file(path("outbound/01180002.OUT"), "packet");
    // "--" is listed because many programs take it as the end of the options; here it is unknown
    // like the others.
    for (const char* option : {"--config=x.ctl", "-z", "--", "-s", "-?"}) {
        SCOPED_TRACE(option);
        RunResult r = run({option, "2:280/2", "in"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, banner() + "Unknown option " + option + "\n" + usage());
    }
    // The packet was queued for the very node named in each run, so its being untouched shows that
    // nothing was processed after the error.
    EXPECT_EQ(read_file(path("outbound/01180002.OUT")), "packet");
    EXPECT_FALSE(e2e::exists(path("in")));
}

// An argument taken as an address must be one whole address.
TEST_F(FrameCommandLine, AddressesMustBeWhole) {
    write_file(path("tote.ctl"), NODE5_CTL);
    // The packet is queued for 2:280/5, which many of the bad addresses resemble. If one such as
    // "2:280/5l" were read only up to its first wrong character, the run would move this packet.
    write_file(path("outbound/01180005.OUT"), "packet");
    for (const char* bad : {"2:280/5l", "2:280/5,2:280/5.1", "2:280/5 ", "2:280/5@", "2:280",
                            "70000/1", "2:280/-1", "2:280/5.", ".", "2::280/5", "2:280/5@a b"}) {
        SCOPED_TRACE(bad);
        RunResult r = run({bad, "in"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, banner() + "Invalid address " + bad + "\n" + usage());
    }
    EXPECT_EQ(read_file(path("outbound/01180005.OUT")), "packet");
    // These use node 3, which has nothing queued, so a status of 0 depends only on the address
    // being accepted.
    for (const char* good : {"2:280/3", "280/3", "3", ".3", "2:280/3.1", "2:280/3@fidonet",
                             "280/3.1@FidoNet.org", "2:280/3@fido-net_2"}) {
        SCOPED_TRACE(good);
        RunResult r = run({good, "in"});
        EXPECT_EQ(r.status, 0) << r.out;
    }
}

// An address without a zone takes the zone of the first own address of its
// domain: 280/5 with Address 2:250/100 is 2:280/5, and its mail goes over.
TEST_F(FrameCommandLine, AddressWithoutZoneTakesTheOwnZone) {
    write_file(path("tote.ctl"), "Address 2:250/100@fidonet\nAddress 3:1/1@othernet\nMode Static\n"
                                 "Outpath fidonet outbound\nOutpath othernet other\n");
    // The main address is in zone 2, so its mail lies in the plain outbound directory, while zone
    // 3 of othernet has the suffix .003. The two packets differ in content to show that each was
    // taken from its own zone.
    write_file(path("outbound/01180005.OUT"), "zone 2");
    write_file(path("other.003/01180006.OUT"), "zone 3");
    RunResult r = run({"280/5", "280/6@othernet", "in"});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::vector<std::string> lines = e2e::reports(r.out);
    // Each node gives three report lines, so the second scan starts at index 3. The count is
    // checked first because the lines are then read by index.
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_EQ(lines[0], "- Scanning 2:280/5 => " + path("in"));
    EXPECT_EQ(lines[3], "- Scanning 3:280/6@othernet => " + path("in"));
    // Packets get new names on the way, so they are recognised by their contents, in no particular
    // order.
    EXPECT_EQ(e2e::contents(path("in")), (std::multiset<std::string>{"zone 2", "zone 3"}));
}

// -q: no banner and only "?" and "!" reports on the console; the log holds
// every line as always.
TEST_F(FrameCommandLine, QuietShowsOnlyFailures) {
    write_file(path("tote.ctl"), std::string(NODE5_CTL) + "Log tote.log\n");
    // The three nodes cover the three outcomes: 2:280/1 has a packet that is moved, 2:280/2 a file
    // that is missing, and 2:280/3 nothing. Of all their reports only the "?" line of the second
    // may reach the console.
    write_file(path("outbound/01180001.OUT"), "packet");
    write_file(path("outbound/01180002.FLO"), path("gone.zip") + "\r\n");
    RunResult r = run({"-q", "2:280/1", "2:280/2", "2:280/3", "in"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "? Failed copy " + path("gone.zip") + " => " + path("in/gone.zip") +
                         " (file not found)\n");
    std::string log = e2e::mask_log_times(read_file(path("tote.log")));
    // The entry of the copy must follow the scan line directly, which shows that the log is
    // complete although the console stayed silent.
    EXPECT_NE(log.find("- HH:MM:SS  Scanning 2:280/1 => " + path("in") + "\n> HH:MM:SS  Copied "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("- HH:MM:SS  Scanning 2:280/3 => "), std::string::npos) << log;
    EXPECT_NE(log.find("? HH:MM:SS  Failed copy "), std::string::npos) << log;
    // Usage errors are still shown.
    r = run({"-q", "2:280/1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, usage());
    r = run({"-q", "2:280/1", "afile/x/../../../../../../../../../../../../../.."});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Invalid destination"), std::string::npos);
}

// ---------------------------------------------------------------- packaging

// The indented blocks of the README whose lines are configuration lines,
// one configuration per block that begins with a comment; a block of
// keyword lines without a comment is added to each of them.
std::vector<std::string> readme_configurations() {
    std::istringstream in(read_file(e2e::source_dir() + "/README.md"));
    std::vector<std::string> blocks;
    std::string line, block;
    // Ends the block collected so far. An empty block is not stored, so calling it for several
    // ordinary lines in a row does no harm, and the classification below can look at the first
    // character.
    auto flush = [&] {
        if (!block.empty()) blocks.push_back(block);
        block.clear();
    };
    while (std::getline(in, line)) {
        if (line.rfind("    ", 0) != 0) {
            flush();
            continue;
        }
        std::string text = line.substr(4);
        // A comment starts a new configuration even without a gap before it. This means that a
        // configuration in the README may have only one comment line, its first.
        if (text[0] == ';' && !block.empty()) flush();
        block += text + "\n";
    }
    flush();
    std::vector<std::string> configs, extra;
    // Blocks that begin neither with a semicolon nor with "Password " are left out, so other
    // indented text in the README, such as commands, is not taken for a configuration.
    for (const std::string& b : blocks) {
        if (b[0] == ';')
            configs.push_back(b);
        else if (b.rfind("Password ", 0) == 0)
            extra.push_back(b);
    }
    // Appended at the end, since the extra lines are meant to be added to a complete
    // configuration.
    for (std::string& c : configs)
        for (const std::string& e : extra)
            c += e;
    return configs;
}

TEST_F(FramePackaging, ReadmeConfigurationsParse) {
    std::vector<std::string> configs = readme_configurations();
    // If the README is missing or its layout changes, the list is empty and the loop would pass
    // without testing anything.
    ASSERT_GE(configs.size(), 2u);
    for (const std::string& ctl : configs) {
        SCOPED_TRACE(ctl);
        write_file(path("readme.ctl"), ctl);
        RunResult r = run({"-c", "readme.ctl", "2:250/200", "in"});
        // Any status other than 2 is accepted, because the test does not create the directories
        // the README names and a scan may fail there. The two searches below look for the
        // configuration messages themselves.
        EXPECT_NE(r.status, 2) << r.out;
        EXPECT_EQ(r.out.find("Ctl file"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("not specified"), std::string::npos) << r.out;
    }
}

TEST_F(FramePackaging, ManPagesHaveTheirSections) {
    // A page that cannot be read gives an empty string, so every search below then fails and names
    // what it missed.
    const std::string page = read_file(e2e::source_dir() + "/tote.1");
    for (const char* section : {".SH NAME", ".SH SYNOPSIS", ".SH OPTIONS", ".SH EXIT STATUS",
                                ".SH ENVIRONMENT", ".SH FILES", ".SH SEE ALSO"})
        EXPECT_NE(page.find(section), std::string::npos) << section;
    // The line ends on both sides make each number match a whole line; otherwise ".B 2" would also
    // be found in ".B 249" and ".B 25" entries.
    for (const char* status : {"\n.B 0\n", "\n.B 1\n", "\n.B 2\n", "\n.B 3\n", "\n.B 249\n",
                               "\n.B 251\n", "\n.B 253\n", "\n.B 254\n", "\n.B 255\n"})
        EXPECT_NE(page.find(status), std::string::npos) << status;
    for (const char* see : {".BR binkd (8)", ".BR crashmail (1)", ".BR tote-pktlist (1)"})
        EXPECT_NE(page.find(see), std::string::npos) << see;
    EXPECT_NE(read_file(e2e::source_dir() + "/tote-pktlist.1").find(".SH NAME"), std::string::npos);
}

} // namespace
