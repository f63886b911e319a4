// Paths: making them absolute and tidy, joining, splitting, creating directories.
//
// A path is a NUL-terminated POSIX text of at most PATH_MAX_CHARS characters
// (buffers of PATH_BUF_SIZE bytes). A backslash on input is taken as a slash.
#pragma once

#include <cstddef>
#include <string>

// Longest path the program accepts, and the size of a buffer that holds one.
constexpr size_t PATH_MAX_CHARS = 259;
constexpr size_t PATH_BUF_SIZE = 260;

// Makes `path` absolute against the current directory and tidies it into
// `dest` (PATH_BUF_SIZE bytes): backslashes become slashes, repeated slashes
// collapse, "." is dropped, ".." drops the component before it, a trailing
// slash is kept; other names beginning with a full stop (".fido") are
// ordinary names. Returns 0, or -1 when the path is invalid (".." above the
// root, a result longer than PATH_MAX_CHARS, no current directory); then `dest` is left unchanged.
// `path` may lie in `dest`. The empty path is the current directory.
int path_full(char* dest, const char* path);

// Results of path_full_why beside 0.
constexpr int PATH_INVALID = -1;  // ".." above the root, or no current directory
constexpr int PATH_TOO_LONG = -2; // the result would be longer than PATH_MAX_CHARS

// As path_full, but tells why a path is refused: 0, PATH_INVALID or
// PATH_TOO_LONG.
int path_full_why(char* dest, const char* path);

// Copies `path` (at most PATH_MAX_CHARS characters) into `dest` and cuts it at
// its last slash, so that `dest` holds the directory part; returns the name
// part, inside `dest`. A path whose only slash is the leading one leaves "/"
// as its directory. Without a slash `dest` holds the whole text and the
// result is `dest`.
char* path_split(char* dest, const char* path);

// Joins `dir` and `name` with a slash and makes the result full (path_full)
// into `dest`; when path_full refuses it, `dest` holds the joined text as it
// is. A joined text longer than PATH_MAX_CHARS gives the empty text. Returns
// `dest`.
char* path_join(char* dest, const char* dir, const char* name);

// Appends a slash unless the path is empty, already ends with a slash or a
// backslash, or is PATH_MAX_CHARS long already (buffer of PATH_BUF_SIZE bytes).
void path_end_slash(char* path);

// Removes one trailing slash, unless the path is "/" (the root keeps it).
void path_strip_slash(char* path);
void path_strip_slash(std::string& path);

// Creates every missing directory of `path` (a trailing slash allowed).
// Returns the number created, or -1: the path is invalid or a prefix is not a
// directory (last_error 3), or a directory cannot be created (last_error from
// the host). Directories made before a failure stay.
int path_make_dirs(const char* path);

// Results of path_dir_usable.
constexpr int DIR_USABLE = 0;
constexpr int DIR_NOT_A_DIRECTORY = 1; // the path, or a directory on its way, is no directory
constexpr int DIR_CANNOT_CREATE = 2;   // its first missing directory cannot be made

// Whether the absolute path `full` is a directory, or can be made by
// path_make_dirs, looking without changing anything: every existing prefix
// must be a directory, and the directory that would hold the first missing
// one must allow this process to make entries in it.
int path_dir_usable(const char* full);
