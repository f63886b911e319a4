// Little-endian fields in byte strings, for the tests' own fixture writers
// and readers of stored records (kept apart from the program's encoders, so
// that a fault there is not repeated here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace le_bytes {

inline uint16_t get16(const std::string& s, size_t at) {
    return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8);
}
inline uint32_t get32(const std::string& s, size_t at) {
    return get16(s, at) | uint32_t(get16(s, at + 2)) << 16;
}
inline void put16(std::string& s, size_t at, uint16_t v) {
    s[at] = char(v & 0xFF);
    s[at + 1] = char(v >> 8);
}
inline void put32(std::string& s, size_t at, uint32_t v) {
    put16(s, at, uint16_t(v));
    put16(s, at + 2, uint16_t(v >> 16));
}
// A NUL-terminated text field of `size` bytes at `at` (all of it without a NUL).
inline std::string field(const std::string& s, size_t at, size_t size) {
    std::string f = s.substr(at, size);
    return f.substr(0, f.find('\0'));
}

} // namespace le_bytes
