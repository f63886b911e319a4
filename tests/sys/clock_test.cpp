/*
 * Checks the clock calls in two ways: with an injected source that returns a fixed moment, and
 * against the system's own time. The injected clock and the TZ variable are state of the whole
 * process, so the tests that set them put back the system clock or UTC before they end.
 */
#include "sys/clock.h"

#include <gtest/gtest.h>

namespace {

SysDateTime fixed;

void fixed_clock(SysDateTime& out) {
    out = fixed;
}

TEST(SysClock, InjectedClockFeedsNowAndTimerTicks) {
    fixed = SysDateTime{2026, 12, 22, 12, 0, 0, 0, 2};
    sys_set_clock(fixed_clock);
    SysDateTime now{};
    sys_local_now(now);
    EXPECT_EQ(now.year, 2026);
    EXPECT_EQ(now.hour, 12);
    // 4320000 hundredths * 1193180 / 6553600
    EXPECT_EQ(sys_timer_ticks(), 786520u);
    // 23:59:59.99 is 8639999 hundredths and gives tick 1573039, the fraction being dropped. The
    // product needs 64 bits.
    fixed = SysDateTime{2026, 12, 22, 23, 59, 59, 99, 2};
    EXPECT_EQ(sys_timer_ticks(), uint32_t(8639999ull * 1193180 / 6553600));
    fixed = SysDateTime{2026, 12, 22, 0, 0, 0, 0, 2};
    EXPECT_EQ(sys_timer_ticks(), 0u);
    sys_set_clock(nullptr);
    sys_local_now(now);
    EXPECT_GE(now.year, 2020);
    EXPECT_LT(now.hundredths, 100);
}

TEST(SysClock, LocalTimeFollowsTz) {
    setenv("TZ", "UTC0", 1);
    tzset();
    SysDateTime t{};
    sys_local_time(1709644456, t); // 2024-03-05 13:14:16 UTC, a Tuesday
    EXPECT_EQ(t.year, 2024);
    EXPECT_EQ(t.month, 3);
    EXPECT_EQ(t.day, 5);
    EXPECT_EQ(t.hour, 13);
    EXPECT_EQ(t.minute, 14);
    EXPECT_EQ(t.second, 16);
    EXPECT_EQ(t.weekday, 2);
    // EST5 lies five hours west of UTC and has no summer time, so 13 o'clock becomes 8.
    setenv("TZ", "EST5", 1);
    tzset();
    sys_local_time(1709644456, t);
    EXPECT_EQ(t.hour, 8);
    // Years beyond 16 bits stay at the top instead of wrapping to a plausible one.
    sys_local_time(int64_t(2069000000000), t); // year 67533
    EXPECT_EQ(t.year, 65535);
    setenv("TZ", "UTC0", 1);
    tzset();
}

TEST(SysClock, MonotonicTickAdvancesWithSleep) {
    uint32_t start = sys_monotonic_centis();
    sys_sleep_ms(100);
    // Unsigned subtraction stays right when the counter wraps. 100 ms are 10 ticks; the bound of 9
    // leaves one for rounding.
    uint32_t elapsed = sys_monotonic_centis() - start;
    EXPECT_GE(elapsed, 9u);
    EXPECT_LT(elapsed, 100u);
}

} // namespace
