/*
 * Takes one node through scan, collection, transfer and queue update against a single Config, so
 * each step works on what the one before left in the queue and the area. A pass skips its
 * remaining steps once one fails or the scan queues nothing, but the run goes on. Between scan and
 * collection the file entries are checked by name alone and redirected where needed.
 */
#include "dynamic_run.h"

#include <cstdlib>
#include <string>

#include "address/address.h"
#include "config/config.h"
#include "container/record_list.h"
#include "container/string_table.h"
#include "fuzz_util.h"
#include "outbound/dyn_scan.h"
#include "queue/queue.h"
#include "transfer/collect.h"
#include "transfer/transfer.h"

namespace fuzz {

namespace {

// Whether `path` names something inside the scratch directory: below it, and
// with no "." or ".." component that could lead out of it.
bool inside_scratch(const std::string& path) {
    const std::string& root = scratch();
    // The slash belongs to the prefix: with the root /tmp/s, both /tmp/s2/a and /tmp/s itself are
    // refused.
    if (path.compare(0, root.size() + 1, root + "/") != 0) return false;
    for (size_t start = root.size() + 1; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// Points every queued file outside the scratch directory at a missing file
// inside it.
void keep_inside(Config& config) {
    const std::string missing = scratch() + "/outside";
    QueueEntry entry;
    for (int how = LIST_FIRST; list_move(config.queue, &entry, how) == 0; how = LIST_NEXT) {
        if (entry.kind != QK_FILE) continue;
        if (inside_scratch(strtab_text(config.names, entry.name))) continue;
        entry.name = strtab_intern(config.names, missing.c_str());
        entry.size = QUEUE_NO_SIZE;
        entry.date = entry.time = 0;
        // list_move filled a copy, so the new name and the cleared size and stamp reach the queue
        // only through this call.
        list_replace(config.queue, &entry);
    }
}

void renew_queue(Config& config) {
    list_free(config.queue);
    config.queue = list_create(sizeof(QueueEntry), 20);
}

// One pass over the node, as the driver makes it (without the busy flag).
void pass(Config& config, const NodeAddress& node, const std::string& destination) {
    if (dyn_scan(config, node) == 0 && list_count(config.queue) > 0) {
        keep_inside(config);
        if (collect_netmail(config) == 0 && transfer_files(config, destination.c_str()) == 0)
            update_queue(config);
    }
    // Reached after a failed step too, so entries of one pass never leak into the next.
    renew_queue(config);
}

} // namespace

void run_dynamic(uint8_t kind, const std::string& area, uint8_t board) {
    const std::string work = fresh_dir("work");
    fresh_dir("work/files");
    write_file(work + "/files/report.txt", "The weekly report.\n");
    const std::string destination = fresh_dir("dest");
    // Declared before the Config, so the relative name files/report.txt resolves until the
    // function returns.
    InDir in_work(work);

    Config config{};
    cfg_init(config);
    config.mode = MODE_DYNAMIC;
    NodeAddress own{}, node{};
    addr_parse("2:280/5@fidonet", own);
    addr_parse("2:280/1@fidonet", node);
    list_insert(config.addresses, &own, LIST_END);
    config.netmail.kind = kind;
    config.netmail.path = strtab_intern(config.paths, area.c_str());
    config.netmail.board = board;

    opt_dry_run = true;
    pass(config, node, destination);
    // The flag is global and would otherwise outlast this call.
    opt_dry_run = false;
    pass(config, node, destination);
    dyn_scan(config, node);
    cfg_free(config);
}

} // namespace fuzz
