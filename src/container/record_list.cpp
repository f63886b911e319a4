/*
 * Keeps fixed-size records packed in one growing memory block, addressed by position, with a
 * cursor that marks the current record. Insertions, appends, searches and moves leave the cursor
 * on the record they concern, and replacing or removing acts on the record under it, so the order
 * of calls matters. A cursor at or past the count means that no record is current. Records are
 * copied in and out as raw bytes, so they must be trivially copyable, and growth may move the
 * block, so no pointer into it may be kept across an insertion or append.
 */
#include "container/record_list.h"

#include <cstring>

#include "container/memory.h"

namespace {

// Free memory (paragraphs) at or below which a list refuses to grow.
constexpr uint64_t GROWTH_RESERVE = 512;
// Each growth step adds this many bytes worth of records.
constexpr uint32_t GROWTH_STEP_BYTES = 4096;
// Highest count a list may reach; keeps positions clear of the bookmark markers.
constexpr uint32_t LIST_MAX_COUNT = 0xFFFFFFF0;

uint64_t paragraphs(uint64_t bytes) {
    return (bytes + 15) / 16;
}

bool on_record(const RecordList* list) {
    return list->cursor < list->count;
}

uint8_t* record_at(RecordList* list, uint32_t pos) {
    return list->data + uint64_t(pos) * list->record_size;
}

// Makes room for `more` more records; false when growth is refused.
bool grow(RecordList* list, uint32_t more = 1) {
    // The strict comparison keeps one slot spare: a list of capacity 10 grows on its tenth
    // insertion, not its eleventh. The sum is 64-bit so that a large `more` cannot wrap.
    if (uint64_t{list->count} + more < list->capacity) return true;
    if (uint64_t{list->count} + more > LIST_MAX_COUNT) return false;
    // One reading of the free memory per growth step.
    mem_avail_refresh();
    if (mem_avail_paragraphs() <= GROWTH_RESERVE) return false;
    // For 10-byte records a step is 409, so capacity 10 becomes 419 and the block 4192 bytes.
    // Records larger than 4096 bytes grow one at a time.
    uint32_t step = GROWTH_STEP_BYTES / list->record_size;
    if (step == 0) step = 1;
    uint64_t capacity = list->capacity;
    while (uint64_t{list->count} + more >= capacity)
        capacity += step;
    // Still above count + more, which was checked against LIST_MAX_COUNT, so the spare slot
    // survives the cap.
    if (capacity > LIST_MAX_COUNT + 1ull) capacity = LIST_MAX_COUNT + 1ull;
    uint64_t bytes = paragraphs(capacity * list->record_size) * 16;
    if (bytes != size_t(bytes)) return false;
    // mem_resize panics rather than return null, so data stays valid. The added bytes are not
    // zeroed, even in a list created cleared.
    list->data = static_cast<uint8_t*>(mem_resize(list->data, size_t(bytes)));
    list->capacity = uint32_t(capacity);
    return true;
}

RecordList* create(uint32_t record_size, uint32_t initial, bool cleared) {
    if (record_size == 0) return nullptr;
    uint64_t need = paragraphs(uint64_t(record_size) * initial);
    // A block larger than a growth step is checked against a fresh reading
    // of the free memory; a smaller one, as a growth step's check between
    // two steps is, against the reading last taken.
    if (need * 16 > GROWTH_STEP_BYTES) mem_avail_refresh();
    // The second test refuses a size that does not fit size_t on a 32-bit host.
    if (need >= mem_avail_paragraphs() || need * 16 != size_t(need * 16)) return nullptr;
    auto* list = new RecordList{};
    // An initial count of 0 still gets a 16-byte block, so that data is a tracked block that grow
    // can resize; the first insertion then grows it.
    const size_t bytes = size_t(need ? need * 16 : 16);
    list->data = static_cast<uint8_t*>(cleared ? mem_alloc(bytes) : mem_alloc_uncleared(bytes));
    list->record_size = record_size;
    list->capacity = initial;
    list->count = 0;
    list->cursor = LIST_NONE;
    for (auto& mark : list->bookmarks)
        mark = LIST_MARK_FREE;
    return list;
}

} // namespace

RecordList* list_create(uint32_t record_size, uint32_t initial) {
    return create(record_size, initial, true);
}

RecordList* list_create_uncleared(uint32_t record_size, uint32_t initial) {
    return create(record_size, initial, false);
}

void list_free(RecordList* list) {
    if (!list) return;
    mem_free(list->data);
    delete list;
}

// The record must not lie inside this list, because growing and shifting move the bytes it points
// to. A refusal leaves the list as it was; bookmarks hold plain positions and do not follow
// shifted records.
int list_insert(RecordList* list, const void* record, int where) {
    if (!list || !record || where < LIST_FRONT || where > LIST_BEFORE) return -1;
    if (!grow(list)) return -1;
    bool cursor = on_record(list);
    uint32_t pos;
    if (list->count == 0 || where == LIST_FRONT)
        pos = 0;
    else if (where == LIST_END)
        pos = list->count;
    else if (where == LIST_AFTER)
        pos = cursor ? list->cursor + 1 : list->count;
    else
        pos = cursor ? list->cursor : 0;
    uint8_t* at = record_at(list, pos);
    std::memmove(at + list->record_size, at, size_t(list->count - pos) * list->record_size);
    std::memcpy(at, record, list->record_size);
    list->cursor = pos;
    list->count++;
    return 0;
}

// Adds all n records or none, growing at most once, and leaves the cursor on the last one added.
int list_append(RecordList* list, const void* records, uint32_t n) {
    if (!list || (!records && n > 0)) return -1;
    if (n == 0) return 0;
    if (!grow(list, n)) return -1;
    std::memcpy(record_at(list, list->count), records, size_t(n) * list->record_size);
    list->count += n;
    list->cursor = list->count - 1;
    return 0;
}

int list_move(RecordList* list, void* out, int how) {
    if (!list || list->count == 0) return -2;
    // With no current record, a step forward starts at the first record and a step back at the
    // last, which lets a loop begin with LIST_NEXT. LIST_CURRENT then gives the first record.
    if (!on_record(list)) {
        list->cursor = 0;
        if (how == LIST_NEXT)
            how = LIST_FIRST;
        else if (how == LIST_PREV)
            how = LIST_LAST;
    }
    uint32_t target = LIST_NONE;
    switch (how) {
    case LIST_FIRST:
        target = 0;
        break;
    case LIST_LAST:
        target = list->count - 1;
        break;
    case LIST_NEXT:
        if (list->cursor < list->count - 1) target = list->cursor + 1;
        break;
    case LIST_PREV:
        if (list->cursor > 0) target = list->cursor - 1;
        break;
    case LIST_CURRENT:
        target = list->cursor;
        break;
    }
    // Stepping past either end leaves the cursor and out untouched.
    if (target == LIST_NONE) return -2;
    list->cursor = target;
    if (out) std::memcpy(out, record_at(list, target), list->record_size);
    return 0;
}

int list_get(const RecordList* list, uint32_t pos, void* out) {
    if (!list || pos >= list->count) return -2;
    std::memcpy(out, list->data + uint64_t(pos) * list->record_size, list->record_size);
    return 0;
}

// Compares `size` bytes at `offset` within each record, from the front. The cursor moves only on a
// match; the 64-bit result keeps every position distinct from -1.
int64_t list_find(RecordList* list, uint32_t offset, const void* key, uint32_t size, void* out) {
    if (!list || !key || size == 0 || offset > list->record_size ||
        size > list->record_size - offset)
        return -1;
    // The first byte is compared on its own: most records differ there.
    const uint8_t first = *static_cast<const uint8_t*>(key);
    for (uint32_t i = 0; i < list->count; ++i) {
        const uint8_t* at = record_at(list, i);
        if (at[offset] != first || std::memcmp(at + offset, key, size) != 0) continue;
        list->cursor = i;
        if (out) std::memcpy(out, at, list->record_size);
        return i;
    }
    return -1;
}

int list_replace(RecordList* list, const void* record) {
    if (!list || !record || !on_record(list)) return -3;
    std::memcpy(record_at(list, list->cursor), record, list->record_size);
    return 0;
}

// The cursor keeps its position and so lands on the following record; after removing the last one
// it equals the count and no record is current.
int list_remove(RecordList* list) {
    if (!list || !on_record(list)) return -3;
    uint8_t* at = record_at(list, list->cursor);
    std::memmove(at, at + list->record_size,
                 size_t(list->count - list->cursor - 1) * list->record_size);
    list->count--;
    return 0;
}

int list_remove_move(RecordList* list, void* out, int how) {
    if (list_remove(list) != 0) return -3;
    if (list->count == 0) {
        list->cursor = LIST_NONE;
        for (auto& mark : list->bookmarks)
            mark = LIST_MARK_FREE;
        return -2;
    }
    // The following record has already slid under the cursor, so LIST_NEXT means staying put.
    // Removing position 1 of 5 yields the former position 2; removing position 4 yields position
    // 3, the new last, instead of a failure.
    if (how == LIST_PREV && list->cursor == 0)
        how = LIST_FIRST;
    else if (how == LIST_NEXT)
        how = list->cursor >= list->count - 1 ? LIST_LAST : LIST_CURRENT;
    return list_move(list, out, how);
}

// Runs a string of two-bit codes, lowest pair first: 0 claims a free bookmark, 1 releases it, 2
// stores the cursor in it, 3 returns to it. Thus 8 claims one and stores the cursor, while 7
// returns to a bookmark and then releases it. The loop stops once the remaining bits are zero, so
// a claim takes effect only with a non-zero code above it.
int list_mark(RecordList* list, int bookmark, void* buffer, uint32_t operations) {
    if (!list) return -1;
    int mark = bookmark;
    for (; operations != 0; operations >>= 2) {
        uint32_t code = operations & 3;
        if (code == 0) {
            mark = -1;
            for (int i = 0; i < LIST_BOOKMARKS; i++) {
                if (list->bookmarks[i] == LIST_MARK_FREE) {
                    mark = i;
                    break;
                }
            }
            if (mark < 0) return -1;
            list->bookmarks[mark] = LIST_MARK_ABSENT;
            continue;
        }
        if (mark < 0 || mark >= LIST_BOOKMARKS) return -1;
        uint32_t& slot = list->bookmarks[mark];
        if (code == 1) {
            slot = LIST_MARK_FREE;
        } else if (code == 2) {
            slot = list->cursor == LIST_NONE ? LIST_MARK_ABSENT : list->cursor;
        } else if (slot < list->count) {
            list->cursor = slot;
            if (buffer) std::memcpy(buffer, record_at(list, slot), list->record_size);
        } else {
            // An absent mark, or a position the list has since shrunk below, leaves no current
            // record; buffer is not written.
            list->cursor = LIST_NONE;
        }
    }
    return mark;
}

void list_trim(RecordList* list) {
    if (!list) return;
    // The extra paragraph keeps the size above zero for an empty list. Capacity then equals the
    // count, so the next insertion has to grow the block.
    uint64_t bytes = (paragraphs(uint64_t(list->count) * list->record_size) + 1) * 16;
    list->data = static_cast<uint8_t*>(mem_resize(list->data, size_t(bytes)));
    list->capacity = list->count;
}

uint32_t list_count(const RecordList* list) {
    return list ? list->count : 0;
}
