#include "transfer/update_dynamic.h"

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "address/address.h"
#include "config/config.h"
#include "container/string_table.h"
#include "message/header.h"
#include "msgbase/msgbase.h"
#include "queue/queue.h"
#include "report/report.h"
#include "sys/error.h"
#include "sys/path.h"
#include "transfer/transfer.h"

namespace {

// Longest path a new message's subject holds (its field is 72 bytes).
constexpr size_t SUBJECT_MAX = 71;

// Begins the update of the area the first time a message is to change;
// after a failure the rest of the update gives up at once (one wait for a
// base held by another program, not one per message).
bool begin(Config& config, DynUpdate& update) {
    // A dry run changes nothing: it takes no base lock and loads nothing.
    if (opt_dry_run) return true;
    if (!update.begun && !update.failed) {
        if (mb_begin_update(config.netmail) == 0) {
            update.begun = true;
            std::vector<std::string> removed;
            mb_remove_leftovers(config.netmail, removed);
            for (const std::string& path : removed)
                out_report(CLASS_DONE, "Removed unfinished message %s", path.c_str());
        } else {
            update.failed = true;
        }
    }
    return update.begun;
}

// Reports "Msg #<number> <what>" (as out_report(cls, "Msg #%u %s", ...)),
// the text made without a format.
void report_msg(char cls, uint16_t number, const char* what) {
    char text[64] = "Msg #";
    char* p = std::to_chars(text + 5, text + 16, unsigned(number)).ptr;
    *p++ = ' ';
    const size_t n = std::strlen(what);
    if (n > static_cast<size_t>(text + sizeof text - 1 - p)) {
        out_report(cls, "Msg #%u %s", unsigned(number), what);
        return;
    }
    std::memcpy(p, what, n + 1);
    out_report_text(cls, text);
}

void set_name(char* field, size_t size, const char* text) {
    std::memset(field, 0, size);
    std::strncpy(field, text, size - 1);
}

} // namespace

int16_t dyn_update_start(Config& config, DynUpdate& update) {
    update = DynUpdate{};
    MsgArea& area = config.netmail;
    if (area.openBits & MB_AREA_OPEN) return 0;
    char path[PATH_BUF_SIZE];
    std::strncpy(path, strtab_text(config.paths, area.path), PATH_MAX_CHARS);
    path[PATH_MAX_CHARS] = '\0';
    if (mb_open_area(area, path) != 0) {
        out_report(CLASS_FATAL, "Can't update netmail area!");
        return -1;
    }
    update.opened = true;
    return 0;
}

int16_t dyn_mark_sent(Config& config, DynUpdate& update, const QueueEntry& entry) {
    if (!begin(config, update)) return -1;
    MsgHandle handle;
    mb_init_msg(config.netmail, handle);
    if (mb_open_to_rewrite(handle, entry.locator) != 0) {
        mb_close_msg(handle);
        return -2;
    }
    mb_read_header(handle);
    MsgHeader& h = handle.header;
    if (opt_dry_run) {
        out_report(CLASS_PROGRESS, "Msg #%u would be marked SENT", unsigned(h.number));
        mb_close_msg(handle);
        return 0;
    }
    h.status &= ~(MSG_PEND | MSG_PEND2);
    h.attr |= ATTR_SENT;
    NodeAddress own;
    addr_pick_own(config.addresses, own, entry.node);
    int16_t result = 0;
    if (mb_write_msg(handle, own, 1) == 0) {
        report_msg(CLASS_DONE, h.number, "marked SENT");
    } else {
        report_msg(CLASS_FAILED, h.number, "not updated!");
        result = -1;
    }
    mb_close_msg(handle);
    return result;
}

int16_t dyn_kill(Config& config, DynUpdate& update, const QueueEntry& entry) {
    if (!begin(config, update)) return -1;
    if (opt_dry_run) {
        out_report(CLASS_PROGRESS, "Msg #%u would be killed", unsigned(entry.locator.number));
        return 0;
    }
    if (mb_delete_msg(config.netmail, entry.locator) == 0) {
        report_msg(CLASS_DONE, entry.locator.number, "Killed");
        return 0;
    }
    report_msg(CLASS_FAILED, entry.locator.number, "not deleted!");
    // Still there, or gone after all?
    MsgHandle handle;
    mb_init_msg(config.netmail, handle);
    int16_t there = mb_open_msg(handle, entry.locator);
    mb_close_msg(handle);
    return there == 0 ? -1 : -2;
}

int16_t dyn_requeue(Config& config, DynUpdate& update, const QueueEntry& entry, const char* path,
                    MsgLocator* made) {
    if (made) *made = MsgLocator{};
    // A request travels inside its request message, which was packed or
    // stays in the area: it needs no message of its own.
    if (entry.kind != QK_FILE) return 0;
    // A cut path would name another file or a directory.
    if (std::strlen(path) > SUBJECT_MAX) {
        if (opt_dry_run)
            out_report(CLASS_FAILED, "File %s would not be queued again: path too long", path);
        else
            out_report(CLASS_FAILED, "File %s not queued again: path too long", path);
        return -1;
    }
    if (!begin(config, update)) return -1;
    if (opt_dry_run) {
        out_report(CLASS_PROGRESS, "File %s would be queued again in a new message", path);
        return 0;
    }
    MsgHandle handle;
    mb_init_msg(config.netmail, handle);
    if (mb_create_msg(handle) != 0) {
        uint16_t error = last_error;
        mb_close_msg(handle);
        out_report(CLASS_FAILED, "File %s not queued again: %s", path, sys_error_text(error));
        return -1;
    }
    MsgHeader& h = handle.header;
    set_name(h.toName, sizeof h.toName, "SysOp");
    set_name(h.fromName, sizeof h.fromName, "SysOp");
    set_name(h.subject, sizeof h.subject, path);
    // File attached, so that the next run sends the file again.
    h.attr = ATTR_PRIVATE | ATTR_KILLSENT | ATTR_LOCAL | ATTR_FILE;
    if (entry.flavour == FLAVOUR_CRASH) h.attr |= ATTR_CRASH;
    if (entry.flavour == FLAVOUR_HOLD) h.attr |= ATTR_HOLD;
    h.status = MSG_ADDPID | MSG_STAMP | MSG_PEND;
    if (entry.flavour == FLAVOUR_DIRECT) h.status |= MSG_DIR;
    if (entry.flavour == FLAVOUR_IMMEDIATE) h.status |= MSG_IMM;
    if (entry.disposition == DISP_TRUNCATE) h.status |= MSG_TFS;
    if (entry.disposition == DISP_DELETE) h.status |= MSG_KFS;
    h.dest = entry.node;
    addr_pick_own(config.addresses, h.orig, entry.node);
    NodeAddress own = h.orig;
    int16_t result = 0;
    if (mb_write_msg(handle, own, 0) != 0) {
        uint16_t error = last_error;
        out_report(CLASS_FAILED, "File %s not queued again: %s", path, sys_error_text(error));
        result = -1;
    } else {
        if (made) {
            made->number = h.number;
            made->umsgid = handle.umsgid;
            made->offset = handle.position > 0 ? static_cast<uint32_t>(handle.position) : 0;
        }
        // On disk before the message that named the file changes.
        if (mb_flush_update(config.netmail) != 0) result = -1;
    }
    mb_close_msg(handle);
    return result;
}

void dyn_unqueue(Config& config, const MsgLocator& made) {
    if (opt_dry_run || made.number == 0) return;
    if (mb_delete_msg(config.netmail, made) == 0) mb_flush_update(config.netmail);
}

void dyn_update_end(Config& config, DynUpdate& update) {
    if (update.begun) {
        if (mb_save_index(config.netmail) == 0)
            mb_end_update(config.netmail);
        else
            mb_abandon_update(config.netmail);
        update.begun = false;
    }
    if (update.opened) {
        mb_close_area(config.netmail);
        update.opened = false;
    }
}
