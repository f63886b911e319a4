/*
 * Drives the calls for open files, name resolution, searches and whole-file actions against a real
 * temporary directory, and compares what they return with what is on disk afterwards. Relative
 * names in the tests resolve inside that directory. Many calls return -1 and put the reason into
 * last_error, while path_resolve, file_stat and the searches return the error code itself. Locks
 * held by others, resource limits and a user without privileges are tried in forked children,
 * which report through their exit status because a failed expectation there would not reach the
 * parent.
 */
#include "sys/error.h"
#include "sys/file.h"
#include "sys/path.h"
#include "sys_test_util.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

namespace {

// Each test gets its own temporary directory from the base class; this one adds a fixed time zone
// and helpers for modes, times and searches. Helpers take names relative to the directory.
class FileTest : public SysTempDir {
  protected:
    // The base class goes first. UTC makes the packed local dates and times in the tests
    // independent of the machine, and tzset is needed because the reentrant conversion calls need
    // not read TZ again themselves.
    void SetUp() override {
        SysTempDir::SetUp();
        setenv("TZ", "UTC0", 1);
        tzset();
    }

    mode_t mode_of(const std::string& rel) const {
        struct stat st;
        EXPECT_EQ(stat(at(rel).c_str(), &st), 0) << rel;
        // Drops the file type and keeps the permission, set-id and sticky bits, so the result
        // compares directly with an octal mode.
        return st.st_mode & 07777;
    }

    void set_mtime(const std::string& rel, time_t when) const {
        // Access and modification time both get whole seconds, so a comparison with st_mtime is
        // exact.
        struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, at(rel).c_str(), times, 0), 0);
    }

    // Names found by a search, in the order found.
    std::vector<std::string> search(const std::string& pattern, uint16_t mask) const {
        std::vector<std::string> names;
        FindData find;
        // file_find_first delivers the first match itself, so the name is taken before
        // file_find_next is called. An empty result can also mean that the search failed; tests
        // that care about the code call the search directly.
        for (int rc = file_find_first(at(pattern).c_str(), mask, find); rc == 0;
             rc = file_find_next(find))
            names.emplace_back(find.name);
        return names;
    }
};

using Names = std::vector<std::string>;

// ------------------------------------------------------------- open files

TEST_F(FileTest, ReadWriteSeekSizeTruncate) {
    // Follows one file through its life. "hello world" is 11 bytes: reading from 6 gives the 5
    // bytes of "world", the next read gives 0 for the end, and -5 from the end is 6 again.
    // file_append returns 0 on success, not a count as file_write does.
    SysFile f;
    ASSERT_EQ(
        file_open(f, at("data").c_str(), FILE_READ_WRITE, FILE_DENY_WRITE, FILE_OPEN_OR_CREATE), 0);
    EXPECT_TRUE(f.created);
    EXPECT_EQ(file_write(f, "hello world", 11), 11);
    EXPECT_EQ(file_tell(f), 11);
    EXPECT_EQ(file_size(f), 11);
    EXPECT_EQ(file_seek(f, 6, FILE_SEEK_SET), 6);
    char buf[16] = {};
    EXPECT_EQ(file_read(f, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "world");
    EXPECT_EQ(file_read(f, buf, sizeof buf), 0);
    EXPECT_EQ(file_seek(f, -5, FILE_SEEK_END), 6);
    EXPECT_EQ(file_seek(f, 0, FILE_SEEK_SET), 0);
    EXPECT_EQ(file_append(f, "!", 1), 0);
    EXPECT_EQ(file_size(f), 12);
    // Appending by itself: every write goes to the end, wherever the position.
    ASSERT_EQ(file_set_appending(f), 0);
    EXPECT_EQ(file_seek(f, 0, FILE_SEEK_SET), 0);
    EXPECT_EQ(file_append(f, "?", 1), 0);
    // In appending mode the position set here is not used by the write: "#" lands behind "hello
    // world!?" and makes 14 bytes, where a write at 2 would have kept 13.
    EXPECT_EQ(file_seek(f, 2, FILE_SEEK_SET), 2);
    EXPECT_EQ(file_write(f, "#", 1), 1);
    EXPECT_EQ(file_size(f), 14);
    EXPECT_EQ(read_file("data"), "hello world!?#");
    // `f` is still open and denies writers, yet the same file opens again through it. The old
    // handle has to be given up before the new lock is taken, or the file would conflict with
    // itself.
    ASSERT_EQ(
        file_open(f, at("data").c_str(), FILE_READ_WRITE, FILE_DENY_WRITE, FILE_OPEN_EXISTING), 0);
    EXPECT_FALSE(f.appending) << "a new open is as opened";
    EXPECT_EQ(file_write(f, "h", 1), 1);
    EXPECT_EQ(file_size(f), 14) << "written where the position was";
    EXPECT_EQ(file_set_size(f, 12), 0);
    // Cuts to "hello"; growing to 8 afterwards fills with three zero bytes, not with the old text.
    // The comparison below therefore gives the length explicitly, since the literal holds zero
    // bytes.
    EXPECT_EQ(file_set_size(f, 5), 0);
    EXPECT_EQ(file_size(f), 5);
    EXPECT_EQ(file_set_size(f, 8), 0);
    EXPECT_EQ(file_start_writeback(f), 0);
    EXPECT_EQ(file_commit(f), 0);
    EXPECT_EQ(file_commit_bytes(f), 0);
    EXPECT_EQ(file_seek(f, -1, FILE_SEEK_SET), -1);
    EXPECT_EQ(last_error, SYS_ERR_INVALID_PARAMETER);
    EXPECT_EQ(file_close(f), 0);
    EXPECT_FALSE(f.is_open());
    EXPECT_EQ(read_file("data"), std::string("hello\0\0\0", 8));
    // Calls on a closed handle fail with a code of their own and do not touch a descriptor.
    EXPECT_EQ(file_read(f, buf, 1), -1);
    EXPECT_EQ(last_error, SYS_ERR_INVALID_HANDLE);
    EXPECT_EQ(file_commit_bytes(f), -1);
    EXPECT_EQ(last_error, SYS_ERR_INVALID_HANDLE);
    EXPECT_EQ(file_start_writeback(f), -1);
    EXPECT_EQ(last_error, SYS_ERR_INVALID_HANDLE);
    // A device has nothing to write out and is no failure.
    ASSERT_EQ(file_open(f, "/dev/null", FILE_WRITE, FILE_DENY_NONE, FILE_OPEN_EXISTING), 0);
    EXPECT_EQ(file_start_writeback(f), 0);
}

// `created` tells whether the open made the file. Emptying an existing one leaves it false, so a
// caller can tell a new file from one whose content was dropped.
TEST_F(FileTest, CreateModes) {
    write_file("old", "content");
    SysFile f;
    ASSERT_EQ(file_open(f, "old", FILE_READ_WRITE, FILE_DENY_NONE, FILE_OPEN_OR_CREATE), 0);
    EXPECT_FALSE(f.created);
    EXPECT_EQ(file_size(f), 7);

    EXPECT_EQ(file_open(f, "old", FILE_WRITE, FILE_DENY_NONE, FILE_CREATE_EXCLUSIVE), -1);
    EXPECT_EQ(last_error, SYS_ERR_FILE_EXISTS);
    EXPECT_EQ(read_file("old"), "content");

    ASSERT_EQ(file_open(f, "old", FILE_WRITE, FILE_DENY_NONE, FILE_CREATE_TRUNCATE), 0);
    EXPECT_FALSE(f.created);
    EXPECT_EQ(file_size(f), 0);
    ASSERT_EQ(file_open(f, "new", FILE_WRITE, FILE_DENY_NONE, FILE_CREATE_TRUNCATE), 0);
    EXPECT_TRUE(f.created);

    // FILE_OPEN_TRUNCATE empties but does not create, so a missing file stays missing. A missing
    // directory is reported apart from a missing file.
    EXPECT_EQ(file_open(f, "missing", FILE_WRITE, FILE_DENY_NONE, FILE_OPEN_TRUNCATE), -1);
    EXPECT_EQ(last_error, SYS_ERR_FILE_NOT_FOUND);
    EXPECT_FALSE(exists("missing"));
    EXPECT_EQ(file_open(f, "missing", FILE_READ, FILE_DENY_NONE, FILE_OPEN_EXISTING), -1);
    EXPECT_EQ(last_error, SYS_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(file_open(f, "nodir/x", FILE_WRITE, FILE_DENY_NONE, FILE_OPEN_OR_CREATE), -1);
    EXPECT_EQ(last_error, SYS_ERR_PATH_NOT_FOUND);
    ASSERT_EQ(file_open(f, "excl", FILE_WRITE, FILE_DENY_WRITE, FILE_CREATE_EXCLUSIVE), 0);
    EXPECT_TRUE(f.created);
}

// A file made whole has its bytes from the moment it has its name; a name
// that exists in any case is refused, and so is a missing directory. No other
// entry is left in the directory.
TEST_F(FileTest, CreateWholeRefusesAnyExistingName) {
    ASSERT_EQ(file_create_whole("flag", "line\r\n", 6), 0);
    EXPECT_EQ(read_file("flag"), "line\r\n");
    EXPECT_EQ(mode_of("flag") & 0600, 0600u);
    // "FLAG" is free for a case-sensitive file system, so its refusal comes from the folded
    // lookup.
    for (const char* name : {"flag", "FLAG"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(file_create_whole(name, "other", 5), -1);
        EXPECT_EQ(last_error, SYS_ERR_FILE_EXISTS);
    }
    EXPECT_EQ(read_file("flag"), "line\r\n");
    EXPECT_EQ(file_create_whole("nodir/flag", "x", 1), -1);
    EXPECT_EQ(last_error, SYS_ERR_PATH_NOT_FOUND);
    // Zero bytes are valid content: the name appears with an empty file.
    ASSERT_EQ(file_create_whole("empty", "", 0), 0);
    EXPECT_EQ(read_file("empty"), "");
    // The mask 0x16 contains 0x02 and 0x10, which bring hidden names and directories into a
    // search. A leftover temporary name beginning with a dot would thus be listed too.
    Names names = search("*", 0x16);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (Names{"empty", "flag"}));
}

TEST_F(FileTest, OpenRefusesDirectoriesAndBadArguments) {
    ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
    SysFile f;
    // The system itself lets a directory be opened for reading, so this refusal needs a check of
    // its own; opening it for writing already fails in the kernel.
    EXPECT_EQ(file_open(f, "d", FILE_READ, FILE_DENY_NONE, FILE_OPEN_EXISTING), -1);
    EXPECT_EQ(last_error, SYS_ERR_ACCESS_DENIED);
    EXPECT_EQ(file_open(f, "d", FILE_READ_WRITE, FILE_DENY_NONE, FILE_OPEN_EXISTING), -1);
    EXPECT_EQ(last_error, SYS_ERR_ACCESS_DENIED);
    // 7 is no valid access value, and creating or emptying makes no sense with read access. Both
    // are refused before the disk is touched, which the check that "x" does not exist confirms.
    EXPECT_EQ(file_open(f, "x", 7, FILE_DENY_NONE, FILE_OPEN_OR_CREATE), -1);
    EXPECT_EQ(last_error, SYS_ERR_INVALID_PARAMETER);
    EXPECT_EQ(file_open(f, "x", FILE_READ, FILE_DENY_NONE, FILE_CREATE_TRUNCATE), -1);
    EXPECT_EQ(last_error, SYS_ERR_INVALID_PARAMETER);
    EXPECT_FALSE(exists("x"));
}

TEST_F(FileTest, FifoNeverStopsTheRun) {
    // A FIFO where a file is expected opens at once: reading finds it empty,
    // writing without a reader fails.
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
    SysFile f;
    // A plain open of a FIFO for reading waits until someone writes. This one returns at once, and
    // reading gives 0 because there is no writer.
    ASSERT_EQ(file_open(f, "fifo", FILE_READ, FILE_DENY_NONE, FILE_OPEN_EXISTING), 0);
    char buf[4];
    EXPECT_EQ(file_read(f, buf, sizeof buf), 0);
    // The flag that keeps the open from waiting must be off again afterwards, so that later reads
    // and writes behave as on any other descriptor.
    EXPECT_EQ(fcntl(f.fd, F_GETFL) & O_NONBLOCK, 0);
    file_close(f);
    EXPECT_EQ(file_open(f, "fifo", FILE_WRITE, FILE_DENY_WRITE, FILE_OPEN_EXISTING), -1);
    // A copy accepts regular files as its source; the FIFO is refused before a target is made.
    EXPECT_EQ(file_copy("fifo", "copy"), -1);
    EXPECT_EQ(last_error, SYS_ERR_ACCESS_DENIED);
    EXPECT_FALSE(exists("copy"));
}

// An empty path is an error for opening, copying, moving, deleting, making and resolving alike. It
// must not come to mean the current directory, and a refused copy or move must leave its source
// "f" in place.
TEST_F(FileTest, EmptyPathNamesNothing) {
    write_file("f", "x");
    SysFile f;
    EXPECT_EQ(file_open(f, "", FILE_WRITE, FILE_DENY_NONE, FILE_OPEN_OR_CREATE), -1);
    EXPECT_EQ(last_error, SYS_ERR_PATH_NOT_FOUND);
    EXPECT_EQ(file_copy("f", ""), -1);
    EXPECT_EQ(last_error, SYS_ERR_PATH_NOT_FOUND);
    EXPECT_EQ(file_move("f", ""), -1);
    EXPECT_EQ(file_delete(""), -1);
    EXPECT_EQ(dir_make(""), -1);
    EXPECT_EQ(last_error, SYS_ERR_PATH_NOT_FOUND);
    FindData e;
    EXPECT_NE(file_stat("", e), 0);
    std::string real;
    EXPECT_EQ(path_resolve("", real), SYS_ERR_PATH_NOT_FOUND);
    EXPECT_TRUE(exists("f"));
}

// Checked for an existing file and for one just created. A program started later must not inherit
// the descriptor: a flock-style lock lives as long as any copy of the descriptor is open, so the
// file would stay locked after this process closed it.
TEST_F(FileTest, OpensAreCloseOnExec) {
    write_file("f", "x");
    SysFile f;
    ASSERT_EQ(file_open(f, "f", FILE_READ, FILE_DENY_NONE, FILE_OPEN_EXISTING), 0);
    EXPECT_NE(fcntl(f.fd, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(file_open(f, "g", FILE_WRITE, FILE_DENY_WRITE, FILE_CREATE_EXCLUSIVE), 0);
    EXPECT_NE(fcntl(f.fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(FileTest, HandleMovesAndClosesOnce) {
    write_file("f", "x");
    SysFile a;
    ASSERT_EQ(file_open(a, "f", FILE_WRITE, FILE_DENY_WRITE, FILE_OPEN_EXISTING), 0);
    // Moving hands over descriptor and lock and leaves the source closed, so that the two
    // destructors do not close one descriptor twice.
    SysFile b(std::move(a));
    EXPECT_FALSE(a.is_open());
    EXPECT_TRUE(b.is_open());
    SysFile c;
    c = std::move(b);
    EXPECT_TRUE(c.is_open());
    SysFile other;
    EXPECT_EQ(file_open(other, "f", FILE_WRITE, FILE_DENY_NONE, FILE_OPEN_EXISTING), -1);
    EXPECT_EQ(last_error, SYS_ERR_SHARING_VIOLATION); // the lock moved with the handle
    { SysFile gone(std::move(c)); }
    // Succeeds just because the temporary handle in the block above closed the file when it ended,
    // and with it released the lock carried through a, b and c.
    EXPECT_EQ(file_open(other, "f", FILE_WRITE, FILE_DENY_WRITE, FILE_OPEN_EXISTING), 0);
}

// The rows spell out the rule: two opens conflict when both write and at least one of them denies
// writers. A reader does not conflict, not even one that asks to deny writers, as the last row
// shows.
TEST_F(FileTest, ShareModes) {
    write_file("f", "x");
    struct Row {
        const char* name;
        int first_access, first_share, second_access, second_share;
        bool conflict;
    } rows[] = {
        {"writer denying writers vs writer", FILE_WRITE, FILE_DENY_WRITE, FILE_READ_WRITE,
         FILE_DENY_NONE, true},
        {"writer denying writers vs same", FILE_READ_WRITE, FILE_DENY_WRITE, FILE_WRITE,
         FILE_DENY_WRITE, true},
        {"writer denying writers vs reader", FILE_WRITE, FILE_DENY_WRITE, FILE_READ, FILE_DENY_NONE,
         false},
        {"shared writers", FILE_READ_WRITE, FILE_DENY_NONE, FILE_READ_WRITE, FILE_DENY_NONE, false},
        {"shared writer vs writer denying writers", FILE_READ_WRITE, FILE_DENY_NONE, FILE_WRITE,
         FILE_DENY_WRITE, true},
        {"reader vs writer denying writers", FILE_READ, FILE_DENY_WRITE, FILE_WRITE,
         FILE_DENY_WRITE, false},
    };
    for (const Row& row : rows) {
        // Both handles end with the row, so that no lock reaches the next one.
        SysFile first, second;
        ASSERT_EQ(file_open(first, "f", row.first_access, row.first_share, FILE_OPEN_EXISTING), 0)
            << row.name;
        // The second open spells the name "F"; the conflict must be found on the file and not on
        // the text of its name.
        int rc = file_open(second, "F", row.second_access, row.second_share, FILE_OPEN_EXISTING);
        if (row.conflict) {
            EXPECT_EQ(rc, -1) << row.name;
            EXPECT_EQ(last_error, SYS_ERR_SHARING_VIOLATION) << row.name;
        } else {
            EXPECT_EQ(rc, 0) << row.name;
        }
    }
}

TEST_F(FileTest, ShareConflictWithAnotherProcess) {
    write_file("f", "x");
    SysFile mine;
    ASSERT_EQ(file_open(mine, "f", FILE_WRITE, FILE_DENY_WRITE, FILE_OPEN_EXISTING), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child inherits the parent's descriptor, but its own open is a separate one and so
        // meets the lock like any stranger's. It ends with 0 for the expected refusal and 1 for
        // anything else.
        SysFile theirs;
        int rc = file_open(theirs, "f", FILE_WRITE, FILE_DENY_NONE, FILE_OPEN_EXISTING);
        _exit(rc == -1 && last_error == SYS_ERR_SHARING_VIOLATION ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Root passes the kernel's permission check whatever the mode bits say, so the refusal has to come
// from a look at the write bits by the library.
TEST_F(FileTest, ReadOnlyFilesRefuseWritersEvenRoot) {
    write_file("ro", "keep");
    chmod(at("ro").c_str(), 0644);
    ASSERT_EQ(file_set_readonly(at("ro").c_str(), true), 0);
    EXPECT_EQ(mode_of("ro") & 0222, 0u);
    EXPECT_EQ(file_attributes("RO") & ATTR_READONLY, ATTR_READONLY);
    SysFile f;
    // Two of these modes would empty the file; the refusal must come before that, which the
    // content check after the loop shows.
    for (int create :
         {FILE_OPEN_EXISTING, FILE_OPEN_OR_CREATE, FILE_CREATE_TRUNCATE, FILE_OPEN_TRUNCATE}) {
        EXPECT_EQ(file_open(f, "ro", FILE_READ_WRITE, FILE_DENY_NONE, create), -1) << create;
        EXPECT_EQ(last_error, SYS_ERR_ACCESS_DENIED);
    }
    EXPECT_EQ(read_file("ro"), "keep");
    EXPECT_EQ(file_open(f, "ro", FILE_READ, FILE_DENY_NONE, FILE_OPEN_EXISTING), 0);
    FindData entry;
    ASSERT_EQ(file_stat("ro", entry), 0);
    EXPECT_EQ(entry.attributes & ATTR_READONLY, ATTR_READONLY);

    ASSERT_EQ(file_set_readonly("Ro", false), 0);
    // Clearing the attribute gives back the owner's write bit, 0444 to 0644, and does not open the
    // file for group and others.
    EXPECT_EQ(mode_of("ro"), 0644u);
    EXPECT_EQ(file_attributes("ro"), 0);
    EXPECT_EQ(file_open(f, "ro", FILE_WRITE, FILE_DENY_WRITE, FILE_OPEN_EXISTING), 0);
    EXPECT_EQ(file_set_readonly("missing", true), -1);
    EXPECT_EQ(last_error, SYS_ERR_FILE_NOT_FOUND);
}

TEST_F(FileTest, InfoAndWriteTimeOfOpenFile) {
    write_file("f", "12345");
    SysFile f;
    ASSERT_EQ(file_open(f, "f", FILE_READ_WRITE, FILE_DENY_NONE, FILE_OPEN_EXISTING), 0);
    // The packed date holds the year from 1980 in units of 512, the month in units of 32 and the
    // day: 22528 + 96 + 5 = 22629 for 2024-03-05. The time holds hours times 2048, minutes times
    // 32 and seconds halved: 26624 + 448 + 8 = 27080 for 13:14:16.
    uint16_t date = (2024 - 1980) * 512 + 3 * 32 + 5, time = 13 * 2048 + 14 * 32 + 8;
    ASSERT_EQ(file_set_time(f, date, time), 0);
    FindData info;
    ASSERT_EQ(file_info(f, info), 0);
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(info.write_date, date);
    EXPECT_EQ(info.write_time, time);
    // An open handle knows no name, so this field is empty where a search or file_stat would fill
    // it.
    EXPECT_EQ(info.name_length, 0);
    EXPECT_EQ(file_set_time(f, 0, 0), -1); // month 0
    // Set by name in another case while the handle stays open; the handle must see it, since both
    // reach the same file. One unit more is two seconds, 13:14:18.
    ASSERT_EQ(file_set_write_time("F", date, uint16_t(time + 1)), 0);
    ASSERT_EQ(file_info(f, info), 0);
    EXPECT_EQ(info.write_time, time + 1);
}

// The version of an open file once its change time lies behind the clock
// (the clock's coarse ticks are a few milliseconds).
FileVersion settled_version(SysFile& f) {
    // A change made in the same clock tick as the last one could leave an equal change time, so a
    // version is usable as a base just once it is settled. The wait is bounded: 2000 rounds of at
    // least 1 ms, then the test records a failure and goes on with what it has.
    FileVersion v;
    for (int i = 0; i < 2000; ++i) {
        EXPECT_EQ(file_version(f, v), 0);
        if (v.settled) break;
        usleep(1000);
    }
    EXPECT_TRUE(v.settled);
    return v;
}

// The questions "unchanged since" of an open file and of a named one give
// the comparison of the versions, and no for a file that cannot be asked.
TEST_F(FileTest, UnchangedSinceAsksTheVersionNow) {
    write_file("u", "0123456789");
    SysFile f;
    ASSERT_EQ(file_open(f, "u", FILE_READ_WRITE, FILE_DENY_NONE, FILE_OPEN_EXISTING), 0);
    const FileVersion then = settled_version(f);
    EXPECT_TRUE(file_unchanged_since(f, then));
    EXPECT_TRUE(file_at_unchanged_since("u", then));
    // One byte is replaced inside the ten, so the size gives no hint and the change time must show
    // it, both through the handle and through the name.
    ASSERT_EQ(file_write_at(f, 3, "x", 1), 1);
    EXPECT_FALSE(file_unchanged_since(f, then));
    EXPECT_FALSE(file_at_unchanged_since("u", then));
    EXPECT_FALSE(file_at_unchanged_since("missing", then));
    EXPECT_FALSE(file_at_unchanged_since("", then));
    SysFile closed;
    EXPECT_FALSE(file_unchanged_since(closed, then));
}

TEST_F(FileTest, VersionShowsEveryWriteEvenOfTheSameSize) {
    // Walks through what must and must not count as a change. Each base version is taken through
    // settled_version, because an unsettled one would compare as changed and hide whether the
    // change itself was noticed.
    write_file("v", "0123456789");
    SysFile f;
    ASSERT_EQ(file_open(f, "v", FILE_READ_WRITE, FILE_DENY_NONE, FILE_OPEN_EXISTING), 0);
    const FileVersion first = settled_version(f);
    EXPECT_EQ(first.size, 10);
    FileVersion again;
    ASSERT_EQ(file_version(f, again), 0);
    EXPECT_TRUE(file_version_unchanged(first, again));
    char buf[4];
    ASSERT_EQ(file_read_at(f, 2, buf, 4), 4); // reading changes nothing
    ASSERT_EQ(file_version(f, again), 0);
    EXPECT_TRUE(file_version_unchanged(first, again));

    // Bytes rewritten in place at once after the version was taken: the
    // size and perhaps the modification time stay, the change does not.
    ASSERT_EQ(file_write_at(f, 3, "x", 1), 1);
    FileVersion written;
    ASSERT_EQ(file_version(f, written), 0);
    EXPECT_EQ(written.size, 10);
    EXPECT_FALSE(file_version_unchanged(first, written));

    // A truncation to the size it had is a change too.
    const FileVersion second = settled_version(f);
    // The size stays 10, yet truncating marks the file as changed in the file system, and the
    // comparison must report it.
    ASSERT_EQ(file_set_size(f, 10), 0);
    ASSERT_EQ(file_version(f, again), 0);
    EXPECT_FALSE(file_version_unchanged(second, again));

    // A version not settled when taken proves nothing, even when equal.
    FileVersion unsettled = second;
    unsettled.settled = false;
    EXPECT_FALSE(file_version_unchanged(unsettled, second));

    // Another file under the same name is another file.
    SysFile other;
    // Same size and same bytes as "v" had at first, so it is the identity of the file that must
    // tell the two apart.
    write_file("w", "0123456789");
    ASSERT_EQ(file_open(other, "w", FILE_READ, FILE_DENY_NONE, FILE_OPEN_EXISTING), 0);
    const FileVersion of_other = settled_version(other);
    EXPECT_FALSE(file_version_unchanged(second, of_other));
    SysFile closed;
    EXPECT_EQ(file_version(closed, again), -1);

    // A file of a file system that is no local disk's is never settled.
    SysFile proc;
    ASSERT_EQ(file_open(proc, "/proc/self/status", FILE_READ, FILE_DENY_NONE, FILE_OPEN_EXISTING),
              0);
    // 20 ms is longer than the few milliseconds of a clock tick, so the time alone would have
    // settled this version.
    usleep(20000);
    ASSERT_EQ(file_version(proc, again), 0);
    EXPECT_FALSE(again.settled);
}

// ------------------------------------------------------------ names in any case

TEST_F(FileTest, ExistingNamesResolveInAnyCase) {
    // The names on disk are lower or mixed case and are asked for in other spellings, as a file,
    // as a directory on the way and in a path that ends in a slash. What comes back is the
    // spelling on disk.
    write_file("msginfo.bbs", "info");
    ASSERT_EQ(mkdir(at("Net").c_str(), 0755), 0);
    write_file("Net/netmail.sqd", "sqd");
    SysFile f;
    ASSERT_EQ(
        file_open(f, at("MSGINFO.BBS").c_str(), FILE_READ, FILE_DENY_NONE, FILE_OPEN_EXISTING), 0);
    char buf[8] = {};
    // Asks for 7 of the 8 bytes so that the last one stays zero and ends the text; 4 is the length
    // of "info".
    EXPECT_EQ(file_read(f, buf, 7), 4);
    EXPECT_STREQ(buf, "info");
    ASSERT_EQ(file_open(f, "NET/netmail.SQD", FILE_READ_WRITE, FILE_DENY_NONE, FILE_OPEN_EXISTING),
              0);
    FindData entry;
    ASSERT_EQ(file_stat(at("MsgInfo.Bbs").c_str(), entry), 0);
    EXPECT_STREQ(entry.name, "msginfo.bbs");
    EXPECT_EQ(entry.size, 4u);

    std::string real;
    EXPECT_EQ(path_resolve(at("NET/NETMAIL.SQD").c_str(), real), 0);
    EXPECT_EQ(real, at("Net/netmail.sqd"));
    EXPECT_EQ(path_resolve("net/", real), 0);
    EXPECT_EQ(real, "Net/");
    // With just the last component missing the result is still filled in: the directory as it is
    // on disk, then the new name as given. That makes it usable as the path for creating the file,
    // although the code says not found.
    EXPECT_EQ(path_resolve(at("NET/New.Sqd").c_str(), real), SYS_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(real, at("Net/New.Sqd"));
    EXPECT_EQ(path_resolve(at("none/x").c_str(), real), SYS_ERR_PATH_NOT_FOUND);
    // A file standing where a directory is needed counts as a missing path, the same as a
    // directory that does not exist.
    EXPECT_EQ(path_resolve(at("msginfo.bbs/x").c_str(), real), SYS_ERR_PATH_NOT_FOUND);
    // Only the last component differs from the disk: the directories as
    // written, dot components and doubled separators as the walk spells them.
    EXPECT_EQ(path_resolve(at("Net/New.Sqd").c_str(), real), SYS_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(real, at("Net/New.Sqd"));
    // A doubled separator is reduced to one, while the "." component stays in the result.
    EXPECT_EQ(path_resolve(at("Net//./NETMAIL.sqd").c_str(), real), 0);
    EXPECT_EQ(real, at("Net/./netmail.sqd"));
    // Resolving accepts a slash after a file's name and keeps it. file_stat is stricter and
    // refuses such a path, see StatFields.
    EXPECT_EQ(path_resolve(at("Net/netmail.sqd/").c_str(), real), 0);
    EXPECT_EQ(real, at("Net/netmail.sqd/"));
    EXPECT_EQ(path_resolve("Net/NETMAIL.SQD", real), 0);
    EXPECT_EQ(real, "Net/netmail.sqd");
}

TEST_F(FileTest, ExactSpellingWinsThenTheFirstInByteOrder) {
    write_file("abc", "lower");
    write_file("ABC", "upper");
    write_file("Abc", "mixed");
    std::string real;
    EXPECT_EQ(path_resolve("Abc", real), 0);
    EXPECT_EQ(real, "Abc");
    // None of the three is spelled "aBC", so byte order decides: "ABC" comes before "Abc" because
    // 'B' (0x42) is below 'b' (0x62), and both come before "abc". The choice thus does not depend
    // on the order in which the directory is read.
    EXPECT_EQ(path_resolve("aBC", real), 0);
    EXPECT_EQ(real, "ABC");
}

TEST_F(FileTest, CreatingKeepsTheGivenSpellingAndFindsOtherCases) {
    ASSERT_EQ(mkdir(at("out").c_str(), 0755), 0);
    SysFile f;
    // The directory "OUT" is found as "out", while the new file keeps the capitals it was given.
    // No second directory may appear.
    ASSERT_EQ(file_open(f, "OUT/Packet.PKT", FILE_WRITE, FILE_DENY_WRITE, FILE_CREATE_EXCLUSIVE),
              0);
    file_close(f);
    EXPECT_TRUE(exists("out/Packet.PKT"));
    EXPECT_FALSE(exists("OUT"));
    EXPECT_EQ(file_open(f, "out/packet.pkt", FILE_WRITE, FILE_DENY_WRITE, FILE_CREATE_EXCLUSIVE),
              -1);
    EXPECT_EQ(last_error, SYS_ERR_FILE_EXISTS);
    EXPECT_FALSE(exists("out/packet.pkt"));
    // Opening or creating under a third spelling reaches the existing file, so `created` is false
    // and the data goes into "Packet.PKT".
    ASSERT_EQ(file_open(f, "out/PACKET.pkt", FILE_WRITE, FILE_DENY_NONE, FILE_OPEN_OR_CREATE), 0);
    EXPECT_FALSE(f.created);
    file_write(f, "data", 4);
    file_close(f);
    EXPECT_FALSE(exists("out/PACKET.pkt"));
    EXPECT_EQ(read_file("out/Packet.PKT"), "data");
    EXPECT_EQ(dir_make("OUT"), -1);
    EXPECT_EQ(last_error, SYS_ERR_FILE_EXISTS);
}

// --------------------------------------------------------------- searches

TEST_F(FileTest, SearchPatternsAndMasks) {
    // The set has a name without an extension, one with two, a hidden one and both cases of one
    // extension. The special entries added below test what a search leaves out: "pipe.pkt" and the
    // link to nothing, "dead.pkt", appear in no row, while "link.pkt" counts as the file it points
    // to.
    for (const char* name : {"a.pkt", "B.PKT", "c.txt", "noext", ".hidden", "ab.pkt.bak"})
        write_file(name, "x");
    ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(at(".hdir").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(at("pipe.pkt").c_str(), 0644), 0);
    ASSERT_EQ(symlink("a.pkt", at("link.pkt").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", at("dead.pkt").c_str()), 0);
    write_file("ro.pkt", "x");
    chmod(at("ro.pkt").c_str(), 0444);

    // Plain and read-only files are found with mask 0; 0x02 adds hidden names and 0x10
    // directories, so ".hdir" needs both bits. "*.*" also matches "noext", which has no dot.
    // Matching ignores case but the results are in byte order, hence "B.PKT" (0x42) before "a.pkt"
    // (0x61). "a*t" must reach the end of the name and so leaves out "ab.pkt.bak".
    struct Row {
        const char* pattern;
        uint16_t mask;
        Names found;
    } rows[] = {
        {"*.pkt", 0x00, {"B.PKT", "a.pkt", "link.pkt", "ro.pkt"}},
        {"*.PKT", 0x10, {"B.PKT", "a.pkt", "link.pkt", "ro.pkt"}},
        {"?.pkt", 0x00, {"B.PKT", "a.pkt"}},
        {"*.*", 0x00, {"B.PKT", "a.pkt", "ab.pkt.bak", "c.txt", "link.pkt", "noext", "ro.pkt"}},
        {"*.*",
         0x10,
         {"B.PKT", "a.pkt", "ab.pkt.bak", "c.txt", "link.pkt", "noext", "ro.pkt", "sub"}},
        {"*.*",
         0x17,
         {".hdir", ".hidden", "B.PKT", "a.pkt", "ab.pkt.bak", "c.txt", "link.pkt", "noext",
          "ro.pkt", "sub"}},
        {"*",
         0x02,
         {".hidden", "B.PKT", "a.pkt", "ab.pkt.bak", "c.txt", "link.pkt", "noext", "ro.pkt"}},
        {"S*", 0x10, {"sub"}},
        {"S*", 0x00, {}},
        {"*.p?t", 0x00, {"B.PKT", "a.pkt", "link.pkt", "ro.pkt"}},
        {"a*t", 0x00, {"a.pkt"}},
        {"NOEXT", 0x00, {"noext"}},
        {"x*", 0x17, {}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(search(row.pattern, row.mask), row.found) << row.pattern << " " << row.mask;

    FindData find;
    // The search returns the code and also stores it in last_error. No match in an existing
    // directory differs from a directory that is missing or is a file.
    EXPECT_EQ(file_find_first(at("x*").c_str(), 0x17, find), SYS_ERR_NO_MORE_FILES);
    EXPECT_EQ(last_error, SYS_ERR_NO_MORE_FILES);
    EXPECT_EQ(file_find_first(at("nodir/*.*").c_str(), 0x17, find), SYS_ERR_PATH_NOT_FOUND);
    EXPECT_EQ(file_find_first(at("c.txt/*.*").c_str(), 0x17, find), SYS_ERR_PATH_NOT_FOUND);
    // A pattern without wildcards finds its one entry in any case, and the next step then ends the
    // search.
    ASSERT_EQ(file_find_first(at("ro.PKT").c_str(), 0, find), 0);
    EXPECT_EQ(find.attributes, ATTR_READONLY);
    EXPECT_EQ(file_find_next(find), SYS_ERR_NO_MORE_FILES);
}

TEST_F(FileTest, SearchDirectoryResolvesInAnyCaseAndRelative) {
    ASSERT_EQ(mkdir(at("Outbound").c_str(), 0755), 0);
    write_file("Outbound/00010002.FLO", "");
    EXPECT_EQ(search("OUTBOUND/*.flo", 0), Names{"00010002.FLO"});
    FindData find;
    ASSERT_EQ(file_find_first("outbound/*.*", 0, find), 0);
    EXPECT_STREQ(find.name, "00010002.FLO");
    // The length leaves out the terminator: eight characters, a dot and three more.
    EXPECT_EQ(find.name_length, 12);
    ASSERT_EQ(file_find_first("*", 0x10, find), 0);
    EXPECT_STREQ(find.name, "Outbound");
    EXPECT_EQ(find.attributes, ATTR_DIRECTORY);
}

TEST_F(FileTest, SearchStateMovesAndRestarts) {
    for (const char* name : {"1", "2", "3"})
        write_file(name, "x");
    FindData find;
    ASSERT_EQ(file_find_first(at("*").c_str(), 0, find), 0);
    EXPECT_STREQ(find.name, "1");
    // The moved-from state goes back to "no search", so stepping it fails instead of sharing the
    // position with its new owner, which carries on at "2".
    FindData moved(std::move(find));
    EXPECT_EQ(find.handle, FIND_HANDLE_NEW);
    EXPECT_EQ(file_find_next(find), SYS_ERR_INVALID_HANDLE);
    ASSERT_EQ(file_find_next(moved), 0);
    EXPECT_STREQ(moved.name, "2");
    // Starting anew on a state whose search is still running is allowed; the remaining "3" of the
    // old search must not mix with the new result.
    ASSERT_EQ(file_find_first(at("3").c_str(), 0, moved), 0);
    EXPECT_STREQ(moved.name, "3");
    file_find_close(moved);
    EXPECT_EQ(moved.handle, FIND_HANDLE_NEW);
    EXPECT_EQ(file_find_next(moved), SYS_ERR_INVALID_HANDLE);
}

TEST_F(FileTest, StatFields) {
    write_file("pkt", std::string(1000, 'p'));
    set_mtime("pkt", 1709644456); // 2024-03-05 13:14:16 UTC
    write_file("old", "x");
    // Packed dates begin with 1980, so an earlier time is raised to 1980-01-01 00:00: year 0,
    // month 1 and day 1 make 33, with time 0.
    set_mtime("old", 86400 * 365); // 1971
    ASSERT_EQ(mkdir(at("dir").c_str(), 0755), 0);
    write_file(".flag", "");

    FindData e;
    ASSERT_EQ(file_stat(at("PKT").c_str(), e), 0);
    EXPECT_STREQ(e.name, "pkt");
    EXPECT_EQ(e.name_length, 3);
    EXPECT_EQ(e.size, 1000u);
    EXPECT_GE(e.alloc_size, 1000u);
    EXPECT_EQ(e.write_date, (2024 - 1980) * 512 + 3 * 32 + 5);
    EXPECT_EQ(e.write_time, 13 * 2048 + 14 * 32 + 8);
    EXPECT_EQ(e.attributes, 0);
    EXPECT_EQ(e.handle, FIND_HANDLE_NEW); // the search is closed at once

    ASSERT_EQ(file_stat(at("old").c_str(), e), 0);
    EXPECT_EQ(e.write_date, 1 * 32 + 1);
    EXPECT_EQ(e.write_time, 0);

    write_file("late", "x");
    set_mtime("late", 4354819200); // 2108: the last moment of 2107
    ASSERT_EQ(file_stat(at("late").c_str(), e), 0);
    // The year has seven bits, 127 at most, which is 2107. A later time is lowered to 2107-12-31
    // 23:59:58 instead of wrapping to a date near 1980; seconds are halved, so 29 is the last
    // value.
    EXPECT_EQ(e.write_date, 127 * 512 + 12 * 32 + 31);
    EXPECT_EQ(e.write_time, 23 * 2048 + 59 * 32 + 29);

    ASSERT_EQ(file_stat(at("dir").c_str(), e), 0);
    EXPECT_EQ(e.attributes, ATTR_DIRECTORY);
    // A slash at the end is fine after a directory; after a file, as with "pkt/" below, the path
    // is reported as not found.
    ASSERT_EQ(file_stat(at("dir/").c_str(), e), 0);
    ASSERT_EQ(file_stat(at(".flag").c_str(), e), 0);
    // Hidden is derived from the leading dot of the name, not from a stored flag.
    EXPECT_EQ(e.attributes, ATTR_HIDDEN);
    ASSERT_EQ(file_stat("/", e), 0);
    EXPECT_EQ(e.attributes & ATTR_DIRECTORY, ATTR_DIRECTORY);

    EXPECT_EQ(file_stat(at("pkt/").c_str(), e), SYS_ERR_PATH_NOT_FOUND);
    EXPECT_EQ(file_stat(at("none").c_str(), e), SYS_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(last_error, SYS_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(file_stat(at("none/x").c_str(), e), SYS_ERR_PATH_NOT_FOUND);
    // As a search pattern "p*" would match "pkt". Here the star is an ordinary character, and no
    // file has that name.
    EXPECT_EQ(file_stat(at("p*").c_str(), e), SYS_ERR_FILE_NOT_FOUND);
}

TEST_F(FileTest, OverlongPathsFailAsPathNotFound) {
    // The last part alone has PATH_MAX_CHARS characters, so with the directory before it the path
    // is over the limit. Such a path must be refused and not cut short, since a cut path could
    // name some other file.
    std::string name = at(std::string(PATH_MAX_CHARS, 'n'));
    SysFile f;
    EXPECT_EQ(file_open(f, name.c_str(), FILE_WRITE, FILE_DENY_NONE, FILE_OPEN_OR_CREATE), -1);
    EXPECT_EQ(last_error, SYS_ERR_PATH_NOT_FOUND);
    FindData e;
    EXPECT_EQ(file_stat(name.c_str(), e), SYS_ERR_PATH_NOT_FOUND);
    EXPECT_EQ(file_find_first((name + "/*").c_str(), 0x17, e), SYS_ERR_PATH_NOT_FOUND);
    write_file("short", "x");
    EXPECT_EQ(file_copy(at("short").c_str(), name.c_str()), -1);
    EXPECT_EQ(last_error, SYS_ERR_PATH_NOT_FOUND);
    EXPECT_EQ(file_move(at("short").c_str(), name.c_str()), -1);
    EXPECT_EQ(file_delete(name.c_str()), -1);
    EXPECT_EQ(dir_make(name.c_str()), -1);
    EXPECT_TRUE(exists("short"));
}

// ------------------------------------------------------- whole-file actions

TEST_F(FileTest, CopyKeepsDataTimeAndMode) {
    std::string data;
    // The letters repeat after 26, which divides no usual block size. A block copied to the wrong
    // place would show: offset 65536 holds 'q' and not 'a', because 65536 leaves 16 when divided
    // by 26.
    for (int i = 0; i < 300000; ++i)
        data += char('a' + i % 26);
    write_file("src.pkt", data);
    chmod(at("src.pkt").c_str(), 0640);
    set_mtime("src.pkt", 1709644456);
    ASSERT_EQ(mkdir(at("dest").c_str(), 0755), 0);
    ASSERT_EQ(file_copy(at("SRC.PKT").c_str(), at("DEST/copy.pkt").c_str()), 0);
    EXPECT_EQ(read_file("dest/copy.pkt"), data);
    EXPECT_EQ(mode_of("dest/copy.pkt"), 0640u);
    struct stat st;
    ASSERT_EQ(stat(at("dest/copy.pkt").c_str(), &st), 0);
    // The write time is the source's, so it has to be set after the last byte is written; writing
    // would move it to the present.
    EXPECT_EQ(st.st_mtim.tv_sec, 1709644456);
    EXPECT_EQ(read_file("src.pkt"), data);

    write_file("empty", "");
    ASSERT_EQ(file_copy("empty", "empty2"), 0);
    EXPECT_EQ(read_file("empty2"), "");
    write_file("ro", "r");
    chmod(at("ro").c_str(), 0444);
    // The target ends up read-only like its source, though its bytes had to be written first.
    ASSERT_EQ(file_copy("ro", "ro2"), 0);
    EXPECT_EQ(mode_of("ro2"), 0444u);
    EXPECT_EQ(read_file("ro2"), "r");
}

// note_copy_step receives just the two numbers, so what it gathers is kept outside it. A test
// clears the list before each copy it watches.
std::vector<std::pair<uint64_t, uint64_t>> copy_steps;
void note_copy_step(uint64_t copied, uint64_t total) {
    copy_steps.emplace_back(copied, total);
}

TEST_F(FileTest, CopyReportsItsProgressPieceByPiece) {
    // Two full pieces and a rest, so at least three reports. The 'y' is the first byte of the
    // second piece; without it a copy that wrote the first piece twice would look the same.
    std::string data(FILE_COPY_PIECE * 2 + 12345, 'x');
    data[FILE_COPY_PIECE] = 'y';
    write_file("big", data);
    copy_steps.clear();
    ASSERT_EQ(file_copy("big", "big2", true, note_copy_step), 0);
    EXPECT_EQ(read_file("big2"), data);
    ASSERT_FALSE(copy_steps.empty());
    uint64_t before = 0;
    for (const auto& [copied, total] : copy_steps) {
        EXPECT_EQ(total, data.size());
        // The count must grow with each report and by no more than one piece, so a progress
        // display driven by it moves forward steadily. The last report equals the total.
        EXPECT_GT(copied, before);
        EXPECT_LE(copied - before, FILE_COPY_PIECE);
        before = copied;
    }
    EXPECT_EQ(copy_steps.back().first, data.size());

    write_file("empty", "");
    copy_steps.clear();
    ASSERT_EQ(file_copy("empty", "empty2", true, note_copy_step), 0);
    // With nothing to copy there is no report at all, so a caller cannot rely on a final call to
    // finish its display.
    EXPECT_TRUE(copy_steps.empty());
}

TEST_F(FileTest, CopyNeverReplacesAndRefusesNonFiles) {
    write_file("src", "new data");
    write_file("Target", "old");
    // "target" would be a free name on a case-sensitive disk; the existing "Target" must still
    // stop the copy, and no second file may appear beside it.
    EXPECT_EQ(file_copy("src", "target"), -1);
    EXPECT_EQ(last_error, SYS_ERR_FILE_EXISTS);
    EXPECT_EQ(read_file("Target"), "old");
    EXPECT_FALSE(exists("target"));

    EXPECT_EQ(file_copy("missing", "x"), -1);
    EXPECT_EQ(last_error, SYS_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(file_copy("src", "nodir/x"), -1);
    EXPECT_EQ(last_error, SYS_ERR_PATH_NOT_FOUND);
    ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
    EXPECT_EQ(file_copy("d", "x"), -1);
    EXPECT_EQ(last_error, SYS_ERR_ACCESS_DENIED);
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
    EXPECT_EQ(file_copy("fifo", "x"), -1);
    EXPECT_EQ(last_error, SYS_ERR_ACCESS_DENIED);
    EXPECT_FALSE(exists("x"));
}

TEST_F(FileTest, CopyFailureRemovesThePartialTarget) {
    // A file size limit makes the copy fail part way; the child reports what it saw.
    write_file("big", std::string(200000, 'b'));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // With the signal ignored, the write past 65536 bytes fails with EFBIG and the copy can
        // tidy up. Limit and signal are set in the child so that the test program itself stays
        // unrestricted.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {65536, 65536};
        setrlimit(RLIMIT_FSIZE, &limit);
        int rc = file_copy("big", "part");
        struct stat st;
        bool gone = lstat("part", &st) != 0;
        // While it is being written the copy has a hidden name: a dot, the target's name, ".tote-"
        // and the number of the process. After a failure neither this name nor the target's may
        // remain.
        bool hidden_gone = lstat((".part.tote-" + std::to_string(getpid())).c_str(), &st) != 0;
        _exit(rc == -1 && gone && hidden_gone && last_error == SYS_ERR_GENERAL_FAILURE ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(exists("part"));
}

TEST_F(FileTest, CopyKilledHalfWayLeavesNoCutFileUnderTheTargetName) {
    // Past the file size limit the child is killed in the middle of the copy.
    write_file("big", std::string(200000, 'b'));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Ignored signals are inherited, so the default is set explicitly: the write past the
        // limit now kills the child, which has no chance to tidy up.
        signal(SIGXFSZ, SIG_DFL);
        struct rlimit limit = {65536, 65536};
        setrlimit(RLIMIT_FSIZE, &limit);
        file_copy("big", "part");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Without this check a copy that ended normally would turn the following checks into a test of
    // nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the copy was not cut short";
    EXPECT_FALSE(exists("part"));
    // What the killed run left is hidden and named for its process.
    EXPECT_TRUE(exists(".part.tote-" + std::to_string(pid)));
    // A later copy is not disturbed by it.
    ASSERT_EQ(file_copy("big", "part"), 0);
    // The second copy runs in the parent, whose process number gives another hidden name, so the
    // remains of the child are not in its way.
    EXPECT_EQ(read_file("part"), std::string(200000, 'b'));
}

// A directory and an open file made durable together: on one file system
// (one flush of it) or, for a file of another one (a pipe here), each.
TEST_F(FileTest, DirectoryIsCommittedWithAnOpenFile) {
    ASSERT_EQ(mkdir(at("Work").c_str(), 0755), 0);
    write_file("log", "line\n");
    SysFile log;
    ASSERT_EQ(file_open(log, "log", FILE_READ_WRITE, FILE_DENY_NONE, FILE_OPEN_EXISTING), 0);
    EXPECT_EQ(dir_commit_with_file(at("work").c_str(), log), 0) << "found in any case";
    EXPECT_EQ(dir_commit_with_file(at("missing").c_str(), log), -1);
    EXPECT_EQ(last_error, SYS_ERR_FILE_NOT_FOUND);
    // The directory is there, but without an open file the call cannot keep its whole promise and
    // fails.
    SysFile closed;
    EXPECT_EQ(dir_commit_with_file(at("Work").c_str(), closed), -1) << "no file to flush";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    SysFile pipe_end;
    // The handle takes over the writing end and closes it when it ends; just the reading end is
    // closed by hand below. A flush of a pipe is refused by the kernel, which must not count as a
    // failure.
    pipe_end.fd = fds[1];
    EXPECT_EQ(dir_commit_with_file(at("Work").c_str(), pipe_end), 0)
        << "a pipe has nothing to flush";
    ::close(fds[0]);
}

// A copy made in steps shows under the target's name only once finished,
// never replacing a file that took the name meanwhile.
TEST_F(FileTest, CopyInStepsNamesTheTargetOnlyWhenFinished) {
    // The order for a durable copy: stage the bytes under the hidden name, flush them, then give
    // the target its name with file_copy_finish. Naming first could leave an empty or partial file
    // under the final name after a crash.
    write_file("src", "data");
    FileCopyStage stage;
    ASSERT_EQ(file_copy_stage("src", "one", stage), 0);
    EXPECT_EQ(stage.size, 4u);
    EXPECT_FALSE(exists("one"));
    EXPECT_EQ(read_file(".one.tote-" + std::to_string(getpid())), "data");
    EXPECT_EQ(file_copy_commit_data(stage), 0);
    EXPECT_EQ(dir_commit_all("."), 0);
    ASSERT_EQ(file_copy_finish(stage), 0);
    EXPECT_EQ(read_file("one"), "data");
    EXPECT_FALSE(exists(".one.tote-" + std::to_string(getpid())));

    ASSERT_EQ(file_copy_stage("src", "two", stage), 0);
    // The name is taken after staging had found it free, and in another case. The check must be
    // made again at the end, and the failed finish removes the hidden file itself.
    write_file("TWO", "other");
    EXPECT_EQ(file_copy_finish(stage), -1);
    EXPECT_EQ(last_error, SYS_ERR_FILE_EXISTS);
    EXPECT_EQ(read_file("TWO"), "other");
    EXPECT_FALSE(exists(".two.tote-" + std::to_string(getpid())));

    ASSERT_EQ(file_copy_stage("src", "three", stage), 0);
    file_copy_abandon(stage);
    EXPECT_FALSE(exists(".three.tote-" + std::to_string(getpid())));
    EXPECT_FALSE(exists("three"));
    // A name already in use is refused at staging, before any bytes are copied.
    EXPECT_EQ(file_copy_stage("src", "one", stage), -1);
    EXPECT_EQ(last_error, SYS_ERR_FILE_EXISTS);
}

// Copies into one directory opened once: nothing of a copy has a name there
// before it is finished (on a file system that writes files without a name,
// nothing at all), its data, permission bits and write time are the
// source's, a name taken meanwhile in any case is never replaced, and an
// abandoned copy leaves nothing.
TEST_F(FileTest, CopiesIntoOneDirectoryShowOnlyWhenFinished) {
    write_file("src", "data");
    chmod(at("src").c_str(), 0640);
    set_mtime("src", 1000000000);
    ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(at("e").c_str(), 0755), 0);
    // Lists the names without a leading dot. Where the file system cannot write files without a
    // name, staged copies stand there under hidden names, and the test must hold in both cases.
    auto visible = [&](const std::string& in) {
        Names names;
        for (const auto& e : std::filesystem::directory_iterator(at(in))) {
            std::string name = e.path().filename().string();
            if (name.rfind(".", 0) != 0) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    CopyDir d;
    FileCopyStage one, two, three, four;
    // The source is found without regard to case, as every name is.
    ASSERT_EQ(file_copy_stage_in(d, at("SRC").c_str(), at("d/one").c_str(), one), 0);
    // The directory is opened by the first staging call and kept in `d` for the later ones.
    EXPECT_GE(d.fd, 0);
    EXPECT_EQ(one.size, 4u);
    ASSERT_EQ(file_copy_stage_in(d, at("src").c_str(), at("d/two").c_str(), two), 0);
    ASSERT_EQ(file_copy_stage_in(d, at("src").c_str(), at("d/three").c_str(), three), 0);
    // A name that the directory holds in another case is taken.
    write_file("d/Taken", "other");
    FileCopyStage taken;
    EXPECT_EQ(file_copy_stage_in(d, at("src").c_str(), at("d/TAKEN").c_str(), taken), -1);
    EXPECT_EQ(last_error, SYS_ERR_FILE_EXISTS);
    // A copy elsewhere goes by its path, under its hidden name.
    ASSERT_EQ(file_copy_stage_in(d, at("src").c_str(), at("e/four").c_str(), four), 0);
    // "e" is not the directory that `d` holds open, so this copy goes the way of a single one and
    // its hidden name is certain to exist.
    EXPECT_EQ(read_file("e/.four.tote-" + std::to_string(getpid())), "data");
    EXPECT_EQ(visible("d"), Names{"Taken"});

    // Makes the data of the staged copies durable before the first of them gets its name.
    EXPECT_EQ(copy_dir_commit_all(d, at("d").c_str()), 0);
    ASSERT_EQ(file_copy_finish_in(d, one), 0);
    EXPECT_EQ(one.fd, -1);
    EXPECT_EQ(read_file("d/one"), "data");
    EXPECT_EQ(mode_of("d/one"), 0640u);
    struct stat st;
    ASSERT_EQ(stat(at("d/one").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    // "TWO" appears between staging and finishing; the copy staged as "two" gives way and the
    // newcomer keeps its content.
    write_file("d/TWO", "late");
    EXPECT_EQ(file_copy_finish_in(d, two), -1);
    EXPECT_EQ(last_error, SYS_ERR_FILE_EXISTS);
    EXPECT_EQ(read_file("d/TWO"), "late");
    file_copy_abandon(three);
    // The same call finishes a copy that was staged by path, so a caller need not tell the two
    // kinds apart.
    ASSERT_EQ(file_copy_finish_in(d, four), 0);
    EXPECT_EQ(read_file("e/four"), "data");
    EXPECT_EQ(copy_dir_commit(d, at("d").c_str()), 0);
    copy_dir_close(d);
    EXPECT_EQ(d.fd, -1);
    // Counts hidden names as well, so a remnant of the abandoned "three" or the refused "two"
    // would show here.
    Names all;
    for (const auto& e : std::filesystem::directory_iterator(at("d")))
        all.push_back(e.path().filename().string());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (Names{"TWO", "Taken", "one"}));
    EXPECT_EQ(visible("e"), Names{"four"});
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(at("e")), {}), 1);
}

// A batch larger than the descriptors the process may hold open: the
// copies beyond half of them are written under their hidden names instead,
// and every copy is made.
TEST_F(FileTest, CopiesIntoOneDirectoryBeyondTheDescriptorLimit) {
    write_file("src", "data");
    ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // 60 copies against a limit of 40 descriptors, of which some are already in use. Holding
        // one open per staged copy cannot work for all of them, so some must be closed and wait
        // under their hidden names.
        struct rlimit limit = {40, 40};
        setrlimit(RLIMIT_NOFILE, &limit);
        CopyDir d;
        std::vector<FileCopyStage> stages(60);
        int made = 0;
        for (size_t i = 0; i < stages.size(); ++i)
            made += file_copy_stage_in(d, at("src").c_str(), at("d/f" + std::to_string(i)).c_str(),
                                       stages[i]) == 0;
        if (copy_dir_commit_all(d, at("d").c_str()) != 0) _exit(2);
        for (FileCopyStage& stage : stages)
            made += file_copy_finish_in(d, stage) == 0;
        copy_dir_close(d);
        // 60 copies staged and 60 finished make 120. Exit status 2 stands for a failed flush, 1
        // for a missing copy.
        _exit(made == 120 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int i = 0; i < 60; ++i)
        EXPECT_EQ(read_file("d/f" + std::to_string(i)), "data") << i;
    // The count includes hidden names, so it also shows that the copies written under them were
    // renamed and not left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(at("d")), {}), 60);
}

TEST_F(FileTest, SameBytesComparesSizeThenEveryByte) {
    const std::string big(200000, 'x');
    std::string late = big;
    // The sole difference is the last of 200000 bytes, so a comparison that stopped after its
    // first block would call the files equal.
    late[199999] = 'y';
    struct Case {
        std::string a, b;
        int same;
    } cases[] = {
        {"abc", "abc", 1}, {"", "", 1},   {"abc", "abd", 0},
        {"abc", "ab", 0},  {big, big, 1}, {big, late, 0},
    };
    for (const Case& c : cases) {
        write_file("a", c.a);
        write_file("B", c.b);
        EXPECT_EQ(file_same_bytes("a", "b"), c.same) << c.a.size() << " " << c.b.size();
    }
    EXPECT_EQ(file_same_bytes("a", "missing"), -1);
    EXPECT_EQ(last_error, SYS_ERR_FILE_NOT_FOUND);
    ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
    // A directory is simply not the same as a file and gives 0; -1 is kept for a name that cannot
    // be found.
    EXPECT_EQ(file_same_bytes("a", "d"), 0);
}

TEST_F(FileTest, SecondNamesOfOneFile) {
    write_file("a", "a");
    // Same content as "a" but a file of its own: it is the identity that is asked for here, not
    // the bytes.
    write_file("b", "a");
    ASSERT_EQ(file_link("a", "c"), 0);
    EXPECT_EQ(file_same_entry("a", "C"), 1);
    EXPECT_EQ(file_same_entry("a", "b"), 0);
    EXPECT_EQ(file_same_entry("a", "none"), -1);
    // Two names, "a" and "c", lead to the one file, and the count covers both whichever name is
    // asked.
    EXPECT_EQ(file_name_count("a"), 2);
    EXPECT_EQ(file_name_count("b"), 1);
    EXPECT_EQ(file_name_count("none"), -1);
}

// A name is recognised when it begins with a dot, has some target name, then ".tote-" and a
// positive decimal number to the end. The last ".tote-" is the one that counts, so
// ".x.tote-1.tote-77" belongs to process 77 and its target is "x.tote-1". Ten digits are refused
// even where, as with 1234567890, the value would fit an int.
TEST_F(FileTest, HiddenNamesOfCopiesAreKnownByTheirProcess) {
    struct Case {
        const char* name;
        int pid;
        const char* target;
    } cases[] = {
        {".a.zip.tote-123", 123, "a.zip"},
        {".x.tote-1.tote-77", 77, "x.tote-1"},
        {".0badf00d.PKT.tote-4194303", 4194303, "0badf00d.PKT"},
        {"a.zip.tote-123", -1, ""},
        {".tote-123", -1, ""},
        {".a.zip.tote-", -1, ""},
        {".a.zip.tote-12x", -1, ""},
        {".a.zip.tote-0", -1, ""},
        {".a.zip.tote-1234567890", -1, ""},
        {".hidden", -1, ""},
    };
    for (const Case& c : cases) {
        std::string target;
        EXPECT_EQ(file_copy_temporary_owner(c.name, target), c.pid) << c.name;
        if (c.pid > 0) {
            EXPECT_EQ(target, c.target) << c.name;
        }
    }
}

TEST_F(FileTest, LinkGivesASecondNameNeverReplacing) {
    write_file("a.pkt", "a");
    write_file("B.PKT", "b");
    // The link is refused because "B.PKT" already holds the name in another case; the system call
    // alone would have added "b.pkt" beside it.
    EXPECT_EQ(file_link("a.pkt", "b.pkt"), -1);
    EXPECT_EQ(last_error, SYS_ERR_FILE_EXISTS);
    EXPECT_EQ(read_file("B.PKT"), "b");
    EXPECT_EQ(file_link("missing", "c.pkt"), -1);
    EXPECT_EQ(last_error, SYS_ERR_FILE_NOT_FOUND);
    // A hard link, not a copy: the old name stays and both lead to the same content.
    ASSERT_EQ(file_link("A.PKT", "c.pkt"), 0);
    EXPECT_EQ(read_file("a.pkt"), "a");
    EXPECT_EQ(read_file("c.pkt"), "a");
}

TEST_F(FileTest, MoveNeverReplaces) {
    write_file("a.pkt", "a");
    write_file("B.PKT", "b");
    ASSERT_EQ(mkdir(at("dest").c_str(), 0755), 0);

    EXPECT_EQ(file_move("a.pkt", "b.pkt"), -1);
    EXPECT_EQ(last_error, SYS_ERR_FILE_EXISTS);
    EXPECT_EQ(read_file("a.pkt"), "a");
    EXPECT_EQ(read_file("B.PKT"), "b");
    EXPECT_EQ(file_move("a.pkt", "B.PKT"), -1);
    // Moving a file onto its own exact name is reported as existing, where a plain rename would
    // succeed and do nothing.
    EXPECT_EQ(file_move("a.pkt", "a.pkt"), -1);
    EXPECT_EQ(last_error, SYS_ERR_FILE_EXISTS);

    ASSERT_EQ(file_move("A.PKT", "DEST/moved.pkt"), 0);
    EXPECT_FALSE(exists("a.pkt"));
    EXPECT_EQ(read_file("dest/moved.pkt"), "a");

    // A change of case of the same file is a rename, not a clash.
    ASSERT_EQ(file_move("dest/moved.pkt", "dest/MOVED.PKT"), 0);
    // The folded lookup finds the source itself under the new name. That match must be recognised
    // as the same file, or a name could not change its case.
    EXPECT_TRUE(exists("dest/MOVED.PKT"));
    EXPECT_FALSE(exists("dest/moved.pkt"));

    EXPECT_EQ(file_move("missing", "x"), -1);
    EXPECT_EQ(last_error, SYS_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(file_move("B.PKT", "nodir/x"), -1);
    EXPECT_EQ(last_error, SYS_ERR_PATH_NOT_FOUND);
    EXPECT_TRUE(exists("B.PKT"));

    ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
    // Directories can be moved in the same way, with the source found in any case.
    ASSERT_EQ(file_move("SUB", "sub2"), 0);
    EXPECT_TRUE(exists("sub2"));
}

TEST_F(FileTest, MoveAcrossFileSystemsIsNotSameDevice) {
    struct stat here, shm;
    // The test needs two file systems, which it tells by their device numbers; where both paths
    // lie on one, the move would simply succeed.
    if (stat("/dev/shm", &shm) != 0 || stat(dir.c_str(), &here) != 0 || shm.st_dev == here.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    write_file("f", "x");
    std::string target = "/dev/shm/tote-move-test-" + std::to_string(getpid());
    EXPECT_EQ(file_move("f", target.c_str()), -1);
    EXPECT_EQ(last_error, SYS_ERR_NOT_SAME_DEVICE);
    EXPECT_TRUE(exists("f"));
    // Removes the target in case the move went through after all, since /dev/shm lies outside the
    // temporary directory.
    unlink(target.c_str());
}

TEST_F(FileTest, DeleteAndMakeDirectory) {
    write_file("f.PKT", "x");
    EXPECT_EQ(file_delete("F.pkt"), 0);
    EXPECT_FALSE(exists("f.PKT"));
    EXPECT_EQ(file_delete("f.pkt"), -1);
    EXPECT_EQ(last_error, SYS_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(file_delete("nodir/f"), -1);
    EXPECT_EQ(last_error, SYS_ERR_PATH_NOT_FOUND);

    EXPECT_EQ(dir_make("Dir"), 0);
    EXPECT_EQ(dir_make("DIR"), -1);
    EXPECT_EQ(last_error, SYS_ERR_FILE_EXISTS);
    // Deleting is for files: a directory is refused and stays, even though it is empty.
    EXPECT_EQ(file_delete("dir"), -1);
    EXPECT_EQ(last_error, SYS_ERR_ACCESS_DENIED);
    EXPECT_TRUE(exists("Dir"));
    EXPECT_EQ(dir_make("DIR/Sub"), 0);
    EXPECT_TRUE(exists("Dir/Sub"));
    EXPECT_EQ(dir_make("none/Sub"), -1);
    EXPECT_EQ(last_error, SYS_ERR_PATH_NOT_FOUND);

    write_file("ro", "x");
    chmod(at("ro").c_str(), 0444);
    // Removing a name changes the directory and not the file, so the read-only bits, which stop
    // writers in file_open, do not stop this.
    EXPECT_EQ(file_delete("ro"), 0);
}

} // namespace

namespace {

// Runs `step` in a child process as the user nobody; true when it returned true.
template <class Step> bool as_nobody(Step step) {
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first: once the user is changed the process has no right left to change
        // its group. Failing here gives status 2, which the caller sees as false.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        _exit(step() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(FileTest, PermissionFailuresAreAccessDenied) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to nobody";
    // Lets other users enter and read the directory but not write to it, so the refusals below
    // concern the files and not the way to them.
    chmod(dir.c_str(), 0755);
    write_file("root.pkt", "x");
    chmod(at("root.pkt").c_str(), 0644);
    // The paths are built before the fork, with the file in another case: finding it must work for
    // nobody, and just opening it for writing may fail.
    std::string file = at("ROOT.PKT"), sub = at("sub/deeper");
    EXPECT_TRUE(as_nobody([&] {
        SysFile f;
        return file_open(f, file.c_str(), FILE_READ_WRITE, FILE_DENY_NONE, FILE_OPEN_EXISTING) ==
                   -1 &&
               last_error == SYS_ERR_ACCESS_DENIED;
    }));
    EXPECT_TRUE(as_nobody(
        [&] { return path_make_dirs(sub.c_str()) == -1 && last_error == SYS_ERR_ACCESS_DENIED; }));
    EXPECT_TRUE(as_nobody(
        [&] { return file_delete(file.c_str()) == -1 && last_error == SYS_ERR_ACCESS_DENIED; }));
    EXPECT_FALSE(exists("sub"));
    EXPECT_TRUE(exists("root.pkt"));
}

// An ordinary user's copies into a directory are named too, whether the
// system lets such a user name an open file through its descriptor or not.
TEST_F(FileTest, CopiesIntoOneDirectoryByAnOrdinaryUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to nobody";
    chmod(dir.c_str(), 0755);
    write_file("src", "data");
    chmod(at("src").c_str(), 0644);
    ASSERT_EQ(mkdir(at("d").c_str(), 0777), 0);
    // The mode given to mkdir is reduced by the umask, so the right for others to write is set
    // again explicitly.
    chmod(at("d").c_str(), 0777);
    std::string src = at("src"), dir = at("d"), one = at("d/one"), two = at("d/two");
    EXPECT_TRUE(as_nobody([&] {
        // Flushing and finishing are part of the result, because giving a name to a file without
        // one can need a privilege that root has and nobody has not. The call must then find
        // another way.
        CopyDir d;
        FileCopyStage a, b;
        bool ok = file_copy_stage_in(d, src.c_str(), one.c_str(), a) == 0 &&
                  file_copy_stage_in(d, src.c_str(), two.c_str(), b) == 0 &&
                  copy_dir_commit_all(d, dir.c_str()) == 0 && file_copy_finish_in(d, a) == 0 &&
                  file_copy_finish_in(d, b) == 0;
        copy_dir_close(d);
        return ok;
    }));
    EXPECT_EQ(read_file("d/one"), "data");
    EXPECT_EQ(read_file("d/two"), "data");
    // Counts hidden names too, so a way that left a temporary file behind would be noticed.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(at("d")), {}), 2);
}

} // namespace

namespace {

TEST_F(FileTest, ReplaceRenamesOverTheExactSpelling) {
    ASSERT_EQ(mkdir(at("Out").c_str(), 0755), 0);
    write_file("Out/node.flo", "old");
    write_file("tmp", "new");
    // Unlike file_move this call does replace an existing target. The directory part is still
    // found in any case, "OUT" as "Out".
    ASSERT_EQ(file_replace("TMP", "OUT/node.flo"), 0);
    EXPECT_EQ(read_file("Out/node.flo"), "new");
    EXPECT_FALSE(exists("tmp"));
    write_file("tmp", "fresh");
    // The target need not exist; then the call acts as a plain rename.
    ASSERT_EQ(file_replace("tmp", "out/new.flo"), 0);
    EXPECT_EQ(read_file("Out/new.flo"), "fresh");
    ASSERT_EQ(mkdir(at("Out/dir").c_str(), 0755), 0);
    // A file cannot take the place of a directory, and this is reported as access denied.
    EXPECT_EQ(file_replace("Out/new.flo", "Out/dir"), -1);
    EXPECT_EQ(last_error, SYS_ERR_ACCESS_DENIED);
    EXPECT_EQ(file_replace("missing", "Out/x"), -1);
    EXPECT_EQ(last_error, SYS_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(file_replace("Out/new.flo", "nodir/x"), -1);
    EXPECT_EQ(last_error, SYS_ERR_PATH_NOT_FOUND);
}

} // namespace

namespace {

// Emptying a file by its name cuts only what that name holds: a link, or one
// of several names of a file, is replaced by a new empty file.
TEST_F(FileTest, TruncateNameNeverWritesThroughALink) {
    // Each case prepares a directory in which "q.zip" is a different kind of entry. `make` is a
    // plain function pointer, so its lambdas capture nothing and get the directory as an argument.
    struct Case {
        const char* what;
        void (*make)(const std::string& dir);
        const char* other; // the other name or target, which keeps its data ("" none)
    };
    const Case cases[] = {
        {"ordinary file", [](const std::string& d) { std::ofstream(d + "/q.zip") << "data"; }, ""},
        {"symbolic link",
         [](const std::string& d) {
             std::ofstream(d + "/target") << "data";
             ASSERT_EQ(symlink((d + "/target").c_str(), (d + "/q.zip").c_str()), 0);
         },
         "target"},
        {"second hard link",
         [](const std::string& d) {
             std::ofstream(d + "/first") << "data";
             ASSERT_EQ(link((d + "/first").c_str(), (d + "/q.zip").c_str()), 0);
         },
         "first"},
        {"dangling symbolic link",
         [](const std::string& d) {
             ASSERT_EQ(symlink((d + "/nowhere").c_str(), (d + "/q.zip").c_str()), 0);
         },
         ""},
        {"missing", [](const std::string&) {}, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A directory per case, so that the listing at the end can be compared exactly.
        std::string sub = "case" + std::to_string(n++);
        ASSERT_EQ(mkdir(at(sub).c_str(), 0777), 0);
        c.make(at(sub));
        if (*c.other) {
            // A mode unlike the usual default, so that the new file can be seen to have taken it
            // over from the file the name led to.
            ASSERT_EQ(chmod(at(sub + "/" + c.other).c_str(), 0640), 0);
        }
        // An existing name is found in any case.
        std::string name = sub + (std::string(c.what) == "missing" ? "/q.zip" : "/Q.ZIP");
        ASSERT_EQ(file_truncate_name(at(name).c_str()), 0) << last_error;
        struct stat st;
        // lstat looks at the entry itself: a link that survived would show as a link here, even
        // with an empty file behind it. One name for the file means that it has been parted from
        // its other hard link.
        ASSERT_EQ(lstat(at(sub + "/q.zip").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(st.st_nlink, 1u);
        if (*c.other) {
            EXPECT_EQ(read_file(sub + "/" + c.other), "data");
            EXPECT_EQ(st.st_mode & 07777, 0640u) << "the permissions of the file it named";
        }
        // Emptying through the dangling link would have created its target.
        EXPECT_FALSE(exists(sub + "/nowhere"));
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(at(sub)))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        std::vector<std::string> expected{"q.zip"};
        if (*c.other) expected.push_back(c.other);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected) << "no temporary name left";
    }
}

// What cannot be emptied stays as it was.
TEST_F(FileTest, TruncateNameFailures) {
    write_file("ro.zip", "data");
    // Opening for writing is what normally refuses a read-only file. With a second name the file
    // is replaced and not opened for cutting, so the same refusal has to be made there too.
    ASSERT_EQ(chmod(at("ro.zip").c_str(), 0444), 0);
    EXPECT_EQ(file_truncate_name(at("ro.zip").c_str()), -1);
    EXPECT_EQ(last_error, SYS_ERR_ACCESS_DENIED);
    EXPECT_EQ(read_file("ro.zip"), "data");

    ASSERT_EQ(link(at("ro.zip").c_str(), at("ro2.zip").c_str()), 0);
    EXPECT_EQ(file_truncate_name(at("ro2.zip").c_str()), -1);
    EXPECT_EQ(last_error, SYS_ERR_ACCESS_DENIED);
    EXPECT_EQ(read_file("ro2.zip"), "data");

    ASSERT_EQ(mkdir(at("dir.zip").c_str(), 0777), 0);
    ASSERT_EQ(symlink(at("dir.zip").c_str(), at("dirlink.zip").c_str()), 0);
    // The link leads to a directory, which must be noticed before the link is replaced by an empty
    // file; afterwards it is still a link.
    for (const char* name : {"dir.zip", "dirlink.zip"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(file_truncate_name(at(name).c_str()), -1);
        EXPECT_EQ(last_error, SYS_ERR_ACCESS_DENIED);
    }
    EXPECT_TRUE(std::filesystem::is_symlink(at("dirlink.zip")));

    // A file another program holds denying writers, under either kind of name.
    write_file("solo.zip", "data");
    write_file("held.zip", "data");
    ASSERT_EQ(link(at("held.zip").c_str(), at("held2.zip").c_str()), 0);
    // Opened and locked with plain system calls, as another program would do it. The lock belongs
    // to the file and not to the name, so "held2.zip" is refused although the lock was taken
    // through "held.zip".
    int solo = open(at("solo.zip").c_str(), O_RDWR);
    int fd = open(at("held.zip").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_GE(solo, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    ASSERT_EQ(flock(solo, LOCK_EX), 0);
    for (const char* name : {"solo.zip", "held.zip", "held2.zip"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(file_truncate_name(at(name).c_str()), -1);
        EXPECT_EQ(last_error, SYS_ERR_SHARING_VIOLATION);
        // Refusing must come before any change: neither is the content cut nor the name given to a
        // new empty file.
        EXPECT_EQ(read_file(name), "data");
    }
    close(fd);
    close(solo);
}

} // namespace
