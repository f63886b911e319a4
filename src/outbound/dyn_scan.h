// Scan of a Dynamic outbound: the netmail area is the queue.
#pragma once

#include <cstdint>

struct Config;
struct NodeAddress;

// Fills config.queue with the node's netmail messages, their attached files
// and their requests, read from the netmail area. 0; -5 when the area cannot
// be opened; -3 when its index cannot be loaded.
int16_t dyn_scan(Config& config, const NodeAddress& node);
