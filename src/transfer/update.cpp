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
#include "transfer/transfer.h"
#include "transfer/update_dynamic.h"

namespace {

void report_file(bool ok, const char* path, const char* done, const char* failed) {
    if (ok)
        out_report(CLASS_DONE, "File %s %s%s", path, done, "");
    else
        out_report(CLASS_FAILED, "File %s %s%s%s", path, failed, " ", sys_error_text(last_error));
}

// Dry run: what flow_rewrite would do with the flow file, reported.
void report_flow_rewrite(const char* path, const std::vector<QueueEntry>& lines) {
    unsigned staying = 0;
    for (const QueueEntry& line : lines)
        if (line.flavour != FLAVOUR_DONE) ++staying;
    if (staying == 0)
        out_report(CLASS_PROGRESS, "Would delete %s", path);
    else
        out_report(CLASS_PROGRESS, "Would rewrite %s (%u %s queued)", path, staying,
                   staying == 1 ? "line stays" : "lines stay");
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
            if (opt_dry_run) {
                report_flow_rewrite(path.c_str(), lines);
                continue;
            }
            int rc = flow_rewrite(config, e, path.c_str(), lines);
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
            if (opt_dry_run) {
                out_report(CLASS_PROGRESS, "Would truncate %s", path.c_str());
                break;
            }
            report_file(file_truncate_name(path.c_str()) == 0, path.c_str(), "Truncated",
                        "not truncated!");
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
            if (opt_dry_run) {
                out_report(CLASS_PROGRESS, "Would delete %s", path.c_str());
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
