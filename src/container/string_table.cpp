#include "container/string_table.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "container/memory.h"

namespace {

// Spare bytes a new block gets beyond the string that needed it.
constexpr uint32_t GROWTH_SPARE = 256;
// Smallest block added when the table grows, so that growth stays rare.
constexpr uint32_t GROWTH_MIN = 4096;
// Offsets are int32_t; a table never passes this size.
constexpr uint64_t TABLE_MAX = 0x7FFFFFFF;

// One block of the table; it holds the offsets [start, start + size). Blocks are never
// moved or resized, so texts handed out stay where they are.
struct Block {
    char* data;
    uint32_t start;
    uint32_t size;
};

uint32_t round16(uint64_t bytes) {
    return uint32_t((bytes + 15) / 16 * 16);
}

} // namespace

struct StringTable {
    std::vector<Block> blocks; // in offset order
    uint32_t capacity;         // offsets covered by the blocks
    uint32_t used;             // the next string goes here
    // First offset of every distinct stored string; the views point into the blocks.
    std::unordered_map<std::string_view, int32_t> first;
};

namespace {

const Block* block_of(const StringTable* table, uint32_t offset) {
    auto it = std::upper_bound(table->blocks.begin(), table->blocks.end(), offset,
                               [](uint32_t off, const Block& b) { return off < b.start; });
    return &*(it - 1);
}

} // namespace

StringTable* strtab_create(uint32_t initial) {
    auto* table = new StringTable{};
    uint32_t size = uint32_t((uint64_t(initial) + 16) / 16 * 16);
    auto* data = static_cast<char*>(mem_alloc(size));
    table->blocks.push_back({data, 0, size});
    table->capacity = size;
    table->used = 1;
    table->first.emplace(std::string_view(data, 0), 0);
    return table;
}

void strtab_free(StringTable* table) {
    if (!table) return;
    for (auto& block : table->blocks)
        mem_free(block.data);
    delete table;
}

int32_t strtab_add(StringTable* table, const char* text) {
    if (!table) return STRTAB_NONE;
    if (!text) text = "";
    size_t length = std::strlen(text);
    uint64_t need = uint64_t(length) + 1;
    if (table->used + need > TABLE_MAX) mem_panic(PANIC_MEMOVF);
    if (table->used + need > table->capacity) {
        uint32_t size = round16(std::max<uint64_t>(need + GROWTH_SPARE, GROWTH_MIN));
        auto* data = static_cast<char*>(mem_alloc(size));
        table->blocks.push_back({data, table->used, size});
        table->capacity = table->used + size;
    }
    const Block& block = table->blocks.back();
    uint32_t offset = table->used;
    char* at = block.data + (offset - block.start);
    std::memcpy(at, text, length + 1);
    table->used += uint32_t(need);
    table->first.emplace(std::string_view(at, length), int32_t(offset));
    return int32_t(offset);
}

int32_t strtab_find(const StringTable* table, const char* text) {
    if (!table) return STRTAB_NONE;
    auto it = table->first.find(std::string_view(text ? text : ""));
    return it == table->first.end() ? STRTAB_NONE : it->second;
}

int32_t strtab_intern(StringTable* table, const char* text) {
    int32_t index = strtab_find(table, text);
    return index != STRTAB_NONE ? index : strtab_add(table, text);
}

const char* strtab_text(const StringTable* table, int32_t index) {
    if (!table || index < 0 || uint32_t(index) >= table->used) return "";
    const Block* block = block_of(table, uint32_t(index));
    return block->data + (uint32_t(index) - block->start);
}

uint32_t strtab_used(const StringTable* table) {
    return table ? table->used : 0;
}

uint32_t strtab_capacity(const StringTable* table) {
    return table ? table->capacity : 0;
}
