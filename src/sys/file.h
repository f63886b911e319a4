// Files and directories on the host.
//
// File names are matched without regard to case and kept as written: every
// operation on an existing name tries the exact spelling first and then an
// entry whose name differs only in case, component by component. Creating
// uses the spelling given. Failures return -1 (or a code, where said) and
// leave the reason in `last_error` (sys/error.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// ---------------------------------------------------------------- open files

// Access of an open.
constexpr int FILE_READ = 0;
constexpr int FILE_WRITE = 1;
constexpr int FILE_READ_WRITE = 2;

// Sharing: what other openers may do. Among the programs that follow it,
// an open with write access that denies writers conflicts with any other
// writer (emulated with flock); a read-only open never conflicts.
constexpr int FILE_DENY_NONE = 0;
constexpr int FILE_DENY_WRITE = 1;

// What to do when the file exists or is missing.
constexpr int FILE_OPEN_EXISTING = 0;    // open; fail (2) when missing
constexpr int FILE_OPEN_OR_CREATE = 1;   // open; create when missing
constexpr int FILE_CREATE_EXCLUSIVE = 2; // create; fail (80) when it exists in any case
constexpr int FILE_CREATE_TRUNCATE = 3;  // create when missing, else truncate to 0
constexpr int FILE_OPEN_TRUNCATE = 4;    // truncate to 0; fail (2) when missing

// Origins for file_seek.
constexpr int FILE_SEEK_SET = 0;
constexpr int FILE_SEEK_CUR = 1;
constexpr int FILE_SEEK_END = 2;

// An open file. Closed by its destructor (errors then ignored) or by
// file_close. Movable, not copyable. Every open is close-on-exec.
struct SysFile {
    int fd = -1;            // the host descriptor, for the sys layer (locks)
    bool created = false;   // file_open created the file
    bool appending = false; // every write goes to the end (file_set_appending)

    SysFile() = default;
    ~SysFile();
    SysFile(SysFile&& other) noexcept;
    SysFile& operator=(SysFile&& other) noexcept;
    SysFile(const SysFile&) = delete;
    SysFile& operator=(const SysFile&) = delete;

    bool is_open() const { return fd >= 0; }
};

// Opens `path` into `file` (closing what it held) with one of the FILE_READ..
// accesses, FILE_DENY_.. share modes and FILE_OPEN_.. / FILE_CREATE_.. modes.
// Returns 0 or -1 with last_error: 2/3 missing, 5 read-only file opened for
// writing (even for root) or a directory, 32 sharing conflict, 80 exclusive
// create of an existing name.
int file_open(SysFile& file, const char* path, int access, int share, int create);

// Reads up to `length` bytes; returns the count (less only at the end of the
// file, 0 there) or -1.
int32_t file_read(SysFile& file, void* buffer, uint32_t length);

// Writes all `length` bytes at the current position; returns `length` or -1
// (112 when the disk is full).
int32_t file_write(SysFile& file, const void* buffer, uint32_t length);

// As file_read and file_write at `offset`, leaving the file position as it
// is (one call each, no seek).
int32_t file_read_at(SysFile& file, uint64_t offset, void* buffer, uint32_t length);
int32_t file_write_at(SysFile& file, uint64_t offset, const void* buffer, uint32_t length);

// Writes all `length` bytes at the current end of the file (on a pipe or
// terminal, where it is written next); 0 or -1.
int file_append(SysFile& file, const void* buffer, uint32_t length);

// Makes every later write of the file, by whatever call, go to the end of
// the file as it then is (O_APPEND), so that file_append needs no move to
// the end first: for a file that is only ever appended to (a log). 0 or -1.
int file_set_appending(SysFile& file);

// Moves the position; returns the new position or -1.
int64_t file_seek(SysFile& file, int64_t offset, int origin);

// The current position, or -1.
int64_t file_tell(SysFile& file);

// The size of the open file, or -1.
int64_t file_size(SysFile& file);

// Whether the open file is a regular file: 1, or 0 for anything else (a
// device, pipe, socket or directory); -1 when that cannot be found out.
int file_is_regular(SysFile& file);

// Sets the size of the open file (cuts or extends with zeros); 0 or -1.
int file_set_size(SysFile& file, uint64_t size);

// Makes what was written durable (fsync); 0 or -1.
int file_commit(SysFile& file);

// Makes the file's data durable, with what is needed to read it back (its
// size), but not its times or link count (fdatasync); 0 or -1. Cheap when
// the data is on disk already.
int file_commit_bytes(SysFile& file);

// Starts writing what was changed in the file out to disk, without waiting
// for it and without promising when it is done (sync_file_range): a later
// file_commit then has less left to wait for. 0, or -1 (nothing started).
int file_start_writeback(SysFile& file);

// Closes the file (a closed one is left alone); 0 or -1 when the host reports
// an error on close.
int file_close(SysFile& file);

struct FindData;

// Fills size, dates, times and attributes of the open file into `info` (the
// name is left empty); 0 or -1.
int file_info(SysFile& file, FindData& info);

// Sets the write date and time (packed, local time) of the open file; 0 or -1.
int file_set_time(SysFile& file, uint16_t date, uint16_t time);

// ------------------------------------------------------- directory searches

// Attribute bits.
constexpr uint16_t ATTR_READONLY = 0x01;
constexpr uint16_t ATTR_HIDDEN = 0x02;
constexpr uint16_t ATTR_SYSTEM = 0x04;
constexpr uint16_t ATTR_DIRECTORY = 0x10;
constexpr uint16_t ATTR_ARCHIVE = 0x20;

// Search masks: normal files; files and directories; everything.
constexpr uint16_t FIND_FILES = 0x00;
constexpr uint16_t FIND_DIRS = 0x10;
constexpr uint16_t FIND_ALL = 0x17;

// `handle` value of a FindData with no search open.
constexpr uint16_t FIND_HANDLE_NEW = 0xFFFF;

// Which file an entry is and the state of its data: two looks at a name that
// give equal identities found the same file unchanged (as far as its size and
// modification time show).
struct FileIdentity {
    uint64_t device = 0, inode = 0;
    int64_t size = -1; // -1: not known
    int64_t modified_sec = 0, modified_nsec = 0;

    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file a name leads to (links followed) or of an open
// file. 0 or -1 with last_error.
int file_identity(const char* path, FileIdentity& out);
int file_identity(SysFile& file, FileIdentity& out);

// What an open file's status shows of its last change, to tell later
// whether the file was written in between. Every write, truncation or
// change of the file through the file system's calls sets its change time
// to the clock's time of that moment. A version is `settled` when its change
// time lies before the clock's time when it was taken, on a local file
// system that keeps change times finer than whole milliseconds: no change
// after it can then leave the change time as it was. (A file system of
// another machine stamps changes with that machine's clock; one that keeps
// times in hundredths of a second or whole seconds leaves a later change
// within the same step unseen. Bytes stored through a shared memory mapping
// of the file need not show either.)
struct FileVersion {
    uint64_t device = 0, inode = 0;
    int64_t size = -1;
    int64_t modified_sec = 0, modified_nsec = 0;
    int64_t changed_sec = 0, changed_nsec = 0;
    bool settled = false;
};

// The version of an open file as it is now. 0 or -1 with last_error.
int file_version(SysFile& file, FileVersion& out);

// Whether the file `now` shows is the one `then` showed, not changed since:
// `then` was settled and every field is the same.
bool file_version_unchanged(const FileVersion& then, const FileVersion& now);

// Whether the open file is unchanged since `then` (its version now, taken
// and compared as file_version_unchanged does); false when it cannot be
// asked.
bool file_unchanged_since(SysFile& file, const FileVersion& then);

// The same for the file at path, opened for reading for the question and
// closed after; false when it cannot be opened.
bool file_at_unchanged_since(const char* path, const FileVersion& then);

struct FindState;

// One directory search and the entry it found. Packed dates are
// (year - 1980) * 512 + month * 32 + day, times hour * 2048 + minute * 32 +
// second / 2, in local time; times before 1980 read as 1 January 1980 00:00:00.
// Ends its search when destroyed. Movable, not copyable.
struct FindData {
    uint16_t handle = FIND_HANDLE_NEW; // FIND_HANDLE_NEW, or 1 while a search is open
    uint16_t creation_date = 0, creation_time = 0;
    uint16_t access_date = 0, access_time = 0;
    uint16_t write_date = 0, write_time = 0;
    uint32_t size = 0;       // bytes (0xFFFFFFFF for larger files)
    uint32_t alloc_size = 0; // bytes taken on the disk (0xFFFFFFFF at most)
    uint16_t attributes = 0; // ATTR_ bits
    uint8_t name_length = 0;
    char name[256] = {}; // the entry's name, without directory
    FileIdentity identity;
    FindState* state = nullptr;

    FindData() = default;
    ~FindData();
    FindData(FindData&& other) noexcept;
    FindData& operator=(FindData&& other) noexcept;
    FindData(const FindData&) = delete;
    FindData& operator=(const FindData&) = delete;
};

// Starts a search for `pattern` (a directory path and a last component with
// `*` and `?`, matched without regard to case; `*.*` matches every name).
// Normal and read-only files are always found; directories need 0x10 in
// `mask`, names beginning with a full stop (hidden) need 0x02. "." and ".."
// and entries other than files and directories are never found. Entries come
// in byte order of their names. Returns 0 with the first entry, else the
// error code (18 no match, 3 no such directory), also left in last_error.
int file_find_first(const char* pattern, uint16_t mask, FindData& find);

// The next entry of the search: 0, or 18 at the end.
int file_find_next(FindData& find);

// Ends the search (also done by the destructor and by a new file_find_first).
void file_find_close(FindData& find);

// Lists directory `dir` ("" for the current one) by name only, asking
// nothing about its entries: 0 with every name ("." and ".." left out) in
// byte order, else the error code (3 no such directory), also left in
// last_error. The listing also answers the lookups of names without regard to
// case that later calls make in the same directory, for as long as it can be
// kept up to date (see dir_find_folded), so a name looked up there afterwards
// does not read the directory again.
int file_list_names(const char* dir, std::vector<std::string>& names);

// As file_list_names, with the names in no particular order: for a caller
// that picks the few it wants out of many and orders only those.
int file_list_names_unordered(const char* dir, std::vector<std::string>& names);

// Drops what keeps the listings and lookups of directories up to date, for a
// program done with its directories shortly before it ends: the host then
// frees it in the background, where left to the program's end it would hold
// up the exit (for up to 20 ms). Later lookups read the directories again.
void file_forget_listings();

// The entry `name` of directory `dir` ("" for the current one), as a search
// with `mask` would find it: 0 with it in `find`, else 18 (gone, a dangling
// link, or not wanted by the mask), also left in last_error.
int file_find_entry(const char* dir, const char* name, uint16_t mask, FindData& find);

// Looks up one file or directory (mask 0x17, search closed at once): 0 with
// its entry in `find`, else the error code (2 or 3), also left in last_error.
int file_stat(const char* path, FindData& find);

// ------------------------------------------------------- whole-file actions

// Copies a regular file to a new file: the target must not exist in any case
// (80), gets the data, write time and permission bits of the source and is
// made durable before success. The data is written under a hidden name
// beside the target (".<name>.tote-<pid>") that the finished file leaves for
// the target's name, never replacing a file; so the target's name never shows
// a partial copy, not even when the run is killed. Unless `sync_name` is
// false, the target's directory is synced too, so that the copy is durable
// under its name before success; a caller that makes many copies before it
// removes any source may pass false and call dir_commit once. On failure
// nothing is left and last_error keeps the first error. 0 or -1.
// `progress`, when given, is called after every piece of data written (of at
// most FILE_COPY_PIECE bytes) with the bytes copied so far and the source's
// size.
using FileCopyProgress = void (*)(uint64_t copied, uint64_t total);
constexpr uint32_t FILE_COPY_PIECE = 1u << 20;
int file_copy(const char* source, const char* target, bool sync_name = true,
              FileCopyProgress progress = nullptr);

// Takes an exclusive whole-file lock (flock) on the open file, as programs
// that append to a shared file hold while they write; waits while another
// holds it, at most 8 seconds. 0, or -1 (32 when it stays held).
int file_lock_whole(SysFile& file);

// Lets go of the lock file_lock_whole took (closing the file does too). 0 or -1.
int file_unlock_whole(SysFile& file);

// Whether the file, open here for reading only, is open for writing
// anywhere, in this or another program: 1 yes, 0 no, -1 when the system
// cannot tell (a file system without leases, a file of another user).
int file_open_elsewhere(SysFile& file);

// A copy made in steps, so that many copies can be made durable together:
// file_copy_stage writes the data (with the write time and permission bits
// of the source) under the hidden name beside the target; once the data is
// durable (file_copy_commit_data for this one, or dir_commit_all for the
// target's whole file system), file_copy_finish gives it the target's name,
// never replacing a file; the target's directory is then synced by the
// caller (dir_commit). file_copy_abandon removes what was staged. Each step
// returns 0 or -1 with last_error; a failed stage or finish leaves nothing.
struct FileCopyStage {
    std::string temporary; // the hidden name, empty when there is none
    int fd = -1;           // a copy that has no name yet, open until it gets one
    int dir_fd = -1;       // the CopyDir it was staged in, or -1
    std::string target;    // the target's name on disk
    uint64_t size = 0;     // bytes copied
};
int file_copy_stage(const char* source, const char* target, FileCopyStage& stage,
                    FileCopyProgress progress = nullptr);
int file_copy_commit_data(const FileCopyStage& stage);
int file_copy_finish(FileCopyStage& stage);
void file_copy_abandon(FileCopyStage& stage);

// Makes everything written to the file system that holds the directory
// `path` durable at once (syncfs). 0 or -1.
int dir_commit_all(const char* path);

// The directory a run of copies goes into, looked up once: the copies staged
// with file_copy_stage_in are made in it, looked up in it and named in it
// through the open directory, and it is flushed through it. Where the file
// system allows, a copy is written without any name (so that a run killed
// while copying leaves nothing behind) and gets its name only in
// file_copy_finish_in; else under the hidden name, as file_copy_stage writes
// it. A target outside the directory, or one in a directory that cannot be
// opened, is staged by file_copy_stage, with its errors. The CopyDir is
// opened for the target's directory by the first stage into it (a stage
// into another directory goes by path) and closed by copy_dir_close once
// every stage of it is finished or abandoned.
struct CopyDir {
    int fd = -1;
    std::string given; // the directory as the targets name it
    std::string real;  // as on disk
    uint64_t device = 0, inode = 0;
};
int file_copy_stage_in(CopyDir& dir, const char* source, const char* target, FileCopyStage& stage,
                       FileCopyProgress progress = nullptr);
int file_copy_finish_in(CopyDir& dir, FileCopyStage& stage);
// dir_commit_all and dir_commit through the open directory, or of `path`
// (the directory by name) when no stage opened it; 0 or -1.
int copy_dir_commit_all(const CopyDir& dir, const char* path);
int copy_dir_commit(const CopyDir& dir, const char* path);
void copy_dir_close(CopyDir& dir);

// Whether two existing regular files hold the same bytes, compared by size
// first and then in pieces of bounded size: 1 the same, 0 different (also
// when either is not a regular file), -1 with last_error.
int file_same_bytes(const char* a, const char* b);

// Whether two names are one file (one entry under two names): 1 or 0, -1
// with last_error when either is missing.
int file_same_entry(const char* a, const char* b);

// How many names the file has (its hard links), or -1.
int file_name_count(const char* path);

// When `name` (a directory entry's name, without directory) is the hidden
// name file_copy_stage writes a copy under, the process id it carries, with
// the name of the copy's target in `target_name`; else -1.
int file_copy_temporary_owner(const char* name, std::string& target_name);

// Makes the entries of an existing directory durable (a directory that
// cannot be synced is left to the system). 0, or -1 when it does not exist.
int dir_commit(const char* path);

// Makes the entries of an existing directory and the bytes of an open file
// durable together: one flush of their file system when both lie on the same
// one, else the directory's and then the file's. 0; -1 when the directory
// does not exist or the file could not be flushed (last_error).
int dir_commit_with_file(const char* path, SysFile& file);

// Renames a file or directory, never replacing a target (80 when one exists
// in any case, 17 across file systems). 0 or -1.
int file_move(const char* old_path, const char* new_path);

// Gives an existing file a second name in the same file system, never
// replacing a file (80 when one exists in any case). Fails where the file
// system has no such names. 0 or -1.
int file_link(const char* old_path, const char* new_path);

// Renames a file over `new_path` in one step, replacing a file of exactly that
// spelling (its directories are resolved without regard to case). 0 or -1 (17
// across file systems, 5 when the target is a directory).
int file_replace(const char* old_path, const char* new_path);

// Empties the file of the name `path` without writing through a link. A
// name that is the only name of an ordinary file is cut to length 0 in place;
// a symbolic link, or one of several names of a file, is replaced by a new
// empty file (made beside it under a hidden name and renamed over it, with the
// permissions and owner of the file it named), so that the link's target and
// the file's other names keep their data. A missing name gets an empty file.
// 0 or -1: 5 for a read-only file or a directory, 32 while another program
// holds the file denying writers.
int file_truncate_name(const char* path);

// Removes the hidden files that file_truncate_name made beside the file
// `path` names and that a process now gone left there (killed between making
// one and renaming it over the name). Adds each one's path to `removed`;
// returns how many.
int file_truncate_leftovers(const char* path, std::vector<std::string>& removed);

// Removes the regular files of directory `dir` whose names are `prefix`
// followed by the decimal id (1 to 10 digits, no leading zero) of another
// process of this host that is gone: what a killed run left under names
// marked with its process. Adds each one's path (`dir` as given, then the
// name) to `removed`; returns how many.
int file_remove_leftovers(const char* dir, const char* prefix, std::vector<std::string>& removed);

// Whether `path`, spelt exactly so, names an ordinary file (no symbolic
// link); for names this program makes itself, looked up without the cost of
// a search that ignores case.
bool file_exists_as_named(const char* path);

// Puts `text` under `path` (spelt exactly so) durably: written whole under
// "<path>.tmp", flushed, renamed over `path`, its directory synced. 0 or -1
// (nothing is left under the temporary name).
int file_write_durably(const char* path, const std::string& text);

// The name of an existing file or directory with every symbolic link on the
// way followed (names found without regard to case): 0 with it in `out`, or
// -1 with last_error.
int path_real(const char* path, std::string& out);

// Deletes a file (a directory fails with 5). 0 or -1.
int file_delete(const char* path);

// Creates a directory (80 when the name exists). 0 or -1.
int dir_make(const char* path);

// Whether this process may make entries in the existing directory `path`
// (write and search permission, a file system that is not read-only). 0, or
// -1 with last_error.
int dir_can_create_in(const char* path);

// The attributes (ATTR_ bits) of an existing file or directory, or -1.
int file_attributes(const char* path);

// Sets (clears every write bit) or clears (sets the owner's write bit) the
// read-only attribute. 0 or -1.
int file_set_readonly(const char* path, bool readonly);

// Sets the write date and time (packed, local time) of a file; 0 or -1.
int file_set_write_time(const char* path, uint16_t date, uint16_t time);

// Resolves an existing name without regard to case, component by component
// (the exact spelling first). Returns 0 with the name as it is on disk in
// `out`; else 2 (last component missing) or 3 (a directory on the way
// missing), with `out` holding the resolved directories and the rest as given.
int path_resolve(const char* path, std::string& out);

// Takes an exclusive lock on the whole open file (flock) without waiting;
// it is held until the file is closed. 0, or -1 with last_error (32 when
// another opener holds a lock on it).
int file_try_lock_whole(SysFile& file);

// True when `path`, found as file_open finds it, names the open file itself
// (the same file, not a copy or a newer file under that name).
bool file_is_at(SysFile& file, const char* path);

// Creates the file `path` holding `data` in one step, so that no other
// program ever sees it empty or in part: it is written unnamed in its
// directory and then given its name, which fails when the name exists (in
// any case). Where the file system cannot do that, it is created
// exclusively and then written. A file that was made but could not be
// written whole still counts as made. 0, or -1 with last_error (80 when the
// name exists).
int file_create_whole(const char* path, const void* data, uint32_t length);
