// Emptying a file by its name without writing through links, and the
// identity of a file on disk.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sys/error.h"
#include "sys/file.h"
#include "sys/host.h"
#include "sys/path.h"

namespace {

int open_fd(const std::string& path, int flags, mode_t mode = 0666) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Takes a shared lock as an open for writing that denies no one does: 0, or
// -1 (32) while another program holds the file denying writers.
int share_lock(int fd) {
    int r;
    do {
        r = flock(fd, LOCK_SH | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r == 0) return 0;
    return sys_fail(errno == EWOULDBLOCK ? SYS_ERR_SHARING_VIOLATION : sys_map_errno(errno));
}

// Cuts the only name of an ordinary file to length 0. `fd` is open for
// reading and writing.
int truncate_open(int fd, const struct stat& st) {
    if ((st.st_mode & 0222) == 0) return sys_fail(SYS_ERR_ACCESS_DENIED);
    if (share_lock(fd) != 0) return -1;
    int r;
    do {
        r = ftruncate(fd, 0);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return sys_fail_errno(nullptr, true);
    return 0;
}

// Puts a new empty file under the name `real` (a symbolic link, or one name
// of a file that has several): made beside it under a hidden name with the
// permissions and owner of the file it named, then renamed over it. The file
// the name led to keeps its data under its other names.
// The hidden name beside `real` that replace_with_empty makes its new file
// under, without the process id that ends it.
std::string temporary_prefix(const std::string& real) {
    size_t slash = real.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : real.substr(0, slash);
    std::string name = slash == std::string::npos ? real : real.substr(slash + 1);
    if (name.size() > 200) name.resize(200); // the whole stays a valid name
    return (dir == "/" ? "" : dir) + "/." + name + ".tote-";
}

int replace_with_empty(const std::string& real) {
    struct stat target;
    bool known = ::stat(real.c_str(), &target) == 0;
    if (known && S_ISDIR(target.st_mode)) return sys_fail(SYS_ERR_ACCESS_DENIED);
    if (known && (target.st_mode & 0222) == 0) return sys_fail(SYS_ERR_ACCESS_DENIED);
    if (known) {
        int fd = open_fd(real, O_RDONLY | O_NONBLOCK);
        if (fd >= 0) {
            int held = share_lock(fd);
            ::close(fd);
            if (held != 0) return -1;
        }
    }

    std::string temp = temporary_prefix(real) + std::to_string(getpid());
    int fd = open_fd(temp, O_WRONLY | O_CREAT | O_EXCL);
    if (fd < 0 && errno == EEXIST) {
        // Only a killed earlier run of a process with this number made it.
        ::unlink(temp.c_str());
        fd = open_fd(temp, O_WRONLY | O_CREAT | O_EXCL);
    }
    if (fd < 0) return sys_fail_errno(real.c_str(), true);
    bool ok = true;
    if (known) {
        // Only root may give the file away; anyone else's new file is its own.
        if (geteuid() == 0 && fchown(fd, target.st_uid, target.st_gid) != 0) ok = false;
        if (ok && fchmod(fd, target.st_mode & 07777) != 0) ok = false;
        if (!ok) sys_fail_errno(nullptr, true);
    }
    if (ok && fsync(fd) != 0) ok = sys_fail_errno(nullptr, true) == 0;
    if (::close(fd) != 0 && ok) ok = sys_fail_errno(nullptr, true) == 0;
    if (ok && ::rename(temp.c_str(), real.c_str()) != 0) ok = sys_fail_errno(real.c_str()) == 0;
    if (!ok) {
        uint16_t error = last_error;
        ::unlink(temp.c_str());
        last_error = error;
        return -1;
    }
    return 0;
}

} // namespace

int file_truncate_name(const char* path) {
    if (path == nullptr || *path == '\0' || std::strlen(path) > PATH_MAX_CHARS)
        return sys_fail(path == nullptr ? SYS_ERR_INVALID_PARAMETER : SYS_ERR_PATH_NOT_FOUND);
    std::string real;
    int rc = path_resolve(path, real);
    if (rc == SYS_ERR_FILE_NOT_FOUND) {
        // Nothing under the name: an empty file is made there.
        SysFile file;
        if (file_open(file, path, FILE_READ_WRITE, FILE_DENY_NONE, FILE_CREATE_TRUNCATE) != 0)
            return -1;
        return file_close(file);
    }
    if (rc != 0) return sys_fail(uint16_t(rc));

    // The last component is opened only when it is no symbolic link, so that
    // the file cut is the one under this name.
    int fd = open_fd(real, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP) return replace_with_empty(real);
        return sys_fail_errno(real.c_str(), true);
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        sys_fail_errno();
        ::close(fd);
        return -1;
    }
    int result;
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
        ::close(fd);
        return replace_with_empty(real);
    }
    result = truncate_open(fd, st);
    if (::close(fd) != 0 && result == 0) result = sys_fail_errno(nullptr, true);
    return result;
}

int file_truncate_leftovers(const char* path, std::vector<std::string>& removed) {
    std::string real;
    if (path == nullptr || path_resolve(path, real) != 0) return 0;
    std::string prefix = temporary_prefix(real);
    size_t slash = prefix.rfind('/');
    return file_remove_leftovers(prefix.substr(0, slash + 1).c_str(),
                                 prefix.substr(slash + 1).c_str(), removed);
}

int file_remove_leftovers(const char* dir, const char* prefix, std::vector<std::string>& removed) {
    std::string real;
    if (dir == nullptr || prefix == nullptr || path_resolve(dir, real) != 0) return 0;
    std::vector<std::string> names;
    if (file_list_names(real.c_str(), names) != 0) return 0;
    std::string shown = dir;
    if (!shown.empty() && shown.back() != '/') shown += '/';
    if (real.empty() || real.back() != '/') real += '/';
    const size_t start = std::strlen(prefix);
    int found = 0;
    for (const std::string& name : names) {
        if (name.size() <= start || name.size() > start + 10 ||
            name.compare(0, start, prefix) != 0 || name[start] == '0')
            continue;
        uint64_t pid = 0;
        bool digits = true;
        for (size_t i = start; i < name.size() && digits; ++i) {
            digits = name[i] >= '0' && name[i] <= '9';
            pid = pid * 10 + uint64_t(name[i] - '0');
        }
        if (!digits || !sys_other_process_gone(pid)) continue;
        std::string full = real + name;
        struct stat st;
        if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlink(full.c_str()) != 0) continue;
        removed.push_back(shown + name);
        ++found;
    }
    return found;
}

int file_write_durably(const char* path, const std::string& text) {
    if (path == nullptr || *path == '\0' || std::strlen(path) > PATH_MAX_CHARS)
        return sys_fail(SYS_ERR_PATH_NOT_FOUND);
    std::string temp = std::string(path) + ".tmp";
    int fd = open_fd(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    if (fd < 0) return sys_fail_errno(temp.c_str(), true);
    bool ok = true;
    for (size_t at = 0; ok && at < text.size();) {
        ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = sys_fail_errno(nullptr, true) == 0;
        else
            at += size_t(n);
    }
    if (ok && fsync(fd) != 0) ok = sys_fail_errno(nullptr, true) == 0;
    if (::close(fd) != 0 && ok) ok = sys_fail_errno(nullptr, true) == 0;
    if (ok && ::rename(temp.c_str(), path) != 0) ok = sys_fail_errno(path) == 0;
    if (!ok) {
        uint16_t error = last_error;
        ::unlink(temp.c_str());
        last_error = error;
        return -1;
    }
    std::string name = path;
    size_t slash = name.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    int dfd = open_fd(dir, O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        fsync(dfd);
        ::close(dfd);
    }
    return 0;
}

bool file_exists_as_named(const char* path) {
    struct stat st;
    return path != nullptr && ::lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

int path_real(const char* path, std::string& out) {
    char buffer[PATH_MAX];
    std::string real;
    if (path == nullptr || path_resolve(path, real) != 0) return sys_fail(SYS_ERR_PATH_NOT_FOUND);
    if (::realpath(real.c_str(), buffer) == nullptr) return sys_fail_errno(real.c_str());
    out = buffer;
    return 0;
}
