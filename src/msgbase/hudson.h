// The Hudson back-end: one base directory of five files shared by every board
// of a system (MSGINFO.BBS counters, MSGIDX.BBS index, MSGHDR.BBS headers,
// MSGTXT.BBS texts in 256-byte records, MSGTOIDX.BBS To names), of which the
// netmail area is one board. Used only by the message base interface, through
// HUDSON_BACKEND; the codecs below are the one reader and writer of each
// layout.
#pragma once

#include <cstdint>
#include <vector>

#include "message/date.h"
#include "msgbase/share.h"
#include "sys/file.h"
#include "sys/path.h"

struct MbBackend;
struct MsgHandle;
struct RecordList;

// Sizes of the records of the five files.
constexpr uint32_t HUD_INFO_SIZE = 406;
constexpr uint32_t HUD_INDEX_SIZE = 3;
constexpr uint32_t HUD_HEADER_SIZE = 187;
constexpr uint32_t HUD_TEXT_SIZE = 256;
constexpr uint32_t HUD_TOIDX_SIZE = 36;
// The base lock: one byte more than the MSGINFO.BBS record.
constexpr uint32_t HUD_BASE_LOCK = 407;
// Boards with a counter of their own (1 to HUD_BOARDS).
constexpr int HUD_BOARDS = 200;
// Characters one text record carries.
constexpr uint32_t HUD_TEXT_CHARS = 255;

// Message attribute bits of a header record.
constexpr uint8_t HUD_MSG_DELETED = 0x01;
constexpr uint8_t HUD_MSG_NETPEND = 0x02; // outgoing netmail not yet moved
constexpr uint8_t HUD_MSG_NETMAIL = 0x04;
constexpr uint8_t HUD_MSG_PRIVATE = 0x08;
constexpr uint8_t HUD_MSG_RECEIVED = 0x10;
constexpr uint8_t HUD_MSG_ECHOPEND = 0x20; // outgoing echomail not yet moved
constexpr uint8_t HUD_MSG_LOCAL = 0x40;
constexpr uint8_t HUD_MSG_LOCKED = 0x80;

// The MSGINFO.BBS record.
struct HudsonInfo {
    uint16_t lowest = 0;              // lowest message number in the base
    uint16_t highest = 0;             // highest message number in the base
    uint16_t total = 0;               // messages in the base
    uint16_t active[HUD_BOARDS] = {}; // active messages of board b at [b - 1]
};

// One MSGIDX.BBS record.
struct HudsonIndex {
    int16_t number = 0; // -1: deleted
    uint8_t board = 0;
};

// A length-prefixed string of at most N characters as stored: the length
// byte and all N character bytes (those past the length kept as found).
template <unsigned N> struct HudsonString {
    uint8_t length = 0;
    char chars[N] = {};
};

// One MSGHDR.BBS record.
struct HudsonHeader {
    int16_t number = 0; // -1: deleted
    uint16_t prevReply = 0;
    uint16_t nextReply = 0;
    uint16_t timesRead = 0;
    uint16_t startBlock = 0; // first MSGTXT.BBS record of the text
    uint16_t blocks = 0;     // text records
    uint16_t destNet = 0;
    uint16_t destNode = 0;
    uint16_t origNet = 0;
    uint16_t origNode = 0;
    uint8_t destZone = 0;
    uint8_t origZone = 0;
    uint16_t cost = 0;
    uint8_t msgAttr = 0; // HUD_MSG_* bits
    uint8_t netAttr = 0;
    uint8_t board = 0;
    HudsonString<5> postTime; // "hh:mm"
    HudsonString<8> postDate; // "mm-dd-yy"
    HudsonString<35> to;
    HudsonString<35> from;
    HudsonString<72> subject;
};

// Bytes of MSGIDX.BBS after its last whole record, written back after the
// records.
struct HudsonIndexTail {
    uint8_t bytes[HUD_INDEX_SIZE] = {};
    uint32_t size = 0;
};

// What a handle of a Hudson area keeps of its message.
struct HudsonMsgState {
    HudsonHeader record;  // the message's header record
    bool created = false; // made by mb_create_msg: the write appends it
};

// What a scan of the base found of the check under the base lock, taken
// only from the bytes the scan read: whether that check would find the
// index in step with the header records and complete, and every numbered
// record counted (sound), given the versions of the header and index files
// taken before the scan read them and the MSGINFO.BBS record it read.
struct HudsonScanVerdict {
    bool sound = false;
    char dir[PATH_BUF_SIZE] = {}; // the base path as given
    uint32_t records = 0;         // header records (as many as index records)
    HudsonInfo info;
    FileVersion header, index;
    std::vector<uint32_t> deleted; // the deleted header records, in order
};

// The back-end's state of an open area (MsgArea::hudson).
struct HudsonState {
    SysFile info;                    // MSGINFO.BBS
    SysFile header;                  // MSGHDR.BBS
    SysFile text;                    // MSGTXT.BBS
    SysFile index;                   // MSGIDX.BBS while the index is loaded
    SysFile toidx;                   // MSGTOIDX.BBS during an update
    SysFile netmailList;             // netmail.bbs once written, until the update ends
    int64_t netmailEnd = -1;         // where this update's next number goes, -1 not known
    RecordList* indexList = nullptr; // MSGIDX.BBS records (HUD_INDEX_SIZE bytes each)
    HudsonIndexTail indexTail;
    uint16_t openCount = 0;
    uint16_t indexUses = 0;
    uint16_t toidxUses = 0;
    HudsonInfo infoRecord;
    HudsonInfo infoStored;        // the MSGINFO.BBS record as last read or written
    bool textWritten = false;     // MSGTXT.BBS written since its last commit
    uint32_t headerWrites = 0;    // records written since MSGHDR.BBS's writeback began
    char dir[PATH_BUF_SIZE] = {}; // the base path as given
    MbReadWindow headerWindow;    // read-ahead of the message reads: MSGHDR.BBS
    MbReadWindow textWindow;      // and MSGTXT.BBS
    bool baseLocked = false;      // the base lock held (an update under way)
    // The lock of the header record at recordLockAt, taken under the base
    // lock before the message to rewrite was read, when it could be had at
    // once (else the write takes its own lock, waiting as ever).
    bool recordLockHeld = false;
    uint32_t recordLockAt = 0;
    // The text records of the message opened to be written again, as read
    // while its record lock held, from byte storedTextAt of MSGTXT.BBS.
    std::vector<uint8_t> storedText;
    uint64_t storedTextAt = 0;
    // The scan's look at the header records as its read-ahead reads them,
    // from the listing to the read-ahead's close: the index records as the
    // listing read them, and how many header records from the first are
    // found sound so far.
    bool scanChecking = false;
    HudsonScanVerdict scan;
    RecordList* scanIndex = nullptr;
    uint32_t scanChecked = 0;
    // Passes of the check under the base lock over the header records (for
    // the tests to see which checks read them).
    uint32_t headerPasses = 0;
};

// The table of the Hudson format.
extern const MbBackend HUDSON_BACKEND;

// ---- Codecs: each layout read and written field by field ----

void hud_info_decode(const uint8_t* image, HudsonInfo& info);
void hud_info_encode(const HudsonInfo& info, uint8_t* image);
void hud_index_decode(const uint8_t* image, HudsonIndex& index);
void hud_index_encode(const HudsonIndex& index, uint8_t* image);
void hud_header_decode(const uint8_t* image, HudsonHeader& header);
void hud_header_encode(const HudsonHeader& header, uint8_t* image);

// The packed stamp of a post date "mm-dd-yy" and post time "hh:mm" (each
// read within its first 8 and 5 characters). Years 80 to 99 are 19YY, the
// others 20YY.
DateStamp hud_post_stamp(const char* date, const char* time);

// The post date "mm-dd-yy" (9 bytes) and post time "hh:mm" (6 bytes) of a
// packed stamp.
void hud_post_text(const DateStamp& stamp, char* date, char* time);

// ---- Files ----

// Opens the three base files of the base at dir (as given) and reads the
// MSGINFO.BBS record; later opens only count. 0, or the system code (-1 when
// there is none); nothing is left open on failure.
int16_t hud_open_base(const char* dir, HudsonState& state);

// Counts one open down; at 0 closes the three base files.
void hud_close_base(HudsonState& state);

// Reads (write 0) or writes (write 1) the MSGINFO.BBS record at offset 0
// with the shared read or write. 0; -1.
int16_t hud_io_msginfo(SysFile& file, HudsonInfo& info, int write);

// Reads (write 0) or writes (write 1) one header record at offset. 0; -1
// (a record cut short included).
int16_t hud_io_header(SysFile& file, HudsonHeader& header, uint32_t offset, int write);

// Loads MSGIDX.BBS of the base at dir into a new list and keeps the file
// open in `file`; tail gets what follows the last whole record, and
// `version`, when given, the file's version before it was read. 0; -1 (no
// list then).
int16_t hud_open_msgidx(RecordList*& list, const char* dir, SysFile& file, HudsonIndexTail& tail,
                        FileVersion* version = nullptr);

// Writes the index records and the tail back from offset 0, the file locked
// at byte 0, and cuts the file there. 0; -1.
int16_t hud_save_msgidx(SysFile& file, const RecordList* list, const HudsonIndexTail& tail);

// Closes the index file and frees the list.
void hud_close_msgidx(SysFile& file, RecordList*& list);

// The index record at position i of a loaded index list.
HudsonIndex hud_index_at(const RecordList* list, uint32_t i);

// ---- Messages ----
