// The one-pass check of a message frame that the scan's first look makes,
// against the checks a message's open makes one after the other (kept here
// as they were written), on frame headers of random fields near every
// bound those checks test.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "msgbase/squish.h"

namespace {

// The checks of a message's open, one after the other: the base places
// frames, the header lies inside the file, right id, right type, the frame
// inside the file, its lengths inside the frame.
bool frame_inside(uint64_t offset, uint32_t header_size, uint64_t room, int64_t size) {
    return offset >= SQ_BASE_HEADER_SIZE && size >= 0 &&
           offset + header_size + room <= static_cast<uint64_t>(size);
}

bool sound_step_by_step(const SquishFrameHeader& f, uint32_t offset, uint32_t fhs, int64_t size) {
    if (fhs < SQ_FRAME_HEADER_SIZE || !frame_inside(offset, fhs, 0, size) || f.id != SQ_FRAME_ID)
        return false;
    if (f.type != SQ_FRAME_MESSAGE || !frame_inside(offset, fhs, f.frameLength, size)) return false;
    return f.msgLength <= f.frameLength && f.msgLength >= SQ_MSG_HEADER_SIZE &&
           f.ctrlLength <= f.msgLength - SQ_MSG_HEADER_SIZE;
}

TEST(SquishFrameCheck, OnePassCheckAgreesWithTheChecksOfAnOpen) {
    std::mt19937 random(20260);
    // A value near `at`: at itself, one either side, or anything.
    auto near = [&random](uint64_t at) -> uint64_t {
        switch (random() % 6) {
        case 0:
            return at;
        case 1:
            return at + 1;
        case 2:
            return at - 1;
        case 3:
            return at + random() % 64;
        case 4:
            return at - random() % 64;
        default:
            return random();
        }
    };
    int sound = 0;
    for (int i = 0; i < 400000; ++i) {
        const uint32_t fhs =
            random() % 2 ? SQ_FRAME_HEADER_SIZE + random() % 4 : SQ_FRAME_HEADER_MAX - random() % 4;
        SquishFrameHeader f;
        f.id = random() % 8 ? SQ_FRAME_ID : static_cast<uint32_t>(random());
        f.type = random() % 8 ? SQ_FRAME_MESSAGE : static_cast<uint16_t>(random() % 3);
        f.msgLength = static_cast<uint32_t>(random() % 2 ? near(SQ_MSG_HEADER_SIZE) : random());
        f.frameLength = static_cast<uint32_t>(random() % 2 ? near(f.msgLength) : random());
        f.ctrlLength = static_cast<uint32_t>(
            random() % 2 ? near(uint64_t{f.msgLength} - SQ_MSG_HEADER_SIZE) : random());
        // Offsets by the end of the base header, further on, or anywhere.
        const uint32_t pick = random() % 4;
        const uint32_t offset =
            static_cast<uint32_t>(pick == 0   ? near(SQ_BASE_HEADER_SIZE)
                                  : pick == 3 ? random()
                                              : near(SQ_BASE_HEADER_SIZE + random() % 100000));
        const uint64_t end = uint64_t{offset} + fhs + f.frameLength;
        int64_t size = static_cast<int64_t>(random() % 4 ? near(end) : random());
        if (random() % 64 == 0) size = -1;
        if (random() % 64 == 0) size = INT64_MAX;
        const bool want = sound_step_by_step(f, offset, fhs, size);
        sound += want;
        ASSERT_EQ(sq_message_frame_sound(f, offset, fhs, size), want)
            << "id " << f.id << " type " << f.type << " frame " << f.frameLength << " msg "
            << f.msgLength << " ctrl " << f.ctrlLength << " offset " << offset << " fhs " << fhs
            << " size " << size;
    }
    // Both answers came up often.
    EXPECT_GT(sound, 10000);
    EXPECT_LT(sound, 390000);
}

} // namespace
