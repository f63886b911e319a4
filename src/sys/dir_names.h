// Looking up a name in a directory without regard to case (host layer only).
#pragma once

#include <string>
#include <sys/stat.h>
#include <vector>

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

// dir_find_folded in the directory open as `fd` (which `dir` named when it
// was opened; `st` is its fstat): the directory is known by its identity,
// so the answer is about the one open, whatever `dir` names meanwhile. With
// fd -1, the directory `dir` names, whose stat is `st`.
int dir_find_folded_in(const std::string& dir, int fd, const struct stat& st, const char* name,
                       std::string& found);

// Reads the names of directory `dir` ("" for the current one) into `names`
// ("." and ".." left out), in no particular order. A directory on a local
// file system is watched from before this reading on (as one probed often
// is), so that later dir_find_folded lookups in it are answered from this
// reading, kept up to date, without reading the directory again. 0, or -1
// with errno when `dir` is not a directory that can be read.
int dir_read_names(const std::string& dir, std::vector<std::string>& names);

// Whether a file system of this type (statfs's f_type) is local to this
// machine: every program's changes to it are seen by inotify, and its times
// are those of this machine's clock.
bool local_file_system_type(unsigned long type);

// Stops watching every directory watched so far (see file_forget_listings):
// later lookups are answered as in a directory never watched, and may watch
// it again.
void dir_forget_watches();
