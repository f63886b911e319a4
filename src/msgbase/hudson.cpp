// The Hudson back-end: the netmail area as one board of a shared base.
#include "msgbase/hudson.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "container/le.h"
#include "container/memory.h"
#include "container/record_list.h"
#include "message/header.h"
#include "msgbase/backend.h"
#include "msgbase/msgbase.h"
#include "msgbase/share.h"
#include "sys/ascii.h"
#include "sys/clock.h"
#include "sys/error.h"

namespace {

// MSGINFO.BBS, in file order.
constexpr size_t INFO_LOWEST = 0;
constexpr size_t INFO_HIGHEST = 2;
constexpr size_t INFO_TOTAL = 4;
constexpr size_t INFO_ACTIVE = 6; // 200 counters of 16 bits
static_assert(INFO_ACTIVE + 2 * HUD_BOARDS == HUD_INFO_SIZE);

// MSGIDX.BBS record, in file order.
constexpr size_t INDEX_NUMBER = 0;
constexpr size_t INDEX_BOARD = 2;
static_assert(INDEX_BOARD + 1 == HUD_INDEX_SIZE);

// MSGHDR.BBS record, in file order.
constexpr size_t HDR_NUMBER = 0;
constexpr size_t HDR_PREV_REPLY = 2;
constexpr size_t HDR_NEXT_REPLY = 4;
constexpr size_t HDR_TIMES_READ = 6;
constexpr size_t HDR_START_BLOCK = 8;
constexpr size_t HDR_BLOCKS = 10;
constexpr size_t HDR_DEST_NET = 12;
constexpr size_t HDR_DEST_NODE = 14;
constexpr size_t HDR_ORIG_NET = 16;
constexpr size_t HDR_ORIG_NODE = 18;
constexpr size_t HDR_DEST_ZONE = 20;
constexpr size_t HDR_ORIG_ZONE = 21;
constexpr size_t HDR_COST = 22;
constexpr size_t HDR_MSG_ATTR = 24;
constexpr size_t HDR_NET_ATTR = 25;
constexpr size_t HDR_BOARD = 26;
constexpr size_t HDR_POST_TIME = 27; // string of 5
constexpr size_t HDR_POST_DATE = 33; // string of 8
constexpr size_t HDR_TO = 42;        // string of 35
constexpr size_t HDR_FROM = 78;      // string of 35
constexpr size_t HDR_SUBJECT = 114;  // string of 72
static_assert(HDR_SUBJECT + 73 == HUD_HEADER_SIZE);

// MSGTOIDX.BBS: one string of 35.
constexpr const char* TOIDX_RECEIVED = "* Received *";
constexpr const char* TOIDX_DELETED = "* Deleted *";

constexpr const char* INFO_NAME = "MSGINFO.BBS";
constexpr const char* HEADER_NAME = "MSGHDR.BBS";
constexpr const char* TEXT_NAME = "MSGTXT.BBS";
constexpr const char* INDEX_NAME = "MSGIDX.BBS";
constexpr const char* TOIDX_NAME = "MSGTOIDX.BBS";
constexpr const char* NETMAIL_LIST_NAME = "netmail.bbs";

constexpr uint16_t DELETED_NUMBER = 0xFFFF; // -1
constexpr uint32_t INDEX_ROOM = 16;

template <unsigned N> void get_string(const uint8_t* image, HudsonString<N>& s) {
    s.length = image[0];
    std::memcpy(s.chars, image + 1, N);
}

template <unsigned N> void put_string(const HudsonString<N>& s, uint8_t* image) {
    image[0] = s.length;
    std::memcpy(image + 1, s.chars, N);
}

// Characters of a stored string, at most `most` and never past its field.
template <unsigned N> size_t string_size(const HudsonString<N>& s, size_t most = N) {
    size_t n = s.length < N ? s.length : N;
    return n < most ? n : most;
}

// Sets a stored string to the first `size` characters of text; a string that
// holds them already is left byte for byte as it is.
template <unsigned N> void set_string(HudsonString<N>& s, const char* text, size_t size) {
    if (size > N) size = N;
    if (string_size(s) == size && std::memcmp(s.chars, text, size) == 0) return;
    s = HudsonString<N>{};
    s.length = static_cast<uint8_t>(size);
    std::memcpy(s.chars, text, size);
}

// Copies a stored string into a NUL-terminated header field of S bytes, the
// bytes after it zero. Every copy and clearing is of fixed size (no string
// instruction of variable length for a field of a few dozen bytes): the
// characters go into a block of twice the field, S zeros over it from the
// string's end, and the field is the block's start.
template <unsigned N, size_t S> void string_to_field(const HudsonString<N>& s, char (&field)[S]) {
    constexpr size_t copied = N < S - 1 ? N : S - 1;
    char block[2 * S];
    std::memcpy(block, s.chars, copied);
    std::memset(block + string_size(s, S - 1), 0, S);
    std::memcpy(field, block, S);
}

// A header field into a stored string of at most N characters, unless the
// field is just the stored string cut to what the field holds: then the
// stored string stays whole.
template <unsigned N> void field_to_string(HudsonString<N>& s, const char* field, size_t size) {
    size_t n = strnlen(field, size);
    size_t held = string_size(s, size - 1);
    if (n == held && std::memcmp(field, s.chars, n) == 0) return;
    set_string(s, field, n);
}

// Decimal digits at p (advancing it).
unsigned read_number(const char*& p, const char* end) {
    unsigned value = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        value = value * 10 + static_cast<unsigned>(*p - '0');
        if (value > 0xFFFF) value = 0xFFFF;
        ++p;
    }
    return value;
}

// Up to `count` decimal fields of text[0 .. size), each followed by one
// separator character.
void read_fields(const char* text, size_t size, unsigned* fields, int count) {
    const char* p = text;
    const char* end = text + strnlen(text, size);
    for (int i = 0; i < count; ++i) {
        fields[i] = 0;
        if (p >= end) continue;
        fields[i] = read_number(p, end);
        if (p < end) ++p;
    }
}

// `count` fields of two digits each at text, each followed by one separator
// that is no digit (the last by none): the fields read_fields gives such a
// text, read in one pass. Whether the text is so (the fields then set;
// otherwise some may be, and the field reader sets them all again).
bool pairs(const char* text, int count, unsigned* fields) {
    for (int i = 0; i < count; ++i) {
        const char* p = text + 3 * i;
        if (!ascii_is_digit(p[0]) || !ascii_is_digit(p[1])) return false;
        if (i + 1 < count && (p[2] == 0 || ascii_is_digit(p[2]))) return false;
        fields[i] = static_cast<unsigned>(p[0] - '0') * 10 + static_cast<unsigned>(p[1] - '0');
    }
    return true;
}

bool is_open(const HudsonState* st) {
    return st && st->openCount > 0;
}

void join(char* dest, const HudsonState& st, const char* name) {
    path_join(dest, st.dir, name);
}

int16_t open_shared(SysFile& file, const HudsonState& st, const char* name, int create) {
    char full[PATH_BUF_SIZE];
    join(full, st, name);
    if (!full[0]) return sys_fail(SYS_ERR_PATH_NOT_FOUND);
    return file_open(file, full, FILE_READ_WRITE, FILE_DENY_NONE, create) == 0 ? 0 : -1;
}

int16_t fail_code() {
    return last_error ? static_cast<int16_t>(last_error) : -1;
}

bool same_info(const HudsonInfo& a, const HudsonInfo& b) {
    if (a.lowest != b.lowest || a.highest != b.highest || a.total != b.total) return false;
    for (unsigned i = 0; i < HUD_BOARDS; ++i)
        if (a.active[i] != b.active[i]) return false;
    return true;
}

bool seek_to(SysFile& file, uint64_t offset) {
    return file_seek(file, static_cast<int64_t>(offset), FILE_SEEK_SET) ==
           static_cast<int64_t>(offset);
}

} // namespace

// ---- Codecs ------------------------------------------------------------------

void hud_info_decode(const uint8_t* image, HudsonInfo& info) {
    info.lowest = le_get16(image + INFO_LOWEST);
    info.highest = le_get16(image + INFO_HIGHEST);
    info.total = le_get16(image + INFO_TOTAL);
    for (int b = 0; b < HUD_BOARDS; ++b)
        info.active[b] = le_get16(image + INFO_ACTIVE + 2 * b);
}

void hud_info_encode(const HudsonInfo& info, uint8_t* image) {
    le_put16(image + INFO_LOWEST, info.lowest);
    le_put16(image + INFO_HIGHEST, info.highest);
    le_put16(image + INFO_TOTAL, info.total);
    for (int b = 0; b < HUD_BOARDS; ++b)
        le_put16(image + INFO_ACTIVE + 2 * b, info.active[b]);
}

void hud_index_decode(const uint8_t* image, HudsonIndex& index) {
    index.number = static_cast<int16_t>(le_get16(image + INDEX_NUMBER));
    index.board = image[INDEX_BOARD];
}

void hud_index_encode(const HudsonIndex& index, uint8_t* image) {
    le_put16(image + INDEX_NUMBER, static_cast<uint16_t>(index.number));
    image[INDEX_BOARD] = index.board;
}

void hud_header_decode(const uint8_t* image, HudsonHeader& h) {
    h.number = static_cast<int16_t>(le_get16(image + HDR_NUMBER));
    h.prevReply = le_get16(image + HDR_PREV_REPLY);
    h.nextReply = le_get16(image + HDR_NEXT_REPLY);
    h.timesRead = le_get16(image + HDR_TIMES_READ);
    h.startBlock = le_get16(image + HDR_START_BLOCK);
    h.blocks = le_get16(image + HDR_BLOCKS);
    h.destNet = le_get16(image + HDR_DEST_NET);
    h.destNode = le_get16(image + HDR_DEST_NODE);
    h.origNet = le_get16(image + HDR_ORIG_NET);
    h.origNode = le_get16(image + HDR_ORIG_NODE);
    h.destZone = image[HDR_DEST_ZONE];
    h.origZone = image[HDR_ORIG_ZONE];
    h.cost = le_get16(image + HDR_COST);
    h.msgAttr = image[HDR_MSG_ATTR];
    h.netAttr = image[HDR_NET_ATTR];
    h.board = image[HDR_BOARD];
    get_string(image + HDR_POST_TIME, h.postTime);
    get_string(image + HDR_POST_DATE, h.postDate);
    get_string(image + HDR_TO, h.to);
    get_string(image + HDR_FROM, h.from);
    get_string(image + HDR_SUBJECT, h.subject);
}

void hud_header_encode(const HudsonHeader& h, uint8_t* image) {
    le_put16(image + HDR_NUMBER, static_cast<uint16_t>(h.number));
    le_put16(image + HDR_PREV_REPLY, h.prevReply);
    le_put16(image + HDR_NEXT_REPLY, h.nextReply);
    le_put16(image + HDR_TIMES_READ, h.timesRead);
    le_put16(image + HDR_START_BLOCK, h.startBlock);
    le_put16(image + HDR_BLOCKS, h.blocks);
    le_put16(image + HDR_DEST_NET, h.destNet);
    le_put16(image + HDR_DEST_NODE, h.destNode);
    le_put16(image + HDR_ORIG_NET, h.origNet);
    le_put16(image + HDR_ORIG_NODE, h.origNode);
    image[HDR_DEST_ZONE] = h.destZone;
    image[HDR_ORIG_ZONE] = h.origZone;
    le_put16(image + HDR_COST, h.cost);
    image[HDR_MSG_ATTR] = h.msgAttr;
    image[HDR_NET_ATTR] = h.netAttr;
    image[HDR_BOARD] = h.board;
    put_string(h.postTime, image + HDR_POST_TIME);
    put_string(h.postDate, image + HDR_POST_DATE);
    put_string(h.to, image + HDR_TO);
    put_string(h.from, image + HDR_FROM);
    put_string(h.subject, image + HDR_SUBJECT);
}

namespace {

// The packed stamp of the fields of a post date (month, day, year) and time
// (hours, minutes).
DateStamp post_stamp(const unsigned* d, const unsigned* t) {
    // Two-digit years: 80 to 99 are 1980 to 1999, the others 2000 and later.
    unsigned yy = d[2];
    unsigned year = yy >= 80 && yy <= 99 ? 1900 + yy : 2000 + yy;
    DateStamp stamp;
    stamp.date = static_cast<uint16_t>(((year - 60) * 16 + d[0]) * 32 + d[1]);
    stamp.time = static_cast<uint16_t>((t[0] * 64 + t[1]) * 32);
    return stamp;
}

} // namespace

DateStamp hud_post_stamp(const char* date, const char* time) {
    unsigned d[3];
    unsigned t[2];
    // The usual texts, "mm-dd-yy" and "hh:mm" with any separators, read
    // digit by digit; any other by the field reader.
    if (!pairs(date, 3, d)) read_fields(date, 8, d, 3);
    if (!pairs(time, 2, t)) read_fields(time, 5, t, 2);
    return post_stamp(d, t);
}

void hud_post_text(const DateStamp& stamp, char* date, char* time) {
    // Every field below 100: "mm-dd-yy" and "hh:mm" exactly.
    unsigned year = ((stamp.date >> 9) + 80u) % 100u;
    char* p = ascii_put_decimal(date, (stamp.date >> 5) & 15u, 2);
    *p++ = '-';
    p = ascii_put_decimal(p, stamp.date & 31u, 2);
    *p++ = '-';
    *ascii_put_decimal(p, year, 2) = '\0';
    p = ascii_put_decimal(time, (stamp.time >> 11) & 31u, 2);
    *p++ = ':';
    *ascii_put_decimal(p, (stamp.time >> 5) & 63u, 2) = '\0';
}

// ---- Files -------------------------------------------------------------------

int16_t hud_io_msginfo(SysFile& file, HudsonInfo& info, int write) {
    uint8_t image[HUD_INFO_SIZE] = {};
    if (!seek_to(file, 0)) return -1;
    if (write) {
        hud_info_encode(info, image);
        return mb_shared_write(file, image, HUD_INFO_SIZE, MB_WAIT_TICKS) ==
                       static_cast<int32_t>(HUD_INFO_SIZE)
                   ? 0
                   : -1;
    }
    if (mb_shared_read(file, image, HUD_INFO_SIZE, MB_WAIT_TICKS) !=
        static_cast<int32_t>(HUD_INFO_SIZE))
        return -1;
    hud_info_decode(image, info);
    return 0;
}

int16_t hud_io_header(SysFile& file, HudsonHeader& header, uint32_t offset, int write) {
    uint8_t image[HUD_HEADER_SIZE] = {};
    if (!seek_to(file, offset)) return -1;
    if (write) {
        hud_header_encode(header, image);
        return mb_shared_write(file, image, HUD_HEADER_SIZE, MB_WAIT_TICKS) ==
                       static_cast<int32_t>(HUD_HEADER_SIZE)
                   ? 0
                   : -1;
    }
    if (mb_shared_read(file, image, HUD_HEADER_SIZE, MB_WAIT_TICKS) !=
        static_cast<int32_t>(HUD_HEADER_SIZE))
        return -1;
    hud_header_decode(image, header);
    return 0;
}

int16_t hud_open_base(const char* dir, HudsonState& st) {
    if (st.openCount > 0) {
        ++st.openCount;
        return 0;
    }
    std::strncpy(st.dir, dir, PATH_MAX_CHARS);
    st.dir[PATH_MAX_CHARS] = 0;
    last_error = 0;
    if (open_shared(st.info, st, INFO_NAME, FILE_OPEN_EXISTING) != 0 ||
        open_shared(st.header, st, HEADER_NAME, FILE_OPEN_EXISTING) != 0 ||
        open_shared(st.text, st, TEXT_NAME, FILE_OPEN_EXISTING) != 0 ||
        hud_io_msginfo(st.info, st.infoRecord, 0) != 0) {
        int16_t code = fail_code();
        file_close(st.text);
        file_close(st.header);
        file_close(st.info);
        return code;
    }
    st.openCount = 1;
    return 0;
}

void hud_close_base(HudsonState& st) {
    if (st.openCount == 0 || --st.openCount > 0) return;
    file_close(st.text);
    file_close(st.header);
    file_close(st.info);
}

int16_t hud_open_msgidx(RecordList*& list, const char* dir, SysFile& file, HudsonIndexTail& tail,
                        FileVersion* version) {
    list = nullptr;
    tail = HudsonIndexTail{};
    char full[PATH_BUF_SIZE];
    path_join(full, dir, INDEX_NAME);
    if (!full[0] || file_open(file, full, FILE_READ_WRITE, FILE_DENY_NONE, FILE_OPEN_EXISTING) != 0)
        return -1;
    // The size from the version when one is asked for (one look at the file).
    int64_t size = -1;
    if (!version)
        size = file_size(file);
    else if (file_version(file, *version) == 0)
        size = version->size;
    if (size < 0 || size > INT32_MAX) {
        file_close(file);
        return -1;
    }
    // The records are read straight into the list, made with room for them
    // all and one more (loading them never makes the list grow); the tail
    // after them on its own.
    const uint32_t count = static_cast<uint32_t>(size) / HUD_INDEX_SIZE;
    const uint32_t records = count * HUD_INDEX_SIZE;
    tail.size = static_cast<uint32_t>(size) - records;
    list = list_create(HUD_INDEX_SIZE, count >= INDEX_ROOM ? count + 1 : INDEX_ROOM);
    if (!list) {
        file_close(file);
        tail = HudsonIndexTail{};
        return -1;
    }
    if (mb_read_all_start(file, list->data, records) != static_cast<int32_t>(records) ||
        (tail.size &&
         mb_read_all(file, tail.bytes, tail.size) != static_cast<int32_t>(tail.size))) {
        hud_close_msgidx(file, list);
        tail = HudsonIndexTail{};
        return -1;
    }
    list->count = count;
    // The cursor on the last record, as inserting them one by one leaves it.
    list->cursor = count ? count - 1 : LIST_NONE;
    return 0;
}

int16_t hud_save_msgidx(SysFile& file, const RecordList* list, const HudsonIndexTail& tail) {
    if (!list || !file.is_open()) return -1;
    uint32_t records = list_count(list) * HUD_INDEX_SIZE;
    std::vector<uint8_t> bytes(records + tail.size);
    if (records) std::memcpy(bytes.data(), list->data, records);
    if (tail.size) std::memcpy(bytes.data() + records, tail.bytes, tail.size);
    return mb_rewrite_locked(file, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void hud_close_msgidx(SysFile& file, RecordList*& list) {
    file_close(file);
    list_free(list);
    list = nullptr;
}

HudsonIndex hud_index_at(const RecordList* list, uint32_t i) {
    HudsonIndex index;
    if (list && i < list->count) hud_index_decode(list->data + i * HUD_INDEX_SIZE, index);
    return index;
}

// ---- The back-end's table ----------------------------------------------------

namespace {

HudsonState* state_of(const MsgArea& area) {
    return is_open(area.hudson) ? area.hudson : nullptr;
}

HudsonState* state_of(const MsgHandle& handle) {
    return handle.area ? state_of(*handle.area) : nullptr;
}

// The verdict of the last scan that looked at every header record, until
// the next listing or the check under the base lock takes it. Kept apart
// from the area's state, which a run closes between its scan and its
// update.
HudsonScanVerdict scan_verdict;

// Bytes of a header record the check under the base lock looks at: its
// number, attributes and board.
constexpr uint64_t SCAN_CHECK_BYTES = HDR_BOARD + 1;

// Ends the scan's look at the header records without a verdict.
void end_scan_check(HudsonState& st) {
    list_free(st.scanIndex);
    st.scanIndex = nullptr;
    st.scanChecking = false;
    st.scanChecked = 0;
    st.scan = HudsonScanVerdict{};
}

// Checks the header records of the read-ahead block not checked yet as the
// check under the base lock compares them with the index and the counters,
// as far as the block holds the bytes it looks at (a record cut at the
// block's end is checked when they are in it). A block that begins past
// the next record to check, or a record that the check would mend or find
// out of step, ends the look. Called for every new block.
void check_scanned_block(HudsonState& st) {
    const MbReadWindow& w = st.headerWindow;
    HudsonScanVerdict& scan = st.scan;
    uint32_t i = st.scanChecked;
    if (!w.room || w.start > uint64_t{i} * HUD_HEADER_SIZE) {
        end_scan_check(st);
        return;
    }
    // The records up to `last` have the bytes looked at in the block.
    const uint64_t end = w.start + w.held;
    uint64_t last = end < SCAN_CHECK_BYTES ? 0 : (end - SCAN_CHECK_BYTES) / HUD_HEADER_SIZE + 1;
    if (last > scan.records) last = scan.records;
    // A number up to this one is counted (-1 never is).
    const uint16_t counted = scan.info.highest < DELETED_NUMBER ? scan.info.highest : 0xFFFE;
    const uint8_t* image = w.room.get() + (uint64_t{i} * HUD_HEADER_SIZE - w.start);
    const uint8_t* rec = st.scanIndex->data + size_t{i} * HUD_INDEX_SIZE;
    for (; i < last; ++i, image += HUD_HEADER_SIZE, rec += HUD_INDEX_SIZE) {
        const uint16_t number = le_get16(image + HDR_NUMBER);
        // Most records: live, shown by the index as they are, counted.
        if (number == le_get16(rec + INDEX_NUMBER) && image[HDR_BOARD] == rec[INDEX_BOARD] &&
            !(image[HDR_MSG_ATTR] & HUD_MSG_DELETED) && number <= counted)
            continue;
        // Else only a deleted one that the index shows deleted, on its
        // board, and the counters count unless it is numbered -1.
        const bool deleted = (image[HDR_MSG_ATTR] & HUD_MSG_DELETED) || number == DELETED_NUMBER;
        if (!deleted || le_get16(rec + INDEX_NUMBER) != DELETED_NUMBER ||
            image[HDR_BOARD] != rec[INDEX_BOARD] ||
            (number != DELETED_NUMBER && number > counted)) {
            end_scan_check(st);
            return;
        }
        scan.deleted.push_back(i);
    }
    st.scanChecked = i;
}

// Ends the scan's look when its read-ahead closes: the verdict is sound
// when every header record was checked.
void finish_scan_check(HudsonState& st) {
    if (!st.scanChecking) return;
    if (st.scanChecked == st.scan.records) {
        scan_verdict = std::move(st.scan);
        scan_verdict.sound = true;
        std::memcpy(scan_verdict.dir, st.dir, sizeof scan_verdict.dir);
    }
    end_scan_check(st);
}

// The header records and text records of the messages the scan's first
// looks found may be the node's, as the read-ahead blocks held them, kept
// with the versions of the header, text and index files taken before the
// scan read anything of them: the collection that reads those messages
// next takes them instead of reading the files, when none of the three has
// changed since. Kept apart from the area's state, which a run closes
// between its scan and its collection; dropped once the collection's
// read-ahead closes, by the next listing and by the base lock (the marks
// read afresh).
struct HudsonKept {
    MbKeptStage stage = MB_KEPT_NONE;
    FileVersion header, text, index;
    MbKeptBytes bytes; // file 0: MSGHDR.BBS, 1: MSGTXT.BBS
};
HudsonKept kept_reads;

// Whether the header, text and index files are unchanged since the versions
// the kept bytes were read under.
bool kept_reads_hold(HudsonState& st) {
    if (!file_unchanged_since(st.header, kept_reads.header) ||
        !file_unchanged_since(st.text, kept_reads.text))
        return false;
    char full[PATH_BUF_SIZE];
    join(full, st, INDEX_NAME);
    return file_at_unchanged_since(full, kept_reads.index);
}

// The read-ahead opens (on) or closes: the scan's starts keeping, the
// collection's after it takes what was kept while the files are unchanged
// since; either one's close ends that.
void kept_reads_window(HudsonState& st, int on) {
    HudsonKept& k = kept_reads;
    if (k.stage == MB_KEPT_NONE) return;
    k.stage = mb_kept_step(k.stage, k.bytes, on, [&st] { return kept_reads_hold(st); });
    if (k.stage == MB_KEPT_SERVING) {
        mb_window_serve(st.headerWindow, &k.bytes, 0);
        mb_window_serve(st.textWindow, &k.bytes, 1);
    } else if (k.stage == MB_KEPT_NONE) {
        k = HudsonKept{};
    }
}

int16_t open_area(MsgArea& area, const char* path) {
    if (!area.hudson) area.hudson = new HudsonState;
    int16_t rc = hud_open_base(path, *area.hudson);
    if (rc != 0 && area.hudson->openCount == 0) {
        delete area.hudson;
        area.hudson = nullptr;
    }
    return rc == 0 ? 0 : -1;
}

void close_area(MsgArea& area) {
    HudsonState* st = area.hudson;
    if (!st) return;
    hud_close_base(*st);
    if (st->openCount > 0) return;
    end_scan_check(*st);
    hud_close_msgidx(st->index, st->indexList);
    file_close(st->toidx);
    file_close(st->netmailList);
    delete st;
    area.hudson = nullptr;
}

int16_t scan_area(MsgArea& area, RecordList* index) {
    const uint32_t count = list_count(index);
    // The locators go into the list in one step, each written in its place.
    std::vector<MsgLocator> locs(count);
    MsgLocator* out = locs.data();
    for (uint32_t i = 0; i < count; ++i) {
        // The board and number of the index record, read in place.
        const uint8_t* rec = index->data + size_t{i} * HUD_INDEX_SIZE;
        const uint16_t number = le_get16(rec + INDEX_NUMBER);
        if (rec[INDEX_BOARD] != area.board || number == DELETED_NUMBER) continue;
        MsgLocator loc;
        loc.number = number;
        loc.umsgid = 0;
        loc.offset = i * HUD_HEADER_SIZE;
        *out++ = loc;
    }
    const auto listed = static_cast<uint32_t>(out - locs.data());
    return list_append(area.messages, locs.data(), listed) == 0 ? 0 : -1;
}

int16_t list_area(MsgArea& area) {
    HudsonState* st = state_of(area);
    if (!st || hud_io_msginfo(st->info, st->infoRecord, 0) != 0) return -1;
    // A new listing starts a new look at the base.
    end_scan_check(*st);
    scan_verdict = HudsonScanVerdict{};
    kept_reads = HudsonKept{};
    SysFile file;
    RecordList* index = nullptr;
    HudsonIndexTail tail;
    HudsonScanVerdict& scan = st->scan;
    if (hud_open_msgidx(index, st->dir, file, tail, &scan.index) != 0) return -1;
    // Header records past the end of the index are messages a run killed
    // before it saved the index had written; they are listed too (the next
    // update brings the index in line).
    // Only when the index is in step with the headers up to its end.
    int64_t size = file_version(st->header, scan.header) == 0 ? scan.header.size : -1;
    FileVersion text;
    if (size >= 0 && scan.header.settled && scan.index.settled &&
        file_version(st->text, text) == 0 && text.settled) {
        kept_reads.stage = MB_KEPT_ARMED;
        kept_reads.header = scan.header;
        kept_reads.text = text;
        kept_reads.index = scan.index;
        kept_reads.bytes.size[0] = scan.header.size;
        kept_reads.bytes.size[1] = text.size;
    }
    uint64_t headers = size > 0 ? uint64_t(size) / HUD_HEADER_SIZE : 0;
    const uint32_t listed = list_count(index);
    // Whole header records, each with its index record: the scan's
    // read-ahead then checks them as the check under the base lock will,
    // from the index kept until it closes.
    const bool whole = listed > 0 && headers == listed && tail.size == 0 &&
                       uint64_t(size) == uint64_t{listed} * HUD_HEADER_SIZE;
    if (listed > 0 && headers > listed) {
        HudsonHeader last;
        HudsonIndex rec = hud_index_at(index, listed - 1);
        if (hud_io_header(st->header, last, (listed - 1) * HUD_HEADER_SIZE, 0) != 0 ||
            rec.board != last.board ||
            (rec.number != last.number && static_cast<uint16_t>(rec.number) != DELETED_NUMBER))
            headers = 0;
    }
    for (uint64_t i = listed; i < headers && i < 0xFFFF; ++i) {
        HudsonHeader h;
        if (hud_io_header(st->header, h, uint32_t(i * HUD_HEADER_SIZE), 0) != 0) break;
        HudsonIndex rec;
        rec.number =
            (h.msgAttr & HUD_MSG_DELETED) ? static_cast<int16_t>(DELETED_NUMBER) : h.number;
        rec.board = h.board;
        uint8_t image[HUD_INDEX_SIZE];
        hud_index_encode(rec, image);
        if (list_insert(index, image, LIST_END) != 0) break;
    }
    int16_t rc = mb_scan_area(area, index);
    if (rc != 0 || !whole) {
        hud_close_msgidx(file, index);
        return rc;
    }
    file_close(file);
    scan.records = listed;
    scan.info = st->infoRecord;
    st->scanIndex = index;
    st->scanChecking = true;
    return 0;
}

// Gives back the record lock taken before a rewrite's read, when one is
// held, and forgets it and the text read under it.
void drop_record_lock(HudsonState& st) {
    if (st.recordLockHeld) mb_unlock_range(st.header, st.recordLockAt, HUD_HEADER_SIZE);
    st.recordLockHeld = false;
    st.storedText.clear();
}

int16_t lock_base(MsgArea& area, int on) {
    HudsonState* st = state_of(area);
    if (!st) return -1;
    drop_record_lock(*st);
    kept_reads = HudsonKept{};
    st->baseLocked = false;
    // The end of netmail.bbs is known only while the lock is held.
    st->netmailEnd = -1;
    if (!on) return mb_unlock_range(st->info, 0, HUD_BASE_LOCK);
    if (mb_lock_wait(st->info, 0, HUD_BASE_LOCK, MB_WAIT_TICKS) != 0) return -1;
    if (hud_io_msginfo(st->info, st->infoRecord, 0) != 0) {
        // A failed begin leaves the base unlocked.
        mb_unlock_range(st->info, 0, HUD_BASE_LOCK);
        return -1;
    }
    st->infoStored = st->infoRecord;
    st->baseLocked = true;
    return 0;
}

// The to-index of n header records, deleted_at those deleted (in order),
// brought in line: records for the headers past its end; deleted ones
// marked. 0; -1 when a record cannot be read or written.
int16_t mend_toidx(HudsonState& st, uint32_t n, const std::vector<uint32_t>& deleted_at) {
    int16_t rc = 0;
    SysFile toidx;
    if (open_shared(toidx, st, TOIDX_NAME, FILE_OPEN_EXISTING) != 0) return 0;
    int64_t tsize = file_size(toidx);
    const uint32_t tcount = tsize > 0 ? uint32_t(tsize / HUD_TOIDX_SIZE) : 0;
    bool written = false;
    // The record of header i (deleted or not) brought in line.
    auto mend = [&](uint32_t i, bool deleted) {
        uint8_t rec[HUD_TOIDX_SIZE] = {};
        const uint64_t at = uint64_t{i} * HUD_TOIDX_SIZE;
        if (i < tcount) {
            if (!seek_to(toidx, at) || mb_shared_read(toidx, rec, HUD_TOIDX_SIZE, MB_WAIT_TICKS) !=
                                           int32_t(HUD_TOIDX_SIZE))
                return;
            if (rec[0] == std::strlen(TOIDX_DELETED) &&
                std::memcmp(rec + 1, TOIDX_DELETED, rec[0]) == 0)
                return;
        }
        std::memset(rec, 0, sizeof rec);
        const char* text = deleted ? TOIDX_DELETED : nullptr;
        HudsonHeader record;
        if (!text && hud_io_header(st.header, record, i * HUD_HEADER_SIZE, 0) != 0) {
            rc = -1;
            return;
        }
        const HudsonString<35>& to = record.to;
        size_t length = text ? std::strlen(text) : string_size(to);
        rec[0] = static_cast<uint8_t>(length);
        std::memcpy(rec + 1, text ? text : to.chars, length);
        if (!seek_to(toidx, at) ||
            mb_shared_write(toidx, rec, HUD_TOIDX_SIZE, MB_WAIT_TICKS) != int32_t(HUD_TOIDX_SIZE))
            rc = -1;
        written = true;
    };
    // In the order of the records: the deleted ones it holds, then every
    // header past its end.
    size_t next = 0;
    for (; next < deleted_at.size() && deleted_at[next] < tcount; ++next)
        mend(deleted_at[next], true);
    for (uint32_t i = tcount; i < n; ++i) {
        const bool deleted = next < deleted_at.size() && deleted_at[next] == i;
        if (deleted) ++next;
        mend(i, deleted);
    }
    if (written) file_commit(toidx);
    file_close(toidx);
    return rc;
}

// Whether the scan's verdict holds for the base as it is now: sound, of
// this base, with the MSGINFO.BBS record read under the lock, and neither
// the header nor the index file changed since their versions were taken.
bool verdict_holds(const HudsonScanVerdict& scan, const HudsonState& st, const FileVersion& header,
                   const FileVersion& index) {
    return scan.sound && std::strcmp(scan.dir, st.dir) == 0 &&
           same_info(scan.info, st.infoRecord) && file_version_unchanged(scan.header, header) &&
           file_version_unchanged(scan.index, index);
}

// What a run killed in the middle of a change left behind: header records
// (always written before the rest) that the counters, the index or the
// to-index do not show yet, or deleted ones that they still show as live.
// Brought in line from the header records; nothing else is touched. Runs
// under the base lock. 0; -1 when a file cannot be read or written.
// When the last scan found the index and the counters sound and neither the
// header nor the index file has changed since, the header records are not
// read again: only the to-index is brought in line, from the deleted
// records the scan found.
int16_t repair(MsgArea& area) {
    HudsonState* st = state_of(area);
    if (!st) return -1;
    // The scan's verdict is used once.
    const HudsonScanVerdict scan = std::move(scan_verdict);
    scan_verdict = HudsonScanVerdict{};
    FileVersion header;
    int64_t size = file_version(st->header, header) == 0 ? header.size : -1;
    if (size < 0 || size > INT32_MAX) return -1;
    const uint32_t n = static_cast<uint32_t>(size) / HUD_HEADER_SIZE;

    // The index as it is: a run killed in a change leaves it in step with
    // the headers, only shorter, or showing a deleted one as live. A base
    // broken otherwise is left as it is (its writes are refused). It is
    // read first, so that each piece of header records is compared with it
    // as it is read; the header records are read in any case (a failed
    // read fails the repair).
    // The index's bytes are read into a block with room for a record per
    // header (each byte past those read is written before it is looked at:
    // it needs no zeros first).
    SysFile index;
    std::unique_ptr<uint8_t[]> ix;
    size_t ix_size = 0;
    bool usable = open_shared(index, *st, INDEX_NAME, FILE_OPEN_EXISTING) == 0;
    if (usable) {
        FileVersion version;
        int64_t isize = file_version(index, version) == 0 ? version.size : -1;
        if (scan.records == n && verdict_holds(scan, *st, header, version)) {
            file_close(index);
            return mend_toidx(*st, n, scan.deleted);
        }
        ix_size = isize > 0 && isize <= INT32_MAX ? size_t(isize) : 0;
        const size_t room = std::max(ix_size, size_t(n) * HUD_INDEX_SIZE);
        ix = std::make_unique_for_overwrite<uint8_t[]>(room ? room : 1);
        usable = ix_size == 0 || mb_read_all_start(index, ix.get(), uint32_t(ix_size)) == isize;
    }
    const uint32_t count = uint32_t(ix_size) / HUD_INDEX_SIZE;
    bool in_step =
        usable && count <= n && ix_size % HUD_INDEX_SIZE == 0 && size % HUD_HEADER_SIZE == 0;

    // One pass over the header records: the index compared and brought in
    // line (records for the headers past its end; deleted ones marked), the
    // counters (numbered records above the highest number are not counted)
    // and the deleted records noted for the to-index.
    ++st->headerPasses;
    HudsonInfo info = st->infoRecord;
    bool counted = false;
    bool changed = false;
    const uint16_t highest = info.highest;
    std::vector<uint32_t> deleted_at;
    if (in_step) ix_size = size_t(n) * HUD_INDEX_SIZE;
    {
        // The records are read a piece at a time into one block used again
        // (every byte read before it is looked at: it needs no zeros first).
        constexpr uint32_t PIECE_RECORDS = 350;
        std::unique_ptr<uint8_t[]> block(new uint8_t[PIECE_RECORDS * HUD_HEADER_SIZE]);
        if (n > 0 && file_seek(st->header, 0, FILE_SEEK_SET) != 0) {
            file_close(index);
            return -1;
        }
        for (uint32_t done = 0; done < n;) {
            const uint32_t records = n - done < PIECE_RECORDS ? n - done : PIECE_RECORDS;
            const uint32_t bytes = records * HUD_HEADER_SIZE;
            if (mb_read_all(st->header, block.get(), bytes) != static_cast<int32_t>(bytes)) {
                file_close(index);
                return -1;
            }
            for (uint32_t k = 0; in_step && k < records; ++k) {
                const uint8_t* image = block.get() + size_t(k) * HUD_HEADER_SIZE;
                const uint32_t i = done + k;
                const uint16_t number = le_get16(image + HDR_NUMBER);
                const uint8_t board = image[HDR_BOARD];
                const bool deleted =
                    (image[HDR_MSG_ATTR] & HUD_MSG_DELETED) || number == DELETED_NUMBER;
                uint8_t* rec = ix.get() + size_t(i) * HUD_INDEX_SIZE;
                const uint16_t have = i < count ? le_get16(rec + INDEX_NUMBER) : 0;
                if (i < count) {
                    in_step = rec[INDEX_BOARD] == board &&
                              (have == number || (deleted && have == DELETED_NUMBER));
                    if (!in_step) break;
                    // A live record the index shows and the counters count
                    // (most of them): nothing to note.
                    if (!deleted && (number == 0 || number <= highest)) continue;
                }
                if (deleted) deleted_at.push_back(i);
                if (number != DELETED_NUMBER && number != 0 && number > highest) {
                    ++info.total;
                    if (board >= 1 && board <= HUD_BOARDS) ++info.active[board - 1];
                    if (number > info.highest) info.highest = number;
                    if (info.lowest == 0 || number < info.lowest) info.lowest = number;
                    counted = true;
                }
                if (i >= count || (deleted && have != DELETED_NUMBER)) {
                    HudsonIndex want;
                    want.number = static_cast<int16_t>(deleted ? DELETED_NUMBER : number);
                    want.board = board;
                    hud_index_encode(want, rec);
                    changed = true;
                }
            }
            done += records;
        }
    }
    if (!in_step) {
        file_close(index);
        return 0;
    }
    int16_t rc = 0;
    if (changed && mb_rewrite_locked(index, ix.get(), uint32_t(ix_size)) != 0) rc = -1;
    if (changed) file_commit(index);
    file_close(index);

    if (mend_toidx(*st, n, deleted_at) != 0) rc = -1;

    if (counted) {
        if (hud_io_msginfo(st->info, info, 1) != 0) return -1;
        file_commit(st->info);
        st->infoRecord = st->infoStored = info;
    }
    return rc;
}

int16_t load_index(MsgArea& area) {
    HudsonState* st = state_of(area);
    if (!st) return -1;
    if (st->indexUses == 0 &&
        hud_open_msgidx(st->indexList, st->dir, st->index, st->indexTail) != 0)
        return -1;
    ++st->indexUses;
    return 0;
}

void unload_index(MsgArea& area) {
    HudsonState* st = state_of(area);
    if (!st || st->indexUses == 0) return;
    if (--st->indexUses == 0) hud_close_msgidx(st->index, st->indexList);
}

int16_t save_index(MsgArea& area) {
    HudsonState* st = state_of(area);
    if (!st) return -1;
    if (st->indexUses != 1) return 0;
    return hud_save_msgidx(st->index, st->indexList, st->indexTail);
}

int16_t open_toidx(MsgArea& area) {
    HudsonState* st = state_of(area);
    if (!st) return -1;
    if (st->toidxUses == 0 && open_shared(st->toidx, *st, TOIDX_NAME, FILE_OPEN_EXISTING) != 0) {
        st->toidxUses = 0;
        return -1;
    }
    ++st->toidxUses;
    return 0;
}

void close_toidx(MsgArea& area) {
    HudsonState* st = state_of(area);
    if (!st || st->toidxUses == 0) return;
    if (--st->toidxUses == 0) {
        file_close(st->toidx);
        file_close(st->netmailList);
    }
}

void end_update(MsgArea& area) {
    HudsonState* st = state_of(area);
    if (!st) return;
    file_commit(st->header);
    // Files the update did not change have nothing to commit.
    if (st->textWritten && file_commit(st->text) == 0) st->textWritten = false;
    if (!same_info(st->infoRecord, st->infoStored) &&
        hud_io_msginfo(st->info, st->infoRecord, 1) == 0 && file_commit(st->info) == 0)
        st->infoStored = st->infoRecord;
}

// The header attributes of the message and net attribute bits of a record.
struct AttrBit {
    uint8_t bit;
    uint16_t attr;
};
constexpr AttrBit MSG_ATTR_BITS[] = {{HUD_MSG_PRIVATE, ATTR_PRIVATE},
                                     {HUD_MSG_RECEIVED, ATTR_RECEIVED},
                                     {HUD_MSG_LOCAL, ATTR_LOCAL}};
constexpr AttrBit NET_ATTR_BITS[] = {{0x01, ATTR_KILLSENT}, {0x02, ATTR_SENT},  {0x04, ATTR_FILE},
                                     {0x08, ATTR_CRASH},    {0x10, ATTR_RRQ},   {0x20, ATTR_AUDIT},
                                     {0x40, ATTR_RECEIPT},  {0x80, ATTR_UNUSED}};

// The header attributes of every value of the two attribute bytes, looked
// up instead of tested bit by bit.
struct AttrTable {
    uint16_t msg[256] = {};
    uint16_t net[256] = {};
    constexpr AttrTable() {
        for (unsigned v = 0; v < 256; ++v) {
            for (const AttrBit& m : MSG_ATTR_BITS)
                if (v & m.bit) msg[v] |= m.attr;
            for (const AttrBit& m : NET_ATTR_BITS)
                if (v & m.bit) net[v] |= m.attr;
        }
    }
};
constexpr AttrTable ATTR_TABLE;

// Of the record, what a first look at the message's destination needs: the
// attribute mappings and the addresses.
void record_numbers_to_header(const HudsonHeader& r, MsgHeader& h) {
    h.attr = static_cast<uint16_t>(ATTR_TABLE.msg[r.msgAttr] | ATTR_TABLE.net[r.netAttr]);
    if (r.msgAttr & HUD_MSG_NETPEND) h.status |= MSG_PEND2;
    if (r.msgAttr & HUD_MSG_ECHOPEND) h.status |= MSG_PEND;
    if (r.msgAttr & HUD_MSG_LOCKED) h.status |= MSG_LOK;

    h.origNet = r.origNet;
    h.origNode = r.origNode;
    h.destNet = r.destNet;
    h.destNode = r.destNode;
    h.orig = NodeAddress{};
    h.dest = NodeAddress{};
    h.orig.domain = h.dest.domain = NO_DOMAIN;
    h.orig.net = r.origNet;
    h.orig.node = r.origNode;
    h.dest.net = r.destNet;
    h.dest.node = r.destNode;
}

// Any post date and time: read as texts ending at their first NUL.
void record_date_to_header(const HudsonHeader& r, MsgHeader& h) {
    char date[9] = {};
    char time[6] = {};
    std::memcpy(date, r.postDate.chars, string_size(r.postDate));
    std::memcpy(time, r.postTime.chars, string_size(r.postTime));
    h.dateWritten = hud_post_stamp(date, time);
    // The date, a space when there is one, the time: at most 14 characters.
    std::memset(h.dateText, 0, sizeof h.dateText);
    const size_t date_chars = std::strlen(date);
    static_assert(sizeof date - 1 + 1 + sizeof time - 1 < sizeof h.dateText);
    std::memcpy(h.dateText, date, date_chars);
    size_t at = date_chars;
    if (date_chars > 0) h.dateText[at++] = ' ';
    std::memcpy(h.dateText + at, time, std::strlen(time));
}

// The rest of the record: post date and time, names, subject, reply links.
void record_texts_to_header(const HudsonHeader& r, MsgHeader& h) {
    h.dateArrived = DateStamp{0, 0};
    unsigned d[3];
    unsigned t[2];
    if (string_size(r.postDate) == 8 && string_size(r.postTime) == 5 &&
        pairs(r.postDate.chars, 3, d) && pairs(r.postTime.chars, 2, t)) {
        // The usual texts, "mm-dd-yy" and "hh:mm", whole and without a NUL:
        // the date text is both with a space between, in copies of fixed size.
        h.dateWritten = post_stamp(d, t);
        static_assert(8 + 1 + 5 < sizeof h.dateText);
        std::memcpy(h.dateText, r.postDate.chars, 8);
        h.dateText[8] = ' ';
        std::memcpy(h.dateText + 9, r.postTime.chars, 5);
        std::memset(h.dateText + 14, 0, sizeof h.dateText - 14);
    } else {
        record_date_to_header(r, h);
    }
    string_to_field(r.from, h.fromName);
    string_to_field(r.to, h.toName);
    string_to_field(r.subject, h.subject);
    h.replyTo = r.prevReply;
    h.nextReply = r.nextReply;
}

// The record into the header (attribute mappings, addresses, dates, texts).
void record_to_header(const HudsonHeader& r, MsgHeader& h) {
    record_numbers_to_header(r, h);
    record_texts_to_header(r, h);
}

// Whether a header record is the live record of the number the locator
// names (read from the record's number and attribute bytes alone).
bool is_listed(uint16_t number, uint8_t msg_attr, const MsgLocator& loc) {
    return number != DELETED_NUMBER && !(msg_attr & HUD_MSG_DELETED) && number == loc.number;
}

// The header record at offset through the open read-ahead window, which
// reads a new block for it: the scan checks the block's records. Out of
// line, since most records come straight from the block that holds them.
[[gnu::noinline]] const uint8_t* new_header_block(HudsonState& st, uint32_t offset) {
    const uint8_t* image = mb_window_bytes(st.header, st.headerWindow, offset, HUD_HEADER_SIZE);
    if (st.scanChecking) check_scanned_block(st);
    return image;
}

// The header record at the locator's offset in the open read-ahead window
// when it is the live record of the number the index names; null else.
inline const uint8_t* view_listed_header(HudsonState& st, const MsgLocator& loc) {
    static_assert(HUD_HEADER_SIZE <= MB_WINDOW_MAX);
    const uint8_t* image = mb_window_at(st.headerWindow, loc.offset, HUD_HEADER_SIZE);
    if (!image) image = new_header_block(st, loc.offset);
    if (!image || !is_listed(le_get16(image + HDR_NUMBER), image[HDR_MSG_ATTR], loc))
        return nullptr;
    return image;
}

// The header record at the locator's offset (from the read-ahead window
// while it is open), which must be the live record of the number the index
// names: an index out of step with the headers gives no other message's
// record. 0; -1 (the record then as far as it was read).
int16_t read_listed_header(HudsonState& st, HudsonHeader& r, const MsgLocator& loc) {
    if (!st.headerWindow.on) {
        if (hud_io_header(st.header, r, loc.offset, 0) != 0) return -1;
        return is_listed(static_cast<uint16_t>(r.number), r.msgAttr, loc) ? 0 : -1;
    }
    // Decoded straight from the block, once it shows the message listed.
    const uint8_t* image = view_listed_header(st, loc);
    if (!image) return -1;
    hud_header_decode(image, r);
    return 0;
}

int16_t open_msg(MsgHandle& handle, const MsgLocator& loc) {
    HudsonState* st = state_of(handle);
    // Every field of the record is decoded below: only a failure clears it.
    handle.hudson.created = false;
    handle.position = static_cast<int32_t>(loc.offset);
    HudsonHeader& r = handle.hudson.record;
    if (!st) {
        r = HudsonHeader{};
        return -1;
    }
    if (read_listed_header(*st, r, loc) != 0) {
        // A block read earlier may show the record as it was then: the file
        // decides.
        if (st->headerWindow.on) mb_window_drop(st->headerWindow);
        if (!st->headerWindow.on || read_listed_header(*st, r, loc) != 0) {
            r = HudsonHeader{};
            return -1;
        }
    }
    record_to_header(r, handle.header);
    return 0;
}

// The text records of a message as its text is read: `blocks` records of
// HUD_TEXT_SIZE bytes at `records`, in the read-ahead block (or in `large`
// for a run larger than any block).
struct TextRun {
    const uint8_t* records = nullptr;
    uint32_t blocks = 0;
    std::vector<uint8_t> large;
};

// The text records of r with the read-ahead open, all read in one go: every
// record whole and within the file, or none. 0; -1.
int16_t view_text_run(HudsonState& st, const HudsonHeader& r, TextRun& run) {
    run.records = nullptr;
    run.blocks = 0;
    const uint64_t start = uint64_t{r.startBlock} * HUD_TEXT_SIZE;
    const uint32_t bytes = uint32_t{r.blocks} * HUD_TEXT_SIZE;
    if (!st.textWindow.on) return sys_fail(SYS_ERR_INVALID_PARAMETER);
    if (bytes <= MB_WINDOW_MAX) {
        if (mb_window_view(st.text, st.textWindow, start, bytes, run.records) !=
            static_cast<int32_t>(bytes))
            return -1;
    } else {
        // Read from the file, never into more than it holds.
        int64_t size = file_size(st.text);
        if (size < 0 || start + bytes > static_cast<uint64_t>(size)) return -1;
        run.large.resize(bytes);
        if (mb_window_read(st.text, st.textWindow, start, run.large.data(), bytes) !=
            static_cast<int32_t>(bytes))
            return -1;
        run.records = run.large.data();
    }
    run.blocks = r.blocks;
    return 0;
}

// Characters of a text record (its length byte, at most HUD_TEXT_CHARS).
uint32_t record_chars(const uint8_t* record) {
    return record[0] < HUD_TEXT_CHARS ? record[0] : HUD_TEXT_CHARS;
}

int16_t read_text(MsgHandle& handle, MsgTextBuffer* lent) {
    HudsonState* st = state_of(handle);
    if (!st) return -1;
    const HudsonHeader& r = handle.hudson.record;
    uint32_t capacity = 0;
    if (r.blocks == 0) {
        // No text blocks: the empty text, its NUL alone.
        char* empty = mb_text_room(lent, 1, capacity);
        empty[0] = 0;
        mb_text_set(handle, lent, empty, capacity, 1);
        return 0;
    }
    // Room for every record's characters copied whole (see below).
    const uint32_t room = uint32_t{r.blocks} * HUD_TEXT_SIZE + 2;
    static_assert(HUD_TEXT_CHARS <= HUD_TEXT_SIZE);
    if (room / 16 + 1 > mem_avail_paragraphs()) {
        last_error = SYS_ERR_NO_MEMORY;
        return -1;
    }
    // With the read-ahead open the whole run of records is read in one go;
    // without it, record by record from the file.
    TextRun run;
    if (st->textWindow.on) {
        if (view_text_run(*st, r, run) != 0) return -1;
    } else if (!seek_to(st->text, uint64_t{r.startBlock} * HUD_TEXT_SIZE)) {
        return -1;
    }
    char* buffer = mb_text_room(lent, room, capacity);
    uint32_t length = 0;
    for (uint32_t i = 0; i < r.blocks; ++i) {
        uint8_t one[HUD_TEXT_SIZE];
        const uint8_t* record = run.records ? run.records + size_t{i} * HUD_TEXT_SIZE : one;
        if (!run.records && mb_shared_read(st->text, one, HUD_TEXT_SIZE, MB_WAIT_TICKS) !=
                                static_cast<int32_t>(HUD_TEXT_SIZE)) {
            mb_text_drop(lent, buffer);
            return -1;
        }
        // All the record's character bytes go over in one copy of fixed
        // size; those past its length are overwritten by the next record or
        // lie past the text. length stays at most i * HUD_TEXT_CHARS, so the
        // copy ends within the room.
        std::memcpy(buffer + length, record + 1, HUD_TEXT_CHARS);
        length += record_chars(record);
    }
    if (length == 0) {
        buffer[0] = 0;
        mb_text_set(handle, lent, buffer, capacity, 1);
        return 0;
    }
    uint32_t normalised = text_normalise(buffer, length, capacity);
    mb_text_set(handle, lent, buffer, capacity, normalised);
    return 0;
}

// A handle closed without the write its read was locked for gives the
// lock back.
void close_msg(MsgHandle& handle) {
    handle.hudson.created = false;
    HudsonState* st = state_of(handle);
    if (st) drop_record_lock(*st);
}

int16_t create_msg(MsgHandle& handle) {
    if (!state_of(handle)) return -1;
    handle.hudson = HudsonMsgState{};
    handle.hudson.created = true;
    handle.position = 0;
    return 0;
}

// The header into the record: the attribute mappings back, addresses, post
// date and time, texts and reply links.
void store_header(MsgHandle& handle) {
    HudsonHeader& r = handle.hudson.record;
    const MsgHeader& h = handle.header;
    static const struct {
        uint16_t attr;
        uint8_t bit;
    } msg_bits[] = {{ATTR_PRIVATE, HUD_MSG_PRIVATE},
                    {ATTR_RECEIVED, HUD_MSG_RECEIVED},
                    {ATTR_LOCAL, HUD_MSG_LOCAL}},
      net_bits[] = {{ATTR_KILLSENT, 0x01}, {ATTR_SENT, 0x02},  {ATTR_FILE, 0x04},
                    {ATTR_CRASH, 0x08},    {ATTR_RRQ, 0x10},   {ATTR_AUDIT, 0x20},
                    {ATTR_RECEIPT, 0x40},  {ATTR_UNUSED, 0x80}};
    // A netmail message stays one when it is no longer waiting to be moved,
    // and the netmail board gets no echomail to export.
    const uint8_t netmail = r.msgAttr & HUD_MSG_NETMAIL;
    r.msgAttr = netmail;
    r.netAttr = 0;
    for (const auto& m : msg_bits)
        if (h.attr & m.attr) r.msgAttr |= m.bit;
    for (const auto& m : net_bits)
        if (h.attr & m.attr) r.netAttr |= m.bit;
    if (h.status & MSG_PEND2) r.msgAttr |= HUD_MSG_NETPEND | HUD_MSG_NETMAIL;
    if (h.status & MSG_LOK) r.msgAttr |= HUD_MSG_LOCKED;

    r.origNet = h.origNet;
    r.origNode = h.origNode;
    r.destNet = h.destNet;
    r.destNode = h.destNode;
    // Zones the control lines do not give stay as they were.
    if (h.orig.zone) r.origZone = static_cast<uint8_t>(h.orig.zone);
    if (h.status & MSG_ZONEGATE)
        r.destZone = static_cast<uint8_t>(h.destNet);
    else if (h.dest.zone)
        r.destZone = static_cast<uint8_t>(h.dest.zone);

    char date[9];
    char time[6];
    hud_post_text(h.dateWritten, date, time);
    set_string(r.postDate, date, std::strlen(date));
    set_string(r.postTime, time, std::strlen(time));
    field_to_string(r.from, h.fromName, sizeof h.fromName);
    field_to_string(r.to, h.toName, sizeof h.toName);
    field_to_string(r.subject, h.subject, sizeof h.subject);
    r.prevReply = h.replyTo;
    r.nextReply = h.nextReply;
}

// The text of h as 256-byte records: each zero-filled, its length byte, up to
// 255 characters.
std::vector<uint8_t> text_records(const MsgHeader& h, uint32_t blocks) {
    std::vector<uint8_t> out(size_t{blocks} * HUD_TEXT_SIZE, 0);
    uint32_t left = h.text && h.textLength > 1 ? h.textLength - 1 : 0;
    const char* p = h.text;
    for (uint32_t b = 0; b < blocks; ++b) {
        uint32_t n = left < HUD_TEXT_CHARS ? left : HUD_TEXT_CHARS;
        uint8_t* rec = out.data() + size_t{b} * HUD_TEXT_SIZE;
        rec[0] = static_cast<uint8_t>(n);
        std::memcpy(rec + 1, p, n);
        p += n;
        left -= n;
    }
    return out;
}

// Whether the text records at start block hold these bytes already.
bool text_stored(HudsonState& st, const std::vector<uint8_t>& records, uint32_t start) {
    // Read in runs of up to PIECE_RECORDS records, each in one positioned read.
    constexpr uint32_t PIECE_RECORDS = 64;
    uint8_t piece[PIECE_RECORDS * HUD_TEXT_SIZE];
    const uint64_t offset = uint64_t{start} * HUD_TEXT_SIZE;
    for (size_t at = 0; at < records.size(); at += sizeof piece) {
        const size_t left = records.size() - at;
        const auto bytes = static_cast<uint32_t>(left < sizeof piece ? left : sizeof piece);
        if (mb_read_at(st.text, offset + at, piece, bytes, MB_WAIT_TICKS) !=
                static_cast<int32_t>(bytes) ||
            std::memcmp(piece, records.data() + at, bytes) != 0)
            return false;
    }
    return true;
}

// text_stored for a message read while its record lock held: compared with
// the text records read then, when they were kept, else read again.
bool text_as_read(HudsonState& st, const std::vector<uint8_t>& records, uint32_t start) {
    const uint64_t offset = uint64_t{start} * HUD_TEXT_SIZE;
    const std::vector<uint8_t>& read = st.storedText;
    if (offset < st.storedTextAt || offset - st.storedTextAt > read.size() ||
        records.size() > read.size() - (offset - st.storedTextAt))
        return text_stored(st, records, start);
    return records.empty() || std::memcmp(read.data() + (offset - st.storedTextAt), records.data(),
                                          records.size()) == 0;
}

// Writes the text records at start block (the range locked meanwhile). 0; -1.
int16_t write_text(HudsonState& st, const std::vector<uint8_t>& records, uint32_t start) {
    if (records.empty()) return 0;
    const uint32_t offset = start * HUD_TEXT_SIZE;
    const auto length = static_cast<uint32_t>(records.size());
    if (mb_lock_wait(st.text, offset, length, MB_WAIT_TICKS) != 0) return -1;
    st.textWritten = true;
    int16_t rc = seek_to(st.text, offset) ? 0 : -1;
    for (size_t at = 0; rc == 0 && at < records.size(); at += HUD_TEXT_SIZE)
        if (mb_shared_write(st.text, records.data() + at, HUD_TEXT_SIZE, MB_WAIT_TICKS) !=
            static_cast<int32_t>(HUD_TEXT_SIZE))
            rc = -1;
    mb_unlock_range(st.text, offset, length);
    return rc;
}

// Stores the message: a new one after the last header record and its text
// after the last text record; an existing one in place, its text in its own
// blocks when they hold it, else after the last. The header record is locked
// first and written last, so that it never names text blocks not written.
int16_t write_header(MsgHandle& handle) {
    HudsonState* st = state_of(handle);
    if (!st) return -1;
    MsgArea& area = *handle.area;
    HudsonHeader& r = handle.hudson.record;
    MsgHeader& h = handle.header;
    r.board = area.board;

    const uint32_t length = h.text && h.textLength > 1 ? h.textLength - 1 : 0;
    const uint32_t blocks = length / HUD_TEXT_CHARS + (length % HUD_TEXT_CHARS ? 1 : 0);
    if (blocks > 0xFFFF) return sys_fail(SYS_ERR_INVALID_PARAMETER);
    const bool created = handle.hudson.created;

    uint32_t position = static_cast<uint32_t>(handle.position);
    HudsonInfo info = st->infoRecord;
    if (created) {
        // Only a base whose header file is whole records, with an index of
        // as many records when it is loaded, takes a new message: any other
        // place would give it another message's index or to-index record.
        int64_t size = file_size(st->header);
        if (size < 0 || size % HUD_HEADER_SIZE != 0 || size > INT32_MAX - HUD_HEADER_SIZE)
            return sys_fail(SYS_ERR_FILE_CORRUPT);
        if (st->indexList &&
            list_count(st->indexList) * uint64_t{HUD_HEADER_SIZE} != static_cast<uint64_t>(size))
            return sys_fail(SYS_ERR_FILE_CORRUPT);
        position = static_cast<uint32_t>(size);
        const auto number = static_cast<uint16_t>(info.highest + 1);
        if (number == 0 || number == DELETED_NUMBER) return sys_fail(SYS_ERR_FILE_CORRUPT);
        info.highest = number;
        if (info.lowest == 0) info.lowest = number;
        ++info.total;
        if (r.board >= 1 && r.board <= HUD_BOARDS) ++info.active[r.board - 1];
        r.number = static_cast<int16_t>(number);
    }

    uint32_t start = r.startBlock;
    if (created || r.blocks < blocks) {
        // After the last record (a part record at the end is stepped over).
        int64_t size = file_size(st->text);
        if (size < 0) return -1;
        uint64_t end = (static_cast<uint64_t>(size) + HUD_TEXT_SIZE - 1) / HUD_TEXT_SIZE;
        if (end > 0xFFFF) return sys_fail(SYS_ERR_DISK_FULL);
        start = static_cast<uint32_t>(end);
    }
    const std::vector<uint8_t> records = text_records(h, blocks);

    // The record lock taken before the message was read, when it is this
    // record's: the header and text read since are those on the files while
    // it holds.
    const bool locked_read = !created && st->recordLockHeld && st->recordLockAt == position;
    if (locked_read) {
        st->recordLockHeld = false;
    } else {
        drop_record_lock(*st);
        if (mb_lock_wait(st->header, position, HUD_HEADER_SIZE, MB_WAIT_TICKS) != 0) return -1;
    }
    // A rewrite that leaves the text as it is (a message marked) writes only
    // the header record: the text file stays as it was.
    const bool kept =
        !created && start == r.startBlock && blocks == r.blocks &&
        (locked_read ? text_as_read(*st, records, start) : text_stored(*st, records, start));
    st->storedText.clear();
    int16_t rc = kept ? 0 : write_text(*st, records, start);
    if (rc == 0) {
        HudsonHeader stored = r;
        stored.startBlock = static_cast<uint16_t>(start);
        stored.blocks = static_cast<uint16_t>(blocks);
        // The record in one positioned write.
        uint8_t image[HUD_HEADER_SIZE] = {};
        hud_header_encode(stored, image);
        rc = mb_write_at(st->header, position, image, HUD_HEADER_SIZE, MB_WAIT_TICKS) ==
                     static_cast<int32_t>(HUD_HEADER_SIZE)
                 ? 0
                 : -1;
        if (rc == 0) {
            r = stored;
            mb_wrote(st->header, st->headerWrites);
        }
    }
    mb_unlock_range(st->header, position, HUD_HEADER_SIZE);
    if (rc != 0) return -1;
    if (created) {
        st->infoRecord = info;
        h.number = static_cast<uint16_t>(r.number);
        handle.position = static_cast<int32_t>(position);
        handle.hudson.created = false;
    }
    return 0;
}

void update_index(MsgArea& area, const MsgHandle* handle, const MsgLocator& loc, int add) {
    HudsonState* st = state_of(area);
    if (!st || !st->indexList) return;
    HudsonIndex rec;
    rec.number = static_cast<int16_t>(handle ? loc.number : DELETED_NUMBER);
    rec.board = area.board;
    uint8_t image[HUD_INDEX_SIZE];
    hud_index_encode(rec, image);
    const uint32_t i = loc.offset / HUD_HEADER_SIZE;
    if (add) {
        list_insert(st->indexList, image, LIST_END);
    } else if (i < list_count(st->indexList)) {
        st->indexList->cursor = i;
        list_replace(st->indexList, image);
    }
}

// The to-index record of a message: "* Deleted *" (no handle), "* Received *"
// with the moment once for a received message, else its To name.
void mark_toidx(MsgArea& area, const MsgHandle* handle, uint32_t offset) {
    HudsonState* st = state_of(area);
    if (!st || st->toidxUses == 0) return;
    const uint64_t at = uint64_t{offset / HUD_HEADER_SIZE} * HUD_TOIDX_SIZE;
    uint8_t rec[HUD_TOIDX_SIZE] = {};
    // One positioned read: the record is there when the file holds all of it.
    bool stored = mb_read_at(st->toidx, at, rec, HUD_TOIDX_SIZE, MB_WAIT_TICKS) ==
                  static_cast<int32_t>(HUD_TOIDX_SIZE);
    if (!stored) std::memset(rec, 0, sizeof rec);
    uint8_t was[HUD_TOIDX_SIZE];
    std::memcpy(was, rec, sizeof was);
    auto set = [&](const char* text, size_t n) {
        if (rec[0] == n && std::memcmp(rec + 1, text, n) == 0) return;
        std::memset(rec, 0, sizeof rec);
        rec[0] = static_cast<uint8_t>(n);
        std::memcpy(rec + 1, text, n);
    };
    const size_t received = std::strlen(TOIDX_RECEIVED);
    if (!handle) {
        set(TOIDX_DELETED, std::strlen(TOIDX_DELETED));
    } else if (handle->hudson.record.msgAttr & HUD_MSG_RECEIVED) {
        if (!(rec[0] == received && std::memcmp(rec + 1, TOIDX_RECEIVED, received) == 0)) {
            SysDateTime now;
            sys_local_now(now);
            std::memset(rec, 0, sizeof rec);
            rec[0] = static_cast<uint8_t>(received);
            std::memcpy(rec + 1, TOIDX_RECEIVED, received);
            char stamp[HUD_TOIDX_SIZE] = {};
            std::snprintf(stamp, HUD_TOIDX_SIZE - 1 - received, "%02u-%02u-%02u%02u:%02u",
                          unsigned(now.month), unsigned(now.day), unsigned(now.year),
                          unsigned(now.hour), unsigned(now.minute));
            std::memcpy(rec + 1 + received, stamp, HUD_TOIDX_SIZE - 1 - received);
        }
    } else {
        const HudsonString<35>& to = handle->hudson.record.to;
        set(to.chars, string_size(to));
    }
    // A record that reads as it should stays as it is.
    if (stored && std::memcmp(was, rec, sizeof rec) == 0) return;
    if (seek_to(st->toidx, at)) mb_shared_write(st->toidx, rec, HUD_TOIDX_SIZE, MB_WAIT_TICKS);
}

// Appends the header record number of the message written to netmail.bbs;
// failures are ignored.
void after_write(MsgArea& area, MsgHandle&, const MsgLocator& loc, int) {
    HudsonState* st = state_of(area);
    if (!st) return;
    // Opened once for the writes of an update.
    SysFile& file = st->netmailList;
    if (!file.is_open()) {
        st->netmailEnd = -1;
        if (open_shared(file, *st, NETMAIL_LIST_NAME, FILE_OPEN_OR_CREATE) != 0) return;
    }
    uint8_t number[2];
    le_put16(number, static_cast<uint16_t>(loc.offset / HUD_HEADER_SIZE));
    // Its end is looked up once: under the base lock only this update adds
    // to it, each number where the one before ended.
    if (st->netmailEnd < 0) st->netmailEnd = file_seek(file, 0, FILE_SEEK_END);
    if (st->netmailEnd < 0) return;
    if (mb_write_at(file, static_cast<uint64_t>(st->netmailEnd), number, 2, MB_WAIT_TICKS) == 2)
        st->netmailEnd += 2;
    else
        st->netmailEnd = -1;
}

// Keeps the message at loc whose header record the look viewed in the
// header window's block: the record, and the run of its text records as read_text
// reads it (viewed here for it, as read_text would view it next), both or
// neither.
[[gnu::noinline]] void keep_message(HudsonState& st, const MsgLocator& loc) {
    // The header record the look viewed: no read of the header window came
    // since.
    const uint8_t* image = mb_window_at(st.headerWindow, loc.offset, HUD_HEADER_SIZE);
    if (!image) return;
    const uint64_t start = uint64_t{le_get16(image + HDR_START_BLOCK)} * HUD_TEXT_SIZE;
    const uint32_t bytes = uint32_t{le_get16(image + HDR_BLOCKS)} * HUD_TEXT_SIZE;
    if (bytes + HUD_HEADER_SIZE > MB_KEPT_MESSAGE_MAX ||
        !mb_kept_room(kept_reads.bytes, bytes + HUD_HEADER_SIZE))
        return;
    const uint8_t* text = mb_window_bytes(st.text, st.textWindow, start, bytes);
    if (!text) return;
    mb_keep(kept_reads.bytes, 0, loc.offset, image, HUD_HEADER_SIZE, nullptr, 0);
    mb_keep(kept_reads.bytes, 1, start, text, bytes, nullptr, 0);
}

// The first look at the message at loc: its header record as open_msg
// reads it and its first text record as read_text reads it (the whole text
// when it is the only one).
bool may_be_for(MsgArea& area, const MsgLocator& loc, const NodeAddress& node) {
    HudsonState* st = state_of(area);
    if (!st || !st->headerWindow.on || !st->textWindow.on) return true;
    // Only the fields the look needs, read as hud_header_decode reads them.
    const uint8_t* image = view_listed_header(*st, loc);
    if (!image) return true;
    const uint16_t blocks = le_get16(image + HDR_BLOCKS);
    const uint16_t startBlock = le_get16(image + HDR_START_BLOCK);
    const uint16_t destNet = le_get16(image + HDR_DEST_NET);
    const uint16_t destNode = le_get16(image + HDR_DEST_NODE);
    if (blocks == 0) return true;
    const uint8_t* text = mb_window_bytes(st->text, st->textWindow,
                                          uint64_t{startBlock} * HUD_TEXT_SIZE, HUD_TEXT_SIZE);
    if (!text) return true;
    if (hdr_first_look_text(reinterpret_cast<const char*>(text + 1), record_chars(text),
                            blocks == 1, destNet, destNode, node) == LOOK_NOT_NODE)
        return false;
    if (kept_reads.stage == MB_KEPT_KEEPING) keep_message(*st, loc);
    return true;
}

void read_ahead(MsgArea& area, int on) {
    HudsonState* st = state_of(area);
    if (!st) return;
    if (!on) finish_scan_check(*st);
    mb_window_set(st->headerWindow, on);
    mb_window_set(st->textWindow, on);
    kept_reads_window(*st, on);
}

// Fills the open window with count bytes of file at offset, in one
// positioned read; a read that falls short leaves it empty, to read as it
// reads.
void window_fill(MbReadWindow& w, SysFile& file, uint64_t offset, uint32_t count) {
    if (mb_window_fill(file, w, offset, count, -1) != static_cast<int32_t>(count))
        mb_window_drop(w);
}

// The message at loc read into blocks of the read-ahead windows of their
// own: its header record, then the run of its text records (up to the
// window's largest block). Without loc the windows are closed again. Under
// the base lock, the header record is locked first when that can be had at
// once, with the range its rewrite locks, and the text block read is kept
// when the windows close: the rewrite then compares the text with it
// instead of reading it again. A record locked elsewhere is read as
// without the lock, and its rewrite waits for the lock as ever.
void stored_block(MsgArea& area, const MsgLocator* loc) {
    HudsonState* st = state_of(area);
    if (!st) return;
    if (!loc) {
        const MbReadWindow& w = st->textWindow;
        if (st->recordLockHeld && w.held > 0) {
            st->storedText.assign(w.room.get(), w.room.get() + w.held);
            st->storedTextAt = w.start;
        }
        read_ahead(area, 0);
        return;
    }
    drop_record_lock(*st);
    read_ahead(area, 1);
    if (st->baseLocked && mb_try_lock(st->header, loc->offset, HUD_HEADER_SIZE) == 0) {
        st->recordLockHeld = true;
        st->recordLockAt = loc->offset;
    }
    window_fill(st->headerWindow, st->header, loc->offset, HUD_HEADER_SIZE);
    uint32_t held = 0;
    const uint8_t* record = mb_window_block(st->headerWindow, loc->offset, held);
    if (held != HUD_HEADER_SIZE) return;
    HudsonHeader r;
    hud_header_decode(record, r);
    const uint32_t bytes = uint32_t{r.blocks} * HUD_TEXT_SIZE;
    if (bytes > 0 && bytes <= MB_WINDOW_MAX)
        window_fill(st->textWindow, st->text, uint64_t{r.startBlock} * HUD_TEXT_SIZE, bytes);
}

int16_t delete_msg(MsgArea& area, const MsgLocator& loc) {
    HudsonState* st = state_of(area);
    if (!st) return -5;
    HudsonHeader r;
    if (hud_io_header(st->header, r, loc.offset, 0) != 0 ||
        static_cast<uint16_t>(r.number) != loc.number)
        return -5;
    r.msgAttr |= HUD_MSG_DELETED;
    if (mb_lock_wait(st->header, loc.offset, HUD_HEADER_SIZE, MB_WAIT_TICKS) != 0) return -7;
    int16_t rc = hud_io_header(st->header, r, loc.offset, 1);
    mb_unlock_range(st->header, loc.offset, HUD_HEADER_SIZE);
    return rc == 0 ? 0 : -7;
}

} // namespace

const MbBackend HUDSON_BACKEND = {
    .open_area = open_area,
    .close_area = close_area,
    .scan_area = scan_area,
    .list_area = list_area,
    .lock_base = lock_base,
    .load_index = load_index,
    .unload_index = unload_index,
    .save_index = save_index,
    .open_toidx = open_toidx,
    .close_toidx = close_toidx,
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
    .after_write = after_write,
    .delete_msg = delete_msg,
    .update_index = update_index,
    .mark_toidx = mark_toidx,
    .repair = repair,
    .stored_block = stored_block,
    .read_ahead = read_ahead,
    .may_be_for = may_be_for,
};
