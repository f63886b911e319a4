// The Squish back-end: a .SQD data file (a 256-byte base header followed by
// frames, each a message or a free block) with a .SQI index of 12-byte
// records. Used only by the message base interface, through SQUISH_BACKEND;
// the sq_ functions below are its parts that the tests reach directly.
#pragma once

#include <cstdint>
#include <vector>

#include "msgbase/share.h"
#include "sys/file.h"

struct MbBackend;
struct MsgArea;
struct RecordList;

// Sizes of the records on disk.
constexpr uint32_t SQ_BASE_HEADER_SIZE = 256;
constexpr uint32_t SQ_FRAME_HEADER_SIZE = 28;
constexpr uint32_t SQ_MSG_HEADER_SIZE = 238;
constexpr uint32_t SQ_INDEX_RECORD_SIZE = 12;
// Largest frame header size on disk a base may give (the frame data starts
// that many bytes after the frame offset).
constexpr uint32_t SQ_FRAME_HEADER_MAX = SQ_FRAME_HEADER_SIZE + 2047;

// The id every frame header begins with, and the frame types.
constexpr uint32_t SQ_FRAME_ID = 0xAFAE4453;
constexpr uint16_t SQ_FRAME_MESSAGE = 0;
constexpr uint16_t SQ_FRAME_FREE = 1;

// Bits of the stored attribute above the FTS-0001 word.
constexpr uint32_t SQ_ATTR_SCANNED = 0x00010000; // exported: no longer pending
constexpr uint32_t SQ_ATTR_LOCKED = 0x00020000;

// The base header at offset 0 of the data file.
struct SquishBaseHeader {
    uint16_t length = 0; // of this header
    uint16_t reserved = 0;
    uint32_t numMsgs = 0;
    uint32_t highMsg = 0;
    uint32_t skipMsgs = 0; // messages a purge passes over
    uint32_t highWater = 0;
    uint32_t nextUmsgid = 0;
    uint8_t baseName[80] = {};
    uint32_t beginFrame = 0; // first message frame, 0 none
    uint32_t lastFrame = 0;
    uint32_t freeFrame = 0; // first free frame, 0 none
    uint32_t lastFreeFrame = 0;
    uint32_t endFrame = 0; // where a frame is appended
    uint32_t maxMsgs = 0;  // 0: no limit
    uint16_t keepDays = 0;
    uint16_t frameHeaderSize = 0; // the frame data starts this far after the frame
    uint8_t reserved2[124] = {};
};

// The header of one frame.
struct SquishFrameHeader {
    uint32_t id = 0;
    uint32_t next = 0; // next frame of its chain, 0 none
    uint32_t prev = 0;
    uint32_t frameLength = 0; // room for data
    uint32_t msgLength = 0;   // message header + control information + text
    uint32_t ctrlLength = 0;
    uint16_t type = 0; // SQ_FRAME_MESSAGE or SQ_FRAME_FREE
    uint16_t reserved = 0;
};

// A Squish node address as stored.
struct SquishAddress {
    uint16_t zone = 0, net = 0, node = 0, point = 0;
};

// The message header at the start of a message frame's data.
struct SquishMsgHeader {
    uint32_t attr = 0; // FTS-0001 bits in the low word, SQ_ATTR_ above
    char from[36] = {};
    char to[36] = {};
    char subject[72] = {};
    SquishAddress orig;
    SquishAddress dest;
    uint16_t writtenDate = 0, writtenTime = 0; // packed stamp
    uint16_t arrivedDate = 0, arrivedTime = 0;
    uint16_t utcOffset = 0;
    uint32_t replyTo = 0;
    uint32_t replies[10] = {};
    char dateText[20] = {};
};

// One record of the index, in memory.
struct SquishIndexRecord {
    uint32_t offset = 0; // frame offset of the message
    uint32_t umsgid = 0;
    uint32_t hash = 0; // hash of the To name, bit 31 when received
};

// A frame of the data file as the check under the base lock found it: its
// offset, links and type (its length is up to the next frame's offset).
struct SquishTileLinks {
    uint32_t next;
    uint32_t prev;
    uint16_t type;
};
struct SquishTile {
    uint32_t at;
    SquishTileLinks f;
};

// How the frames of each kind (message, free) lie in file order: the first
// and last, how many, and whether each one links back to the one before
// and on to the one after (the first back to 0, the last on to 0), as a
// chain that only grew at its end does.
struct SquishFileOrder {
    uint32_t first[2] = {0, 0};
    uint32_t last[2] = {0, 0};
    uint32_t last_next[2] = {0, 0}; // the next link of the last one
    uint32_t count[2] = {0, 0};
    uint32_t unlinked[2] = {0, 0}; // not 0 once a link is not as said

    // type: SQ_FRAME_MESSAGE or SQ_FRAME_FREE.
    void add(uint16_t type, uint32_t at, uint32_t next, uint32_t prev) {
        // Each kind on its own, so that a caller's copy can be kept in
        // registers.
        if (type == SQ_FRAME_MESSAGE)
            add_of<SQ_FRAME_MESSAGE>(at, next, prev);
        else
            add_of<SQ_FRAME_FREE>(at, next, prev);
    }
    template <uint16_t type> void add_of(uint32_t at, uint32_t next, uint32_t prev) {
        // The first one's previous frame is 0, and the last one before it
        // (none) links on to nothing.
        const uint32_t seen = count[type];
        unlinked[type] |= (prev ^ last[type]) | (last_next[type] ^ (seen ? at : 0));
        first[type] = seen ? first[type] : at;
        last[type] = at;
        last_next[type] = next;
        count[type] = seen + 1;
    }
    // Whether the chain of `type` from head is the frames of that type in
    // file order, one after the other.
    bool walks_all(uint16_t type, uint32_t head) const {
        return unlinked[type] == 0 && last_next[type] == 0 && count[type] > 0 &&
               head == first[type];
    }
};

// The frames of the data file tiled while the scan reads it: from the base
// header on, each frame header taken from the read-ahead blocks as the
// first looks read them (one that no block held whole read on its own),
// and checked as the check under the base lock checks it. The versions of
// both files were taken before any of their bytes the tiling rests on were
// read; the frames, their order and where the last one ends serve the next
// check under the base lock instead of a read of the whole file, when
// neither file has changed since.
struct SquishTiling {
    FileVersion data, index;
    int64_t size = -1;       // of the data file, as its version showed
    uint32_t headerSize = 0; // the frame header size of the base header read
    std::vector<SquishTile> tiles;
    SquishFileOrder order;
    uint64_t at = 0;       // where the next frame starts; once done, the tiled end
    uint32_t ownReads = 0; // frame headers read on their own
    bool armed = false;    // versions taken: the tiling starts with the read-ahead
    bool active = false;   // frames being tiled as the blocks are read
    bool done = false;     // every frame up to the end of the file tiled
};

// The state of an open Squish area (MsgArea::squish).
struct SquishState {
    SysFile data;                // the .SQD file
    SysFile indexFile;           // the .SQI file while the index is loaded
    RecordList* index = nullptr; // SquishIndexRecord records while loaded
    bool indexAscending = false; // the loaded index's UMSGIDs rise strictly
    bool indexChanged = false;   // the loaded index differs from the file's
    SquishBaseHeader base;       // copy of the base header
    MbReadWindow window;         // read-ahead of the data file's message reads
    // The data file's size while the base lock holds it still (no other
    // program adds a frame without that lock), -1 when not known.
    bool baseLocked = false;
    int64_t lockedSize = -1;
    // The bytes of the message opened to be written again, as read, from
    // storedAt: its rewrite writes only the bytes that differ.
    std::vector<uint8_t> stored;
    uint32_t storedAt = 0;
    // The frames of the data file in file order, each right after the one
    // before up to tiledEnd, as the check under the base lock read them:
    // where a message to rewrite lies and how long its frame was (a hint,
    // checked against the frame read).
    std::vector<SquishTile> tiles;
    uint64_t tiledEnd = 0;
    // The lock of the frame at frameLockAt (frameLockLength bytes), taken
    // before the message to rewrite was read: held, or failed (the write
    // with that range then fails as its own lock would).
    bool frameLockHeld = false;
    bool frameLockFailed = false;
    uint32_t frameLockAt = 0;
    uint32_t frameLockLength = 0;
    uint32_t writes = 0;     // frames written since the data file's writeback began
    SquishTiling scanTiling; // the frames the scan tiles, from the listing on
};

// What a handle of a Squish area keeps of its message.
struct SquishMsgState {
    SquishFrameHeader frame;
    SquishMsgHeader msg;
};

// Whether the frame header f (of the right id or not), read at offset of a
// data file of size bytes whose base header gives frame headers of fhs
// bytes, a size that places frames (SQ_FRAME_HEADER_SIZE ..
// SQ_FRAME_HEADER_MAX), is a sound message frame: right id and type, after
// the base header and wholly inside the file, its lengths inside the frame.
// The check a message's open makes, in one pass for the scan's first look.
inline bool sq_message_frame_sound(const SquishFrameHeader& f, uint32_t offset, uint32_t fhs,
                                   int64_t size) {
    // The frame's end inside the file holds its header inside it too.
    return f.id == SQ_FRAME_ID && f.type == SQ_FRAME_MESSAGE && offset >= SQ_BASE_HEADER_SIZE &&
           size >= 0 && uint64_t{offset} + fhs + f.frameLength <= static_cast<uint64_t>(size) &&
           f.msgLength <= f.frameLength && f.msgLength >= SQ_MSG_HEADER_SIZE &&
           f.ctrlLength <= f.msgLength - SQ_MSG_HEADER_SIZE;
}

// The table of the Squish format.
extern const MbBackend SQUISH_BACKEND;

// Reads (write 0) or writes (write 1) the base header at offset 0 of data.
// 0; -5 seek failed; -4 read or write error; -2 short read or a header no
// frame can be placed by (frame header size outside 28 .. 28 + 2047); -3
// short write.
int16_t sq_io_base_header(SysFile& data, SquishBaseHeader& base, int write);

// Opens the index of the area at path (as configured: one trailing full stop
// dropped, ".SQI" appended), shared, and loads its records into a new list
// in *index: as many as the base header counts, as far as the file holds
// them. With `version`, the file's version is taken there once it is open,
// before it is read (a version that cannot be taken is left unsettled). 0;
// -1 (nothing open or allocated then).
int16_t sq_open_index(SysFile& file, RecordList*& index, const SquishBaseHeader& base,
                      const char* path, FileVersion* version = nullptr);

// Writes the list back over the whole index file under a lock of its byte 0.
// 0; -1.
int16_t sq_save_index(SysFile& file, const RecordList* index);

// Closes the index file and frees the list.
void sq_close_index(SysFile& file, RecordList*& index);

// The index hash of a To name (bit 31 clear).
uint32_t sq_hash_name(const char* name, size_t size);

// What the checks under the base lock did since the program started: how
// often they tiled the data file by reading it, and how often they took the
// frames the scan had tiled (for tests).
struct SquishCheckCounts {
    uint32_t readWhole = 0;
    uint32_t fromScan = 0;
};
extern SquishCheckCounts sq_check_counts;

// The tiling the last scan kept for the next check under the base lock, or
// null when it kept none (for tests).
const SquishTiling* sq_kept_tiling();

// The frames of the open area's data file as the check under the base lock
// tiles them when it reads the whole file: false when it does not (for
// tests).
bool sq_tile_data(MsgArea& area, std::vector<SquishTile>& tiles, uint64_t& end,
                  SquishFileOrder& order);
