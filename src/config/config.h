// The configuration file: the Config record that holds it for the run, the
// reader cfg_read with its messages, and line_read, the reader of meaningful
// lines shared with the flow and request file readers.
#pragma once

#include <cstdint>

#include "msgbase/msgbase.h"
#include "queue/queue.h"

struct RecordList;
struct StringTable;
struct SysFile;

// Outbound model of the configuration.
constexpr int16_t MODE_UNSET = -1;
constexpr int16_t MODE_DYNAMIC = 0;
constexpr int16_t MODE_STATIC = 1;

// Results of cfg_read.
constexpr int CFG_OK = 0;
constexpr int CFG_NO_FILE = 1;     // the file cannot be opened
constexpr int CFG_BAD_KEYWORD = 2; // a line starts with an unknown keyword
constexpr int CFG_BAD_SYNTAX = 3;  // a keyword's value is wrong
constexpr int CFG_INCOMPLETE = 4;  // mode, outbound or addresses missing

// Static model: one outbound directory (one per Outpath line).
struct OutboundDir {
    uint16_t domain; // DomainTable index, or NO_DOMAIN
    int32_t path;    // index of the absolute directory path in Config::paths
};

// The packet password of a node (one per Password line): up to 8 characters,
// NUL-padded.
struct NodePassword {
    NodeAddress node;
    uint8_t text[8];
};

// Everything that lives for the run. Created zeroed; cfg_init creates the
// lists and tables, cfg_read fills them. The Config owns all of them.
struct Config {
    RecordList* addresses = nullptr;  // own NodeAddress records, in file order
    RecordList* queue = nullptr;      // QueueEntry records of the node at work
    StringTable* paths = nullptr;     // configured paths and the area tags
    StringTable* names = nullptr;     // file names of queued items
    RecordList* outbound = nullptr;   // OutboundDir records (Static model)
    MsgArea netmail{};                // netmail area (Dynamic model)
    int16_t task = -1;                // TASK number, -1 when none
    int16_t mode = MODE_UNSET;        // MODE_*
    bool names_lower = false;         // Names Lower: lower-case Static outbound names
    bool lower_case_reported = false; // the Static scan has reported a lower-case outbound
    QueueEntry current{};             // working copy of one queue entry
    RecordList* passwords = nullptr;  // NodePassword records, in file order
    int32_t lock_path = -1;           // Lockpath: Dynamic busy flag directory in paths, or -1
};

// The packet password configured for `node` (the first Password line whose
// address matches it) into found; false when there is none.
bool cfg_password(const Config& config, const NodeAddress& node, NodePassword& found);

// Creates the lists and tables of config and sets the defaults: mode unset,
// netmail area of kind Msg with the tag "NETMAIL" and no path.
void cfg_init(Config& config);

// Reads the configuration file `name` into config (cfg_init first, then the
// environment variable TASK). Reports a failure on the console in the alert
// colour (which stays selected). CFG_OK or another CFG_* code.
int cfg_read(Config& config, const char* name);

// Frees what cfg_init created.
void cfg_free(Config& config);

// Reads the next meaningful line of the open file into buffer: at most
// size - 1 characters, comments (";", unless written "\;") and surrounding
// blanks removed, tabs turned into spaces, blank lines skipped. A ^Z ends the
// line, and at the start of a line the file. Adds 1 to counter for every
// physical line (or piece of an over-long line) read. The length (1 or more),
// or -1 at the end of the file. The file is left just after the line read.
int line_read(SysFile& file, char* buffer, int size, uint16_t& counter);
