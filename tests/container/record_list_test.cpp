/*
 * Checks the growable list of fixed-size records through its functions and, where the inner state
 * matters, directly through its count, capacity, cursor and bookmarks. Most tests build a small
 * list with make_list, set the cursor by hand, call one function and compare the remaining records
 * with ids. Growth depends on how much memory is reported free, so some tests install a fake probe
 * through FakeMemory. That probe and its figure are global, and they apply only while the
 * FakeMemory object lives.
 */
#include "container/memory.h"
#include "container/record_list.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Rec {
    uint32_t id;
};

// A list of records with the given ids, in order.
RecordListPtr make_list(std::initializer_list<uint32_t> ids, uint32_t initial = 10) {
    // The default capacity of 10 leaves room for the short lists used here, so they do not grow
    // while being built. Each insert moves the cursor, so a list with records is returned with the
    // cursor on its last one.
    RecordListPtr list(list_create(sizeof(Rec), initial));
    for (uint32_t id : ids) {
        Rec r{id};
        EXPECT_EQ(list_insert(list.get(), &r, LIST_END), 0);
    }
    return list;
}

// Reads the record block directly instead of using list_move, so the cursor under test is not
// disturbed.
std::vector<uint32_t> ids(RecordList* list) {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < list->count; i++) {
        Rec r;
        // The block is raw bytes, and copying avoids relying on its alignment or type.
        std::memcpy(&r, list->data + i * sizeof(Rec), sizeof r);
        out.push_back(r.id);
    }
    return out;
}

// The free-memory probe a test wants the lists to see.
uint64_t fake_avail = 0;
// The probe is a plain function without arguments, so its figure has to come from a global
// variable.
uint64_t fake_probe() {
    return fake_avail;
}

// Limits the fake figure to a scope. The destructor removes the probe even when a failed assertion
// leaves the test early, so later tests do not see it.
struct FakeMemory {
    explicit FakeMemory(uint64_t paragraphs) {
        // Set before the probe is installed, so that its first reading already gives the new
        // figure.
        fake_avail = paragraphs;
        mem_set_avail_probe(fake_probe);
    }
    ~FakeMemory() { mem_set_avail_probe(nullptr); }
};

TEST(ListCreate, EmptyWithFreeBookmarks) {
    RecordListPtr list(list_create(10, 5));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->count, 0u);
    EXPECT_EQ(list->capacity, 5u);
    EXPECT_EQ(list->cursor, LIST_NONE);
    for (uint32_t mark : list->bookmarks)
        EXPECT_EQ(mark, LIST_MARK_FREE);
    // A record size of zero is refused and gives no list.
    EXPECT_EQ(list_create(0, 5), nullptr);
}

TEST(ListCreate, RefusedWhenInitialBlockWouldNotFit) {
    FakeMemory memory(10);
    // A paragraph is 16 bytes, so ten 16-byte records need 10 paragraphs. The free memory must
    // exceed the need: 10 of 10 is refused, while 9 of 10 passes.
    EXPECT_EQ(list_create(16, 10), nullptr) << "need 10 paragraphs, 10 free";
    RecordListPtr fits(list_create(16, 9));
    EXPECT_TRUE(fits);
}

// Wherever the record goes in, the cursor ends up on it. With the cursor on index 1, inserting
// after it puts 9 at index 2 and gives 1, 2, 9, 3. Without a cursor, "after" means the end and
// "before" means the front.
TEST(ListInsert, Positions) {
    struct {
        const char* name;
        int where;
        bool cursor_on_second;
        std::vector<uint32_t> expect;
        uint32_t cursor;
    } cases[] = {
        {"front", LIST_FRONT, true, {9, 1, 2, 3}, 0},
        {"end", LIST_END, true, {1, 2, 3, 9}, 3},
        {"after_cursor", LIST_AFTER, true, {1, 2, 9, 3}, 2},
        {"before_cursor", LIST_BEFORE, true, {1, 9, 2, 3}, 1},
        {"after_without_cursor_appends", LIST_AFTER, false, {1, 2, 3, 9}, 3},
        {"before_without_cursor_goes_first", LIST_BEFORE, false, {9, 1, 2, 3}, 0},
    };
    for (const auto& c : cases) {
        RecordListPtr list = make_list({1, 2, 3});
        // make_list leaves the cursor on the last record, so both kinds of case have to set it.
        list->cursor = c.cursor_on_second ? 1 : LIST_NONE;
        Rec r{9};
        ASSERT_EQ(list_insert(list.get(), &r, c.where), 0) << c.name;
        EXPECT_EQ(ids(list.get()), c.expect) << c.name;
        EXPECT_EQ(list->cursor, c.cursor) << c.name;
    }
}

// Index 7 does not exist in a list of two, so the insert falls back to appending instead of
// writing far behind the records.
TEST(ListInsert, CursorPastEndCountsAsNone) {
    RecordListPtr list = make_list({1, 2});
    list->cursor = 7;
    Rec r{9};
    list_insert(list.get(), &r, LIST_AFTER);
    EXPECT_EQ(ids(list.get()), (std::vector<uint32_t>{1, 2, 9}));
}

// A refused insert reports -1 and leaves the records as they were. The positions 4 and -1 lie just
// outside the accepted values.
TEST(ListInsert, Rejects) {
    RecordListPtr list = make_list({1});
    Rec r{9};
    EXPECT_EQ(list_insert(nullptr, &r, LIST_END), -1);
    EXPECT_EQ(list_insert(list.get(), &r, 4), -1);
    EXPECT_EQ(list_insert(list.get(), &r, -1), -1);
    EXPECT_EQ(list_insert(list.get(), nullptr, LIST_END), -1);
    EXPECT_EQ(ids(list.get()), (std::vector<uint32_t>{1}));
}

// Appending a block must give the same records and cursor as inserting them singly at the end. The
// initial sizes sit around the point of growth: one slot always stays free, so 2 + 3 records fit a
// capacity of 6 but make a capacity of 5 grow.
TEST(ListAppend, ManyRecordsAsManyInsertsAtTheEnd) {
    struct {
        const char* name;
        uint32_t initial; // of a list holding 1, 2
        std::vector<uint32_t> added;
    } cases[] = {
        {"room for them all", 10, {7, 8, 9}},
        {"exactly the room the list holds without growing", 6, {7, 8, 9}},
        {"one more: the list grows once", 5, {7, 8, 9}},
        {"many steps of growth at once", 3, std::vector<uint32_t>(3000, 5)},
        {"none", 3, {}},
    };
    for (const auto& c : cases) {
        RecordListPtr list = make_list({1, 2}, c.initial);
        RecordListPtr one_by_one = make_list({1, 2}, c.initial);
        std::vector<Rec> recs;
        for (uint32_t id : c.added) {
            recs.push_back(Rec{id});
            ASSERT_EQ(list_insert(one_by_one.get(), &recs.back(), LIST_END), 0);
        }
        // Moved away from the end so that the append has to set it; an append of nothing must
        // leave it at 0.
        list->cursor = 0;
        // With nothing to add, data() may be a null pointer, and the call must still report
        // success.
        ASSERT_EQ(list_append(list.get(), recs.data(), static_cast<uint32_t>(recs.size())), 0)
            << c.name;
        EXPECT_EQ(ids(list.get()), ids(one_by_one.get())) << c.name;
        EXPECT_EQ(list->cursor, c.added.empty() ? 0u : one_by_one->cursor) << c.name;
        EXPECT_LT(list->count, list->capacity) << c.name;
    }
}

// The append is all or nothing: when the growth for two more records is refused, neither is added.
TEST(ListAppend, RefusedGrowthOrNoListChangesNothing) {
    RecordListPtr list = make_list({1, 2, 3, 4}, 5);
    Rec r[2] = {{5}, {6}};
    EXPECT_EQ(list_append(nullptr, r, 2), -1);
    EXPECT_EQ(list_append(list.get(), nullptr, 2), -1);
    {
        FakeMemory memory(512);
        // 512 paragraphs are 8 KB, the largest amount of free memory at which growth is still
        // refused.
        EXPECT_EQ(list_append(list.get(), r, 2), -1);
    }
    EXPECT_EQ(ids(list.get()), (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(list->capacity, 5u);
}

TEST(ListMove, Scan) {
    RecordListPtr list = make_list({1, 2, 3});
    std::vector<uint32_t> seen;
    Rec r;
    // Walking off the end returns nonzero but does not move the cursor, which is why LIST_PREV
    // after LIST_LAST below goes from 3 to 2.
    for (int rc = list_move(list.get(), &r, LIST_FIRST); rc == 0;
         rc = list_move(list.get(), &r, LIST_NEXT))
        seen.push_back(r.id);
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(list->cursor, 2u) << "the cursor stays on the last record";
    EXPECT_EQ(list_move(list.get(), &r, LIST_LAST), 0);
    EXPECT_EQ(r.id, 3u);
    EXPECT_EQ(list_move(list.get(), &r, LIST_PREV), 0);
    EXPECT_EQ(r.id, 2u);
    EXPECT_EQ(list_move(list.get(), &r, LIST_CURRENT), 0);
    EXPECT_EQ(r.id, 2u);
}

// With no cursor, next starts at the front and previous at the back. An unknown movement fails and
// copies nothing, yet the cursor is expected on the first record afterwards.
TEST(ListMove, WithoutCursor) {
    struct {
        const char* name;
        int how;
        int rc;
        uint32_t id, cursor;
    } cases[] = {
        {"next_gives_first", LIST_NEXT, 0, 1, 0},
        {"previous_gives_last", LIST_PREV, 0, 3, 2},
        {"current_gives_first", LIST_CURRENT, 0, 1, 0},
        {"unknown_how", 9, -2, 0, 0},
    };
    for (const auto& c : cases) {
        RecordListPtr list = make_list({1, 2, 3});
        list->cursor = LIST_NONE;
        Rec r{0};
        EXPECT_EQ(list_move(list.get(), &r, c.how), c.rc) << c.name;
        EXPECT_EQ(r.id, c.id) << c.name;
        EXPECT_EQ(list->cursor, c.cursor) << c.name;
    }
}

TEST(ListMove, PreviousAtFirstFails) {
    RecordListPtr list = make_list({1, 2, 3});
    list->cursor = LIST_NONE;
    Rec r;
    ASSERT_EQ(list_move(list.get(), &r, LIST_NEXT), 0);
    // Stepping back from the first record fails and keeps the cursor at 0; it does not turn into
    // LIST_NONE, from which another step back would jump to the last record.
    EXPECT_EQ(list_move(list.get(), &r, LIST_PREV), -2);
    EXPECT_EQ(list->cursor, 0u);
}

TEST(ListMove, EmptyOrNoList) {
    RecordListPtr list = make_list({});
    Rec r;
    EXPECT_EQ(list_move(list.get(), &r, LIST_FIRST), -2);
    EXPECT_EQ(list_move(nullptr, &r, LIST_FIRST), -2);
}

TEST(ListGet, ReadsByPositionAndLeavesTheCursor) {
    RecordListPtr list = make_list({7, 8, 9});
    // A null target moves the cursor without copying a record.
    ASSERT_EQ(list_move(list.get(), nullptr, LIST_FIRST), 0);
    Rec r{0};
    EXPECT_EQ(list_get(list.get(), 2, &r), 0);
    EXPECT_EQ(r.id, 9u);
    EXPECT_EQ(list->cursor, 0u);
    // A marker value: if the failed read copied anything, the 42 would be gone.
    r.id = 42;
    EXPECT_EQ(list_get(list.get(), 3, &r), -2) << "past the last record";
    EXPECT_EQ(r.id, 42u) << "nothing copied";
    EXPECT_EQ(list_get(nullptr, 0, &r), -2);
}

TEST(ListFind, FirstMatchTakesTheCursor) {
    struct Pair {
        uint16_t a;
        uint32_t b;
    };
    RecordListPtr list(list_create(sizeof(Pair), 4));
    for (Pair p : {Pair{1, 10}, Pair{2, 20}, Pair{3, 20}, Pair{4, 30}})
        ASSERT_EQ(list_insert(list.get(), &p, LIST_END), 0);
    uint32_t key = 20;
    Pair out{};
    // The field is given by offset and size, and offsetof takes the padding after the 16-bit
    // member into account. The result is the index of the match counted from 0, the same number
    // the cursor takes.
    EXPECT_EQ(list_find(list.get(), offsetof(Pair, b), &key, sizeof key, &out), 1);
    EXPECT_EQ(out.a, 2u) << "the first of two matches";
    EXPECT_EQ(list->cursor, 1u);
    key = 30;
    EXPECT_EQ(list_find(list.get(), offsetof(Pair, b), &key, sizeof key, nullptr), 3);
    EXPECT_EQ(list->cursor, 3u);
    key = 99;
    EXPECT_EQ(list_find(list.get(), offsetof(Pair, b), &key, sizeof key, &out), -1);
    EXPECT_EQ(list->cursor, 3u) << "a miss leaves the cursor";
    // The field would start 2 bytes before the end of the record but is 4 bytes long, so it must
    // be refused before bytes of the next record are compared.
    EXPECT_EQ(list_find(list.get(), sizeof(Pair) - 2, &key, sizeof key, &out), -1)
        << "a field past the record";
    EXPECT_EQ(list_find(nullptr, 0, &key, sizeof key, &out), -1);
    RecordListPtr empty(list_create(sizeof(Pair), 4));
    EXPECT_EQ(list_find(empty.get(), 0, &key, sizeof key, &out), -1);
}

TEST(ListReplace, OverwritesCurrentRecord) {
    RecordListPtr list = make_list({1, 2, 3});
    Rec r{0};
    // The cursor is still on the third record, so this turns 3 into 0, which the final comparison
    // relies on.
    EXPECT_EQ(list_replace(list.get(), &r), 0) << "cursor on the last insert";
    list->cursor = LIST_NONE;
    EXPECT_EQ(list_replace(list.get(), &r), -3);
    list_move(list.get(), &r, LIST_FIRST);
    r.id = 7;
    EXPECT_EQ(list_replace(list.get(), &r), 0);
    EXPECT_EQ(ids(list.get()), (std::vector<uint32_t>{7, 2, 0}));
    EXPECT_EQ(list->cursor, 0u);
}

// Removing closes the gap and leaves the cursor's number alone, so it now names the follower. In
// 1, 2, 3 with the cursor on 1, the record 3 slides to index 1. The next removal leaves one record
// and the cursor just past it, where a third removal fails.
TEST(ListRemove, CursorKeepsItsNumber) {
    RecordListPtr list = make_list({1, 2, 3});
    list->cursor = 1;
    ASSERT_EQ(list_remove(list.get()), 0);
    EXPECT_EQ(ids(list.get()), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(list->cursor, 1u);
    ASSERT_EQ(list_remove(list.get()), 0);
    EXPECT_EQ(list->cursor, 1u) << "one past the end";
    EXPECT_EQ(list_remove(list.get()), -3);
    EXPECT_EQ(ids(list.get()), (std::vector<uint32_t>{1}));
}

// Removes the record under the cursor and then moves. Next delivers the follower, or the new last
// record when there is none; previous from the first delivers the new first. Without a cursor
// nothing is removed and the result is -3.
TEST(ListRemoveMove, Table) {
    struct {
        const char* name;
        uint32_t cursor;
        int how;
        int rc;
        uint32_t delivered;
        std::vector<uint32_t> left;
    } cases[] = {
        {"next_from_last_gives_new_last", 2, LIST_NEXT, 0, 2, {1, 2}},
        {"next_from_first_gives_follower", 0, LIST_NEXT, 0, 2, {2, 3}},
        {"next_from_middle_gives_follower", 1, LIST_NEXT, 0, 3, {1, 3}},
        {"previous_from_first_gives_first", 0, LIST_PREV, 0, 2, {2, 3}},
        {"previous_from_middle", 1, LIST_PREV, 0, 1, {1, 3}},
        {"first", 2, LIST_FIRST, 0, 1, {1, 2}},
        {"no_cursor", LIST_NONE, LIST_NEXT, -3, 0, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        RecordListPtr list = make_list({1, 2, 3});
        list->cursor = c.cursor;
        Rec r{0};
        EXPECT_EQ(list_remove_move(list.get(), &r, c.how), c.rc) << c.name;
        EXPECT_EQ(r.id, c.delivered) << c.name;
        EXPECT_EQ(ids(list.get()), c.left) << c.name;
    }
}

TEST(ListRemoveMove, LoopVisitsEveryRecordOnce) {
    RecordListPtr list = make_list({1, 2, 3, 4, 5});
    std::vector<uint32_t> seen;
    Rec r;
    int rc = list_move(list.get(), &r, LIST_FIRST);
    // The count alone ends nothing early: the last removal empties the list and returns -2.
    // Because next from the last record delivers the new last one, a loop that begins elsewhere
    // would not stop at the end.
    while (rc == 0 && list->count > 0) {
        seen.push_back(r.id);
        rc = list_remove_move(list.get(), &r, LIST_NEXT);
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(rc, -2);
}

// Once the list is empty a saved position has nothing to refer to, so all bookmarks are released,
// including the one saved here.
TEST(ListRemoveMove, LastRecordClearsCursorAndBookmarks) {
    RecordListPtr list = make_list({1});
    ASSERT_EQ(list_mark(list.get(), 0, nullptr, MARK_SAVE), 0);
    Rec r;
    EXPECT_EQ(list_remove_move(list.get(), &r, LIST_NEXT), -2);
    EXPECT_EQ(list->count, 0u);
    EXPECT_EQ(list->cursor, LIST_NONE);
    for (uint32_t mark : list->bookmarks)
        EXPECT_EQ(mark, LIST_MARK_FREE);
}

TEST(ListMark, SaveRestoreFree) {
    RecordListPtr list = make_list({1, 2, 3});
    list->cursor = 1;
    // Saving ignores the number passed in, takes the first free bookmark and returns its number,
    // which the later calls need.
    int mark = list_mark(list.get(), 0, nullptr, MARK_SAVE);
    ASSERT_EQ(mark, 0);
    EXPECT_EQ(list->bookmarks[0], 1u);
    Rec r;
    list_move(list.get(), &r, LIST_LAST);
    // Cleared so that the 2 below can only come from the restore.
    r.id = 0;
    EXPECT_EQ(list_mark(list.get(), mark, &r, MARK_RESTORE), mark);
    EXPECT_EQ(list->cursor, 1u);
    EXPECT_EQ(r.id, 2u) << "restore copies the record out";
    EXPECT_EQ(list_mark(list.get(), mark, nullptr, MARK_RESTORE_FREE), mark);
    EXPECT_EQ(list->bookmarks[0], LIST_MARK_FREE);
}

// A bookmark saved without a cursor holds LIST_MARK_ABSENT, not LIST_MARK_FREE, so it stays
// occupied and the next save gets number 1.
TEST(ListMark, AbsentOrVanishedPositionRestoresNone) {
    RecordListPtr list = make_list({1, 2, 3});
    list->cursor = LIST_NONE;
    int absent = list_mark(list.get(), 0, nullptr, MARK_SAVE);
    EXPECT_EQ(list->bookmarks[absent], LIST_MARK_ABSENT);
    list->cursor = 2;
    int last = list_mark(list.get(), 0, nullptr, MARK_SAVE);
    EXPECT_EQ(last, 1) << "the next free bookmark";
    list_mark(list.get(), absent, nullptr, MARK_RESTORE);
    EXPECT_EQ(list->cursor, LIST_NONE);
    list->cursor = 2;
    list_remove(list.get());
    // Put on a valid record, so that the change to LIST_NONE must come from the restore.
    list->cursor = 0;
    list_mark(list.get(), last, nullptr, MARK_RESTORE);
    EXPECT_EQ(list->cursor, LIST_NONE) << "position 2 no longer exists";
}

// A position is checked against the count when it is restored, not when it is saved. Here 2 is
// saved while only two records exist, and it becomes valid with the insert.
TEST(ListMark, PositionPastTheEndIsKeptAsIs) {
    // After removing the last record the cursor lies one past the end; the
    // saved position names the record that is inserted there later.
    RecordListPtr list = make_list({1, 2, 3});
    list->cursor = 2;
    ASSERT_EQ(list_remove(list.get()), 0);
    int mark = list_mark(list.get(), 0, nullptr, MARK_SAVE);
    EXPECT_EQ(list->bookmarks[mark], 2u);
    Rec r{4};
    ASSERT_EQ(list_insert(list.get(), &r, LIST_END), 0);
    list_move(list.get(), &r, LIST_FIRST);
    r.id = 0;
    list_mark(list.get(), mark, &r, MARK_RESTORE_FREE);
    EXPECT_EQ(list->cursor, 2u);
    EXPECT_EQ(r.id, 4u);
}

TEST(ListMark, NinthBookmarkRefused) {
    RecordListPtr list = make_list({1});
    for (int i = 0; i < LIST_BOOKMARKS; i++)
        EXPECT_EQ(list_mark(list.get(), 0, nullptr, MARK_SAVE), i);
    EXPECT_EQ(list_mark(list.get(), 0, nullptr, MARK_SAVE), -1);
    // Freeing one in the middle shows that the next save reuses the gap.
    list_mark(list.get(), 5, nullptr, MARK_FREE);
    EXPECT_EQ(list_mark(list.get(), 0, nullptr, MARK_SAVE), 5);
    EXPECT_EQ(list_mark(list.get(), 8, nullptr, MARK_RESTORE), -1) << "no such bookmark";
}

// One slot is kept unused, so the fifth record already makes a capacity of 5 grow. A step is 4096
// bytes divided by the record size: 4096 / 10 gives 409 more records.
TEST(ListGrowth, CapacityFiveHoldsFourBeforeGrowing) {
    RecordListPtr list(list_create(10, 5));
    char rec[10] = {};
    for (int i = 0; i < 4; i++)
        list_insert(list.get(), rec, LIST_END);
    EXPECT_EQ(list->capacity, 5u);
    list_insert(list.get(), rec, LIST_END);
    EXPECT_EQ(list->capacity, 5u + 409u) << "4 KB of 10-byte records per step";
    EXPECT_LT(list->count, list->capacity);
}

// For 5000-byte records 4096 / 5000 is 0, so a step must add at least one record. With a capacity
// of 1 even the first insert has to grow, because of the slot kept unused.
TEST(ListGrowth, RecordsLargerThanAStepStillGrow) {
    RecordListPtr list(list_create(5000, 1));
    std::vector<char> rec(5000, 'x');
    for (int i = 0; i < 3; i++) {
        rec[0] = char('a' + i);
        ASSERT_EQ(list_insert(list.get(), rec.data(), LIST_END), 0);
    }
    EXPECT_EQ(list->count, 3u);
    EXPECT_LT(list->count, list->capacity);
    EXPECT_EQ(list->data[2 * 5000], 'c');
}

// Growth needs more than 512 free paragraphs of 16 bytes, so 512 is refused and 513 is enough. A
// refused insert changes neither the records nor the capacity.
TEST(ListGrowth, RefusedWithEightKilobytesFree) {
    RecordListPtr list = make_list({1, 2, 3, 4}, 5);
    Rec r{5};
    {
        FakeMemory memory(512);
        EXPECT_EQ(list_insert(list.get(), &r, LIST_END), -1);
        EXPECT_EQ(ids(list.get()), (std::vector<uint32_t>{1, 2, 3, 4}));
        EXPECT_EQ(list->capacity, 5u);
    }
    {
        FakeMemory memory(513);
        EXPECT_EQ(list_insert(list.get(), &r, LIST_END), 0);
        // Even with no memory reported free the insert succeeds, since the step just taken left
        // plenty of room.
        FakeMemory none(0);
        EXPECT_EQ(list_insert(list.get(), &r, LIST_END), 0) << "room left, no growth needed";
    }
}

// 70,000 records exceed 65,535, so a count, cursor or byte offset kept in 16 bits would wrap. Ids
// equal indexes, which makes a wrong position visible.
TEST(ListGrowth, LongRunPassesSixteenBits) {
    RecordListPtr list(list_create(sizeof(Rec), 20));
    for (uint32_t i = 0; i < 70000; i++) {
        Rec r{i};
        ASSERT_EQ(list_insert(list.get(), &r, LIST_END), 0);
    }
    EXPECT_EQ(list->count, 70000u);
    Rec r;
    ASSERT_EQ(list_move(list.get(), &r, LIST_LAST), 0);
    EXPECT_EQ(r.id, 69999u);
    EXPECT_EQ(list->cursor, 69999u);
    list->cursor = 66000;
    // Removing index 66000 slides the record with id 66001 into its place, and next delivers it.
    ASSERT_EQ(list_remove_move(list.get(), &r, LIST_NEXT), 0);
    EXPECT_EQ(r.id, 66001u);
}

// Trimming also gives up the slot that is otherwise kept unused, so capacity equals count. The
// next insert therefore has to grow first, also for a list trimmed while empty.
TEST(ListTrim, ShrinksToCountAndKeepsRecords) {
    RecordListPtr list = make_list({1, 2, 3}, 100);
    list_trim(list.get());
    EXPECT_EQ(list->capacity, 3u);
    EXPECT_EQ(ids(list.get()), (std::vector<uint32_t>{1, 2, 3}));
    Rec r{4};
    EXPECT_EQ(list_insert(list.get(), &r, LIST_END), 0);
    EXPECT_EQ(ids(list.get()), (std::vector<uint32_t>{1, 2, 3, 4}));
    RecordListPtr empty = make_list({});
    list_trim(empty.get());
    EXPECT_EQ(list_insert(empty.get(), &r, LIST_END), 0);
}

// Each function accepts a missing list and answers with its own failure value: -3 for the
// removals, which is also the result without a current record, and -1 for bookmarks. Freeing does
// nothing, and the count is 0.
TEST(ListFree, NoListIgnored) {
    list_free(nullptr);
    EXPECT_EQ(list_count(nullptr), 0u);
    EXPECT_EQ(list_remove(nullptr), -3);
    EXPECT_EQ(list_remove_move(nullptr, nullptr, LIST_NEXT), -3);
    EXPECT_EQ(list_mark(nullptr, 0, nullptr, MARK_SAVE), -1);
}

} // namespace
