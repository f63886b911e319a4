#include "sys/file.h"

#include "sys/ascii.h"
#include "sys/clock.h"
#include "sys/dir_names.h"
#include "sys/error.h"
#include "sys/host.h"
#include "sys/path.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

bool bad_path(const char* path) {
    if (path == nullptr) {
        sys_fail(SYS_ERR_INVALID_PARAMETER);
        return true;
    }
    // The empty text names nothing; an overlong one could only name a file
    // other than the one meant.
    size_t length = std::strlen(path);
    if (length == 0 || length > PATH_MAX_CHARS) {
        sys_fail(SYS_ERR_PATH_NOT_FOUND);
        return true;
    }
    return false;
}

// Wildcard match without regard to case: `*` any run, `?` one character.
// Backtracks only to the last `*`, so the cost stays linear in practice.
bool pattern_match(const char* pat, const char* name) {
    if (std::strcmp(pat, "*.*") == 0) return true;
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name != '\0') {
        if (*pat == '*') {
            star = pat++;
            resume = name;
        } else if (*pat == '?' || (*pat != '\0' && ascii_lower(*pat) == ascii_lower(*name))) {
            ++pat;
            ++name;
        } else if (star != nullptr) {
            pat = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pat == '*')
        ++pat;
    return *pat == '\0';
}

bool has_wildcards(const char* s) {
    return std::strpbrk(s, "*?") != nullptr;
}

void pack_time(const struct timespec& ts, uint16_t& date, uint16_t& time) {
    SysDateTime t;
    sys_local_time(int64_t(ts.tv_sec), t);
    if (t.year < 1980) {
        date = 1 * 32 + 1;
        time = 0;
        return;
    }
    if (t.year > 2107) {
        date = uint16_t(127 * 512 + 12 * 32 + 31);
        time = uint16_t(23 * 2048 + 59 * 32 + 29);
        return;
    }
    date = uint16_t((t.year - 1980) * 512 + t.month * 32 + t.day);
    time = uint16_t(t.hour * 2048 + t.minute * 32 + t.second / 2);
}

bool unpack_time(uint16_t date, uint16_t time, struct timespec& out) {
    struct tm tm {};
    tm.tm_year = 80 + (date >> 9);
    tm.tm_mon = ((date >> 5) & 15) - 1;
    tm.tm_mday = date & 31;
    tm.tm_hour = time >> 11;
    tm.tm_min = (time >> 5) & 63;
    tm.tm_sec = (time & 31) * 2;
    tm.tm_isdst = -1;
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday == 0 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 59)
        return false;
    time_t t = mktime(&tm);
    if (t == time_t(-1)) return false;
    out.tv_sec = t;
    out.tv_nsec = 0;
    return true;
}

uint16_t mode_attributes(mode_t mode) {
    uint16_t attr = 0;
    if ((mode & 0222) == 0) attr |= ATTR_READONLY;
    if (S_ISDIR(mode)) attr |= ATTR_DIRECTORY;
    return attr;
}

uint32_t clip32(int64_t v) {
    return v < 0 ? 0 : v > 0xFFFFFFFFll ? 0xFFFFFFFFu : uint32_t(v);
}

void fill_identity(const struct stat& st, FileIdentity& id) {
    id.device = uint64_t(st.st_dev);
    id.inode = uint64_t(st.st_ino);
    id.size = int64_t(st.st_size);
    id.modified_sec = int64_t(st.st_mtim.tv_sec);
    id.modified_nsec = int64_t(st.st_mtim.tv_nsec);
}

void fill_entry(const struct stat& st, const char* name, FindData& find) {
    fill_identity(st, find.identity);
    pack_time(st.st_mtim, find.write_date, find.write_time);
    find.creation_date = find.write_date;
    find.creation_time = find.write_time;
    pack_time(st.st_atim, find.access_date, find.access_time);
    find.size = clip32(int64_t(st.st_size));
    find.alloc_size = clip32(int64_t(st.st_blocks) * 512);
    find.attributes = mode_attributes(st.st_mode);
    if (name[0] == '.') find.attributes |= ATTR_HIDDEN;
    size_t len = std::min(std::strlen(name), sizeof find.name - 1);
    std::memcpy(find.name, name, len);
    find.name[len] = '\0';
    find.name_length = uint8_t(len);
}

// Whether a found entry passes the search mask.
bool entry_wanted(const struct stat& st, const char* name, uint16_t mask) {
    if (S_ISDIR(st.st_mode)) {
        if ((mask & ATTR_DIRECTORY) == 0) return false;
    } else if (!S_ISREG(st.st_mode)) {
        return false;
    }
    if (name[0] == '.' && (mask & ATTR_HIDDEN) == 0) return false;
    return true;
}

int open_fd(const char* path, int flags, mode_t mode = 0666) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC | O_NOCTTY, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The directory part of a resolved path ("." or "/" at the top).
std::string dir_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The last component of `path` as written (after the last slash).
const char* last_component(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Resolves an existing name for an operation; false, with last_error set,
// when the path is unusable or nothing of that name exists.
bool resolve_existing(const char* path, std::string& real) {
    if (bad_path(path)) return false;
    int rc = path_resolve(path, real);
    if (rc == 0) return true;
    sys_fail(uint16_t(rc));
    return false;
}

// The name a rename gives: its directories as they are on disk, its last
// component as written. `existing` receives the entry of that name in any
// case, or "" when there is none. False, with last_error set, when the path
// is unusable or a directory on the way is missing.
bool rename_target(const char* path, std::string& target, std::string& existing) {
    if (bad_path(path)) return false;
    std::string real;
    int rc = path_resolve(path, real);
    if (rc != 0 && rc != SYS_ERR_FILE_NOT_FOUND) {
        sys_fail(uint16_t(rc));
        return false;
    }
    existing = rc == 0 ? real : std::string();
    target = dir_of(real) + "/" + last_component(path);
    if (target.compare(0, 2, "//") == 0) target.erase(0, 1);
    return true;
}

} // namespace

// ------------------------------------------------------------ name lookup

int path_resolve(const char* path, std::string& out) {
    out = path;
    if (*path == '\0') return SYS_ERR_PATH_NOT_FOUND;
    struct stat st;
    if (lstat(path, &st) == 0) return 0;

    bool absolute = path[0] == '/';
    size_t len = std::strlen(path);
    bool trailing = len > 1 && path[len - 1] == '/';
    std::vector<std::string> parts;
    for (const char* p = path; *p != '\0';) {
        while (*p == '/')
            ++p;
        const char* end = std::strchr(p, '/');
        if (end == nullptr) end = p + std::strlen(p);
        if (end > p) parts.emplace_back(p, end);
        p = end;
    }

    std::string base = absolute ? "/" : "";
    bool dir_missing = false; // the directory to look in is not one
    size_t i = 0;
    // Most often only the last component is missing (a name about to be
    // made): when its directory is there as written, every component before
    // it would be found as written too, and the walk starts at the last.
    if (parts.size() > 1) {
        std::string dir = base;
        for (size_t k = 0; k + 1 < parts.size(); ++k)
            dir += parts[k] + "/";
        dir.pop_back();
        if (lstat(dir.c_str(), &st) == 0) {
            base = dir + "/";
            i = parts.size() - 1;
        }
    }
    for (; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        std::string candidate = base + part;
        if (lstat(candidate.c_str(), &st) == 0) {
            base = candidate + "/";
            continue;
        }
        if (part == "." || part == "..") break;
        std::string found;
        int rc = dir_find_folded(base, part.c_str(), found);
        if (rc < 0) dir_missing = true;
        if (rc <= 0) break;
        base += found + "/";
    }
    int rc = 0;
    if (i < parts.size()) {
        rc =
            i + 1 == parts.size() && !dir_missing ? SYS_ERR_FILE_NOT_FOUND : SYS_ERR_PATH_NOT_FOUND;
        for (; i < parts.size(); ++i)
            base += parts[i] + "/";
    }
    if (base.size() > 1 && !trailing) base.pop_back();
    out = base;
    return rc;
}

// -------------------------------------------------------------- open files

SysFile::~SysFile() {
    if (fd >= 0) ::close(fd);
}

SysFile::SysFile(SysFile&& other) noexcept
    : fd(std::exchange(other.fd, -1)), created(other.created), appending(other.appending) {}

SysFile& SysFile::operator=(SysFile&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        fd = std::exchange(other.fd, -1);
        created = other.created;
        appending = other.appending;
    }
    return *this;
}

int file_open(SysFile& file, const char* path, int access, int share, int create) {
    file_close(file);
    file.created = false;
    file.appending = false;
    if (access < FILE_READ || access > FILE_READ_WRITE || share < FILE_DENY_NONE ||
        share > FILE_DENY_WRITE || create < FILE_OPEN_EXISTING || create > FILE_OPEN_TRUNCATE)
        return sys_fail(SYS_ERR_INVALID_PARAMETER);
    bool writing = access != FILE_READ;
    bool truncate = create == FILE_CREATE_TRUNCATE || create == FILE_OPEN_TRUNCATE;
    if (truncate && !writing) return sys_fail(SYS_ERR_INVALID_PARAMETER);
    if (bad_path(path)) return -1;

    int flags = access == FILE_READ ? O_RDONLY : access == FILE_WRITE ? O_WRONLY : O_RDWR;
    std::string real;
    int fd = -1;
    bool created = false;
    // Two rounds: a file that appears between the lookup and the create is opened.
    for (int round = 0; round < 2 && fd < 0; ++round) {
        int rc = path_resolve(path, real);
        if (rc == 0) {
            if (create == FILE_CREATE_EXCLUSIVE) return sys_fail(SYS_ERR_FILE_EXISTS);
            // Not blocking: a FIFO under the name must not stop the run
            // waiting for a partner (it reads as empty instead).
            fd = open_fd(real.c_str(), flags | O_NONBLOCK);
            if (fd < 0) return sys_fail_errno(real.c_str(), writing);
        } else {
            if (create == FILE_OPEN_EXISTING || create == FILE_OPEN_TRUNCATE ||
                rc == SYS_ERR_PATH_NOT_FOUND)
                return sys_fail(uint16_t(rc));
            fd = open_fd(real.c_str(), flags | O_CREAT | O_EXCL);
            if (fd >= 0) {
                created = true;
            } else if (errno != EEXIST || create == FILE_CREATE_EXCLUSIVE) {
                return sys_fail_errno(real.c_str(), writing);
            }
        }
    }
    if (fd < 0) return sys_fail(SYS_ERR_SHARING_VIOLATION);

    struct stat st;
    if (fstat(fd, &st) != 0) {
        sys_fail_errno();
        ::close(fd);
        return -1;
    }
    if (S_ISDIR(st.st_mode) ||
        (writing && !created && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0)) {
        ::close(fd);
        return sys_fail(SYS_ERR_ACCESS_DENIED);
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0 && (fl & O_NONBLOCK) != 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    if (writing) {
        int op = (share == FILE_DENY_WRITE ? LOCK_EX : LOCK_SH) | LOCK_NB;
        int r;
        do {
            r = flock(fd, op);
        } while (r != 0 && errno == EINTR);
        if (r != 0) {
            uint16_t code = errno == EWOULDBLOCK ? SYS_ERR_SHARING_VIOLATION : sys_map_errno(errno);
            ::close(fd);
            return sys_fail(code);
        }
    }
    if (truncate && !created && ftruncate(fd, 0) != 0) {
        sys_fail_errno(nullptr, true);
        ::close(fd);
        return -1;
    }
    file.fd = fd;
    file.created = created;
    return 0;
}

namespace {

// Reads (write false) or writes length bytes through the call io(p, n,
// done), which moves n bytes at p, the done-th byte of the transfer, on
// until all have moved or a read meets the end of the file. Bytes moved; -1
// (a write that moves nothing: the disk is full).
template <typename Io> int32_t transfer(SysFile& file, uint32_t length, bool write, Io io) {
    if (file.fd < 0) return sys_fail(SYS_ERR_INVALID_HANDLE);
    if (length > 0x7FFFFFFFu) return sys_fail(SYS_ERR_INVALID_PARAMETER);
    uint32_t done = 0;
    while (done < length) {
        ssize_t n = io(length - done, done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sys_fail_errno(nullptr, write);
        }
        if (n == 0) {
            if (write) return sys_fail(SYS_ERR_DISK_FULL);
            break;
        }
        done += uint32_t(n);
    }
    return int32_t(done);
}

bool offset_fits(uint64_t offset, uint32_t length) {
    return offset <= uint64_t(INT64_MAX) - length;
}

} // namespace

int32_t file_read(SysFile& file, void* buffer, uint32_t length) {
    char* p = static_cast<char*>(buffer);
    return transfer(file, length, false,
                    [&](uint32_t n, uint32_t done) { return ::read(file.fd, p + done, n); });
}

int32_t file_write(SysFile& file, const void* buffer, uint32_t length) {
    const char* p = static_cast<const char*>(buffer);
    return transfer(file, length, true,
                    [&](uint32_t n, uint32_t done) { return ::write(file.fd, p + done, n); });
}

int32_t file_read_at(SysFile& file, uint64_t offset, void* buffer, uint32_t length) {
    if (file.fd >= 0 && !offset_fits(offset, length)) return sys_fail(SYS_ERR_INVALID_PARAMETER);
    char* p = static_cast<char*>(buffer);
    return transfer(file, length, false, [&](uint32_t n, uint32_t done) {
        return ::pread(file.fd, p + done, n, off_t(offset + done));
    });
}

int32_t file_write_at(SysFile& file, uint64_t offset, const void* buffer, uint32_t length) {
    if (file.fd >= 0 && !offset_fits(offset, length)) return sys_fail(SYS_ERR_INVALID_PARAMETER);
    const char* p = static_cast<const char*>(buffer);
    return transfer(file, length, true, [&](uint32_t n, uint32_t done) {
        return ::pwrite(file.fd, p + done, n, off_t(offset + done));
    });
}

int file_append(SysFile& file, const void* buffer, uint32_t length) {
    // A stream (a pipe, a terminal) has no end to move to: it is written on.
    if (file.fd >= 0 && !file.appending && lseek(file.fd, 0, SEEK_END) < 0 && errno != ESPIPE)
        return sys_fail_errno();
    return file_write(file, buffer, length) < 0 ? -1 : 0;
}

int file_set_appending(SysFile& file) {
    if (file.fd < 0) return sys_fail(SYS_ERR_INVALID_HANDLE);
    int flags = fcntl(file.fd, F_GETFL);
    if (flags < 0 || fcntl(file.fd, F_SETFL, flags | O_APPEND) != 0) return sys_fail_errno();
    file.appending = true;
    return 0;
}

int64_t file_seek(SysFile& file, int64_t offset, int origin) {
    if (file.fd < 0) return sys_fail(SYS_ERR_INVALID_HANDLE);
    int whence = origin == FILE_SEEK_SET   ? SEEK_SET
                 : origin == FILE_SEEK_CUR ? SEEK_CUR
                 : origin == FILE_SEEK_END ? SEEK_END
                                           : -1;
    if (whence < 0) return sys_fail(SYS_ERR_INVALID_PARAMETER);
    off_t pos = lseek(file.fd, off_t(offset), whence);
    if (pos < 0) return sys_fail_errno();
    return int64_t(pos);
}

int64_t file_tell(SysFile& file) {
    return file_seek(file, 0, FILE_SEEK_CUR);
}

int64_t file_size(SysFile& file) {
    if (file.fd < 0) return sys_fail(SYS_ERR_INVALID_HANDLE);
    struct stat st;
    if (fstat(file.fd, &st) != 0) return sys_fail_errno();
    return int64_t(st.st_size);
}

int file_is_regular(SysFile& file) {
    if (file.fd < 0) return sys_fail(SYS_ERR_INVALID_HANDLE);
    struct stat st;
    if (fstat(file.fd, &st) != 0) return sys_fail_errno();
    return S_ISREG(st.st_mode) ? 1 : 0;
}

int file_set_size(SysFile& file, uint64_t size) {
    if (file.fd < 0) return sys_fail(SYS_ERR_INVALID_HANDLE);
    if (size > uint64_t(INT64_MAX)) return sys_fail(SYS_ERR_INVALID_PARAMETER);
    int r;
    do {
        r = ftruncate(file.fd, off_t(size));
    } while (r != 0 && errno == EINTR);
    if (r != 0) return sys_fail_errno(nullptr, true);
    return 0;
}

int file_commit(SysFile& file) {
    if (file.fd < 0) return sys_fail(SYS_ERR_INVALID_HANDLE);
    // Devices and pipes (a log on /dev/null) have nothing to make durable.
    if (fsync(file.fd) != 0 && errno != EINVAL && errno != EROFS)
        return sys_fail_errno(nullptr, true);
    return 0;
}

int file_commit_bytes(SysFile& file) {
    if (file.fd < 0) return sys_fail(SYS_ERR_INVALID_HANDLE);
    if (fdatasync(file.fd) != 0 && errno != EINVAL && errno != EROFS)
        return sys_fail_errno(nullptr, true);
    return 0;
}

int file_start_writeback(SysFile& file) {
    if (file.fd < 0) return sys_fail(SYS_ERR_INVALID_HANDLE);
    // Devices and pipes have no pages to write out.
    if (sync_file_range(file.fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0 && errno != ESPIPE &&
        errno != EINVAL)
        return sys_fail_errno();
    return 0;
}

int file_close(SysFile& file) {
    if (file.fd < 0) return 0;
    int fd = std::exchange(file.fd, -1);
    file.appending = false;
    if (::close(fd) != 0 && errno != EINTR) return sys_fail_errno(nullptr, true);
    return 0;
}

int file_info(SysFile& file, FindData& info) {
    if (file.fd < 0) return sys_fail(SYS_ERR_INVALID_HANDLE);
    struct stat st;
    if (fstat(file.fd, &st) != 0) return sys_fail_errno();
    fill_entry(st, "", info);
    return 0;
}

int file_identity(SysFile& file, FileIdentity& out) {
    if (file.fd < 0) return sys_fail(SYS_ERR_INVALID_HANDLE);
    struct stat st;
    if (fstat(file.fd, &st) != 0) return sys_fail_errno();
    fill_identity(st, out);
    return 0;
}

int file_version(SysFile& file, FileVersion& out) {
    if (file.fd < 0) return sys_fail(SYS_ERR_INVALID_HANDLE);
    // The clock first: a change between the two readings gives a change
    // time at or after it, and the version is not settled.
    struct timespec clock {};
    if (clock_gettime(CLOCK_REALTIME_COARSE, &clock) != 0) clock = {};
    struct stat st;
    if (fstat(file.fd, &st) != 0) return sys_fail_errno();
    out.device = uint64_t(st.st_dev);
    out.inode = uint64_t(st.st_ino);
    out.size = int64_t(st.st_size);
    out.modified_sec = int64_t(st.st_mtim.tv_sec);
    out.modified_nsec = int64_t(st.st_mtim.tv_nsec);
    out.changed_sec = int64_t(st.st_ctim.tv_sec);
    out.changed_nsec = int64_t(st.st_ctim.tv_nsec);
    struct statfs fs;
    out.settled = (st.st_ctim.tv_sec < clock.tv_sec ||
                   (st.st_ctim.tv_sec == clock.tv_sec && st.st_ctim.tv_nsec < clock.tv_nsec)) &&
                  st.st_ctim.tv_nsec % 1000000 != 0 && fstatfs(file.fd, &fs) == 0 &&
                  local_file_system_type(static_cast<unsigned long>(fs.f_type));
    return 0;
}

bool file_version_unchanged(const FileVersion& then, const FileVersion& now) {
    return then.settled && then.size >= 0 && then.device == now.device && then.inode == now.inode &&
           then.size == now.size && then.modified_sec == now.modified_sec &&
           then.modified_nsec == now.modified_nsec && then.changed_sec == now.changed_sec &&
           then.changed_nsec == now.changed_nsec;
}

bool file_unchanged_since(SysFile& file, const FileVersion& then) {
    FileVersion now;
    return file_version(file, now) == 0 && file_version_unchanged(then, now);
}

bool file_at_unchanged_since(const char* path, const FileVersion& then) {
    SysFile file;
    if (!path || !path[0] ||
        file_open(file, path, FILE_READ, FILE_DENY_NONE, FILE_OPEN_EXISTING) != 0)
        return false;
    const bool same = file_unchanged_since(file, then);
    file_close(file);
    return same;
}

int file_identity(const char* path, FileIdentity& out) {
    if (bad_path(path)) return -1;
    // A name there as written needs no search.
    struct stat st;
    if (stat(path, &st) == 0) {
        fill_identity(st, out);
        return 0;
    }
    std::string real;
    if (!resolve_existing(path, real)) return -1;
    if (stat(real.c_str(), &st) != 0) return sys_fail_errno(real.c_str());
    fill_identity(st, out);
    return 0;
}

int file_set_time(SysFile& file, uint16_t date, uint16_t time) {
    if (file.fd < 0) return sys_fail(SYS_ERR_INVALID_HANDLE);
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    if (!unpack_time(date, time, times[1])) return sys_fail(SYS_ERR_INVALID_PARAMETER);
    if (futimens(file.fd, times) != 0) return sys_fail_errno();
    return 0;
}

// ------------------------------------------------------- directory searches

struct FindState {
    std::string dir; // with a trailing slash, or empty for the current directory
    std::vector<std::string> names;
    size_t next = 0;
    uint16_t mask = 0;
};

FindData::~FindData() {
    file_find_close(*this);
}

FindData::FindData(FindData&& other) noexcept {
    *this = std::move(other);
}

FindData& FindData::operator=(FindData&& other) noexcept {
    if (this != &other) {
        file_find_close(*this);
        handle = other.handle;
        creation_date = other.creation_date;
        creation_time = other.creation_time;
        access_date = other.access_date;
        access_time = other.access_time;
        write_date = other.write_date;
        write_time = other.write_time;
        size = other.size;
        alloc_size = other.alloc_size;
        attributes = other.attributes;
        name_length = other.name_length;
        std::memcpy(name, other.name, sizeof name);
        identity = other.identity;
        state = std::exchange(other.state, nullptr);
        other.handle = FIND_HANDLE_NEW;
    }
    return *this;
}

void file_find_close(FindData& find) {
    delete find.state;
    find.state = nullptr;
    find.handle = FIND_HANDLE_NEW;
}

int file_find_next(FindData& find) {
    FindState* s = find.state;
    if (s == nullptr) {
        last_error = SYS_ERR_INVALID_HANDLE;
        return last_error;
    }
    while (s->next < s->names.size()) {
        const std::string& name = s->names[s->next++];
        std::string full = s->dir + name;
        struct stat st;
        if (stat(full.c_str(), &st) != 0) continue; // gone, or a dangling link
        if (!entry_wanted(st, name.c_str(), s->mask)) continue;
        fill_entry(st, name.c_str(), find);
        return 0;
    }
    last_error = SYS_ERR_NO_MORE_FILES;
    return last_error;
}

int file_find_first(const char* pattern, uint16_t mask, FindData& find) {
    file_find_close(find);
    if (bad_path(pattern)) return last_error;
    const char* name_pat = last_component(pattern);
    std::string dir(pattern, size_t(name_pat - pattern));
    if (*name_pat == '\0') {
        last_error = SYS_ERR_FILE_NOT_FOUND;
        return last_error;
    }

    auto* s = new FindState;
    s->mask = mask;
    if (!has_wildcards(name_pat)) {
        // One name: look it up directly, without reading the directory.
        std::string real;
        int rc = path_resolve(pattern, real);
        if (rc != 0) {
            delete s;
            last_error = uint16_t(rc);
            return rc;
        }
        const char* found = last_component(real.c_str());
        s->dir.assign(real.c_str(), size_t(found - real.c_str()));
        s->names.emplace_back(found);
    } else {
        if (!dir.empty()) {
            std::string real;
            if (path_resolve(dir.c_str(), real) != 0) {
                delete s;
                last_error = SYS_ERR_PATH_NOT_FOUND;
                return last_error;
            }
            s->dir = real;
            if (s->dir.back() != '/') s->dir += '/';
        }
        DIR* d = opendir(s->dir.empty() ? "." : s->dir.c_str());
        if (d == nullptr) {
            int err = errno;
            delete s;
            last_error = err == ENOENT ? SYS_ERR_PATH_NOT_FOUND : sys_map_errno(err);
            return last_error;
        }
        while (struct dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            if (pattern_match(name_pat, e->d_name)) s->names.emplace_back(e->d_name);
        }
        closedir(d);
        std::sort(s->names.begin(), s->names.end());
    }
    find.state = s;
    find.handle = 1;
    int rc = file_find_next(find);
    if (rc != 0) {
        file_find_close(find);
        if (!has_wildcards(name_pat)) rc = SYS_ERR_FILE_NOT_FOUND;
        last_error = uint16_t(rc);
    }
    return rc;
}

void file_forget_listings() {
    dir_forget_watches();
}

int file_list_names(const char* dir, std::vector<std::string>& names) {
    if (file_list_names_unordered(dir, names) != 0) return last_error;
    std::sort(names.begin(), names.end());
    return 0;
}

int file_list_names_unordered(const char* dir, std::vector<std::string>& names) {
    names.clear();
    if (bad_path(dir)) return last_error;
    std::string real;
    if (*dir != '\0' && path_resolve(dir, real) != 0) {
        last_error = SYS_ERR_PATH_NOT_FOUND;
        return last_error;
    }
    if (dir_read_names(real, names) != 0) {
        int err = errno;
        names.clear();
        last_error = err == ENOENT || err == ENOTDIR ? SYS_ERR_PATH_NOT_FOUND : sys_map_errno(err);
        return last_error;
    }
    return 0;
}

int file_find_entry(const char* dir, const char* name, uint16_t mask, FindData& find) {
    file_find_close(find);
    // The directory as a search resolves it, without regard to case.
    std::string real;
    if (*dir != '\0' && path_resolve(dir, real) != 0) real = dir;
    std::string full = real.empty() ? std::string(name) : real + "/" + name;
    struct stat st;
    if (stat(full.c_str(), &st) != 0 || !entry_wanted(st, name, mask)) {
        last_error = SYS_ERR_NO_MORE_FILES;
        return last_error;
    }
    fill_entry(st, name, find);
    return 0;
}

int file_stat(const char* path, FindData& find) {
    file_find_close(find);
    if (bad_path(path)) return last_error;
    std::string p(path);
    bool want_dir = false;
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
        want_dir = true;
    }
    if (p == "/") {
        struct stat st;
        if (stat("/", &st) != 0) {
            sys_fail_errno();
            return last_error;
        }
        fill_entry(st, "", find);
        return 0;
    }
    const char* name = last_component(p.c_str());
    if (has_wildcards(name)) {
        last_error = SYS_ERR_FILE_NOT_FOUND;
        return last_error;
    }
    // A name there as written is that entry: no search is needed.
    struct stat st;
    if (stat(p.c_str(), &st) == 0 && entry_wanted(st, name, FIND_ALL)) {
        if (want_dir && !S_ISDIR(st.st_mode)) {
            last_error = SYS_ERR_PATH_NOT_FOUND;
            return last_error;
        }
        fill_entry(st, name, find);
        return 0;
    }
    int rc = file_find_first(p.c_str(), FIND_ALL, find);
    file_find_close(find);
    if (rc == 0 && want_dir && (find.attributes & ATTR_DIRECTORY) == 0) {
        last_error = SYS_ERR_PATH_NOT_FOUND;
        return last_error;
    }
    return rc;
}

// ------------------------------------------------------- whole-file actions

namespace {

// Copies the data of `in` (of `total` bytes) to `out`: the kernel's copy
// call where it works, else reads and writes. With a progress callback the
// data goes in pieces, each one reported.
int copy_data(int in, int out, uint64_t total, FileCopyProgress progress) {
    bool kernel = true;
    uint64_t copied = 0;
    size_t piece = progress ? FILE_COPY_PIECE : size_t(1) << 30;
    for (;;) {
        if (kernel) {
            ssize_t n = copy_file_range(in, nullptr, out, nullptr, piece, 0);
            if (n > 0) {
                copied += uint64_t(n);
                if (progress) progress(copied, total);
                continue;
            }
            if (n == 0) return 0;
            if (errno == EINTR) continue;
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                errno == EPERM) {
                kernel = false;
                continue;
            }
            return sys_fail_errno(nullptr, true);
        }
        char buffer[65536];
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sys_fail_errno();
        }
        if (n == 0) return 0;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buffer + done, size_t(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return sys_fail_errno(nullptr, true);
            }
            if (w == 0) return sys_fail(SYS_ERR_DISK_FULL);
            done += w;
        }
        copied += uint64_t(n);
        if (progress) progress(copied, total);
    }
}

// Makes the entries of directory `dir` durable. A directory that cannot be
// opened or synced leaves its entries to the system's own writing.
void sync_dir(const std::string& dir) {
    int fd = open_fd(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    fsync(fd);
    ::close(fd);
}

// Gives the file `from` the new name `to` without ever replacing a file
// that has it: a rename that refuses to replace, or where the file system
// has none, a second name and then the old one goes. 0 or -1 (last_error).
int rename_noreplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return sys_fail_errno(to.c_str());
    if (link(from.c_str(), to.c_str()) != 0) return sys_fail_errno(to.c_str());
    if (unlink(from.c_str()) != 0) {
        sys_fail_errno(from.c_str());
        uint16_t first = last_error;
        unlink(to.c_str());
        last_error = first;
        return -1;
    }
    return 0;
}

// Reads up to `length` bytes, fewer only at the end of the file; the count
// or -1.
ssize_t read_full(int fd, char* buffer, size_t length) {
    size_t got = 0;
    while (got < length) {
        ssize_t n = ::read(fd, buffer + got, length - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += size_t(n);
    }
    return ssize_t(got);
}

// The name a copy of `name` is written under before it takes that name:
// hidden (so no search of this program lists it) and marked with the
// process, so that two runs never share one.
std::string hidden_name(const char* name) {
    std::string base = name;
    if (base.size() > 200) base.resize(200); // the whole stays a valid name
    return "." + base + ".tote-" + std::to_string(getpid());
}

// That name beside the target.
std::string copy_temporary(const std::string& target) {
    return dir_of(target) + "/" + hidden_name(last_component(target.c_str()));
}

// Creates the hidden name `hidden` of a copy (relative to the directory open
// as `dir_fd`, or AT_FDCWD); the descriptor or -1 (errno).
int create_hidden(int dir_fd, const std::string& hidden) {
    int out;
    do {
        out = openat(dir_fd, hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                     0600);
    } while (out < 0 && errno == EINTR);
    if (out < 0 && errno == EEXIST) {
        // Only a killed earlier run of a process with this number made it.
        unlinkat(dir_fd, hidden.c_str(), 0);
        do {
            out = openat(dir_fd, hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                         0600);
        } while (out < 0 && errno == EINTR);
    }
    return out;
}

// Copies the data of the file open as `in` (whose fstat is `st`) into `out`
// and gives the copy the source's mode and times. False, with last_error,
// when any of it fails.
bool copy_contents(int in, int out, const struct stat& st, FileCopyProgress progress) {
    bool ok = copy_data(in, out, uint64_t(st.st_size), progress) == 0;
    if (ok && fchmod(out, st.st_mode & 0777) != 0) ok = sys_fail_errno() == 0;
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (ok && futimens(out, times) != 0) ok = sys_fail_errno() == 0;
    return ok;
}

// Closes the copy without a name of `stage`, which then goes.
void close_unnamed(FileCopyStage& stage);

// Opens a file to copy from: by its name as written when that is there,
// else as the search finds it without regard to case. Only an ordinary
// file is copied (anything else: access denied). The descriptor, blocking,
// with `st` filled; or -1 with last_error set.
int open_copy_source(const char* source, struct stat& st) {
    if (bad_path(source)) return -1;
    int in = open_fd(source, O_RDONLY | O_NONBLOCK);
    if (in < 0) {
        std::string src;
        if (!resolve_existing(source, src)) return -1;
        in = open_fd(src.c_str(), O_RDONLY | O_NONBLOCK);
        if (in < 0) return sys_fail_errno(src.c_str());
    }
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return sys_fail(SYS_ERR_ACCESS_DENIED);
    }
    fcntl(in, F_SETFL, fcntl(in, F_GETFL) & ~O_NONBLOCK);
    return in;
}
} // namespace

int file_copy_stage(const char* source, const char* target, FileCopyStage& stage,
                    FileCopyProgress progress) {
    stage = FileCopyStage{};
    if (bad_path(target)) return -1;
    struct stat st;
    int in = open_copy_source(source, st);
    if (in < 0) return -1;

    std::string dst;
    int rc = path_resolve(target, dst);
    if (rc != SYS_ERR_FILE_NOT_FOUND) {
        ::close(in);
        return sys_fail(rc == 0 ? SYS_ERR_FILE_EXISTS : uint16_t(rc));
    }
    // The data goes to a temporary name first and the finished, durable file
    // then takes the target's name: a run killed half-way never leaves a cut
    // file under a name the mailer would send.
    std::string tmp = copy_temporary(dst);
    int out = create_hidden(AT_FDCWD, tmp);
    if (out < 0) {
        sys_fail_errno(dst.c_str(), true);
        ::close(in);
        return -1;
    }

    bool ok = copy_contents(in, out, st, progress);
    ::close(in);
    if (::close(out) != 0 && ok) ok = sys_fail_errno(nullptr, true) == 0;
    if (!ok) {
        uint16_t first = last_error;
        ::unlink(tmp.c_str());
        last_error = first;
        return -1;
    }
    stage.temporary = tmp;
    stage.target = dst;
    stage.size = uint64_t(st.st_size);
    return 0;
}

int file_copy_commit_data(const FileCopyStage& stage) {
    if (stage.fd >= 0) return fsync(stage.fd) == 0 ? 0 : sys_fail_errno(nullptr, true);
    int fd = open_fd(stage.temporary.c_str(), O_RDONLY);
    if (fd < 0) return sys_fail_errno(stage.temporary.c_str(), true);
    bool ok = fsync(fd) == 0 || sys_fail_errno(nullptr, true) == 0;
    ::close(fd);
    return ok ? 0 : -1;
}

int dir_commit_all(const char* path) {
    std::string real;
    if (!resolve_existing(path, real)) return -1;
    int fd = open_fd(real.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return sys_fail_errno(real.c_str(), true);
    bool ok = syncfs(fd) == 0 || sys_fail_errno(nullptr, true) == 0;
    ::close(fd);
    return ok ? 0 : -1;
}

int file_copy_finish(FileCopyStage& stage) {
    if (stage.temporary.empty()) return sys_fail(SYS_ERR_INVALID_PARAMETER);
    // The target may have come into being, in any case, meanwhile. Its
    // directory is known by its name on disk already: only the last name is
    // looked up (in the directory named as path_resolve names it, so that
    // both find the same watched list of names).
    std::string again;
    struct stat st;
    int now = lstat(stage.target.c_str(), &st) == 0
                  ? 1
                  : dir_find_folded(dir_of(stage.target) + "/",
                                    last_component(stage.target.c_str()), again);
    bool ok = true;
    if (now != 0) {
        sys_fail(now > 0 ? SYS_ERR_FILE_EXISTS : SYS_ERR_PATH_NOT_FOUND);
        ok = false;
    }
    if (ok) ok = rename_noreplace(stage.temporary, stage.target) == 0;
    if (!ok) {
        uint16_t first = last_error;
        ::unlink(stage.temporary.c_str());
        last_error = first;
    }
    stage.temporary.clear();
    return ok ? 0 : -1;
}

void file_copy_abandon(FileCopyStage& stage) {
    if (!stage.temporary.empty()) {
        uint16_t error = last_error;
        ::unlink(stage.temporary.c_str());
        last_error = error;
    }
    stage.temporary.clear();
    close_unnamed(stage);
}

// ------------------------------------------------ copies into one directory

namespace {

// Whether copies may be written without a name: cleared for the rest of the
// run once the file system refuses to make them or to name them.
bool unnamed_usable = true;
// Whether a copy without a name is named through its descriptor alone (a
// privilege); else through its name under /proc.
bool name_by_descriptor = true;
// Copies without a name held open, and how many may be: the rest of the
// descriptors are left to the program.
int unnamed_open = 0;
int unnamed_most = -1;

bool may_hold_unnamed() {
    return unnamed_usable && unnamed_open < unnamed_most;
}

// Half of the descriptors the process may open, as the limit is now.
int unnamed_limit() {
    struct rlimit limit;
    rlim_t soft = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 256;
    return int(std::min<rlim_t>(soft / 2, 4096));
}

// Copies of at least this size have their data written out as soon as
// they are made.
constexpr off_t EARLY_WRITE_SIZE = 64 * 1024;

// Whether `name` is one entry's name: a copy into a CopyDir is made by name
// in it.
bool plain_name(const char* name) {
    return *name != '\0' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
           std::strlen(name) <= 255;
}

// The directory part of a target as written ("/" for the root).
std::string written_dir(const char* target) {
    const char* name = last_component(target);
    std::string dir(target, size_t(name - target));
    if (dir.size() > 1) dir.pop_back();
    return dir;
}

int copy_dir_open(const std::string& given, CopyDir& dir) {
    copy_dir_close(dir);
    dir.given = given;
    if (given.empty() || path_resolve(given.c_str(), dir.real) != 0) return -1;
    dir.fd = open_fd(dir.real.c_str(), O_RDONLY | O_DIRECTORY);
    struct stat st {};
    if (dir.fd >= 0 && fstat(dir.fd, &st) != 0) {
        ::close(dir.fd);
        dir.fd = -1;
    }
    if (dir.fd < 0) return -1;
    dir.device = uint64_t(st.st_dev);
    dir.inode = uint64_t(st.st_ino);
    unnamed_most = unnamed_limit();
    return 0;
}

// dir_find_folded in the open directory.
int find_in(const CopyDir& dir, const char* name) {
    struct stat st {};
    st.st_dev = dev_t(dir.device);
    st.st_ino = ino_t(dir.inode);
    std::string found;
    return dir_find_folded_in(dir.real, dir.fd, st, name, found);
}

std::string in_dir(const CopyDir& dir, const char* name) {
    return dir.real == "/" ? "/" + std::string(name) : dir.real + "/" + name;
}

// Gives the copy open as `fd` the name `name` in the directory, never
// replacing a file. 0, or -1 with errno.
int name_unnamed(const CopyDir& dir, int fd, const char* name) {
    if (name_by_descriptor) {
        if (linkat(fd, "", dir.fd, name, AT_EMPTY_PATH) == 0) return 0;
        if (errno != ENOENT) return -1;
        name_by_descriptor = false; // refused without the privilege
    }
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, proc, dir.fd, name, AT_SYMLINK_FOLLOW);
}

// Where a copy without a name cannot be given one, its data goes under the
// hidden name, durable there, and from it to the target's name. 0 or -1
// with last_error.
int name_through_hidden(const CopyDir& dir, FileCopyStage& stage, const char* name) {
    struct stat st;
    if (fstat(stage.fd, &st) != 0 || lseek(stage.fd, 0, SEEK_SET) != 0) return sys_fail_errno();
    std::string hidden = hidden_name(name);
    int out = create_hidden(dir.fd, hidden);
    if (out < 0) return sys_fail_errno(stage.target.c_str(), true);
    bool ok = copy_contents(stage.fd, out, st, nullptr);
    if (ok && fsync(out) != 0) ok = sys_fail_errno(nullptr, true) == 0;
    if (::close(out) != 0 && ok) ok = sys_fail_errno(nullptr, true) == 0;
    if (ok) ok = rename_noreplace(in_dir(dir, hidden.c_str()), stage.target) == 0;
    if (!ok) {
        uint16_t first = last_error;
        unlinkat(dir.fd, hidden.c_str(), 0);
        last_error = first;
    }
    return ok ? 0 : -1;
}

void close_unnamed(FileCopyStage& stage) {
    if (stage.fd < 0) return;
    ::close(stage.fd);
    stage.fd = -1;
    --unnamed_open;
}

} // namespace

int file_copy_stage_in(CopyDir& dir, const char* source, const char* target, FileCopyStage& stage,
                       FileCopyProgress progress) {
    stage = FileCopyStage{};
    // A copy may take long: the console shows what was reported before it.
    sys_stdout_flush();
    if (bad_path(target) || bad_path(source)) return -1;
    const char* name = last_component(target);
    std::string given = written_dir(target);
    // Opened by the first copy into it; a copy elsewhere goes by path.
    if (plain_name(name) && dir.fd < 0 && dir.given.empty()) copy_dir_open(given, dir);
    if (!plain_name(name) || dir.fd < 0 || dir.given != given)
        return file_copy_stage(source, target, stage, progress);

    struct stat st;
    int in = open_copy_source(source, st);
    if (in < 0) return -1;

    std::string dst = in_dir(dir, name);
    int there = find_in(dir, name);
    if (there != 0) {
        ::close(in);
        return sys_fail(there > 0 ? SYS_ERR_FILE_EXISTS : SYS_ERR_PATH_NOT_FOUND);
    }
    // Without a name, where the file system allows; else under the hidden
    // name. Either way nothing has the target's name before the copy is
    // whole and durable.
    int out = -1;
    if (may_hold_unnamed()) {
        do {
            out = openat(dir.fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        } while (out < 0 && errno == EINTR);
        if (out < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
            unnamed_usable = false;
        else if (out < 0 && errno != EMFILE && errno != ENFILE) {
            sys_fail_errno(dst.c_str(), true);
            ::close(in);
            return -1;
        }
    }
    std::string hidden;
    if (out < 0) {
        hidden = hidden_name(name);
        out = create_hidden(dir.fd, hidden);
        if (out < 0) {
            sys_fail_errno(dst.c_str(), true);
            ::close(in);
            return -1;
        }
    } else {
        ++unnamed_open;
        stage.fd = out;
    }

    bool ok = copy_contents(in, out, st, progress);
    ::close(in);
    // The writing of a large copy's data starts now, so that the disk works
    // while the next copies are made rather than all at the batch's flush.
    if (ok && st.st_size >= EARLY_WRITE_SIZE) sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (stage.fd < 0 && ::close(out) != 0 && ok) ok = sys_fail_errno(nullptr, true) == 0;
    if (!ok) {
        uint16_t first = last_error;
        if (stage.fd >= 0)
            close_unnamed(stage);
        else
            unlinkat(dir.fd, hidden.c_str(), 0);
        last_error = first;
        return -1;
    }
    if (!hidden.empty()) stage.temporary = in_dir(dir, hidden.c_str());
    stage.dir_fd = dir.fd;
    stage.target = dst;
    stage.size = uint64_t(st.st_size);
    return 0;
}

int file_copy_finish_in(CopyDir& dir, FileCopyStage& stage) {
    if (stage.dir_fd < 0 || stage.dir_fd != dir.fd) return file_copy_finish(stage);
    const char* name = last_component(stage.target.c_str());
    // The target may have come into being, in any case, meanwhile.
    int now = find_in(dir, name);
    bool ok = true;
    if (now != 0) {
        sys_fail(now > 0 ? SYS_ERR_FILE_EXISTS : SYS_ERR_PATH_NOT_FOUND);
        ok = false;
    } else if (stage.fd >= 0) {
        if (name_unnamed(dir, stage.fd, name) != 0) {
            int err = errno;
            if (err == EEXIST || err == ENOSPC || err == EDQUOT || err == EIO || err == EROFS) {
                errno = err;
                ok = sys_fail_errno(stage.target.c_str(), true) == 0;
            } else {
                // Copies here cannot be named from their descriptor: from
                // now on they are written under their hidden names.
                unnamed_usable = false;
                ok = name_through_hidden(dir, stage, name) == 0;
            }
        }
    } else {
        ok = rename_noreplace(stage.temporary, stage.target) == 0;
    }
    if (!ok && !stage.temporary.empty()) {
        uint16_t first = last_error;
        ::unlink(stage.temporary.c_str());
        last_error = first;
    }
    stage.temporary.clear();
    close_unnamed(stage);
    return ok ? 0 : -1;
}

int copy_dir_commit_all(const CopyDir& dir, const char* path) {
    if (dir.fd < 0) return dir_commit_all(path);
    return syncfs(dir.fd) == 0 ? 0 : sys_fail_errno(nullptr, true);
}

int copy_dir_commit(const CopyDir& dir, const char* path) {
    if (dir.fd < 0) return dir_commit(path);
    fsync(dir.fd);
    return 0;
}

void copy_dir_close(CopyDir& dir) {
    if (dir.fd >= 0) ::close(dir.fd);
    dir = CopyDir{};
}

int file_copy(const char* source, const char* target, bool sync_name, FileCopyProgress progress) {
    FileCopyStage stage;
    if (file_copy_stage(source, target, stage, progress) != 0) return -1;
    if (file_copy_commit_data(stage) != 0) {
        file_copy_abandon(stage);
        return -1;
    }
    // The name is made durable too before the copy counts as made, since
    // the caller may delete the source next, on another file system; a
    // caller making many copies may sync their directory once instead. The
    // directory is opened first, so that only the sync stands between the
    // new name and success.
    int dir = sync_name ? open_fd(dir_of(stage.target).c_str(), O_RDONLY | O_DIRECTORY) : -1;
    int rc = file_copy_finish(stage);
    if (rc == 0 && dir >= 0) fsync(dir);
    if (dir >= 0) ::close(dir);
    return rc;
}

int file_same_bytes(const char* a, const char* b) {
    std::string ra, rb;
    if (!resolve_existing(a, ra) || !resolve_existing(b, rb)) return -1;
    int fa = open_fd(ra.c_str(), O_RDONLY | O_NONBLOCK);
    if (fa < 0) return sys_fail_errno(ra.c_str());
    int fb = open_fd(rb.c_str(), O_RDONLY | O_NONBLOCK);
    if (fb < 0) {
        sys_fail_errno(rb.c_str());
        ::close(fa);
        return -1;
    }
    int result = -1;
    struct stat sa, sb;
    if (fstat(fa, &sa) != 0 || fstat(fb, &sb) != 0) {
        sys_fail_errno();
    } else if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode)) {
        result = 0;
    } else if (sa.st_size != sb.st_size) {
        result = 0;
    } else {
        // Read in pieces of both, so that memory stays bounded whatever the
        // size; the first difference ends the comparison.
        std::vector<char> one(65536), two(65536);
        for (;;) {
            ssize_t na = read_full(fa, one.data(), one.size());
            ssize_t nb = na < 0 ? -1 : read_full(fb, two.data(), two.size());
            if (na < 0 || nb < 0) {
                result = sys_fail_errno();
                break;
            }
            if (na != nb || std::memcmp(one.data(), two.data(), size_t(na)) != 0) {
                result = 0;
                break;
            }
            if (na == 0) {
                result = 1;
                break;
            }
        }
    }
    ::close(fa);
    ::close(fb);
    return result;
}

int file_same_entry(const char* a, const char* b) {
    std::string ra, rb;
    if (!resolve_existing(a, ra) || !resolve_existing(b, rb)) return -1;
    struct stat sa, sb;
    if (lstat(ra.c_str(), &sa) != 0) return sys_fail_errno(ra.c_str());
    if (lstat(rb.c_str(), &sb) != 0) return sys_fail_errno(rb.c_str());
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino ? 1 : 0;
}

int file_name_count(const char* path) {
    std::string real;
    if (!resolve_existing(path, real)) return -1;
    struct stat st;
    if (lstat(real.c_str(), &st) != 0) return sys_fail_errno(real.c_str());
    return int(std::min<nlink_t>(st.st_nlink, 0x7FFFFFFF));
}

int file_copy_temporary_owner(const char* name, std::string& target_name) {
    // ".<name>.tote-<digits>", as copy_temporary makes it.
    static const char mark[] = ".tote-";
    size_t length = std::strlen(name);
    if (length < 2 || name[0] != '.') return -1;
    const char* at = nullptr;
    for (const char* p = std::strstr(name + 1, mark); p; p = std::strstr(p + 1, mark))
        at = p;
    if (!at || at == name + 1) return -1;
    const char* digits = at + sizeof mark - 1;
    if (*digits == '\0' || std::strlen(digits) > 9) return -1;
    long pid = 0;
    for (const char* p = digits; *p; ++p) {
        if (*p < '0' || *p > '9') return -1;
        pid = pid * 10 + (*p - '0');
    }
    if (pid <= 0) return -1;
    target_name.assign(name + 1, size_t(at - (name + 1)));
    return int(pid);
}

int dir_commit(const char* path) {
    std::string real;
    if (!resolve_existing(path, real)) return -1;
    sync_dir(real);
    return 0;
}

int dir_commit_with_file(const char* path, SysFile& file) {
    std::string real;
    if (!resolve_existing(path, real)) return -1;
    int fd = open_fd(real.c_str(), O_RDONLY | O_DIRECTORY);
    struct stat dir_st, file_st;
    if (fd >= 0 && file.fd >= 0 && fstat(fd, &dir_st) == 0 && fstat(file.fd, &file_st) == 0 &&
        dir_st.st_dev == file_st.st_dev && syncfs(fd) == 0) {
        ::close(fd);
        return 0;
    }
    // Another file system, or no flush of it as a whole: each on its own (a
    // directory that cannot be synced is left to the system).
    if (fd >= 0) {
        fsync(fd);
        ::close(fd);
    }
    return file_commit(file);
}

int file_move(const char* old_path, const char* new_path) {
    std::string from, to, existing;
    if (!resolve_existing(old_path, from) || !rename_target(new_path, to, existing)) return -1;
    // Only a change of case of the same entry may go ahead.
    if (!existing.empty() && (existing != from || to == from)) return sys_fail(SYS_ERR_FILE_EXISTS);
    return rename_noreplace(from, to);
}

int file_link(const char* old_path, const char* new_path) {
    std::string from, to, existing;
    if (!resolve_existing(old_path, from) || !rename_target(new_path, to, existing)) return -1;
    if (!existing.empty()) return sys_fail(SYS_ERR_FILE_EXISTS);
    if (link(from.c_str(), to.c_str()) != 0) return sys_fail_errno(to.c_str());
    return 0;
}

int file_replace(const char* old_path, const char* new_path) {
    std::string from, to, existing;
    if (!resolve_existing(old_path, from) || !rename_target(new_path, to, existing)) return -1;
    if (rename(from.c_str(), to.c_str()) != 0) return sys_fail_errno(to.c_str());
    return 0;
}

int file_delete(const char* path) {
    if (bad_path(path)) return -1;
    // A name there as written goes at once; any other is looked for.
    if (unlink(path) == 0) return 0;
    std::string real;
    if (!resolve_existing(path, real)) return -1;
    if (unlink(real.c_str()) != 0) return sys_fail_errno(real.c_str());
    return 0;
}

int dir_make(const char* path) {
    if (bad_path(path)) return -1;
    std::string real;
    int rc = path_resolve(path, real);
    if (rc == 0) return sys_fail(SYS_ERR_FILE_EXISTS);
    if (rc != SYS_ERR_FILE_NOT_FOUND) return sys_fail(uint16_t(rc));
    if (mkdir(real.c_str(), 0777) != 0) return sys_fail_errno(real.c_str(), true);
    return 0;
}

int dir_can_create_in(const char* path) {
    std::string real;
    if (!resolve_existing(path, real)) return -1;
    if (access(real.c_str(), W_OK | X_OK) != 0) return sys_fail_errno(real.c_str(), true);
    return 0;
}

int file_attributes(const char* path) {
    std::string real;
    if (!resolve_existing(path, real)) return -1;
    struct stat st;
    if (stat(real.c_str(), &st) != 0) return sys_fail_errno(real.c_str());
    uint16_t attr = mode_attributes(st.st_mode);
    if (last_component(real.c_str())[0] == '.') attr |= ATTR_HIDDEN;
    return attr;
}

int file_set_readonly(const char* path, bool readonly) {
    std::string real;
    if (!resolve_existing(path, real)) return -1;
    struct stat st;
    if (stat(real.c_str(), &st) != 0) return sys_fail_errno(real.c_str());
    mode_t mode = readonly ? (st.st_mode & 07777 & ~mode_t(0222)) : (st.st_mode & 07777) | 0200;
    if (chmod(real.c_str(), mode) != 0) return sys_fail_errno(real.c_str());
    return 0;
}

int file_set_write_time(const char* path, uint16_t date, uint16_t time) {
    std::string real;
    if (!resolve_existing(path, real)) return -1;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    if (!unpack_time(date, time, times[1])) return sys_fail(SYS_ERR_INVALID_PARAMETER);
    if (utimensat(AT_FDCWD, real.c_str(), times, 0) != 0) return sys_fail_errno(real.c_str());
    return 0;
}

int file_try_lock_whole(SysFile& file) {
    if (file.fd < 0) return sys_fail(SYS_ERR_INVALID_HANDLE);
    int r;
    do {
        r = flock(file.fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r == 0) return 0;
    return sys_fail(errno == EWOULDBLOCK ? SYS_ERR_SHARING_VIOLATION : sys_map_errno(errno));
}

bool file_is_at(SysFile& file, const char* path) {
    std::string real;
    struct stat open_st, path_st;
    return file.fd >= 0 && path_resolve(path, real) == 0 && fstat(file.fd, &open_st) == 0 &&
           stat(real.c_str(), &path_st) == 0 && open_st.st_dev == path_st.st_dev &&
           open_st.st_ino == path_st.st_ino;
}

namespace {

// Writes all bytes to fd; false on a failure.
bool write_fd_all(int fd, const char* data, uint32_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= uint32_t(n);
    }
    return true;
}

} // namespace

int file_create_whole(const char* path, const void* data, uint32_t length) {
    if (bad_path(path)) return -1;
    std::string real;
    int rc = path_resolve(path, real);
    if (rc == 0) return sys_fail(SYS_ERR_FILE_EXISTS);
    if (rc == SYS_ERR_PATH_NOT_FOUND) return sys_fail(uint16_t(rc));
    const char* bytes = static_cast<const char*>(data);
    int fd = open_fd(dir_of(real).c_str(), O_TMPFILE | O_WRONLY);
    if (fd >= 0) {
        bool written = write_fd_all(fd, bytes, length);
        char proc[64];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        int linked =
            written ? linkat(AT_FDCWD, proc, AT_FDCWD, real.c_str(), AT_SYMLINK_FOLLOW) : -1;
        int err = errno;
        ::close(fd);
        if (linked == 0) return 0;
        if (written && err == EEXIST) return sys_fail(SYS_ERR_FILE_EXISTS);
        if (written && err != ENOENT && err != EXDEV && err != EPERM && err != EOPNOTSUPP)
            return sys_fail(sys_map_errno_path(err, real.c_str(), true));
    }
    // No unnamed file here (or no /proc to name it through): created
    // exclusively, then written.
    fd = open_fd(real.c_str(), O_WRONLY | O_CREAT | O_EXCL);
    if (fd < 0) return sys_fail_errno(real.c_str(), true);
    write_fd_all(fd, bytes, length);
    ::close(fd);
    return 0;
}
