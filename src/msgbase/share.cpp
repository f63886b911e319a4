// Shared file access: byte-range locks with retries, reads and writes that
// wait out another process's lock, the deadline clock, whole-block transfers.
#include "msgbase/msgbase.h"

int16_t mb_lock_range(SysFile&, uint32_t, uint32_t) { return -1; }
int16_t mb_unlock_range(SysFile&, uint32_t, uint32_t) { return -1; }
int16_t mb_lock_wait(SysFile&, uint32_t, uint32_t, uint32_t) { return -1; }
int32_t mb_shared_read(SysFile&, void*, uint16_t, uint32_t) { return -1; }
int32_t mb_shared_write(SysFile&, const void*, uint16_t, uint32_t) { return -1; }
uint32_t mb_deadline(uint32_t ticks) { return ticks; }
int mb_expired(uint32_t) { return 1; }
int32_t mb_read_all(SysFile&, void*, uint32_t) { return -1; }
int32_t mb_read_all_start(SysFile&, void*, uint32_t) { return -1; }
int32_t mb_write_all(SysFile&, const void*, uint32_t) { return -1; }
int32_t mb_write_all_cut(SysFile&, const void*, uint32_t) { return -1; }
