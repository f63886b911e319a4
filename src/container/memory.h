// Memory service: the one place that ends the program when memory runs out.
#pragma once

#include <cstddef>
#include <cstdint>

// Why the memory service gave up; each has its own text on standard error.
enum MemPanic {
    PANIC_MEMOVF, // the system refused a block or a resize
    PANIC_TBLOVF, // the service's own table of blocks is full
    PANIC_NULL,   // a block that was never allocated was freed or resized
    PANIC_NEAR_HEAP,
    PANIC_NEAR_HANDLES,
};

// Exit status of the program after a memory panic.
constexpr int MEM_PANIC_STATUS = 254;

// The text written to standard error for a panic.
const char* mem_panic_text(MemPanic kind);

// Writes the panic text to standard error and ends the program with status 254.
[[noreturn]] void mem_panic(MemPanic kind);

// Makes failed allocations of the standard library (operator new) panic with MEMOVF.
// Also done automatically at start-up; calling it again is harmless.
void mem_init();

// A new block of at least `bytes` bytes (zeroed). Never returns null: panics instead.
void* mem_alloc(size_t bytes);

// As mem_alloc, the bytes left as they are: for a block whose every byte
// is written before it is read.
void* mem_alloc_uncleared(size_t bytes);

// Resizes a block from mem_alloc, keeping its contents; the block may move.
// Panics with NULL for a block that mem_alloc did not give, MEMOVF when refused.
void* mem_resize(void* block, size_t bytes);

// Frees a block from mem_alloc; panics with NULL for anything else (null included).
void mem_free(void* block);

// Free memory in 16-byte paragraphs, as the system reported it when last
// asked: the system is asked on the first call and on the first call after
// mem_avail_refresh, which the lists call at each growth step.
uint64_t mem_avail_paragraphs();

// Makes the next mem_avail_paragraphs ask the system again.
void mem_avail_refresh();

// Replaces the free-memory probe (for tests); nullptr restores the system's.
// The next mem_avail_paragraphs asks the new probe.
void mem_set_avail_probe(uint64_t (*paragraphs)());
