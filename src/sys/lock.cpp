#include "sys/lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "sys/error.h"

int16_t sys_lock_range(int fd, uint32_t offset, uint32_t length, bool lock) {
    if (length == 0) {
        // fcntl would read a zero length as "to the end of the file".
        sys_fail(SYS_ERR_INVALID_PARAMETER);
        return -1;
    }
    struct flock fl {};
    fl.l_type = lock ? F_WRLCK : F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    fl.l_pid = 0; // required for open file description locks
    int rc;
    do {
        rc = fcntl(fd, F_OFD_SETLK, &fl);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return 0;
    if (errno == EAGAIN || errno == EACCES)
        sys_fail(SYS_ERR_ACCESS_DENIED); // held by another opener
    else
        sys_fail(sys_map_errno(errno));
    return -1;
}
