#include "container/memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>

#include "sys/host.h"

namespace {

std::unordered_set<void*>& live_blocks() {
    static std::unordered_set<void*> blocks;
    return blocks;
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
    live_blocks().insert(block);
    return block;
}

void* mem_resize(void* block, size_t bytes) {
    auto& blocks = live_blocks();
    auto it = blocks.find(block);
    if (!block || it == blocks.end()) mem_panic(PANIC_NULL);
    void* moved = std::realloc(block, bytes ? bytes : 1);
    if (!moved) mem_panic(PANIC_MEMOVF);
    if (moved != block) {
        blocks.erase(it);
        blocks.insert(moved);
    }
    return moved;
}

void mem_free(void* block) {
    auto& blocks = live_blocks();
    auto it = blocks.find(block);
    if (!block || it == blocks.end()) mem_panic(PANIC_NULL);
    blocks.erase(it);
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
