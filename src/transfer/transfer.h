// File transfer and queue update: the node's queued files copied to the
// destination, then the outbound brought in line with what went over.
#pragma once

#include <cstdint>

struct Config;
struct NodeAddress;

// Set by -k: a queued file that cannot be copied and no longer exists is
// dropped from the queue.
extern bool opt_drop_missing;

// Set by -n (dry run): the transfer steps report what they would do and
// change nothing anywhere: collect_netmail makes no packet (it reports how
// many messages it would pack), transfer_files renames and copies nothing
// (it reports each copy it would make, or why it would fail), update_queue
// changes no file and no message (it reports each change it would make).
extern bool opt_dry_run;

// Copies every queued file and packet of config.queue to the destination
// directory (absolute), renaming packets to unique names first; marks each
// entry that went over with FLAVOUR_DONE. 0; -1 when the packet made by the
// netmail collection could not be copied (the node then stops).
int16_t transfer_files(Config& config, const char* destination);

// Leftovers of a run that was killed: hidden partial copies in the
// destination whose process is gone and, in a Static outbound, the node's
// new flow files left beside the old ones and second names of packets
// that went over whole. Counts them; with `remove` also removes each one,
// reported with class ">".
int transfer_leftovers(Config& config, const NodeAddress& node, const char* destination,
                       bool remove);

// Removes from the outbound what went over (files truncated or deleted,
// messages marked sent or killed) and queues again what did not. 0; -1 when
// the netmail area cannot be opened (Dynamic model).
int16_t update_queue(Config& config);
