// The progress of a long copy: when the line is shown, refreshed and blanked,
// and what it says. The clock is the test's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sys/clock.h"
#include "transfer/progress.h"

namespace {

// Drives the progress functions with a clock and an output that the tests own, so elapsed time is
// exact and each line written can be compared. The fixture installs both hooks before each test
// and clears them afterwards. A test calls progress_begin, moves fake_now, calls progress_step and
// progress_end, then checks what capture collected in shown. The wording of a line is tested
// separately, by calling progress_line directly.
uint32_t fake_now = 0;
uint32_t fake_monotonic() {
    return fake_now;
}

std::vector<std::string> shown;
void capture(const char* text) {
    shown.push_back(text);
}

class ProgressTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Starting well above 0 tells elapsed time from the bare reading: code that mixed them up
        // would show a line even for the quick copy.
        fake_now = 5000;
        shown.clear();
        sys_set_monotonic(fake_monotonic);
        progress_set_output(capture);
    }
    void TearDown() override {
        progress_set_output(nullptr);
        sys_set_monotonic(nullptr);
    }
};

TEST(ProgressLine, SaysPerCentBytesAndRate) {
    // The first row works out at 41.99 per cent and 2469134 bytes a second, shown as 41% and 2.4
    // MB/s: both are cut, not rounded.
    struct Row {
        const char* name;
        uint64_t copied, total;
        uint32_t centis;
        const char* line;
    } rows[] = {
        {"per cent rounded down, rate in MB/s", 1234567, 2939999, 50,
         "   41%  1234567 of 2939999 bytes  2.4 MB/s"},
        {"below 1 MB/s in kB/s", 150000, 600000, 200, "   25%  150000 of 600000 bytes  75.0 kB/s"},
        {"whole", 600000, 600000, 100, "  100%  600000 of 600000 bytes  600.0 kB/s"},
        {"a source that grew stays at 100", 700000, 600000, 100,
         "  100%  700000 of 600000 bytes  700.0 kB/s"},
        {"empty source", 0, 0, 150, "  100%  0 of 0 bytes  0.0 kB/s"},
        {"no time passed", 10, 100, 0, "   10%  10 of 100 bytes  0.0 kB/s"},
        {"large file", 3000000000ull, 6000000000ull, 1000,
         "   50%  3000000000 of 6000000000 bytes  300.0 MB/s"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(progress_line(r.copied, r.total, r.centis), r.line) << r.name;
}

TEST_F(ProgressTest, QuickCopyShowsNothing) {
    progress_begin();
    fake_now += PROGRESS_DELAY_CENTIS - 1;
    progress_step(1 << 20, 3 << 20);
    progress_step(3 << 20, 3 << 20);
    progress_end();
    EXPECT_TRUE(shown.empty());
}

TEST_F(ProgressTest, LongCopyShowsThenRefreshesAtMostEveryQuarterSecondThenBlanks) {
    progress_begin();
    fake_now += PROGRESS_DELAY_CENTIS;
    progress_step(1000000, 4000000); // shown: the copy has taken a second
    fake_now += PROGRESS_REFRESH_CENTIS - 1;
    progress_step(2000000, 4000000); // too soon for a new line
    fake_now += 1;
    progress_step(3000000, 4000000); // refreshed
    progress_end();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0], "   25%  1000000 of 4000000 bytes  1.0 MB/s");
    // 3000000 bytes in 125 hundredths make 2.4 MB/s, so the rate covers the whole copy, not the
    // time since the last line.
    EXPECT_EQ(shown[1], "   75%  3000000 of 4000000 bytes  2.4 MB/s");
    EXPECT_EQ(shown[2], std::string(shown[1].size(), ' '));
}

TEST_F(ProgressTest, ShorterLineCoversTheLongerOneBefore) {
    progress_begin();
    fake_now += 1000; // ten seconds
    progress_step(9999000, 99000000);
    fake_now += 1000; // twenty seconds in all: the rate reaches 1 MB/s
    progress_step(20000000, 99000000);
    progress_end();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0], "   10%  9999000 of 99000000 bytes  999.9 kB/s");
    // This text is one character shorter than the line before, so a trailing space must cover the
    // old last character.
    EXPECT_EQ(shown[1], "   20%  20000000 of 99000000 bytes  1.0 MB/s ");
    EXPECT_EQ(shown[2], std::string(shown[0].size(), ' '));
}

TEST_F(ProgressTest, EveryCopyStartsAfresh) {
    progress_begin();
    fake_now += 200;
    progress_step(1, 2);
    progress_end();
    ASSERT_EQ(shown.size(), 2u);
    // The next copy is quick: nothing shown and nothing blanked for it.
    progress_begin();
    progress_step(2, 2);
    progress_end();
    EXPECT_EQ(shown.size(), 2u);
}

TEST_F(ProgressTest, ClockThatWrapsStillCountsElapsedTime) {
    // Unsigned subtraction carries over the wrap: 0x60 - 0xFFFFFFF0 is 0x70, or 112 hundredths,
    // which is past the delay.
    fake_now = 0xFFFFFFF0u;
    progress_begin();
    fake_now = 0x60; // 0x70 hundredths later
    progress_step(1, 2);
    EXPECT_EQ(shown.size(), 1u);
    progress_end();
}

} // namespace
