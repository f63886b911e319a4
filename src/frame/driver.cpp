// The node processing driver.
#include "frame/driver.h"

#include <cstdio>
#include <cstring>

#include "address/address.h"
#include "config/config.h"
#include "container/record_list.h"
#include "container/string_table.h"
#include "outbound/dyn_scan.h"
#include "outbound/outbound.h"
#include "report/report.h"
#include "sys/error.h"
#include "sys/file.h"
#include "sys/path.h"
#include "transfer/collect.h"
#include "transfer/transfer.h"

namespace {

// Scan and lock steps of the configured outbound model.
int16_t scan_node(Config& config, const NodeAddress& node) {
    return config.mode == MODE_STATIC ? outb_scan(config, node) : dyn_scan(config, node);
}

// Dry run: whether the lock would find the node busy, asked without locking.
int16_t busy_check(Config& config, const NodeAddress& node) {
    return config.mode == MODE_STATIC ? busy_static_check(config, node)
                                      : busy_dynamic_check(config, node);
}

int16_t busy_node(Config& config, const NodeAddress& node, int on) {
    return config.mode == MODE_STATIC ? busy_static(config, node, on)
                                      : busy_dynamic(config, node, on);
}

// Empties the queue for the next node.
void renew_queue(Config& config) {
    list_free(config.queue);
    config.queue = list_create(sizeof(QueueEntry), 20);
}

// Why the netmail area could not be read, as the scan left it.
const char* area_failure_reason(int16_t status) {
    if (status == -3) return last_error != 0 ? sys_error_text(last_error) : "index cannot be read";
    if (last_error == SYS_ERR_INVALID_FUNCTION) return "not a directory";
    if (last_error == SYS_ERR_FILE_NOT_FOUND || last_error == SYS_ERR_PATH_NOT_FOUND)
        return "not found";
    if (last_error == 0) return "cannot be opened";
    return sys_error_text(last_error);
}

// Processes one node; its status. items_failed is set when a transfer step
// reported a failure of an item.
int16_t run_node(Config& config, const char* work, const NodeAddress& node, bool& items_failed) {
    char text[ADDR_TEXT_SIZE];
    addr_format(text, node);
    out_colour(COLOUR_NORMAL);
    out_report(CLASS_PROGRESS, "Scanning %s => %s", text, work);

    int16_t status = scan_node(config, node);
    if (status != 0) {
        // The Static scan has reported a missing tree itself.
        if (config.mode != MODE_STATIC) {
            uint16_t error = last_error;
            const char* written = strtab_text(config.paths, config.netmail.path);
            char area[PATH_BUF_SIZE];
            if (path_full(area, written) != 0) std::snprintf(area, sizeof area, "%s", written);
            last_error = error;
            out_report(CLASS_FATAL, "Can't access netmail area! (%s: %s)", area,
                       area_failure_reason(status));
        }
        return status;
    }
    // What a killed run left is cleared under the node's lock, even when
    // nothing is queued; a node without mail may also have packets of a
    // killed run to finish.
    bool leftovers = !opt_dry_run && transfer_leftovers(config, node, work, false) > 0;
    if (list_count(config.queue) == 0 && !leftovers && !collect_leftovers(config, node)) {
        out_report(CLASS_NONE, "No outbound mail");
        return 0;
    }
    status = opt_dry_run ? busy_check(config, node) : busy_node(config, node, 1);
    if (status != 0) {
        // A flag that exists: the node is busy. Anything else is a failure.
        if (last_error == SYS_ERR_FILE_EXISTS)
            out_report(CLASS_FAILED, "Skipped locked node %s", text);
        else
            out_report(CLASS_FAILED, "Can't lock node %s (%s)", text, sys_error_text(last_error));
        return status;
    }
    // The Static queue was read before the lock: another run may have
    // worked the node in between.
    if (!opt_dry_run && config.mode == MODE_STATIC) {
        status = outb_rescan_changed(config, node);
        if (status != 0) {
            busy_node(config, node, 0);
            return status;
        }
    }
    uint32_t failures = out_failure_count();
    if (leftovers) transfer_leftovers(config, node, work, true);
    if (collect_netmail(config, work, &node) == 0 && transfer_files(config, work) == 0)
        update_queue(config);
    if (out_failure_count() != failures) items_failed = true;
    if (opt_dry_run) return 0;
    return busy_node(config, node, 0);
}

} // namespace

int16_t run_nodes(Config& config, const char* destination, RecordList* addresses) {
    char work[PATH_BUF_SIZE];
    if (path_full(work, destination) != 0) {
        std::strncpy(work, destination, PATH_BUF_SIZE - 1);
        work[PATH_BUF_SIZE - 1] = '\0';
    }
    if (opt_dry_run) {
        // A run would make the destination; the entry found that it can.
        FindData found;
        if (file_stat(work, found) != 0) out_report(CLASS_PROGRESS, "Would create %s", work);
    } else if (path_make_dirs(work) < 0) {
        out_report(CLASS_FATAL, "FATAL - path: '%s'", work);
        out_report(CLASS_FATAL, "Invalid or cannot be created: %s", sys_error_text(last_error));
        return 1;
    }

    NodeAddress node{};
    if (list_move(addresses, &node, LIST_FIRST) != 0) return 1;
    int16_t failed = 0; // status of the last node that failed
    bool items_failed = false;
    bool more = true;
    while (more) {
        int16_t status = run_node(config, work, node, items_failed);
        more = list_move(addresses, &node, LIST_NEXT) == 0;
        // After the last node no directory is looked in again; what kept
        // their listings is dropped before the log's flush, which then
        // covers the host's freeing of it instead of the exit waiting for it.
        if (!more) file_forget_listings();
        out_log_sync();
        if (status != 0) failed = status;
        renew_queue(config);
    }
    if (failed != 0) return failed;
    return items_failed ? RUN_ITEMS_FAILED : 0;
}
