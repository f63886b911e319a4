// The node processing driver: the program's main loop over the nodes of the
// command line.
#pragma once

#include <cstdint>

struct Config;
struct RecordList;

// Makes sure the destination exists, then for every address of the list in
// order: scan, lock, collect netmail, transfer, update the queue, unlock.
// 1 when the destination cannot be made or the list is empty; otherwise the
// status of the last node (its scan, lock or unlock step).
int16_t run_nodes(Config& config, const char* destination, RecordList* addresses);
