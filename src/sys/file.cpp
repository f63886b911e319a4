#include "sys/file.h"

#include "sys/error.h"

#include <unistd.h>
#include <utility>

SysFile::~SysFile() {
    if (fd >= 0) ::close(fd);
}

SysFile::SysFile(SysFile&& other) noexcept : fd(other.fd), created(other.created) {
    other.fd = -1;
}

SysFile& SysFile::operator=(SysFile&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        fd = std::exchange(other.fd, -1);
        created = other.created;
    }
    return *this;
}

int file_open(SysFile&, const char*, int, int, int) { return sys_fail(SYS_ERR_GENERAL_FAILURE); }
int32_t file_read(SysFile&, void*, uint32_t) { return sys_fail(SYS_ERR_GENERAL_FAILURE); }
int32_t file_write(SysFile&, const void*, uint32_t) { return sys_fail(SYS_ERR_GENERAL_FAILURE); }
int file_append(SysFile&, const void*, uint32_t) { return sys_fail(SYS_ERR_GENERAL_FAILURE); }
int64_t file_seek(SysFile&, int64_t, int) { return sys_fail(SYS_ERR_GENERAL_FAILURE); }
int64_t file_tell(SysFile&) { return sys_fail(SYS_ERR_GENERAL_FAILURE); }
int64_t file_size(SysFile&) { return sys_fail(SYS_ERR_GENERAL_FAILURE); }
int file_set_size(SysFile&, uint64_t) { return sys_fail(SYS_ERR_GENERAL_FAILURE); }
int file_commit(SysFile&) { return sys_fail(SYS_ERR_GENERAL_FAILURE); }
int file_close(SysFile& file) {
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
    return 0;
}
int file_info(SysFile&, FindData&) { return sys_fail(SYS_ERR_GENERAL_FAILURE); }
int file_set_time(SysFile&, uint16_t, uint16_t) { return sys_fail(SYS_ERR_GENERAL_FAILURE); }

FindData::~FindData() { file_find_close(*this); }
FindData::FindData(FindData&&) noexcept {}
FindData& FindData::operator=(FindData&&) noexcept { return *this; }

int file_find_first(const char*, uint16_t, FindData&) { return SYS_ERR_NO_MORE_FILES; }
int file_find_next(FindData&) { return SYS_ERR_NO_MORE_FILES; }
void file_find_close(FindData&) {}
int file_stat(const char*, FindData&) { return SYS_ERR_FILE_NOT_FOUND; }

int file_copy(const char*, const char*) { return sys_fail(SYS_ERR_GENERAL_FAILURE); }
int file_move(const char*, const char*) { return sys_fail(SYS_ERR_GENERAL_FAILURE); }
int file_delete(const char*) { return sys_fail(SYS_ERR_GENERAL_FAILURE); }
int dir_make(const char*) { return sys_fail(SYS_ERR_GENERAL_FAILURE); }
int file_attributes(const char*) { return sys_fail(SYS_ERR_GENERAL_FAILURE); }
int file_set_readonly(const char*, bool) { return sys_fail(SYS_ERR_GENERAL_FAILURE); }
int file_set_write_time(const char*, uint16_t, uint16_t) { return sys_fail(SYS_ERR_GENERAL_FAILURE); }
int path_resolve(const char* path, std::string& out) {
    out = path;
    return SYS_ERR_FILE_NOT_FOUND;
}
