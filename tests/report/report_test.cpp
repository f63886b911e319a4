// The report routine and the log writer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "report/report.h"
#include "sys/clock.h"
#include "temp_dir.h"

namespace {

// The clock the tests set.
SysDateTime fake_now{};
// Installed through sys_set_clock; time stands still until a test calls set_time.
void fake_clock(SysDateTime& out) {
    out = fake_now;
}

// The two fields after the seconds stay zero on every date, yet the expected headers show both Mon
// and Tue, so the weekday has to be worked out from the date.
void set_time(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute,
              uint8_t second) {
    fake_now = SysDateTime{year, month, day, hour, minute, second, 0, 0};
}

class ReportTest : public TempDirTest {
  protected:
    ReportTest() : TempDirTest("tote-report") {}
    // The log's path and open file are shared by the whole program. Closing the log and clearing
    // the path keeps one test's log from reaching into the next; a test that wants a log sets
    // log_path itself.
    void SetUp() override {
        dir_ = temp_.path();
        sys_set_clock(fake_clock);
        set_time(2026, 12, 22, 14, 3, 7);
        log_close();
        log_path.clear();
    }
    void TearDown() override {
        log_close();
        log_path.clear();
        sys_set_clock(nullptr);
    }

    // Opens the file separately from the writer, which may still have it open. A log that was
    // never made reads as an empty text.
    std::string read_log() {
        std::ifstream in(dir_ + "/tote.log", std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string dir_;
};

TEST_F(ReportTest, LongTextIsCutAt511CharactersOnConsoleAndLog) {
    log_path = dir_ + "/tote.log";
    std::string long_text(600, 'x');
    // The limit covers the formatted text, so "Copied " uses 7 of the 511 characters and 504 of
    // the long text remain. The "y" at index 510 would show up if the limit were applied to the
    // argument alone.
    long_text[510] = 'y';
    testing::internal::CaptureStdout();
    int n = out_report('>', "Copied %s", long_text.c_str());
    std::string out = testing::internal::GetCapturedStdout();

    std::string cut = "Copied " + long_text.substr(0, 511 - 7);
    ASSERT_EQ(cut.size(), 511u);
    // The count leaves out the class character, the blank and the line end.
    EXPECT_EQ(n, 511);
    EXPECT_EQ(out, "> " + cut + "\n");
    EXPECT_EQ(read_log(),
              "\n----------  Tue 22 Dec 26, Tote 1.10 [Linux]\n> 14:03:07  " + cut + "\n");
}

TEST_F(ReportTest, AMadeTextIsReportedAsThroughAFormat) {
    log_path = dir_ + "/tote.log";
    std::string long_text(600, 'x');
    // One text below the limit and one above it, so both functions must also agree on where to cut
    // and on the count they return.
    for (const std::string& text : {std::string("Msg #12 marked SENT"), long_text}) {
        testing::internal::CaptureStdout();
        int formatted = out_report('>', "%s", text.c_str());
        int made = out_report_text('>', text.c_str());
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(made, formatted);
        const std::string line = "> " + text.substr(0, 511) + "\n";
        EXPECT_EQ(out, line + line);
    }
    const std::string line = "> 14:03:07  Msg #12 marked SENT\n";
    const std::string cut = "> 14:03:07  " + long_text.substr(0, 511) + "\n";
    EXPECT_EQ(read_log(),
              "\n----------  Tue 22 Dec 26, Tote 1.10 [Linux]\n" + line + line + cut + cut);
}

TEST_F(ReportTest, ClassZeroIsShownWithABlankAndNotLogged) {
    log_path = dir_ + "/tote.log";
    testing::internal::CaptureStdout();
    // 16 is the length of the text alone.
    EXPECT_EQ(out_report(CLASS_NONE, "No outbound mail"), 16);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "  No outbound mail\n");
    EXPECT_FALSE(std::ifstream(dir_ + "/tote.log").good()) << "class 0 must not open the log";
}

TEST_F(ReportTest, RestoresThePreviousColour) {
    uint16_t saved = out_colour(COLOUR_BRIGHT);
    testing::internal::CaptureStdout();
    out_report('?', "Skipped locked node %s", "2:280/1");
    out_report('-', "Scanning");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "? Skipped locked node 2:280/1\n- Scanning\n");
    // out_colour returns the colour that was in force before, so this call both checks that the
    // reports put the bright colour back and restores the one saved at the start.
    EXPECT_EQ(out_colour(saved), COLOUR_BRIGHT);
}

TEST_F(ReportTest, ProgressLineIsNeitherShownOffATerminalNorLogged) {
    log_path = dir_ + "/tote.log";
    // The capture has to begin before out_init, which must find standard output already
    // redirected.
    testing::internal::CaptureStdout();
    out_init(); // standard output is now a file, not a terminal
    out_progress("   42%  1234567 of 2939999 bytes  2.3 MB/s");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    EXPECT_FALSE(std::ifstream(dir_ + "/tote.log").good())
        << "a progress line must not open the log";
}

TEST_F(ReportTest, NothingIsLoggedWithoutALogPath) {
    EXPECT_EQ(log_write('-', "Scanning"), 0);
}

TEST_F(ReportTest, LogLinesTimesAndDayHeaders) {
    log_path = dir_ + "/tote.log";
    set_time(1993, 7, 5, 9, 5, 3);
    // The class, a blank, eight characters of time and two blanks make 12; with 23 characters of
    // text and the line end that is 36. The day header written before this first line is not
    // counted, and an hour below ten is padded with a blank.
    EXPECT_EQ(log_write('-', "Scanning 2:280/1 => /in"), 36);
    set_time(1993, 7, 5, 23, 59, 59);
    log_write('>', "Copied a");
    // After midnight the new day gets its header before its first line.
    set_time(1993, 7, 6, 0, 0, 1);
    log_write('#', "File b removed from queue");
    // A new run (the log reopened) writes a header again on the same day.
    log_close();
    log_write(' ', "next run");
    EXPECT_EQ(read_log(), "\n----------  Mon 05 Jul 93, Tote 1.10 [Linux]\n"
                          "-  9:05:03  Scanning 2:280/1 => /in\n"
                          "> 23:59:59  Copied a\n"
                          "\n----------  Tue 06 Jul 93, Tote 1.10 [Linux]\n"
                          "#  0:00:01  File b removed from queue\n"
                          "\n----------  Tue 06 Jul 93, Tote 1.10 [Linux]\n"
                          "   0:00:01  next run\n");
}

TEST_F(ReportTest, ALogLineLongerThanAReportIsWrittenWhole) {
    log_path = dir_ + "/tote.log";
    std::string text(3000, 'z');
    // A different last character shows that the very end of the text arrived. The limit of 511
    // belongs to the report functions, not to log_write.
    text[2999] = 'e';
    EXPECT_EQ(log_write('>', text.c_str()), 12 + 3000 + 1);
    EXPECT_EQ(read_log(),
              "\n----------  Tue 22 Dec 26, Tote 1.10 [Linux]\n> 14:03:07  " + text + "\n");
}

// A clock that moves on to the next second every time it is read.
SysDateTime ticking_now{};
// Hands out the current time first and moves on afterwards, so a second reading within one log
// line would show a different second. It carries as far as the day but not into the month, which
// is enough for the night of 5 July.
void ticking_clock(SysDateTime& out) {
    out = ticking_now;
    if (++ticking_now.second == 60) {
        ticking_now.second = 0;
        if (++ticking_now.minute == 60) {
            ticking_now.minute = 0;
            if (++ticking_now.hour == 24) {
                ticking_now.hour = 0;
                ++ticking_now.day;
            }
        }
    }
}

TEST_F(ReportTest, ALineTakesItsDayAndTimeFromOneReading) {
    log_path = dir_ + "/tote.log";
    ticking_now = SysDateTime{1993, 7, 5, 23, 59, 59, 0, 0};
    sys_set_clock(ticking_clock);
    // If header and time came from two readings, this line would stand under Monday's header with
    // the time 0:00:00. The second line would also show a later second than 0:00:00.
    log_write('-', "before midnight");
    log_write('-', "after midnight");
    EXPECT_EQ(read_log(), "\n----------  Mon 05 Jul 93, Tote 1.10 [Linux]\n"
                          "- 23:59:59  before midnight\n"
                          "\n----------  Tue 06 Jul 93, Tote 1.10 [Linux]\n"
                          "-  0:00:00  after midnight\n");
}

TEST_F(ReportTest, LogIsAppendedToExistingContent) {
    log_path = dir_ + "/tote.log";
    {
        // The inner block closes the stream, so the old line is in the file before the log is
        // opened.
        std::ofstream out(log_path, std::ios::binary);
        out << "old line\n";
    }
    log_write('!', "FATAL");
    EXPECT_EQ(read_log(),
              "old line\n\n----------  Tue 22 Dec 26, Tote 1.10 [Linux]\n! 14:03:07  FATAL\n");
}

TEST_F(ReportTest, EachLineIsInTheFileBeforeTheLogIsSynced) {
    // Nothing to sync before a log is open.
    out_log_sync();
    log_path = dir_ + "/tote.log";
    log_write('>', "first");
    // Still open and not synced: another reader of the file sees the line.
    EXPECT_EQ(read_log(), "\n----------  Tue 22 Dec 26, Tote 1.10 [Linux]\n> 14:03:07  first\n");
    out_log_sync();
    // Syncing leaves the log open: this line follows without a new day header, unlike after
    // log_close.
    log_write('-', "second");
    out_log_sync();
    EXPECT_EQ(read_log(), "\n----------  Tue 22 Dec 26, Tote 1.10 [Linux]\n> 14:03:07  first\n"
                          "- 14:03:07  second\n");
}

} // namespace
