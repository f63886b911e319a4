// The Static outbound: its tree and file names, the scan that turns a node's
// files into QueueEntry records, flow and request files (read, and flow files
// rewritten), and node busy flags.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "queue/queue.h"

struct Config;

// Result of outb_scan when a tree the node is looked for in is missing.
constexpr int16_t OUTB_NOT_FOUND = -5;

// Appends to config.queue one entry per outbound file of the node, each flow
// and request file followed at once by the entries of its lines. Flavour
// letters and day codes count in either case; a lower-case outbound found
// while Names Upper holds is reported ("?") once per run. A tree the node is
// looked for in that is missing is reported ("? Outbound %s not found"); when
// nothing was found for the node then, the result is OUTB_NOT_FOUND, else 0.
int16_t outb_scan(Config& config, const NodeAddress& node);

// Makes the node's queue, scanned before the node was locked, reflect the
// outbound as it is now: when any outbound file of the queue is gone or is
// no longer the file the scan found unchanged (another run may have worked
// the node in between), the queue is emptied and the node scanned again.
// 0, or the result of that scan.
int16_t outb_rescan_changed(Config& config, const NodeAddress& node);

// Classifies an outbound file name by its extension; the name is cut at its
// first full stop. The kind (QK_*), or 0 when the name is not an outbound file.
// flavour and disposition are written for the kinds that define them; high and
// low are the two numbers of the name. any_case accepts flavour letters and day
// codes in lower case too (Names Lower).
uint16_t outb_classify(std::string& name, int16_t& flavour, uint16_t& disposition, uint16_t& high,
                       uint16_t& low, bool any_case = false);

// 0 when the part of name before its first full stop is exactly eight
// hexadecimal digits (either case): high = the first four, low = the last four.
// Otherwise -1.
int outb_hex_name(const char* name, uint16_t& high, uint16_t& low);

// Path of the node's outbound files without extension, for example
// ".../outbound.002/01180005" or ".../outbound/01180005.PNT/00000007", made in
// the configured case. Missing zone and point directories are created unless
// make_dirs is false. 0.
int outb_base_name(const Config& config, const NodeAddress& node, std::string& out,
                   bool make_dirs = true);

// True when a directory name ends in ".PNT" (any case).
bool outb_is_point_dir(const char* name);

// The main address: the first own address of the configuration.
NodeAddress outb_main_address(const Config& config);

// True when `path` names a control file of a configured Static outbound: a
// flow file, request file or busy flag (of any node, names compared as the
// scan reads them) in a zone directory of a tree or a point directory in one.
bool outb_is_control_file(const Config& config, const char* path);

// Extension (with its full stop) of the node's flow file of a flavour, and of
// the other files Tote names in the Static outbound ("REQ", "BSY", "CSY",
// "PKT"), in the case the configuration asks for.
std::string outb_flow_ext(const Config& config, int16_t flavour);
std::string outb_ext(const Config& config, const char* upper);

// Reads the lines of the flow or request file `path` whose entry is in
// config.current (already appended to config.queue) into one further entry
// each. A file that cannot be read marks its own entry with QUEUE_NO_SIZE.
void flow_read(Config& config, const char* path);

// The line that stands for a QK_FILE entry in a flow file (prefix "#" or "^"
// by its disposition, then the path), without line end.
std::string flow_line(const QueueEntry& entry, const char* path);

// Brings the flow file `path`, whose own entry is `flow`, in line with its
// lines (the entries read from it, which follow it in the queue): with lines
// left that did not go over, they and whatever was appended after the scan
// read the file replace its contents in one step (a new file renamed over
// it), and the file takes the name the node's flow file of its flavour has;
// with none left, the file is deleted. On failure the file is left exactly as
// it was. 0 or -1 with last_error.
int flow_rewrite(const Config& config, const QueueEntry& flow, const char* path,
                 const std::vector<QueueEntry>& lines);

// Locks (on = 1) or unlocks (on = 0) the node with its Static busy flag.
// The lock creates the flag first (holding this run's process id and host
// name), then looks for another program's flag of the node (the scan's flags
// of the node in any of its trees, the flag's name in another case) and gives
// up, removing its own, when one is there. A flag this program left on this
// host for a process that is gone is stale: it is removed, reported ("Removed
// stale busy flag %s") and does not hold the node.
// 0, or -1: lock: the node is busy (last_error 80) or the flag cannot be made
// (last_error the reason); unlock: the flag cannot be deleted.
int16_t busy_static(Config& config, const NodeAddress& node, int on);

// As busy_static for the Dynamic model's flag in busy_dynamic_dir, named
// from the CRC-32 of the address and the task number; a lock also fails while
// any other task's flag of the node exists (last_error 80, as for a flag that
// exists).
int16_t busy_dynamic(Config& config, const NodeAddress& node, int on);

// The directory of the Dynamic model's busy flags, absolute and ending in a
// slash: the configured Lockpath, else the netmail area's own directory (a
// Msg area and a Hudson base: the configured directory; a Squish base: the
// directory of its data file).
std::string busy_dynamic_dir(const Config& config);

// Whether busy_static (on = 1) would find the node busy, asked without
// creating or removing anything: 0 when it could be locked now, -1 with
// last_error 80 when a flag of it holds it (or, with Names Lower, its ".csy"
// flag exists). A stale flag is reported ("- Would remove stale busy flag %s").
int16_t busy_static_check(Config& config, const NodeAddress& node);

// The same for busy_dynamic: -1 with last_error 80 while any task's flag of
// the node in busy_dynamic_dir holds it.
int16_t busy_dynamic_check(Config& config, const NodeAddress& node);

// Name of the node's Dynamic busy flag for a task: eight hexadecimal digits, a
// full stop, a grave accent and the task as two digits.
std::string busy_dynamic_name(const NodeAddress& node, unsigned task);
