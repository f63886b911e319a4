#include "container/memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <new>
#include <string>

namespace {

TEST(Memory, AllocResizeFree) {
    auto* p = static_cast<unsigned char*>(mem_alloc(32));
    for (int i = 0; i < 32; i++)
        ASSERT_EQ(p[i], 0) << "blocks start zeroed";
    p[31] = 7;
    p = static_cast<unsigned char*>(mem_resize(p, 1 << 20));
    EXPECT_EQ(p[31], 7);
    mem_free(p);
}

using MemoryDeathTest = ::testing::Test;

TEST(MemoryDeathTest, PanicTextsAndStatus) {
    struct {
        MemPanic kind;
        const char* text;
    } cases[] = {
        {PANIC_MEMOVF, "\r\nPANIC:MEMOVF System memory exhausted\r\n"},
        {PANIC_TBLOVF, "\r\nPANIC:TBLOVF Memory table overflow\r\n"},
        {PANIC_NULL, "\r\nPANIC:NULL Null/invalid reference\r\n"},
        {PANIC_NEAR_HEAP, "MemOvf: Near heap/stack collision"},
        {PANIC_NEAR_HANDLES, "TblOvf: No near mem handles"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(mem_panic_text(c.kind), c.text);
        EXPECT_EXIT(mem_panic(c.kind), ::testing::ExitedWithCode(254),
                    ::testing::Eq(std::string(c.text)));
    }
}

TEST(MemoryDeathTest, FreeingUnknownBlockPanics) {
    int local = 0;
    EXPECT_EXIT(mem_free(&local), ::testing::ExitedWithCode(254), "PANIC:NULL");
    EXPECT_EXIT(mem_free(nullptr), ::testing::ExitedWithCode(254), "PANIC:NULL");
    EXPECT_EXIT(mem_resize(&local, 16), ::testing::ExitedWithCode(254), "PANIC:NULL");
    void* p = mem_alloc(8);
    mem_free(p);
    EXPECT_EXIT(mem_free(p), ::testing::ExitedWithCode(254), "PANIC:NULL") << "a block freed twice";
}

TEST(MemoryDeathTest, FailedNewPanicsWithMemovf) {
    mem_init();
    std::new_handler handler = std::get_new_handler();
    ASSERT_NE(handler, nullptr);
    EXPECT_EXIT(handler(), ::testing::ExitedWithCode(254), "PANIC:MEMOVF System memory exhausted");
}

TEST(Memory, AvailableMemoryIsReported) {
    EXPECT_GT(mem_avail_paragraphs(), 512u);
}

} // namespace
