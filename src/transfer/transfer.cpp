// File transfer: every queued file and packet of the node copied to the
// destination directory; packets get a unique name first.
#include "transfer/transfer.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "container/record_list.h"
#include "container/string_table.h"
#include "message/packet.h"
#include "outbound/outbound.h"
#include "report/report.h"
#include "sys/error.h"
#include "sys/file.h"
#include "sys/path.h"
#include "transfer/collect.h"
#include "transfer/progress.h"

bool opt_drop_missing = false;
bool opt_dry_run = false;

namespace {

// Why a flow line naming a control file of the outbound is not sent.
constexpr const char* CONTROL_FILE_REASON = "control file of the outbound";

bool is_copied_kind(uint16_t kind) {
    // Request lines name requests, not files; they are never offered to the copy.
    return kind == QK_FILE || kind == QK_PACKET || kind > QK_UPDATE;
}

// Extension of the names packets are given: names Tote makes in the Static
// outbound follow the configured case; the collected packet of the Dynamic
// model lives outside it.
std::string packet_ext(const Config& config) {
    return config.mode == MODE_STATIC ? outb_ext(config, "PKT") : ".PKT";
}

// Gives a packet a fresh unique name in its own directory, one that the
// destination does not hold either (an earlier run may have left a packet of
// that name there). The new name is a second name of the file where the file
// system allows it (`linked`), so that the packet stays queued under its old
// name until its copy is whole; else the packet is moved to it. 0 with the
// new path in `renamed`, or -1 when it cannot be renamed.
int rename_packet(const Config& config, const char* source, const char* destination,
                  std::string& renamed, bool& linked) {
    char dir[PATH_BUF_SIZE];
    path_split(dir, source);
    path_end_slash(dir);
    std::string ext = packet_ext(config);
    for (int tries = 0; tries < 64; ++tries) {
        char name[32];
        std::snprintf(name, sizeof name, "%08lx%s", static_cast<unsigned long>(unique_number()),
                      ext.c_str());
        char target[PATH_BUF_SIZE];
        FindData found;
        if (file_stat(path_join(target, destination, name), found) == 0) continue;
        renamed = std::string(dir) + name;
        linked = file_link(source, renamed.c_str()) == 0;
        if (linked ||
            (last_error != SYS_ERR_FILE_EXISTS && file_move(source, renamed.c_str()) == 0))
            return 0;
        if (last_error != SYS_ERR_FILE_EXISTS) return -1;
    }
    return -1;
}

// After its copy, a packet renamed by a second name loses its old one. When
// that cannot be done the packet would go over twice, so the copy is taken
// back and fails with the error. 0 or -1.
int finish_rename(const char* old_path, const char* target) {
    if (file_delete(old_path) == 0) return 0;
    uint16_t error = last_error;
    file_delete(target);
    last_error = error;
    return -1;
}

// The packet of the Dynamic model holds the node's netmail collected for this
// run. When it cannot be sent, the node stops: the packet goes and the
// messages stay queued in the area, unchanged. -1.
int16_t drop_collected_packet(const char* path) {
    file_delete(path);
    return -1;
}

// Dry run: what file_copy would find, without copying. 0 with the source's
// size; -1 with last_error when the source is missing or not a file, or when
// `target` is given and exists already.
int would_copy(const char* source, const char* target, unsigned long& size) {
    FindData found;
    if (file_stat(source, found) != 0) return -1;
    if (found.attributes & ATTR_DIRECTORY) return sys_fail(SYS_ERR_ACCESS_DENIED);
    size = found.size;
    FindData there;
    if (target && file_stat(target, there) == 0) return sys_fail(SYS_ERR_FILE_EXISTS);
    return 0;
}

// Whether `target` exists already holding exactly the bytes of `source`: a
// killed run copied the file but did not take it from the queue. Such a
// target counts as copied.
bool same_bytes_there(const char* source, const char* target) {
    FindData a, b;
    if (file_stat(source, a) != 0 || file_stat(target, b) != 0) return false;
    if ((a.attributes | b.attributes) & ATTR_DIRECTORY || a.size != b.size) return false;
    SysFile in, there;
    if (file_open(in, source, FILE_READ, FILE_DENY_NONE, FILE_OPEN_EXISTING) != 0) return false;
    if (file_open(there, target, FILE_READ, FILE_DENY_NONE, FILE_OPEN_EXISTING) != 0) {
        file_close(in);
        return false;
    }
    bool same = true;
    std::vector<char> x(65536), y(65536);
    for (;;) {
        int32_t n = file_read(in, x.data(), uint32_t(x.size()));
        int32_t m = file_read(there, y.data(), uint32_t(y.size()));
        if (n < 0 || n != m || std::memcmp(x.data(), y.data(), size_t(n)) != 0) {
            same = false;
            break;
        }
        if (n == 0) break;
    }
    file_close(in);
    file_close(there);
    return same;
}

// file_copy, showing the progress of a long copy on a terminal.
int copy_with_progress(const char* source, const char* target, bool linked) {
    progress_begin();
    int rc = file_copy(source, target, linked, progress_step);
    progress_end();
    return rc;
}

} // namespace

int16_t transfer_files(Config& config, const char* destination) {
    QueueEntry& entry = config.current;
    bool unsynced = false;
    auto done = [&](int16_t result) {
        if (unsynced) dir_commit(destination);
        return result;
    };
    for (int how = LIST_FIRST; list_move(config.queue, &entry, how) == 0; how = LIST_NEXT) {
        if (entry.flavour == FLAVOUR_DONE) continue;
        if (entry.kind == QK_FLOW) {
            // A flow file is never copied; the update step rewrites it with
            // the lines that did not go over. One that could not be read is
            // left as it is.
            if (entry.size == QUEUE_NO_SIZE) continue;
            entry.flavour = FLAVOUR_DONE;
            entry.disposition = DISP_DELETE;
            list_replace(config.queue, &entry);
            continue;
        }
        if (!is_copied_kind(entry.kind)) continue;

        std::string source = strtab_text(config.names, entry.name);
        char old_path[PATH_BUF_SIZE];
        // A name that is no valid path (".." above the root) names no file:
        // it is never read, only reported.
        bool valid = path_full(old_path, source.c_str()) == 0;
        if (!valid) std::snprintf(old_path, sizeof old_path, "%s", source.c_str());
        // A flow line naming a control file of the outbound (a flow file,
        // the list itself among them, a request file, a busy flag) would be
        // deleted or cut by its own line: it is never sent and stays queued.
        bool control = entry.kind == QK_FILE && config.mode == MODE_STATIC && valid &&
                       outb_is_control_file(config, old_path);
        bool moved = false, linked = false;
        // Dry run: a packet keeps its name; the name it would be given is
        // chosen only when it is copied.
        bool unnamed = opt_dry_run && entry.kind == QK_PACKET && valid;
        if (entry.kind == QK_PACKET && valid && !opt_dry_run) {
            std::string renamed;
            if (rename_packet(config, old_path, destination, renamed, linked) != 0) {
                if (config.mode != MODE_DYNAMIC) continue;
                return done(drop_collected_packet(old_path));
            }
            source = renamed;
            entry.name = strtab_add(config.names, source.c_str());
            moved = true;
        }

        const char* base = std::strrchr(source.c_str(), '/');
        base = base ? base + 1 : source.c_str();
        std::string unknown_name;
        if (unnamed) {
            unknown_name = "????????" + packet_ext(config);
            base = unknown_name.c_str();
        }
        char target[PATH_BUF_SIZE];
        path_join(target, destination, base);
        // A target longer than a path may be is no name to copy to; the
        // report still shows what it would have been.
        bool too_long = target[0] == '\0';
        std::string shown = target;
        if (too_long) {
            shown = destination;
            if (shown.empty() || shown.back() != '/') shown += '/';
            shown += base;
        }
        unsigned long size = 0;
        if (control) {
            // Reported below with its own reason.
        } else if (too_long || !valid) {
            last_error = SYS_ERR_PATH_NOT_FOUND;
        } else if (opt_dry_run) {
            if (would_copy(source.c_str(), unnamed ? nullptr : target, size) == 0) {
                entry.flavour = FLAVOUR_DONE;
                out_report(CLASS_PROGRESS, "Would copy %s => %s (%lu bytes)", source.c_str(),
                           target, size);
                list_replace(config.queue, &entry);
                continue;
            }
        } else if ((entry.kind == QK_FILE && same_bytes_there(source.c_str(), target)) ||
                   (copy_with_progress(source.c_str(), target, linked) == 0 &&
                    (!linked || finish_rename(old_path, target) == 0))) {
            // The names of the other copies are made durable all at once,
            // below, before the update removes any source.
            unsynced = unsynced || !linked;
            FindData found;
            size = file_stat(target, found) == 0 ? found.size : 0;
            entry.flavour = FLAVOUR_DONE;
            out_report(CLASS_DONE, "Copied %s => %s (%lu bytes)", source.c_str(), target, size);
            // The collected packet is handed over: it keeps the record of that.
            if (entry.kind == QK_PACKET && config.mode == MODE_DYNAMIC) {
                if (unsynced) dir_commit(destination);
                unsynced = false;
                collect_handed_over(config, source.c_str());
            }
            list_replace(config.queue, &entry);
            continue;
        }
        const char* reason = control ? CONTROL_FILE_REASON : sys_error_text(last_error);
        if (opt_dry_run)
            out_report(CLASS_FAILED, "Copy %s => %s would fail (%s)", source.c_str(), shown.c_str(),
                       reason);
        else
            out_report(CLASS_FAILED, "Failed copy %s => %s (%s)", source.c_str(), shown.c_str(),
                       reason);
        // The collected packet holds netmail that is still in the area: it is
        // never dropped, whatever -k says.
        bool collected = entry.kind == QK_PACKET && config.mode == MODE_DYNAMIC;
        FindData found;
        if (opt_drop_missing && !collected && !control &&
            (!valid || file_stat(source.c_str(), found) != 0)) {
            if (opt_dry_run)
                out_report(CLASS_PROGRESS, "File %s would be removed from queue", source.c_str());
            else
                out_report(CLASS_DROPPED, "File %s removed from queue", source.c_str());
            // Dropped, not sent: the update step removes it without applying
            // its disposition.
            entry.flavour = FLAVOUR_DONE;
            entry.disposition = DISP_NONE;
        }
        if (linked)
            file_delete(source.c_str());
        else if (moved)
            file_move(source.c_str(), old_path);
        list_replace(config.queue, &entry);
        if (collected && opt_dry_run) return -1;
        if (collected) return done(valid ? drop_collected_packet(old_path) : int16_t(-1));
    }
    return done(0);
}
