/*
 * Checks the date code against tables of known answers, the standard calendar and damaged input.
 * Two kinds of state outlive a single call here: the current time zone, which `utc_seconds` reads,
 * and the replaceable system clock behind `today` and `time_of_day`. A test that depends on either
 * has to set it first, through `use_zone`, `tz_init` or `FixedClock`. The clock and the TZ
 * variable are put back by destructors, while the zone stays as the last test left it.
 */
#include "message/date.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "random_text.h"
#include "sys/clock.h"

namespace {

// Offsets are seconds to add to local time to reach UTC, so zones west of Greenwich are positive:
// EST5 gives 5 * 3600 = 18000 and CET-1 gives -3600. When `result` is not 0 the remaining fields
// are placeholders that are not compared.
struct TzCase {
    const char* name;
    const char* value;
    int result;
    const char* stdName;
    const char* dstName;
    int32_t stdOffset, dstOffset;
    bool daylight;
};

// Without a daylight name in the value, the expected one is the standard name with its second
// letter replaced by D (NZST gives NDST, and Z has no second letter to replace), and `daylight`
// stays false. A missing daylight offset is the standard one less an hour: 3.15.30 is 10800 + 900
// + 30 = 11730, so daylight is 8130. In the long name the letters after the eleventh are read as
// the daylight name, and the 2 becomes its offset.
const TzCase tz_cases[] = {
    {"est5edt", "EST5EDT", 0, "EST", "EDT", 18000, 14400, true},
    {"est5", "EST5", 0, "EST", "EDT", 18000, 14400, false},
    {"gmt0", "GMT0", 0, "GMT", "GDT", 0, -3600, false},
    {"cet_minus1", "CET-1", 0, "CET", "CDT", -3600, -7200, false},
    {"cet_cest", "CET-1CEST", 0, "CET", "CEST", -3600, -7200, true},
    {"nzst_minutes", "NZST-12:30", 0, "NZST", "NDST", -45000, -48600, false},
    {"name_only", "EST", 0, "EST", "EDT", 0, -3600, false},
    {"quoted", "\"EST5EDT\" junk", 0, "EST", "EDT", 18000, 14400, true},
    {"lower_case_seconds", "est+5:30:15edt4", 0, "EST", "EDT", 19815, 14400, true},
    {"dot_separators", "XST3.15.30", 0, "XST", "XDT", 11730, 8130, false},
    {"blank_before_offset", "EST \t5", 0, "EST", "EDT", 18000, 14400, false},
    {"posix_rules_ignored", "PST8PDT,M3.2.0,M11.1.0", 0, "PST", "PDT", 28800, 25200, true},
    {"long_name_stops_at_11", "ABCDEFGHIJKLMNOP2", 0, "ABCDEFGHIJK", "LMNOP", 0, 7200, true},
    {"one_letter_name", "Z3", 0, "Z", "Z", 10800, 7200, false},
    {"empty", "", -1, "", "", 0, 0, false},
    {"quoted_empty", "\"\"", -1, "", "", 0, 0, false},
};

class TzParse : public ::testing::TestWithParam<TzCase> {};

TEST_P(TzParse, Table) {
    const TzCase& c = GetParam();
    TzState tz{};
    ASSERT_EQ(tz_parse(c.value, tz), c.result);
    if (c.result != 0) return;
    EXPECT_STREQ(tz.stdName, c.stdName);
    EXPECT_STREQ(tz.dstName, c.dstName);
    EXPECT_EQ(tz.stdOffset, c.stdOffset);
    EXPECT_EQ(tz.dstOffset, c.dstOffset);
    EXPECT_EQ(tz.daylight, c.daylight);
}

// The row's `name` becomes part of the test name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Values, TzParse, ::testing::ValuesIn(tz_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TzParse, MissingValue) {
    TzState tz{};
    EXPECT_EQ(tz_parse(nullptr, tz), -1);
}

// Only the success result is required here; what offset such digits produce is left open.
TEST(TzParse, HugeOffsetIsSafe) {
    TzState tz{};
    EXPECT_EQ(tz_parse(("X" + std::string(500, '9') + ":" + std::string(500, '9')).c_str(), tz), 0);
}

// Sets TZ for the scope of a test and puts the old value back.
struct TzEnv {
    explicit TzEnv(const char* value) {
        // The old value is copied into a string because the pointer from `getenv` may no longer be
        // valid once the variable is changed.
        const char* old = std::getenv("TZ");
        had = old != nullptr;
        if (had) saved = old;
        if (value)
            setenv("TZ", value, 1);
        else
            unsetenv("TZ");
    }
    ~TzEnv() {
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
    }
    // Tells a variable that was unset from one that was set but empty, which the destructor must
    // restore differently.
    bool had = false;
    std::string saved;
};

TEST(TzInit, ReadsTheEnvironment) {
    TzEnv env("CET-1CEST");
    tz_init();
    EXPECT_STREQ(tz_state().dstName, "CEST");
    EXPECT_EQ(tz_state().stdOffset, -3600);
    EXPECT_TRUE(tz_state().daylight);
}

TEST(TzInit, MissingOrEmptyTzIsTheSystemZoneWithoutDaylight) {
    // The cast gives the list one element type; a bare `nullptr` beside string literals would not
    // let the loop deduce it.
    for (const char* value : {(const char*)nullptr, "", "\"\""}) {
        TzEnv env(value);
        tz_init();
        EXPECT_EQ(tz_state().stdOffset, sys_utc_offset_west()) << (value ? value : "unset");
        EXPECT_FALSE(tz_state().daylight);
        // `tz_init` has to remove the variable as well, even where the test had set it to an empty
        // or quoted empty value.
        EXPECT_EQ(std::getenv("TZ"), nullptr) << "an empty TZ would read as UTC";
    }
}

// Sets the time zone state for one test.
void use_zone(const char* value) {
    TzState tz{};
    // A failed assertion returns from this helper only, so the calling test would go on with the
    // zone set before.
    ASSERT_EQ(tz_parse(value, tz), 0);
    tz_set(tz);
}

// Weekdays count from Sunday as 0, so Thursday 1 January 1970 is 4. The rows around the end of
// February pin the century rule: in 1900 day 694020 is 28 February and the next is 1 March, while
// in 2000 there is a 29 February, day 730545, in between.
TEST(DateToDay, KnownDays) {
    struct {
        CalDate date;
        int32_t day;
        int weekday;
    } cases[] = {
        {{1, 1, 1970}, 719529, 4},   {{1, 1, 1980}, 723181, 2},  {{1, 3, 2000}, 730546, 3},
        {{22, 12, 1969}, 719519, 1}, {{29, 2, 2000}, 730545, 2}, {{31, 12, 1999}, 730485, 5},
        {{1, 3, 1900}, 694021, 4},   {{28, 2, 1900}, 694020, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(date_to_day(c.date), c.day) << c.date.year << "-" << c.date.month;
        EXPECT_EQ(weekday(c.day), c.weekday) << c.day;
        CalDate back{};
        day_to_date(c.day, back);
        EXPECT_EQ(back.day, c.date.day);
        EXPECT_EQ(back.month, c.date.month);
        EXPECT_EQ(back.year, c.date.year);
    }
}

TEST(DateToDay, AgreesWithTheCalendarOverCenturies) {
    namespace chr = std::chrono;
    const int32_t epoch = 719529; // day number of 1970-01-01
    // The range starts with the first full Gregorian year and spans a whole 400-year leap cycle
    // and more, so both kinds of century year are crossed. Assertions are used in the loop to stop
    // at the first wrong day instead of reporting each later one.
    for (int32_t n = date_to_day({1, 1, 1583}); n < date_to_day({1, 1, 2400}); n++) {
        chr::sys_days sd{chr::days{n - epoch}};
        chr::year_month_day ymd{sd};
        CalDate d{};
        day_to_date(n, d);
        ASSERT_EQ(d.year, int(ymd.year())) << n;
        ASSERT_EQ(d.month, unsigned(ymd.month())) << n;
        ASSERT_EQ(d.day, unsigned(ymd.day())) << n;
        ASSERT_EQ(date_to_day(d), n);
        ASSERT_EQ(unsigned(weekday(n)), chr::weekday{sd}.c_encoding()) << n;
    }
}

// The `%` operator of C++ yields negative remainders for negative operands, so a plain modulo
// would fail here: the day before a Sunday (-5) must be 6, not -1.
TEST(Weekday, NegativeDayNumbers) {
    EXPECT_EQ(weekday(-5), 0);
    EXPECT_EQ(weekday(-6), 6);
    for (int32_t n = -20; n < 20; n++) {
        EXPECT_GE(weekday(n), 0);
        EXPECT_LT(weekday(n), 7);
    }
}

// 5055399 is 14 * 360000 + 2 * 6000 + 33 * 100 + 99. A full day of 8640000 comes out as hour 24
// and does not wrap to 0.
TEST(CentisToTime, Splits) {
    struct {
        uint32_t centis;
        ClockTime t;
    } cases[] = {
        {0, {0, 0, 0, 0}},
        {5055399, {14, 2, 33, 99}},
        {8639999, {23, 59, 59, 99}},
        {8640000, {24, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        ClockTime t{};
        centis_to_time(c.centis, t);
        EXPECT_EQ(t.hour, c.t.hour);
        EXPECT_EQ(t.minute, c.t.minute);
        EXPECT_EQ(t.second, c.t.second);
        EXPECT_EQ(t.hundredths, c.t.hundredths);
    }
}

// Seconds count from day 719519, ten days before 1 January 1970, hence 10 * 86400 = 864000 for
// that date. Hundredths are dropped, not rounded. The daylight offset applies whenever the zone
// has daylight set, whatever the date: EST5EDT adds 14400 in January, EST5 adds 18000. Results
// wrap modulo 2^32, both below the origin (CET-1 on day 719519) and above: 49711 days and 10 hours
// are 4295066400 seconds, which leaves 99104.
TEST(UtcSeconds, OriginAndZones) {
    struct {
        const char* zone;
        int32_t day;
        uint32_t centis;
        uint32_t seconds;
    } cases[] = {
        {"GMT0", 719529, 0, 864000},
        {"GMT0", 719519, 99, 0},
        {"GMT0", 719519, 8639999, 86399},
        {"EST5EDT", 719529, 0, 864000 + 14400},
        {"EST5", 719529, 0, 864000 + 18000},
        {"CET-1", 719529, 0, 864000 - 3600},
        {"CET-1", 719519, 0, uint32_t(-3600)},
        {"GMT0", 719519 + 49711, 6000 * 60 * 10, uint32_t(49711ull * 86400 + 36000)},
    };
    for (const auto& c : cases) {
        use_zone(c.zone);
        EXPECT_EQ(utc_seconds(c.day, c.centis), c.seconds) << c.zone << " " << c.day;
    }
}

SysDateTime fixed_now{1993, 1, 5, 14, 2, 33, 47, 2};
void fixed_clock(SysDateTime& out) {
    out = fixed_now;
}

// Keeps the clock fixed for one scope; the destructor takes it out again, also when an assertion
// leaves the test early.
struct FixedClock {
    FixedClock() { sys_set_clock(fixed_clock); }
    ~FixedClock() { sys_set_clock(nullptr); }
};

TEST(Clock, TodayTimeOfDayAndUtcNow) {
    FixedClock clock;
    use_zone("EST5EDT");
    int32_t day = date_to_day({5, 1, 1993});
    EXPECT_EQ(today(), day);
    EXPECT_EQ(time_of_day(), 5055347u);
    EXPECT_EQ(utc_seconds(), utc_seconds(day, 5055347u));
    // 14:02:33 is 50553 seconds into the day, and 14400 is the daylight offset of EST5EDT.
    EXPECT_EQ(utc_seconds(), uint32_t(day - 719519) * 86400u + 50553u + 14400u);
}

TEST(DateText, Write) {
    struct {
        CalDate date;
        ClockTime time;
        const char* text;
    } cases[] = {
        {{5, 1, 1993}, {14, 2, 33, 0}, "05 Jan 93  14:02:33"},
        {{1, 3, 2000}, {0, 0, 0, 0}, "01 Mar 00  00:00:00"},
        {{31, 12, 2099}, {23, 59, 59, 99}, "31 Dec 99  23:59:59"},
        {{1, 13, 2000}, {0, 0, 0, 0}, "01 ??? 00  00:00:00"},
        {{100, 1, 2000}, {65535, 0, 0, 0}, "100 Jan 00  65535:0"},
    };
    for (const auto& c : cases) {
        char buf[24];
        // The filler makes a write beyond the twentieth byte visible in the check of `buf[20]`.
        std::memset(buf, '#', sizeof buf);
        EXPECT_STREQ(date_text_write(buf, c.date, c.time), c.text);
        EXPECT_EQ(std::strlen(buf), 19u);
        EXPECT_EQ(buf[20], '#') << "never writes past 20 bytes";
    }
}

// Years keep their last two digits, with 80 as the turning point: 79 becomes 2079, 80 becomes 1980
// and 100 becomes 2000. A weekday in front is skipped and seconds may be left out, but a colon
// with nothing after it fails. Day and time are not range-checked, so 45 and 30:61:99 are read as
// they stand.
TEST(DateText, Read) {
    struct {
        const char* text;
        int result;
        uint16_t day, month, year, hour, minute, second;
    } cases[] = {
        {"05 Jan 93  14:02:33", 0, 5, 1, 1993, 14, 2, 33},
        {"05 Jan 93 14:02:33", 0, 5, 1, 1993, 14, 2, 33},
        {"Tue 5 Jan 93 14:02", 0, 5, 1, 1993, 14, 2, 0},
        {"  tuesday 5 jan 93 14:02", 0, 5, 1, 1993, 14, 2, 0},
        {"05 jan 1993 14:02:33", 0, 5, 1, 1993, 14, 2, 33},
        {"31 Dec 99 23:59", 0, 31, 12, 1999, 23, 59, 0},
        {"1 Feb 05 1:02", 0, 1, 2, 2005, 1, 2, 0},
        {"1 Feb 100 1:02", 0, 1, 2, 2000, 1, 2, 0},
        {"1 Feb 79 1:02", 0, 1, 2, 2079, 1, 2, 0},
        {"1 Feb 80 1:02", 0, 1, 2, 1980, 1, 2, 0},
        {"1 Feb 1999 1:02", 0, 1, 2, 1999, 1, 2, 0},
        {"1 Feb  1:02", -1, 1, 2, 2001, 0, 0, 0},
        {"45 Sept 93 30:61:99", 0, 45, 9, 1993, 30, 61, 99},
        {"05 Jan 93", -1, 5, 1, 1993, 0, 0, 0},
        {"Jan 05 93 14:02", -1, 0, 0, 0, 0, 0, 0},
        {"05 Jun 93 14", -1, 5, 6, 1993, 14, 0, 0},
        {"05 Jun 93 14:x", -1, 5, 6, 1993, 14, 0, 0},
        {"05 Jun 93 14:02:", -1, 5, 6, 1993, 14, 2, 0},
        {"05 Foo 93 14:02", -1, 5, 0, 0, 0, 0, 0},
        {"", -1, 0, 0, 0, 0, 0, 0},
        {"Tue", -1, 0, 0, 0, 0, 0, 0},
        {"05 Ja", -1, 5, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // Starting from 9 shows that the reader sets each field itself, including seconds that are
        // absent from the text and the hundredths.
        CalDate d{9, 9, 9};
        ClockTime t{9, 9, 9, 9};
        ASSERT_EQ(date_text_read(c.text, d, t), c.result) << c.text;
        // After a failure the outputs may be partly filled; the values listed in those rows are
        // not compared.
        if (c.result != 0) continue;
        EXPECT_EQ(d.day, c.day) << c.text;
        EXPECT_EQ(d.month, c.month) << c.text;
        EXPECT_EQ(d.year, c.year) << c.text;
        EXPECT_EQ(t.hour, c.hour) << c.text;
        EXPECT_EQ(t.minute, c.minute) << c.text;
        EXPECT_EQ(t.second, c.second) << c.text;
        EXPECT_EQ(t.hundredths, 0) << c.text;
    }
}

TEST(DateText, RoundTrip) {
    CalDate d{7, 11, 2024}, back{};
    ClockTime t{9, 8, 7, 0}, tback{};
    char buf[20];
    ASSERT_EQ(date_text_read(date_text_write(buf, d, t), back, tback), 0);
    EXPECT_EQ(date_to_day(back), date_to_day(d));
    EXPECT_EQ(tback.second, 7);
}

// The date packs as (1993 - 1980) * 512 + 1 * 32 + 5 = 0x1A25 and the time as 14 * 2048 + 2 * 32 +
// 33 / 2 = 0x7050. Halving the seconds loses the odd one, so 33 returns as 32.
TEST(Stamp, PackAndUnpack) {
    DateStamp s{};
    stamp_pack(s, {5, 1, 1993}, {14, 2, 33, 50});
    EXPECT_EQ(s.date, 0x1A25);
    EXPECT_EQ(s.time, 0x7050);
    CalDate d{};
    ClockTime t{1, 1, 1, 1};
    EXPECT_TRUE(stamp_unpack(s, d, t));
    EXPECT_EQ(d.day, 5);
    EXPECT_EQ(d.month, 1);
    EXPECT_EQ(d.year, 1993);
    EXPECT_EQ(t.hour, 14);
    EXPECT_EQ(t.minute, 2);
    EXPECT_EQ(t.second, 32) << "seconds are kept in steps of two";
    EXPECT_EQ(t.hundredths, 0);
}

TEST(Stamp, Plausibility) {
    // Packs without range checks, so that values such as month 13, hour 24 or minute 60, which
    // still fit their bit fields, reach `stamp_unpack`.
    auto stamp = [](int year, int month, int day, int hour, int minute) {
        return DateStamp{uint16_t((year - 1980) * 512 + month * 32 + day),
                         uint16_t(hour * 2048 + minute * 32)};
    };
    struct {
        const char* name;
        DateStamp s;
        bool plausible;
    } cases[] = {
        {"all_zero", {0, 0}, false},
        {"ordinary", stamp(2024, 6, 30, 23, 59), true},
        {"year_1984", stamp(1984, 6, 1, 0, 0), false},
        {"year_1985", stamp(1985, 6, 1, 0, 0), true},
        {"month_0", stamp(2000, 0, 1, 0, 0), false},
        {"month_13", stamp(2000, 13, 1, 0, 0), false},
        {"day_0", stamp(2000, 1, 0, 0, 0), false},
        {"hour_24", stamp(2000, 1, 1, 24, 0), false},
        {"minute_60", stamp(2000, 1, 1, 10, 60), false},
    };
    for (const auto& c : cases) {
        CalDate d;
        ClockTime t;
        EXPECT_EQ(stamp_unpack(c.s, d, t), c.plausible) << c.name;
    }
}

// Date texts and TZ values cut short at every length and with random bytes
// put in: read without passing the end (each text in a block of exactly its
// size), and zone names that are only upper-case letters, at most 11.
TEST(DateText, BrokenTextsAreReadSafely) {
    RandomTexts noise("0123456789 \t:.+-\"JanTuexyz", 7);
    const std::string bases[] = {"05 Jan 93  14:02:33",  "Tue 5 Jan 93 14:02",
                                 "05 jan 1993 14:02:33", "EST5EDT",
                                 "NZST-12:30:15NZDT11",  "\"CET-1CEST\""};
    int read = 0;
    for (int round = 0; round < 200; round++) {
        for (const std::string& base : bases) {
            std::string text = base;
            // Round 0 tries the texts unharmed. Later rounds change one byte, at a position that
            // moves along with the round number; a NUL is replaced by x so that only the cut below
            // shortens the text.
            if (round > 0) {
                char c = noise.next(1)[0];
                text[size_t(round) % text.size()] = c != '\0' ? c : 'x';
            }
            // The bound is inclusive, so the uncut text is tried as well.
            for (size_t cut = 0; cut <= text.size(); cut++) {
                std::unique_ptr<char[]> piece(new char[cut + 1]);
                std::memcpy(piece.get(), text.data(), cut);
                piece[cut] = '\0';
                CalDate date{};
                ClockTime time{};
                // Each piece goes to both readers, whichever it was written for. The date check
                // comes first because a value that `tz_parse` refuses skips the rest of the loop
                // body.
                if (date_text_read(piece.get(), date, time) == 0) {
                    EXPECT_GE(date.month, 1) << piece.get();
                    EXPECT_LE(date.month, 12) << piece.get();
                    char buf[20];
                    EXPECT_EQ(std::strlen(date_text_write(buf, date, time)), 19u);
                    ++read;
                }
                TzState tz{};
                if (tz_parse(piece.get(), tz) != 0) continue;
                for (const char* name : {tz.stdName, tz.dstName}) {
                    EXPECT_LE(std::strlen(name), 11u) << piece.get();
                    for (const char* c = name; *c; c++)
                        EXPECT_TRUE(*c >= 'A' && *c <= 'Z') << piece.get();
                }
            }
        }
    }
    // Without this count the checks on read dates would pass unnoticed if the reader refused
    // everything.
    EXPECT_GT(read, 500) << "most whole date texts still read";
}

} // namespace
