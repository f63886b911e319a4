// Calendar dates, the clock, the time zone rule from TZ, the FTS-0001 date text and the
// packed 32-bit date/time stamp.
#pragma once

#include <cstdint>

// A calendar date; year is the full year (1993).
struct CalDate {
    uint16_t day;   // 1 to 31
    uint16_t month; // 1 to 12
    uint16_t year;
};

// A time of day.
struct ClockTime {
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t hundredths;
};

// Packed stamp, stored as two little-endian words, the date word first.
//   date: bits 15-9 year - 1980, 8-5 month, 4-0 day
//   time: bits 15-11 hour, 10-5 minute, 4-0 second / 2
struct DateStamp {
    uint16_t date;
    uint16_t time;
};

// Day number of 1 January 1970; 22 December 1969 is the origin of utc_seconds.
constexpr int32_t DAY_1970 = 719529;
constexpr int32_t DAY_UTC_ORIGIN = 719519;

// Month names by month (index 0 unused, ""), day names by weekday (0 Sunday).
extern const char* const MonthNames[13];
extern const char* const DayNames[7];

// Time zone state: offsets in seconds to add to local time to get UTC.
struct TzState {
    char stdName[12];
    char dstName[12];
    int32_t stdOffset;
    int32_t dstOffset;
    bool daylight;
};

// Parses a TZ value into out. 0, or -1 when the value is missing or empty.
int tz_parse(const char* value, TzState& out);

// Reads TZ into the program's time zone state. When TZ is unset or empty (also
// between quotes), the system's zone holds: its offset from UTC at start-up
// is the standard offset, the daylight flag is clear.
void tz_init();

// The time zone state set by tz_init (or tz_set).
const TzState& tz_state();

// Sets the time zone state directly (for tests).
void tz_set(const TzState& state);

// Today's local date as a day number.
int32_t today();

// Local time of day in hundredths of a second since midnight.
uint32_t time_of_day();

// Day number of a date (Gregorian, 1 January 1970 = 719529).
int32_t date_to_day(const CalDate& date);

// Date of a day number.
void day_to_date(int32_t day, CalDate& out);

// 0 (Sunday) to 6 (Saturday).
int weekday(int32_t day);

// Splits hundredths since midnight into hours, minutes, seconds, hundredths.
void centis_to_time(uint32_t centis, ClockTime& out);

// UTC seconds since 22 December 1969 for a local day and time of day (modulo 2^32).
uint32_t utc_seconds(int32_t day, uint32_t centis);

// utc_seconds of the current local time.
uint32_t utc_seconds();

// Writes "05 Jan 93  14:02:33" into buf (at least 20 bytes). Returns buf.
char* date_text_write(char* buf, const CalDate& date, const ClockTime& time);

// Reads a date text ("05 Jan 93  14:02:33", "Tue 5 Jan 93 14:02"). 0, or -1.
int date_text_read(const char* text, CalDate& date, ClockTime& time);

// Packs a date and time into a stamp.
void stamp_pack(DateStamp& out, const CalDate& date, const ClockTime& time);

// Unpacks a stamp; true when it holds a plausible date and time.
bool stamp_unpack(const DateStamp& stamp, CalDate& date, ClockTime& time);
