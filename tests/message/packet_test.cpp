// The packet writer, checked with a reader of its own written from the
// packet layout, and the unique numbers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "message/date.h"
#include "message/packet.h"
#include "message_util.h"
#include "sys/clock.h"
#include "sys/error.h"
#include "temp_dir.h"

using msgtest::addr;
using msgtest::TestMsg;

namespace fs = std::filesystem;

namespace {

// 5 January 1993, 14:02:33.44.
void fixed_clock(SysDateTime& out) {
    out = SysDateTime{1993, 1, 5, 14, 2, 33, 44, 2};
}

// Binary mode keeps each byte as stored. A file that can't be opened gives an empty vector, which
// the size checks or the bounds checks of PacketReader then report.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Reads a packet as the layout describes it, independently of the writer.
struct PacketReader {
    // Access through at() throws when a packet is shorter than the layout needs, so a truncated
    // file fails the test instead of yielding stray values.
    std::vector<uint8_t> bytes;
    size_t pos = 0;

    uint16_t word(size_t at) const {
        // Words are stored low byte first: the year 1993, 0x07C9, lies in the file as C9 07.
        return static_cast<uint16_t>(bytes.at(at) | (bytes.at(at + 1) << 8));
    }
    uint16_t next_word() {
        uint16_t w = word(pos);
        pos += 2;
        return w;
    }
    std::string next_string() {
        std::string s;
        while (bytes.at(pos) != 0)
            s += static_cast<char>(bytes.at(pos++));
        // Steps over the NUL, so that pos stands at the next field; an empty string still takes
        // one byte.
        ++pos;
        return s;
    }
    // Returns raw bytes with their NULs, so padding can be compared, and doesn't move pos.
    std::string fixed(size_t at, size_t n) const {
        return std::string(reinterpret_cast<const char*>(bytes.data() + at), n);
    }
};

struct ReadMessage {
    uint16_t type, origNode, destNode, origNet, destNet, attr, cost;
    std::string date; // the 20-byte field
    std::string to, from, subject, text;
};

// The calls must follow the order of the file: seven words (14 bytes) and the 20-byte date make 34
// fixed bytes, then come four strings of varying length. The reader is passed by reference, so the
// next call starts at the next message or at the closing word.
ReadMessage read_message(PacketReader& r) {
    ReadMessage m;
    m.type = r.next_word();
    m.origNode = r.next_word();
    m.destNode = r.next_word();
    m.origNet = r.next_word();
    m.destNet = r.next_word();
    m.attr = r.next_word();
    m.cost = r.next_word();
    m.date = r.fixed(r.pos, 20);
    r.pos += 20;
    m.to = r.next_string();
    m.from = r.next_string();
    m.subject = r.next_string();
    m.text = r.next_string();
    return m;
}

class PacketTest : public TempDirTest {
  protected:
    PacketTest() : TempDirTest("tote-packet") {}

    std::string dir = temp_.path();

    // With the fixed clock, header fields and message dates can be compared with constants.
    void SetUp() override { sys_set_clock(fixed_clock); }
    void TearDown() override { sys_set_clock(nullptr); }

    // Creates a packet in the test directory; `path` gets its name.
    PacketFile* create(char (&path)[260], const char* orig = "2:280/1.5",
                       const char* dest = "1:123/4", const uint8_t* password = nullptr,
                       bool slash = false) {
        // path works both ways: it carries the directory into pkt_create and comes back with the
        // packet's full name. It is taken as a reference to the array so that sizeof gives 260.
        std::snprintf(path, sizeof path, "%s%s", dir.c_str(), slash ? "/" : "");
        PacketHeader ph;
        return pkt_create(ph, addr(orig), addr(dest), path, password);
    }
};

void fill_message(MsgHeader& h) {
    std::strcpy(h.toName, "Sysop");
    std::strcpy(h.fromName, "Joe User");
    std::strcpy(h.subject, "Hello");
    // These 19 characters and the NUL make the 20 bytes of a packet date, a form that
    // pkt_write_message keeps unchanged.
    std::strcpy(h.dateText, "05 Jan 93  14:02:33");
    h.origNet = 280;
    h.origNode = 1;
    h.destNet = 123;
    h.destNode = 4;
}

} // namespace

TEST_F(PacketTest, UniqueNumbersAreTheDayAndTimeOfTheFirstCallCounted) {
    uint32_t a = unique_number();
    uint32_t b = unique_number();
    EXPECT_EQ(b, a + 1);
    // Numbers of one run share their base; its top 11 bits are the day number.
    EXPECT_EQ(a >> 21, static_cast<uint32_t>(date_to_day(CalDate{5, 1, 1993})) & 0x7FF);
    // The low 21 bits are the timer ticks of the first call, plus the calls before.
    EXPECT_LT((a & 0x1FFFFF) - sys_timer_ticks(), 1000u);
}

TEST_F(PacketTest, HeaderFieldByField) {
    const uint8_t password[8] = {'S', 'E', 'C', 'R', 'E', 'T', 0, 0};
    char path[260];
    PacketFile* pkt = create(path, "2:280/1.5", "1:123/4.6", password);
    ASSERT_NE(pkt, nullptr);
    pkt_finish(pkt);

    PacketReader r{read_file(path)};
    // 58 header bytes and the closing word. The test stops here on any other size, since the
    // offsets below would mean nothing.
    ASSERT_EQ(r.bytes.size(), 60u);
    struct Field {
        size_t offset;
        uint16_t value;
        const char* name;
    };
    // Months count from 0, so January is 0. The capability word 0x0001 is repeated at offset 40
    // with its bytes swapped, and the zones are stored twice. The auxiliary net is filled because
    // the origin is a point.
    const std::vector<Field> words = {
        {0, 1, "origin node"},
        {2, 4, "destination node"},
        {4, 1993, "year"},
        {6, 0, "month - 1"},
        {8, 5, "day"},
        {10, 14, "hour"},
        {12, 2, "minute"},
        {14, 33, "second"},
        {16, 0, "baud"},
        {18, 2, "packet type"},
        {20, 280, "origin net"},
        {22, 123, "destination net"},
        {34, 2, "origin zone copy"},
        {36, 1, "destination zone copy"},
        {38, 280, "auxiliary net"},
        {40, 0x0100, "capability copy"},
        {44, 0x0001, "capability word"},
        {46, 2, "origin zone"},
        {48, 1, "destination zone"},
        {50, 5, "origin point"},
        {52, 6, "destination point"},
        {58, 0, "closing word"},
    };
    for (const Field& f : words)
        EXPECT_EQ(r.word(f.offset), f.value) << f.name;
    EXPECT_EQ(r.bytes[24], PKT_PRODUCT_CODE & 0xFF);
    EXPECT_EQ(r.bytes[25], 1);
    EXPECT_EQ(r.bytes[42], 0);
    EXPECT_EQ(r.bytes[43], 10);
    EXPECT_EQ(r.fixed(26, 8), std::string("SECRET\0\0", 8));
    EXPECT_EQ(r.fixed(54, 4), "TOTE");

    // Decoding and encoding again must give the same bytes, which holds the two functions to one
    // layout.
    PacketHeader decoded;
    pkt_header_decode(r.bytes.data(), decoded);
    uint8_t encoded[PKT_HEADER_SIZE];
    pkt_header_encode(decoded, encoded);
    EXPECT_EQ(std::vector<uint8_t>(encoded, encoded + PKT_HEADER_SIZE),
              std::vector<uint8_t>(r.bytes.begin(), r.bytes.begin() + PKT_HEADER_SIZE));
}

TEST_F(PacketTest, NodeOriginHasNoAuxNetAndNoPassword) {
    char path[260];
    PacketFile* pkt = create(path, "2:280/1", "2:280/2");
    ASSERT_NE(pkt, nullptr);
    pkt_finish(pkt);
    PacketReader r{read_file(path)};
    EXPECT_EQ(r.word(38), 0);
    EXPECT_EQ(r.word(50), 0);
    EXPECT_EQ(r.fixed(26, 8), std::string(8, '\0'));
}

TEST_F(PacketTest, NameAndDirectorySeparator) {
    for (bool slash : {false, true}) {
        char path[260];
        PacketFile* pkt = create(path, "2:280/1", "2:280/2", nullptr, slash);
        ASSERT_NE(pkt, nullptr);
        pkt_finish(pkt);
        std::string name = fs::path(path).filename().string();
        EXPECT_EQ(std::string(path), dir + "/" + name) << "one separator, slash " << slash;
        ASSERT_EQ(name.size(), 12u);
        EXPECT_EQ(name.substr(8), ".PKT");
        // Position 8 is the dot, so the eight characters before it are all uppercase hex digits.
        EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF"), 8u) << name;
    }
}

TEST_F(PacketTest, TakesTheNextNumberWhileTheNameExists) {
    // This call uses up n, so the packet would be given n + 1; with files for n + 1 and n + 2 in
    // place it has to end at n + 3.
    uint32_t n = unique_number();
    for (uint32_t taken : {n + 1, n + 2}) {
        char name[64];
        std::snprintf(name, sizeof name, "%s/%08X.PKT", dir.c_str(), taken);
        std::ofstream(name) << "x";
    }
    char path[260];
    PacketFile* pkt = create(path);
    ASSERT_NE(pkt, nullptr);
    pkt_finish(pkt);
    char expected[64];
    std::snprintf(expected, sizeof expected, "%s/%08X.PKT", dir.c_str(), n + 3);
    EXPECT_STREQ(path, expected);
}

TEST_F(PacketTest, TakesItsNameOnlyWhenWhole) {
    char path[260];
    PacketFile* pkt = create(path);
    ASSERT_NE(pkt, nullptr);
    TestMsg m("Hello\r");
    fill_message(m.h);
    EXPECT_EQ(pkt_write_message(pkt, m.h), 0);
    char made[260];
    // Gives the name the file bears while it is being written; pkt_finish replaces it with the one
    // in path.
    pkt_new_name(made, (dir + "/").c_str());
    EXPECT_FALSE(fs::exists(path)) << "no packet name before the packet is whole";
    EXPECT_TRUE(fs::exists(made));
    ASSERT_EQ(pkt_finish(pkt), 0);
    EXPECT_FALSE(fs::exists(made));
    PacketReader r{read_file(path)};
    r.pos = PKT_HEADER_SIZE;
    EXPECT_EQ(read_message(r).text, "Hello\r");
    EXPECT_EQ(r.next_word(), 0);
    EXPECT_EQ(r.pos, r.bytes.size());
}

TEST_F(PacketTest, CreationFailsInAMissingDirectory) {
    char path[260];
    std::snprintf(path, sizeof path, "%s/missing/", dir.c_str());
    PacketHeader ph;
    EXPECT_EQ(pkt_create(ph, addr("2:280/1"), addr("2:280/2"), path, nullptr), nullptr);
    EXPECT_NE(last_error, 0);
}

TEST_F(PacketTest, TwoMessagesReadBackByteForByte) {
    char path[260];
    PacketFile* pkt = create(path);
    ASSERT_NE(pkt, nullptr);

    TestMsg first("\x01INTL 1:123/4 2:280/1\rHello there\r");
    fill_message(first.h);
    // The writer clears the bits 0x0304 of this value, which leaves 0x0083. The second message
    // shows the same for ATTR_SENT, while ATTR_FILE and ATTR_FREQ go out.
    first.h.attr = 0x0387;
    EXPECT_EQ(pkt_write_message(pkt, first.h), 0);

    TestMsg second("");
    fill_message(second.h);
    // The writer must stop at the field's 36 bytes and add the NUL itself, or it would run on into
    // the next field.
    std::memset(second.h.toName, 'T', sizeof second.h.toName); // no NUL in the field
    std::strcpy(second.h.subject, "C:\\FILES\\A.ZIP");
    second.h.attr = ATTR_FILE | ATTR_SENT | ATTR_FREQ;
    EXPECT_EQ(pkt_write_message(pkt, second.h), 0);
    EXPECT_EQ(pkt_finish(pkt), 0);

    PacketReader r{read_file(path)};
    r.pos = PKT_HEADER_SIZE;
    ReadMessage a = read_message(r);
    EXPECT_EQ(a.type, 2);
    EXPECT_EQ(a.origNode, 1);
    EXPECT_EQ(a.destNode, 4);
    EXPECT_EQ(a.origNet, 280);
    EXPECT_EQ(a.destNet, 123);
    EXPECT_EQ(a.attr, 0x0083);
    EXPECT_EQ(a.cost, 0);
    EXPECT_EQ(a.date, std::string("05 Jan 93  14:02:33\0", 20));
    EXPECT_EQ(a.to, "Sysop");
    EXPECT_EQ(a.from, "Joe User");
    EXPECT_EQ(a.subject, "Hello");
    EXPECT_EQ(a.text, "\x01INTL 1:123/4 2:280/1\rHello there\r");

    size_t secondStart = r.pos;
    ReadMessage b = read_message(r);
    EXPECT_EQ(b.attr, ATTR_FILE | ATTR_FREQ);
    EXPECT_EQ(b.to, std::string(36, 'T'));
    EXPECT_EQ(b.subject, "C:\\FILES\\A.ZIP");
    EXPECT_EQ(b.text, "");
    // 34 fixed bytes, 36 + 1, "Joe User" + 1, subject + 1, the empty text's NUL.
    EXPECT_EQ(r.pos - secondStart, 34u + 37 + 9 + 15 + 1);
    // Then the closing word, and nothing after it.
    EXPECT_EQ(r.next_word(), 0);
    EXPECT_EQ(r.pos, r.bytes.size());
}

TEST_F(PacketTest, MessageDateRule) {
    struct Case {
        const char* name;
        const char* dateText;
        DateStamp written;
        std::string expected;
    };
    // The stamp 0x1A25, 0x7050 holds year 1980 + 13, month 1, day 5 and 14:02 with 16 units of two
    // seconds, so it gives second 32. The clock gives 33, which tells the two sources apart. A
    // date of 0 has no valid month or day, so its good time part isn't used.
    const std::vector<Case> cases = {
        {"readable 19-character text kept", "31 Dec 99  23:59:58", {0, 0}, "31 Dec 99  23:59:58"},
        {"time without seconds: from dateWritten",
         "31 Dec 99 23:59",
         {0x1A25, 0x7050},
         "05 Jan 93  14:02:32"},
        {"one-digit day: from dateWritten",
         "5 Jan 93  14:02:33",
         {0x1A25, 0x7050},
         "05 Jan 93  14:02:32"},
        {"unreadable, no stamp: now", "garbage", {0, 0}, "05 Jan 93  14:02:33"},
        {"implausible stamp: now", "", {0x0000, 0x7050}, "05 Jan 93  14:02:33"},
        {"month 13 stamp: now",
         "",
         {static_cast<uint16_t>((13 << 9) | (13 << 5) | 1), 0},
         "05 Jan 93  14:02:33"},
    };
    char path[260];
    PacketFile* pkt = create(path);
    ASSERT_NE(pkt, nullptr);
    for (const Case& c : cases) {
        TestMsg m("x\r");
        fill_message(m.h);
        std::strcpy(m.h.dateText, c.dateText);
        m.h.dateWritten = c.written;
        EXPECT_EQ(pkt_write_message(pkt, m.h), 0);
        // The date chosen is also put back into the header, not only into the packet.
        EXPECT_STREQ(m.h.dateText, c.expected.c_str()) << c.name;
    }
    pkt_finish(pkt);

    PacketReader r{read_file(path)};
    r.pos = PKT_HEADER_SIZE;
    for (const Case& c : cases)
        EXPECT_EQ(read_message(r).date, c.expected + '\0') << c.name;
}

TEST_F(PacketTest, FullDateFieldWithoutNul) {
    char path[260];
    PacketFile* pkt = create(path);
    ASSERT_NE(pkt, nullptr);
    TestMsg m("x\r");
    fill_message(m.h);
    // Without a NUL in the field the reading must end at its size; the digits are no date, so the
    // stamp decides.
    std::memset(m.h.dateText, '1', sizeof m.h.dateText);
    m.h.dateWritten = DateStamp{0x1A25, 0x7050};
    EXPECT_EQ(pkt_write_message(pkt, m.h), 0);
    pkt_finish(pkt);
    EXPECT_STREQ(m.h.dateText, "05 Jan 93  14:02:32");
}

TEST_F(PacketTest, TextsLargerThan64KiB) {
    char path[260];
    PacketFile* pkt = create(path);
    ASSERT_NE(pkt, nullptr);
    std::string body;
    // The numbered lines add up to 82890 bytes, beyond what 16 bits can count, and make a lost or
    // repeated block visible.
    for (int i = 0; i < 3000; ++i)
        body += "line " + std::to_string(i) + " of a long message\r";
    ASSERT_GT(body.size(), 65536u);
    TestMsg m(body);
    fill_message(m.h);
    EXPECT_EQ(pkt_write_message(pkt, m.h), 0);
    pkt_finish(pkt);
    PacketReader r{read_file(path)};
    r.pos = PKT_HEADER_SIZE;
    EXPECT_EQ(read_message(r).text, body);
    EXPECT_EQ(r.next_word(), 0);
    EXPECT_EQ(r.pos, r.bytes.size());
}

TEST_F(PacketTest, WriteErrorIsSticky) {
    char path[260];
    PacketFile* pkt = create(path);
    ASSERT_NE(pkt, nullptr);
    // Limit the file size so that the text write fails.
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    // Going over the limit raises SIGXFSZ, which would end the process; when it is ignored the
    // write fails with an error instead.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old;
    // Only the soft limit is lowered, so the old value can be set again without privileges.
    limit.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &limit);

    TestMsg big(std::string(10000, 'z'));
    fill_message(big.h);
    EXPECT_EQ(pkt_write_message(pkt, big.h), -1);
    // Restored before the small message, so its failure can come only from the error remembered in
    // the packet.
    setrlimit(RLIMIT_FSIZE, &old);

    TestMsg small("x\r");
    fill_message(small.h);
    EXPECT_EQ(pkt_write_message(pkt, small.h), -1) << "later writes are skipped";
    EXPECT_EQ(pkt_finish(pkt), -1);
    signal(SIGXFSZ, SIG_DFL);
    // A packet that failed takes no name, and what was made of it is gone.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(PacketTest, TextEndsAtItsFirstNul) {
    // A NUL inside the text, and a text whose last byte is no NUL: each goes
    // out up to its first NUL and one NUL, so the next message and the
    // closing word stay where a reader looks for them.
    char path[260];
    PacketFile* pkt = create(path);
    ASSERT_NE(pkt, nullptr);
    // The count 12 keeps the inner NUL. Were "rest" written too, its letters would be read as the
    // type word of the next message.
    TestMsg inner(std::string("first\r\0rest\r", 12));
    fill_message(inner.h);
    EXPECT_EQ(pkt_write_message(pkt, inner.h), 0);
    TestMsg unended("x\r");
    fill_message(unended.h);
    unended.h.textLength = 2; // the NUL not counted
    EXPECT_EQ(pkt_write_message(pkt, unended.h), 0);
    MsgHeader none; // no text loaded: packed with the empty text
    hdr_init(none);
    fill_message(none);
    EXPECT_EQ(pkt_write_message(pkt, none), 0);
    EXPECT_EQ(pkt_finish(pkt), 0);

    PacketReader r{read_file(path)};
    r.pos = PKT_HEADER_SIZE;
    EXPECT_EQ(read_message(r).text, "first\r");
    ReadMessage second = read_message(r);
    EXPECT_EQ(second.type, 2);
    EXPECT_EQ(second.text, "x\r");
    ReadMessage third = read_message(r);
    EXPECT_EQ(third.subject, "Hello");
    EXPECT_EQ(third.text, "");
    EXPECT_EQ(r.next_word(), 0);
    EXPECT_EQ(r.pos, r.bytes.size());
}

TEST_F(PacketTest, DirectoryTooLongForAName) {
    char path[260];
    // The directory comes to 251 characters. A separator, the 12-character name and the NUL would
    // need 265 bytes, more than the 260 in path.
    std::string longDir = dir + "/" + std::string(250 - dir.size(), 'd');
    std::snprintf(path, sizeof path, "%s", longDir.c_str());
    PacketHeader ph;
    EXPECT_EQ(pkt_create(ph, addr("2:280/1"), addr("2:280/2"), path, nullptr), nullptr);
    EXPECT_NE(last_error, 0);
    EXPECT_LT(std::strlen(path), sizeof path);
}

TEST_F(PacketTest, UniqueNumbersDoNotRepeatAfter65536Calls) {
    uint32_t first = unique_number();
    uint32_t last = first;
    for (uint32_t i = 0; i < 70000; ++i)
        last = unique_number();
    // More calls than a 16-bit counter can tell apart; such a counter would give a difference of
    // 4464.
    EXPECT_EQ(last - first, 70000u);
}
