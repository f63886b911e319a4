#include "container/memory.h"
#include "container/record_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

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

// Many blocks live at once and freed out of order: every live block is
// still known (resized and freed without a panic), every freed one is not.
TEST(MemoryDeathTest, ManyBlocksFreedInAnyOrderStayTracked) {
    constexpr int COUNT = 5000;
    std::vector<void*> blocks;
    for (int i = 0; i < COUNT; ++i)
        blocks.push_back(mem_alloc(static_cast<size_t>(i % 64)));
    uint32_t state = 7;
    for (int i = COUNT - 1; i > 0; --i) {
        state = state * 1103515245u + 12345u;
        std::swap(blocks[static_cast<size_t>(i)],
                  blocks[(state >> 8) % static_cast<uint32_t>(i + 1)]);
    }
    std::vector<void*> freed(blocks.begin(), blocks.begin() + COUNT / 2);
    for (void* p : freed)
        mem_free(p);
    for (void* p : {freed.front(), freed[freed.size() / 2], freed.back()})
        EXPECT_EXIT(mem_free(p), ::testing::ExitedWithCode(254), "PANIC:NULL");
    for (size_t i = COUNT / 2; i < blocks.size(); ++i)
        blocks[i] = mem_resize(blocks[i], 200);
    for (size_t i = COUNT / 2; i < blocks.size(); ++i)
        mem_free(blocks[i]);
    EXPECT_EXIT(mem_free(blocks.back()), ::testing::ExitedWithCode(254), "PANIC:NULL");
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

// The free-memory probe counts how often it is asked.
unsigned probe_calls = 0;
uint64_t counting_probe() {
    ++probe_calls;
    return 1000000;
}

TEST(Memory, FreeMemoryIsAskedOncePerGrowthStep) {
    probe_calls = 0;
    mem_set_avail_probe(counting_probe);
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(mem_avail_paragraphs(), 1000000u);
    EXPECT_EQ(probe_calls, 1u) << "checks in between use the last reading";
    mem_avail_refresh();
    mem_avail_paragraphs();
    EXPECT_EQ(probe_calls, 2u);

    // A list of 16-byte records grows in steps of 256 records: 2,000 inserts
    // are a creation of a small block (checked against the last reading) and
    // 8 growth steps, each with one reading.
    probe_calls = 0;
    RecordListPtr list(list_create(16, 20));
    uint8_t record[16] = {};
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(list_insert(list.get(), record, LIST_END), 0);
        mem_avail_paragraphs(); // as a text read for each record would
    }
    EXPECT_EQ(probe_calls, 8u);
    // A block larger than a growth step takes a reading of its own.
    RecordListPtr large(list_create(16, 257));
    EXPECT_EQ(probe_calls, 9u);
    RecordListPtr small(list_create(16, 256));
    EXPECT_EQ(probe_calls, 9u);
    mem_set_avail_probe(nullptr);
}

} // namespace
