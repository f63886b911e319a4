// Queue update: the outbound brought in line with what went over to the
// destination, and what did not queued again.
#include <algorithm>
#include <map>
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
#include "transfer/collect.h"
#include "transfer/journal.h"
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
    if (dynamic && dyn_update_start(config, update) != 0) {
        collect_finish(false);
        return -1;
    }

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
    // Dynamic, queue again first, then take from the queue: every file of a
    // packed message that did not go over gets its new message, on disk,
    // before any message is marked or killed (in the order of phase 2). A
    // message one of whose files could not be queued stays as it was, still
    // naming them all, and its new messages are taken back; so are those of a
    // message that cannot be changed after all.
    std::vector<bool> requeued(queue.size(), false);
    // One new message per file (path, disposition and flavour), however many
    // packed messages name it: it is taken back only when every message that
    // relies on it stays.
    struct Made {
        MsgLocator loc;
        std::set<LocatorKey> users;
        bool ok;
    };
    std::map<std::tuple<std::string, uint16_t, int16_t>, Made> made;
    std::set<LocatorKey> unqueued;
    auto take_back = [&](const LocatorKey& key) {
        for (auto& [file, m] : made)
            if (m.users.erase(key) && m.users.empty() && m.loc.number != 0) {
                dyn_unqueue(config, m.loc);
                m.loc = MsgLocator{};
            }
        for (size_t j = 0; j < queue.size(); ++j)
            if (queue[j].kind == QK_FILE && locator_key(queue[j].locator) == key)
                requeued[j] = false;
    };
    auto changes = [](const QueueEntry& e) {
        return e.kind == QK_NETMAIL && e.flavour == FLAVOUR_DONE &&
               (e.disposition == DISP_SENT || e.disposition == DISP_DELETE);
    };
    if (dynamic) {
        std::set<LocatorKey> changing;
        for (const QueueEntry& e : queue)
            if (changes(e)) changing.insert(locator_key(e.locator));
        std::vector<size_t> order;
        for (size_t j = 0; j < queue.size(); ++j)
            if (queue[j].kind == QK_FILE && queue[j].flavour != FLAVOUR_DONE &&
                changing.count(locator_key(queue[j].locator)))
                order.push_back(j);
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return queue[a].flavour < queue[b].flavour; });
        for (size_t j : order) {
            const QueueEntry& f = queue[j];
            LocatorKey key = locator_key(f.locator);
            if (unqueued.count(key)) continue;
            std::string path = f.name != 0 ? strtab_text(config.names, f.name) : "";
            auto file = std::make_tuple(path, f.disposition, f.flavour);
            auto it = made.find(file);
            if (it == made.end()) {
                MsgLocator loc;
                int16_t rc = dyn_requeue(config, update, f, path.c_str(), &loc);
                it = made.emplace(file, Made{loc, {}, rc == 0}).first;
            }
            if (it->second.ok) {
                it->second.users.insert(key);
                requeued[j] = true;
            } else {
                unqueued.insert(key);
            }
        }
        for (const LocatorKey& key : unqueued)
            take_back(key);
    }
    // The sent files to delete or empty are journaled, in one write, before
    // the first flow file is rewritten or message marked or killed: a run
    // killed after that step leaves them to the next one.
    std::string journal;
    if (!opt_dry_run && !queue.empty()) {
        std::set<LocatorKey> changing;
        if (dynamic)
            for (const QueueEntry& e : queue)
                if (changes(e) && !unqueued.count(locator_key(e.locator)))
                    changing.insert(locator_key(e.locator));
        std::vector<DoneFile> done;
        for (const QueueEntry& e : queue) {
            if (e.kind != QK_FILE || e.flavour != FLAVOUR_DONE || e.name == 0 ||
                (e.disposition != DISP_TRUNCATE && e.disposition != DISP_DELETE))
                continue;
            if (dynamic && !changing.count(locator_key(e.locator))) continue;
            DoneFile f{strtab_text(config.names, e.name), e.disposition, {}};
            if (file_identity(f.path.c_str(), f.identity) == 0) done.push_back(f);
        }
        if (!done.empty()) {
            journal = journal_path(config, queue.front().node);
            if (journal_write(journal, done) != 0) journal.clear();
        }
    }
    std::vector<size_t> kept_at;    // position in queue of each entry of kept
    std::set<LocatorKey> done_msgs; // Dynamic: messages marked or killed
    for (size_t i = 0; i < queue.size(); ++i) {
        config.current = queue[i];
        const QueueEntry& e = config.current;
        if (e.flavour != FLAVOUR_DONE) {
            kept.push_back(e);
            kept_at.push_back(i);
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
        // Dynamic: a file sent with a message that stays in the area (not
        // marked or killed) stays as it is, to go again with it.
        if (dynamic && e.kind == QK_FILE &&
            (e.disposition == DISP_TRUNCATE || e.disposition == DISP_DELETE) &&
            !done_msgs.count(locator_key(e.locator)))
            continue;
        switch (e.disposition) {
        case DISP_SENT: {
            int16_t rc = -2;
            if (e.kind == QK_NETMAIL && dynamic) {
                if (unqueued.count(locator_key(e.locator))) {
                    staying.insert(locator_key(e.locator));
                    kept.push_back(e);
                    kept_at.push_back(i);
                    break;
                }
                rc = dyn_mark_sent(config, update, e);
                if (rc == -1) take_back(locator_key(e.locator));
            }
            if (rc == 0) done_msgs.insert(locator_key(e.locator));
            if (rc == 0) break;
            if (rc == -1) staying.insert(locator_key(e.locator));
            kept.push_back(e);
            kept_at.push_back(i);
            break;
        }
        case DISP_TRUNCATE: {
            if (path.empty()) {
                kept.push_back(e);
                kept_at.push_back(i);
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
                int16_t rc = -2;
                if (dynamic) {
                    if (unqueued.count(locator_key(e.locator))) {
                        staying.insert(locator_key(e.locator));
                        kept.push_back(e);
                        kept_at.push_back(i);
                        break;
                    }
                    rc = dyn_kill(config, update, e);
                    if (rc == -1) take_back(locator_key(e.locator));
                }
                if (rc == 0) done_msgs.insert(locator_key(e.locator));
                if (rc == 0) break;
                if (rc == -1) staying.insert(locator_key(e.locator));
                kept.push_back(e);
                kept_at.push_back(i);
                break;
            }
            if (path.empty()) {
                kept.push_back(e);
                kept_at.push_back(i);
                break;
            }
            if (opt_dry_run) {
                out_report(CLASS_PROGRESS, "Would delete %s", path.c_str());
                break;
            }
            // The collected packet went to its journal name when it was
            // handed over: that name goes once its messages are done.
            if (dynamic && e.kind == QK_PACKET && collect_journaled(path.c_str())) {
                report_file(true, path.c_str(), "Deleted", "not deleted!");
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
        std::vector<QueueEntry> again;
        for (size_t k = 0; k < kept.size(); ++k)
            if (!requeued[kept_at[k]]) again.push_back(kept[k]);
        std::stable_sort(again.begin(), again.end(), [](const QueueEntry& a, const QueueEntry& b) {
            return a.kind != b.kind ? a.kind < b.kind : a.flavour < b.flavour;
        });
        for (const QueueEntry& e : again) {
            if (e.kind != QK_FILE && e.kind != QK_REQUEST && e.kind != QK_UPDATE) continue;
            if (e.kind == QK_FILE && staying.count(locator_key(e.locator))) continue;
            dyn_requeue(config, update, e, e.name != 0 ? strtab_text(config.names, e.name) : "");
        }
        dyn_update_end(config, update);
        // The packets whose messages are all marked or killed go.
        bool all_done = true;
        for (const QueueEntry& e : kept)
            if (e.kind == QK_NETMAIL && e.flavour == FLAVOUR_DONE) all_done = false;
        collect_finish(all_done);
    }

    if (!journal.empty()) journal_remove(journal);

    // The queue keeps what phase 1 kept.
    while (list_move(config.queue, nullptr, LIST_LAST) == 0)
        list_remove(config.queue);
    for (const QueueEntry& e : kept)
        list_insert(config.queue, &e, LIST_END);
    return 0;
}
