// Netmail collection: the node's netmail messages packed into one packet.
#pragma once

#include <cstdint>

struct Config;
struct NodeAddress;

// Packs the QK_NETMAIL entries of config.queue into one packet made in the
// current working directory and puts it first in the queue. Static model: 0 at
// once. 0; -1 when the area cannot be opened or the packet cannot be written.
// With the node (after its lock) and the destination given, the packets that
// killed runs left for the node in the working directory are dealt with
// first: one never handed over is removed, reported; the messages of one
// handed over (or of a packet of the node in the destination) are not packed
// again but taken as sent, for the update to mark or kill.
int16_t collect_netmail(Config& config, const char* destination = nullptr,
                        const NodeAddress* node = nullptr);

// Whether the working directory holds packets a killed run left for the node
// (Dynamic model, not a dry run): the node is then worked even without mail.
bool collect_leftovers(Config& config, const NodeAddress& node);

// The transfer has copied this run's collected packet (its second name
// `packet`) to the destination: it is renamed to its journal name, once on
// disk. `flushed` names a directory whose whole file system was flushed
// since the packet was written (nullptr: none).
void collect_handed_over(Config& config, const char* packet, const char* flushed);

// Makes the journal names collect_handed_over gave durable, together with
// the log's lines (out_log_sync): at the end of each batch of copies, before
// the queue changes.
void collect_commit_handed_over();

// Whether `packet` is the second name of this run's packet, renamed by
// collect_handed_over (the update then has nothing left to delete there).
bool collect_journaled(const char* packet);

// End of the queue update: when every packed message was marked or killed,
// the packets finished go (those of killed runs reported); otherwise they
// stay for the next run.
void collect_finish(bool all_done);
