// The date parser on the input from its fifth byte as a text, with what the
// program does with a date it read: its day number, packed stamp and written
// form. The first four bytes are a stored stamp, date word first.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "message/date.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    {
        DateStamp stamp{uint16_t(data[0] | data[1] << 8), uint16_t(data[2] | data[3] << 8)};
        CalDate date{};
        ClockTime time{};
        if (stamp_unpack(stamp, date, time)) {
            char buf[24];
            date_text_write(buf, date, time);
            utc_seconds(date_to_day(date),
                        time.hour * 360000u + time.minute * 6000u + time.second * 100u);
        }
    }

    const std::string text = fuzz::text(data + 4, size - 4);
    CalDate date{};
    ClockTime time{};
    if (date_text_read(text.c_str(), date, time) != 0) return 0;
    int32_t day = date_to_day(date);
    weekday(day);
    CalDate back{};
    day_to_date(day, back);
    DateStamp stamp{};
    stamp_pack(stamp, date, time);
    CalDate unpacked{};
    ClockTime unpacked_time{};
    stamp_unpack(stamp, unpacked, unpacked_time);
    char buf[24];
    date_text_write(buf, date, time);
    uint32_t centis = time.hour * 360000u + time.minute * 6000u + time.second * 100u;
    utc_seconds(day, centis);
    ClockTime split{};
    centis_to_time(centis, split);
    return 0;
}
