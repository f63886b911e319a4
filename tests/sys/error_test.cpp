/*
 * Pins the numbers and texts of the error codes: code to text, errno to code, and errno with a
 * path to code. The text of code 31 is taken from the global last_error, so the tests of it set
 * that variable before each call. Codes without a text of their own are written into one shared
 * buffer, which the next such call overwrites.
 */
#include "sys/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

// Code 31 has no row here because its text depends on last_error.
TEST(SysErrorText, TableRows) {
    struct Row {
        uint16_t code;
        const char* text;
    } rows[] = {
        {1, "invalid system call"},
        {2, "file not found"},
        {3, "path not found"},
        {5, "access denied"},
        {20, "unknown unit ID"},
        {21, "drive not ready"},
        {32, "sharing violation"},
        {35, "no FCB unavailable"},
        {36, "share buffer overflow"},
        {50, "unsupported net request"},
        {65, "access denied"},
        {72, "redirection is paused"},
        {80, "file exists"},
        {82, "cannot mkdir"},
        {83, "critical error"},
        {87, "invalid parameter"},
        {88, "network data fault"},
        {255, "file corrupted"},
        {112, "disk full"},
    };
    for (const Row& row : rows)
        EXPECT_STREQ(sys_error_text(row.code), row.text) << row.code;
}

TEST(SysErrorText, CodesWithoutRowUseTheFallback) {
    // Many of these lie next to a code that has a row, such as 81 between 80 and 82. 256 and 258
    // would turn into 0 and 2 if the code were cut to eight bits, and 65535 is the largest a
    // uint16_t holds.
    for (uint16_t code : {13, 14, 37, 49, 73, 79, 81, 89, 110, 111, 113, 254, 256, 258, 65535})
        EXPECT_EQ(std::string(sys_error_text(code)), "unknown error " + std::to_string(code));
}

TEST(SysErrorText, ZeroIsEmpty) {
    EXPECT_STREQ(sys_error_text(0), "");
}

TEST(SysErrorText, GeneralFailureStandsForTheLastError) {
    last_error = 32;
    EXPECT_STREQ(sys_error_text(31), "sharing violation");
    // last_error may itself be 31; the text must then come straight out instead of being looked up
    // through last_error again. 140 shows that the borrowed code can also take the fallback.
    last_error = 31;
    EXPECT_STREQ(sys_error_text(31), "general failure");
    last_error = 0;
    EXPECT_STREQ(sys_error_text(31), "");
    last_error = 140;
    EXPECT_STREQ(sys_error_text(31), "unknown error 140");
}

TEST(SysErrorText, FallbackBufferIsOverwritten) {
    const char* first = sys_error_text(13);
    EXPECT_STREQ(first, "unknown error 13");
    const char* second = sys_error_text(258);
    // Both calls return the same buffer, so a caller who needs a fallback text past the next one
    // must copy it.
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "unknown error 258");
    EXPECT_STREQ(sys_error_text(2), "file not found");
    EXPECT_STREQ(first, "unknown error 258"); // a table row leaves the buffer alone
}

// The `writing` flag decides between two codes for one errno: EIO is 29 when writing and 30 when
// reading. EFBIG, ESPIPE and 0 come out as the general code 31.
TEST(SysErrno, MappingTable) {
    struct Row {
        int err;
        bool writing;
        uint16_t code;
    } rows[] = {
        {ENOENT, false, 2},   {ENOTDIR, false, 3}, {ELOOP, false, 3},      {ENAMETOOLONG, false, 3},
        {EMFILE, false, 4},   {ENFILE, false, 4},  {EACCES, false, 5},     {EPERM, false, 5},
        {EISDIR, false, 5},   {EBADF, false, 6},   {ENOMEM, false, 8},     {EXDEV, false, 17},
        {EROFS, false, 19},   {EIO, true, 29},     {EIO, false, 30},       {EBUSY, false, 32},
        {ETXTBSY, false, 32}, {EEXIST, false, 80}, {ENOTEMPTY, false, 80}, {EINVAL, false, 87},
        {ENOSPC, true, 112},  {EDQUOT, true, 112}, {EFBIG, true, 31},      {ESPIPE, false, 31},
        {0, false, 31},
    };
    for (const Row& row : rows)
        EXPECT_EQ(sys_map_errno(row.err, row.writing), row.code) << "errno " << row.err;
}

TEST(SysErrno, MissingFileAgainstMissingDirectory) {
    // ENOENT alone does not tell a missing file from a missing directory, so the parent is looked
    // at: "/tmp" exists and gives 2, "/tmp/no-such-dir-tote" does not and gives 3. For a name
    // directly under the root the parent is "/", not an empty text. Other errnos keep their code
    // whatever the parent.
    EXPECT_EQ(sys_map_errno_path(ENOENT, "/tmp/no-such-file-tote"), 2);
    EXPECT_EQ(sys_map_errno_path(ENOENT, "/tmp/no-such-dir-tote/file"), 3);
    EXPECT_EQ(sys_map_errno_path(ENOENT, "/no-such-file-tote"), 2);
    EXPECT_EQ(sys_map_errno_path(EACCES, "/tmp/no-such-dir-tote/file"), 5);
}

} // namespace
