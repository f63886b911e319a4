// System error codes and their texts.
//
// Every failing file, directory or host call leaves a code in `last_error`,
// numbered as the program's error table (file not found 2, access denied 5,
// sharing violation 32, file exists 80, ...). Host errno values are mapped
// onto that numbering by sys_map_errno.
#pragma once

#include <cstdint>

// Codes the program tests for or reports.
constexpr uint16_t SYS_ERR_INVALID_FUNCTION = 1;
constexpr uint16_t SYS_ERR_FILE_NOT_FOUND = 2;
constexpr uint16_t SYS_ERR_PATH_NOT_FOUND = 3;
constexpr uint16_t SYS_ERR_TOO_MANY_OPEN = 4;
constexpr uint16_t SYS_ERR_ACCESS_DENIED = 5;
constexpr uint16_t SYS_ERR_INVALID_HANDLE = 6;
constexpr uint16_t SYS_ERR_NO_MEMORY = 8;
constexpr uint16_t SYS_ERR_INVALID_FORMAT = 11;
constexpr uint16_t SYS_ERR_NOT_SAME_DEVICE = 17;
constexpr uint16_t SYS_ERR_NO_MORE_FILES = 18;
constexpr uint16_t SYS_ERR_WRITE_PROTECT = 19;
constexpr uint16_t SYS_ERR_WRITE_FAULT = 29;
constexpr uint16_t SYS_ERR_READ_FAULT = 30;
constexpr uint16_t SYS_ERR_GENERAL_FAILURE = 31;
constexpr uint16_t SYS_ERR_SHARING_VIOLATION = 32;
constexpr uint16_t SYS_ERR_LOCK_VIOLATION = 33;
constexpr uint16_t SYS_ERR_FILE_EXISTS = 80;
constexpr uint16_t SYS_ERR_INVALID_PARAMETER = 87;
constexpr uint16_t SYS_ERR_DISK_FULL = 112;
constexpr uint16_t SYS_ERR_FILE_CORRUPT = 255;

// The code of the most recent failed system operation (0 when none yet).
extern uint16_t last_error;

// The text for an error code: 31 stands for `last_error`, 0 gives "", codes
// without a row give "unknown error N" in one buffer that the next such call
// overwrites.
const char* sys_error_text(uint16_t code);

// Maps an errno value onto the program's numbering. `writing` selects 29
// instead of 30 for EIO. ENOENT maps to 2; use sys_map_errno_path when the
// failing call named a path, to tell 2 from 3.
uint16_t sys_map_errno(int err, bool writing = false);

// As sys_map_errno, but ENOENT becomes 3 (path not found) when the directory
// that should hold `path` does not exist.
uint16_t sys_map_errno_path(int err, const char* path, bool writing = false);

// Sets last_error from errno (sys_map_errno_path) and returns -1, for the
// common "fail with the host's reason" exit of a sys function.
int sys_fail_errno(const char* path = nullptr, bool writing = false);

// Sets last_error to `code` and returns -1.
int sys_fail(uint16_t code);
