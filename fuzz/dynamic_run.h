// One node of a Dynamic outbound taken through the steps of a run, for the
// targets that fuzz a netmail area.
#pragma once

#include <cstdint>
#include <string>

namespace fuzz {

// Runs the node 2:280/1@fidonet of the system 2:280/5@fidonet whose netmail
// area (AreaType `kind`, configured path `area`, Hudson `board`) lies in the
// scratch directory: first as a dry run, then for real (scan, netmail packed
// into a packet, files copied to a fresh destination, messages marked sent or
// killed and files queued again), then the area is scanned once more as the
// next run would. The working directory "work" of the scratch directory is
// emptied first and holds the attached file files/report.txt.
//
// Every queued file that does not lie in the scratch directory is replaced by
// a missing file there before the transfer: a message may name any file, and
// what went over is deleted or truncated.
void run_dynamic(uint8_t kind, const std::string& area, uint8_t board);

} // namespace fuzz
