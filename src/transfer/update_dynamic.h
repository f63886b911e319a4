// Queue update of a Dynamic outbound: the netmail area brought in line with
// what went over, and new messages for what did not.
#pragma once

#include <cstdint>

struct Config;
struct QueueEntry;
struct MsgLocator;

// State of one queue update on the netmail area.
struct DynUpdate {
    bool opened = false; // the update opened the area and closes it at the end
    bool begun = false;  // mb_begin_update succeeded; ended by dyn_update_end
    bool failed = false; // mb_begin_update failed: no other change is tried
};

// Opens the netmail area unless it is open. 0; -1 after reporting
// "Can't update netmail area!".
int16_t dyn_update_start(Config& config, DynUpdate& update);

// Marks the message of a sent QK_NETMAIL entry SENT. 0 when the entry is done
// and leaves the queue; otherwise it stays: -1 with the message unchanged in
// the area (the update could not be begun or the message not be written), -2
// when the message could not be opened or read (it may be gone).
int16_t dyn_mark_sent(Config& config, DynUpdate& update, const QueueEntry& entry);

// Kills the message of a sent QK_NETMAIL entry with Kill/Sent. 0 when the
// entry leaves the queue; otherwise it stays: -1 with the message unchanged in
// the area, -2 when it could not be deleted and no longer opens.
int16_t dyn_kill(Config& config, DynUpdate& update, const QueueEntry& entry);

// Queues an entry that did not go over again as a new message to its node,
// on disk before the call returns. path is the entry's name text. 0 when
// it is queued (or needs no message: a request); -1 after a report when it
// could not be. made, when given, receives the new message's locator (number
// 0 when none was written).
int16_t dyn_requeue(Config& config, DynUpdate& update, const QueueEntry& entry, const char* path,
                    MsgLocator* made = nullptr);

// Takes back a message dyn_requeue made (its old message still names the
// file after all).
void dyn_unqueue(Config& config, const MsgLocator& made);

// Saves the index and ends the update if one was begun, and closes the area
// if dyn_update_start opened it.
void dyn_update_end(Config& config, DynUpdate& update);
