// The node processing driver.
#include "frame/driver.h"

#include <cstring>

#include "address/address.h"
#include "config/config.h"
#include "container/record_list.h"
#include "outbound/dyn_scan.h"
#include "outbound/outbound.h"
#include "report/report.h"
#include "sys/error.h"
#include "sys/path.h"
#include "transfer/collect.h"
#include "transfer/transfer.h"

namespace {

// Scan and lock steps of the configured outbound model.
int16_t scan_node(Config& config, const NodeAddress& node) {
    return config.mode == MODE_STATIC ? outb_scan(config, node) : dyn_scan(config, node);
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

// Processes one node; its status.
int16_t run_node(Config& config, const char* work, const NodeAddress& node) {
    char text[ADDR_TEXT_SIZE];
    addr_format(text, node);
    out_colour(COLOUR_NORMAL);
    out_report(CLASS_PROGRESS, "Scanning %s => %s", text, work);

    int16_t status = scan_node(config, node);
    if (status != 0) return status;
    if (list_count(config.queue) == 0) {
        out_report(CLASS_NONE, "No outbound mail");
        return 0;
    }
    status = busy_node(config, node, 1);
    if (status != 0) {
        out_report(CLASS_FAILED, "Skipped locked node %s", text);
        return status;
    }
    if (collect_netmail(config) == 0 && transfer_files(config, work) == 0) update_queue(config);
    return busy_node(config, node, 0);
}

} // namespace

int16_t run_nodes(Config& config, const char* destination, RecordList* addresses) {
    char work[PATH_BUF_SIZE];
    if (path_full(work, destination) != 0) {
        std::strncpy(work, destination, PATH_BUF_SIZE - 1);
        work[PATH_BUF_SIZE - 1] = '\0';
    }
    if (path_make_dirs(work) < 0) {
        out_report(CLASS_FATAL, "FATAL - path: '%s'", work);
        out_report(CLASS_FATAL, "Invalid or cannot be created: %s", sys_error_text(last_error));
        return 1;
    }

    NodeAddress node{};
    if (list_move(addresses, &node, LIST_FIRST) != 0) return 1;
    int16_t status = 1;
    do {
        status = run_node(config, work, node);
        renew_queue(config);
    } while (list_move(addresses, &node, LIST_NEXT) == 0);
    return status;
}
