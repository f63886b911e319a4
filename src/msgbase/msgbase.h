// Message bases: one interface over the Msg, Squish and Hudson formats of the
// netmail area. The area's kind selects the back-end of its format once, and
// every operation goes through that back-end's table (msgbase/backend.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "address/address.h"
#include "message/header.h"
#include "msgbase/hudson.h"
#include "msgbase/msg.h"
#include "msgbase/squish.h"

struct RecordList;
struct HudsonState;

// Format of a message area. Any other value makes every operation fail.
enum AreaType : uint8_t {
    AREA_MSG = 1,    // one "%u.msg" file per message in a directory
    AREA_SQUISH = 2, // .SQD data file with a .SQI index
    AREA_HUDSON = 3, // the shared *.BBS files of one base directory
};

// Kind flags every configured area carries.
constexpr uint16_t MB_KIND_FLAGS = 0x0302;
// MsgArea::openBits: the area is open.
constexpr uint8_t MB_AREA_OPEN = 0x80;
// MsgHandle::valid while it refers to an opened or created message.
constexpr uint16_t MB_VALID_MARK = 30915;
// MsgHandle::position of a Msg handle without an open file.
constexpr int32_t MB_NO_FILE = -1;

// One entry of an area's message list; the argument of mb_open_msg and
// mb_delete_msg.
struct MsgLocator {
    uint16_t number = 0; // Msg: file number; Squish: 1-based index position; Hudson: MsgNum
    uint32_t umsgid = 0; // Squish: UMSGID of the message
    uint32_t offset = 0; // Squish: frame offset in .SQD; Hudson: header record offset
};

// The netmail area. The configuration sets kind, kindFlags, areaTag, path and
// secondTag; the rest belongs to the message base layer. While it is open the
// area owns pathText and messages (freed by mb_close_area): do not copy it then.
struct MsgArea {
    uint8_t kind = AREA_MSG; // AreaType
    uint16_t kindFlags = MB_KIND_FLAGS;
    int32_t areaTag = -1;           // index of "NETMAIL" in the configuration's paths
    int32_t path = -1;              // index of the configured base path, -1 none
    int32_t secondTag = -1;         // index of "NETMAIL" again
    uint8_t board = 0;              // Hudson board of the area
    uint8_t openBits = 0;           // MB_AREA_OPEN while open
    char* pathText = nullptr;       // copy of the path given to mb_open_area (owned)
    RecordList* messages = nullptr; // MsgLocator records, built by mb_scan_area
    HudsonState* hudson = nullptr;  // Hudson back-end state
    SquishState* squish = nullptr;  // Squish back-end state
};

// A text buffer that a pass reading many messages (the scan) lends to each
// message in turn, so that reading a text allocates only when it is larger
// than every text before it. bytes is from text_alloc and owned: freed by
// mb_free_text_buffer.
struct MsgTextBuffer {
    char* bytes = nullptr;
    uint32_t size = 0; // bytes allocated at bytes
};

// One message being read or written. The caller owns it (often on its stack)
// and closes it with mb_close_msg on every path.
// Each back-end keeps what it needs of the message in a record of its own.
struct MsgHandle {
    uint16_t kind = 0; // copy of the area's AreaType
    MsgArea* area = nullptr;
    MsgHeader header{};
    uint16_t valid = 0; // MB_VALID_MARK or 0
    int32_t position =
        MB_NO_FILE; // Msg: 0 while its file is open; Squish: frame offset; Hudson: record offset
    uint32_t umsgid = 0;   // Squish: UMSGID of the message
    MsgFileState msg;      // Msg back-end: directory and open file
    SquishMsgState squish; // Squish back-end: frame and message header as read
    HudsonMsgState hudson; // Hudson back-end: the header record
    bool textLent = false; // header.text lies in a lent MsgTextBuffer, not owned
};

// ---- Areas ----------------------------------------------------------------

// Opens the area at path (made absolute). 0, or last_error (-1 when that is 0):
// 2 missing path, 1 a path of the wrong kind. An open area returns 0 at once.
int16_t mb_open_area(MsgArea& area, const char* path);

// Closes an open area and releases everything it holds: back-end files and
// state (made by mb_open_area), path copy and message list. A closed area
// holds nothing, so there is nothing else to free.
void mb_close_area(MsgArea& area);

// Builds the area's message list ordered as the format lists it. index: the
// loaded .SQI or MSGIDX.BBS records (ignored for Msg). 0; -1 area not open.
int16_t mb_scan_area(MsgArea& area, RecordList* index);

// Opens (on = 1) or closes (on = 0) the read-ahead of the area's message
// reads, for a pass that only reads its messages (the scan): the files are
// then read in large blocks, each message's parts taken from what one block
// read at once. A message a block shows unsound is read again from the file.
// Close it before anything is written, and before a pass whose reads must
// see the files as they are now. Msg areas read each file whole anyway.
void mb_read_ahead(MsgArea& area, int on);

// Builds the area's message list the way its format is listed (Squish and
// Hudson read their base header and index around mb_scan_area). 0; -1 area
// not open or not listable.
int16_t mb_list_area(MsgArea& area);

// Takes (on = 1) or releases (on = 0) the base lock and re-reads the base
// header after a lock. 0; negative on failure. Msg areas have no base lock.
int16_t mb_lock_base(MsgArea& area, int on);

// Starts a change: base lock, index and to-index loaded. 0; -2 lock failed;
// -3 index could not be loaded (nothing is left locked or loaded).
int16_t mb_begin_update(MsgArea& area);

// Writes the loaded index back. 0; -1.
int16_t mb_save_index(MsgArea& area);

// Removes what runs killed while writing a new message left in the area
// (Msg: files under a new message's own name, of processes gone), adding the
// paths removed.
void mb_remove_leftovers(MsgArea& area, std::vector<std::string>& removed);

// Makes the changes so far durable within an update, which stays begun:
// index and base header written and committed, a Msg area's directory
// synced. 0; -1 when the index could not be written.
int16_t mb_flush_update(MsgArea& area);

// Ends a change whose index could not be saved without writing the base
// header: index unloaded, unlocked.
void mb_abandon_update(MsgArea& area);

// Ends a change: base header written and committed, index unloaded, unlocked. 0.
int16_t mb_end_update(MsgArea& area);

// Loads the index for an update (Squish, Hudson). 0; -1.
int16_t mb_load_index(MsgArea& area);

// Releases the index loaded by mb_load_index.
void mb_unload_index(MsgArea& area);

// Opens MSGTOIDX.BBS of a Hudson base for an update. 0; -1.
int16_t mb_open_toidx(MsgArea& area);

// Closes what mb_open_toidx opened.
void mb_close_toidx(MsgArea& area);

// ---- Messages ---------------------------------------------------------------

// For a pass that only reads, with the read-ahead open: a first look at the
// message at loc before it is opened. False only when the message is
// certainly not for the net, node and point of `node` as mb_open_msg,
// mb_read_text and mb_read_header would read them (hdr_first_look on the
// bytes they would read); true when it has to be read to tell, and for a
// format without a first look.
bool mb_may_be_for(MsgArea& area, const MsgLocator& loc, const NodeAddress& node);

// The first look mb_may_be_for takes at a message of the area, as a call of
// its own: for a pass over every message of an area that stays open
// throughout, which then looks up the area's format once, not once per
// message. Null when every message may be for the node (a format without a
// first look, an area not open).
using MbFirstLook = bool (*)(MsgArea& area, const MsgLocator& loc, const NodeAddress& node);
MbFirstLook mb_first_look(const MsgArea& area);

// Prepares a handle for area (zeroed, header initialised, not valid).
void mb_init_msg(MsgArea& area, MsgHandle& handle);

// Opens the message at loc and reads its stored header. 0; -1 unknown kind;
// a system error code (Msg: 255 for a file shorter than its header) or a
// back-end code.
int16_t mb_open_msg(MsgHandle& handle, const MsgLocator& loc);

// Reads the text of an opened message into handle.header. 0; -3 handle not
// valid; -1 unknown kind or read failure.
int16_t mb_read_text(MsgHandle& handle);

// As mb_read_text, the text put into `lent` (grown as needed) where the
// format allows, for a pass that only reads: header.text then points into
// it (handle.textLent) until mb_close_msg, and must not be changed or freed.
int16_t mb_read_text_lent(MsgHandle& handle, MsgTextBuffer& lent);

// Frees a lent buffer's bytes.
void mb_free_text_buffer(MsgTextBuffer& lent);

// Opens the message at loc and reads its text, to be written again (a
// mark): the stored message is read afresh, in one read where the format
// allows. 0, or the code of mb_open_msg or mb_read_text.
int16_t mb_open_to_rewrite(MsgHandle& handle, const MsgLocator& loc);

// Completes the header from the control lines of its text (valid handles only).
void mb_read_header(MsgHandle& handle);

// Closes the message and frees the header's text (a lent one is left to its
// buffer); the handle becomes invalid, and may open another message of its
// area.
void mb_close_msg(MsgHandle& handle);

// Creates a new message in the handle's area (Msg: the next free file). 0; -1.
int16_t mb_create_msg(MsgHandle& handle);

// Makes an opened and read message writable again. 0; a system error code.
int16_t mb_reopen_msg(MsgHandle& handle);

// Rebuilds the control lines of the text and converts the header for storing.
void mb_write_text(MsgHandle& handle, const NodeAddress& own);

// Stores header and text. 0; -3 handle not valid; -1 write failure.
int16_t mb_write_header(MsgHandle& handle);

// Writes a message: rewrite = 1 stores an opened and read message again,
// rewrite = 0 creates a new one. attr and status are restored afterwards.
// 0; -4 could not create; -5 could not reopen; -7 could not write.
int16_t mb_write_msg(MsgHandle& handle, const NodeAddress& own, int rewrite);

// Deletes the message at loc. 0; -1 unknown kind; -5 Hudson header unreadable;
// -6 message file not deleted; -7 Squish frame or Hudson header not rewritten.
int16_t mb_delete_msg(MsgArea& area, const MsgLocator& loc);

// Brings the loaded index in line after a write (handle given) or a deletion
// (handle null); add = 1 for a new message.
void mb_update_index(MsgArea& area, const MsgHandle* handle, const MsgLocator& loc, int add);

// Rewrites the Hudson to-index record of the header record at offset.
void mb_mark_toidx(MsgArea& area, const MsgHandle* handle, uint32_t offset);
