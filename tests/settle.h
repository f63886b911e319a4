// Waiting until a file's version can show a later change to it.
#pragma once

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "sys/file.h"

// Waits until the version of the file `path` is settled (its change time
// behind the clock, whose ticks are a few milliseconds), so that a version
// taken from then on shows any later change. False when it is not settled
// within a quarter of a second: a file system whose change times cannot show
// later changes (see FileVersion), where tests of them are skipped.
inline bool settle_file(const std::string& path) {
    SysFile f;
    if (file_open(f, path.c_str(), FILE_READ, FILE_DENY_NONE, FILE_OPEN_EXISTING) != 0) {
        ADD_FAILURE() << "cannot open " << path;
        return false;
    }
    FileVersion v;
    for (int i = 0; i < 250; ++i) {
        if (file_version(f, v) != 0) return false;
        if (v.settled) return true;
        usleep(1000);
    }
    return false;
}

// The reason a test skips when settle_file is false.
constexpr const char* SETTLE_SKIP = "change times here cannot show a later change";
