// Support shared by the fuzz targets: a scratch directory of the process,
// files written into it, an input split into the parts of several files, and
// the quiet, fixed surroundings every target runs in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// Sets up the surroundings once per process: standard output goes to
// /dev/null (reports and listings; not with TOTE_FUZZ_SHOW=1), the clock stands at a fixed moment,
// waits take no time and the time zone is UTC. Called by every target's LLVMFuzzerInitialize.
void setup();

// The scratch directory of this process (absolute, canonical): made under
// $TMPDIR (or /tmp) on first use and removed with everything in it when the
// process ends normally.
const std::string& scratch();

// Makes `dir` the current directory for the life of the object, then the
// one before again (libFuzzer names its corpus and artifacts relative to it).
struct InDir {
    explicit InDir(const std::string& dir);
    ~InDir();
    InDir(const InDir&) = delete;
    InDir& operator=(const InDir&) = delete;
    std::string before;
};

// The directory `name` inside the scratch directory, made when missing and
// emptied otherwise; its absolute path.
std::string fresh_dir(const std::string& name);

// Writes `bytes` to the file `path` (replacing it).
void write_file(const std::string& path, std::string_view bytes);

// Splits an input into `count` parts: every part but the last is a 16-bit
// little-endian length and that many bytes (fewer where the input ends); the
// last part is whatever follows. Parts past the end of the input are empty.
std::vector<std::string_view> split(const uint8_t* data, size_t size, size_t count);

// The input as a NUL-terminated text (cut at its first NUL byte).
std::string text(const uint8_t* data, size_t size);

} // namespace fuzz
