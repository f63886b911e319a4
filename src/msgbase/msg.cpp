// The Msg back-end: message files named after their numbers.
#include "msgbase/msg.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "container/le.h"
#include "container/memory.h"
#include "container/record_list.h"
#include "msgbase/backend.h"
#include "msgbase/msgbase.h"
#include "msgbase/share.h"
#include "sys/ascii.h"
#include "sys/error.h"
#include "sys/host.h"
#include "sys/path.h"

namespace {

// The stored header, in file order.
constexpr size_t OFF_FROM = 0;        // 36 bytes, NUL-terminated
constexpr size_t OFF_TO = 36;         // 36 bytes
constexpr size_t OFF_SUBJECT = 72;    // 72 bytes
constexpr size_t OFF_DATE_TEXT = 144; // 20 bytes
constexpr size_t OFF_TIMES_READ = 164;
constexpr size_t OFF_DEST_NODE = 166;
constexpr size_t OFF_ORIG_NODE = 168;
constexpr size_t OFF_COST = 170;
constexpr size_t OFF_ORIG_NET = 172;
constexpr size_t OFF_DEST_NET = 174;
constexpr size_t OFF_DATE_WRITTEN = 176; // stamp: date word, time word
constexpr size_t OFF_DATE_ARRIVED = 180; // stamp: date word, time word
constexpr size_t OFF_REPLY_TO = 184;
constexpr size_t OFF_ATTR = 186;
constexpr size_t OFF_NEXT_REPLY = 188;
static_assert(OFF_NEXT_REPLY + 2 == MSG_HEADER_SIZE);

constexpr uint16_t HIGHEST_NUMBER = 0xFFFF;

// A text field moves byte for byte; one that fills its field has no NUL, and
// every reader of these fields keeps within their size.
void get_text(char* field, size_t size, const uint8_t* image) {
    std::memcpy(field, image, size);
}

// Whether ext is ".msg" in any case.
bool is_msg_extension(const char* ext) {
    return ascii_casecmp(ext, ".msg") == 0;
}

// Directories in which a message was created, with the highest number used.
struct NumberCacheEntry {
    std::string dir;
    uint16_t highest;
};
std::vector<NumberCacheEntry> number_cache;

// Decimal digits followed by a full stop, as any name that may stand in the
// way of a message file counts: its value, or -1.
int32_t leading_number(const char* name) {
    int32_t value = 0;
    const char* p = name;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > HIGHEST_NUMBER) return -1;
    }
    if (p == name || *p != '.') return -1;
    return value;
}

// Highest number among the names of dir that look like message files
// (directories included, since they block a name as well).
uint16_t scan_highest(const char* dir) {
    char pattern[PATH_BUF_SIZE];
    msg_file_name(pattern, dir, -1);
    uint16_t highest = 0;
    FindData find;
    for (int rc = file_find_first(pattern, FIND_DIRS, find); rc == 0; rc = file_find_next(find)) {
        int32_t n = leading_number(find.name);
        if (n > highest) highest = static_cast<uint16_t>(n);
    }
    return highest;
}

} // namespace

void msg_image_read(const uint8_t* image, MsgHeader& h) {
    get_text(h.fromName, sizeof h.fromName, image + OFF_FROM);
    get_text(h.toName, sizeof h.toName, image + OFF_TO);
    get_text(h.subject, sizeof h.subject, image + OFF_SUBJECT);
    get_text(h.dateText, sizeof h.dateText, image + OFF_DATE_TEXT);
    h.timesRead = le_get16(image + OFF_TIMES_READ);
    h.destNode = le_get16(image + OFF_DEST_NODE);
    h.origNode = le_get16(image + OFF_ORIG_NODE);
    h.cost = le_get16(image + OFF_COST);
    h.origNet = le_get16(image + OFF_ORIG_NET);
    h.destNet = le_get16(image + OFF_DEST_NET);
    h.dateWritten.date = le_get16(image + OFF_DATE_WRITTEN);
    h.dateWritten.time = le_get16(image + OFF_DATE_WRITTEN + 2);
    h.dateArrived.date = le_get16(image + OFF_DATE_ARRIVED);
    h.dateArrived.time = le_get16(image + OFF_DATE_ARRIVED + 2);
    h.replyTo = le_get16(image + OFF_REPLY_TO);
    h.attr = le_get16(image + OFF_ATTR);
    h.nextReply = le_get16(image + OFF_NEXT_REPLY);
}

void msg_image_write(const MsgHeader& h, uint8_t* image) {
    std::memcpy(image + OFF_FROM, h.fromName, sizeof h.fromName);
    std::memcpy(image + OFF_TO, h.toName, sizeof h.toName);
    std::memcpy(image + OFF_SUBJECT, h.subject, sizeof h.subject);
    std::memcpy(image + OFF_DATE_TEXT, h.dateText, sizeof h.dateText);
    le_put16(image + OFF_TIMES_READ, h.timesRead);
    le_put16(image + OFF_DEST_NODE, h.destNode);
    le_put16(image + OFF_ORIG_NODE, h.origNode);
    le_put16(image + OFF_COST, h.cost);
    le_put16(image + OFF_ORIG_NET, h.origNet);
    le_put16(image + OFF_DEST_NET, h.destNet);
    le_put16(image + OFF_DATE_WRITTEN, h.dateWritten.date);
    le_put16(image + OFF_DATE_WRITTEN + 2, h.dateWritten.time);
    le_put16(image + OFF_DATE_ARRIVED, h.dateArrived.date);
    le_put16(image + OFF_DATE_ARRIVED + 2, h.dateArrived.time);
    le_put16(image + OFF_REPLY_TO, h.replyTo);
    le_put16(image + OFF_ATTR, h.attr);
    le_put16(image + OFF_NEXT_REPLY, h.nextReply);
}

uint16_t msg_name_number(const char* name) {
    // Only the exact form "%u.msg" names a message: a leading zero or another
    // suffix would make the number open a different file.
    if (name[0] < '1' || name[0] > '9') return 0;
    int32_t n = leading_number(name);
    if (n <= 0) return 0;
    const char* ext = std::strchr(name, '.');
    if (!is_msg_extension(ext)) return 0;
    return static_cast<uint16_t>(n);
}

void msg_file_name(char* dest, const char* dir, int32_t number) {
    char name[16];
    if (number < 0)
        std::snprintf(name, sizeof name, "*.msg");
    else
        std::snprintf(name, sizeof name, "%u.msg", static_cast<unsigned>(number));
    path_join(dest, dir, name);
}

int msg_area_dir(char* dest, const MsgArea& area) {
    if (!area.pathText || path_full(dest, area.pathText) != 0) {
        dest[0] = 0;
        return -1;
    }
    path_strip_slash(dest);
    return 0;
}

namespace {

// Takes the next free number of dir with take(name of its file): 0 when
// taken, -1 with last_error otherwise (80, file exists: the next one is
// tried).
template <class Take> int16_t take_next(const char* dir, uint16_t& number, Take take) {
    char full[PATH_BUF_SIZE];
    if (path_full(full, dir) != 0) return sys_fail(SYS_ERR_PATH_NOT_FOUND);
    path_strip_slash(full);

    auto it = std::find_if(number_cache.begin(), number_cache.end(),
                           [&](const NumberCacheEntry& e) { return e.dir == full; });
    bool scan = it == number_cache.end();
    if (scan) it = number_cache.insert(number_cache.end(), NumberCacheEntry{full, 0});
    bool scanned = false;
    for (;;) {
        if (scan) {
            it->highest = scan_highest(full);
            scan = false;
            scanned = true;
        }
        if (it->highest == HIGHEST_NUMBER) {
            // The numbers are used up (unless a scan finds some freed again):
            // wrapping to 0.msg would create a message nobody lists.
            if (!scanned) {
                scan = true;
                continue;
            }
            return sys_fail(SYS_ERR_FILE_EXISTS);
        }
        uint16_t candidate = it->highest == 0 ? 2 : static_cast<uint16_t>(it->highest + 1);
        char name[PATH_BUF_SIZE];
        msg_file_name(name, full, candidate);
        if (take(name) == 0) {
            it->highest = candidate;
            number = candidate;
            return 0;
        }
        if (last_error != SYS_ERR_FILE_EXISTS) return -1;
        // Someone else took the number: look again. Whatever is in the way
        // counts as used even when the listing does not show it.
        it->highest = scan_highest(full);
        scanned = true;
        if (it->highest < candidate) it->highest = candidate;
    }
}

constexpr char NEW_PREFIX[] = ".tote-new.";

} // namespace

int16_t msg_create_next(const char* dir, SysFile& file, uint16_t& number) {
    return take_next(dir, number, [&](const char* name) {
        return file_open(file, name, FILE_READ_WRITE, FILE_DENY_WRITE, FILE_CREATE_EXCLUSIVE);
    });
}

int16_t msg_link_next(const char* dir, const char* temp, uint16_t& number) {
    return take_next(dir, number, [&](const char* name) { return file_link(temp, name); });
}

void msg_new_name(char* dest, const char* dir) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%u", NEW_PREFIX, static_cast<unsigned>(sys_process_id()));
    path_join(dest, dir, name);
}

void msg_remove_leftovers(const char* dir, std::vector<std::string>& removed) {
    // Another task of ours may be writing its new message right now: only
    // those of processes gone are removed.
    file_remove_leftovers(dir, NEW_PREFIX, removed);
}

int16_t msg_read_file_text(MsgHeader& h, SysFile& file) {
    int64_t size = file_seek(file, 0, FILE_SEEK_END);
    if (size < 0) return -1;
    // Room for the text plus what normalisation may add; a text must fit the
    // counts of the transfers (read whole, never cut short) and the free memory.
    uint64_t paragraphs = (static_cast<uint64_t>(size) + 15) / 16 + 3;
    if (paragraphs * 16 > INT32_MAX || paragraphs > mem_avail_paragraphs()) {
        last_error = SYS_ERR_NO_MEMORY;
        return -1;
    }
    char* buffer = text_alloc(static_cast<uint32_t>(paragraphs * 16));
    uint32_t length = 1;
    buffer[0] = 0;
    if (size > static_cast<int64_t>(MSG_HEADER_SIZE)) {
        auto raw = static_cast<uint32_t>(size - MSG_HEADER_SIZE);
        int32_t n = -1;
        if (file_seek(file, MSG_HEADER_SIZE, FILE_SEEK_SET) == MSG_HEADER_SIZE)
            n = mb_read_all(file, buffer, raw);
        if (n < 0) {
            text_free(buffer);
            return -1;
        }
        length = text_normalise(buffer, static_cast<uint32_t>(n));
    }
    text_free(h.text);
    h.text = buffer;
    h.textLength = length;
    return 0;
}

int16_t msg_write_file(const MsgHeader& h, SysFile& file) {
    // Header and text go out in one write, and the cut comes after it: a
    // program killed in between leaves the new message followed, after its
    // NUL, by bytes of the old one, which no reader looks at.
    const bool has_text = h.text && h.textLength > 1;
    const uint32_t text_bytes = has_text ? h.textLength : 1;
    if (text_bytes > 0x7FFFFFFFu - MSG_HEADER_SIZE) return sys_fail(SYS_ERR_INVALID_PARAMETER);
    std::vector<uint8_t> image(MSG_HEADER_SIZE + text_bytes, 0);
    msg_image_write(h, image.data());
    if (has_text) std::memcpy(image.data() + MSG_HEADER_SIZE, h.text, text_bytes);
    if (file_seek(file, 0, FILE_SEEK_SET) != 0) return -1;
    if (file_write(file, image.data(), static_cast<uint32_t>(image.size())) !=
        static_cast<int32_t>(image.size()))
        return -1;
    // The message may have been longer before.
    file_set_size(file, image.size());
    file_commit(file);
    return 0;
}

int16_t msg_list(const char* dir, RecordList* list) {
    char pattern[PATH_BUF_SIZE];
    msg_file_name(pattern, dir, -1);
    std::vector<uint16_t> numbers;
    FindData find;
    int rc = file_find_first(pattern, FIND_FILES, find);
    // A directory that cannot be read is no empty area.
    if (rc != 0 && rc != SYS_ERR_NO_MORE_FILES) return -1;
    for (; rc == 0; rc = file_find_next(find)) {
        uint16_t n = msg_name_number(find.name);
        if (n) numbers.push_back(n);
    }
    std::sort(numbers.begin(), numbers.end());
    // Names that differ only in case open the same message: list it once.
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    for (uint16_t n : numbers) {
        MsgLocator loc;
        loc.number = n;
        if (list_insert(list, &loc, LIST_END) != 0) return -1;
    }
    return 0;
}

// ---- The back-end's table --------------------------------------------------

namespace {

// The area's directory: a directory (or the root) that exists. 0, or -1 with
// last_error: 2 missing, 1 not a directory, 3 no usable path.
int16_t open_area(MsgArea&, const char* path) {
    char full[PATH_BUF_SIZE];
    if (path_full(full, path) != 0) return sys_fail(SYS_ERR_PATH_NOT_FOUND);
    last_error = SYS_ERR_INVALID_FUNCTION;
    if (std::strcmp(full, "/") == 0) return 0;
    path_strip_slash(full);
    FindData info;
    if (file_stat(full, info) != 0) return sys_fail(SYS_ERR_FILE_NOT_FOUND);
    if (!(info.attributes & ATTR_DIRECTORY)) return sys_fail(SYS_ERR_INVALID_FUNCTION);
    return 0;
}

int16_t scan_area(MsgArea& area, RecordList*) {
    char dir[PATH_BUF_SIZE];
    if (msg_area_dir(dir, area) != 0) return -1;
    return msg_list(dir, area.messages);
}

void init_msg(MsgArea& area, MsgHandle& handle) {
    handle.position = MB_NO_FILE;
    msg_area_dir(handle.msg.dir, area);
}

// Opens the message file for reading and writing, shared, else read-only
// with LOK set, and reads its stored header. 0, or the system code (255 for
// a file shorter than its header).
int16_t open_msg(MsgHandle& handle, const MsgLocator& loc) {
    MsgFileState& m = handle.msg;
    handle.position = MB_NO_FILE;
    if (!m.dir[0]) {
        last_error = SYS_ERR_PATH_NOT_FOUND;
        return static_cast<int16_t>(last_error);
    }
    char name[PATH_BUF_SIZE];
    msg_file_name(name, m.dir, loc.number);
    bool locked = false;
    if (file_open(m.file, name, FILE_READ_WRITE, FILE_DENY_NONE, FILE_OPEN_EXISTING) != 0) {
        if (file_open(m.file, name, FILE_READ, FILE_DENY_NONE, FILE_OPEN_EXISTING) != 0)
            return static_cast<int16_t>(last_error);
        locked = true;
    }
    uint8_t image[MSG_HEADER_SIZE] = {};
    // The size first: a pipe or a device put there in place of the file has
    // none and is never read (a read could wait for ever).
    int32_t n = file_size(m.file) < static_cast<int64_t>(MSG_HEADER_SIZE)
                    ? 0
                    : file_read(m.file, image, MSG_HEADER_SIZE);
    if (n != static_cast<int32_t>(MSG_HEADER_SIZE)) {
        file_close(m.file);
        last_error = SYS_ERR_FILE_CORRUPT;
        return static_cast<int16_t>(last_error);
    }
    handle.position = 0;
    msg_image_read(image, handle.header);
    if (locked) handle.header.status |= MSG_LOK;
    hdr_from_image(handle.header);
    return 0;
}

// A Msg text is read whole from its file into a block of its own: a lent
// buffer is not used.
int16_t read_text(MsgHandle& handle, MsgTextBuffer*) {
    if (!handle.msg.file.is_open()) return -1;
    return msg_read_file_text(handle.header, handle.msg.file);
}

// A new message is written under a name of its own and takes its number
// only once whole: a run killed half-way leaves no empty or cut message
// under a number, only that name, which a later run removes. One made by
// create_msg and never written goes again here.
void close_msg(MsgHandle& handle) {
    MsgFileState& m = handle.msg;
    if (m.fresh) {
        file_close(m.file);
        handle.position = MB_NO_FILE;
        char temp[PATH_BUF_SIZE];
        msg_new_name(temp, m.dir);
        file_delete(temp);
        m.fresh = false;
        return;
    }
    const bool unwritten = m.file.is_open() && m.file.created && file_size(m.file) == 0 &&
                           handle.header.number != 0 && m.dir[0];
    file_close(m.file);
    handle.position = MB_NO_FILE;
    if (unwritten) {
        char name[PATH_BUF_SIZE];
        msg_file_name(name, m.dir, handle.header.number);
        FindData info;
        if (file_stat(name, info) == 0 && info.size == 0 && !(info.attributes & ATTR_DIRECTORY))
            file_delete(name);
    }
}

int16_t create_msg(MsgHandle& handle) {
    MsgFileState& m = handle.msg;
    if (!m.dir[0]) return -1;
    char temp[PATH_BUF_SIZE];
    msg_new_name(temp, m.dir);
    // Only a killed earlier process with this number made it.
    if (file_open(m.file, temp, FILE_READ_WRITE, FILE_DENY_WRITE, FILE_CREATE_EXCLUSIVE) != 0) {
        if (last_error != SYS_ERR_FILE_EXISTS || file_delete(temp) != 0 ||
            file_open(m.file, temp, FILE_READ_WRITE, FILE_DENY_WRITE, FILE_CREATE_EXCLUSIVE) != 0)
            return -1;
    }
    m.fresh = true;
    handle.position = 0;
    handle.header.number = 0;
    return 0;
}

// Opens the file again for reading and writing, denying other writers, when
// no file is open; the read-only attribute is cleared first.
int16_t reopen_msg(MsgHandle& handle) {
    MsgFileState& m = handle.msg;
    if (m.file.is_open()) return 0;
    if (!m.dir[0]) {
        sys_fail(SYS_ERR_PATH_NOT_FOUND);
        return static_cast<int16_t>(last_error);
    }
    char name[PATH_BUF_SIZE];
    msg_file_name(name, m.dir, handle.header.number);
    file_set_readonly(name, false);
    if (file_open(m.file, name, FILE_READ_WRITE, FILE_DENY_WRITE, FILE_OPEN_EXISTING) != 0)
        return static_cast<int16_t>(last_error ? last_error : -1);
    handle.position = 0;
    return 0;
}

int16_t write_header(MsgHandle& handle) {
    MsgFileState& m = handle.msg;
    if (!m.file.is_open()) return -1;
    if (msg_write_file(handle.header, m.file) != 0) return -1;
    if (!m.fresh) return 0;
    // Whole and on disk: the message takes the next free number.
    char temp[PATH_BUF_SIZE];
    msg_new_name(temp, m.dir);
    uint16_t number = 0;
    if (msg_link_next(m.dir, temp, number) != 0) return -1;
    uint16_t error = last_error;
    file_delete(temp);
    last_error = error;
    m.fresh = false;
    handle.header.number = number;
    return 0;
}

// A rewrite of a read-only file closes it and clears the attribute first.
// Callers create a new message before they fill it; a file created so is
// used, not left behind empty beside a second one.
int16_t write_open(MsgHandle& handle, int rewrite) {
    MsgFileState& m = handle.msg;
    m.wasReadonly = false;
    if (rewrite) {
        if (m.dir[0]) {
            char name[PATH_BUF_SIZE];
            msg_file_name(name, m.dir, handle.header.number);
            int attributes = file_attributes(name);
            if (attributes >= 0 && (attributes & ATTR_READONLY)) {
                m.wasReadonly = true;
                file_close(m.file);
                handle.position = MB_NO_FILE;
                file_set_readonly(name, false);
            }
        }
        return mb_reopen_msg(handle) != 0 ? -5 : 0;
    }
    const bool created = handle.valid == MB_VALID_MARK && m.file.is_open() && m.fresh;
    if (created) return 0;
    return mb_create_msg(handle) != 0 ? -4 : 0;
}

// The file is closed after a write, read-only again when the message is
// locked. A new message that could not be written is not left behind
// half-made; a message that was read-only stays so when the write failed.
void write_close(MsgHandle& handle, int rewrite, int16_t rc) {
    MsgFileState& m = handle.msg;
    const bool was_readonly = m.wasReadonly;
    m.wasReadonly = false;
    if (!m.dir[0] || (!rewrite && rc == -4)) return;
    char name[PATH_BUF_SIZE];
    msg_file_name(name, m.dir, handle.header.number);
    if (rc == 0) {
        file_close(m.file);
        handle.position = MB_NO_FILE;
        if (handle.header.status & MSG_LOK) file_set_readonly(name, true);
    } else if (!rewrite && rc == -7) {
        // Never numbered: its own name goes.
        file_close(m.file);
        handle.position = MB_NO_FILE;
        if (m.fresh) {
            char temp[PATH_BUF_SIZE];
            msg_new_name(temp, m.dir);
            file_delete(temp);
            m.fresh = false;
        }
        handle.valid = 0;
    } else if (was_readonly) {
        file_close(m.file);
        handle.position = MB_NO_FILE;
        file_set_readonly(name, true);
    }
}

int16_t delete_msg(MsgArea& area, const MsgLocator& loc) {
    char dir[PATH_BUF_SIZE];
    char name[PATH_BUF_SIZE];
    if (msg_area_dir(dir, area) != 0) return -6;
    msg_file_name(name, dir, loc.number);
    return file_delete(name) != 0 ? -6 : 0;
}

} // namespace

const MbBackend MSG_BACKEND = {
    .open_area = open_area,
    .close_area = nullptr,
    .scan_area = scan_area,
    .list_area = nullptr,
    .lock_base = nullptr,
    .load_index = nullptr,
    .unload_index = nullptr,
    .save_index = nullptr,
    .open_toidx = nullptr,
    .close_toidx = nullptr,
    .end_update = nullptr,
    .init_msg = init_msg,
    .open_msg = open_msg,
    .read_text = read_text,
    .close_msg = close_msg,
    .create_msg = create_msg,
    .reopen_msg = reopen_msg,
    .store_header = nullptr, // the stored header is part of MsgHeader
    .write_header = write_header,
    .write_open = write_open,
    .write_close = write_close,
    .after_write = nullptr,
    .delete_msg = delete_msg,
    .update_index = nullptr,
    .mark_toidx = nullptr,
    .repair = nullptr,
    .stored_block = nullptr,
    .read_ahead = nullptr, // each message file is read whole
};
