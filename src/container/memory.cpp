#include "container/memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "sys/host.h"

namespace {

// The blocks mem_alloc gave and not yet freed: an open-addressed table of
// addresses (linear probing, deletions by moving the entries of a probe run
// back), so that tracking a block costs no allocation of its own. It grows
// at half full; its storage is taken from the system directly.
struct BlockTable {
    uintptr_t* slots = nullptr;
    size_t mask = 0; // slot count - 1 (a power of two), 0 while there are none
    size_t used = 0;
};

BlockTable table;

size_t slot_of(uintptr_t key) {
    // Fibonacci hashing: blocks are 16-byte aligned, so the low bits say little.
    return static_cast<size_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> 20) &
           table.mask;
}

void table_put(uintptr_t key) {
    size_t i = slot_of(key);
    while (table.slots[i] != 0)
        i = (i + 1) & table.mask;
    table.slots[i] = key;
}

void table_grow() {
    const size_t old_count = table.slots ? table.mask + 1 : 0;
    uintptr_t* old = table.slots;
    const size_t count = old_count ? old_count * 2 : 1024;
    table.slots = static_cast<uintptr_t*>(std::calloc(count, sizeof(uintptr_t)));
    if (!table.slots) mem_panic(PANIC_TBLOVF);
    table.mask = count - 1;
    for (size_t i = 0; i < old_count; ++i)
        if (old[i] != 0) table_put(old[i]);
    std::free(old);
}

void track(void* block) {
    if ((table.used + 1) * 2 > (table.slots ? table.mask + 1 : 0)) table_grow();
    table_put(reinterpret_cast<uintptr_t>(block));
    ++table.used;
}

// The slot of a tracked block, or SIZE_MAX when it is not one.
size_t find_slot(const void* block) {
    if (!block || !table.slots) return SIZE_MAX;
    const auto key = reinterpret_cast<uintptr_t>(block);
    for (size_t i = slot_of(key);; i = (i + 1) & table.mask) {
        if (table.slots[i] == key) return i;
        if (table.slots[i] == 0) return SIZE_MAX;
    }
}

void untrack_slot(size_t hole) {
    table.slots[hole] = 0;
    --table.used;
    // Entries after the hole whose probe run passes it move into it.
    for (size_t i = (hole + 1) & table.mask; table.slots[i] != 0; i = (i + 1) & table.mask) {
        const size_t home = slot_of(table.slots[i]);
        // Whether home lies cyclically in (hole, i]: then the entry stays.
        const bool stays = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
        if (stays) continue;
        table.slots[hole] = table.slots[i];
        table.slots[i] = 0;
        hole = i;
    }
}

uint64_t (*avail_probe)() = nullptr;

// The free memory as last read. Asking the system costs a read of a file of
// the kernel; the checks made for every message and every text compare with
// this reading, which is taken again after each growth step of a list.
bool avail_known = false;
uint64_t avail_reading = 0;

void new_handler_panic() {
    mem_panic(PANIC_MEMOVF);
}

// Failed allocations anywhere in the program end it the same way.
const bool handler_installed = (mem_init(), true);

} // namespace

const char* mem_panic_text(MemPanic kind) {
    switch (kind) {
    case PANIC_MEMOVF:
        return "\r\nPANIC:MEMOVF System memory exhausted\r\n";
    case PANIC_TBLOVF:
        return "\r\nPANIC:TBLOVF Memory table overflow\r\n";
    case PANIC_NULL:
        return "\r\nPANIC:NULL Null/invalid reference\r\n";
    case PANIC_NEAR_HEAP:
        return "MemOvf: Near heap/stack collision";
    case PANIC_NEAR_HANDLES:
        return "TblOvf: No near mem handles";
    }
    return "\r\nPANIC:NULL Null/invalid reference\r\n";
}

void mem_panic(MemPanic kind) {
    std::fflush(stdout);
    const char* text = mem_panic_text(kind);
    sys_stderr_write(text, std::strlen(text));
    std::_Exit(MEM_PANIC_STATUS);
}

void mem_init() {
    (void)handler_installed;
    std::set_new_handler(new_handler_panic);
}

void* mem_alloc(size_t bytes) {
    void* block = std::calloc(1, bytes ? bytes : 1);
    if (!block) mem_panic(PANIC_MEMOVF);
    track(block);
    return block;
}

void* mem_alloc_uncleared(size_t bytes) {
    void* block = std::malloc(bytes ? bytes : 1);
    if (!block) mem_panic(PANIC_MEMOVF);
    track(block);
    return block;
}

void* mem_resize(void* block, size_t bytes) {
    const size_t slot = find_slot(block);
    if (slot == SIZE_MAX) mem_panic(PANIC_NULL);
    void* moved = std::realloc(block, bytes ? bytes : 1);
    if (!moved) mem_panic(PANIC_MEMOVF);
    if (moved != block) {
        untrack_slot(slot);
        track(moved);
    }
    return moved;
}

void mem_free(void* block) {
    const size_t slot = find_slot(block);
    if (slot == SIZE_MAX) mem_panic(PANIC_NULL);
    untrack_slot(slot);
    std::free(block);
}

uint64_t mem_avail_paragraphs() {
    if (!avail_known) {
        avail_reading = avail_probe ? avail_probe() : sys_free_memory() / 16;
        avail_known = true;
    }
    return avail_reading;
}

void mem_avail_refresh() {
    avail_known = false;
}

void mem_set_avail_probe(uint64_t (*paragraphs)()) {
    avail_probe = paragraphs;
    avail_known = false;
}
