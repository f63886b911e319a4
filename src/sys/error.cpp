/*
 * Turns failures of host calls into the program's own error numbers and those numbers into text. A
 * failing call passes through sys_fail_errno, which maps errno with sys_map_errno_path and
 * sys_map_errno, or through sys_fail with a ready code; both leave the result in last_error, the
 * state shared with sys_error_text. The mapping functions only return a code and store nothing, so
 * a caller using them directly must record it.
 */
#include "sys/error.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/stat.h>

// Nothing here sets it back to 0 after a success, so it tells something only once a call has
// reported failure.
uint16_t last_error = 0;

namespace {

struct ErrorText {
    // One byte is enough for the rows, whose highest code is 255.
    uint8_t code;
    const char* text;
};

// Searched from the top: where a code appears twice the first row wins.
const ErrorText SYS_ERROR_TEXTS[] = {
    {1, "invalid system call"},
    {2, "file not found"},
    {3, "path not found"},
    {4, "out of file handles"},
    {5, "access denied"},
    {6, "invalid file handle"},
    {7, "dos mcbs trashed"},
    {8, "insufficient memory"},
    {9, "invalid address"},
    {10, "environment trashed"},
    {11, "invalid format"},
    {12, "invalid file access"},
    {15, "invalid drive"},
    {16, "directory is current"},
    {17, "not same device"},
    {18, "no more files"},
    {19, "write protect error"},
    {21, "drive not ready"},
    {20, "unknown unit ID"},
    {22, "unknown command"},
    {23, "data crc error"},
    {24, "bad request buffer"},
    {25, "disk seek error"},
    {26, "unknown disk media"},
    {27, "sector not found"},
    {28, "out of paper"},
    {29, "write fault error"},
    {30, "read fault error"},
    {31, "general failure"},
    {32, "sharing violation"},
    {33, "locking violation"},
    {34, "invalid disk change"},
    {35, "no FCB unavailable"},
    {36, "share buffer overflow"},
    {50, "unsupported net request"},
    {51, "no response from remote"},
    {52, "dup name on network"},
    {53, "network name not found"},
    {54, "network busy"},
    {55, "no network device"},
    {56, "netbios command limit"},
    {57, "adapter hardware error"},
    {58, "incorrect network response"},
    {59, "unexpected network error"},
    {60, "incompatible remote adapter"},
    {61, "print queue full"},
    {62, "not enough spool space"},
    {63, "print file deleted"},
    {64, "network name deleted"},
    {65, "access denied"},
    {66, "incorrect net device type"},
    {67, "network name not found"},
    {68, "network name limit"},
    {69, "netbios session limit"},
    {70, "temporarily paused"},
    {71, "network request refused"},
    {72, "redirection is paused"},
    {80, "file exists"},
    {83, "critical error"},
    {255, "file corrupted"},
    {82, "cannot mkdir"},
    {83, "INT 24H fail"},
    {84, "too many redirections"},
    {85, "duplicate redirection"},
    {86, "invalid password"},
    {87, "invalid parameter"},
    {88, "network data fault"},
    {112, "disk full"},
};

// Static, so the returned pointer outlives the call. The longest text, "unknown error 65535",
// takes 20 bytes with its terminator.
char fallback_text[32];

} // namespace

const char* sys_error_text(uint16_t code) {
    // Replaced once only: if last_error is itself 31, the search goes on with 31 and finds
    // "general failure"; if it is 0, the text is empty.
    if (code == SYS_ERR_GENERAL_FAILURE) code = last_error;
    if (code == 0) return "";
    if (code <= 255) {
        // Code 83 gives "critical error", as that row stands above "INT 24H fail"; 81 has no row
        // and falls through to the numbered text.
        for (const ErrorText& row : SYS_ERROR_TEXTS)
            if (row.code == code) return row.text;
    }
    std::snprintf(fallback_text, sizeof fallback_text, "unknown error %u", unsigned(code));
    return fallback_text;
}

uint16_t sys_map_errno(int err, bool writing) {
    switch (err) {
    case ENOENT:
        return SYS_ERR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
        return SYS_ERR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
        return SYS_ERR_TOO_MANY_OPEN;
    case EACCES:
    case EPERM:
    // Opening a directory for writing fails with EISDIR; file_open gives the same code when it
    // finds a directory open for reading.
    case EISDIR:
        return SYS_ERR_ACCESS_DENIED;
    case EBADF:
        return SYS_ERR_INVALID_HANDLE;
    case ENOMEM:
        return SYS_ERR_NO_MEMORY;
    case EXDEV:
        return SYS_ERR_NOT_SAME_DEVICE;
    case EROFS:
        return SYS_ERR_WRITE_PROTECT;
    case EIO:
        return writing ? SYS_ERR_WRITE_FAULT : SYS_ERR_READ_FAULT;
    case EBUSY:
    case ETXTBSY:
        return SYS_ERR_SHARING_VIOLATION;
    case EEXIST:
    case ENOTEMPTY:
        return SYS_ERR_FILE_EXISTS;
    case EINVAL:
        return SYS_ERR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT:
        return SYS_ERR_DISK_FULL;
    default:
        return SYS_ERR_GENERAL_FAILURE;
    }
}

uint16_t sys_map_errno_path(int err, const char* path, bool writing) {
    if (err != ENOENT || path == nullptr) return sys_map_errno(err, writing);
    std::string dir(path);
    // Trailing slashes go first, so that "a/b/" is checked for its parent "a" and not for "a/b"
    // itself; a lone "/" is kept.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    size_t slash = dir.rfind('/');
    // A bare name lies in the current directory, which is not checked.
    if (slash == std::string::npos) return SYS_ERR_FILE_NOT_FOUND;
    // For "/x" the slash is at 0 and one character is kept, giving "/" rather than an empty path.
    dir.resize(slash == 0 ? 1 : slash);
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return SYS_ERR_FILE_NOT_FOUND;
    return SYS_ERR_PATH_NOT_FOUND;
}

int sys_fail_errno(const char* path, bool writing) {
    // Taken before the mapping, whose stat can change errno. For the same reason callers use this
    // before closing or unlinking anything.
    int err = errno;
    last_error = sys_map_errno_path(err, path, writing);
    return -1;
}

int sys_fail(uint16_t code) {
    last_error = code;
    return -1;
}
