// The TZ parser on the input as a text, read as the program reads TZ at its
// start, and the times then computed in that zone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "message/date.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = fuzz::text(data, size);
    TzState parsed{};
    tz_parse(text.c_str(), parsed);

    setenv("TZ", text.c_str(), 1);
    tz_init();
    const TzState& zone = tz_state();
    if (strnlen(zone.stdName, sizeof zone.stdName) == sizeof zone.stdName ||
        strnlen(zone.dstName, sizeof zone.dstName) == sizeof zone.dstName)
        std::abort(); // a zone name without its NUL
    utc_seconds();
    utc_seconds(today(), time_of_day());

    TzState utc{};
    std::strcpy(utc.stdName, "UTC");
    tz_set(utc);
    return 0;
}
