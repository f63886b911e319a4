// RecordList: a growable array of fixed-size records with a cursor and eight bookmarks.
// Records are copied in and out by value; the list never keeps callers' pointers.
#pragma once

#include <cstdint>
#include <memory>

// Cursor value for "on no record" and bookmark values.
constexpr uint32_t LIST_NONE = 0xFFFFFFFF;
constexpr uint32_t LIST_MARK_FREE = 0xFFFFFFFF;
constexpr uint32_t LIST_MARK_ABSENT = 0xFFFFFFFD; // a bookmark that saved an absent cursor
constexpr int LIST_BOOKMARKS = 8;

// Where list_insert puts the record.
enum ListWhere { LIST_FRONT = 0, LIST_END = 1, LIST_AFTER = 2, LIST_BEFORE = 3 };

// Which record list_move goes to.
enum ListHow { LIST_FIRST = 0, LIST_LAST = 1, LIST_NEXT = 2, LIST_PREV = 3, LIST_CURRENT = 4 };

// Bookmark operation sequences for list_mark (2-bit codes, lowest first).
enum ListMarkOps {
    MARK_SAVE = 8,         // reserve a free bookmark, then store the cursor in it
    MARK_RESTORE = 3,      // put the cursor back (and copy that record out)
    MARK_FREE = 1,         // release the bookmark
    MARK_RESTORE_FREE = 7, // restore, then release
};

struct RecordList {
    uint8_t* data;        // capacity * record_size bytes, rounded up to 16-byte paragraphs
    uint32_t record_size; // bytes per record
    uint32_t capacity;    // records the block can hold
    uint32_t count;       // records in the list
    uint32_t cursor;      // current record, or LIST_NONE; at or beyond count means none
    uint32_t bookmarks[LIST_BOOKMARKS];
};

// A new empty list, or nullptr when the system has too little free memory for the
// initial block (or record_size is 0).
RecordList* list_create(uint32_t record_size, uint32_t initial);

// As list_create, the initial block's bytes not cleared: for a list that is
// filled straight in its block, every record written before it is counted.
RecordList* list_create_uncleared(uint32_t record_size, uint32_t initial);

// Frees the list; nullptr is ignored.
void list_free(RecordList* list);

// Inserts a copy of the record at `where` (ListWhere) and puts the cursor on it.
// 0, or -1 for no list, growth refused (8 KB or less free) or an unknown where.
int list_insert(RecordList* list, const void* record, int where);

// Appends copies of the n records at `records` (n * record_size bytes) in
// one step, as n inserts at LIST_END would: the cursor on the last one. 0,
// or -1 for no list (or no records) or growth refused.
int list_append(RecordList* list, const void* records, uint32_t n);

// Moves the cursor (ListHow) and copies that record into `out` (may be null).
// 0, or -2 when there is no such record.
int list_move(RecordList* list, void* out, int how);

// Copies the record at position pos into `out`, the cursor left alone. 0, or
// -2 when there is no such record.
int list_get(const RecordList* list, uint32_t pos, void* out);

// The record at position pos where it lies, for a walk that reads every
// record without a call per record (valid until the list next changes);
// nullptr when there is no such record or its size is not record_size.
inline const uint8_t* list_at(const RecordList* list, uint32_t pos, uint32_t record_size) {
    return list && pos < list->count && list->record_size == record_size
               ? list->data + uint64_t(pos) * record_size
               : nullptr;
}

// Puts the cursor on the first record whose `size` bytes at `offset` equal `key`
// and copies it into `out` (may be null). Its position, or -1 when no record
// matches (or the field does not fit a record); the cursor is then left alone.
int64_t list_find(RecordList* list, uint32_t offset, const void* key, uint32_t size, void* out);

// Overwrites the record under the cursor. 0, or -3 when the cursor is on no record.
int list_replace(RecordList* list, const void* record);

// Removes the record under the cursor; the cursor then designates the record that
// followed it. 0, or -3 when the cursor is on no record.
int list_remove(RecordList* list);

// Removes the record under the cursor and moves as list_move does, adjusted so that
// a remove-and-advance loop with LIST_NEXT sees every record: -3 when the cursor was
// on no record, -2 when the list is now empty (cursor none, bookmarks freed).
int list_remove_move(RecordList* list, void* out, int how);

// Runs a bookmark operation sequence (ListMarkOps) on `bookmark`; a restore copies the
// record into `buffer` (may be null). The bookmark acted on, or -1 when none is free.
int list_mark(RecordList* list, int bookmark, void* buffer, uint32_t operations);

// Shrinks the block to the count.
void list_trim(RecordList* list);

// Number of records; 0 for no list.
uint32_t list_count(const RecordList* list);

// Owning handle that frees the list.
struct RecordListDeleter {
    void operator()(RecordList* list) const { list_free(list); }
};
using RecordListPtr = std::unique_ptr<RecordList, RecordListDeleter>;
