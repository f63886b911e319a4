// The TZ parser on the input as a text, and the times then computed in the
// zone it read. (The environment itself is left alone: the C library keeps
// every value ever set, which a run does once but a fuzzer millions of times.)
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
    TzState zone{};
    if (tz_parse(text.c_str(), zone) != 0) return 0;
    if (strnlen(zone.stdName, sizeof zone.stdName) == sizeof zone.stdName ||
        strnlen(zone.dstName, sizeof zone.dstName) == sizeof zone.dstName)
        std::abort(); // a zone name without its NUL
    tz_set(zone);
    utc_seconds();
    utc_seconds(today(), time_of_day());

    TzState utc{};
    std::strcpy(utc.stdName, "UTC");
    tz_set(utc);
    return 0;
}
