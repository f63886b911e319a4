// The program frame checked from outside against its documented behaviour:
// command-line classes and options, the time zone check, configuration line
// counting, the node status order, and log lines under a chosen time zone.
#include <ctime>
#include <string>
#include <vector>

#include "e2e/e2e_util.h"

namespace {

using e2e::no_mail;
using e2e::scanning;

using e2e::banner;
using e2e::read_file;
using e2e::RunResult;
using e2e::usage;
using e2e::write_file;
namespace fs = std::filesystem;

// Own address in the fidonet domain, so that the base outbound directory
// holds the zone-2 nodes.
const char* const CTL =
    "Address 2:280/5@fidonet\n"
    "Mode Static\n"
    "Outpath fidonet outbound\n";

// Each test gets its own temporary directory with an empty "outbound" in it, which the Outpath
// line of CTL names. The control file is left to the tests, since most of them need a special one.
class AuditFrameE2e : public e2e::TempDirTest {
  protected:
    void SetUp() override {
        // The base class is set up first because path() is needed on the next line.
        TempDirTest::SetUp();
        fs::create_directory(path("outbound"));
    }
};

// ------------------------------------------------------------ command line

TEST_F(AuditFrameE2e, ArgumentClassesAndOptions) {
    // The default control file is present and valid, so a "file not found" message naming '-k' or
    // 'y.ctl' can only come from the -c option having replaced it.
    write_file(path("tote.ctl"), CTL);
    const std::string in = path("in");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out;  // after the banner
        int status;
    };
    // Address numbers wrap at 16 bits: 70000 - 65536 = 4464 and -1 becomes 65535, so "70000/-1" is
    // reported as 4464/65535. A domain is put in lower case and cut at its dot, while a trailing
    // "x" or a bare "@" is dropped. The last case gives seven addresses before "in" and so expects
    // seven reports, in the order given.
    const Case cases[] = {
        {"a lone '-' is ignored", {"-", "2:280/1", "in"}, no_mail("2:280/1", in), 0},
        {"other letters in either case are ignored", {"-S", "-x", "-?", "-K", "2:280/1", "in"},
         no_mail("2:280/1", in), 0},
        {"-c takes the next argument even when it looks like an option",
         {"2:280/1", "-c", "-k", "in"}, "Ctl file '-k' - file not found\n", 2},
        {"a later -c replaces an earlier one", {"-cx.ctl", "-c", "y.ctl", "2:280/1", "in"},
         "Ctl file 'y.ctl' - file not found\n", 2},
        {"'/' starts a path, not an option", {"2:280/1", "/C", "x.ctl"}, usage(), 1},
        {"an empty argument is the current directory", {"2:280/1", ""},
         no_mail("2:280/1", path()), 0},
        {"an empty argument counts as a second destination", {"2:280/1", "in", ""}, usage(), 1},
        {"the arguments after a bad address are not looked at", {"1/2:3", "-cmissing.ctl"},
         usage(), 1},
        {"each address on its own; missing parts are 0",
         {".", ".5", "5", "2:280/1x", "2:280/1 @FidoNet.org", "2:280/1@", "70000/-1", "in"},
         no_mail("", in) + no_mail("", in) + no_mail("0/5", in) + no_mail("2:280/1", in) +
             no_mail("2:280/1@fidonet", in) + no_mail("2:280/1", in) + no_mail("4464/65535", in),
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        // The whole output is compared, so a usage or control file error must come right after the
        // banner with no scan report before it. These errors go to standard output; standard error
        // stays empty.
        EXPECT_EQ(r.out, banner() + c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(AuditFrameE2e, DestinationLengthLimit) {
    write_file(path("tote.ctl"), CTL);
    // 259 characters is the longest path; one more is a command-line error.
    std::string longest = path() + "/";
    // Fills the path up to exactly 259 characters: with a 40-character directory, the slash makes
    // 41 and 218 letters follow. The subtraction is unsigned, so the directory and its slash must
    // not already be longer than 259.
    longest += std::string(259 - longest.size(), 'd');
    ASSERT_EQ(longest.size(), 259u);
    ASSERT_LT(longest.size() - path().size(), 256u) << "temporary directory name too long";
    RunResult r = run({"2:280/1", longest});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner() + no_mail("2:280/1", longest));
    r = run({"2:280/1", longest + "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner() + usage());
}

// "-kill" and "-K" must both act as the drop option, so neither the case of the letter nor the
// text after it matters. "-s" is the control case, in which the missing file is reported but its
// line is not removed.
TEST_F(AuditFrameE2e, DropMissingOptionIsTheSecondLetterOnly) {
    write_file(path("tote.ctl"), CTL);
    const std::string flow = "^" + path("gone.zip") + "\r\n";
    const std::string failed = "\r? Failed copy " + path("gone.zip") + " => " + path("in/gone.zip") +
                               " (file not found)\n";
    const std::string dropped = "\r# File " + path("gone.zip") + " removed from queue\n";
    struct Case {
        const char* option;
        bool drops;
    };
    for (const Case& c : {Case{"-kill", true}, Case{"-K", true}, Case{"-s", false}}) {
        SCOPED_TRACE(c.option);
        // Written anew in each round, because a round that drops the line uses up the queue. The
        // name is net and node in hexadecimal: 0118 is 280 and 0002 is 2, hence node 2:280/2.
        write_file(path("outbound/01180002.FLO"), flow);
        RunResult r = run({c.option, "2:280/2", "in"});
        // A file that could not be copied does not change the exit status.
        EXPECT_EQ(r.status, 0);
        std::string head = banner() + scanning("2:280/2", path("in")) + failed;
        // Only the start of the output is fixed here, since what follows the failure report
        // depends on the option. The removal report is then searched for separately.
        EXPECT_EQ(r.out.substr(0, head.size()), head);
        EXPECT_EQ(r.out.find(dropped) != std::string::npos, c.drops) << r.out;
    }
}

// -------------------------------------------------------------- time zone

TEST_F(AuditFrameE2e, TimeZoneValueForms) {
    write_file(path("tote.ctl"), CTL);
    const std::string missing = "Environment variable 'TZ' is not set\r\n\teg. set TZ=EST4EDT\r\n";
    struct Case {
        const char* name;
        e2e::Env env;
        bool runs;
    };
    const Case cases[] = {
        {"empty", {{"TZ", ""}}, false},
        {"empty between quotes", {{"TZ", "\"\""}}, false},
        {"a lone quote", {{"TZ", "\""}}, false},
        {"the name is matched exactly", {{"tz", "UTC0"}}, false},
        {"quoted value", {{"TZ", "\"UTC0\""}}, true},
        {"a name without offset", {{"TZ", "GMT"}}, true},
        {"a daylight zone", {{"TZ", "EST5EDT"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The assignment replaces the whole environment instead of adding to it. In the "tz" case
        // the program therefore gets no TZ at all, only the lower-case name.
        env_ = c.env;
        RunResult r = run({"2:280/1", "in"});
        if (c.runs) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, banner() + no_mail("2:280/1", path("in")));
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.status, 250);
            // Not even the banner is printed, so the time zone check has to come before any other
            // output.
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, missing);
        }
    }
}

// ---------------------------------------------------------- configuration

TEST_F(AuditFrameE2e, ConfigurationLineNumbers) {
    const std::string long_comment = ";" + std::string(300, 'c') + "\n";
    struct Case {
        const char* name;
        std::string ctl;
        // There are two forms: an unknown keyword is quoted, while a known keyword with a bad or
        // missing value gives only "invalid syntax". Both carry the line number in brackets.
        std::string message;
    };
    const Case cases[] = {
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
        write_file(path("tote.ctl"), c.ctl);
        RunResult r = run({"2:280/1", "in"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, banner() + c.message);
    }
}

TEST_F(AuditFrameE2e, ConfigurationFileThatIsADirectory) {
    // The directory made by SetUp serves as the control file. It exists but cannot be read as a
    // file, which must be told apart from "file not found".
    RunResult r = run({"-c", "outbound", "2:280/1", "in"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, banner() + "Ctl file 'outbound' - access denied\n");
}

TEST_F(AuditFrameE2e, LaterLinesOfTheSameKeyword) {
    // Addresses accumulate (the first is the main one); Mode and Log are
    // replaced; every Outpath adds a directory.
    write_file(path("tote.ctl"),
               "Address 1:1/1@othernet\nAddress 2:280/5@fidonet\nMode Dynamic\nMode Static\n"
               "Outpath othernet other\nOutpath fidonet outbound\nLog first.log\nLog second.log\n");
    // The main address here is 1:1/1@othernet, so zone 2 of fidonet lives in "outbound.002" and
    // not in the plain "outbound" that CTL gives it. Finding the packet there also shows that the
    // second Address line did not replace the first.
    write_file(path("outbound.002/01180002.OUT"), "packet");
    RunResult r = run({"2:280/2", "in"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(path("in/01180002.OUT")), "") << "packets are renamed";
    EXPECT_FALSE(e2e::exists(path("first.log")));
    EXPECT_NE(read_file(path("second.log")).find("- ") , std::string::npos);
    // Only the source directory is matched, because the packet's new name differs from run to run.
    EXPECT_NE(r.out.find("> Copied " + path("outbound.002/")), std::string::npos) << r.out;
}

// ----------------------------------------------------------------- driver

TEST_F(AuditFrameE2e, ExitStatusIsThatOfTheLastNode) {
    // 2:280/1 is busy, 2:280/2 has nothing queued.
    write_file(path("tote.ctl"), CTL);
    // An empty flag file is enough to make the node busy. It stays in place through all the cases,
    // so every run starts from the same state.
    write_file(path("outbound/01180001.BSY"), "");
    write_file(path("outbound/01180001.OUT"), "packet");
    const std::string in = path("in");
    const std::string locked = scanning("2:280/1", in) + "\r? Skipped locked node 2:280/1\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    const Case cases[] = {
        {{"2:280/1", "2:280/2", "in"}, locked + no_mail("2:280/2", in), 0},
        {{"2:280/2", "2:280/1", "in"}, no_mail("2:280/2", in) + locked, 255},
        {{"2:280/1", "2:280/1", "in"}, locked + locked, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, banner() + c.out);
    }
    // After four skips in three runs, the queued packet and the flag, which the program did not
    // make, must both be untouched.
    EXPECT_EQ(read_file(path("outbound/01180001.OUT")), "packet");
    EXPECT_TRUE(e2e::exists(path("outbound/01180001.BSY")));
}

TEST_F(AuditFrameE2e, DynamicAreaThatCannotBeOpenedFailsEveryNode) {
    // "nowhere" is never created, so the area cannot be opened.
    write_file(path("tote.ctl"),
               "Address 2:280/5\nMode Dynamic\nOutpath Msg " + path("nowhere") + "\n");
    RunResult r = run({"2:280/1", "2:280/2", "in"});
    EXPECT_EQ(r.status, 251);
    // Both nodes are still announced, so the first failure does not end the run. "No outbound
    // mail" must not appear, as nothing could be looked up.
    EXPECT_EQ(r.out, banner() + scanning("2:280/1", path("in")) + scanning("2:280/2", path("in")));
}

// -------------------------------------------------------------------- log

// A POSIX time zone whose local hour is a single digit now, so that the
// hour's padding shows; "AUD-h" is h hours east of UTC.
std::string single_digit_hour_zone() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // The shift is what must be added to UTC to reach 5 o'clock. Should the hour turn before the
    // program runs, it becomes 6, which is still a single digit.
    int shift = (5 - utc.tm_hour + 24) % 24;  // local hour 5
    // Brings the shift into the range -11 to 12. At 14 hours UTC it is first 15, then -9, and 14 -
    // 9 = 5.
    if (shift > 12) shift -= 24;
    // POSIX counts offsets west of UTC as positive, so the sign is turned: a shift of -9 gives
    // "AUD9" and a shift of 3 gives "AUD-3".
    return "AUD" + std::to_string(-shift);
}

TEST_F(AuditFrameE2e, LogLineAndDayHeaderFollowTheLocalTimeZone) {
    write_file(path("tote.ctl"), std::string(CTL) + "Log tote.log\n");
    const std::string zone = single_digit_hour_zone();
    env_["TZ"] = zone;
    // The second in which the program writes its log line is not known, so the times before and
    // after the run bracket it and each second between is tried below.
    std::time_t before = std::time(nullptr);
    RunResult r = run({"2:280/1", "in"});
    std::time_t after = std::time(nullptr);
    ASSERT_EQ(r.status, 0);

    // The expected log for a run at local time t in that zone.
    auto expected = [&](std::time_t t) {
        // The value is copied into a string because the pointer from getenv may no longer be valid
        // after setenv.
        std::string saved = std::getenv("TZ") ? std::getenv("TZ") : "";
        setenv("TZ", zone.c_str(), 1);
        // localtime_r is not required to look at TZ itself, so tzset has to make the change take
        // effect.
        tzset();
        // Must be built while the zone is in force, because the local date can differ from the UTC
        // one: at 22 hours UTC the zone is 7 hours east and it is already the next day there.
        std::string header = e2e::day_header(t);
        std::tm tm{};
        localtime_r(&t, &tm);
        setenv("TZ", saved.c_str(), 1);
        tzset();
        char line[64];
        // The hour is padded with a blank and the rest with zeros, so seven minutes and nine
        // seconds past five reads "-  5:07:09".
        std::snprintf(line, sizeof line, "- %2d:%02d:%02d  ", tm.tm_hour, tm.tm_min, tm.tm_sec);
        return header + line + "Scanning 2:280/1 => " + path("in") + "\n";
    };
    std::string log = read_file(path("tote.log"));
    bool matches = false;
    for (std::time_t t = before; t <= after && !matches; ++t) matches = log == expected(t);
    EXPECT_TRUE(matches) << log << "expected like:\n" << expected(before);
}

TEST_F(AuditFrameE2e, LogNameIsFoundWithoutRegardToCase) {
    write_file(path("tote.ctl"), std::string(CTL) + "Log TOTE.LOG\n");
    // The old content shows that the existing file is appended to, not replaced or passed over for
    // a new TOTE.LOG.
    write_file(path("tote.log"), "old\n");
    RunResult r = run({"2:280/1", "in"});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(e2e::exists(path("TOTE.LOG")));
    std::string log = e2e::mask_log_times(read_file(path("tote.log")));
    // The day header begins with an empty line, which explains the second line end after "old".
    ASSERT_EQ(log.substr(0, 5), "old\n\n");
    // The search starts behind those five characters and finds the end of the header line, so the
    // date in it need not be known.
    EXPECT_EQ(log.substr(log.find('\n', 5) + 1),
              "- HH:MM:SS  Scanning 2:280/1 => " + path("in") + "\n");
}

TEST_F(AuditFrameE2e, LogThatIsADirectory) {
    fs::create_directory(path("logdir"));
    write_file(path("tote.ctl"), std::string(CTL) + "Log logdir\n");
    RunResult r = run({"2:280/1", "in"});
    EXPECT_EQ(r.status, 249);
    // The scan is announced, but the run ends before "No outbound mail" is reported.
    EXPECT_EQ(r.out, banner() + scanning("2:280/1", path("in")));
    std::string err = e2e::mask_log_times(r.err);
    ASSERT_EQ(err.substr(0, 13), "\n----------  ");
    // The log text that could not be written appears on standard error instead, followed by the
    // reason. The search starts at 1 to step over the leading line end and skip the dated header
    // line.
    EXPECT_EQ(err.substr(err.find('\n', 1) + 1), "- HH:MM:SS  Scanning 2:280/1 => " + path("in") +
                                                     "\n! Can't open log file (error 5)\n");
}

}  // namespace
