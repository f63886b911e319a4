// Msg areas made in a temporary directory: listing, reading, writing,
// numbering, read-only files, deletion and broken files.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "container/memory.h"
#include "container/record_list.h"
#include "e2e/e2e_util.h"
#include "msgbase/msgbase.h"
#include "sys/error.h"

namespace {

using e2e::read_file;
using e2e::write_file;

// The fields of a stored Msg header, laid out here independently of the
// program's own codec.
struct StoredHeader {
    // Field sizes are 36, 36, 72 and 20 bytes. The default date is 19 characters, so one NUL is
    // left to end it.
    std::string from = "Sender", to = "SysOp", subject = "Hello", date = "22 Dec 26  13:40:00";
    uint16_t timesRead = 0, destNode = 1, origNode = 4, cost = 0, origNet = 123, destNet = 280;
    uint32_t written = 0x12345678, arrived = 0x9abcdef0;
    uint16_t replyTo = 0, attr = 0x0181, nextReply = 0;
};

// Writes the low byte first whatever the host's byte order: 0x0181 becomes 81 01. The string must
// already reach past `at + 1`, since nothing here grows it.
void put16(std::string& s, size_t at, uint16_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
}
// Low half first as well, so 0x12345678 is stored as 78 56 34 12.
void put32(std::string& s, size_t at, uint32_t v) {
    put16(s, at, static_cast<uint16_t>(v));
    put16(s, at + 2, static_cast<uint16_t>(v >> 16));
}
// The uint8_t casts matter where char is signed: without them a low byte of 0x81 would be
// sign-extended and the result would read 0xFF81 instead of 0x0181.
uint16_t get16(const std::string& s, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) |
                                 (static_cast<uint8_t>(s[at + 1]) << 8));
}

// Starts from 190 zero bytes and overwrites in place. Each replace swaps equal lengths, so the
// size stays 190 and short texts end in NULs. A text as long as its field gets no NUL, and a
// longer one would run into the next field.
std::string stored(const StoredHeader& h) {
    std::string s(190, '\0');
    s.replace(0, h.from.size(), h.from);
    s.replace(36, h.to.size(), h.to);
    s.replace(72, h.subject.size(), h.subject);
    s.replace(144, h.date.size(), h.date);
    put16(s, 164, h.timesRead);
    put16(s, 166, h.destNode);
    put16(s, 168, h.origNode);
    put16(s, 170, h.cost);
    put16(s, 172, h.origNet);
    put16(s, 174, h.destNet);
    put32(s, 176, h.written);
    put32(s, 180, h.arrived);
    put16(s, 184, h.replyTo);
    put16(s, 186, h.attr);
    put16(s, 188, h.nextReply);
    return s;
}

// A complete message file: header, text and its NUL.
std::string message(const StoredHeader& h, const std::string& text) {
    return stored(h) + text + std::string(1, '\0');
}

// The tests find messages by number alone, so the other members keep what MsgLocator gives them.
MsgLocator locator(uint16_t number) {
    MsgLocator loc;
    loc.number = number;
    return loc;
}

// Looks at the mode bits instead of trying to write, because root may write to a file without any
// write bits. A missing file gives false, the same as a writable one.
bool is_readonly(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
}

// Each test starts with an empty "netmail" directory and an area that is not open yet. That lets a
// test put files in place before open(), or check what the calls do on an area that was never
// opened.
class MsgArea_ : public e2e::TempDirTest {
  protected:
    void SetUp() override {
        e2e::TempDirTest::SetUp();
        dir = path("netmail");
        std::filesystem::create_directory(dir);
    }
    void TearDown() override {
        // Runs before the base class's teardown, and also for tests that never opened the area, so
        // closing has to accept an unopened one.
        mb_close_area(area);
        e2e::TempDirTest::TearDown();
    }
    std::string file(const std::string& name) const { return dir + "/" + name; }

    // A failed ASSERT leaves only this helper, not the test that called it, so the test's later
    // checks still run and may fail too.
    void open() { ASSERT_EQ(mb_open_area(area, dir.c_str()), 0); }

    // Scans anew on each call, so files added or removed since the last call show up. Then it
    // walks the list, with list_move filling loc each time, until the first non-zero result.
    // EXPECT is used because ASSERT cannot stand in a function that returns a value.
    std::vector<uint16_t> listed() {
        std::vector<uint16_t> numbers;
        EXPECT_EQ(mb_scan_area(area, nullptr), 0);
        MsgLocator loc;
        for (int rc = list_move(area.messages, &loc, LIST_FIRST); rc == 0;
             rc = list_move(area.messages, &loc, LIST_NEXT))
            numbers.push_back(loc.number);
        return numbers;
    }

    // Prepares h and opens message `number` into it (the caller closes h).
    int16_t open_msg(MsgHandle& h, uint16_t number) {
        // Initialising on each call lets a test use one MsgHandle for several messages in turn, as
        // long as it closes the handle in between.
        mb_init_msg(area, h);
        return mb_open_msg(h, locator(number));
    }

    // Opens and reads message `number` into h (which the caller closes).
    int16_t read(MsgHandle& h, uint16_t number) {
        // On an early return the handle stays as the failed step left it, and the caller must
        // still close it.
        int16_t rc = open_msg(h, number);
        if (rc != 0) return rc;
        rc = mb_read_text(h);
        if (rc != 0) return rc;
        // Comes after the text read: the points and flags that the tests expect in the header
        // stand in the text's control lines, not in the 190 stored bytes.
        mb_read_header(h);
        return 0;
    }

    // textLength counts the closing NUL, so expected strings in the tests carry an extra
    // std::string(1, '\0').
    std::string text_of(const MsgHandle& h) const {
        return std::string(h.header.text, h.header.textLength);
    }

    // Writes a new message with the given subject; its number, or 0.
    uint16_t write_new(const char* subject, uint32_t status = 0) {
        // The number is settled by mb_write_msg, not by mb_create_msg, so it is read after the
        // write and before the handle is closed. 0 can stand for failure because 0.msg is not
        // accepted as a message.
        MsgHandle h;
        mb_init_msg(area, h);
        EXPECT_EQ(mb_create_msg(h), 0);
        std::snprintf(h.header.subject, sizeof h.header.subject, "%s", subject);
        h.header.status = status;
        NodeAddress own{2, 280, 1, 0, NO_DOMAIN};
        h.header.orig = own;
        h.header.dest = NodeAddress{2, 280, 5, 0, NO_DOMAIN};
        // The last argument chooses the kind of write: 0 stores a new message under a free number,
        // 1 rewrites the message that was opened.
        int16_t rc = mb_write_msg(h, own, 0);
        uint16_t number = rc == 0 ? h.header.number : 0;
        mb_close_msg(h);
        return number;
    }

    // Kept without a trailing slash, so `dir + ".SQD"` names an entry beside the directory and not
    // one inside it.
    std::string dir;
    // Opens as a Msg area without further setting up, whereas a kind of 0 is refused. The empty
    // braces therefore do not leave the kind at zero.
    MsgArea area{};
    NodeAddress own{2, 280, 1, 0, NO_DOMAIN};
};

TEST_F(MsgArea_, OpenAreaChecksThePath) {
    struct Case {
        const char* name;
        std::string path;
        int16_t result;
    };
    write_file(path("plain"), "x");
    const Case cases[] = {
        {"directory", path("netmail"), 0},
        {"trailing slash", path("netmail") + "/", 0},
        {"backslashes", path("netmail") + "\\", 0},
        {"missing", path("nothing"), 2},
        {"a file", path("plain"), 1},
        {"root", "/", 0},
    };
    // Every case closes its area, also after a failed open, and must end with no open bit and no
    // path text.
    for (const Case& c : cases) {
        MsgArea a{};
        EXPECT_EQ(mb_open_area(a, c.path.c_str()), c.result) << c.name;
        EXPECT_EQ((a.openBits & MB_AREA_OPEN) != 0, c.result == 0) << c.name;
        if (c.result == 0) {
            // The path is kept as the caller spelled it, with the trailing slash or backslash
            // still there.
            EXPECT_STREQ(a.pathText, c.path.c_str()) << c.name;
        }
        mb_close_area(a);
        EXPECT_EQ(a.openBits & MB_AREA_OPEN, 0) << c.name;
        EXPECT_EQ(a.pathText, nullptr) << c.name;
    }
}

// The order is numeric: 2 comes before 10, though as text "10.msg" would sort first. Zero, a
// leading zero, letters after the digits, numbers above 65535 and other endings are dropped, while
// an upper-case ending is accepted.
TEST_F(MsgArea_, ListingIsSortedAndIgnoresOtherNames) {
    for (const char* name : {"10.msg", "2.msg", "0.msg", "readme.msg", "12a.msg", "3.MSG",
                             "012.msg", "100.msg", "70000.msg", "5.msg.bak", "4.txt", "65535.msg"})
        write_file(file(name), stored(StoredHeader{}));
    // The name fits, but a directory is not a message, so 7 must be absent below.
    std::filesystem::create_directory(file("7.msg"));
    open();
    EXPECT_EQ(listed(), (std::vector<uint16_t>{2, 3, 10, 100, 65535}));
    // A second listing starts afresh.
    std::filesystem::remove(file("10.msg"));
    // Listing again must replace the old list, not add to it: five entries become four once 10.msg
    // is gone.
    ASSERT_EQ(mb_list_area(area), 0);
    EXPECT_EQ(list_count(area.messages), 4u);
    EXPECT_EQ(listed(), (std::vector<uint16_t>{2, 3, 100, 65535}));
}

// Both names give number 5, and a list with 5 in it twice would make a walk through the area visit
// that message twice.
TEST_F(MsgArea_, NamesDifferingOnlyInCaseAreListedOnce) {
    write_file(file("5.msg"), stored(StoredHeader{}));
    write_file(file("5.MSG"), stored(StoredHeader{}));
    open();
    EXPECT_EQ(listed(), (std::vector<uint16_t>{5}));
}

// open() is left out on purpose. Both calls must fail before they create a list, so messages stays
// null.
TEST_F(MsgArea_, ListingNeedsAnOpenArea) {
    EXPECT_EQ(mb_scan_area(area, nullptr), -1);
    EXPECT_EQ(mb_list_area(area), -1);
    EXPECT_EQ(area.messages, nullptr);
}

TEST_F(MsgArea_, ReadsHeaderAndNormalisedText) {
    StoredHeader sh;
    std::string text = "\x01INTL 2:280/1 1:123/4\r\x01"
                       "FMPT 2\r\x01"
                       "FLAGS KFS\nHello\n\tthere\r\n";
    write_file(file("12.msg"), message(sh, text));
    open();
    MsgHandle h;
    ASSERT_EQ(read(h, 12), 0);
    EXPECT_EQ(h.header.number, 12);
    EXPECT_STREQ(h.header.fromName, "Sender");
    EXPECT_STREQ(h.header.toName, "SysOp");
    EXPECT_STREQ(h.header.subject, "Hello");
    EXPECT_STREQ(h.header.dateText, "22 Dec 26  13:40:00");
    EXPECT_EQ(h.header.attr, 0x0181);
    // The stored 32-bit stamp holds the date in its low half and the time in its high half, so
    // 0x12345678 gives date 0x5678 and time 0x1234.
    EXPECT_EQ(h.header.dateWritten.date, 0x5678);
    EXPECT_EQ(h.header.dateWritten.time, 0x1234);
    EXPECT_EQ(h.header.dateArrived.date, 0xdef0);
    EXPECT_EQ(h.header.origNet, 123);
    EXPECT_EQ(h.header.destNode, 1);
    // Addresses from the stored numbers and the control lines.
    EXPECT_EQ(h.header.orig.zone, 1);
    // Net and node are in the stored header too, but zone 1 is found only in the INTL line, which
    // names the destination first and the origin second. Point 2 comes from the FMPT line.
    EXPECT_EQ(h.header.orig.net, 123);
    EXPECT_EQ(h.header.orig.node, 4);
    EXPECT_EQ(h.header.orig.point, 2);
    EXPECT_EQ(h.header.dest.zone, 2);
    EXPECT_EQ(h.header.dest.net, 280);
    EXPECT_EQ(h.header.dest.node, 1);
    EXPECT_NE(h.header.status & MSG_NET, 0u);
    EXPECT_NE(h.header.status & MSG_KFS, 0u);
    // The file is writable and its FLAGS line has no LOK; either one would set this bit.
    EXPECT_EQ(h.header.status & MSG_LOK, 0u);
    // Line ends become a single CR, whether they were LF or CR LF, and the tab at the start of the
    // line becomes four spaces. The control lines stay in the text.
    EXPECT_EQ(text_of(h), std::string("\x01INTL 2:280/1 1:123/4\r\x01"
                                      "FMPT 2\r\x01"
                                      "FLAGS KFS\rHello\r    there\r") +
                              std::string(1, '\0'));
    mb_close_msg(h);
    // Closing clears the handle and drops its text, which is what lets later tests reuse a closed
    // handle.
    EXPECT_EQ(h.valid, 0);
    EXPECT_EQ(h.header.text, nullptr);
}

TEST_F(MsgArea_, RewriteRebuildsControlLinesAndCutsTheFile) {
    StoredHeader sh;
    // The 500 x's and their CR are the 501 bytes deleted below. The start is textLength - 1 - 501,
    // where the 1 keeps the closing NUL out of the cut.
    std::string tail = "Body line\r" + std::string(500, 'x') + "\r";
    write_file(file("3.msg"), message(sh, "\x01"
                                          "FLAGS KFS\r\x01INTL 2:280/1 1:123/4\r\x01"
                                          "FMPT 2\r" +
                                              tail));
    open();
    MsgHandle h;
    ASSERT_EQ(read(h, 3), 0);
    // Shorten the text and mark the message sent.
    text_delete(h.header, h.header.textLength - 1 - 501, 501);
    h.header.attr |= 0x0008;
    const uint32_t status_before = h.header.status;
    ASSERT_EQ(mb_write_msg(h, own, 1), 0);
    EXPECT_EQ(h.header.status, status_before);
    // A successful write already ends the handle's use of the file; closing it afterwards is still
    // required and must be harmless.
    EXPECT_EQ(h.valid, 0);
    mb_close_msg(h);

    std::string disk = read_file(file("3.msg"));
    // The control lines come back in a fixed order, FMPT, INTL, FLAGS, although the file had them
    // the other way round.
    std::string expected_text = std::string("\x01"
                                            "FMPT 2\r\x01INTL 2:280/1 1:123/4\r\x01"
                                            "FLAGS KFS\rBody line\r") +
                                std::string(1, '\0');
    // The exact size shows that the file was cut: 190 + 52 = 242 bytes. Without the cut the old
    // x's would still follow the new NUL.
    ASSERT_EQ(disk.size(), 190 + expected_text.size());
    EXPECT_EQ(disk.substr(190), expected_text);
    EXPECT_EQ(get16(disk, 186), 0x0181 | 0x0008);
    // The length is given because a string built from the literal alone would stop at the NUL,
    // which is part of the check.
    EXPECT_EQ(disk.substr(0, 7), std::string("Sender\0", 7));
    // Net 123 and node 4 belong to the sender. The `own` address passed to the write is 2:280/1
    // and must not replace them in a rewrite.
    EXPECT_EQ(get16(disk, 172), 123); // stored numbers from the addresses
    EXPECT_EQ(get16(disk, 174), 280);
    EXPECT_EQ(get16(disk, 166), 1);
    EXPECT_EQ(get16(disk, 168), 4);

    // Reading it back gives the same message.
    ASSERT_EQ(read(h, 3), 0);
    EXPECT_EQ(h.header.attr, 0x0189);
    EXPECT_EQ(h.header.orig.point, 2);
    EXPECT_NE(h.header.status & MSG_KFS, 0u);
    mb_close_msg(h);
}

TEST_F(MsgArea_, EmptyTextIsWrittenAsOneNul) {
    write_file(file("2.msg"), message(StoredHeader{}, "Some text\r"));
    open();
    MsgHandle h;
    ASSERT_EQ(read(h, 2), 0);
    // With MSG_NET still set the write would put control lines in front of the text, and the file
    // would be longer than 190 + 1 bytes.
    h.header.status &= ~MSG_NET; // no control lines
    // The handle owns its text, so the old buffer is freed before a new one takes its place;
    // mb_close_msg deals with the new one.
    text_free(h.header.text);
    h.header.text = text_alloc(1);
    h.header.text[0] = 0;
    h.header.textLength = 1;
    ASSERT_EQ(mb_write_msg(h, own, 1), 0);
    mb_close_msg(h);
    EXPECT_EQ(read_file(file("2.msg")).size(), 191u);
}

TEST_F(MsgArea_, ShortAndEmptyFiles) {
    // One byte short of a full header, the largest size that must still be refused.
    write_file(file("2.msg"), std::string(189, 'a'));
    write_file(file("3.msg"), stored(StoredHeader{}));
    write_file(file("4.msg"), "");
    open();
    MsgHandle h;
    EXPECT_EQ(open_msg(h, 2), 255);
    EXPECT_EQ(h.valid, 0);
    EXPECT_FALSE(h.msg.file.is_open());
    EXPECT_EQ(mb_read_text(h), -3); // nothing happens on an invalid handle
    mb_close_msg(h);
    EXPECT_EQ(open_msg(h, 4), 255);
    mb_close_msg(h);

    // A bare header is a valid message with no text: the reader supplies the NUL itself, hence a
    // length of 1.
    ASSERT_EQ(read(h, 3), 0);
    EXPECT_EQ(h.header.textLength, 1u);
    EXPECT_EQ(h.header.text[0], '\0');
    mb_close_msg(h);

    EXPECT_EQ(open_msg(h, 9), 2); // missing
    mb_close_msg(h);
}

TEST_F(MsgArea_, BrokenFilesNeverCrash) {
    // Text without its NUL, and a header whose texts fill their fields.
    StoredHeader sh;
    // Exactly as long as the field, so no NUL follows. The checks below compare by sizeof, since a
    // C string compare would run on into the next field.
    sh.from = std::string(36, 'F');
    sh.subject = std::string(72, 'S');
    write_file(file("2.msg"), stored(sh) + "no nul at the end");
    // What a rewrite killed before its cut leaves: the old tail after the NUL.
    write_file(file("5.msg"), message(StoredHeader{}, "New\r") + "old tail\r");
    // A directory and a pipe named like messages.
    std::filesystem::create_directory(file("3.msg"));
    ASSERT_EQ(mkfifo(file("6.msg").c_str(), 0644), 0);
    // A huge sparse file (its text would not fit the counts of a read).
    {
        int fd = ::open(file("4.msg").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, stored(StoredHeader{}).data(), 190, 0), 190);
        // 3 GiB is more than a signed 32-bit count can hold, and the LL keeps the shift itself
        // from overflowing an int. Nothing is written past the header, so the file takes up hardly
        // any disk space.
        ASSERT_EQ(::ftruncate(fd, 3LL << 30), 0);
        ::close(fd);
    }
    open();
    // The directory at 3 and the pipe at 6 are not listed. The pipe still occupies its name,
    // though, so the new message at the end gets 7 and not 6.
    EXPECT_EQ(listed(), (std::vector<uint16_t>{2, 4, 5}));

    MsgHandle h;
    ASSERT_EQ(read(h, 2), 0);
    EXPECT_EQ(std::string(h.header.fromName, sizeof h.header.fromName), std::string(36, 'F'));
    EXPECT_EQ(std::string(h.header.subject, sizeof h.header.subject), std::string(72, 'S'));
    // A text that ends without CR and NUL is given both when it is read.
    EXPECT_EQ(text_of(h), std::string("no nul at the end\r") + std::string(1, '\0'));
    mb_close_msg(h);

    EXPECT_NE(open_msg(h, 3), 0);
    mb_close_msg(h);
    EXPECT_EQ(open_msg(h, 6), 255); // not read, so no wait for a writer
    mb_close_msg(h);

    // Opening needs only the header, which is whole here, so it is the text read that fails.
    ASSERT_EQ(open_msg(h, 4), 0);
    EXPECT_EQ(mb_read_text(h), -1);
    EXPECT_EQ(h.header.text, nullptr);
    mb_close_msg(h);

    ASSERT_EQ(read(h, 5), 0);
    // The text ends at the first NUL, which hides whatever an unfinished rewrite left behind it.
    EXPECT_EQ(text_of(h), std::string("New\r") + std::string(1, '\0'));
    mb_close_msg(h);

    // Numbering steps over all of them.
    EXPECT_EQ(write_new("after"), 7);
}

TEST_F(MsgArea_, TextReadFailsWhenMemoryIsShort) {
    write_file(file("2.msg"), message(StoredHeader{}, std::string(5000, 'x')));
    open();
    MsgHandle h;
    ASSERT_EQ(open_msg(h, 2), 0);
    // The probe applies to the whole program, so it must be put back before anything else
    // allocates. The check in between is an EXPECT, which lets the resetting line run even if it
    // fails.
    mem_set_avail_probe([]() -> uint64_t { return 100; });
    EXPECT_EQ(mb_read_text(h), -1);
    mem_set_avail_probe(nullptr);
    EXPECT_TRUE(h.msg.file.is_open());
    // A failed read leaves the file open and the handle usable, so the same call can simply be
    // tried again.
    EXPECT_EQ(mb_read_text(h), 0);
    // 5000 characters, plus the CR that the text lacked, plus the NUL.
    EXPECT_EQ(h.header.textLength, 5002u);
    mb_close_msg(h);
}

TEST_F(MsgArea_, MessagesOfAnAreaThatIsNotOpen) {
    write_file(file("2.msg"), message(StoredHeader{}, "Text\r"));
    MsgHandle h;
    EXPECT_EQ(open_msg(h, 2), 3);
    EXPECT_EQ(mb_create_msg(h), -1);
    EXPECT_EQ(mb_delete_msg(area, locator(2)), -6);
    mb_close_msg(h);
    EXPECT_EQ(e2e::list_dir(dir), (std::vector<std::string>{"2.msg"}));
}

TEST_F(MsgArea_, NumberingStartsAtTwoAndStepsOverOthers) {
    open();
    // An empty area starts at 2, leaving number 1 unused.
    EXPECT_EQ(write_new("first"), 2);
    EXPECT_EQ(e2e::list_dir(dir), (std::vector<std::string>{"2.msg"}));
    // Another writer takes the next number (and a directory blocks one more).
    write_file(file("3.msg"), stored(StoredHeader{}));
    std::filesystem::create_directory(file("4.msg"));
    EXPECT_EQ(write_new("second"), 5);
    EXPECT_EQ(write_new("third"), 6);
    EXPECT_EQ(read_file(file("3.msg")), stored(StoredHeader{}));
}

TEST_F(MsgArea_, NumberingAfterExistingMessages) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        // One above the highest number present: {2, 9} gives 10, so gaps are not filled, and names
        // that are not messages do not count.
        uint16_t next;
    };
    const Case cases[] = {
        {"only 1.msg", {"1.msg"}, 2},
        {"gap below the highest", {"2.msg", "9.msg"}, 10},
        {"upper case", {"7.MSG"}, 8},
        {"ignored names", {"readme.msg", "0.msg"}, 2},
    };
    int i = 0;
    for (const Case& c : cases) {
        // Each case has a directory of its own, because files left by an earlier case would raise
        // the highest number.
        std::string d = path("area" + std::to_string(i++));
        std::filesystem::create_directory(d);
        for (const std::string& f : c.files)
            write_file(d + "/" + f, stored(StoredHeader{}));
        MsgArea a{};
        ASSERT_EQ(mb_open_area(a, d.c_str()), 0);
        MsgHandle h;
        mb_init_msg(a, h);
        ASSERT_EQ(mb_create_msg(h), 0) << c.name;
        // The number is taken once the message is written whole.
        ASSERT_EQ(mb_write_msg(h, own, 0), 0) << c.name;
        EXPECT_EQ(h.header.number, c.next) << c.name;
        mb_close_msg(h);
        mb_close_area(a);
    }
}

TEST_F(MsgArea_, NoNumberAfterTheHighest) {
    write_file(file("65535.msg"), stored(StoredHeader{}));
    open();
    MsgHandle h;
    mb_init_msg(area, h);
    // Creating succeeds even in a full area, since no number is chosen until the write. The write
    // must then fail: 65535 is the largest uint16_t, and one more would wrap to 0.
    ASSERT_EQ(mb_create_msg(h), 0);
    EXPECT_EQ(mb_write_msg(h, own, 0), -7);
    mb_close_msg(h);
    EXPECT_EQ(e2e::list_dir(dir), (std::vector<std::string>{"65535.msg"}));
}

TEST_F(MsgArea_, CreatedMessageThatIsNeverWrittenIsRemoved) {
    open();
    MsgHandle h;
    mb_init_msg(area, h);
    ASSERT_EQ(mb_create_msg(h), 0);
    // Under a name of its own until it is written: no number is taken.
    EXPECT_EQ(e2e::list_dir(dir),
              std::vector<std::string>{".tote-new." + std::to_string(getpid())});
    mb_close_msg(h);
    EXPECT_EQ(e2e::list_dir(dir), std::vector<std::string>{});
    EXPECT_EQ(write_new("next"), 2);
}

TEST_F(MsgArea_, NewMessageLeftByAProcessThatIsGoneIsRemoved) {
    // A process that has ended, and one that still runs (this one's parent).
    pid_t child = fork();
    // _exit skips the exit handlers and stream buffers copied from the parent, so the child cannot
    // print or clean up anything of the test program's.
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    // Until it is waited for, an ended child still holds its process number and would look as if
    // it existed.
    waitpid(child, nullptr, 0);
    const std::string gone = ".tote-new." + std::to_string(child);
    // The parent is certainly alive while it waits for this test, which makes it a running process
    // other than this one.
    const std::string running = ".tote-new." + std::to_string(getppid());
    const std::string mine = ".tote-new." + std::to_string(getpid());
    for (const std::string& name : {gone, running, mine, std::string(".tote-new.x")})
        write_file(file(name), "half a message");
    write_file(file("2.msg"), stored(StoredHeader{}));
    open();
    std::vector<std::string> removed;
    mb_remove_leftovers(area, removed);
    EXPECT_EQ(removed, std::vector<std::string>{file(gone)});
    std::vector<std::string> left = {".tote-new.x", running, mine, "2.msg"};
    // The process numbers decide how `running` and `mine` sort, so the expected list cannot be
    // written down in a fixed order.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(e2e::list_dir(dir), left);
}

TEST_F(MsgArea_, NewWriteOfAnOpenedMessageLeavesItAlone) {
    const std::string original = message(StoredHeader{}, "Text\r");
    write_file(file("2.msg"), original);
    open();
    MsgHandle h;
    ASSERT_EQ(read(h, 2), 0);
    // 0 asks for a new message although the handle was opened on 2.msg. The copy goes to 3.msg,
    // and 2.msg must stay the same byte for byte.
    ASSERT_EQ(mb_write_msg(h, own, 0), 0);
    EXPECT_EQ(h.header.number, 3);
    mb_close_msg(h);
    EXPECT_EQ(read_file(file("2.msg")), original);
    EXPECT_EQ(e2e::list_dir(dir), (std::vector<std::string>{"2.msg", "3.msg"}));
}

// Files may grow no further than `bytes` while it lives (a full disk, as far
// as the writes can tell).
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        // Writing past the limit raises SIGXFSZ, which would end the program by default. Once it
        // is ignored, the write just fails with an error, as on a full disk.
        old_signal_ = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limit = old_;
        // Only the soft limit is lowered. A lowered hard limit could not be raised again without
        // privileges.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        // The limit goes back before the signal does, so no write can meet the default action
        // while the limit still holds. It covers every file of the process, which is why the tests
        // keep this object in a narrow block.
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, old_signal_);
    }

  private:
    rlimit old_{};
    sighandler_t old_signal_;
};

TEST_F(MsgArea_, FailedWritesLeaveNoHalfMadeMessage) {
    // A new message that cannot be written is removed.
    open();
    MsgHandle h;
    mb_init_msg(area, h);
    ASSERT_EQ(mb_create_msg(h), 0);
    h.header.status = MSG_STAMP;
    h.header.attr = 0x0101;
    h.header.orig = own;
    h.header.dest = NodeAddress{2, 280, 5, 0, NO_DOMAIN};
    {
        // Less than the 190-byte header, so not even that can be written whole.
        FileSizeLimit limit(100);
        EXPECT_EQ(mb_write_msg(h, own, 0), -7);
    }
    // A failed write must leave the caller's status and attributes as they were.
    EXPECT_EQ(h.header.status, MSG_STAMP);
    EXPECT_EQ(h.header.attr, 0x0101);
    mb_close_msg(h);
    EXPECT_EQ(e2e::list_dir(dir), std::vector<std::string>{});

    // A read-only message whose rewrite fails stays read-only.
    write_file(file("5.msg"), message(StoredHeader{}, std::string(300, 'x') + "\r"));
    ASSERT_EQ(chmod(file("5.msg").c_str(), 0444), 0);
    ASSERT_EQ(read(h, 5), 0);
    const uint32_t status = h.header.status;
    h.header.attr |= 0x0008;
    {
        // The header fits but the text does not: the whole file is 190 + 301 + 1 = 492 bytes, so
        // the rewrite fails partway.
        FileSizeLimit limit(300);
        EXPECT_EQ(mb_write_msg(h, own, 1), -7);
    }
    EXPECT_EQ(h.header.status, status);
    mb_close_msg(h);
    EXPECT_TRUE(is_readonly(file("5.msg")));
    EXPECT_EQ(e2e::list_dir(dir), (std::vector<std::string>{"5.msg"}));
}

TEST_F(MsgArea_, NewStampedMessage) {
    open();
    MsgHandle h;
    mb_init_msg(area, h);
    ASSERT_EQ(mb_create_msg(h), 0);
    std::snprintf(h.header.toName, sizeof h.header.toName, "SysOp");
    std::snprintf(h.header.subject, sizeof h.header.subject, "/tmp/file.zip");
    h.header.attr = 0x0181;
    h.header.status = MSG_ADDPID | MSG_STAMP | MSG_PEND;
    h.header.orig = own;
    // The point in this address is what calls for the TOPT line below; `own` has point 0, so no
    // FMPT line is expected.
    h.header.dest = NodeAddress{1, 123, 4, 2, NO_DOMAIN};
    ASSERT_EQ(mb_write_msg(h, own, 0), 0);
    EXPECT_EQ(h.header.status, MSG_ADDPID | MSG_STAMP | MSG_PEND); // PEND2 only for the write
    EXPECT_EQ(h.header.attr, 0x0181);
    uint16_t number = h.header.number;
    mb_close_msg(h);
    ASSERT_EQ(number, 2);

    std::string disk = read_file(file("2.msg"));
    ASSERT_GT(disk.size(), 190u);
    EXPECT_EQ(disk.substr(36, 6), std::string("SysOp\0", 6));
    std::string text = disk.substr(190);
    // rfind with position 0 tests for a prefix. The check stops after the address in the MSGID
    // line and leaves the rest of that line open.
    EXPECT_EQ(text.rfind("\x01TOPT 2\r\x01INTL 1:123/4 2:280/1\r\x01MSGID: 2:280/1 ", 0), 0u)
        << text;
    EXPECT_NE(text.find("\x01PID: Tote 1.10 [Linux]\r"), std::string::npos);
    EXPECT_EQ(text.back(), '\0');
    EXPECT_FALSE(is_readonly(file("2.msg")));
}

TEST_F(MsgArea_, ReadOnlyMessageStaysReadOnly) {
    write_file(file("2.msg"), message(StoredHeader{}, "Text\r"));
    ASSERT_EQ(chmod(file("2.msg").c_str(), 0444), 0);
    open();
    MsgHandle h;
    ASSERT_EQ(read(h, 2), 0); // root too: the open for writing is refused
    // The text has no FLAGS line, so the lock is taken from the file's mode alone.
    EXPECT_NE(h.header.status & MSG_LOK, 0u);
    h.header.attr |= 0x0008;
    ASSERT_EQ(mb_write_msg(h, own, 1), 0);
    mb_close_msg(h);
    EXPECT_TRUE(is_readonly(file("2.msg")));
    EXPECT_EQ(get16(read_file(file("2.msg")), 186), 0x0189);
    // The FLAGS line keeps it locked for the next readers as well.
    ASSERT_EQ(read(h, 2), 0);
    EXPECT_NE(h.header.status & MSG_LOK, 0u);
    mb_close_msg(h);
}

TEST_F(MsgArea_, LokFlagMakesTheFileReadOnly) {
    write_file(file("2.msg"), message(StoredHeader{}, "\x01"
                                                      "FLAGS LOK\rText\r"));
    open();
    // The opposite direction to the test above: the file starts out writable, and the flag in its
    // text is what makes the rewrite leave it read-only.
    MsgHandle h;
    ASSERT_EQ(read(h, 2), 0);
    EXPECT_NE(h.header.status & MSG_LOK, 0u);
    ASSERT_EQ(mb_write_msg(h, own, 1), 0);
    mb_close_msg(h);
    EXPECT_TRUE(is_readonly(file("2.msg")));
}

TEST_F(MsgArea_, DeleteRemovesTheFile) {
    write_file(file("2.msg"), message(StoredHeader{}, "Text\r"));
    write_file(file("3.msg"), message(StoredHeader{}, "Text\r"));
    open();
    const MsgLocator loc = locator(2);
    EXPECT_EQ(mb_delete_msg(area, loc), 0);
    EXPECT_EQ(e2e::list_dir(dir), (std::vector<std::string>{"3.msg"}));
    // Deleting a message that is already gone is reported as an error, with the same code as for
    // an area that is not open.
    EXPECT_EQ(mb_delete_msg(area, loc), -6);
    EXPECT_EQ(listed(), (std::vector<uint16_t>{3}));
}

TEST_F(MsgArea_, InvalidHandlesTouchNothing) {
    write_file(file("2.msg"), message(StoredHeader{}, "Text\r"));
    open();
    MsgHandle h;
    // Initialised but never opened, so the handle has no file. Calls without a result are checked
    // through the null text and the unchanged file.
    mb_init_msg(area, h);
    EXPECT_EQ(h.valid, 0);
    EXPECT_EQ(h.position, MB_NO_FILE);
    EXPECT_EQ(mb_read_text(h), -3);
    EXPECT_EQ(mb_write_header(h), -3);
    mb_read_header(h);
    mb_write_text(h, own);
    EXPECT_EQ(h.header.text, nullptr);
    mb_close_msg(h);
    EXPECT_EQ(read_file(file("2.msg")), message(StoredHeader{}, "Text\r"));
}

TEST_F(MsgArea_, UpdateBracketOnMsgAreas) {
    open();
    // These calls must succeed on a Msg area as well, so that callers can use the same sequence
    // for any area without asking for its kind.
    EXPECT_EQ(mb_lock_base(area, 1), 0);
    EXPECT_EQ(mb_lock_base(area, 0), 0);
    EXPECT_EQ(mb_begin_update(area), 0);
    EXPECT_EQ(mb_save_index(area), 0);
    EXPECT_EQ(mb_end_update(area), 0);
}

// Kinds that do not exist fail every operation cleanly.
TEST_F(MsgArea_, OtherKindsFailCleanly) {
    // The explicit uint8_t gives the list one element type. The messages print int(kind), because
    // a uint8_t would be printed as a character.
    for (uint8_t kind : {uint8_t{0}, uint8_t{9}}) {
        MsgArea a{};
        a.kind = kind;
        EXPECT_NE(mb_open_area(a, dir.c_str()), 0) << int(kind);
        EXPECT_EQ(a.openBits & MB_AREA_OPEN, 0) << int(kind);
        EXPECT_EQ(mb_scan_area(a, nullptr), -1);
        EXPECT_EQ(mb_list_area(a), -1);
        EXPECT_LT(mb_begin_update(a), 0);
        MsgHandle h;
        mb_init_msg(a, h);
        const MsgLocator loc = locator(1);
        EXPECT_NE(mb_open_msg(h, loc), 0);
        EXPECT_EQ(mb_create_msg(h), -1);
        // The two ways of writing fail with different codes, -4 for a new message and -5 for a
        // rewrite.
        EXPECT_EQ(mb_write_msg(h, own, 0), -4);
        EXPECT_EQ(mb_write_msg(h, own, 1), -5);
        EXPECT_NE(mb_delete_msg(a, loc), 0);
        mb_close_msg(h);
        mb_close_area(a);
    }
    EXPECT_EQ(e2e::list_dir(dir), std::vector<std::string>{});
}

TEST_F(MsgArea_, SquishPathIsCheckedBeforeTheBackEnd) {
    MsgArea a{};
    a.kind = AREA_SQUISH;
    EXPECT_EQ(mb_open_area(a, path("missing").c_str()), 2);
    // The same path opens as a Msg area in the first test, but it leaves no file name to add .SQD
    // to.
    EXPECT_EQ(mb_open_area(a, "/"), 1);
    EXPECT_EQ(mb_open_area(a, dir.c_str()), 2); // netmail.SQD does not exist
    std::filesystem::create_directory(dir + ".SQD");
    // The name now exists, so the result changes from 2 (missing) to 1 (there, but of the wrong
    // type).
    EXPECT_EQ(mb_open_area(a, dir.c_str()), 1); // a directory is no data file
    EXPECT_EQ(a.openBits & MB_AREA_OPEN, 0);
}

} // namespace
