// Shared file access: byte-range locks against a second process, the
// deadline clock and whole-block transfers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "e2e/e2e_util.h"
#include "lock_holder.h"
#include "msgbase/share.h"
#include "sys/clock.h"
#include "sys/error.h"
#include "sys/file.h"

namespace {

// The waits run on an injected clock: every sleep moves it on by its length
// at once, and a lock held "for" some seconds is released when the clock
// gets there. The waiting rules are then checked by the sleeps they took.
struct FakeTime {
    static inline uint32_t now = 1000; // hundredths
    static inline uint32_t sleeps = 0;
    static inline uint32_t slept_ms = 0;
    static inline uint32_t release_at = 0; // 0: never
    static inline LockHolder* holder = nullptr;

    static uint32_t tick() { return now; }
    static void sleep(uint32_t ms) {
        ++sleeps;
        slept_ms += ms;
        now += ms / 10;
        if (holder && release_at && now >= release_at) {
            holder->release();
            holder = nullptr;
        }
    }
    // Hundredths passed since `start`.
    static uint32_t since(uint32_t start) { return now - start; }
};

class Share : public e2e::TempDirTest {
  protected:
    void SetUp() override {
        e2e::TempDirTest::SetUp();
        name = path("base.dat");
        e2e::write_file(name, std::string(1000, 'b'));
        ASSERT_EQ(
            file_open(file, name.c_str(), FILE_READ_WRITE, FILE_DENY_NONE, FILE_OPEN_EXISTING), 0);
        FakeTime::sleeps = 0;
        FakeTime::slept_ms = 0;
        FakeTime::release_at = 0;
        FakeTime::holder = nullptr;
        sys_set_monotonic(FakeTime::tick);
        sys_set_sleep(FakeTime::sleep);
    }
    // The file written with content and opened afresh in f.
    bool rewrite_and_open(const std::string& content, SysFile& f) {
        e2e::write_file(name, content);
        return file_open(f, name.c_str(), FILE_READ_WRITE, FILE_DENY_NONE, FILE_OPEN_EXISTING) == 0;
    }
    void TearDown() override {
        sys_set_monotonic(nullptr);
        sys_set_sleep(nullptr);
        FakeTime::holder = nullptr;
        e2e::TempDirTest::TearDown();
    }
    // Lets the holder go once the injected clock has moved on by `centis`.
    void release_after(LockHolder& holder, uint32_t centis) {
        FakeTime::holder = &holder;
        FakeTime::release_at = FakeTime::now + centis;
    }
    std::string name;
    SysFile file;
};

TEST_F(Share, LockAndUnlockWhenFree) {
    EXPECT_EQ(mb_lock_range(file, 0, 407), 0);
    EXPECT_EQ(mb_unlock_range(file, 0, 407), 0);
    EXPECT_EQ(mb_lock_wait(file, 10, 1, MB_WAIT_TICKS), 0);
    EXPECT_EQ(mb_unlock_range(file, 10, 1), 0);
    EXPECT_EQ(FakeTime::sleeps, 0u);
}

TEST_F(Share, LockedRangeFailsAfterTheQuickAttempts) {
    LockHolder holder(name, 0, 1);
    ASSERT_TRUE(holder.locked());
    EXPECT_EQ(mb_lock_range(file, 0, 1), -1);
    EXPECT_EQ(last_error, SYS_ERR_ACCESS_DENIED);
    EXPECT_EQ(FakeTime::sleeps, 9u); // ten attempts, nine sleeps of 100 ms between them
    EXPECT_EQ(FakeTime::slept_ms, 900u);
    // A range beside the held one is free.
    EXPECT_EQ(mb_lock_range(file, 1, 10), 0);
    EXPECT_EQ(mb_unlock_range(file, 1, 10), 0);
    EXPECT_EQ(FakeTime::sleeps, 9u);
}

TEST_F(Share, WaitingLockSucceedsWhenReleased) {
    LockHolder holder(name, 0, 407);
    ASSERT_TRUE(holder.locked());
    const uint32_t start = FakeTime::now;
    release_after(holder, 300);
    EXPECT_EQ(mb_lock_wait(file, 0, 407, MB_WAIT_TICKS), 0);
    EXPECT_GE(FakeTime::since(start), 300u);
    EXPECT_LT(FakeTime::since(start), 410u); // the attempt after the release takes it
    EXPECT_EQ(FakeTime::slept_ms, FakeTime::sleeps * 100);
    EXPECT_EQ(mb_unlock_range(file, 0, 407), 0);
}

TEST_F(Share, WaitingLockGivesUpAfterTheDeadline) {
    LockHolder holder(name, 100, 50);
    ASSERT_TRUE(holder.locked());
    const uint32_t start = FakeTime::now;
    EXPECT_EQ(mb_lock_wait(file, 120, 10, MB_WAIT_TICKS), -1);
    EXPECT_EQ(last_error, SYS_ERR_ACCESS_DENIED);
    // The deadline is set at the first refusal (after the quick attempts'
    // 0.9 s) and each further round is 0.1 s plus 0.9 s: 8.9 s in all.
    EXPECT_EQ(FakeTime::since(start), 890u);
    EXPECT_EQ(FakeTime::slept_ms, 8900u);
}

TEST_F(Share, OtherFailuresDoNotWait) {
    SysFile closed;
    EXPECT_EQ(mb_lock_wait(closed, 0, 1, MB_WAIT_TICKS), -1);
    EXPECT_EQ(last_error, SYS_ERR_INVALID_HANDLE);
    EXPECT_EQ(FakeTime::sleeps, 9u); // the quick attempts only, no wait for the deadline
    char buffer[4];
    EXPECT_EQ(mb_shared_read(closed, buffer, 4, MB_WAIT_TICKS), -1);
    EXPECT_EQ(mb_shared_write(closed, buffer, 4, MB_WAIT_TICKS), -1);
    EXPECT_EQ(FakeTime::sleeps, 9u);
}

TEST_F(Share, DeadlineClock) {
    EXPECT_EQ(mb_expired(mb_deadline(0)), 1);
    EXPECT_EQ(mb_expired(mb_deadline(MB_WAIT_TICKS)), 0);
    uint32_t d = mb_deadline(5);
    FakeTime::now += 4;
    EXPECT_EQ(mb_expired(d), 0);
    FakeTime::now += 1;
    EXPECT_EQ(mb_expired(d), 1);
    // Across the wrap of the tick counter.
    FakeTime::now = 0xFFFFFFF0u;
    d = mb_deadline(0x20);
    EXPECT_EQ(mb_expired(d), 0);
    FakeTime::now += 0x20;
    EXPECT_EQ(mb_expired(d), 1);
}

TEST(ShareClock, RealClockMovesOn) {
    uint32_t d = mb_deadline(5);
    EXPECT_EQ(mb_expired(d), 0);
    usleep(80000);
    EXPECT_EQ(mb_expired(d), 1);
}

TEST_F(Share, SharedReadAndWriteIgnoreLocks) {
    LockHolder holder(name, 0, 1000);
    ASSERT_TRUE(holder.locked());
    char buffer[10];
    ASSERT_EQ(file_seek(file, 0, FILE_SEEK_SET), 0);
    EXPECT_EQ(mb_shared_read(file, buffer, 10, MB_WAIT_TICKS), 10);
    EXPECT_EQ(std::string(buffer, 10), std::string(10, 'b'));
    EXPECT_EQ(mb_shared_write(file, "xyz", 3, MB_WAIT_TICKS), 3);
    ASSERT_EQ(file_seek(file, 995, FILE_SEEK_SET), 995);
    EXPECT_EQ(mb_shared_read(file, buffer, 10, MB_WAIT_TICKS), 5); // short at the end
}

TEST_F(Share, WholeBlockTransfers) {
    std::string content(200000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 + i / 256);
    SysFile f;
    ASSERT_TRUE(rewrite_and_open(content, f));

    std::vector<char> buffer(300000, 'z');
    EXPECT_EQ(mb_read_all_start(f, buffer.data(), static_cast<uint32_t>(buffer.size())), 200000);
    EXPECT_EQ(std::string(buffer.data(), 200000), content);
    EXPECT_EQ(buffer[200000], 'z');
    // A count below the file size stops there.
    EXPECT_EQ(mb_read_all_start(f, buffer.data(), 70000), 70000);
    EXPECT_EQ(mb_read_all(f, buffer.data(), 10), 10);
    EXPECT_EQ(std::string(buffer.data(), 10), content.substr(70000, 10));

    std::string shorter(70000, 'q');
    EXPECT_EQ(mb_write_all_cut(f, shorter.data(), 70000), 70000);
    f = SysFile();
    EXPECT_EQ(e2e::read_file(name), shorter);

    SysFile closed;
    EXPECT_EQ(mb_read_all(closed, buffer.data(), 10), -1);
    EXPECT_EQ(mb_write_all(closed, buffer.data(), 10), -1);
    EXPECT_EQ(mb_write_all_cut(closed, buffer.data(), 10), -1);
}

TEST_F(Share, ReadWindowGivesTheFilesBytesAndNeverHoldsMoreThanIt) {
    std::string content(700000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 13 + i / 251);
    SysFile f;
    ASSERT_TRUE(rewrite_and_open(content, f));
    struct Read {
        uint64_t offset;
        uint32_t count;
    };
    // Onward through the file in small steps, straddling blocks; jumps back
    // and forth; reads larger than a block; reads at and past the end.
    std::vector<Read> reads;
    for (uint64_t at = 0; at < 600000; at += 377)
        reads.push_back({at, 377});
    const Read others[] = {{5, 1},      {699990, 100},         {700000, 10}, {900000, 10},
                           {100, 0},    {1000, 300000},        {0, 700001},  {650000, 60000},
                           {299999, 2}, {12345, MB_WINDOW_MAX}};
    reads.insert(reads.end(), std::begin(others), std::end(others));
    for (int on : {0, 1}) {
        MbReadWindow w;
        mb_window_set(w, on);
        for (const Read& r : reads) {
            SCOPED_TRACE(std::to_string(on) + " at " + std::to_string(r.offset) + " count " +
                         std::to_string(r.count));
            std::string want = r.offset < content.size() ? content.substr(r.offset, r.count) : "";
            std::string got(r.count, '?');
            ASSERT_EQ(mb_window_read(f, w, r.offset, got.data(), r.count), int32_t(want.size()));
            EXPECT_EQ(got.substr(0, want.size()), want);
            EXPECT_LE(w.held, MB_WINDOW_MAX + 0u);
            if (w.held > 0) {
                EXPECT_LE(w.start + w.held, content.size());
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.room.get()), w.held),
                          content.substr(w.start, w.held));
            }
            if (!on) {
                EXPECT_EQ(w.held, 0u);
                EXPECT_EQ(w.room, nullptr);
            }
        }
        mb_window_set(w, 0);
        EXPECT_EQ(w.held, 0u);
        EXPECT_EQ(w.room, nullptr) << "a closed window keeps no block";
    }
}

TEST_F(Share, ReadWindowServesOnwardReadsFromFewerLargerBlocks) {
    std::string content(2000000, 'a');
    SysFile f;
    ASSERT_TRUE(rewrite_and_open(content, f));
    MbReadWindow w;
    mb_window_set(w, 1);
    char buffer[400];
    uint64_t last_start = 1;
    int blocks = 0;
    std::set<const uint8_t*> rooms;
    for (uint64_t at = 0; at + sizeof buffer <= content.size(); at += sizeof buffer) {
        ASSERT_EQ(mb_window_read(f, w, at, buffer, sizeof buffer), int32_t(sizeof buffer));
        if (w.start != last_start) ++blocks;
        last_start = w.start;
        rooms.insert(w.room.get());
    }
    // The smallest block's room, then one room for every larger block.
    EXPECT_EQ(rooms.size(), 2u);
    // Blocks of 4, 8, ... 256 KiB: far fewer than the reads.
    EXPECT_LE(blocks, 16);
    EXPECT_EQ(w.held, 2000000 - w.start);
    // A jump starts small again.
    ASSERT_EQ(mb_window_read(f, w, 10, buffer, 10), 10);
    EXPECT_EQ(w.start, 10u);
    EXPECT_EQ(w.held, MB_WINDOW_MIN);
    // The file changed under the block: dropped, the next read sees it.
    content[20] = 'b';
    e2e::write_file(name, content);
    ASSERT_EQ(mb_window_read(f, w, 20, buffer, 1), 1);
    EXPECT_EQ(buffer[0], 'a');
    mb_window_drop(w);
    ASSERT_EQ(mb_window_read(f, w, 20, buffer, 1), 1);
    EXPECT_EQ(buffer[0], 'b');
}

// A window opened and closed for every message (as the marks do) keeps the
// room of the smallest block for its next opening, and that room shows
// nothing of the last block: the next read comes from the file.
TEST_F(Share, ReadWindowKeepsOnlyTheSmallestRoomAcrossOpenings) {
    std::string content(600000, 'a');
    SysFile f;
    ASSERT_TRUE(rewrite_and_open(content, f));
    MbReadWindow w;
    char buffer[100];
    mb_window_set(w, 1);
    ASSERT_EQ(mb_window_read(f, w, 0, buffer, sizeof buffer), int32_t(sizeof buffer));
    const uint8_t* small = w.room.get();
    ASSERT_NE(small, nullptr);
    mb_window_set(w, 0);
    EXPECT_EQ(w.room.get(), small);
    EXPECT_EQ(w.roomSize, MB_WINDOW_MIN);
    content[0] = 'b';
    e2e::write_file(name, content);
    mb_window_set(w, 1);
    EXPECT_EQ(w.held, 0u);
    ASSERT_EQ(mb_window_read(f, w, 0, buffer, 1), 1);
    EXPECT_EQ(buffer[0], 'b') << "a kept room is no kept block";
    EXPECT_EQ(w.room.get(), small);
    // Onward reads grow the block to the largest room, which goes on closing.
    for (uint64_t at = 0; w.roomSize < MB_WINDOW_MAX; at += sizeof buffer)
        ASSERT_EQ(mb_window_read(f, w, at, buffer, sizeof buffer), int32_t(sizeof buffer));
    mb_window_set(w, 0);
    EXPECT_EQ(w.room, nullptr);
    EXPECT_EQ(w.roomSize, 0u);
}

// The size a window gives for a range from within its block answers as the
// file's size when the block was read answers (end within the file or not),
// for blocks that end inside the file, at its end and past it.
TEST_F(Share, ReadWindowSizeAnswersAsTheFilesSizeWhenTheBlockWasRead) {
    const uint32_t sizes[] = {
        1, 100, MB_WINDOW_MIN - 1, MB_WINDOW_MIN, MB_WINDOW_MIN + 1, 3 * MB_WINDOW_MIN, 700000};
    for (uint32_t size : sizes) {
        e2e::write_file(name, std::string(size, 'x'));
        SysFile f;
        ASSERT_EQ(file_open(f, name.c_str(), FILE_READ_WRITE, FILE_DENY_NONE, FILE_OPEN_EXISTING),
                  0);
        MbReadWindow w;
        mb_window_set(w, 1);
        // Onward from 0 (blocks growing), then jumps.
        std::vector<uint64_t> reads;
        for (uint64_t at = 0; at < size; at += 1500)
            reads.push_back(at);
        reads.push_back(size - 1);
        reads.push_back(size / 2);
        for (uint64_t at : reads) {
            const uint8_t* bytes = nullptr;
            ASSERT_EQ(mb_window_view(f, w, at, 1, bytes), 1);
            const uint64_t block_end = w.start + w.held;
            for (uint64_t end :
                 {at + 1, block_end - 1, block_end, block_end + 1, uint64_t{size} - 1,
                  uint64_t{size}, uint64_t{size} + 1, uint64_t{size} + 5000}) {
                SCOPED_TRACE(std::to_string(size) + " at " + std::to_string(at) + " end " +
                             std::to_string(end));
                const int64_t said = mb_window_size(f, w, end);
                ASSERT_GE(said, 0);
                EXPECT_EQ(end <= static_cast<uint64_t>(said), end <= size);
            }
        }
        file_close(f);
    }
}

// A file cut or grown between two blocks: the block read after the change
// shows the file as it is then, and a range past what an earlier block
// holds is checked against the file as it is now.
TEST_F(Share, ReadWindowSeesAFileThatShrankOrGrewBetweenBlocks) {
    for (uint32_t now : {20000u, 9000u, 8193u, 5000u, 4096u, 100u, 0u, 30000u, 300000u}) {
        SCOPED_TRACE("now " + std::to_string(now));
        std::string content(10000, '\0');
        for (size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>(i * 7 + i / 253);
        e2e::write_file(name, content);
        SysFile f;
        ASSERT_EQ(file_open(f, name.c_str(), FILE_READ_WRITE, FILE_DENY_NONE, FILE_OPEN_EXISTING),
                  0);
        MbReadWindow w;
        mb_window_set(w, 1);
        const uint8_t* bytes = nullptr;
        ASSERT_EQ(mb_window_view(f, w, 0, 100, bytes), 100);
        ASSERT_EQ(w.held, MB_WINDOW_MIN);
        std::string changed = content.substr(0, now);
        for (size_t i = changed.size(); i < now; ++i)
            changed += static_cast<char>(i * 3);
        e2e::write_file(name, changed);
        // The earlier block answers for what it holds; past it, the file
        // as it is now decides.
        EXPECT_EQ(mb_window_size(f, w, MB_WINDOW_MIN), int64_t{MB_WINDOW_MIN});
        EXPECT_EQ(MB_WINDOW_MIN + 1u <= uint64_t(mb_window_size(f, w, MB_WINDOW_MIN + 1)),
                  MB_WINDOW_MIN + 1u <= now);
        // The next block, read onward, holds the file's bytes as they are.
        const uint64_t next = MB_WINDOW_MIN + 50;
        const std::string want = next < now ? changed.substr(next, 200) : "";
        const int32_t got = mb_window_view(f, w, next, 200, bytes);
        ASSERT_EQ(got, int32_t(want.size()));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), want.size()), want);
        EXPECT_LE(w.start + w.held, std::max<uint64_t>(now, next));
        for (uint64_t end : {next + 1, uint64_t{now}, uint64_t{now} + 1, next + 2 * MB_WINDOW_MIN,
                             uint64_t{400000}}) {
            if (end <= next) continue;
            SCOPED_TRACE("end " + std::to_string(end));
            EXPECT_EQ(end <= uint64_t(mb_window_size(f, w, end)), end <= now);
        }
        file_close(f);
    }
}

} // namespace
