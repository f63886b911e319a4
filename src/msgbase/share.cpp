// Shared file access: byte-range locks with retries, reads and writes that
// wait out another process's lock, the deadline clock, whole-block transfers.
#include "msgbase/share.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "container/memory.h"
#include "sys/clock.h"
#include "sys/error.h"
#include "sys/file.h"
#include "sys/lock.h"

namespace {

constexpr int QUICK_ATTEMPTS = 10;
constexpr uint32_t RETRY_SLEEP_MS = 100;
// Piece size of the whole-block transfers.
constexpr uint32_t PIECE = 0x10000;

int16_t lock_attempts(SysFile& file, uint32_t offset, uint32_t length, bool lock) {
    for (int attempt = 1;; ++attempt) {
        if (sys_lock_range(file.fd, offset, length, lock) == 0) return 0;
        if (attempt == QUICK_ATTEMPTS) return -1;
        sys_sleep_ms(RETRY_SLEEP_MS);
    }
}

// Runs one transfer, retrying while access is denied until `wait` ticks have
// passed since the first refusal.
template <typename Transfer> int32_t retry_denied(uint32_t wait, Transfer transfer) {
    bool waiting = false;
    uint32_t deadline = 0;
    for (;;) {
        int32_t n = transfer();
        if (n >= 0) return n;
        if (last_error != SYS_ERR_ACCESS_DENIED) return -1;
        if (!waiting) {
            deadline = mb_deadline(wait);
            waiting = true;
        } else if (mb_expired(deadline)) {
            return -1;
        }
        sys_sleep_ms(RETRY_SLEEP_MS);
    }
}

} // namespace

int16_t mb_lock_range(SysFile& file, uint32_t offset, uint32_t length) {
    return lock_attempts(file, offset, length, true);
}

int16_t mb_unlock_range(SysFile& file, uint32_t offset, uint32_t length) {
    return lock_attempts(file, offset, length, false);
}

int16_t mb_try_lock(SysFile& file, uint32_t offset, uint32_t length) {
    return sys_lock_range(file.fd, offset, length, true) == 0 ? 0 : -1;
}

int16_t mb_lock_wait(SysFile& file, uint32_t offset, uint32_t length, uint32_t wait) {
    int32_t r =
        retry_denied(wait, [&]() -> int32_t { return mb_lock_range(file, offset, length); });
    return r < 0 ? -1 : 0;
}

int32_t mb_shared_read(SysFile& file, void* buffer, uint16_t count, uint32_t wait) {
    return retry_denied(wait, [&] { return file_read(file, buffer, count); });
}

int32_t mb_shared_write(SysFile& file, const void* buffer, uint16_t count, uint32_t wait) {
    return retry_denied(wait, [&] { return file_write(file, buffer, count); });
}

int32_t mb_read_at(SysFile& file, uint64_t offset, void* buffer, uint32_t count, uint32_t wait) {
    return retry_denied(wait, [&] { return file_read_at(file, offset, buffer, count); });
}

int32_t mb_write_at(SysFile& file, uint64_t offset, const void* buffer, uint32_t count,
                    uint32_t wait) {
    return retry_denied(wait, [&] { return file_write_at(file, offset, buffer, count); });
}

void mb_wrote(SysFile& file, uint32_t& writes) {
    if (++writes < MB_WRITEBACK_WRITES) return;
    writes = 0;
    // Only sooner or later: the final commit waits for what this did not.
    file_start_writeback(file);
}

uint32_t mb_deadline(uint32_t ticks) {
    return sys_monotonic_centis() + ticks;
}

int mb_expired(uint32_t deadline) {
    // Signed difference, so that the wrap of the tick counter does no harm.
    return static_cast<int32_t>(sys_monotonic_centis() - deadline) >= 0 ? 1 : 0;
}

int32_t mb_read_all(SysFile& file, void* buffer, uint32_t size) {
    if (size > INT32_MAX) size = INT32_MAX; // the count must fit the result
    auto* p = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < size) {
        uint32_t piece = size - done < PIECE ? size - done : PIECE;
        int32_t n = file_read(file, p + done, piece);
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<uint32_t>(n);
    }
    return static_cast<int32_t>(done);
}

int32_t mb_read_all_start(SysFile& file, void* buffer, uint32_t size) {
    if (file_seek(file, 0, FILE_SEEK_SET) != 0) return -1;
    return mb_read_all(file, buffer, size);
}

int32_t mb_write_all(SysFile& file, const void* buffer, uint32_t count) {
    if (count > INT32_MAX) return sys_fail(SYS_ERR_INVALID_PARAMETER);
    const auto* p = static_cast<const uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        uint32_t piece = count - done < PIECE ? count - done : PIECE;
        if (file_write(file, p + done, piece) != static_cast<int32_t>(piece)) return -1;
        done += piece;
    }
    return static_cast<int32_t>(count);
}

int32_t mb_write_all_cut(SysFile& file, const void* buffer, uint32_t count) {
    if (file_seek(file, 0, FILE_SEEK_SET) != 0) return -1;
    if (mb_write_all(file, buffer, count) < 0) return -1;
    if (file_set_size(file, count) != 0) return -1;
    return static_cast<int32_t>(count);
}

int16_t mb_rewrite_locked(SysFile& file, const void* buffer, uint32_t count) {
    if (mb_lock_wait(file, 0, 1, MB_WAIT_TICKS) != 0) return -1;
    int32_t n = mb_write_all_cut(file, buffer, count);
    mb_unlock_range(file, 0, 1);
    return n == static_cast<int32_t>(count) ? 0 : -1;
}

void mb_window_set(MbReadWindow& window, int on) {
    window.on = on != 0;
    mb_window_drop(window);
    // A room of the smallest block is kept for the window's next opening
    // (the marks open and close one for every message); a larger one goes.
    if (window.roomSize > MB_WINDOW_MIN) {
        window.room.reset();
        window.roomSize = 0;
    }
}

void mb_window_drop(MbReadWindow& window) {
    window.held = 0;
    window.start = 0;
    window.fileSize = -1;
    window.sizeExact = false;
    window.span = 0;
    window.kept = nullptr;
    window.keptFile = 0;
}

void mb_window_serve(MbReadWindow& window, const MbKeptBytes* kept, uint8_t file) {
    window.kept = window.on && kept && kept->sealed && file < 2 ? kept : nullptr;
    window.keptFile = file;
}

uint32_t mb_kept_served = 0;

bool mb_kept_room(const MbKeptBytes& kept, uint64_t count) {
    const uint64_t total = kept.bytes.size() + count;
    if (kept.sealed || total > MB_KEPT_MAX) return false;
    // Room that the bytes would have to grow into first.
    return total <= kept.bytes.capacity() || total / 8 + 1 < mem_avail_paragraphs();
}

bool mb_keep(MbKeptBytes& kept, uint8_t file, uint64_t offset, const uint8_t* a, uint32_t na,
             const uint8_t* b, uint32_t nb) {
    const uint64_t count = uint64_t{na} + nb;
    if (file > 1 || count == 0 || offset > INT64_MAX - count || !mb_kept_room(kept, count))
        return false;
    // Grown in steps that double it, never past the most kept.
    const uint64_t total = kept.bytes.size() + count;
    if (total > kept.bytes.capacity()) {
        uint64_t room = std::max<uint64_t>(2ull * kept.bytes.capacity(), MB_KEPT_MESSAGE_MAX);
        kept.bytes.reserve(
            static_cast<size_t>(std::min<uint64_t>(std::max(room, total), MB_KEPT_MAX)));
    }
    MbKeptPiece piece;
    piece.at = offset;
    piece.from = static_cast<uint32_t>(kept.bytes.size());
    piece.length = static_cast<uint32_t>(count);
    kept.bytes.insert(kept.bytes.end(), a, a + na);
    if (nb) kept.bytes.insert(kept.bytes.end(), b, b + nb);
    kept.pieces[file].push_back(piece);
    return true;
}

void mb_kept_seal(MbKeptBytes& kept) {
    // Mostly kept in that order already.
    auto before = [](const MbKeptPiece& x, const MbKeptPiece& y) { return x.at < y.at; };
    for (std::vector<MbKeptPiece>& pieces : kept.pieces)
        if (!std::is_sorted(pieces.begin(), pieces.end(), before))
            std::stable_sort(pieces.begin(), pieces.end(), before);
    kept.next[0] = kept.next[1] = 0;
    kept.sealed = true;
}

const MbKeptPiece* mb_kept_find(const MbKeptBytes& kept, uint8_t file, uint64_t offset,
                                uint32_t count) {
    if (!kept.sealed || file > 1) return nullptr;
    const std::vector<MbKeptPiece>& pieces = kept.pieces[file];
    auto holds = [offset, count](const MbKeptPiece& p) {
        return offset >= p.at && offset - p.at <= p.length && count <= p.length - (offset - p.at);
    };
    size_t& next = kept.next[file];
    if (next < pieces.size() && holds(pieces[next])) return &pieces[next++];
    // The last piece starting at or before offset.
    auto after = std::upper_bound(pieces.begin(), pieces.end(), offset,
                                  [](uint64_t key, const MbKeptPiece& p) { return key < p.at; });
    if (after == pieces.begin() || !holds(*(after - 1))) return nullptr;
    next = static_cast<size_t>(after - pieces.begin());
    return &*(after - 1);
}

namespace {

// Reads count bytes at offset straight from the file, waiting out access
// denied.
int32_t read_at(SysFile& file, uint64_t offset, void* buffer, uint32_t n) {
    return mb_read_at(file, offset, buffer, n, MB_WAIT_TICKS);
}

// Reads a block of want bytes (at most MB_WINDOW_MAX) at offset into the
// window's room, a file of size bytes then (-1: as the read shows it). A
// window that reads single small blocks (a message now and then) keeps a
// small room; one that goes on through the file takes the largest at its
// first larger block. Not filled first: the read fills what the block
// holds. The bytes read; -1 (no block then).
int32_t window_fill(SysFile& file, MbReadWindow& window, uint64_t offset, uint32_t want,
                    int64_t size, uint32_t span) {
    const uint32_t room = want <= MB_WINDOW_MIN ? MB_WINDOW_MIN : MB_WINDOW_MAX;
    if (window.roomSize < room) {
        window.room.reset(new uint8_t[room]);
        window.roomSize = room;
    }
    window.held = 0;
    int32_t got = read_at(file, offset, window.room.get(), want);
    if (got < 0) {
        mb_window_drop(window);
        return -1;
    }
    window.held = static_cast<uint32_t>(got);
    window.start = offset;
    // A read goes on to the end of the file or of the count: one short of
    // the count found where the file ended.
    window.fileSize = size >= 0 ? size : static_cast<int64_t>(offset + window.held);
    window.sizeExact = size >= 0 || window.held < want;
    window.span = span;
    return got;
}

// The block for a read of count bytes at offset taken from the piece of the
// window's kept bytes that holds them, from offset to the piece's end. The
// bytes of the read (count); -1 when no piece holds them (nothing changed).
int32_t window_from_kept(MbReadWindow& window, uint64_t offset, uint32_t count) {
    const MbKeptBytes& kept = *window.kept;
    const MbKeptPiece* p = mb_kept_find(kept, window.keptFile, offset, count);
    const int64_t size = kept.size[window.keptFile];
    if (!p || size < 0 || p->at + p->length > static_cast<uint64_t>(size)) return -1;
    const uint32_t held = p->length - static_cast<uint32_t>(offset - p->at);
    if (held > MB_WINDOW_MAX) return -1;
    const uint32_t room = held <= MB_WINDOW_MIN ? MB_WINDOW_MIN : MB_WINDOW_MAX;
    if (window.roomSize < room) {
        window.room.reset(new uint8_t[room]);
        window.roomSize = room;
    }
    if (held) std::memcpy(window.room.get(), kept.bytes.data() + p->from + (offset - p->at), held);
    window.held = held;
    window.start = offset;
    window.fileSize = size;
    window.sizeExact = true;
    window.span = MB_WINDOW_MIN;
    ++mb_kept_served;
    return static_cast<int32_t>(count);
}

// Reads a new block at offset for a read of count (at most MB_WINDOW_MAX)
// bytes of an open window. The bytes of the read the block holds (fewer
// only at the end of the file); -1 (no block then).
int32_t window_load(SysFile& file, MbReadWindow& window, uint64_t offset, uint32_t count) {
    if (offset > INT64_MAX) return sys_fail(SYS_ERR_INVALID_PARAMETER);
    if (window.kept) {
        const int32_t n = window_from_kept(window, offset, count);
        if (n >= 0) return n;
    }
    // A read at or shortly past the end of the block goes on through the
    // file: the next block is larger. Anywhere else it starts small.
    const uint64_t held = window.held;
    const uint64_t end = window.start + held;
    const bool onward =
        held > 0 && offset >= window.start && (offset <= end || offset - end <= window.span);
    uint32_t span = onward ? window.span * 2 : MB_WINDOW_MIN;
    if (span > MB_WINDOW_MAX || span < MB_WINDOW_MIN) span = onward ? MB_WINDOW_MAX : MB_WINDOW_MIN;
    if (span < count) span = count;
    // As much as the file holds up to the block's span: where it ends, the
    // read tells.
    if (span > static_cast<uint64_t>(INT64_MAX) - offset)
        span = static_cast<uint32_t>(static_cast<uint64_t>(INT64_MAX) - offset);
    int32_t got = window_fill(file, window, offset, span, -1, span);
    if (got < 0) return -1;
    return static_cast<uint32_t>(got) < count ? got : static_cast<int32_t>(count);
}

} // namespace

int32_t mb_window_fill(SysFile& file, MbReadWindow& window, uint64_t offset, uint32_t count,
                       int64_t size) {
    if (!window.on || count > MB_WINDOW_MAX || offset > INT64_MAX)
        return sys_fail(SYS_ERR_INVALID_PARAMETER);
    return window_fill(file, window, offset, count, size,
                       count > MB_WINDOW_MIN ? count : MB_WINDOW_MIN);
}

int64_t mb_window_ask_size(SysFile& file, MbReadWindow& window) {
    const int64_t size = file_size(file);
    if (size < 0) return -1;
    window.fileSize = size;
    window.sizeExact = true;
    return size;
}

const uint8_t* mb_window_block(const MbReadWindow& window, uint64_t offset, uint32_t& held) {
    held = 0;
    if (!window.on || window.held == 0 || window.start != offset) return nullptr;
    held = window.held;
    return window.room.get();
}

int32_t mb_window_read(SysFile& file, MbReadWindow& window, uint64_t offset, void* out,
                       uint32_t count) {
    if (count > INT32_MAX) count = INT32_MAX;
    if (mb_window_holds(window, offset, count)) {
        if (count) std::memcpy(out, window.room.get() + (offset - window.start), count);
        return static_cast<int32_t>(count);
    }
    if (offset > INT64_MAX) return sys_fail(SYS_ERR_INVALID_PARAMETER);
    if (!window.on || count > MB_WINDOW_MAX) return read_at(file, offset, out, count);
    const int32_t n = window_load(file, window, offset, count);
    if (n > 0) std::memcpy(out, window.room.get(), static_cast<uint32_t>(n));
    return n;
}

int32_t mb_window_view(SysFile& file, MbReadWindow& window, uint64_t offset, uint32_t count,
                       const uint8_t*& at) {
    at = nullptr;
    if (!window.on || count > MB_WINDOW_MAX) return sys_fail(SYS_ERR_INVALID_PARAMETER);
    int32_t n = static_cast<int32_t>(count);
    if (!mb_window_holds(window, offset, count)) {
        n = window_load(file, window, offset, count);
        if (n < 0) return -1;
    }
    at = window.room.get() + (offset - window.start);
    return n;
}
