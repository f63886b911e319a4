// line_read: the meaningful lines of a text file and their line numbers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "sys/file.h"
#include "temp_dir.h"

namespace {

// One delivered line with the counter as it stood after the call. The defaulted comparison lets
// whole vectors be checked at once.
struct Line {
    std::string text;
    unsigned number;
    bool operator==(const Line&) const = default;
};

// Googletest uses this to print a failed comparison as text and number instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Line& l) {
    return os << "{\"" << l.text << "\", " << l.number << "}";
}

class LineReadTest : public TempDirTest {
  protected:
    LineReadTest() : TempDirTest("tote-lineread") {}
    void SetUp() override { path_ = temp_.path("lines.ctl"); }

    void write(const std::string& content) {
        // The stream closes when the function returns, so the content is on disk before a test
        // opens the file.
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << content;
    }

    // Every line line_read delivers with buffer size `size`.
    std::vector<Line> read_all(const std::string& content, int size = 255) {
        write(content);
        SysFile file;
        EXPECT_EQ(file_open(file, path_.c_str(), FILE_READ, FILE_DENY_NONE, FILE_OPEN_EXISTING), 0);
        std::vector<Line> lines;
        std::vector<char> buffer(static_cast<size_t>(size) + 1);
        uint16_t counter = 0;
        // The bound turns a reader that never reports the end into a failed comparison instead of
        // an endless loop.
        for (int guard = 0; guard < 100; ++guard) {
            int n = line_read(file, buffer.data(), size, counter);
            if (n < 0) break;
            EXPECT_EQ(static_cast<size_t>(n), std::strlen(buffer.data()));
            // The counter is taken after the call, when line_read has already moved it on to the
            // line just delivered, past the blank lines and comments before it.
            lines.push_back({buffer.data(), counter});
        }
        return lines;
    }

    std::string path_;
};

struct Case {
    const char* name;
    std::string content;
    int size;
    std::vector<Line> expected;
};

// The number counts pieces when a line is too long for the buffer, so it can run ahead of the line
// ends in the file.
TEST_F(LineReadTest, DeliversMeaningfulLinesWithPhysicalLineNumbers) {
    // With size 8 a piece holds at most 7 characters, so 16 letters arrive as 7, 7 and 2 and the
    // next line is number 4. With size 4, x and six blanks take three pieces; the two that hold
    // only blanks are skipped but counted, which makes k number 4 as well.
    const Case cases[] = {
        {"empty file", "", 255, {}},
        {"blanks and tabs trimmed, inner tabs become spaces",
         "  Address\t2:280/1  \t\n\tMode\t Static\n",
         255,
         {{"Address 2:280/1", 1}, {"Mode  Static", 2}}},
        {"blank and comment lines skipped but counted",
         "\n; a comment\n   \t \n\nLog x ; note\n;\n",
         255,
         {{"Log x", 5}}},
        {"last line without line end", "a\nb", 255, {{"a", 1}, {"b", 2}}},
        {"CR, LF and CR LF all end a line",
         "a\r\nb\rc\nd\r\n",
         255,
         {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}},
        {"escaped semicolon stays, its backslash goes",
         "Outpath Msg c:\\a\\;b\n",
         255,
         {{"Outpath Msg c:\\a;b", 1}}},
        {"two escaped semicolons", "x\\;y\\;z ; cut\n", 255, {{"x;y;z", 1}}},
        {"semicolon after two backslashes ends the text",
         "Outpath Msg c:\\a\\\\;b\n",
         255,
         {{"Outpath Msg c:\\a\\\\", 1}}},
        {"semicolon at the start is a comment", ";\\;x\ny\n", 255, {{"y", 2}}},
        {"^Z ends the line", "ab\x1a cd\nef\n", 255, {{"ab", 1}, {"ef", 2}}},
        {"^Z at the start of a line ends the file", "a\n\x1a\nb\n", 255, {{"a", 1}}},
        {"^Z after blanks leaves a blank line", "a\n  \x1a\nb\n", 255, {{"a", 1}, {"b", 3}}},
        {"over-long line in pieces, each counted",
         "abcdefghijklmnop\nk\n",
         8,
         {{"abcdefg", 1}, {"hijklmn", 2}, {"op", 3}, {"k", 4}}},
        {"a line that just fits keeps its line end",
         "abcdefg\nk\r\nabcdefg\r\nz",
         8,
         {{"abcdefg", 1}, {"k", 2}, {"abcdefg", 3}, {"z", 4}}},
        {"a line end at the end of a piece is its own",
         "abcdef\n\nx\r\r\ny\n",
         8,
         {{"abcdef", 1}, {"x", 3}, {"y", 5}}},
        {"pieces of blanks are skipped", "x      \nk\n", 4, {{"x", 1}, {"k", 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_all(c.content, c.size), c.expected);
    }
}

// The file position must match the text consumed, so a reader that fetches ahead has to seek back.
TEST_F(LineReadTest, LeavesTheFileJustAfterTheLineRead) {
    write("first\r\nsecond\n");
    SysFile file;
    ASSERT_EQ(file_open(file, path_.c_str(), FILE_READ, FILE_DENY_NONE, FILE_OPEN_EXISTING), 0);
    char buffer[256];
    uint16_t counter = 0;
    ASSERT_EQ(line_read(file, buffer, 255, counter), 5);
    // Five letters plus CR LF make 7 bytes; the returned length leaves the line end out. Six
    // letters plus LF then lead to 14.
    EXPECT_EQ(file_tell(file), 7);
    ASSERT_EQ(line_read(file, buffer, 255, counter), 6);
    EXPECT_EQ(file_tell(file), 14);
    EXPECT_EQ(line_read(file, buffer, 255, counter), -1);
    // The failed call at the end of the file does not advance the counter.
    EXPECT_EQ(counter, 2);
}

} // namespace
