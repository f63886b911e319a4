// The node processing driver: the program's main loop over the nodes of the
// command line.
#pragma once

#include <cstdint>

struct Config;
struct RecordList;

// Status of a run in which every node ended well but a transfer step reported
// a failed item (a copy, the netmail packing, a queue update).
constexpr int16_t RUN_ITEMS_FAILED = 3;

// Makes sure the destination exists, then for every address of the list in
// order: scan, lock, collect netmail, transfer, update the queue, unlock.
// 1 when the destination cannot be made or the list is empty; otherwise the
// status of the last node that failed (its scan, lock or unlock step), else
// RUN_ITEMS_FAILED when an item failed, else 0. With opt_dry_run nothing is
// made, locked or changed: a node that is busy is skipped as in a run, the
// others are reported as the transfer steps would deal with them, and the
// status is what the run would give as far as can be foreseen.
int16_t run_nodes(Config& config, const char* destination, RecordList* addresses);
