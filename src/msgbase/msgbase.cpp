// The message base interface: what is common to every format (handle
// validity, the fixed area behaviour, the order of the steps around a write)
// and the hand-over to the back-end of the area's format.
#include "msgbase/msgbase.h"

#include <cstring>

#include "container/record_list.h"
#include "msgbase/backend.h"
#include "msgbase/hudson.h"
#include "msgbase/squish.h"
#include "sys/error.h"
#include "sys/file.h"
#include "sys/path.h"

namespace {

// status bits the fixed area behaviour clears.
constexpr uint32_t STATUS_CLEARED = (1u << 7) | (1u << 2);

// The least room a new message list gets: an index of 9 records still makes a list of 10, while
// one of 10 makes a list of 11.
constexpr uint32_t MESSAGE_LIST_ROOM = 10;

// The back-ends by AreaType; a kind without a row has no back-end in this
// program and fails every operation.
const MbBackend* const BACKENDS[] = {
    nullptr,         // 0: no format
    &MSG_BACKEND,    // AREA_MSG
    &SQUISH_BACKEND, // AREA_SQUISH
    &HUDSON_BACKEND, // AREA_HUDSON
};

// Null both for kind 0 and for a number past the end of the table, so callers test the result
// before they use it.
const MbBackend* backend_of(uint16_t kind) {
    return kind < sizeof BACKENDS / sizeof BACKENDS[0] ? BACKENDS[kind] : nullptr;
}

// Lets mb_open_area tell a kind it does not know, which fails with -1 and last_error 0, from a
// known one whose row is empty, which fails with a system code.
bool known_kind(uint16_t kind) {
    return kind == AREA_MSG || kind == AREA_SQUISH || kind == AREA_HUDSON;
}

// What every opened, reopened, read or written message of the netmail area
// gets: bits 7 and 2 cleared, NET set.
void fixed_area_behaviour(MsgHeader& h) {
    // The mask is 0x84, so a status of 0x85 keeps only 0x01 before NET is added.
    h.status &= ~STATUS_CLEARED;
    h.status |= MSG_NET;
}

// The mark is set once a message has been opened, created or reopened, and goes when the handle is
// closed or a write has succeeded. Text and header calls test it first.
bool is_valid(const MsgHandle& handle) {
    return handle.valid == MB_VALID_MARK;
}

bool is_open(const MsgArea& area) {
    return (area.openBits & MB_AREA_OPEN) != 0;
}

} // namespace

// ---- Areas ----------------------------------------------------------------

int16_t mb_open_area(MsgArea& area, const char* path) {
    // An area already open keeps its first path; the new one is not even looked at.
    if (is_open(area)) return 0;
    if (!path) path = "";
    // Cleared so that a failing back-end which sets no code can be told from one that does: the
    // former is reported as -1, the latter by its code.
    last_error = 0;
    if (!known_kind(area.kind)) return -1;
    const MbBackend* be = backend_of(area.kind);
    if (!be) {
        last_error = SYS_ERR_INVALID_FUNCTION; // a format this program does not keep
        return static_cast<int16_t>(last_error);
    }
    // pathText is not set yet, so the back-end has to work from the path argument. On failure the
    // area stays closed and no path copy has been made.
    if (be->open_area(area, path) != 0) return last_error ? static_cast<int16_t>(last_error) : -1;
    size_t n = std::strlen(path);
    // The area owns this copy, NUL included, until mb_close_area deletes it, so the caller's
    // string may go.
    area.pathText = new char[n + 1];
    std::memcpy(area.pathText, path, n + 1);
    area.openBits |= MB_AREA_OPEN;
    return 0;
}

void mb_close_area(MsgArea& area) {
    if (!is_open(area)) return;
    const MbBackend* be = backend_of(area.kind);
    // The back-end closes first, while the path and the message list are still there for it.
    if (be && be->close_area) be->close_area(area);
    delete[] area.pathText;
    area.pathText = nullptr;
    list_free(area.messages);
    area.messages = nullptr;
    // The complement is computed as an int; the cast brings it back to eight bits, and the other
    // bits of openBits stay as they were.
    area.openBits &= static_cast<uint8_t>(~MB_AREA_OPEN);
}

// Replaces the area's message list with a new one filled by the back-end. On an area that is not
// open it returns -1 and leaves the old list alone.
int16_t mb_scan_area(MsgArea& area, RecordList* index) {
    const MbBackend* be = backend_of(area.kind);
    if (!is_open(area) || !be) return -1;
    list_free(area.messages);
    // Room for a locator per index record at once (a list grows when it
    // would be full, so one more): the list then grows (each step asking the
    // system for its free memory) only for a Msg area.
    const uint32_t listed = list_count(index);
    area.messages = list_create(sizeof(MsgLocator),
                                listed >= MESSAGE_LIST_ROOM ? listed + 1 : MESSAGE_LIST_ROOM);
    if (!area.messages) return -1;
    // The result is returned only after the trim; a failed scan leaves in the area whatever was
    // listed up to then.
    int16_t rc = be->scan_area(area, index);
    list_trim(area.messages);
    return rc;
}

int16_t mb_list_area(MsgArea& area) {
    const MbBackend* be = backend_of(area.kind);
    if (!be) return -1;
    // A format without a listing of its own is scanned in full, with no index to size the list by.
    return be->list_area ? be->list_area(area) : mb_scan_area(area, nullptr);
}

void mb_read_ahead(MsgArea& area, int on) {
    const MbBackend* be = backend_of(area.kind);
    if (be && be->read_ahead && (area.openBits & MB_AREA_OPEN)) be->read_ahead(area, on);
}

int16_t mb_lock_base(MsgArea& area, int on) {
    const MbBackend* be = backend_of(area.kind);
    if (!be) return -1;
    // A format without a base lock, such as Msg, counts as locked, so mb_begin_update can go on.
    return be->lock_base ? be->lock_base(area, on) : 0;
}

int16_t mb_load_index(MsgArea& area) {
    const MbBackend* be = backend_of(area.kind);
    if (!be) return -1;
    return be->load_index ? be->load_index(area) : 0;
}

void mb_unload_index(MsgArea& area) {
    const MbBackend* be = backend_of(area.kind);
    if (be && be->unload_index) be->unload_index(area);
}

int16_t mb_open_toidx(MsgArea& area) {
    const MbBackend* be = backend_of(area.kind);
    return be && be->open_toidx ? be->open_toidx(area) : 0;
}

void mb_close_toidx(MsgArea& area) {
    const MbBackend* be = backend_of(area.kind);
    if (be && be->close_toidx) be->close_toidx(area);
}

// Takes lock, repair, index and toidx in that order, and on failure gives back what it holds in
// reverse. After -2 or -3 the caller holds nothing and must not end the update.
int16_t mb_begin_update(MsgArea& area) {
    if (mb_lock_base(area, 1) != 0) return -2;
    const MbBackend* be = backend_of(area.kind);
    // Done under the lock and before the index is loaded, so the index read is the one the repair
    // left.
    if (be && be->repair && be->repair(area) != 0) {
        mb_lock_base(area, 0);
        return -3;
    }
    if (mb_load_index(area) != 0) {
        mb_lock_base(area, 0);
        return -3;
    }
    if (mb_open_toidx(area) != 0) {
        mb_unload_index(area);
        mb_lock_base(area, 0);
        return -3;
    }
    return 0;
}

int16_t mb_save_index(MsgArea& area) {
    const MbBackend* be = backend_of(area.kind);
    if (!be) return -1;
    return be->save_index ? be->save_index(area) : 0;
}

void mb_remove_leftovers(MsgArea& area, std::vector<std::string>& removed) {
    char dir[PATH_BUF_SIZE];
    if (area.kind == AREA_MSG && msg_area_dir(dir, area) == 0) msg_remove_leftovers(dir, removed);
}

// Writes out an update without ending it: the lock, the loaded index and the toidx stay held,
// unlike after mb_end_update.
int16_t mb_flush_update(MsgArea& area) {
    const MbBackend* be = backend_of(area.kind);
    if (!be) return -1;
    int16_t rc = be->save_index ? be->save_index(area) : 0;
    // A header ahead of an index that could not be written would make the
    // index read wrongly; behind it, the next update brings it in line.
    if (rc == 0 && be->end_update) be->end_update(area);
    // A Msg area's new message is durable once its name is.
    if (area.kind == AREA_MSG && area.pathText) {
        char dir[PATH_BUF_SIZE];
        if (path_full(dir, area.pathText) == 0) dir_commit(dir);
    }
    return rc;
}

// Lets go of everything mb_begin_update took without calling save_index or end_update. The lock
// goes last, so the other two steps still run under it.
void mb_abandon_update(MsgArea& area) {
    mb_unload_index(area);
    mb_close_toidx(area);
    mb_lock_base(area, 0);
}

// Does not call save_index: a caller that wants the index written runs mb_save_index or
// mb_flush_update before this.
int16_t mb_end_update(MsgArea& area) {
    const MbBackend* be = backend_of(area.kind);
    if (be && be->end_update) be->end_update(area);
    mb_unload_index(area);
    mb_close_toidx(area);
    mb_lock_base(area, 0);
    return 0;
}

// ---- Messages ---------------------------------------------------------------

void mb_init_msg(MsgArea& area, MsgHandle& handle) {
    handle.msg = MsgFileState();
    handle.squish = SquishMsgState();
    handle.hudson = HudsonMsgState();
    hdr_init(handle.header);
    handle.kind = area.kind;
    // Only a pointer is kept, so the area must outlive the handle and stay where it is.
    handle.area = &area;
    handle.valid = 0;
    handle.position = 0;
    handle.umsgid = 0;
    handle.textLent = false;
    const MbBackend* be = backend_of(area.kind);
    // Comes last so that the back-end can override the common values: Msg replaces position 0 with
    // MB_NO_FILE.
    if (be && be->init_msg) be->init_msg(area, handle);
}

MbFirstLook mb_first_look(const MsgArea& area) {
    const MbBackend* be = backend_of(area.kind);
    return be && is_open(area) ? be->may_be_for : nullptr;
}

// True means only that the message cannot be ruled out; a format without a first look, such as
// Msg, gives true for every message.
bool mb_may_be_for(MsgArea& area, const MsgLocator& loc, const NodeAddress& node) {
    const MbFirstLook look = mb_first_look(area);
    return !look || look(area, loc, node);
}

int16_t mb_open_msg(MsgHandle& handle, const MsgLocator& loc) {
    hdr_init(handle.header);
    handle.textLent = false;
    // Set after hdr_init, and needed beyond the open: the Msg back-end builds the file name from
    // it again when it reopens or rewrites the message.
    handle.header.number = loc.number;
    const MbBackend* be = backend_of(handle.kind);
    if (!be) return -1;
    int16_t rc = be->open_msg(handle, loc);
    if (rc != 0) return rc;
    handle.valid = MB_VALID_MARK;
    fixed_area_behaviour(handle.header);
    return 0;
}

int16_t mb_read_text(MsgHandle& handle) {
    if (!is_valid(handle)) return -3;
    const MbBackend* be = backend_of(handle.kind);
    return be ? be->read_text(handle, nullptr) : -1;
}

int16_t mb_read_text_lent(MsgHandle& handle, MsgTextBuffer& lent) {
    if (!is_valid(handle)) return -3;
    const MbBackend* be = backend_of(handle.kind);
    return be ? be->read_text(handle, &lent) : -1;
}

// A handle whose text was lent from this buffer must be closed or given another text first, or it
// would point at freed memory.
void mb_free_text_buffer(MsgTextBuffer& lent) {
    text_free(lent.bytes);
    lent.bytes = nullptr;
    lent.size = 0;
}

// Finds room for a text of size bytes. A lent block of 4096 serves a request for 1000 as it is,
// with capacity 4096; a request for 5000 replaces it, and a text still pointing into the old block
// is lost.
char* mb_text_room(MsgTextBuffer* lent, uint32_t size, uint32_t& capacity) {
    capacity = size;
    if (!lent) return text_alloc(size);
    if (!lent->bytes || lent->size < size) {
        // The old bytes need not be kept: a fresh block, not a resize.
        text_free(lent->bytes);
        lent->bytes = text_alloc(size);
        lent->size = size;
    }
    capacity = lent->size;
    return lent->bytes;
}

// For a read that failed: a block of the handle's own is freed, a lent one stays with its buffer
// for the next message.
void mb_text_drop(MsgTextBuffer* lent, char* room) {
    if (!lent) text_free(room);
}

void mb_text_set(MsgHandle& handle, MsgTextBuffer* lent, char* room, uint32_t capacity,
                 uint32_t length) {
    MsgHeader& h = handle.header;
    // A lent text belongs to its buffer and may be the very block passed as room, so only a text
    // the handle owns is freed.
    if (!handle.textLent) text_free(h.text);
    h.text = room;
    h.textLength = length;
    handle.textLent = lent != nullptr;
    if (lent) {
        lent->bytes = room;
        lent->size = capacity;
    }
}

int16_t mb_open_to_rewrite(MsgHandle& handle, const MsgLocator& loc) {
    const MbBackend* be = backend_of(handle.kind);
    if (!be || !handle.area) return -1;
    MsgArea& area = *handle.area;
    // The message in one block read afresh for it, dropped before anything
    // is written.
    if (be->stored_block)
        be->stored_block(area, &loc);
    else
        mb_read_ahead(area, 1);
    int16_t rc = mb_open_msg(handle, loc);
    if (rc == 0) rc = mb_read_text(handle);
    if (be->stored_block)
        be->stored_block(area, nullptr);
    else
        mb_read_ahead(area, 0);
    return rc;
}

void mb_read_header(MsgHandle& handle) {
    if (!is_valid(handle)) return;
    fixed_area_behaviour(handle.header);
    hdr_parse_netmail(handle.header);
    hdr_match_domains(handle.header);
}

void mb_close_msg(MsgHandle& handle) {
    const MbBackend* be = backend_of(handle.kind);
    // Runs before the header is released, since the Msg back-end needs the number in it to find a
    // file created but never written.
    if (be && be->close_msg) be->close_msg(handle);
    // Detached so that hdr_release does not free a block the lender still owns.
    if (handle.textLent) handle.header.text = nullptr;
    handle.textLent = false;
    hdr_release(handle.header);
    handle.valid = 0;
}

int16_t mb_create_msg(MsgHandle& handle) {
    handle.header.number = 0;
    const MbBackend* be = backend_of(handle.kind);
    if (!be || be->create_msg(handle) != 0) return -1;
    handle.valid = MB_VALID_MARK;
    return 0;
}

int16_t mb_reopen_msg(MsgHandle& handle) {
    const MbBackend* be = backend_of(handle.kind);
    if (!be) return -1;
    if (be->reopen_msg) {
        int16_t rc = be->reopen_msg(handle);
        if (rc != 0) return rc;
    }
    handle.valid = MB_VALID_MARK;
    fixed_area_behaviour(handle.header);
    return 0;
}

void mb_write_text(MsgHandle& handle, const NodeAddress& own) {
    if (!is_valid(handle)) return;
    fixed_area_behaviour(handle.header);
    // Comes before store_header, so that a format keeping a separate stored header builds it from
    // the finished fields.
    hdr_write_control(handle.header, own);
    const MbBackend* be = backend_of(handle.kind);
    if (be && be->store_header) be->store_header(handle);
}

int16_t mb_write_header(MsgHandle& handle) {
    if (!is_valid(handle)) return -3;
    const MbBackend* be = backend_of(handle.kind);
    if (!be) return -3;
    return be->write_header(handle);
}

// Opens, fills and writes the message, closes it, then brings the index in line. Gives 0, -4 when
// a new message could not be created, -5 when an old one could not be reopened, or -7 when the
// write failed.
int16_t mb_write_msg(MsgHandle& handle, const NodeAddress& own, int rewrite) {
    MsgArea* area = handle.area;
    const MbBackend* be = backend_of(handle.kind);
    if (!area || !be) return rewrite ? -5 : -4;
    // The steps below change both fields for the stored message only; the caller gets its own
    // values back at the end, whether the write succeeded or not.
    const uint16_t attr = handle.header.attr;
    const uint32_t status = handle.header.status;
    if (!rewrite && (handle.header.status & MSG_STAMP)) handle.header.status |= MSG_PEND2;

    int16_t rc;
    if (be->write_open)
        rc = be->write_open(handle, rewrite);
    else if (rewrite)
        rc = mb_reopen_msg(handle) != 0 ? -5 : 0;
    else
        rc = mb_create_msg(handle) != 0 ? -4 : 0;
    if (rc == 0) {
        handle.valid = MB_VALID_MARK;
        mb_write_text(handle, own);
        if (mb_write_header(handle) != 0) rc = -7;
    }
    MsgLocator loc;
    // Taken after the header is written, because a new Msg message gets its number there, and
    // before write_close, which may reset the position.
    loc.number = handle.header.number;
    loc.umsgid = handle.umsgid;
    // A negative position, meaning no place in a file, becomes offset 0.
    loc.offset = handle.position > 0 ? static_cast<uint32_t>(handle.position) : 0;
    // Called after a failure too, with its code, so that the back-end can remove a half-made
    // message or restore the read-only attribute.
    if (be->write_close) be->write_close(handle, rewrite, rc);
    if (rc == 0) {
        mb_update_index(*area, &handle, loc, rewrite ? 0 : 1);
        mb_mark_toidx(*area, &handle, loc.offset);
        if (be->after_write) be->after_write(*area, handle, loc, rewrite ? 0 : 1);
        // The write is complete, so the handle must be opened, created or reopened before it is
        // used again.
        handle.valid = 0;
    }
    handle.header.attr = attr;
    handle.header.status = status;
    return rc;
}

int16_t mb_delete_msg(MsgArea& area, const MsgLocator& loc) {
    const MbBackend* be = backend_of(area.kind);
    if (!be) return -1;
    int16_t rc = be->delete_msg(area, loc);
    if (rc != 0) return rc;
    // Reached only once the message itself is gone; the null handle tells the back-end that there
    // is no message to take the entry from.
    mb_update_index(area, nullptr, loc, 0);
    mb_mark_toidx(area, nullptr, loc.offset);
    return 0;
}

void mb_update_index(MsgArea& area, const MsgHandle* handle, const MsgLocator& loc, int add) {
    const MbBackend* be = backend_of(area.kind);
    // A format without an index of its own, such as Msg, has nothing to update: its directory is
    // the list.
    if (be && be->update_index) be->update_index(area, handle, loc, add);
}

void mb_mark_toidx(MsgArea& area, const MsgHandle* handle, uint32_t offset) {
    const MbBackend* be = backend_of(area.kind);
    if (be && be->mark_toidx) be->mark_toidx(area, handle, offset);
}
