// Shared file access for the message base back-ends: byte-range locks with
// retries, reads and writes that wait out another program's lock, the
// deadline clock, and transfers of whole blocks. Every primitive leaves the
// system's code in last_error when it fails.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct SysFile;

// The wait every caller passes: 8 seconds in hundredths.
constexpr uint32_t MB_WAIT_TICKS = 800;

// Locks (unlocks) a byte range with up to 10 attempts 100 ms apart. 0; -1.
int16_t mb_lock_range(SysFile& file, uint32_t offset, uint32_t length);
int16_t mb_unlock_range(SysFile& file, uint32_t offset, uint32_t length);

// Locks a byte range in one attempt, without waiting. 0; -1.
int16_t mb_try_lock(SysFile& file, uint32_t offset, uint32_t length);

// Locks a byte range, waiting out access denied (5) for up to wait ticks. 0; -1.
int16_t mb_lock_wait(SysFile& file, uint32_t offset, uint32_t length, uint32_t wait);

// One read or write of count bytes at the file position, retried while access
// is denied for up to wait ticks. Bytes transferred (may be short); -1.
int32_t mb_shared_read(SysFile& file, void* buffer, uint16_t count, uint32_t wait);
int32_t mb_shared_write(SysFile& file, const void* buffer, uint16_t count, uint32_t wait);

// As mb_shared_read and mb_shared_write at offset, in one call each (no
// seek; the file position stays as it was), for any count. Bytes
// transferred (a read is short only at the end of the file); -1.
int32_t mb_read_at(SysFile& file, uint64_t offset, void* buffer, uint32_t count, uint32_t wait);
int32_t mb_write_at(SysFile& file, uint64_t offset, const void* buffer, uint32_t count,
                    uint32_t wait);

// Counts one write a back-end made into file in place during an update
// (`writes` being its count for that file); every MB_WRITEBACK_WRITES of them
// the host is told to start writing them out. The marks of an update are
// spread over a large file: written out while the update goes on, they leave
// little for its final commit to wait for.
constexpr uint32_t MB_WRITEBACK_WRITES = 32;
void mb_wrote(SysFile& file, uint32_t& writes);

// Deadline clock in hundredths of a second: now + ticks; expired = 1 when the
// current tick is at or past the deadline.
uint32_t mb_deadline(uint32_t ticks);
int mb_expired(uint32_t deadline);

// Reads from the file position until `size` bytes (the room of buffer) are in
// or the file ends. Bytes read; -1 on a failed read.
int32_t mb_read_all(SysFile& file, void* buffer, uint32_t size);
// As mb_read_all from offset 0.
int32_t mb_read_all_start(SysFile& file, void* buffer, uint32_t size);
// Writes count bytes at the file position. count; -1 when any is not written.
int32_t mb_write_all(SysFile& file, const void* buffer, uint32_t count);
// Writes count bytes from offset 0 and cuts the file there. count; -1.
int32_t mb_write_all_cut(SysFile& file, const void* buffer, uint32_t count);
// As mb_write_all_cut while byte 0 of the file is locked (waited for as
// every caller waits), the way an index file is rewritten whole. 0; -1.
int16_t mb_rewrite_locked(SysFile& file, const void* buffer, uint32_t count);

// Bytes of up to two files of a message base kept from the blocks a
// read-ahead window read (the scan), to serve the reads of a later window
// (the collection) instead of the file: each piece is the bytes of one file
// at its offset as a block held them. The back-end that keeps them tells
// when the files are unchanged since; the window takes what it is given.
struct MbKeptPiece {
    uint64_t at = 0;     // offset in its file
    uint32_t from = 0;   // where its bytes start in MbKeptBytes::bytes
    uint32_t length = 0; // bytes
};
struct MbKeptBytes {
    std::vector<uint8_t> bytes;
    std::vector<MbKeptPiece> pieces[2]; // of each file, by offset once sealed
    int64_t size[2] = {-1, -1};         // each file's size as its version showed
    bool sealed = false;
    // The piece of each file after the last one found: reads in file order
    // find theirs there.
    mutable size_t next[2] = {0, 0};
};

// Where a back-end's kept bytes stand in a run: armed by the listing, kept
// by the scan, then served to the collection.
enum MbKeptStage : uint8_t {
    MB_KEPT_NONE,
    MB_KEPT_ARMED,   // versions taken by the listing
    MB_KEPT_KEEPING, // the scan's read-ahead open: its first looks keep
    MB_KEPT_DONE,    // the scan over, the bytes sealed
    MB_KEPT_SERVING, // the collection's read-ahead takes them
};

// The most bytes kept in all, and for one message.
constexpr uint32_t MB_KEPT_MAX = 0x400000;
constexpr uint32_t MB_KEPT_MESSAGE_MAX = 0x10000;

// Whether count more bytes can be kept (within MB_KEPT_MAX and the free
// memory), before a message's pieces are kept.
bool mb_kept_room(const MbKeptBytes& kept, uint64_t count);

// Keeps the bytes of `file` at offset, the na bytes at a followed by the nb
// bytes at b (b may be null when nb is 0). False, keeping nothing, once
// sealed or past MB_KEPT_MAX.
bool mb_keep(MbKeptBytes& kept, uint8_t file, uint64_t offset, const uint8_t* a, uint32_t na,
             const uint8_t* b, uint32_t nb);

// Orders the pieces for mb_kept_find; nothing is kept after.
void mb_kept_seal(MbKeptBytes& kept);

// The stage kept bytes go to when a read-ahead of their back-end opens (on)
// or closes at `stage`: the scan's opening starts keeping and its closing
// seals what it kept (nothing kept ends them); the next opening serves them
// when holds() says the files are as they were when read (asked only then);
// anything else ends them (MB_KEPT_NONE: the caller drops them).
template <class Holds>
MbKeptStage mb_kept_step(MbKeptStage stage, MbKeptBytes& kept, int on, Holds holds) {
    if (on && stage == MB_KEPT_ARMED) return MB_KEPT_KEEPING;
    if (on && stage == MB_KEPT_DONE && holds()) return MB_KEPT_SERVING;
    if (!on && stage == MB_KEPT_KEEPING && !kept.bytes.empty()) {
        mb_kept_seal(kept);
        return MB_KEPT_DONE;
    }
    return MB_KEPT_NONE;
}

// A sealed piece of `file` holding the count bytes at offset; null when
// none does.
const MbKeptPiece* mb_kept_find(const MbKeptBytes& kept, uint8_t file, uint64_t offset,
                                uint32_t count);

// Blocks a window took from kept bytes instead of the file since the
// program started (for tests).
extern uint32_t mb_kept_served;

// A read-ahead window over one file, for a pass that only reads (the scan
// of an area): the reads it serves come from a block of the file read in one
// go, filled again wherever a read falls outside it. Reads that follow one
// another through the file let the block grow up to MB_WINDOW_MAX bytes; a
// jump elsewhere starts again small. A block never holds more than the file
// did when it was read. Closed (on false), every read goes to the file.
// A block is read without asking the file's size first: a read that falls
// short of the block ended where the file did, a full one shows that the
// file held at least the block.
// The block's room holds the smallest block until a larger one is read,
// then the largest at once, and is kept until the window closes (a room of
// the smallest block, for its next opening too): a new block reuses the
// pages of the last.
struct MbReadWindow {
    bool on = false;
    std::unique_ptr<uint8_t[]> room; // roomSize bytes
    uint32_t roomSize = 0;           // 0, MB_WINDOW_MIN or MB_WINDOW_MAX
    uint32_t held = 0;               // the block: held bytes of room from start
    uint64_t start = 0;
    // What the block's read showed of the file's size: exactly fileSize
    // bytes (sizeExact), else at least fileSize; -1 not known.
    int64_t fileSize = -1;
    bool sizeExact = false;
    uint32_t span = 0; // size of the next block read after the last one
    // Bytes kept of this file (its pieces of keptFile) that a block the
    // window would read is taken from when a piece holds the read, until
    // the window closes, opens again or drops its block.
    const MbKeptBytes* kept = nullptr;
    uint8_t keptFile = 0;
};

// Smallest and largest block a window reads.
constexpr uint32_t MB_WINDOW_MIN = 0x1000;
constexpr uint32_t MB_WINDOW_MAX = 0x40000;

// Opens (on 1) or closes (on 0) the window; either way it holds no block.
void mb_window_set(MbReadWindow& window, int on);

// Forgets the block and any kept bytes given, so that the next read comes
// from the file.
void mb_window_drop(MbReadWindow& window);

// Gives the open window the bytes kept of its file (the pieces of `file` of
// a sealed `kept`, which must outlive the window's use of them), the file
// being as it was when they were read: a read that a piece holds whole
// takes its block from there, from the read's offset to the piece's end,
// as a block of a file of the size kept. The file's version decides that,
// not the window.
void mb_window_serve(MbReadWindow& window, const MbKeptBytes* kept, uint8_t file);

// Whether the open window's block holds the count bytes at offset.
inline bool mb_window_holds(const MbReadWindow& w, uint64_t offset, uint32_t count) {
    const uint64_t held = w.held;
    return w.on && offset >= w.start && offset - w.start <= held &&
           count <= held - (offset - w.start);
}

// The count bytes at offset as mb_window_view shows them when the open
// window's block holds them all, without a call (for the first look at
// every message of a scan); null when it does not (nothing is read).
inline const uint8_t* mb_window_at(const MbReadWindow& w, uint64_t offset, uint32_t count) {
    return mb_window_holds(w, offset, count) && w.room ? w.room.get() + (offset - w.start)
                                                       : nullptr;
}

// Reads up to count bytes at offset into out: from the block when it holds
// them all, else from the file (a new block read there when count fits
// one, waiting out access denied as mb_shared_read does). Bytes read (short
// only at the end of the file); -1, with last_error, when the seek or read
// failed.
int32_t mb_window_read(SysFile& file, MbReadWindow& window, uint64_t offset, void* out,
                       uint32_t count);

// Reads the block of count bytes (at most MB_WINDOW_MAX) at offset into the
// open window in one read, whatever it held, as a block read when the file
// held size bytes (count less only at the end of the file: a read short of
// it keeps what was read); with size -1, the size the read shows. The bytes
// read; -1, with last_error (no block then; SYS_ERR_INVALID_PARAMETER for a
// closed window or a larger count).
int32_t mb_window_fill(SysFile& file, MbReadWindow& window, uint64_t offset, uint32_t count,
                       int64_t size);

// A size of the file to check against that a range from within the block up
// to end lies inside the file, giving the answer the file's size when the
// block was read gives: the size the block's read showed when that decides
// (the file held at least the block, or ended where the read did), else the
// file's size asked now (and kept for the block). -1, with last_error, when
// it cannot be asked. The answer the block's read showed takes no call.
int64_t mb_window_ask_size(SysFile& file, MbReadWindow& window);
inline int64_t mb_window_size(SysFile& file, MbReadWindow& window, uint64_t end) {
    if (window.sizeExact || (window.fileSize >= 0 && end <= static_cast<uint64_t>(window.fileSize)))
        return window.fileSize;
    return mb_window_ask_size(file, window);
}

// The bytes of the open window's block when it starts at offset (held of
// them, valid until the window's next read, drop or close); nullptr (held
// 0) when it holds none there.
const uint8_t* mb_window_block(const MbReadWindow& window, uint64_t offset, uint32_t& held);

// As mb_window_read, for an open window and count of at most MB_WINDOW_MAX,
// without the copy: `at` points at the bytes in the block (valid until the
// window's next read, drop or close). Bytes there (short only at the end of
// the file); -1, with last_error (SYS_ERR_INVALID_PARAMETER for a closed
// window or a larger count).
int32_t mb_window_view(SysFile& file, MbReadWindow& window, uint64_t offset, uint32_t count,
                       const uint8_t*& at);

// The count bytes (at most MB_WINDOW_MAX) at offset of an open window, as
// mb_window_view shows them: straight from the block when it holds them all
// (without a call), else through the view; null when they are not all
// there.
inline const uint8_t* mb_window_bytes(SysFile& file, MbReadWindow& window, uint64_t offset,
                                      uint32_t count) {
    if (const uint8_t* held = mb_window_at(window, offset, count)) return held;
    const uint8_t* at = nullptr;
    if (mb_window_view(file, window, offset, count, at) != static_cast<int32_t>(count))
        return nullptr;
    return at;
}
