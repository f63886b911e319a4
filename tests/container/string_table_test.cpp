/*
 * Checks a string table that stores NUL-terminated texts back to back and names each by its byte
 * offset. Offset 0 holds the empty string, so the first added text gets index 1. Adding always
 * appends, while interning first looks for an equal text and returns its index if there is one.
 * The later tests grow the table far past its initial size and compare its lookups with a plain
 * scan.
 */
#include "container/string_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(StringTable, CreateHoldsOnlyTheEmptyString) {
    StringTablePtr t(strtab_create(64));
    EXPECT_EQ(strtab_used(t.get()), 1u);
    EXPECT_EQ(strtab_capacity(t.get()), 80u) << "(64 + 16) / 16 paragraphs";
    EXPECT_EQ(strtab_find(t.get(), ""), 0);
    EXPECT_STREQ(strtab_text(t.get(), 0), "");
    EXPECT_EQ(strtab_find(t.get(), "x"), STRTAB_NONE);
}

TEST(StringTable, AddFindIntern) {
    StringTablePtr t(strtab_create(16));
    EXPECT_EQ(strtab_add(t.get(), "alpha"), 1);
    EXPECT_EQ(strtab_add(t.get(), "beta"), 7);
    // Each index is the previous one plus the text's length and its NUL: 1 + 6 = 7 for "beta",
    // then 7 + 5 = 12 here.
    EXPECT_EQ(strtab_add(t.get(), "alpha"), 12) << "add never checks for duplicates";
    EXPECT_EQ(strtab_find(t.get(), "alpha"), 1) << "the first equal string";
    EXPECT_EQ(strtab_find(t.get(), "Alpha"), STRTAB_NONE) << "case-sensitive";
    EXPECT_EQ(strtab_find(t.get(), "alph"), STRTAB_NONE);
    EXPECT_EQ(strtab_intern(t.get(), "beta"), 7);
    EXPECT_EQ(strtab_intern(t.get(), "gamma"), 18);
    EXPECT_EQ(strtab_intern(t.get(), "gamma"), 18);
    EXPECT_EQ(strtab_add(t.get(), ""), 24);
    // The copy just added at 24 is not reported, because offset 0 already holds an equal text.
    EXPECT_EQ(strtab_find(t.get(), ""), 0);
    EXPECT_STREQ(strtab_text(t.get(), 7), "beta");
    EXPECT_STREQ(strtab_text(t.get(), 9), "ta") << "an index inside a string";
}

TEST(StringTable, IndexOutsideTableGivesEmptyText) {
    StringTablePtr t(strtab_create(16));
    strtab_add(t.get(), "abc");
    EXPECT_STREQ(strtab_text(t.get(), -1), "");
    // "abc" and its NUL fill offsets 1 to 4, so 5 equals the used size and is the first index
    // outside.
    EXPECT_STREQ(strtab_text(t.get(), 5), "");
    EXPECT_STREQ(strtab_text(t.get(), 1 << 30), "");
    EXPECT_STREQ(strtab_text(nullptr, 0), "");
    EXPECT_EQ(strtab_find(nullptr, ""), STRTAB_NONE);
}

TEST(StringTable, LongRunKeepsOffsetsAndTexts) {
    StringTablePtr t(strtab_create(128));
    std::vector<const char*> texts;
    std::vector<int32_t> indexes;
    uint32_t expect = 1;
    for (int i = 0; i < 50000; i++) {
        std::string s = "name" + std::to_string(i);
        int32_t index = strtab_intern(t.get(), s.c_str());
        ASSERT_EQ(index, int32_t(expect)) << "strings lie one after the other";
        expect += uint32_t(s.size()) + 1;
        indexes.push_back(index);
        texts.push_back(strtab_text(t.get(), index));
    }
    // Proves that offsets went beyond what 16 bits can hold.
    EXPECT_GT(strtab_used(t.get()), 65535u);
    for (int i = 0; i < 50000; i += 997) {
        std::string s = "name" + std::to_string(i);
        EXPECT_EQ(strtab_intern(t.get(), s.c_str()), indexes[i]);
        // Compares the pointers themselves, so a table that moved its texts while growing would
        // fail even with equal contents.
        EXPECT_EQ(texts[i], strtab_text(t.get(), indexes[i])) << "texts never move";
        EXPECT_EQ(std::string(texts[i]), s);
    }
    // Interning the sampled names again must not have appended anything.
    EXPECT_EQ(strtab_used(t.get()), expect);
}

TEST(StringTable, StringLongerThanAGrowthStep) {
    StringTablePtr t(strtab_create(16));
    std::string big(100000, 'b');
    int32_t index = strtab_add(t.get(), big.c_str());
    EXPECT_EQ(index, 1);
    EXPECT_EQ(strtab_text(t.get(), index), big);
    // 1 + 100000 characters + 1 NUL = 100002.
    EXPECT_EQ(strtab_add(t.get(), "after"), 100002);
    EXPECT_STREQ(strtab_text(t.get(), 100002), "after");
    EXPECT_GE(strtab_capacity(t.get()), strtab_used(t.get()));
}

} // namespace

namespace {

// The stored strings walked in storage order, as a plain scan would find them.
int32_t walk_find(const StringTable* t, const std::string& text) {
    for (uint32_t off = 0; off < strtab_used(t);) {
        const char* s = strtab_text(t, int32_t(off));
        if (text == s) return int32_t(off);
        // The NUL adds at least one byte, so the walk also advances past empty strings.
        off += uint32_t(std::strlen(s)) + 1;
    }
    return STRTAB_NONE;
}

TEST(StringTable, IndexGivesTheSameResultsAsAScan) {
    StringTablePtr t(strtab_create(32));
    const char* words[] = {"a", "", "b", "a", "ab", "", "B", "ab", "abc", "b"};
    for (int round = 0; round < 300; round++) {
        for (const char* w : words) {
            // Every third round uses the bare words; the others append a digit from 0 to 6. Odd
            // rounds add duplicates on purpose, so the lookup has to pick the first of many equal
            // texts.
            std::string text = std::string(w) + (round % 3 ? std::to_string(round % 7) : "");
            if (round % 2)
                strtab_add(t.get(), text.c_str());
            else
                strtab_intern(t.get(), text.c_str());
        }
    }
    // 0 to 6 cover the suffixed texts and 7 the bare words.
    for (int n = 0; n < 8; n++) {
        for (const char* w : words) {
            std::string text = std::string(w) + (n < 7 ? std::to_string(n) : "");
            ASSERT_EQ(strtab_find(t.get(), text.c_str()), walk_find(t.get(), text)) << text;
        }
    }
    EXPECT_EQ(strtab_find(t.get(), "zzz"), walk_find(t.get(), "zzz"));
}

} // namespace
