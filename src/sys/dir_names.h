// Looking up a name in a directory without regard to case (host layer only).
#pragma once

#include <string>

// Finds an entry of directory `dir` ("" for the current one) whose name equals
// `name` but for the case of A-Z. Returns 1 with its spelling in `found` (the
// first in byte order when there are several), 0 when there is none, -1 when
// `dir` is not a directory that can be read.
//
// Directories probed again and again on a local file system are watched with
// inotify, so that a run creating thousands of files in one directory does
// not read the whole directory for every new name; every change made by any
// program is applied to the watched list before it is used.
int dir_find_folded(const std::string& dir, const char* name, std::string& found);
