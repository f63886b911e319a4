// ASCII case folding and the case-insensitive comparisons built on it.
#include <gtest/gtest.h>

#include "sys/ascii.h"

#include <cstdio>

namespace {

// The rows stand on both edges of the two letter ranges: '@' and '[' are the codes next to 'A' and
// 'Z', '`' and '{' those next to 'a' and 'z'. 0xC4 and 0xE4 differ by 0x20 just as 'A' and 'a' do,
// so folding by that bit alone would wrongly join them.
TEST(Ascii, FoldsOnlyTheLettersAToZ) {
    struct Row {
        char c, lower, upper;
    } rows[] = {
        {'A', 'a', 'A'}, {'Z', 'z', 'Z'},    {'a', 'a', 'A'},          {'z', 'z', 'Z'},
        {'@', '@', '@'}, {'[', '[', '['},    {'`', '`', '`'},          {'{', '{', '{'},
        {'0', '0', '0'}, {'\0', '\0', '\0'}, {'\xC4', '\xC4', '\xC4'}, {'\xE4', '\xE4', '\xE4'},
    };
    for (const Row& row : rows) {
        // Traced as an unsigned number, so that 0xC4 shows as 196 in a failure and not as an
        // unprintable character.
        SCOPED_TRACE(int(static_cast<unsigned char>(row.c)));
        EXPECT_EQ(ascii_lower(row.c), row.lower);
        EXPECT_EQ(ascii_upper(row.c), row.upper);
    }
}

// '/', ':', '@', 'G', '`' and 'g' are the neighbours of the three digit ranges. 0xC1 is 'A' with
// the top bit set, which must not be masked off.
TEST(Ascii, HexValueOfEitherCase) {
    struct Row {
        char c;
        int value;
    } rows[] = {
        {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'g', -1},
        {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {'\0', -1}, {'\xC1', -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(int(static_cast<unsigned char>(row.c)));
        EXPECT_EQ(ascii_hex_value(row.c), row.value);
    }
}

TEST(Ascii, ComparesWithoutRegardToCase) {
    // "_" (0x5F) sorts before "A" because letters fold to lower case: 'a' is 0x61, while an
    // unfolded 'A' at 0x41 would come first. 0xC4 against 'z' needs unsigned bytes, 196 over 122;
    // as a signed char it would be -60.
    struct Row {
        const char* name;
        const char* a;
        const char* b;
        size_t n; // 0: the whole texts
        int sign; // -1, 0 or 1
    } rows[] = {
        {"equal apart from case", "Squish", "sQUISH", 0, 0},
        {"empty texts", "", "", 0, 0},
        {"shorter sorts first", "Msg", "Msgs", 0, -1},
        {"longer sorts after", "Msgs", "MSG", 0, 1},
        {"by the folded letter", "abc", "ABD", 0, -1},
        {"not letters are not folded", "[", "{", 0, -1},
        {"letters fold below bracket", "_", "A", 0, -1},
        {"high bytes unsigned", "\xC4", "z", 0, 1},
        {"high bytes not folded", "\xC4", "\xE4", 0, -1},
        {"prefix within n", "Statics", "STATIC", 6, 0},
        {"n past the end of both", "Mode", "MODE", 10, 0},
        {"n past the end of one", "Mod", "MODE", 10, -1},
        {"difference beyond n", "abX", "ABy", 2, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int got = row.n ? ascii_ncasecmp(row.a, row.b, row.n) : ascii_casecmp(row.a, row.b);
        EXPECT_EQ((got > 0) - (got < 0), row.sign);
    }
}

// Decimal digits as printf's "%0*u" writes them, for every width and the
// values where the count of digits changes.
TEST(SysAscii, DecimalDigitsAreWrittenAsPrintfWritesThem) {
    const unsigned values[] = {0, 1, 9, 10, 99, 100, 999, 1000, 65535, 65536, 4294967295u};
    for (unsigned width = 0; width <= 12; ++width)
        for (unsigned value : values) {
            char want[32];
            std::snprintf(want, sizeof want, "%0*u", int(width), value);
            char got[32];
            // The digits come without a terminator, and the returned end is where it belongs. A
            // width below the count of digits cuts nothing (65536 in width 3 keeps five digits); a
            // larger one pads with zeros (99 in width 4 is 0099).
            char* end = ascii_put_decimal(got, value, width);
            *end = '\0';
            EXPECT_STREQ(got, want) << value << " in " << width;
        }
}

} // namespace
