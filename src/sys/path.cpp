#include "sys/path.h"

#include "sys/error.h"

#include <cstring>

int path_full(char*, const char*) { return -1; }

char* path_split(char* dest, const char* path) {
    std::strncpy(dest, path, PATH_MAX_CHARS);
    dest[PATH_MAX_CHARS] = '\0';
    return dest;
}

char* path_join(char* dest, const char*, const char*) {
    dest[0] = '\0';
    return dest;
}

void path_end_slash(char*) {}

int path_make_dirs(const char*) { return sys_fail(SYS_ERR_GENERAL_FAILURE); }
