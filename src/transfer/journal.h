// The journal of a queue update: the sent files still to be deleted or
// emptied, written before the step that makes the queue forget them (a flow
// file rewritten, a message marked sent or killed) and removed once each one
// is done, so that a run killed in between leaves the next run the list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sys/file.h"

struct Config;
struct NodeAddress;

// A file the update is to delete (DISP_DELETE) or empty (DISP_TRUNCATE),
// with the identity it had when it was sent.
struct DoneFile {
    std::string path;
    uint16_t disposition;
    FileIdentity identity;
};

// Where the node's journal is: in a Static outbound beside the node's flow
// files ("<node>.tote-done"), in the Dynamic model in the netmail area's
// directory (".tote-done.<zone><net><node><point>", each four hex digits).
std::string journal_path(const Config& config, const NodeAddress& node);

// Writes the journal whole (under a temporary name, flushed, renamed over
// `path`, its directory synced). Files whose name cannot be written in a line
// are left out. 0, or -1 when it could not be made (nothing is left of it)
// or a journal the next run could not read is still there (it stays).
int journal_write(const std::string& path, const std::vector<DoneFile>& files);

// Removes the journal once its files are done.
void journal_remove(const std::string& path);

// Whether the node has a journal (or a temporary one) left by a killed run.
bool journal_left(const Config& config, const NodeAddress& node);

// Finishes the node's journal under the node's lock: each file still as it
// was sent and not queued again is deleted or emptied as the update does it,
// with its reports; one that changed or is gone is left alone. Hidden files
// of an emptying cut short are removed. A journal that cannot be read as one
// is reported and left; any other is removed.
void journal_apply(Config& config, const NodeAddress& node);
