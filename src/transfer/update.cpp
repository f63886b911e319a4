// Queue update: the outbound brought in line with what went over to the
// destination, and what did not queued again.
#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "config/config.h"
#include "container/record_list.h"
#include "container/string_table.h"
#include "outbound/outbound.h"
#include "report/report.h"
#include "sys/error.h"
#include "sys/file.h"
#include "sys/path.h"
#include "transfer/transfer.h"
#include "transfer/update_dynamic.h"

namespace {

void report_file(bool ok, const char* path, const char* done, const char* failed) {
    if (ok)
        out_report(CLASS_DONE, "File %s %s%s", path, done, "");
    else
        out_report(CLASS_FAILED, "File %s %s%s%s", path, failed, " ", sys_error_text(last_error));
}

// True when two paths name files in the same directory.
bool same_directory(const char* a, const char* b) {
    char dir_a[PATH_BUF_SIZE], dir_b[PATH_BUF_SIZE];
    path_split(dir_a, a);
    path_split(dir_b, b);
    std::string on_disk_a, on_disk_b;
    return path_resolve(dir_a, on_disk_a) == 0 && path_resolve(dir_b, on_disk_b) == 0 &&
           on_disk_a == on_disk_b;
}

// Writes `text` to a new file `path` and makes it durable. A leftover of an
// earlier run is deleted first and the file is made afresh, so that whatever
// stood under that name (a link included) is never written through. 0 or -1.
int write_new_file(const std::string& path, const std::string& text) {
    std::string on_disk;
    if (path_resolve(path.c_str(), on_disk) == 0 && file_delete(path.c_str()) != 0) return -1;
    SysFile file;
    if (file_open(file, path.c_str(), FILE_READ_WRITE, FILE_DENY_WRITE, FILE_CREATE_EXCLUSIVE) != 0)
        return -1;
    if (file_write(file, text.data(), uint32_t(text.size())) != int32_t(text.size()) ||
        file_commit(file) != 0) {
        uint16_t error = last_error;
        file_close(file);
        file_delete(path.c_str());
        last_error = error;
        return -1;
    }
    if (file_close(file) != 0) {
        uint16_t error = last_error;
        file_delete(path.c_str());
        last_error = error;
        return -1;
    }
    return 0;
}

// The bytes of the file from `length` to its end, into `tail`. 0, or -1 with
// last_error when the file is shorter than `length` or cannot be read. A file
// that cannot be opened has no tail.
int read_tail(const char* path, uint32_t length, std::string& tail) {
    tail.clear();
    SysFile file;
    if (file_open(file, path, FILE_READ, FILE_DENY_NONE, FILE_OPEN_EXISTING) != 0) return 0;
    int64_t end = file_seek(file, 0, FILE_SEEK_END);
    int rc = 0;
    if (end < int64_t(length)) {
        last_error = SYS_ERR_SHARING_VIOLATION;
        rc = -1;
    } else if (end > int64_t(length) && file_seek(file, length, FILE_SEEK_SET) == int64_t(length)) {
        char buffer[4096];
        int32_t got;
        while ((got = file_read(file, buffer, sizeof buffer)) > 0)
            tail.append(buffer, size_t(got));
        if (got < 0 || tail.size() != uint64_t(end - int64_t(length))) {
            last_error = got < 0 ? last_error : SYS_ERR_SHARING_VIOLATION;
            rc = -1;
        }
    } else if (end > int64_t(length)) {
        rc = -1;
    }
    file_close(file);
    return rc;
}

// Brings a flow file in line with its lines (the entries that follow it):
// with lines left that did not go over, they replace the file's contents in
// one step (a new file renamed over it), and the file takes the name the node's
// flow file of its flavour has; with none left, the file is deleted. On
// failure the file is left exactly as it was. 0 or -1 with last_error.
int rewrite_flow(const Config& config, const QueueEntry& flow, const char* path,
                 const std::vector<QueueEntry>& lines) {
    std::string text;
    int16_t flavour = FLAVOUR_NORMAL;
    bool any = false;
    for (const QueueEntry& line : lines) {
        if (line.flavour == FLAVOUR_DONE) continue;
        flavour = line.flavour;
        any = true;
        text += flow_line(line, strtab_text(config.names, line.name)) + "\r\n";
    }
    // Lines another program appended after the scan read the file (before
    // the node was locked) lie beyond the length read; they go into the new
    // file as they are. A file that has become shorter was changed in a way
    // that cannot be followed: it is left as it is.
    std::string tail;
    if (read_tail(path, flow.size, tail) != 0) return -1;
    if (!tail.empty()) {
        text += tail;
        any = true;
    }
    std::string temp = std::string(path) + ".tmp";
    if (!any) {
        // A new file a killed run left half-made goes with the flow file.
        FindData found;
        if (file_stat(temp.c_str(), found) == 0) file_delete(temp.c_str());
        return file_delete(path);
    }

    if (write_new_file(temp, text) != 0) return -1;
    if (file_replace(temp.c_str(), path) != 0) {
        uint16_t error = last_error;
        file_delete(temp.c_str());
        last_error = error;
        return -1;
    }
    // The lines are safe under the old name; now the file takes the name of
    // the node's flow file of its flavour, unless another file has that name
    // already or the name lies in another directory (the lines stay in their
    // own tree).
    std::string designed;
    outb_base_name(config, flow.node, designed);
    designed += outb_flow_ext(config, flavour);
    std::string old_on_disk, new_on_disk;
    if (designed != path && same_directory(designed.c_str(), path) &&
        path_resolve(path, old_on_disk) == 0) {
        int found = path_resolve(designed.c_str(), new_on_disk);
        if (found != 0 || new_on_disk == old_on_disk) file_replace(path, designed.c_str());
    }
    return 0;
}

// The entries from `first` on that were read from the flow file before them.
size_t flow_lines_end(const std::vector<QueueEntry>& queue, size_t first) {
    size_t end = first;
    while (end < queue.size() && queue[end].kind == QK_FILE)
        ++end;
    return end;
}

using LocatorKey = std::tuple<uint16_t, uint32_t, uint32_t>;

LocatorKey locator_key(const MsgLocator& loc) {
    return {loc.number, loc.umsgid, loc.offset};
}

} // namespace

int16_t update_queue(Config& config) {
    bool dynamic = config.mode == MODE_DYNAMIC;
    DynUpdate update;
    if (dynamic && dyn_update_start(config, update) != 0) return -1;

    std::vector<QueueEntry> queue;
    QueueEntry entry;
    for (int how = LIST_FIRST; list_move(config.queue, &entry, how) == 0; how = LIST_NEXT)
        queue.push_back(entry);

    // Phase 1: what went over leaves the queue as its disposition says.
    std::vector<QueueEntry> kept;
    // Dynamic: messages that could not be marked or killed and stay in the
    // area as they were, still naming their files. A file of theirs that did
    // not go over is queued by them; a new message would queue it twice.
    std::set<LocatorKey> staying;
    for (size_t i = 0; i < queue.size(); ++i) {
        config.current = queue[i];
        const QueueEntry& e = config.current;
        if (e.flavour != FLAVOUR_DONE) {
            kept.push_back(e);
            continue;
        }
        std::string path = e.name != 0 ? strtab_text(config.names, e.name) : "";
        if (e.kind == QK_FLOW) {
            size_t end = flow_lines_end(queue, i + 1);
            std::vector<QueueEntry> lines(queue.begin() + long(i + 1), queue.begin() + long(end));
            int rc = rewrite_flow(config, e, path.c_str(), lines);
            report_file(rc == 0, path.c_str(), "Deleted", "not deleted!");
            // When the flow file could not be rewritten it still lists every
            // line: they are left alone, to be sent again, whole, next time.
            if (rc != 0) i = end - 1;
            continue;
        }
        switch (e.disposition) {
        case DISP_SENT: {
            int16_t rc = e.kind == QK_NETMAIL && dynamic ? dyn_mark_sent(config, update, e) : -2;
            if (rc == 0) break;
            if (rc == -1) staying.insert(locator_key(e.locator));
            kept.push_back(e);
            break;
        }
        case DISP_TRUNCATE: {
            if (path.empty()) {
                kept.push_back(e);
                break;
            }
            SysFile file;
            bool ok = file_open(file, path.c_str(), FILE_READ_WRITE, FILE_DENY_NONE,
                                FILE_CREATE_TRUNCATE) == 0;
            if (ok) file_close(file);
            report_file(ok, path.c_str(), "Truncated", "not truncated!");
            break;
        }
        case DISP_DELETE:
            if (e.kind == QK_NETMAIL) {
                int16_t rc = dynamic ? dyn_kill(config, update, e) : -2;
                if (rc == 0) break;
                if (rc == -1) staying.insert(locator_key(e.locator));
                kept.push_back(e);
                break;
            }
            if (path.empty()) {
                kept.push_back(e);
                break;
            }
            report_file(file_delete(path.c_str()) == 0, path.c_str(), "Deleted", "not deleted!");
            break;
        default:
            break;
        }
    }

    // Phase 2, Dynamic model: what did not go over is queued again in new
    // messages. In the Static model every line that did not go over was
    // written back into its own flow file when phase 1 reached that file, and
    // a node's request file stays as it is.
    if (dynamic) {
        std::vector<QueueEntry> again = kept;
        std::stable_sort(again.begin(), again.end(), [](const QueueEntry& a, const QueueEntry& b) {
            return a.kind != b.kind ? a.kind < b.kind : a.flavour < b.flavour;
        });
        for (const QueueEntry& e : again) {
            if (e.kind != QK_FILE && e.kind != QK_REQUEST && e.kind != QK_UPDATE) continue;
            if (e.kind == QK_FILE && staying.count(locator_key(e.locator))) continue;
            dyn_requeue(config, update, e, e.name != 0 ? strtab_text(config.names, e.name) : "");
        }
        dyn_update_end(config, update);
    }

    // The queue keeps what phase 1 kept.
    while (list_move(config.queue, nullptr, LIST_LAST) == 0)
        list_remove(config.queue);
    for (const QueueEntry& e : kept)
        list_insert(config.queue, &e, LIST_END);
    return 0;
}
