// StringTable: NUL-terminated strings addressed by byte offset. Offset 0 is the empty
// string; strings are never moved, changed or removed, so an index and the text pointer
// from strtab_text stay valid until the table is freed.
#pragma once

#include <cstdint>
#include <memory>

// Index for "not found".
constexpr int32_t STRTAB_NONE = -1;

struct StringTable;

// A new table holding only the empty string.
StringTable* strtab_create(uint32_t initial);

// Frees the table; nullptr is ignored.
void strtab_free(StringTable* table);

// Appends the text (no duplicate check) and returns its index.
int32_t strtab_add(StringTable* table, const char* text);

// Index of the first stored string equal to the text (case-sensitive), or -1.
int32_t strtab_find(const StringTable* table, const char* text);

// strtab_find, and strtab_add when the text is not there yet.
int32_t strtab_intern(StringTable* table, const char* text);

// The stored text at an index; "" for an index outside the table.
const char* strtab_text(const StringTable* table, int32_t index);

// Bytes in use: the index the next string will get.
uint32_t strtab_used(const StringTable* table);

// Size of the table in bytes (a multiple of 16).
uint32_t strtab_capacity(const StringTable* table);

// Owning handle that frees the table.
struct StringTableDeleter {
    void operator()(StringTable* table) const { strtab_free(table); }
};
using StringTablePtr = std::unique_ptr<StringTable, StringTableDeleter>;
