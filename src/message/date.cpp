/*
 * Converts dates and times between calendar fields, day numbers, hundredths of a second since
 * midnight, UTC seconds, a 19-character text and a packed 16-bit pair. Day 1 is 1 January of year
 * 0 in the Gregorian calendar carried backwards; weekdays and UTC seconds are worked out from day
 * numbers. The zone state is shared: tz_init or tz_set fills it and utc_seconds reads it, so the
 * zone must be set before UTC values are asked for.
 */
#include "message/date.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sys/ascii.h"
#include "sys/clock.h"
#include "sys/host.h"

const char* const MonthNames[13] = {"",    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const DayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

namespace {

TzState zone_state{};

constexpr size_t TZ_NAME_MAX = 11;
// Digits beyond this value are still consumed but no longer change a field.
constexpr uint32_t FIELD_LIMIT = 100000;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Growth stops once the value reaches 100000, so it stays below 1000000: "12345678" gives 123456
// with all eight digits passed over.
uint32_t read_digits(const char*& p, const char* end) {
    uint32_t value = 0;
    for (; p < end && ascii_is_digit(*p); p++)
        if (value < FIELD_LIMIT) value = value * 10 + uint32_t(*p - '0');
    return value;
}

// Takes the leading letters, at most 11, upper-cased, as a zone name; a
// twelfth letter is left for what follows.
void read_zone_name(const char*& p, const char* end, char (&name)[12]) {
    size_t length = 0;
    for (; p < end && length < TZ_NAME_MAX && is_letter(*p); p++)
        name[length++] = ascii_upper(*p);
    name[length] = '\0';
}

// hours[:minutes[:seconds]] (":" or "."), in seconds.
int32_t read_offset(const char*& p, const char* end) {
    int64_t hours = read_digits(p, end), minutes = 0, seconds = 0;
    if (p < end && (*p == ':' || *p == '.')) {
        p++;
        minutes = read_digits(p, end);
        if (p < end && (*p == ':' || *p == '.')) {
            p++;
            seconds = read_digits(p, end);
        }
    }
    // 999999 hours are 3599996400 seconds, more than 32 signed bits hold, so the sum is made in 64
    // bits and then wraps.
    return int32_t(uint32_t(uint64_t((hours * 60 + minutes) * 60 + seconds)));
}

// The date text's numbers are 16 bits wide; larger runs wrap like the stored fields.
uint16_t read_field(const char*& p) {
    uint16_t value = 0;
    for (; ascii_is_digit(*p); p++)
        value = uint16_t(value * 10 + (*p - '0'));
    return value;
}

// Whether p begins with the three letters of a day or month name, in any case.
bool starts_with_name(const char* p, const char* name) {
    return ascii_ncasecmp(p, name, 3) == 0;
}

void skip_blanks(const char*& p) {
    while (is_blank(*p))
        p++;
}

void skip_word(const char*& p) {
    while (is_letter(*p))
        p++;
}

// Rounds down where plain division rounds towards zero: -1 over 146097 gives -1, which day_to_date
// needs for days before its first era.
int64_t floor_div(int64_t a, int64_t b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

} // namespace

// Offsets count seconds west of UTC: "CET-1CEST" gives a standard offset of -3600, daylight on and
// -7200 for it. A failure returns before `out` is touched.
int tz_parse(const char* value, TzState& out) {
    if (!value || *value == '\0') return -1;
    const char* p = value;
    const char* end = value + std::strlen(value);
    if (*p == '"') {
        p++;
        if (const char* close = std::strchr(p, '"')) end = close;
    }
    if (p == end) return -1;
    TzState tz{};
    read_zone_name(p, end, tz.stdName);
    while (p < end && is_blank(*p))
        p++;
    bool minus = false;
    if (p < end && (*p == '+' || *p == '-')) minus = *p++ == '-';
    int32_t offset = read_offset(p, end);
    tz.stdOffset = minus ? int32_t(0u - uint32_t(offset)) : offset;
    tz.dstOffset = int32_t(uint32_t(tz.stdOffset) - 3600u);
    if (p < end) {
        tz.daylight = true;
        read_zone_name(p, end, tz.dstName);
        if (p < end && ascii_is_digit(*p)) tz.dstOffset = read_offset(p, end);
    } else {
        tz.daylight = false;
        std::memcpy(tz.dstName, tz.stdName, sizeof tz.dstName);
        if (std::strlen(tz.dstName) >= 2) tz.dstName[1] = 'D';
    }
    out = tz;
    return 0;
}

void tz_init() {
    TzState tz;
    if (tz_parse(sys_getenv("TZ"), tz) != 0) {
        // TZ unset or empty: the system's zone holds. Its offset now is the
        // standard offset, without a daylight rule of its own.
        sys_use_system_zone();
        tz = TzState{};
        tz.stdOffset = sys_utc_offset_west();
        tz.dstOffset = tz.stdOffset;
        tz.daylight = false;
        zone_state = tz;
        return;
    }
    zone_state = tz;
    // A quoted value is the zone between the quotes; the local time the
    // clock gives must be that of the same zone.
    const char* value = sys_getenv("TZ");
    if (value[0] == '"') {
        std::string zone(value + 1);
        // Without a closing quote find gives npos, and the smaller size keeps the whole rest.
        zone.resize(std::min(zone.size(), zone.find('"')));
        sys_set_time_zone(zone.c_str());
    }
}

const TzState& tz_state() {
    return zone_state;
}

void tz_set(const TzState& state) {
    zone_state = state;
}

int32_t today() {
    SysDateTime now;
    sys_local_now(now);
    return date_to_day(CalDate{now.day, now.month, now.year});
}

uint32_t time_of_day() {
    SysDateTime now;
    sys_local_now(now);
    return ((uint32_t(now.hour) * 60 + now.minute) * 60 + now.second) * 100 + now.hundredths;
}

// The year is taken to start in March, so the leap day falls at its end. For 1 January 2000, m =
// 10 leaves it in the year before, y = 2399 with 400 added; r = 10 puts 306 days before the month,
// and the result is 730486. Months 0 and 13 carry into the neighbouring years.
int32_t date_to_day(const CalDate& date) {
    int64_t m = int64_t(date.month) + 9;
    int64_t y = int64_t(date.year) + 399 + m / 12;
    int64_t r = m % 12;
    int64_t day = 365 * y + y / 4 - (y / 100 - y / 400) + (153 * r + 2) / 5 + date.day - 146037;
    return int32_t(day);
}

void day_to_date(int32_t day, CalDate& out) {
    // Days since 1 March of year -400, in 400-year eras of 146097 days.
    int64_t z = int64_t(day) + 146036;
    int64_t era = floor_div(z, 146097);
    int64_t doe = z - era * 146097;
    // The year within the era: the corrections take out the leap days passed so far, so that
    // dividing by 365 does not run over at the end of a leap year. Day 730486 has doe 146037, yoe
    // 399, doy 306 and mp 10, which is 1 January 2000.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    int64_t y = yoe + era * 400 - 400 + (m <= 2 ? 1 : 0);
    out.day = uint16_t(d);
    out.month = uint16_t(m);
    out.year = uint16_t(y);
}

// Gives 0 for Sunday, as in DayNames: day 730486 leaves 6, a Saturday. The remainder can be
// negative for early days and is then lifted by 7.
int weekday(int32_t day) {
    int r = int((int64_t(day) + 5) % 7);
    return r < 0 ? r + 7 : r;
}

void centis_to_time(uint32_t centis, ClockTime& out) {
    out.hour = uint16_t(centis / 360000);
    out.minute = uint16_t(centis % 360000 / 6000);
    out.second = uint16_t(centis % 6000 / 100);
    out.hundredths = uint16_t(centis % 100);
}

uint32_t utc_seconds(int32_t day, uint32_t centis) {
    const TzState& tz = zone_state;
    // Seconds west of UTC, added to local time; a negative offset works through unsigned wrap, so
    // -3600 turns 12:00 into 11:00.
    uint32_t offset = uint32_t(tz.daylight ? tz.dstOffset : tz.stdOffset);
    uint32_t days = uint32_t(int64_t(day) - DAY_UTC_ORIGIN);
    return days * 86400u + centis / 100 + offset;
}

uint32_t utc_seconds() {
    SysDateTime now;
    sys_local_now(now);
    int32_t day = date_to_day(CalDate{now.day, now.month, now.year});
    uint32_t centis =
        ((uint32_t(now.hour) * 60 + now.minute) * 60 + now.second) * 100 + now.hundredths;
    return utc_seconds(day, centis);
}

char* date_text_write(char* buf, const CalDate& date, const ClockTime& time) {
    const char* month = date.month >= 1 && date.month <= 12 ? MonthNames[date.month] : "???";
    // Fields out of range would make the text longer; it is cut at 19 characters.
    // "dd Mon yy  hh:mm:ss": each number two digits or more, the month's
    // name three characters.
    char text[48];
    char* p = ascii_put_decimal(text, date.day, 2);
    *p++ = ' ';
    std::memcpy(p, month, 3);
    p += 3;
    *p++ = ' ';
    p = ascii_put_decimal(p, unsigned(date.year % 100), 2);
    *p++ = ' ';
    *p++ = ' ';
    p = ascii_put_decimal(p, time.hour, 2);
    *p++ = ':';
    p = ascii_put_decimal(p, time.minute, 2);
    *p++ = ':';
    ascii_put_decimal(p, time.second, 2);
    // With each number at two digits or more the text has at least 19 characters, so the copy
    // reads only what was written; buf must hold 20.
    std::memcpy(buf, text, 19);
    buf[19] = '\0';
    return buf;
}

int date_text_read(const char* text, CalDate& date, ClockTime& time) {
    const char* p = text ? text : "";
    skip_blanks(p);
    date = CalDate{};
    // Every day name begins with a letter.
    for (const char* name : DayNames) {
        if (!is_letter(*p)) break;
        if (starts_with_name(p, name)) {
            skip_word(p);
            skip_blanks(p);
            break;
        }
    }
    if (!ascii_is_digit(*p)) return -1;
    date.day = read_field(p);
    skip_blanks(p);
    int month = 0;
    for (int i = 1; i <= 12 && month == 0; i++)
        if (starts_with_name(p, MonthNames[i])) month = i;
    if (month == 0) return -1;
    date.month = uint16_t(month);
    skip_word(p);
    skip_blanks(p);
    uint32_t year = 0;
    while (ascii_is_digit(*p)) {
        if (year < FIELD_LIMIT) year = year * 10 + uint32_t(*p - '0');
        p++;
    }
    // Two-digit years from 80 on belong to the 1900s and lower ones to the 2000s: 97 gives 1997
    // and 24 gives 2024. Years counted from 1900 work too, 103 giving 2003; from 200 on the number
    // stands.
    if (year < 80)
        year += 2000;
    else if (year < 200)
        year += 1900;
    date.year = uint16_t(year);
    skip_blanks(p);
    time = ClockTime{};
    if (!ascii_is_digit(*p)) return -1;
    time.hour = read_field(p);
    if (p[0] != ':' || !ascii_is_digit(p[1])) return -1;
    p++;
    time.minute = read_field(p);
    if (*p == ':') {
        p++;
        if (!ascii_is_digit(*p)) return -1;
        time.second = read_field(p);
    }
    return 0;
}

// The year from 1980 sits above 4 bits of month and 5 of day, the hour above 6 bits of minute and
// 5 of half seconds: 1 January 2000 packs to 10273. An odd second loses one, so 31 comes back as
// 30.
void stamp_pack(DateStamp& out, const CalDate& date, const ClockTime& time) {
    out.date = uint16_t((int32_t(date.year) - 1980) * 512 + date.month * 32 + date.day);
    out.time = uint16_t(time.hour * 2048 + time.minute * 32 + time.second / 2);
}

bool stamp_unpack(const DateStamp& stamp, CalDate& date, ClockTime& time) {
    date.year = uint16_t(stamp.date / 512 + 1980);
    date.month = uint16_t(stamp.date / 32 % 16);
    date.day = uint16_t(stamp.date % 32);
    time.hour = uint16_t(stamp.time / 2048);
    time.minute = uint16_t(stamp.time / 32 % 64);
    time.second = uint16_t(stamp.time % 32 * 2);
    time.hundredths = 0;
    // 0xC000 is 24 * 2048, so the test holds the hour below 24. The outputs are filled even when
    // the stamp is refused.
    return date.year > 1984 && date.month >= 1 && date.month <= 12 && date.day != 0 &&
           stamp.time < 0xC000 && time.minute < 60;
}
