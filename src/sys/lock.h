// Byte-range locks on open files.
#pragma once

#include <cstdint>

// One attempt to lock (lock = true) or unlock a byte range of an open file
// descriptor. The lock belongs to the open file, not the process, and excludes
// every other opener, including other programs' fcntl locks on the file.
// 0; else -1 with last_error set: 5 when the range is held elsewhere,
// 6 for a bad descriptor, 87 for an empty range.
int16_t sys_lock_range(int fd, uint32_t offset, uint32_t length, bool lock);
