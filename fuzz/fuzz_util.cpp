/*
 * Gives the targets repeatable surroundings and turns raw input bytes into files, parts and text.
 * The scratch directory is created once and its name cached, and the directories made later hang
 * from it. Time comes from fixed functions that setup installs, so the same input meets the same
 * clock on each run.
 */
#include "fuzz_util.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "message/date.h"
#include "sys/clock.h"

namespace fs = std::filesystem;

namespace fuzz {

namespace {

std::string scratch_dir;

void remove_scratch() {
    // Leaves the directory before deleting it, and the error code keeps a failed removal from
    // throwing during exit.
    std::error_code ec;
    if (!scratch_dir.empty()) {
        (void)!chdir("/");
        fs::remove_all(scratch_dir, ec);
    }
}

// 21 December 2026, 09:15:00.00, a Monday.
void fixed_clock(SysDateTime& out) {
    out = SysDateTime{2026, 12, 21, 9, 15, 0, 0, 1};
}

// A monotonic tick that only the waits move on, so that a wait for a lock
// ends at once, as if its time had passed.
uint32_t ticks = 0;
uint32_t fixed_monotonic() {
    return ticks;
}
void no_sleep(uint32_t millis) {
    // The added 1 makes even a zero wait advance the tick: 0 gives 1, 250 gives 26.
    ticks += millis / 10 + 1;
}

} // namespace

const std::string& scratch() {
    if (scratch_dir.empty()) {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tote-fuzz-XXXXXX";
        if (!mkdtemp(tmpl.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        // Symbolic links are resolved here because paths are later compared with this name as
        // plain text.
        scratch_dir = fs::canonical(tmpl).string();
        std::atexit(remove_scratch);
    }
    return scratch_dir;
}

void setup() {
    // TOTE_FUZZ_SHOW=1 keeps the output, to see what a target does with an
    // input (run it on that input alone).
    const char* show = std::getenv("TOTE_FUZZ_SHOW");
    // Stays -1 when output is wanted; a failed open also leaves standard output as it was.
    int null_fd = show && *show == '1' ? -1 : open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        dup2(null_fd, 1);
        close(null_fd);
    }
    scratch();
    sys_set_clock(fixed_clock);
    sys_set_monotonic(fixed_monotonic);
    sys_set_sleep(no_sleep);
    TzState utc{};
    std::strcpy(utc.stdName, "UTC");
    tz_set(utc);
}

InDir::InDir(const std::string& dir) {
    char buffer[4096];
    if (!getcwd(buffer, sizeof buffer) || chdir(dir.c_str()) != 0) {
        std::perror("chdir");
        std::abort();
    }
    before = buffer;
}

InDir::~InDir() {
    // Going on in the wrong directory would misplace later relative names, and a destructor cannot
    // return an error.
    if (chdir(before.c_str()) != 0) std::abort();
}

std::string fresh_dir(const std::string& name) {
    fs::path dir = fs::path(scratch()) / name;
    std::error_code ec;
    if (fs::exists(dir, ec))
        for (const auto& entry : fs::directory_iterator(dir, ec))
            fs::remove_all(entry.path(), ec);
    else
        fs::create_directories(dir, ec);
    return dir.string();
}

void write_file(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// The parts are views into the input and hold only while it lives. With count 2, the bytes 3, 0,
// a, b, c, d give "abc" and "d".
std::vector<std::string_view> split(const uint8_t* data, size_t size, size_t count) {
    std::vector<std::string_view> parts;
    const char* p = reinterpret_cast<const char*>(data);
    size_t left = size;
    for (size_t i = 0; i + 1 < count; ++i) {
        size_t length = 0;
        if (left >= 2) {
            length = size_t(uint8_t(p[0])) | size_t(uint8_t(p[1])) << 8;
            p += 2;
            left -= 2;
        } else {
            // A single leftover byte cannot hold a length, so it is dropped and this part is
            // empty.
            p += left;
            left = 0;
        }
        if (length > left) length = left;
        parts.emplace_back(p, length);
        p += length;
        left -= length;
    }
    parts.emplace_back(p, left);
    return parts;
}

std::string text(const uint8_t* data, size_t size) {
    std::string s(reinterpret_cast<const char*>(data), size);
    // Without a NUL, find returns npos and substr keeps the whole text.
    return s.substr(0, s.find('\0'));
}

} // namespace fuzz
