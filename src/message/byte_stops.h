// Scanning a text for the first of a set of bytes, eight bytes at a time
// where the text is plain ASCII.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>

// A set of bytes a scan stops at.
struct ByteStops {
    bool stop[256] = {};
    // Whether CR is not among them (the word test then lets it pass).
    bool passCr = true;
    // Whether 0x01 is not among them (likewise).
    bool passSoh = true;
    constexpr ByteStops(std::initializer_list<unsigned char> bytes) {
        for (unsigned char c : bytes) {
            stop[c] = true;
            if (c == '\r') passCr = false;
            if (c == 0x01) passSoh = false;
        }
    }
};

// The bytes of x (little-endian: the first byte lowest) that can be a stop
// of a set holding every byte below 0x20 but, when pass_soh, 0x01 (the
// start of a control line) and, when pass_cr, CR, and every byte from 0x80
// up: the high bit of each such byte set; a set of fewer is tested byte by
// byte where this flags one. Each byte is tested on its own, without
// carries between bytes.
inline uint64_t byte_word_flags(uint64_t x, bool pass_cr, bool pass_soh = true) {
    constexpr uint64_t LOW7 = 0x7F7F7F7F7F7F7F7Full;
    constexpr uint64_t HIGH = 0x8080808080808080ull;
    constexpr uint64_t ONES = 0x0101010101010101ull;
    // High bit set where the byte equals c.
    auto equal = [&](uint64_t c) {
        const uint64_t y = x ^ (c * ONES);
        return ~(((y & LOW7) + LOW7) | y) & HIGH;
    };
    // High bit set where the byte's low 7 bits are 0x20 or more.
    const uint64_t at_least_space = (x & LOW7) + 0x6060606060606060ull;
    uint64_t below_space = ~(at_least_space | x) & HIGH;
    if (pass_soh) below_space &= ~equal(0x01);
    if (pass_cr) below_space &= ~equal('\r');
    return below_space | (x & HIGH);
}

// Whether none of the 8 bytes of x can be a stop (byte_word_flags).
inline bool byte_word_clear(uint64_t x, bool pass_cr, bool pass_soh = true) {
    return byte_word_flags(x, pass_cr, pass_soh) == 0;
}

// The first byte of the set in t from `from` (at most end) on, before
// `end`; end when there is none. A word of 8 bytes that may hold a stop is
// tested from its first flagged byte on.
inline uint32_t byte_next_stop(const uint8_t* t, uint32_t from, uint32_t end,
                               const ByteStops& stops) {
    uint32_t i = from;
    for (; i < end && end - i >= 8; i += 8) {
        uint64_t x;
        std::memcpy(&x, t + i, 8);
        const uint64_t flags = byte_word_flags(x, stops.passCr, stops.passSoh);
        if (flags != 0) {
            if constexpr (std::endian::native == std::endian::little)
                i += static_cast<uint32_t>(std::countr_zero(flags)) / 8;
            break;
        }
    }
    for (; i < end; ++i)
        if (stops.stop[t[i]]) return i;
    return end;
}
