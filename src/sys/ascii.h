// ASCII characters: case folding, comparisons without regard to case, and
// decimal and hexadecimal digits. Only the letters A to Z and a to z change case; every
// other byte, those above 127 included, stays as it is, whatever the locale.
#pragma once

#include <cstddef>

// The letter in lower case; any other character unchanged.
inline char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The letter in upper case; any other character unchanged.
inline char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Whether the character is a decimal digit.
inline bool ascii_is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Value of a hexadecimal digit of either case; -1 for any other character.
inline int ascii_hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Compares at most n characters of two texts without regard to the case of
// the letters, stopping at the end of either. Negative, 0 or positive as a
// sorts before, with or after b by the lower-cased bytes taken as unsigned.
inline int ascii_ncasecmp(const char* a, const char* b, size_t n) {
    for (; n > 0; --n, ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(ascii_lower(*a));
        unsigned char y = static_cast<unsigned char>(ascii_lower(*b));
        if (x != y || x == 0) return int(x) - int(y);
    }
    return 0;
}

// As ascii_ncasecmp for the whole texts.
inline int ascii_casecmp(const char* a, const char* b) {
    return ascii_ncasecmp(a, b, static_cast<size_t>(-1));
}

// Writes value in decimal at `at`, with leading zeros to at least `width`
// digits (as printf's "%0*u"), and no NUL; returns where the digits end.
// Room for 10 digits, or `width` when more, is the caller's.
inline char* ascii_put_decimal(char* at, unsigned value, unsigned width = 1) {
    char digits[10];
    unsigned n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (; width > n; --width)
        *at++ = '0';
    while (n > 0)
        *at++ = digits[--n];
    return at;
}
