#include "sys/clock.h"

#include "sys/host.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

void (*injected_clock)(SysDateTime&) = nullptr;
uint32_t (*injected_monotonic)() = nullptr;
void (*injected_sleep)(uint32_t) = nullptr;

// The last second converted and its local time, under the TZ text it was
// converted under: a run asks for the same second many times (a log line,
// a message written, a packet stamped), and the C library's conversion
// gives the same answer for it as long as TZ stays the same.
struct LastConversion {
    bool held = false;
    int64_t seconds = 0;
    bool zone_set = false; // TZ was in the environment
    char zone[128] = {};   // its text
    SysDateTime local{};
};

LastConversion last;

// Whether the environment's TZ is the one `c` was converted under.
bool same_zone(const LastConversion& c, const char* zone) {
    if (!zone) return !c.zone_set;
    return c.zone_set && std::strcmp(c.zone, zone) == 0;
}

} // namespace

void sys_local_time(int64_t unix_seconds, SysDateTime& out) {
    const char* zone = std::getenv("TZ");
    if (last.held && last.seconds == unix_seconds && same_zone(last, zone)) {
        out = last.local;
        return;
    }
    time_t t = time_t(unix_seconds);
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr) {
        out = SysDateTime{1980, 1, 1, 0, 0, 0, 0, 2};
        return;
    }
    // A time stamp set far outside the calendar keeps its year in range.
    long year = long(tm.tm_year) + 1900;
    out.year = uint16_t(year < 0 ? 0 : year > 65535 ? 65535 : year);
    out.month = uint8_t(tm.tm_mon + 1);
    out.day = uint8_t(tm.tm_mday);
    out.hour = uint8_t(tm.tm_hour);
    out.minute = uint8_t(tm.tm_min);
    out.second = uint8_t(tm.tm_sec > 59 ? 59 : tm.tm_sec);
    out.hundredths = 0;
    out.weekday = uint8_t(tm.tm_wday);
    // A TZ text too long to keep is converted every time.
    last.held = !zone || std::strlen(zone) < sizeof last.zone;
    if (!last.held) return;
    last.seconds = unix_seconds;
    last.zone_set = zone != nullptr;
    if (zone) std::strcpy(last.zone, zone);
    last.local = out;
}

void sys_local_now(SysDateTime& out) {
    if (injected_clock != nullptr) {
        injected_clock(out);
        return;
    }
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    sys_local_time(int64_t(ts.tv_sec), out);
    out.hundredths = uint8_t(ts.tv_nsec / 10000000);
}

void sys_set_clock(void (*fn)(SysDateTime&)) {
    injected_clock = fn;
}

uint32_t sys_monotonic_centis() {
    if (injected_monotonic != nullptr) return injected_monotonic();
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint32_t(uint64_t(ts.tv_sec) * 100u + uint64_t(ts.tv_nsec) / 10000000u);
}

uint32_t sys_timer_ticks() {
    SysDateTime now;
    sys_local_now(now);
    uint64_t centis =
        ((uint64_t(now.hour) * 60 + now.minute) * 60 + now.second) * 100 + now.hundredths;
    return uint32_t(centis * 1193180u / 6553600u);
}

void sys_set_monotonic(uint32_t (*fn)()) {
    injected_monotonic = fn;
}

void sys_sleep_ms(uint32_t millis) {
    // Whoever watches the console sees what came before the wait.
    sys_stdout_flush();
    if (injected_sleep != nullptr) {
        injected_sleep(millis);
        return;
    }
    struct timespec ts {};
    ts.tv_sec = time_t(millis / 1000);
    ts.tv_nsec = long(millis % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void sys_set_sleep(void (*fn)(uint32_t)) {
    injected_sleep = fn;
}

int64_t sys_unix_time() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec);
}

void sys_set_time_zone(const char* value) {
    setenv("TZ", value, 1);
    tzset();
    last.held = false;
}

void sys_use_system_zone() {
    unsetenv("TZ");
    tzset();
    last.held = false;
}

int32_t sys_utc_offset_west() {
    time_t t = time(nullptr);
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr) return 0;
    return int32_t(-tm.tm_gmtoff);
}
