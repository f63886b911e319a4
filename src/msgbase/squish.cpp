// The Squish back-end. Frame offsets, lengths and chain pointers come from a
// file other programs share, so every one of them is checked against the
// file before it places a read, sizes a buffer or takes a write, and every
// chain walk is bounded. A change is planned on copies of the frame headers
// it touches and goes to the file only once the frame it writes is locked;
// the base header in memory changes only when the whole change is written.
#include "msgbase/squish.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "container/le.h"
#include "container/memory.h"
#include "container/record_list.h"
#include "message/byte_stops.h"
#include "message/header.h"
#include "msgbase/backend.h"
#include "msgbase/msgbase.h"
#include "msgbase/share.h"
#include "sys/error.h"
#include "sys/path.h"

namespace {

// ---- Layouts ----------------------------------------------------------------

// The base header, in file order.
constexpr size_t BH_LENGTH = 0;
constexpr size_t BH_RESERVED = 2;
constexpr size_t BH_NUM_MSGS = 4;
constexpr size_t BH_HIGH_MSG = 8;
constexpr size_t BH_SKIP_MSGS = 12;
constexpr size_t BH_HIGH_WATER = 16;
constexpr size_t BH_NEXT_UMSGID = 20;
constexpr size_t BH_BASE_NAME = 24; // 80 bytes
constexpr size_t BH_BEGIN_FRAME = 104;
constexpr size_t BH_LAST_FRAME = 108;
constexpr size_t BH_FREE_FRAME = 112;
constexpr size_t BH_LAST_FREE_FRAME = 116;
constexpr size_t BH_END_FRAME = 120;
constexpr size_t BH_MAX_MSGS = 124;
constexpr size_t BH_KEEP_DAYS = 128;
constexpr size_t BH_FRAME_HEADER_SIZE = 130;
constexpr size_t BH_RESERVED2 = 132; // 124 bytes
static_assert(BH_RESERVED2 + 124 == SQ_BASE_HEADER_SIZE);

// The frame header.
constexpr size_t FH_ID = 0;
constexpr size_t FH_NEXT = 4;
constexpr size_t FH_PREV = 8;
constexpr size_t FH_FRAME_LENGTH = 12;
constexpr size_t FH_MSG_LENGTH = 16;
constexpr size_t FH_CTRL_LENGTH = 20;
constexpr size_t FH_TYPE = 24;
constexpr size_t FH_RESERVED = 26;
static_assert(FH_RESERVED + 2 == SQ_FRAME_HEADER_SIZE);

// The message header.
constexpr size_t MH_ATTR = 0;
constexpr size_t MH_FROM = 4;     // 36 bytes
constexpr size_t MH_TO = 40;      // 36 bytes
constexpr size_t MH_SUBJECT = 76; // 72 bytes
constexpr size_t MH_ORIG = 148;   // zone, net, node, point
constexpr size_t MH_DEST = 156;
constexpr size_t MH_WRITTEN = 164; // date word, time word
constexpr size_t MH_ARRIVED = 168;
constexpr size_t MH_UTC_OFFSET = 172;
constexpr size_t MH_REPLY_TO = 174;
constexpr size_t MH_REPLIES = 178;   // ten 32-bit entries
constexpr size_t MH_DATE_TEXT = 218; // 20 bytes
static_assert(MH_DATE_TEXT + 20 == SQ_MSG_HEADER_SIZE);

// The index record.
constexpr size_t IX_OFFSET = 0;
constexpr size_t IX_UMSGID = 4;
constexpr size_t IX_HASH = 8;
static_assert(IX_HASH + 4 == SQ_INDEX_RECORD_SIZE);
static_assert(sizeof(SquishIndexRecord) == SQ_INDEX_RECORD_SIZE);

// Offsets kept in a handle's 32-bit signed position.
constexpr uint64_t OFFSET_LIMIT = 0x7FFFFFFF;
constexpr uint32_t RECEIVED_BIT = 0x80000000u;

void decode_base(const uint8_t* p, SquishBaseHeader& b) {
    b.length = le_get16(p + BH_LENGTH);
    b.reserved = le_get16(p + BH_RESERVED);
    b.numMsgs = le_get32(p + BH_NUM_MSGS);
    b.highMsg = le_get32(p + BH_HIGH_MSG);
    b.skipMsgs = le_get32(p + BH_SKIP_MSGS);
    b.highWater = le_get32(p + BH_HIGH_WATER);
    b.nextUmsgid = le_get32(p + BH_NEXT_UMSGID);
    std::memcpy(b.baseName, p + BH_BASE_NAME, sizeof b.baseName);
    b.beginFrame = le_get32(p + BH_BEGIN_FRAME);
    b.lastFrame = le_get32(p + BH_LAST_FRAME);
    b.freeFrame = le_get32(p + BH_FREE_FRAME);
    b.lastFreeFrame = le_get32(p + BH_LAST_FREE_FRAME);
    b.endFrame = le_get32(p + BH_END_FRAME);
    b.maxMsgs = le_get32(p + BH_MAX_MSGS);
    b.keepDays = le_get16(p + BH_KEEP_DAYS);
    b.frameHeaderSize = le_get16(p + BH_FRAME_HEADER_SIZE);
    std::memcpy(b.reserved2, p + BH_RESERVED2, sizeof b.reserved2);
}

void encode_base(const SquishBaseHeader& b, uint8_t* p) {
    le_put16(p + BH_LENGTH, b.length);
    le_put16(p + BH_RESERVED, b.reserved);
    le_put32(p + BH_NUM_MSGS, b.numMsgs);
    le_put32(p + BH_HIGH_MSG, b.highMsg);
    le_put32(p + BH_SKIP_MSGS, b.skipMsgs);
    le_put32(p + BH_HIGH_WATER, b.highWater);
    le_put32(p + BH_NEXT_UMSGID, b.nextUmsgid);
    std::memcpy(p + BH_BASE_NAME, b.baseName, sizeof b.baseName);
    le_put32(p + BH_BEGIN_FRAME, b.beginFrame);
    le_put32(p + BH_LAST_FRAME, b.lastFrame);
    le_put32(p + BH_FREE_FRAME, b.freeFrame);
    le_put32(p + BH_LAST_FREE_FRAME, b.lastFreeFrame);
    le_put32(p + BH_END_FRAME, b.endFrame);
    le_put32(p + BH_MAX_MSGS, b.maxMsgs);
    le_put16(p + BH_KEEP_DAYS, b.keepDays);
    le_put16(p + BH_FRAME_HEADER_SIZE, b.frameHeaderSize);
    std::memcpy(p + BH_RESERVED2, b.reserved2, sizeof b.reserved2);
}

void decode_frame(const uint8_t* p, SquishFrameHeader& f) {
    f.id = le_get32(p + FH_ID);
    f.next = le_get32(p + FH_NEXT);
    f.prev = le_get32(p + FH_PREV);
    f.frameLength = le_get32(p + FH_FRAME_LENGTH);
    f.msgLength = le_get32(p + FH_MSG_LENGTH);
    f.ctrlLength = le_get32(p + FH_CTRL_LENGTH);
    f.type = le_get16(p + FH_TYPE);
    f.reserved = le_get16(p + FH_RESERVED);
}

void encode_frame(const SquishFrameHeader& f, uint8_t* p) {
    le_put32(p + FH_ID, f.id);
    le_put32(p + FH_NEXT, f.next);
    le_put32(p + FH_PREV, f.prev);
    le_put32(p + FH_FRAME_LENGTH, f.frameLength);
    le_put32(p + FH_MSG_LENGTH, f.msgLength);
    le_put32(p + FH_CTRL_LENGTH, f.ctrlLength);
    le_put16(p + FH_TYPE, f.type);
    le_put16(p + FH_RESERVED, f.reserved);
}

void decode_address(const uint8_t* p, SquishAddress& a) {
    a.zone = le_get16(p);
    a.net = le_get16(p + 2);
    a.node = le_get16(p + 4);
    a.point = le_get16(p + 6);
}

void encode_address(const SquishAddress& a, uint8_t* p) {
    le_put16(p, a.zone);
    le_put16(p + 2, a.net);
    le_put16(p + 4, a.node);
    le_put16(p + 6, a.point);
}

void decode_message(const uint8_t* p, SquishMsgHeader& m) {
    m.attr = le_get32(p + MH_ATTR);
    std::memcpy(m.from, p + MH_FROM, sizeof m.from);
    std::memcpy(m.to, p + MH_TO, sizeof m.to);
    std::memcpy(m.subject, p + MH_SUBJECT, sizeof m.subject);
    decode_address(p + MH_ORIG, m.orig);
    decode_address(p + MH_DEST, m.dest);
    m.writtenDate = le_get16(p + MH_WRITTEN);
    m.writtenTime = le_get16(p + MH_WRITTEN + 2);
    m.arrivedDate = le_get16(p + MH_ARRIVED);
    m.arrivedTime = le_get16(p + MH_ARRIVED + 2);
    m.utcOffset = le_get16(p + MH_UTC_OFFSET);
    m.replyTo = le_get32(p + MH_REPLY_TO);
    for (size_t i = 0; i < 10; ++i)
        m.replies[i] = le_get32(p + MH_REPLIES + 4 * i);
    std::memcpy(m.dateText, p + MH_DATE_TEXT, sizeof m.dateText);
}

void encode_message(const SquishMsgHeader& m, uint8_t* p) {
    le_put32(p + MH_ATTR, m.attr);
    std::memcpy(p + MH_FROM, m.from, sizeof m.from);
    std::memcpy(p + MH_TO, m.to, sizeof m.to);
    std::memcpy(p + MH_SUBJECT, m.subject, sizeof m.subject);
    encode_address(m.orig, p + MH_ORIG);
    encode_address(m.dest, p + MH_DEST);
    le_put16(p + MH_WRITTEN, m.writtenDate);
    le_put16(p + MH_WRITTEN + 2, m.writtenTime);
    le_put16(p + MH_ARRIVED, m.arrivedDate);
    le_put16(p + MH_ARRIVED + 2, m.arrivedTime);
    le_put16(p + MH_UTC_OFFSET, m.utcOffset);
    le_put32(p + MH_REPLY_TO, m.replyTo);
    for (size_t i = 0; i < 10; ++i)
        le_put32(p + MH_REPLIES + 4 * i, m.replies[i]);
    std::memcpy(p + MH_DATE_TEXT, m.dateText, sizeof m.dateText);
}

void encode_index(const SquishIndexRecord& r, uint8_t* p) {
    le_put32(p + IX_OFFSET, r.offset);
    le_put32(p + IX_UMSGID, r.umsgid);
    le_put32(p + IX_HASH, r.hash);
}

// ---- Transfers ----------------------------------------------------------------

// Reads or writes count bytes at offset. 0; -5 seek failed; -4 error; -2
// short read; -3 short write.
int16_t data_io(SysFile& file, void* buffer, uint32_t offset, uint32_t count, int write) {
    if (file_seek(file, offset, FILE_SEEK_SET) != static_cast<int64_t>(offset)) return -5;
    if (write) return mb_write_all(file, buffer, count) < 0 ? -4 : 0;
    int32_t n = mb_read_all(file, buffer, count);
    if (n < 0) return -4;
    return static_cast<uint32_t>(n) < count ? -2 : 0;
}

// The data file's size: asked once while the base lock is held (only a
// frame this program adds changes it then), else every time. -1 on a
// failure.
int64_t data_size(SquishState& s) {
    if (!s.baseLocked) return file_size(s.data);
    if (s.lockedSize < 0) s.lockedSize = file_size(s.data);
    return s.lockedSize;
}

// Reads or writes the frame header at offset. 0; -5 seek failed; -4 error;
// -3 short read; -2 short write; -7 bad frame id.
int16_t frame_io(SysFile& file, SquishFrameHeader& frame, uint32_t offset, int write) {
    uint8_t raw[SQ_FRAME_HEADER_SIZE];
    if (file_seek(file, offset, FILE_SEEK_SET) != static_cast<int64_t>(offset)) return -5;
    if (write) {
        encode_frame(frame, raw);
        int32_t n = file_write(file, raw, sizeof raw);
        return n < 0 ? -4 : n < static_cast<int32_t>(sizeof raw) ? -2 : 0;
    }
    int32_t n = mb_read_all(file, raw, sizeof raw);
    if (n < 0) return -4;
    if (n < static_cast<int32_t>(sizeof raw)) return -3;
    decode_frame(raw, frame);
    return frame.id == SQ_FRAME_ID ? 0 : -7;
}

// Whether a frame at offset with `room` bytes of data lies wholly inside a
// file of size bytes, after the base header.
bool frame_inside(uint64_t offset, uint32_t header_size, uint64_t room, int64_t size) {
    return offset >= SQ_BASE_HEADER_SIZE && size >= 0 &&
           offset + header_size + room <= static_cast<uint64_t>(size);
}

// Reads the frame header at offset and checks it against the file: right
// id, the type wanted, the frame inside the file and, for a message, its
// lengths inside the frame. 0, or the frame code (-7 for a frame that fails
// a check).
// The checks of read_checked_frame on a frame header read (with the right
// id) at offset. 0; -7. Inlined: the first look at every message of a scan
// runs it with the type known.
[[gnu::always_inline]] inline int16_t check_frame(const SquishBaseHeader& base, int64_t size,
                                                  uint32_t offset, uint16_t type,
                                                  const SquishFrameHeader& frame) {
    if (frame.type != type || !frame_inside(offset, base.frameHeaderSize, frame.frameLength, size))
        return -7;
    if (type == SQ_FRAME_MESSAGE &&
        (frame.msgLength > frame.frameLength || frame.msgLength < SQ_MSG_HEADER_SIZE ||
         frame.ctrlLength > frame.msgLength - SQ_MSG_HEADER_SIZE))
        return -7;
    return 0;
}

int16_t read_checked_frame(SysFile& file, const SquishBaseHeader& base, int64_t size,
                           uint32_t offset, uint16_t type, SquishFrameHeader& frame) {
    // A base header never read places no frame.
    if (base.frameHeaderSize < SQ_FRAME_HEADER_SIZE) return -7;
    if (!frame_inside(offset, base.frameHeaderSize, 0, size)) return -7;
    int16_t rc = frame_io(file, frame, offset, 0);
    if (rc != 0) return rc;
    return check_frame(base, size, offset, type, frame);
}

// Every check of read_checked_frame on a frame header already read (or
// viewed) at offset of a file of size bytes: the base places frames, the
// header lies inside the file, right id, then check_frame. 0; -7.
[[gnu::always_inline]] inline int16_t check_read_frame(const SquishBaseHeader& base, int64_t size,
                                                       uint32_t offset, uint16_t type,
                                                       const SquishFrameHeader& f) {
    if (base.frameHeaderSize < SQ_FRAME_HEADER_SIZE ||
        !frame_inside(offset, base.frameHeaderSize, 0, size) || f.id != SQ_FRAME_ID)
        return -7;
    return check_frame(base, size, offset, type, f);
}

// Where the frame with header f at offset ends (its header of fhs bytes
// and frameLength bytes after it): the file must reach that far.
uint64_t frame_end(uint32_t offset, uint32_t fhs, const SquishFrameHeader& f) {
    return uint64_t{offset} + fhs + f.frameLength;
}

// Whether the frame header f, read at offset of a file of size bytes, is a
// sound message frame: right id and type, inside the file, its lengths
// inside the frame.
[[gnu::always_inline]] inline bool message_frame_sound(const SquishFrameHeader& f, uint32_t offset,
                                                       const SquishBaseHeader& base, int64_t size) {
    return check_read_frame(base, size, offset, SQ_FRAME_MESSAGE, f) == 0;
}

// ---- Changes to the chains ----------------------------------------------------

// The frame headers one change touches: each read and checked once, changed
// in memory, and written only when the change goes through.
struct FrameEdit {
    struct Slot {
        uint32_t offset;
        SquishFrameHeader was; // as read (for an undo)
        SquishFrameHeader now;
        bool fresh = false; // not read: a frame appended at the end
        bool written = false;
    };
    // The slots in the order they were added. A slot stays where it is as
    // more are added: the first few (all that a rewrite in place, a new
    // message or a kill touches) in the edit itself, any more in blocks of
    // their own.
    struct Slots {
        static constexpr size_t HELD = 6;
        Slot held[HELD];
        std::vector<std::unique_ptr<Slot>> more;
        size_t count = 0;

        size_t size() const { return count; }
        Slot& operator[](size_t i) { return i < HELD ? held[i] : *more[i - HELD]; }
        Slot& push_back(const Slot& slot) {
            if (count < HELD) {
                held[count] = slot;
                return held[count++];
            }
            more.push_back(std::make_unique<Slot>(slot));
            ++count;
            return *more.back();
        }
    };
    SysFile& file;
    const SquishBaseHeader& base; // the frame header size
    int64_t size;
    Slots slots;
    int16_t rc = 0;

    FrameEdit(SysFile& data, const SquishBaseHeader& header, int64_t file_size)
        : file(data), base(header), size(file_size) {}

    // The header at offset, which must be of the type wanted; null (rc set)
    // when it cannot be read or fails a check.
    SquishFrameHeader* get(uint32_t offset, uint16_t type) {
        for (size_t i = 0; i < slots.size(); ++i) {
            Slot& s = slots[i];
            if (s.offset == offset) {
                if (s.now.type != type) {
                    rc = -7;
                    return nullptr;
                }
                return &s.now;
            }
        }
        SquishFrameHeader h;
        int16_t r = read_checked_frame(file, base, size, offset, type, h);
        if (r != 0) {
            rc = r;
            return nullptr;
        }
        return &slots.push_back(Slot{offset, h, h}).now;
    }

    // As get, for a frame header already read at offset (raw, its
    // SQ_FRAME_HEADER_SIZE bytes), checked as get checks it.
    SquishFrameHeader* get_read(uint32_t offset, uint16_t type, const uint8_t* raw) {
        SquishFrameHeader h;
        decode_frame(raw, h);
        int16_t r = check_read_frame(base, size, offset, type, h);
        if (r != 0) {
            rc = r;
            return nullptr;
        }
        return &slots.push_back(Slot{offset, h, h}).now;
    }

    SquishFrameHeader* add_fresh(uint32_t offset, const SquishFrameHeader& h) {
        return &slots.push_back(Slot{offset, h, h, true}).now;
    }

    // Writes every changed header but the one at `skip`; on a failure the
    // headers already written get their old bytes back. 0 or the code.
    int16_t write(uint32_t skip) {
        for (size_t i = 0; i < slots.size(); ++i) {
            Slot& s = slots[i];
            if (s.offset == skip || s.fresh || std::memcmp(&s.was, &s.now, sizeof s.now) == 0)
                continue;
            int16_t r = frame_io(file, s.now, s.offset, 1);
            if (r != 0) {
                undo();
                return r;
            }
            s.written = true;
        }
        return 0;
    }

    void undo() {
        for (size_t i = 0; i < slots.size(); ++i) {
            Slot& s = slots[i];
            if (s.written) {
                frame_io(file, s.was, s.offset, 1);
                s.written = false;
            }
        }
    }
};

// Upper bound of the frames a file of size bytes can hold: a walk longer
// than this is a loop.
uint64_t frame_bound(int64_t size, uint32_t header_size) {
    return size <= 0 ? 0 : static_cast<uint64_t>(size) / header_size + 1;
}

// Takes the message frame at offset out of the message chain; its place is
// taken by `replacement` when that is not 0. The chain must be doubly linked
// around it.
int16_t plan_unlink(FrameEdit& e, SquishBaseHeader& b, uint32_t offset, uint32_t replacement) {
    SquishFrameHeader* o = e.get(offset, SQ_FRAME_MESSAGE);
    if (!o) return e.rc;
    const uint32_t prev = o->prev;
    const uint32_t next = o->next;
    if (prev == offset || next == offset) return -7;
    if (prev) {
        SquishFrameHeader* p = e.get(prev, SQ_FRAME_MESSAGE);
        if (!p) return e.rc;
        if (p->next != offset) return -7;
        p->next = replacement ? replacement : next;
    } else if (b.beginFrame != offset) {
        return -7;
    }
    if (next) {
        SquishFrameHeader* n = e.get(next, SQ_FRAME_MESSAGE);
        if (!n) return e.rc;
        if (n->prev != offset) return -7;
        n->prev = replacement ? replacement : prev;
    } else if (b.lastFrame != offset) {
        return -7;
    }
    if (b.beginFrame == offset) b.beginFrame = replacement ? replacement : next;
    if (b.lastFrame == offset) b.lastFrame = replacement ? replacement : prev;
    if (replacement) {
        SquishFrameHeader* t = e.get(replacement, SQ_FRAME_MESSAGE);
        if (!t) return e.rc;
        t->prev = prev;
        t->next = next;
    }
    return 0;
}

// Marks the frame at offset free and appends it to the free chain.
int16_t plan_free_append(FrameEdit& e, SquishBaseHeader& b, uint32_t offset) {
    SquishFrameHeader* o = e.get(offset, SQ_FRAME_MESSAGE);
    if (!o) return e.rc;
    o->type = SQ_FRAME_FREE;
    o->next = 0;
    if (b.freeFrame == 0) {
        o->prev = 0;
        b.freeFrame = offset;
    } else {
        if (b.lastFreeFrame == offset) return -7;
        SquishFrameHeader* last = e.get(b.lastFreeFrame, SQ_FRAME_FREE);
        if (!last) return e.rc;
        if (last->next != 0) return -7;
        last->next = offset;
        o->prev = b.lastFreeFrame;
    }
    b.lastFreeFrame = offset;
    return 0;
}

// Finds the first free frame whose room is strictly larger than need and
// takes it off the free chain. 0 with found (0 when none); a code when the
// chain is broken (a loop, a frame outside the file, links that disagree).
int16_t plan_take_free(FrameEdit& e, SquishBaseHeader& b, uint32_t need, uint32_t& found) {
    found = 0;
    std::set<uint32_t> seen;
    const uint64_t bound = frame_bound(e.size, b.frameHeaderSize);
    uint32_t prev = 0;
    for (uint32_t cur = b.freeFrame; cur != 0;) {
        if (!seen.insert(cur).second || seen.size() > bound) return -7;
        SquishFrameHeader* f = e.get(cur, SQ_FRAME_FREE);
        if (!f) return e.rc;
        if (f->prev != prev) return -7;
        if (f->frameLength > need) {
            found = cur;
            break;
        }
        prev = cur;
        cur = f->next;
    }
    if (!found) return prev == b.lastFreeFrame ? 0 : -7;
    SquishFrameHeader* f = e.get(found, SQ_FRAME_FREE);
    const uint32_t next = f->next;
    if (prev) {
        e.get(prev, SQ_FRAME_FREE)->next = next;
    } else {
        b.freeFrame = next;
    }
    if (next) {
        SquishFrameHeader* n = e.get(next, SQ_FRAME_FREE);
        if (!n) return e.rc;
        if (n->prev != found) return -7;
        n->prev = prev;
    } else {
        if (b.lastFreeFrame != found) return -7;
        b.lastFreeFrame = prev;
    }
    f->type = SQ_FRAME_MESSAGE;
    f->next = f->prev = 0;
    return 0;
}

// A frame for a message of need bytes: a free frame strictly larger, or a
// new one at the end of the data (never over bytes already in the file).
int16_t plan_new_frame(FrameEdit& e, SquishBaseHeader& b, uint32_t need, uint32_t& target) {
    int16_t rc = plan_take_free(e, b, need, target);
    if (rc != 0) return rc;
    if (target) return 0;
    uint64_t at = b.endFrame;
    if (at < static_cast<uint64_t>(e.size)) at = static_cast<uint64_t>(e.size);
    if (at < SQ_BASE_HEADER_SIZE) at = SQ_BASE_HEADER_SIZE;
    const uint64_t end = at + b.frameHeaderSize + need;
    if (end > OFFSET_LIMIT) {
        sys_fail(SYS_ERR_DISK_FULL);
        return -4;
    }
    SquishFrameHeader h;
    h.id = SQ_FRAME_ID;
    h.frameLength = need;
    h.type = SQ_FRAME_MESSAGE;
    e.add_fresh(static_cast<uint32_t>(at), h);
    b.endFrame = static_cast<uint32_t>(end);
    target = static_cast<uint32_t>(at);
    return 0;
}

// Kills the message frame at offset onto the free chain. 0 or a frame code;
// nothing changes on a failure.
int16_t kill_frame(SquishState& s, uint32_t offset) {
    s.stored.clear();
    int64_t size = data_size(s);
    if (size < 0) return -4;
    SquishBaseHeader b = s.base;
    FrameEdit e{s.data, s.base, size};
    int16_t rc = plan_unlink(e, b, offset, 0);
    if (rc == 0) rc = plan_free_append(e, b, offset);
    if (rc == 0) rc = e.write(0);
    if (rc != 0) return rc;
    s.base = b;
    return 0;
}

// A deletion: the frame killed, the counts lowered.
int16_t delete_frame(SquishState& s, uint32_t offset) {
    int16_t rc = kill_frame(s, offset);
    if (rc != 0) return rc;
    if (s.base.numMsgs) --s.base.numMsgs;
    if (s.base.highMsg) --s.base.highMsg;
    return 0;
}

// ---- Texts ------------------------------------------------------------------

// Copies a text field cut to size - 1 characters, NUL-padded.
void copy_field(char* dest, size_t dest_size, const char* src, size_t src_size) {
    const size_t limit = (dest_size < src_size ? dest_size : src_size) - 1;
    const size_t n = strnlen(src, limit);
    std::memcpy(dest, src, n);
    std::memset(dest + n, 0, dest_size - n);
}

SquishState* state_of(const MsgArea& area) {
    return area.squish;
}

// The index record of a stored message at offset.
SquishIndexRecord index_record(const SquishMsgHeader& m, uint32_t offset, uint32_t umsgid) {
    SquishIndexRecord r;
    r.offset = offset;
    r.umsgid = umsgid;
    r.hash = sq_hash_name(m.to, sizeof m.to);
    if (m.attr & ATTR_RECEIVED) r.hash |= RECEIVED_BIT;
    return r;
}

// The index record at position i (zeros beyond the end).
SquishIndexRecord index_at(const RecordList* index, uint32_t i) {
    // Straight from the list's block (its records are SquishIndexRecord
    // copies), as list_get copies them out, without a call per record.
    SquishIndexRecord r{};
    if (index && i < index->count && index->record_size == sizeof r)
        std::memcpy(&r, index->data + size_t{i} * sizeof r, sizeof r);
    else
        list_get(index, i, &r);
    return r;
}

// Whether the 32-bit field at `at` of the index's records (as they are kept
// in the list) rises strictly from record to record, read straight from the
// list's block, each once.
bool field_rises(const RecordList* index, size_t at) {
    const uint32_t n = list_count(index);
    if (n < 2) return true;
    if (index->record_size != sizeof(SquishIndexRecord)) return false;
    const uint8_t* p = index->data + at;
    uint32_t last;
    std::memcpy(&last, p, sizeof last);
    constexpr size_t R = sizeof(SquishIndexRecord);
    uint32_t i = 1;
    // Four records at a time, each tested against the one before.
    for (; n - i >= 4; i += 4) {
        uint32_t f[4];
        for (size_t k = 0; k < 4; ++k)
            std::memcpy(&f[k], p + (size_t{i} + k) * R, sizeof f[k]);
        if ((last >= f[0]) | (f[0] >= f[1]) | (f[1] >= f[2]) | (f[2] >= f[3])) return false;
        last = f[3];
    }
    for (; i < n; ++i) {
        uint32_t next;
        std::memcpy(&next, p + size_t{i} * sizeof(SquishIndexRecord), sizeof next);
        if (last >= next) return false;
        last = next;
    }
    return true;
}

// Whether the UMSGIDs of the index rise strictly from record to record, as
// messages appended one after the other number them.
bool index_ascending(const RecordList* index) {
    return field_rises(index, offsetof(SquishIndexRecord, umsgid));
}

// Position of the first index record with this UMSGID, the cursor put on
// it; -1 when none. An index whose UMSGIDs rise is searched by halves.
int64_t index_lookup(const SquishState& s, SquishIndexRecord& out, uint32_t umsgid) {
    RecordList* index = s.index;
    if (!s.indexAscending)
        return list_find(index, offsetof(SquishIndexRecord, umsgid), &umsgid, sizeof umsgid, &out);
    uint32_t low = 0;
    uint32_t high = list_count(index);
    while (low < high) {
        const uint32_t mid = low + (high - low) / 2;
        if (index_at(index, mid).umsgid < umsgid)
            low = mid + 1;
        else
            high = mid;
    }
    if (low >= list_count(index) || index_at(index, low).umsgid != umsgid) return -1;
    index->cursor = low;
    out = index_at(index, low);
    return low;
}

// The data file of the base named by path (absolute, PATH_BUF_SIZE bytes):
// its extension replaced by SQD, or .SQD added. 0, or -1 with last_error 1
// when the name would be too long or the path is the root.
int data_file_name(char* full) {
    if (std::strcmp(full, "/") == 0) return sys_fail(SYS_ERR_INVALID_FUNCTION);
    size_t n = std::strlen(full);
    char* name = std::strrchr(full, '/');
    char* dot = std::strrchr(name ? name : full, '.');
    if (dot)
        dot[1] = 0;
    else if (n + 1 < PATH_BUF_SIZE)
        std::strcat(full, ".");
    if (std::strlen(full) + 3 > PATH_MAX_CHARS) return sys_fail(SYS_ERR_INVALID_FUNCTION);
    std::strcat(full, "SQD");
    return 0;
}

} // namespace

// ---- The parts the tests reach ------------------------------------------------

int16_t sq_io_base_header(SysFile& data, SquishBaseHeader& base, int write) {
    uint8_t raw[SQ_BASE_HEADER_SIZE];
    if (file_seek(data, 0, FILE_SEEK_SET) != 0) return -5;
    if (write) {
        encode_base(base, raw);
        int32_t n = mb_shared_write(data, raw, sizeof raw, MB_WAIT_TICKS);
        return n < 0 ? -4 : n < static_cast<int32_t>(sizeof raw) ? -3 : 0;
    }
    int32_t n = mb_shared_read(data, raw, sizeof raw, MB_WAIT_TICKS);
    if (n < 0) return -4;
    if (n < static_cast<int32_t>(sizeof raw)) return -2;
    SquishBaseHeader read;
    decode_base(raw, read);
    // Frames could not be placed by such a header: their data would overlap
    // their headers.
    if (read.frameHeaderSize < SQ_FRAME_HEADER_SIZE || read.frameHeaderSize > SQ_FRAME_HEADER_MAX)
        return -2;
    base = read;
    return 0;
}

namespace {

// The full name of the index of the area at path (as configured: one
// trailing full stop dropped, ".SQI" appended) into full. 0; -1.
int index_file_name(const char* path, char* full) {
    std::string name = path ? path : "";
    if (!name.empty() && name.back() == '.') name.pop_back();
    name += ".SQI";
    if (name.size() > PATH_MAX_CHARS || path_full(full, name.c_str()) != 0) {
        sys_fail(SYS_ERR_PATH_NOT_FOUND);
        return -1;
    }
    return 0;
}

} // namespace

int16_t sq_open_index(SysFile& file, RecordList*& index, const SquishBaseHeader& base,
                      const char* path, FileVersion* version) {
    index = nullptr;
    char full[PATH_BUF_SIZE];
    if (index_file_name(path, full) != 0) return -1;
    if (file_open(file, full, FILE_READ_WRITE, FILE_DENY_NONE, FILE_OPEN_EXISTING) != 0) return -1;
    if (version && file_version(file, *version) != 0) *version = FileVersion{};
    int64_t size = file_size(file);
    // As many records as counted, as far as the file holds them: a count
    // beyond the file makes up no records.
    uint64_t held = size > 0 ? static_cast<uint64_t>(size) / SQ_INDEX_RECORD_SIZE : 0;
    uint64_t n = base.numMsgs < held ? base.numMsgs : held;
    if (n > 0 && (n * SQ_INDEX_RECORD_SIZE > OFFSET_LIMIT ||
                  n * SQ_INDEX_RECORD_SIZE / 16 + 1 >= mem_avail_paragraphs())) {
        file_close(file);
        sys_fail(SYS_ERR_NO_MEMORY);
        return -1;
    }
    // Room for one more than the records, so that loading them never makes
    // the list grow (a step that asks the system for its free memory and
    // moves every record).
    // Its block is filled by the read below, as far as the file holds
    // records: no clearing first.
    index = list_create_uncleared(sizeof(SquishIndexRecord), static_cast<uint32_t>(n) + 1);
    if (!index) {
        file_close(file);
        sys_fail(SYS_ERR_NO_MEMORY);
        return -1;
    }
    if (n == 0) return 0;
    // The records are read straight into the list's block, which has room
    // for n of them (a record in memory takes as many bytes as on disk, its
    // three 32-bit fields in the order they are stored), and decoded where
    // they lie, one field after the other.
    static_assert(sizeof(SquishIndexRecord) == SQ_INDEX_RECORD_SIZE);
    static_assert(offsetof(SquishIndexRecord, offset) == IX_OFFSET &&
                  offsetof(SquishIndexRecord, umsgid) == IX_UMSGID &&
                  offsetof(SquishIndexRecord, hash) == IX_HASH &&
                  SQ_INDEX_RECORD_SIZE == 3 * sizeof(uint32_t));
    const int32_t got =
        mb_read_all_start(file, index->data, static_cast<uint32_t>(n * SQ_INDEX_RECORD_SIZE));
    if (got < 0) {
        sq_close_index(file, index);
        return -1;
    }
    const uint32_t records = static_cast<uint32_t>(got) / SQ_INDEX_RECORD_SIZE;
    uint8_t* field = index->data;
    for (uint64_t i = 0; i < uint64_t{records} * 3; ++i, field += sizeof(uint32_t)) {
        const uint32_t v = le_get32(field);
        std::memcpy(field, &v, sizeof v);
    }
    // As appending them one by one leaves it: the cursor on the last.
    index->count = records;
    if (records > 0) index->cursor = records - 1;
    return 0;
}

int16_t sq_save_index(SysFile& file, const RecordList* index) {
    if (!file.is_open() || !index) return -1;
    const uint32_t n = index->count;
    std::vector<uint8_t> raw(static_cast<size_t>(n) * SQ_INDEX_RECORD_SIZE);
    for (uint32_t i = 0; i < n; ++i)
        encode_index(index_at(index, i),
                     raw.data() + static_cast<size_t>(i) * SQ_INDEX_RECORD_SIZE);
    return mb_rewrite_locked(file, raw.data(), static_cast<uint32_t>(raw.size()));
}

void sq_close_index(SysFile& file, RecordList*& index) {
    file_close(file);
    list_free(index);
    index = nullptr;
}

uint32_t sq_hash_name(const char* name, size_t size) {
    uint32_t h = 0;
    for (size_t i = 0; i < size && name[i]; ++i) {
        uint32_t c = static_cast<uint8_t>(name[i]);
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        h = (h << 4) + c;
        uint32_t g = h & 0xF0000000u;
        if (g) h |= (g >> 24) | g;
    }
    return h & 0x7FFFFFFFu;
}

// ---- The back-end's table --------------------------------------------------

namespace {

// The tiling the last scan kept (done when it holds one), for the next
// check under the base lock: used once, by that check, and dropped; the
// next listing drops it too.
SquishTiling kept_tiling;

// The bytes of the messages the scan's first looks found may be the node's,
// as the read-ahead blocks held them, kept with the versions of both files
// taken before the scan read anything of them: the collection that reads
// those messages next takes them instead of reading the file, when neither
// file has changed since. Kept apart from the area's state, which a run
// closes between its scan and its collection; dropped once the collection's
// read-ahead closes, by the next listing and by the base lock (the marks
// read afresh).
struct SquishKept {
    MbKeptStage stage = MB_KEPT_NONE;
    FileVersion data, index;
    MbKeptBytes bytes;
};
SquishKept kept_reads;

// Whether the data file and the index file of the area are unchanged since
// the versions the kept bytes were read under.
bool kept_reads_hold(SquishState& s, const char* path) {
    if (!file_unchanged_since(s.data, kept_reads.data)) return false;
    char full[PATH_BUF_SIZE];
    return index_file_name(path, full) == 0 && file_at_unchanged_since(full, kept_reads.index);
}

// The read-ahead opens (on) or closes: the scan's starts keeping, the
// collection's after it takes what was kept while both files are unchanged
// since; either one's close ends that.
void kept_reads_window(SquishState& s, const char* path, int on) {
    SquishKept& k = kept_reads;
    if (k.stage == MB_KEPT_NONE) return;
    k.stage = mb_kept_step(k.stage, k.bytes, on, [&s, path] { return kept_reads_hold(s, path); });
    if (k.stage == MB_KEPT_SERVING)
        mb_window_serve(s.window, &k.bytes, 0);
    else if (k.stage == MB_KEPT_NONE)
        k = SquishKept{};
}

// The headers of the frame at kept_head_at, kept while a new block is read
// for the rest of the frame (which takes the block that held them).
uint8_t kept_head[SQ_FRAME_HEADER_MAX + SQ_MSG_HEADER_SIZE];
uint64_t kept_head_at = UINT64_MAX;

// The count bytes at `at` of the rest of the frame at offset, whose head
// bytes at head the block holds, through a new block: a scan that keeps
// takes the head bytes first. Null when they are not all there.
[[gnu::noinline]] const uint8_t* frame_rest(SquishState& s, uint32_t offset, const uint8_t* head,
                                            uint32_t head_count, uint64_t at, uint32_t count) {
    if (kept_reads.stage == MB_KEPT_KEEPING) {
        std::memcpy(kept_head, head, head_count);
        kept_head_at = offset;
    }
    return mb_window_bytes(s.data, s.window, at, count);
}

// Keeps the frame at offset while the scan keeps: its head bytes, from the
// block or as frame_rest took them, and the count bytes at `at` after them
// in the block.
[[gnu::noinline]] void keep_frame(SquishState& s, uint32_t offset, uint32_t head_count, uint64_t at,
                                  uint32_t count) {
    if (uint64_t{head_count} + count > MB_KEPT_MESSAGE_MAX) return;
    const uint8_t* rest = mb_window_at(s.window, at, count);
    const uint8_t* head = mb_window_at(s.window, offset, head_count);
    if (!head && kept_head_at == offset) head = kept_head;
    if (rest && head) mb_keep(kept_reads.bytes, 0, offset, head, head_count, rest, count);
}

// The data file: a file that exists, opened shared for reading and writing,
// and its base header.
int16_t open_area(MsgArea& area, const char* path) {
    char full[PATH_BUF_SIZE];
    if (path_full(full, path) != 0) return sys_fail(SYS_ERR_PATH_NOT_FOUND);
    if (data_file_name(full) != 0) return -1;
    FindData info;
    if (file_stat(full, info) != 0) return sys_fail(SYS_ERR_FILE_NOT_FOUND);
    if (info.attributes & ATTR_DIRECTORY) return sys_fail(SYS_ERR_INVALID_FUNCTION);
    auto* s = new SquishState;
    if (file_open(s->data, full, FILE_READ_WRITE, FILE_DENY_NONE, FILE_OPEN_EXISTING) != 0) {
        delete s;
        return -1;
    }
    // The messages of an area opened again are read by this header; one
    // that cannot be read now fails the listing, and the reads find no frame.
    sq_io_base_header(s->data, s->base, 0);
    area.squish = s;
    return 0;
}

void close_area(MsgArea& area) {
    SquishState* s = state_of(area);
    if (!s) return;
    sq_close_index(s->indexFile, s->index);
    file_close(s->data);
    delete s;
    area.squish = nullptr;
}

// True when the index lists its frames in ascending order of offset (as a
// base that only grew lists them): then none is listed twice.
bool offsets_ascending(const RecordList* index) {
    return field_rises(index, offsetof(SquishIndexRecord, offset));
}

int16_t scan_area(MsgArea& area, RecordList* index) {
    if (!index) return -1;
    const uint32_t n = list_count(index);
    // A frame listed twice (the end of an index a killed run rewrote shorter
    // but did not cut) is one message.
    const bool ascending = offsets_ascending(index);
    std::set<uint32_t> seen;
    uint16_t number = 0;
    RecordList* messages = area.messages;
    for (uint32_t i = 0; i < n; ++i) {
        const SquishIndexRecord r = index_at(index, i);
        if (!ascending && !seen.insert(r.offset).second) continue;
        MsgLocator loc;
        loc.number = ++number;
        loc.umsgid = r.umsgid;
        loc.offset = r.offset;
        if (list_append(messages, &loc, 1) != 0) return -1;
    }
    // As list_move through every record leaves it.
    if (n > 0) index->cursor = n - 1;
    return 0;
}

// Base header, then a fresh index around mb_scan_area.
int16_t list_area(MsgArea& area) {
    SquishState* s = state_of(area);
    if (!s || !(area.openBits & MB_AREA_OPEN)) return -1;
    // The versions of both files before anything of them is read: the
    // frames the scan tiles from here on rest on them.
    SquishTiling& tiling = s->scanTiling;
    tiling = SquishTiling{};
    kept_tiling = SquishTiling{};
    kept_reads = SquishKept{};
    FileVersion data_version;
    if (file_version(s->data, data_version) != 0) data_version = FileVersion{};
    if (sq_io_base_header(s->data, s->base, 0) != 0) return -1;
    SysFile file;
    RecordList* index = nullptr;
    FileVersion index_version;
    if (sq_open_index(file, index, s->base, area.pathText, &index_version) != 0) return -1;
    // Messages linked after the last one the header shows were written by a
    // run killed before it saved the header; they are listed too, numbered
    // as the next update numbers them.
    int64_t size = file_size(s->data);
    uint32_t umsgid = s->base.nextUmsgid;
    uint32_t prev = s->base.lastFrame;
    SquishFrameHeader f;
    for (uint32_t n = 0; prev != 0 && n < 0xFFFF; ++n) {
        if (read_checked_frame(s->data, s->base, size, prev, SQ_FRAME_MESSAGE, f) != 0) break;
        const uint32_t next = f.next;
        SquishFrameHeader g;
        if (next == 0 || next == prev ||
            read_checked_frame(s->data, s->base, size, next, SQ_FRAME_MESSAGE, g) != 0 ||
            g.prev != prev)
            break;
        SquishIndexRecord r;
        r.offset = next;
        r.umsgid = umsgid++;
        if (list_insert(index, &r, LIST_END) != 0) break;
        prev = next;
    }
    if (data_version.settled && index_version.settled && data_version.size >= 0) {
        kept_reads.stage = MB_KEPT_ARMED;
        kept_reads.data = data_version;
        kept_reads.index = index_version;
        kept_reads.bytes.size[0] = data_version.size;
    }
    int16_t rc = 0;
    if (list_count(index) > 0 && offsets_ascending(index)) {
        // Listed in file order, the messages' first looks read the data
        // file in file order: the scan tiles its frames as they go, when
        // the versions taken can show later that nothing changed since.
        if (data_version.settled && index_version.settled && data_version.size >= 0) {
            tiling.data = data_version;
            tiling.index = index_version;
            tiling.size = data_version.size;
            tiling.headerSize = s->base.frameHeaderSize;
            tiling.armed = true;
        }
        // Frames listed in ascending order are each listed once: every
        // record becomes its locator where it lies, and the index's block
        // the message list, instead of a second list filled with copies.
        // The UMSGID lies where the locator keeps it: only the offset moves,
        // and the number (with the bytes after it up to the UMSGID, zero)
        // takes its place.
        static_assert(sizeof(MsgLocator) == sizeof(SquishIndexRecord));
        static_assert(offsetof(MsgLocator, umsgid) == offsetof(SquishIndexRecord, umsgid));
        static_assert(offsetof(MsgLocator, number) == 0 && sizeof(MsgLocator::number) == 2 &&
                      offsetof(MsgLocator, umsgid) == 4);
        static_assert(offsetof(SquishIndexRecord, offset) == 0);
        const uint32_t n = index->count;
        uint8_t* at = index->data;
        for (uint32_t i = 0; i < n; ++i, at += sizeof(SquishIndexRecord)) {
            uint32_t offset;
            std::memcpy(&offset, at, sizeof offset);
            std::memcpy(at + offsetof(MsgLocator, offset), &offset, sizeof offset);
            const uint16_t number[2] = {static_cast<uint16_t>(i + 1), 0};
            std::memcpy(at, number, sizeof number);
        }
        index->record_size = sizeof(MsgLocator);
        // As appending every locator leaves the list.
        index->cursor = n - 1;
        list_free(area.messages);
        area.messages = index;
        index = nullptr;
        list_trim(area.messages);
    } else {
        rc = mb_scan_area(area, index);
    }
    sq_close_index(file, index);
    return rc;
}

// Gives back the frame lock taken before a rewrite's read, when one is
// held, and forgets it.
void drop_frame_lock(SquishState& s) {
    if (s.frameLockHeld) mb_unlock_range(s.data, s.frameLockAt, s.frameLockLength);
    s.frameLockHeld = false;
    s.frameLockFailed = false;
}

// Byte 0 of the data file; the base header read again once it is held (a
// header that cannot be read gives the lock back).
int16_t lock_base(MsgArea& area, int on) {
    SquishState* s = state_of(area);
    if (!s) return -1;
    drop_frame_lock(*s);
    kept_reads = SquishKept{};
    s->baseLocked = false;
    s->lockedSize = -1;
    s->stored.clear();
    s->tiles.clear();
    s->tiledEnd = 0;
    if (!on) return mb_unlock_range(s->data, 0, 1);
    if (mb_lock_wait(s->data, 0, 1, MB_WAIT_TICKS) != 0) return -1;
    int16_t rc = sq_io_base_header(s->data, s->base, 0);
    if (rc != 0) mb_unlock_range(s->data, 0, 1);
    s->baseLocked = rc == 0;
    return rc;
}

// ---- After a killed run --------------------------------------------------------

// What the check of a base keeps of a frame header: its links and type;
// a frame of the data file and where it stands.
using TileLinks = SquishTileLinks;
using Tile = SquishTile;

// The frames of a data file in file order (so sorted by offset).
using Tiles = std::vector<Tile>;

// Position of the frame at offset in frames, or frames.size() when none
// starts there.
size_t tile_pos(const Tiles& frames, uint32_t at) {
    auto it = std::lower_bound(frames.begin(), frames.end(), at,
                               [](const Tile& t, uint32_t key) { return t.at < key; });
    return it != frames.end() && it->at == at ? size_t(it - frames.begin()) : frames.size();
}

// How the frames of each kind lie in file order.
using FileOrder = SquishFileOrder;

// Tiles the frame whose header (its first SQ_FRAME_HEADER_SIZE bytes at raw)
// lies at `at` of a data file of size bytes with frame headers of fhs
// bytes: checked, added to frames and order, and `at` moved on past it.
// False when the frame is unsound (nothing added then).
// With `placed`, the caller has made sure that `at` lies after the base
// header and that size is not negative, which frame_inside would check.
template <bool placed = false>
[[gnu::always_inline]] inline bool tile_frame(const uint8_t* raw, uint64_t& at, uint32_t fhs,
                                              int64_t size, Tiles& frames, FileOrder& order) {
    // Only the fields the check looks at are decoded.
    const uint16_t type = le_get16(raw + FH_TYPE);
    const uint32_t length = le_get32(raw + FH_FRAME_LENGTH);
    if (le_get32(raw + FH_ID) != SQ_FRAME_ID) return false;
    if (type != SQ_FRAME_MESSAGE && type != SQ_FRAME_FREE) return false;
    if (placed ? at + fhs + length > static_cast<uint64_t>(size)
               : !frame_inside(at, fhs, length, size))
        return false;
    if (type == SQ_FRAME_MESSAGE) {
        const uint32_t msg_length = le_get32(raw + FH_MSG_LENGTH);
        if (msg_length > length || msg_length < SQ_MSG_HEADER_SIZE ||
            le_get32(raw + FH_CTRL_LENGTH) > msg_length - SQ_MSG_HEADER_SIZE)
            return false;
    }
    const uint32_t next = le_get32(raw + FH_NEXT);
    const uint32_t prev = le_get32(raw + FH_PREV);
    frames.push_back(Tile{static_cast<uint32_t>(at), TileLinks{next, prev, type}});
    order.add(type, static_cast<uint32_t>(at), next, prev);
    // Each frame takes at least its header's fhs bytes, so no more than
    // frame_bound of them fit.
    at += fhs + static_cast<uint64_t>(length);
    return true;
}

// Room for the frames a base header counts (messages, and as many again for
// free frames), as far as a file of size bytes can hold them, so that the
// list seldom grows while it is made.
size_t expected_frames(const SquishBaseHeader& base, int64_t size) {
    const uint64_t bound = frame_bound(size, base.frameHeaderSize);
    const uint64_t expected = 2ull * base.numMsgs + 16;
    return static_cast<size_t>(expected < bound ? expected : bound);
}

// The frames of the data file as they tile it from the base header on, each
// right after the one before, and where the last one ends; false when a
// frame cannot be read or runs past the file (the base is then not
// repaired). `order` shows how the chains lie in the file.
bool tile_frames(SquishState& s, int64_t size, Tiles& frames, uint64_t& end, FileOrder& order) {
    const uint32_t fhs = s.base.frameHeaderSize;
    const uint64_t file_end = static_cast<uint64_t>(size);
    // The frame headers are read in file order, in blocks read one after
    // the other into one buffer, each from the frame at hand on, and decoded
    // where they lie (nothing is written while they are read).
    constexpr uint32_t BLOCK = 0x40000;
    std::unique_ptr<uint8_t[]> block = std::make_unique_for_overwrite<uint8_t[]>(BLOCK);
    uint64_t start = 0;    // the block holds the bytes from start
    uint64_t held_end = 0; // up to here
    frames.reserve(expected_frames(s.base, size));
    uint64_t at = SQ_BASE_HEADER_SIZE;
    while (at + fhs <= file_end) {
        if (at + SQ_FRAME_HEADER_SIZE > held_end) {
            const uint64_t left = file_end - at;
            const uint32_t want = left < BLOCK ? static_cast<uint32_t>(left) : BLOCK;
            const int32_t n = mb_read_at(s.data, at, block.get(), want, MB_WAIT_TICKS);
            if (n < static_cast<int32_t>(SQ_FRAME_HEADER_SIZE)) return false;
            start = at;
            held_end = at + static_cast<uint32_t>(n);
        }
        if (!tile_frame(block.get() + (at - start), at, fhs, size, frames, order)) return false;
    }
    end = at;
    return true;
}

// ---- The frames tiled by the scan ----------------------------------------------

// Frame headers a scan's tiling reads on its own at most (a header that no
// block held whole: a free frame's across the end of a block, or one after
// the last block) before it gives up.
constexpr uint32_t OWN_READS_MAX = 64;

// Tiles the frames from `at` on whose headers start up to `stop` in block
// (the bytes of the file from start on, holding each of those headers
// whole), as tile_frame tiles each. False at an unsound frame.
bool tile_block(const uint8_t* block, uint64_t start, uint64_t stop, uint64_t& at_io, uint32_t fhs,
                int64_t size, Tiles& frames, FileOrder& order_io) {
    uint64_t at = at_io;
    FileOrder order = order_io;
    bool sound = true;
    if (at >= SQ_BASE_HEADER_SIZE && size >= 0) {
        // Each frame starts further on than the one before.
        while (at <= stop)
            if (!tile_frame<true>(block + (at - start), at, fhs, size, frames, order)) {
                sound = false;
                break;
            }
    } else {
        while (at <= stop)
            if (!tile_frame(block + (at - start), at, fhs, size, frames, order)) {
                sound = false;
                break;
            }
    }
    at_io = at;
    order_io = order;
    return sound;
}

// Tiles the frames whose headers the read-ahead block holds, from the next
// one on, as far as it holds them. A header that lies before the block
// (none held it whole) is read on its own, and so, with `finish`, is every
// header left after the last block. An unsound frame, a failed read or too
// many headers read on their own abandon the tiling.
void tiling_advance(SquishState& s, bool finish) {
    SquishTiling& t = s.scanTiling;
    if (!t.active) return;
    const MbReadWindow& w = s.window;
    const uint32_t fhs = t.headerSize;
    const int64_t size = t.size;
    // Frames start up to here: a header further on would run past the file.
    const uint64_t last = static_cast<uint64_t>(size) - fhs;
    uint64_t at = t.at;
    Tiles& frames = t.tiles;
    FileOrder order = t.order;
    bool sound = true;
    if (static_cast<uint64_t>(size) >= fhs) {
        for (;;) {
            if (w.on && w.room && w.held >= SQ_FRAME_HEADER_SIZE && at >= w.start) {
                const uint64_t held_last = w.start + w.held - SQ_FRAME_HEADER_SIZE;
                sound = tile_block(w.room.get(), w.start, held_last < last ? held_last : last, at,
                                   fhs, size, frames, order);
            }
            if (!sound || at > last) break;
            // In or after the block: a later block holds it.
            if (!finish && (w.held == 0 || at >= w.start)) break;
            uint8_t own[SQ_FRAME_HEADER_SIZE];
            if (++t.ownReads > OWN_READS_MAX ||
                mb_read_at(s.data, at, own, sizeof own, MB_WAIT_TICKS) !=
                    static_cast<int32_t>(sizeof own)) {
                sound = false;
                break;
            }
            sound = tile_frame(own, at, fhs, size, frames, order);
        }
    }
    if (!sound) {
        t = SquishTiling{};
        return;
    }
    t.at = at;
    t.order = order;
    if (at + fhs > static_cast<uint64_t>(size)) {
        t.active = false;
        t.done = true;
    }
}

// As tiling_advance without `finish`, at the first look at the message at
// offset, once its header is in the block: only when the tiling has not
// passed that message yet (the block then holds that header or lies past
// the next one to tile), so that a look within a block tiled already costs
// no call.
inline void tiling_step(SquishState& s, uint32_t offset) {
    const SquishTiling& t = s.scanTiling;
    if (t.active && offset >= t.at) tiling_advance(s, false);
}

// The read-ahead of the scan opens (its window holds no block yet): an armed
// tiling starts at the first frame.
void tiling_start(SquishState& s) {
    SquishTiling& t = s.scanTiling;
    if (!t.armed || t.active || t.done) return;
    t.armed = false;
    t.active = true;
    t.at = SQ_BASE_HEADER_SIZE;
    t.tiles.reserve(expected_frames(s.base, t.size));
}

// The read-ahead of the scan closes: the tiling finishes the frames after
// the last block, and is kept once it reached the end of the file.
void tiling_end(SquishState& s) {
    SquishTiling& t = s.scanTiling;
    tiling_advance(s, true);
    if (t.done) kept_tiling = std::move(t);
    t = SquishTiling{};
}

// Whether the tiling the last scan kept is of the data file as it is now:
// the file it was tiled from, unchanged since, of size bytes, its base
// header placing frames as it did. A tiling that is not is dropped.
bool kept_tiling_fits(SquishState& s, int64_t size) {
    if (kept_tiling.done && kept_tiling.size == size &&
        kept_tiling.headerSize == s.base.frameHeaderSize &&
        file_unchanged_since(s.data, kept_tiling.data))
        return true;
    kept_tiling = SquishTiling{};
    return false;
}

// Takes the kept tiling when the index file, whose version is
// index_version now, is unchanged since the scan too: the frames, their
// order and the tiled end. Either way the kept tiling is dropped.
bool take_kept_tiling(const FileVersion& index_version, Tiles& frames, uint64_t& end,
                      FileOrder& order) {
    SquishTiling t = std::move(kept_tiling);
    kept_tiling = SquishTiling{};
    if (!t.done || !file_version_unchanged(t.index, index_version)) return false;
    frames = std::move(t.tiles);
    end = t.at;
    order = t.order;
    return true;
}

// Where the offset of the index's first record lies in the list's block
// when the list holds records as stored in memory; null else.
const uint8_t* index_offsets(const RecordList* index) {
    return index && index->record_size == sizeof(SquishIndexRecord)
               ? index->data + offsetof(SquishIndexRecord, offset)
               : nullptr;
}

// The frame offset of index record n: straight from the list's block
// (offsets, as index_offsets gives it), else through index_at.
uint32_t listed_offset(const RecordList* index, const uint8_t* offsets, uint32_t n) {
    if (!offsets) return index_at(index, n).offset;
    uint32_t listed;
    std::memcpy(&listed, offsets + size_t{n} * sizeof(SquishIndexRecord), sizeof listed);
    return listed;
}

// Whether the chain from head, of frames of `type`, is doubly linked, ends
// at tail and holds `want` frames (when want is not null, the offsets of its
// index records).
bool chain_sound(const Tiles& frames, uint32_t head, uint32_t tail, uint16_t type,
                 const RecordList* want, size_t* length) {
    const uint32_t wanted = want ? list_count(want) : 0;
    const uint8_t* offsets = index_offsets(want);
    uint32_t prev = 0;
    size_t n = 0;
    size_t at = frames.size();
    for (uint32_t cur = head; cur != 0;) {
        // A chain often runs in file order: the frame after the last one is
        // looked at before the search.
        if (at + 1 < frames.size() && frames[at + 1].at == cur)
            ++at;
        else
            at = tile_pos(frames, cur);
        if (at == frames.size()) return false;
        const TileLinks& f = frames[at].f;
        if (f.type != type || f.prev != prev || n > frames.size()) return false;
        if (want) {
            if (n >= wanted) return false;
            if (listed_offset(want, offsets, static_cast<uint32_t>(n)) != cur) return false;
        }
        ++n;
        prev = cur;
        cur = f.next;
    }
    if (length) *length = n;
    return prev == tail && (!want || n == wanted);
}

// Whether the index lists the message frames in file order, `count` of
// them, and no more: what chain_sound asks of a chain that runs in file
// order.
bool index_lists_messages(const Tiles& frames, uint32_t count, const RecordList* index) {
    if (list_count(index) != count) return false;
    const uint8_t* offsets = index_offsets(index);
    if (offsets) {
        // Straight from the list's block, record after record; a message
        // frame past the last record is not listed (as a record of offset
        // 0 would not list it).
        const uint8_t* listed = offsets;
        const uint8_t* const end = offsets + size_t{count} * sizeof(SquishIndexRecord);
        for (const Tile& t : frames) {
            if (t.f.type != SQ_FRAME_MESSAGE) continue;
            if (listed == end) return false;
            uint32_t offset;
            std::memcpy(&offset, listed, sizeof offset);
            if (offset != t.at) return false;
            listed += sizeof(SquishIndexRecord);
        }
        return true;
    }
    uint32_t n = 0;
    for (const Tile& t : frames) {
        if (t.f.type != SQ_FRAME_MESSAGE) continue;
        if (listed_offset(index, offsets, n) != t.at) return false;
        ++n;
    }
    return true;
}

// What a run killed in the middle of a change left: frames written and
// linked (always first) that the base header and the index do not show yet,
// a frame freed or moved while its neighbours, the header or the index still
// show it where it was. The message chain is taken from the index (in chain
// order, saved after the frames): a record whose frame is no longer a
// message is dropped (killed), or follows the message that took its place
// (a frame linked between its neighbours); messages linked after the last
// one are added, numbered from the next UMSGID. The free chain is made of
// the free frames when it is not sound. Nothing is written to a sound base.
// Runs under the base lock. 0; -1 when a write fails.
int16_t repair(MsgArea& area) {
    SquishState* s = state_of(area);
    if (!s) return -1;
    int64_t size = data_size(*s);
    if (size < 0) return -1;
    Tiles frames;
    uint64_t tiled_end = 0;
    FileOrder order;
    SquishBaseHeader b = s->base;
    // The index as it is, every record the file holds.
    SysFile file;
    RecordList* index = nullptr;
    SquishBaseHeader all = b;
    all.numMsgs = 0xFFFFFFFFu;
    bool index_open = false;
    bool from_scan = false;
    if (kept_tiling_fits(*s, size)) {
        // The data file is as the scan tiled it: the index, read first,
        // shows by its version whether it is as the scan found it too.
        FileVersion index_version;
        if (sq_open_index(file, index, all, area.pathText, &index_version) != 0) {
            kept_tiling = SquishTiling{};
            return 0;
        }
        index_open = true;
        from_scan = take_kept_tiling(index_version, frames, tiled_end, order);
    }
    if (from_scan) {
        ++sq_check_counts.fromScan;
    } else {
        ++sq_check_counts.readWhole;
        if (!tile_frames(*s, size, frames, tiled_end, order)) {
            if (index_open) sq_close_index(file, index);
            return 0;
        }
    }
    if (!index_open && sq_open_index(file, index, all, area.pathText) != 0) return 0;
    size_t free_length = 0;
    // The chain must list the index's records, all that the header counts.
    const bool msgs_sound =
        list_count(index) == b.numMsgs && b.highMsg == b.numMsgs &&
        (order.walks_all(SQ_FRAME_MESSAGE, b.beginFrame)
             ? b.lastFrame == order.last[SQ_FRAME_MESSAGE] &&
                   index_lists_messages(frames, order.count[SQ_FRAME_MESSAGE], index)
             : chain_sound(frames, b.beginFrame, b.lastFrame, SQ_FRAME_MESSAGE, index, nullptr));
    bool free_sound;
    if (order.walks_all(SQ_FRAME_FREE, b.freeFrame)) {
        free_sound = b.lastFreeFrame == order.last[SQ_FRAME_FREE];
        free_length = order.count[SQ_FRAME_FREE];
    } else {
        free_sound =
            chain_sound(frames, b.freeFrame, b.lastFreeFrame, SQ_FRAME_FREE, nullptr, &free_length);
    }
    if (msgs_sound && free_sound) {
        // The frames as read show where the rewrites' frames lie.
        s->tiles = std::move(frames);
        s->tiledEnd = tiled_end;
        // The records read are the index the update loads.
        if (!s->index) {
            s->indexFile = std::move(file);
            s->index = index;
        } else {
            sq_close_index(file, index);
        }
        return 0;
    }

    std::vector<SquishIndexRecord> records;
    records.reserve(list_count(index));
    for (uint32_t i = 0; i < list_count(index); ++i)
        records.push_back(index_at(index, i));

    // The message chain.
    std::set<uint32_t> in_index;
    for (const SquishIndexRecord& r : records)
        in_index.insert(r.offset);
    auto is_msg = [&](uint32_t at) {
        const size_t i = tile_pos(frames, at);
        return i < frames.size() && frames[i].f.type == SQ_FRAME_MESSAGE;
    };
    std::vector<SquishIndexRecord> chain;
    std::set<uint32_t> taken;
    for (size_t i = 0; i < records.size(); ++i) {
        SquishIndexRecord r = records[i];
        if (taken.count(r.offset)) continue;
        if (!is_msg(r.offset)) {
            const uint32_t before = i > 0 ? records[i - 1].offset : 0;
            const uint32_t after = i + 1 < records.size() ? records[i + 1].offset : 0;
            uint32_t found = 0;
            for (const auto& [at, f] : frames)
                if (f.type == SQ_FRAME_MESSAGE && !in_index.count(at) && !taken.count(at) &&
                    f.prev == before && f.next == after)
                    found = at;
            if (!found) continue; // killed
            r.offset = found;
        }
        taken.insert(r.offset);
        chain.push_back(r);
    }
    uint32_t next_umsgid = b.nextUmsgid;
    for (const SquishIndexRecord& r : chain)
        if (r.umsgid >= next_umsgid) next_umsgid = r.umsgid + 1;
    for (;;) {
        const uint32_t last = chain.empty() ? 0 : chain.back().offset;
        uint32_t found = 0;
        for (const auto& [at, f] : frames)
            if (!found && f.type == SQ_FRAME_MESSAGE && !taken.count(at) && !in_index.count(at) &&
                f.prev == last)
                found = at;
        if (!found) break;
        uint8_t raw[SQ_MSG_HEADER_SIZE];
        SquishMsgHeader m;
        if (data_io(s->data, raw, found + b.frameHeaderSize, sizeof raw, 0) != 0) break;
        decode_message(raw, m);
        chain.push_back(index_record(m, found, next_umsgid++));
        taken.insert(found);
    }

    int16_t rc = 0;
    auto put = [&](uint32_t at, uint32_t prev, uint32_t next) {
        TileLinks& f = frames[tile_pos(frames, at)].f;
        if (f.prev == prev && f.next == next) return;
        f.prev = prev;
        f.next = next;
        // The header as tiled (read again: the pass changes only the links
        // of a frame, once), with its new links.
        SquishFrameHeader h;
        if (frame_io(s->data, h, at, 0) != 0) {
            rc = -1;
            return;
        }
        h.prev = prev;
        h.next = next;
        if (frame_io(s->data, h, at, 1) != 0) rc = -1;
    };
    for (size_t i = 0; i < chain.size(); ++i)
        put(chain[i].offset, i > 0 ? chain[i - 1].offset : 0,
            i + 1 < chain.size() ? chain[i + 1].offset : 0);
    b.beginFrame = chain.empty() ? 0 : chain.front().offset;
    b.lastFrame = chain.empty() ? 0 : chain.back().offset;
    b.numMsgs = b.highMsg = static_cast<uint32_t>(chain.size());
    b.nextUmsgid = next_umsgid;
    // The free chain: the free frames in file order, unless it is sound and
    // holds them all (a frame killed by the run left off it).
    size_t free_frames = 0;
    for (const auto& [at, f] : frames)
        if (f.type == SQ_FRAME_FREE) ++free_frames;
    if (!free_sound || free_frames != free_length) {
        std::vector<uint32_t> freed;
        for (const auto& [at, f] : frames)
            if (f.type == SQ_FRAME_FREE) freed.push_back(at);
        for (size_t i = 0; i < freed.size(); ++i)
            put(freed[i], i > 0 ? freed[i - 1] : 0, i + 1 < freed.size() ? freed[i + 1] : 0);
        b.freeFrame = freed.empty() ? 0 : freed.front();
        b.lastFreeFrame = freed.empty() ? 0 : freed.back();
    }
    if (!frames.empty() && tiled_end > b.endFrame) b.endFrame = static_cast<uint32_t>(tiled_end);
    // The index, then the header.
    list_free(index);
    index = list_create(sizeof(SquishIndexRecord), static_cast<uint32_t>(chain.size()) + 1);
    for (const SquishIndexRecord& r : chain)
        if (!index || list_insert(index, &r, LIST_END) != 0) rc = -1;
    if (rc == 0 && sq_save_index(file, index) != 0) rc = -1;
    file_commit(file);
    sq_close_index(file, index);
    file_commit(s->data);
    if (rc == 0 && sq_io_base_header(s->data, b, 1) != 0) rc = -1;
    file_commit(s->data);
    if (rc == 0) s->base = b;
    return rc;
}

int16_t load_index(MsgArea& area) {
    SquishState* s = state_of(area);
    if (!s) return -1;
    if (!s->index && sq_open_index(s->indexFile, s->index, s->base, area.pathText) != 0) return -1;
    s->indexAscending = index_ascending(s->index);
    s->indexChanged = false;
    return 0;
}

void unload_index(MsgArea& area) {
    SquishState* s = state_of(area);
    if (s) sq_close_index(s->indexFile, s->index);
}

int16_t save_index(MsgArea& area) {
    SquishState* s = state_of(area);
    if (!s) return -1;
    // The index loaded under the base lock is the file's until it changes.
    if (s->index && !s->indexChanged) return 0;
    if (sq_save_index(s->indexFile, s->index) != 0) return -1;
    s->indexChanged = false;
    return 0;
}

void end_update(MsgArea& area) {
    SquishState* s = state_of(area);
    if (!s) return;
    sq_io_base_header(s->data, s->base, 1);
    file_commit(s->data);
}

// Reads count bytes of a message at offset: from the read-ahead window
// while it is open, else from the file. 0; -5 seek failed; -4 error; -2
// short read.
int16_t message_io(SquishState& s, void* buffer, uint32_t offset, uint32_t count) {
    if (!s.window.on) return data_io(s.data, buffer, offset, count, 0);
    int32_t n = mb_window_read(s.data, s.window, offset, buffer, count);
    if (n < 0) return -4;
    return static_cast<uint32_t>(n) < count ? -2 : 0;
}

// The frame and message headers of the message at offset, read in one go
// and checked as read_checked_frame checks a message frame. 0; -1.
int16_t read_message_headers(SquishState& s, uint32_t offset, SquishMsgState& m) {
    const uint32_t fhs = s.base.frameHeaderSize;
    // A base header never read places no frame.
    if (fhs < SQ_FRAME_HEADER_SIZE || fhs > SQ_FRAME_HEADER_MAX) return -1;
    int64_t size = s.window.on ? 0 : file_size(s.data);
    if (!s.window.on && !frame_inside(offset, fhs, 0, size)) return -1;
    // A sound message frame holds its message header whole: fewer bytes
    // than that in the file make no message.
    uint8_t raw[SQ_FRAME_HEADER_MAX + SQ_MSG_HEADER_SIZE];
    const uint8_t* bytes = raw;
    static_assert(sizeof raw <= MB_WINDOW_MAX);
    if (s.window.on) {
        // Straight from the block.
        int32_t n = mb_window_view(s.data, s.window, offset, fhs + SQ_MSG_HEADER_SIZE, bytes);
        if (n < 0 || static_cast<uint32_t>(n) < fhs + SQ_MSG_HEADER_SIZE) return -1;
    } else if (message_io(s, raw, offset, fhs + SQ_MSG_HEADER_SIZE) != 0) {
        return -1;
    }
    decode_frame(bytes, m.frame);
    // The size the bytes were read at, as far as the frame needs it.
    if (s.window.on) size = mb_window_size(s.data, s.window, frame_end(offset, fhs, m.frame));
    if (!message_frame_sound(m.frame, offset, s.base, size)) return -1;
    decode_message(bytes + fhs, m.msg);
    return 0;
}

// The first look at the message at loc: its frame header checked as
// open_msg checks it, its destination and its control information and
// text viewed in the read-ahead block where read_text views them, nothing
// else decoded. True whenever the block cannot show them as read_text
// would read them.
bool may_be_for(MsgArea& area, const MsgLocator& loc, const NodeAddress& node) {
    SquishState* s = state_of(area);
    if (!s || !s->window.on || loc.offset > OFFSET_LIMIT) return true;
    const uint32_t fhs = s->base.frameHeaderSize;
    if (fhs < SQ_FRAME_HEADER_SIZE || fhs > SQ_FRAME_HEADER_MAX) return true;
    const uint8_t* bytes =
        mb_window_bytes(s->data, s->window, loc.offset, fhs + SQ_MSG_HEADER_SIZE);
    // The frames the block holds (this one's header among them) are tiled
    // before a later read replaces it. A block read for the text holds the
    // next message's header, or the next look reads one that does: the
    // headers it holds are tiled then.
    tiling_step(*s, loc.offset);
    if (!bytes) return true;
    // Only the fields the checks read, each as decode_frame decodes it.
    SquishFrameHeader f{};
    f.id = le_get32(bytes + FH_ID);
    f.frameLength = le_get32(bytes + FH_FRAME_LENGTH);
    f.msgLength = le_get32(bytes + FH_MSG_LENGTH);
    f.ctrlLength = le_get32(bytes + FH_CTRL_LENGTH);
    f.type = le_get16(bytes + FH_TYPE);
    const int64_t size = mb_window_size(s->data, s->window, frame_end(loc.offset, fhs, f));
    if (!sq_message_frame_sound(f, loc.offset, fhs, size)) return true;
    SquishAddress dest;
    decode_address(bytes + fhs + MH_DEST, dest);
    const uint32_t clen = f.ctrlLength;
    const uint32_t tlen = f.msgLength - SQ_MSG_HEADER_SIZE - clen;
    if (clen + tlen > MB_WINDOW_MAX) return true;
    const uint64_t at = uint64_t{loc.offset} + fhs + SQ_MSG_HEADER_SIZE;
    const uint8_t* head = bytes;
    bytes = mb_window_at(s->window, at, clen + tlen);
    if (!bytes) {
        bytes = frame_rest(*s, loc.offset, head, fhs + SQ_MSG_HEADER_SIZE, at, clen + tlen);
        if (!bytes) return true;
    }
    const NodeAddress stored{dest.zone, dest.net, dest.node, dest.point, NO_DOMAIN};
    if (hdr_first_look(bytes, clen, reinterpret_cast<const char*>(bytes) + clen, tlen, true, stored,
                       node) == LOOK_NOT_NODE)
        return false;
    if (kept_reads.stage == MB_KEPT_KEEPING)
        keep_frame(*s, loc.offset, fhs + SQ_MSG_HEADER_SIZE, at, clen + tlen);
    return true;
}

// Reads the frame and message headers at the locator's offset and converts
// them. 0; -1 when the frame is no sound message frame inside the file.
int16_t open_msg(MsgHandle& handle, const MsgLocator& loc) {
    SquishState* s = state_of(*handle.area);
    if (!s || loc.offset > OFFSET_LIMIT) return -1;
    handle.position = static_cast<int32_t>(loc.offset);
    handle.umsgid = loc.umsgid;
    SquishMsgState& m = handle.squish;
    if (read_message_headers(*s, loc.offset, m) != 0) {
        // A block read earlier may show the frame as it was then: the file
        // decides.
        if (!s->window.on) return -1;
        mb_window_drop(s->window);
        if (read_message_headers(*s, loc.offset, m) != 0) return -1;
    }

    MsgHeader& h = handle.header;
    h.attr = static_cast<uint16_t>(m.msg.attr);
    if (!(m.msg.attr & SQ_ATTR_SCANNED)) h.status |= MSG_PEND;
    if (m.msg.attr & SQ_ATTR_LOCKED) h.status |= MSG_LOK;
    h.orig.zone = m.msg.orig.zone;
    h.orig.net = m.msg.orig.net;
    h.orig.node = m.msg.orig.node;
    h.orig.point = m.msg.orig.point;
    h.dest.zone = m.msg.dest.zone;
    h.dest.net = m.msg.dest.net;
    h.dest.node = m.msg.dest.node;
    h.dest.point = m.msg.dest.point;
    h.orig.domain = h.dest.domain = NO_DOMAIN;
    h.origNet = m.msg.orig.net;
    h.origNode = m.msg.orig.node;
    h.destNet = m.msg.dest.net;
    h.destNode = m.msg.dest.node;
    h.dateWritten.date = m.msg.writtenDate;
    h.dateWritten.time = m.msg.writtenTime;
    h.dateArrived.date = m.msg.arrivedDate;
    h.dateArrived.time = m.msg.arrivedTime;
    copy_field(h.fromName, sizeof h.fromName, m.msg.from, sizeof m.msg.from);
    copy_field(h.toName, sizeof h.toName, m.msg.to, sizeof m.msg.to);
    copy_field(h.subject, sizeof h.subject, m.msg.subject, sizeof m.msg.subject);
    copy_field(h.dateText, sizeof h.dateText, m.msg.dateText, sizeof m.msg.dateText);
    return 0;
}

// The control lines, then the stored text, normalised. 0; -1 memory short;
// a data read code.
int16_t read_text(MsgHandle& handle, MsgTextBuffer* lent) {
    SquishState* s = state_of(*handle.area);
    if (!s) return -1;
    const SquishFrameHeader& f = handle.squish.frame;
    const uint32_t data = static_cast<uint32_t>(handle.position) + s->base.frameHeaderSize;
    // The lengths were checked against the file when the message was opened.
    const uint32_t clen = f.ctrlLength;
    const uint32_t tlen = f.msgLength - SQ_MSG_HEADER_SIZE - clen;
    const uint64_t room = 2ull * clen + tlen + 16;
    if (room > OFFSET_LIMIT || room / 16 + 1 > mem_avail_paragraphs()) {
        last_error = SYS_ERR_NO_MEMORY;
        return -1;
    }
    const uint32_t size = static_cast<uint32_t>(text_control_room(clen) + tlen + 1);
    const uint32_t at = data + SQ_MSG_HEADER_SIZE;
    uint32_t capacity = 0;
    char* buffer = nullptr;
    uint32_t lines = 0;
    const uint8_t* both = nullptr;
    if (s->window.on && clen + tlen <= MB_WINDOW_MAX) {
        // Both parts at once, straight from the block.
        int32_t n = mb_window_view(s->data, s->window, at, clen + tlen, both);
        if (n < 0) return -4;
        if (static_cast<uint32_t>(n) < clen + tlen) return -2;
        buffer = mb_text_room(lent, size, capacity);
        lines = text_control_lines(both, clen, buffer);
        if (tlen) std::memcpy(buffer + lines, both + clen, tlen);
    } else {
        std::vector<uint8_t> ctrl(clen);
        if (clen) {
            int16_t rc = message_io(*s, ctrl.data(), at, clen);
            if (rc != 0) return rc;
        }
        buffer = mb_text_room(lent, size, capacity);
        lines = text_control_lines(ctrl.data(), clen, buffer);
        if (tlen) {
            int16_t rc = message_io(*s, buffer + lines, at + clen, tlen);
            if (rc != 0) {
                mb_text_drop(lent, buffer);
                return rc;
            }
        }
    }
    buffer[lines + tlen] = 0;
    uint32_t length = text_normalise(buffer, lines + tlen, capacity);
    mb_text_set(handle, lent, buffer, capacity, length);
    return 0;
}

int16_t create_msg(MsgHandle& handle) {
    handle.position = 0;
    handle.umsgid = 0;
    handle.squish = SquishMsgState();
    return 0;
}

// The header converted into the stored message header.
void store_header(MsgHandle& handle) {
    const MsgHeader& h = handle.header;
    SquishMsgHeader& m = handle.squish.msg;
    m.attr = h.attr;
    if (h.status & MSG_LOK) m.attr |= SQ_ATTR_LOCKED;
    if (!(h.status & (MSG_PEND | MSG_PEND2))) m.attr |= SQ_ATTR_SCANNED;
    m.orig = SquishAddress{h.orig.zone, h.orig.net, h.orig.node, h.orig.point};
    m.dest = SquishAddress{h.dest.zone, h.dest.net, h.dest.node, h.dest.point};
    m.writtenDate = h.dateWritten.date;
    m.writtenTime = h.dateWritten.time;
    m.arrivedDate = h.dateArrived.date;
    m.arrivedTime = h.dateArrived.time;
    copy_field(m.from, sizeof m.from, h.fromName, sizeof h.fromName);
    copy_field(m.to, sizeof m.to, h.toName, sizeof h.toName);
    copy_field(m.subject, sizeof m.subject, h.subject, sizeof h.subject);
    if (h.status & MSG_STAMP)
        std::memset(m.dateText, 0, sizeof m.dateText);
    else
        copy_field(m.dateText, sizeof m.dateText, h.dateText, sizeof h.dateText);
    if (h.status & MSG_ZONEGATE) {
        m.dest.zone = h.orig.zone;
        m.dest.net = h.orig.zone;
        m.dest.node = h.dest.zone;
    }
}

// The length of the message frame at `at` as the check under the base lock
// tiled it; false when it found no message frame there.
bool tiled_length(const SquishState& s, uint32_t at, uint32_t& length) {
    const size_t i = tile_pos(s.tiles, at);
    if (i == s.tiles.size() || s.tiles[i].f.type != SQ_FRAME_MESSAGE) return false;
    const uint64_t end = i + 1 < s.tiles.size() ? s.tiles[i + 1].at : s.tiledEnd;
    const uint64_t data = uint64_t{at} + s.base.frameHeaderSize;
    if (end < data + SQ_MSG_HEADER_SIZE) return false;
    length = static_cast<uint32_t>(end - data);
    return true;
}

// The first position below n where a and b differ, or n; eight bytes are
// compared at a time.
size_t first_difference(const uint8_t* a, const uint8_t* b, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x;
        uint64_t y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) break;
    }
    while (i < n && a[i] == b[i])
        ++i;
    return i;
}

// The end of the last difference of a and b at or above `from` below n
// (one past it), or `from` when the bytes agree there.
size_t last_difference(const uint8_t* a, const uint8_t* b, size_t from, size_t n) {
    size_t i = n;
    // Four words at a time while they agree (a rewrite in place changes a
    // few bytes near the frame's start), then word by word.
    for (; i >= from + 32; i -= 32) {
        uint64_t x[4];
        uint64_t y[4];
        std::memcpy(x, a + i - 32, 32);
        std::memcpy(y, b + i - 32, 32);
        if (((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) != 0) break;
    }
    for (; i >= from + 8; i -= 8) {
        uint64_t x;
        uint64_t y;
        std::memcpy(&x, a + i - 8, 8);
        std::memcpy(&y, b + i - 8, 8);
        if (x != y) break;
    }
    while (i > from && a[i - 1] == b[i - 1])
        --i;
    return i;
}

// Where the leading control lines of a text of tl bytes end, as the
// control information takes them: each line up to its CR or a NUL, the CR
// (not taken) ending it and the NUL all that follow; `crs` gets how many
// ended with a CR. The information is the bytes before that point without
// those CRs (the lines hold no other CR).
uint32_t control_end(const char* text, uint32_t tl, uint32_t& crs) {
    static constexpr ByteStops LINE_ENDS{'\r', 0x00};
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    uint32_t pos = 0;
    crs = 0;
    while (pos < tl && text[pos] == CTRL_A) {
        const uint32_t end = byte_next_stop(bytes, pos, tl, LINE_ENDS);
        const bool cr = end < tl && text[end] == '\r';
        crs += cr;
        pos = cr ? end + 1 : end;
    }
    return pos;
}

// write_header without the lock taken before the message was read, which
// it takes over when it locks the same range.
int16_t write_frame(SquishState* s, MsgHandle& handle) {
    const MsgHeader& h = handle.header;

    // The leading control lines become the control information (without
    // their CRs, one NUL after them); the rest is the stored text.
    const char* text = h.text;
    const uint32_t tl = text && h.textLength ? h.textLength : 0;
    uint32_t crs = 0;
    const uint32_t pos = control_end(text, tl, crs);
    const uint64_t ctrl_size = uint64_t{pos} - crs + 1;
    const char* stored_text = tl ? text + pos : "";
    const uint64_t stored_len = tl ? tl - pos : 1;
    const uint64_t msg_len = SQ_MSG_HEADER_SIZE + ctrl_size + stored_len;
    if (msg_len > OFFSET_LIMIT) return sys_fail(SYS_ERR_INVALID_PARAMETER);
    const auto need = static_cast<uint32_t>(msg_len);

    // The message as read for this rewrite, when it was; no other write
    // uses it. Its block goes back to the state, empty, for the next one.
    std::vector<uint8_t> stored;
    const uint32_t stored_at = s->storedAt;
    stored.swap(s->stored);
    struct GiveBack {
        std::vector<uint8_t>& from;
        std::vector<uint8_t>& to;
        ~GiveBack() {
            from.clear();
            if (to.empty()) to.swap(from);
        }
    } give_back{stored, s->stored};
    int64_t size = data_size(*s);
    if (size < 0) return -4;
    SquishBaseHeader b = s->base;
    FrameEdit e{s->data, s->base, size};
    uint32_t target = 0;
    uint32_t umsgid = handle.umsgid;
    int16_t rc = 0;
    if (handle.position > 0) {
        const auto old = static_cast<uint32_t>(handle.position);
        if (stored_at != old || stored.size() < SQ_FRAME_HEADER_SIZE) stored.clear();
        // The frame header read for the rewrite is the one on the file:
        // nothing was written since, under the base lock.
        SquishFrameHeader* o = stored.empty() ? e.get(old, SQ_FRAME_MESSAGE)
                                              : e.get_read(old, SQ_FRAME_MESSAGE, stored.data());
        if (!o) return e.rc;
        if (o->frameLength >= need) {
            target = old;
        } else {
            rc = plan_new_frame(e, b, need, target);
            if (rc == 0) rc = plan_unlink(e, b, old, target);
            if (rc == 0) rc = plan_free_append(e, b, old);
        }
    } else {
        stored.clear();
        rc = plan_new_frame(e, b, need, target);
        SquishFrameHeader* t = rc == 0 ? e.get(target, SQ_FRAME_MESSAGE) : nullptr;
        if (rc == 0 && !t) rc = e.rc;
        if (rc == 0) {
            t->prev = b.lastFrame;
            t->next = 0;
            if (b.lastFrame == target) {
                rc = -7;
            } else if (b.lastFrame) {
                SquishFrameHeader* last = e.get(b.lastFrame, SQ_FRAME_MESSAGE);
                if (!last)
                    rc = e.rc;
                else if (last->next != 0)
                    rc = -7;
                else
                    last->next = target;
            } else {
                b.beginFrame = target;
            }
            b.lastFrame = target;
            umsgid = b.nextUmsgid++;
            ++b.numMsgs;
            ++b.highMsg;
        }
    }
    if (rc != 0) return rc;

    SquishFrameHeader* t = e.get(target, SQ_FRAME_MESSAGE);
    if (!t) return e.rc;
    t->id = SQ_FRAME_ID;
    t->msgLength = need;
    t->ctrlLength = static_cast<uint32_t>(ctrl_size);
    const uint32_t lock_length = t->frameLength;
    // The lock taken before the message was read, when it is this one: the
    // bytes read since are those on the file while it holds.
    bool read_locked = false;
    if ((s->frameLockHeld || s->frameLockFailed) && s->frameLockAt == target &&
        s->frameLockLength == lock_length) {
        const bool failed = s->frameLockFailed;
        s->frameLockHeld = false;
        s->frameLockFailed = false;
        if (failed) return -1;
        read_locked = true;
    } else {
        drop_frame_lock(*s);
        if (mb_lock_wait(s->data, target, lock_length, MB_WAIT_TICKS) != 0) return -1;
    }

    // The frame: its header, zeros up to the base's frame header size, the
    // message header, the control information and the text.
    const uint32_t fhs = b.frameHeaderSize;
    const size_t frame_size = fhs + static_cast<size_t>(need);
    // Every byte is written below: the encoders write their headers whole.
    std::unique_ptr<uint8_t[]> frame_bytes(new uint8_t[frame_size]);
    uint8_t* const frame = frame_bytes.get();
    encode_frame(*t, frame);
    if (fhs > SQ_FRAME_HEADER_SIZE)
        std::memset(frame + SQ_FRAME_HEADER_SIZE, 0, fhs - SQ_FRAME_HEADER_SIZE);
    encode_message(handle.squish.msg, frame + fhs);
    uint8_t* out = frame + fhs + SQ_MSG_HEADER_SIZE;
    for (uint32_t at = 0; at < pos;) {
        const void* cr = std::memchr(text + at, '\r', pos - at);
        const uint32_t stop = cr ? static_cast<uint32_t>(static_cast<const char*>(cr) - text) : pos;
        std::memcpy(out, text + at, stop - at);
        out += stop - at;
        at = stop + 1;
    }
    *out++ = 0;
    std::memcpy(out, stored_text, stored_len);
    bool fresh = false;
    for (size_t i = 0; i < e.slots.size(); ++i)
        if (e.slots[i].offset == target && e.slots[i].fresh) fresh = true;
    // A message opened for its rewrite and written in place: the frame's
    // bytes as read under its lock (again now, unless they were read while
    // it held), and only those that differ (for a mark, the attributes
    // alone) are written, which leaves the frame as the write of all its
    // bytes leaves it.
    bool whole = true;
    if (target == static_cast<uint32_t>(handle.position) && !stored.empty() &&
        frame_size <= MB_WINDOW_MAX) {
        const bool held = read_locked && stored.size() >= frame_size;
        stored.resize(frame_size);
        if (held || mb_read_at(s->data, target, stored.data(), static_cast<uint32_t>(stored.size()),
                               MB_WAIT_TICKS) == static_cast<int32_t>(stored.size())) {
            whole = false;
            const size_t first = first_difference(frame, stored.data(), frame_size);
            const size_t last = last_difference(frame, stored.data(), first, frame_size);
            if (first < last && mb_write_at(s->data, uint64_t(target) + first, frame + first,
                                            static_cast<uint32_t>(last - first), MB_WAIT_TICKS) < 0)
                rc = -4;
        }
    }
    if (whole) rc = data_io(s->data, frame, target, static_cast<uint32_t>(frame_size), 1);
    if (rc == 0) mb_wrote(s->data, s->writes);
    // A frame added at the end made the file longer.
    if (fresh) s->lockedSize = -1;
    if (rc == 0) {
        rc = e.write(target);
        if (rc != 0) {
            // The frame taken from the free chain is free again.
            for (size_t i = 0; i < e.slots.size(); ++i)
                if (e.slots[i].offset == target && !e.slots[i].fresh) {
                    SquishFrameHeader was = e.slots[i].was;
                    frame_io(s->data, was, target, 1);
                }
        }
    }
    mb_unlock_range(s->data, target, lock_length);
    if (rc != 0) return rc;
    s->base = b;
    handle.position = static_cast<int32_t>(target);
    handle.umsgid = umsgid;
    handle.squish.frame = *t;
    return 0;
}

// Writes the message: in place when its frame has room, else in a free
// frame strictly larger or at the end of the data. The frame is locked
// before anything is written, and the chains and counts change only once
// the frame is written. 0; -1 lock or base failure; a frame or data code.
int16_t write_header(MsgHandle& handle) {
    SquishState* s = state_of(*handle.area);
    if (!s) return -1;
    int16_t rc = write_frame(s, handle);
    // A lock taken for a read and not for this write.
    drop_frame_lock(*s);
    return rc;
}

// A handle closed without the write its read was locked for.
void close_msg(MsgHandle& handle) {
    SquishState* s = handle.area ? state_of(*handle.area) : nullptr;
    if (s) drop_frame_lock(*s);
}

void read_ahead(MsgArea& area, int on) {
    SquishState* s = state_of(area);
    if (!s) return;
    // The scan's tiling ends with the last block and starts with none.
    if (!on) tiling_end(*s);
    mb_window_set(s->window, on);
    if (on) tiling_start(*s);
    kept_reads_window(*s, area.pathText, on);
}

// The message at loc read into a block of the read-ahead window of its own:
// the first MB_WINDOW_MIN bytes, or its whole frame when that is longer (up
// to the window's largest block). A block that cannot be read leaves the
// window empty, to read as it reads. Under the base lock, a message frame
// the check tiled is locked first, with the range its rewrite in place
// locks (the frame as tiled: no frame changes its length without that
// lock), so that the rewrite need not read it again.
void stored_block(MsgArea& area, const MsgLocator* loc) {
    SquishState* s = state_of(area);
    if (!s) return;
    MbReadWindow& w = s->window;
    if (!loc) {
        // A block from the message's offset holds it as stored; its frame
        // is all the rewrite compares.
        uint32_t held = 0;
        const uint8_t* block = mb_window_block(w, s->storedAt, held);
        const uint32_t fhs = s->base.frameHeaderSize;
        if (block && held >= SQ_FRAME_HEADER_SIZE && fhs >= SQ_FRAME_HEADER_SIZE) {
            SquishFrameHeader f;
            decode_frame(block, f);
            const uint64_t whole = uint64_t{fhs} + f.frameLength;
            if (whole < held) held = static_cast<uint32_t>(whole);
        }
        s->stored.assign(block, block + held);
        mb_window_set(w, 0);
        return;
    }
    drop_frame_lock(*s);
    mb_window_set(w, 1);
    s->stored.clear();
    s->storedAt = loc->offset;
    const int64_t size = data_size(*s);
    if (size < 0 || loc->offset >= static_cast<uint64_t>(size)) {
        mb_window_drop(w);
        return;
    }
    uint32_t length = 0;
    if (s->baseLocked && tiled_length(*s, loc->offset, length)) {
        s->frameLockAt = loc->offset;
        s->frameLockLength = length;
        if (mb_lock_wait(s->data, loc->offset, length, MB_WAIT_TICKS) == 0)
            s->frameLockHeld = true;
        else
            s->frameLockFailed = true;
    }
    const uint64_t left = static_cast<uint64_t>(size) - loc->offset;
    uint32_t want = left < MB_WINDOW_MIN ? static_cast<uint32_t>(left) : MB_WINDOW_MIN;
    int32_t n = mb_window_fill(s->data, w, loc->offset, want, size);
    uint32_t held = 0;
    const uint8_t* block = mb_window_block(w, loc->offset, held);
    const uint32_t fhs = s->base.frameHeaderSize;
    if (block && n >= static_cast<int32_t>(SQ_FRAME_HEADER_SIZE) && fhs >= SQ_FRAME_HEADER_SIZE) {
        SquishFrameHeader f;
        decode_frame(block, f);
        const uint64_t whole = uint64_t(fhs) + f.frameLength;
        if (whole > static_cast<uint64_t>(n) && whole <= MB_WINDOW_MAX && whole <= left)
            mb_window_fill(s->data, w, loc->offset, static_cast<uint32_t>(whole), size);
    }
}

int16_t delete_msg(MsgArea& area, const MsgLocator& loc) {
    SquishState* s = state_of(area);
    if (!s) return -7;
    return delete_frame(*s, loc.offset) != 0 ? -7 : 0;
}

void update_index(MsgArea& area, const MsgHandle* handle, const MsgLocator& loc, int add) {
    SquishState* s = state_of(area);
    if (!s || !s->index) return;
    if (add) {
        if (!handle) return;
        SquishIndexRecord r = index_record(handle->squish.msg, loc.offset, loc.umsgid);
        const uint32_t n = list_count(s->index);
        if (n > 0 && index_at(s->index, n - 1).umsgid >= r.umsgid) s->indexAscending = false;
        s->indexChanged = true;
        list_insert(s->index, &r, LIST_END);
        return;
    }
    SquishIndexRecord found;
    if (index_lookup(*s, found, loc.umsgid) < 0) return;
    if (!handle) {
        s->indexChanged = true;
        list_remove(s->index);
        return;
    }
    SquishIndexRecord r = index_record(handle->squish.msg, loc.offset, loc.umsgid);
    if (r.offset == found.offset && r.umsgid == found.umsgid && r.hash == found.hash) return;
    s->indexChanged = true;
    list_replace(s->index, &r);
}

// Removes the message list's record of this UMSGID; the cursor is left on
// the record that followed it.
void remove_listed(RecordList* messages, uint32_t umsgid) {
    if (list_find(messages, offsetof(MsgLocator, umsgid), &umsgid, sizeof umsgid, nullptr) >= 0)
        list_remove(messages);
}

// The purge of a base with a message limit: past the messages to skip, the
// oldest messages are killed until the count is within the limit. A frame
// that cannot be killed ends it.
void purge(MsgArea& area, MsgHandle&, const MsgLocator&, int) {
    SquishState* s = state_of(area);
    if (!s || !s->index || s->base.maxMsgs == 0) return;
    RecordList* messages = area.messages;
    bool remembered = false;
    uint32_t keep = 0;
    MsgLocator current;
    if (messages && messages->cursor < messages->count &&
        list_move(messages, &current, LIST_CURRENT) == 0) {
        remembered = true;
        keep = current.umsgid;
    }
    // The cursor on the first record past those to skip; a removal leaves
    // it on the record that followed.
    SquishIndexRecord r;
    if (list_move(s->index, &r, LIST_FIRST) != 0) return;
    for (uint32_t i = 0; i < s->base.skipMsgs; ++i)
        if (list_move(s->index, &r, LIST_NEXT) != 0) return;
    bool killed = false;
    while (s->base.numMsgs > s->base.maxMsgs && list_move(s->index, &r, LIST_CURRENT) == 0) {
        if (delete_frame(*s, r.offset) != 0) break;
        killed = true;
        if (messages) {
            remove_listed(messages, r.umsgid);
            if (remembered && keep == r.umsgid) {
                MsgLocator next;
                if (list_move(messages, &next, LIST_CURRENT) == 0)
                    keep = next.umsgid;
                else
                    remembered = false;
            }
        }
        s->indexChanged = true;
        list_remove(s->index);
    }
    if (killed && messages && remembered) {
        uint32_t n = list_count(messages);
        MsgLocator loc;
        for (uint32_t i = 0; i < n; ++i) {
            list_move(messages, &loc, i == 0 ? LIST_FIRST : LIST_NEXT);
            if (loc.umsgid == keep) break;
        }
    }
}

} // namespace

SquishCheckCounts sq_check_counts;

const SquishTiling* sq_kept_tiling() {
    return kept_tiling.done ? &kept_tiling : nullptr;
}

bool sq_tile_data(MsgArea& area, std::vector<SquishTile>& tiles, uint64_t& end,
                  SquishFileOrder& order) {
    SquishState* s = state_of(area);
    if (!s) return false;
    const int64_t size = file_size(s->data);
    tiles.clear();
    order = SquishFileOrder{};
    end = 0;
    return size >= 0 && tile_frames(*s, size, tiles, end, order);
}

const MbBackend SQUISH_BACKEND = {
    .open_area = open_area,
    .close_area = close_area,
    .scan_area = scan_area,
    .list_area = list_area,
    .lock_base = lock_base,
    .load_index = load_index,
    .unload_index = unload_index,
    .save_index = save_index,
    .open_toidx = nullptr,
    .close_toidx = nullptr,
    .end_update = end_update,
    .init_msg = nullptr, // the interface resets the handle's records
    .open_msg = open_msg,
    .read_text = read_text,
    .close_msg = close_msg,
    .create_msg = create_msg,
    .reopen_msg = nullptr,
    .store_header = store_header,
    .write_header = write_header,
    .write_open = nullptr,
    .write_close = nullptr,
    .after_write = purge,
    .delete_msg = delete_msg,
    .update_index = update_index,
    .mark_toidx = nullptr,
    .repair = repair,
    .stored_block = stored_block,
    .read_ahead = read_ahead,
    .may_be_for = may_be_for,
};
