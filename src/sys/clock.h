// Clock, timers and waiting.
#pragma once

#include <cstdint>

// A local date and time as the program sees it.
struct SysDateTime {
    uint16_t year;
    uint8_t month, day, hour, minute, second, hundredths, weekday; // weekday 0 = Sunday
};

// Local date and time now, with hundredths; from the injected clock when one is set.
void sys_local_now(SysDateTime& out);

// Tests inject a clock that fills the date and time; nullptr restores the system clock.
void sys_set_clock(void (*fn)(SysDateTime&));

// A monotonic tick in hundredths of a second, for deadlines (wraps after ~497 days);
// from the injected tick when one is set.
uint32_t sys_monotonic_centis();

// Tests inject the monotonic tick; nullptr restores the system's.
void sys_set_monotonic(uint32_t (*fn)());

// PC timer ticks since local midnight (18.2 a second), from sys_local_now:
// hundredths since midnight * 1193180 / 6553600.
uint32_t sys_timer_ticks();

// Sleeps for `millis` milliseconds. Waits in the program are loops of sys_sleep_ms(100).
// Calls the injected sleep instead when one is set.
void sys_sleep_ms(uint32_t millis);

// Tests inject the sleep (to count waits or to move an injected clock on);
// nullptr restores the real one.
void sys_set_sleep(void (*fn)(uint32_t millis));

// Converts seconds since 1970-01-01 UTC to local date and time (the C
// library's local time, which reads TZ); hundredths are 0.
void sys_local_time(int64_t unix_seconds, SysDateTime& out);

// Seconds since 1970-01-01 UTC now (the system clock, not the injected one).
int64_t sys_unix_time();

// Makes the local time of this process follow the zone `value` (a TZ text
// without the quotes that may have surrounded it in the environment).
void sys_set_time_zone(const char* value);

// Makes the local time of this process follow the system's zone
// (/etc/localtime): an empty TZ is removed from the environment, since the C
// library would read it as UTC.
void sys_use_system_zone();

// Seconds west of UTC of the local zone now (negative east of Greenwich).
int32_t sys_utc_offset_west();
