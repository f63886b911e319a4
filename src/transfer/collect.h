// Netmail collection: the node's netmail messages packed into one packet.
#pragma once

#include <cstdint>

struct Config;

// Packs the QK_NETMAIL entries of config.queue into one packet made in the
// current working directory and puts it first in the queue. Static model: 0 at
// once. 0; -1 when the area cannot be opened or the packet cannot be written.
int16_t collect_netmail(Config& config);
