// The Squish back-end. So far only the area's data file is looked for; a
// base found there is not yet read (the open fails with error 1).
#include "msgbase/squish.h"

#include <cstring>

#include "msgbase/backend.h"
#include "msgbase/msgbase.h"
#include "sys/error.h"
#include "sys/file.h"
#include "sys/path.h"

namespace {

// The data file of the base named by path (absolute, PATH_BUF_SIZE bytes):
// its extension replaced by SQD, or .SQD added. 0, or -1 with last_error 1
// when the name would be too long or the path is the root.
int data_file_name(char* full) {
    if (std::strcmp(full, "/") == 0) return sys_fail(SYS_ERR_INVALID_FUNCTION);
    size_t n = std::strlen(full);
    char* name = std::strrchr(full, '/');
    char* dot = std::strrchr(name ? name : full, '.');
    if (dot)
        dot[1] = 0;
    else if (n + 1 < PATH_BUF_SIZE)
        std::strcat(full, ".");
    if (std::strlen(full) + 3 > PATH_MAX_CHARS) return sys_fail(SYS_ERR_INVALID_FUNCTION);
    std::strcat(full, "SQD");
    return 0;
}

int16_t open_area(MsgArea&, const char* path) {
    char full[PATH_BUF_SIZE];
    if (path_full(full, path) != 0) return sys_fail(SYS_ERR_PATH_NOT_FOUND);
    if (data_file_name(full) != 0) return -1;
    FindData info;
    if (file_stat(full, info) != 0) return sys_fail(SYS_ERR_FILE_NOT_FOUND);
    // A directory of that name is no data file; a data file is not read yet.
    return sys_fail(SYS_ERR_INVALID_FUNCTION);
}

int16_t scan_area(MsgArea&, RecordList*) {
    return -1;
}

int16_t fail_open_msg(MsgHandle&, const MsgLocator&) {
    return -1;
}

int16_t fail_handle(MsgHandle&) {
    return -1;
}

int16_t fail_delete(MsgArea&, const MsgLocator&) {
    return -1;
}

int16_t fail_area(MsgArea&) {
    return -1;
}

} // namespace

const MbBackend SQUISH_BACKEND = {
    .open_area = open_area,
    .close_area = nullptr,
    .scan_area = scan_area,
    .list_area = fail_area,
    .lock_base = [](MsgArea&, int) -> int16_t { return -1; },
    .load_index = fail_area,
    .unload_index = nullptr,
    .save_index = fail_area,
    .open_toidx = nullptr,
    .close_toidx = nullptr,
    .end_update = nullptr,
    .init_msg = nullptr,
    .open_msg = fail_open_msg,
    .read_text = fail_handle,
    .close_msg = nullptr,
    .create_msg = fail_handle,
    .reopen_msg = fail_handle,
    .store_header = nullptr,
    .write_header = fail_handle,
    .write_open = nullptr,
    .write_close = nullptr,
    .after_write = nullptr,
    .delete_msg = fail_delete,
    .update_index = nullptr,
    .mark_toidx = nullptr,
};
