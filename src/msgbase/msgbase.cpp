// The message base interface: what is common to every format, and one switch
// on the area's format per operation handing the rest to its back-end.
#include "msgbase/msgbase.h"

#include <cstring>

#include "container/record_list.h"
#include "msgbase/msg.h"
#include "sys/error.h"
#include "sys/path.h"

namespace {

// status bits the fixed area behaviour clears.
constexpr uint32_t STATUS_CLEARED = (1u << 7) | (1u << 2);

constexpr uint32_t MESSAGE_LIST_ROOM = 10;

// What every opened, reopened, read or written message of the netmail area
// gets: bits 7 and 2 cleared, NET set.
void fixed_area_behaviour(MsgHeader& h) {
    h.status &= ~STATUS_CLEARED;
    h.status |= MSG_NET;
}

bool is_valid(const MsgHandle& handle) {
    return handle.valid == MB_VALID_MARK;
}

// Checks the path of a Msg or Squish area (full, in dest) for its kind.
// 0, or -1 with last_error: 2 missing, 1 not of the kind.
int check_area_path(const MsgArea& area, char* full) {
    last_error = SYS_ERR_INVALID_FUNCTION;
    if (std::strcmp(full, "/") == 0) return area.kind == AREA_MSG ? 0 : -1;
    size_t n = std::strlen(full);
    if (area.kind == AREA_SQUISH) {
        char* name = std::strrchr(full, '/');
        char* dot = std::strrchr(name ? name : full, '.');
        if (dot)
            dot[1] = 0;
        else if (n + 1 < PATH_BUF_SIZE)
            std::strcat(full, ".");
        if (std::strlen(full) + 3 > PATH_MAX_CHARS) return -1;
        std::strcat(full, "SQD");
    } else if (n > 1 && full[n - 1] == '/') {
        full[n - 1] = 0;
    }
    FindData info;
    if (file_stat(full, info) != 0) {
        last_error = SYS_ERR_FILE_NOT_FOUND;
        return -1;
    }
    bool is_dir = (info.attributes & ATTR_DIRECTORY) != 0;
    if (is_dir != (area.kind == AREA_MSG)) {
        last_error = SYS_ERR_INVALID_FUNCTION;
        return -1;
    }
    return 0;
}

// The name of the area's message file `number` (Msg), or -1.
int area_msg_name(char* dest, const MsgArea& area, uint16_t number) {
    char dir[PATH_BUF_SIZE];
    if (msg_area_dir(dir, area) != 0) return -1;
    msg_file_name(dest, dir, number);
    return 0;
}

} // namespace

// ---- Areas ----------------------------------------------------------------

int16_t mb_open_area(MsgArea& area, const char* path) {
    if (area.openBits & MB_AREA_OPEN) return 0;
    if (!path) path = "";
    last_error = 0;
    int rc = -1;
    switch (area.kind) {
    case AREA_MSG:
    case AREA_SQUISH: {
        char full[PATH_BUF_SIZE];
        if (path_full(full, path) != 0) {
            last_error = SYS_ERR_PATH_NOT_FOUND;
            break;
        }
        rc = check_area_path(area, full);
        if (rc == 0 && area.kind == AREA_SQUISH) {
            // The Squish back-end is not part of this program yet.
            last_error = SYS_ERR_INVALID_FUNCTION;
            rc = -1;
        }
        break;
    }
    case AREA_HUDSON:
        last_error = SYS_ERR_INVALID_FUNCTION; // not part of this program yet
        break;
    default:
        return -1;
    }
    if (rc != 0) return last_error ? static_cast<int16_t>(last_error) : -1;
    size_t n = std::strlen(path);
    area.pathText = new char[n + 1];
    std::memcpy(area.pathText, path, n + 1);
    area.openBits |= MB_AREA_OPEN;
    return 0;
}

void mb_close_area(MsgArea& area) {
    if (!(area.openBits & MB_AREA_OPEN)) return;
    delete[] area.pathText;
    area.pathText = nullptr;
    list_free(area.messages);
    area.messages = nullptr;
    area.openBits &= static_cast<uint8_t>(~MB_AREA_OPEN);
}

int16_t mb_scan_area(MsgArea& area, RecordList* /*index*/) {
    if (!(area.openBits & MB_AREA_OPEN)) return -1;
    if (area.kind != AREA_MSG) return -1; // the only format built so far
    list_free(area.messages);
    area.messages = list_create(sizeof(MsgLocator), MESSAGE_LIST_ROOM);
    if (!area.messages) return -1;
    char dir[PATH_BUF_SIZE];
    if (msg_area_dir(dir, area) != 0) return -1;
    int16_t rc = msg_list(dir, area.messages);
    list_trim(area.messages);
    return rc;
}

int16_t mb_list_area(MsgArea& area) {
    switch (area.kind) {
    case AREA_MSG:
        return mb_scan_area(area, nullptr);
    default:
        return -1; // the other formats are not part of this program yet
    }
}

int16_t mb_lock_base(MsgArea& area, int /*on*/) {
    return area.kind == AREA_MSG ? 0 : -1;
}

int16_t mb_load_index(MsgArea& area) {
    return area.kind == AREA_MSG ? 0 : -1;
}

void mb_unload_index(MsgArea&) {}

int16_t mb_open_toidx(MsgArea&) {
    return 0;
}

void mb_close_toidx(MsgArea&) {}

int16_t mb_begin_update(MsgArea& area) {
    if (mb_lock_base(area, 1) != 0) return -2;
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
    return area.kind == AREA_MSG ? 0 : -1;
}

int16_t mb_end_update(MsgArea& area) {
    mb_unload_index(area);
    mb_close_toidx(area);
    mb_lock_base(area, 0);
    return 0;
}

// ---- Messages ---------------------------------------------------------------

void mb_init_msg(MsgArea& area, MsgHandle& handle) {
    handle.file = SysFile();
    hdr_init(handle.header);
    handle.kind = area.kind;
    handle.area = &area;
    handle.valid = 0;
    handle.position = 0;
    std::memset(handle.format, 0, sizeof handle.format);
    handle.umsgid = 0;
    if (area.kind == AREA_MSG) {
        handle.position = MB_NO_FILE;
        char dir[PATH_BUF_SIZE];
        if (msg_area_dir(dir, area) == 0) std::memcpy(handle.format, dir, std::strlen(dir) + 1);
    }
}

int16_t mb_open_msg(MsgHandle& handle, const MsgLocator& loc) {
    hdr_init(handle.header);
    handle.header.number = loc.number;
    int16_t rc;
    switch (handle.kind) {
    case AREA_MSG:
        rc = msg_open(handle, loc.number);
        handle.position = handle.file.is_open() ? 0 : MB_NO_FILE;
        break;
    default:
        return -1;
    }
    if (rc != 0) return rc;
    handle.valid = MB_VALID_MARK;
    fixed_area_behaviour(handle.header);
    return 0;
}

int16_t mb_read_text(MsgHandle& handle) {
    if (!is_valid(handle)) return -3;
    switch (handle.kind) {
    case AREA_MSG:
        if (!handle.file.is_open()) return -1;
        return msg_read_text(handle.header, handle.file);
    default:
        return -1;
    }
}

void mb_read_header(MsgHandle& handle) {
    if (!is_valid(handle)) return;
    fixed_area_behaviour(handle.header);
    hdr_parse_netmail(handle.header);
    hdr_match_domains(handle.header);
}

void mb_close_msg(MsgHandle& handle) {
    if (handle.kind == AREA_MSG) {
        // A file made by mb_create_msg is still open and empty only when no
        // write followed: an empty message file is not left behind.
        const bool unwritten = handle.file.is_open() && handle.file.created &&
                               file_size(handle.file) == 0 && handle.header.number != 0 &&
                               handle.format[0];
        file_close(handle.file);
        handle.position = MB_NO_FILE;
        if (unwritten) {
            char name[PATH_BUF_SIZE];
            msg_file_name(name, reinterpret_cast<const char*>(handle.format), handle.header.number);
            FindData info;
            if (file_stat(name, info) == 0 && info.size == 0 && !(info.attributes & ATTR_DIRECTORY))
                file_delete(name);
        }
    }
    hdr_release(handle.header);
    handle.valid = 0;
}

int16_t mb_create_msg(MsgHandle& handle) {
    handle.header.number = 0;
    switch (handle.kind) {
    case AREA_MSG: {
        const char* dir = reinterpret_cast<const char*>(handle.format);
        uint16_t number = 0;
        if (!dir[0] || msg_create_next(dir, handle.file, number) != 0) return -1;
        handle.position = 0;
        handle.header.number = number;
        break;
    }
    default:
        return -1;
    }
    handle.valid = MB_VALID_MARK;
    return 0;
}

int16_t mb_reopen_msg(MsgHandle& handle) {
    switch (handle.kind) {
    case AREA_MSG:
        if (!handle.file.is_open()) {
            if (!handle.format[0]) {
                sys_fail(SYS_ERR_PATH_NOT_FOUND);
                return static_cast<int16_t>(last_error);
            }
            char name[PATH_BUF_SIZE];
            msg_file_name(name, reinterpret_cast<const char*>(handle.format), handle.header.number);
            file_set_readonly(name, false);
            if (file_open(handle.file, name, FILE_READ_WRITE, FILE_DENY_WRITE,
                          FILE_OPEN_EXISTING) != 0)
                return static_cast<int16_t>(last_error ? last_error : -1);
            handle.position = 0;
        }
        break;
    default:
        return -1;
    }
    handle.valid = MB_VALID_MARK;
    fixed_area_behaviour(handle.header);
    return 0;
}

void mb_write_text(MsgHandle& handle, const NodeAddress& own) {
    if (!is_valid(handle)) return;
    fixed_area_behaviour(handle.header);
    hdr_write_control(handle.header, own);
    // The Msg stored header is part of MsgHeader: nothing to convert.
}

int16_t mb_write_header(MsgHandle& handle) {
    if (!is_valid(handle)) return -3;
    switch (handle.kind) {
    case AREA_MSG:
        if (!handle.file.is_open()) return -1;
        return msg_write(handle.header, handle.file);
    case AREA_SQUISH:
    case AREA_HUDSON:
        return -1;
    default:
        return -3;
    }
}

int16_t mb_write_msg(MsgHandle& handle, const NodeAddress& own, int rewrite) {
    MsgArea* area = handle.area;
    if (!area) return rewrite ? -5 : -4;
    const uint16_t attr = handle.header.attr;
    const uint32_t status = handle.header.status;
    int16_t rc = 0;
    char name[PATH_BUF_SIZE] = "";
    bool was_readonly = false;

    if (!rewrite && (handle.header.status & MSG_STAMP)) handle.header.status |= MSG_PEND2;
    if (rewrite && handle.kind == AREA_MSG && handle.format[0]) {
        msg_file_name(name, reinterpret_cast<const char*>(handle.format), handle.header.number);
        int attributes = file_attributes(name);
        if (attributes >= 0 && (attributes & ATTR_READONLY)) {
            was_readonly = true;
            file_close(handle.file);
            handle.position = MB_NO_FILE;
            file_set_readonly(name, false);
        }
    }
    // Callers create a new message before they fill it; a Msg file created so
    // is used, not left behind empty beside a second one.
    bool created = !rewrite && is_valid(handle) && handle.kind == AREA_MSG &&
                   handle.file.is_open() && handle.file.created && handle.header.number != 0;
    if (rewrite ? mb_reopen_msg(handle) != 0 : !created && mb_create_msg(handle) != 0) {
        rc = rewrite ? -5 : -4;
    } else {
        handle.valid = MB_VALID_MARK;
        if (handle.kind == AREA_MSG && !rewrite)
            msg_file_name(name, reinterpret_cast<const char*>(handle.format), handle.header.number);
        mb_write_text(handle, own);
        if (mb_write_header(handle) != 0) rc = -7;
    }

    if (rc == 0) {
        MsgLocator loc;
        loc.number = handle.header.number;
        if (handle.kind == AREA_SQUISH) loc.umsgid = handle.umsgid;
        if (handle.kind == AREA_SQUISH || handle.kind == AREA_HUDSON)
            loc.offset = static_cast<uint32_t>(handle.position);
        if (handle.kind == AREA_MSG) {
            file_close(handle.file);
            handle.position = MB_NO_FILE;
            if (handle.header.status & MSG_LOK) file_set_readonly(name, true);
        }
        mb_update_index(*area, &handle, loc, rewrite ? 0 : 1);
        mb_mark_toidx(*area, &handle, loc.offset);
        handle.valid = 0;
    } else if (handle.kind == AREA_MSG && name[0]) {
        if (!rewrite && rc == -7) {
            // A new message that could not be written is not left behind
            // half-made.
            file_close(handle.file);
            handle.position = MB_NO_FILE;
            file_delete(name);
            handle.valid = 0;
        } else if (was_readonly) {
            // A message that was read-only stays so when the write failed.
            file_close(handle.file);
            handle.position = MB_NO_FILE;
            file_set_readonly(name, true);
        }
    }
    handle.header.attr = attr;
    handle.header.status = status;
    return rc;
}

int16_t mb_delete_msg(MsgArea& area, const MsgLocator& loc) {
    switch (area.kind) {
    case AREA_MSG: {
        char name[PATH_BUF_SIZE];
        if (area_msg_name(name, area, loc.number) != 0 || file_delete(name) != 0) return -6;
        break;
    }
    default:
        return -1;
    }
    mb_update_index(area, nullptr, loc, 0);
    mb_mark_toidx(area, nullptr, loc.offset);
    return 0;
}

void mb_update_index(MsgArea&, const MsgHandle*, const MsgLocator&, int) {}

void mb_mark_toidx(MsgArea&, const MsgHandle*, uint32_t) {}
