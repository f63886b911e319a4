// Editing message texts, normalisation and the control line writer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "container/memory.h"
#include "message/date.h"
#include "message/header.h"
#include "message_util.h"
#include "sys/clock.h"

using msgtest::addr;
using msgtest::show;
using msgtest::TestMsg;
using msgtest::visible;

#define CA "\x01"

namespace {

// 5 January 1993, 14:02:33.44, a Tuesday.
void fixed_clock(SysDateTime& out) {
    out = SysDateTime{1993, 1, 5, 14, 2, 33, 44, 2};
}

uint64_t no_memory() {
    return 0;
}

class ControlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sys_set_clock(fixed_clock);
        TzState gmt{};
        std::strcpy(gmt.stdName, "GMT");
        std::strcpy(gmt.dstName, "GDT");
        tz_set(gmt);
    }
    void TearDown() override {
        sys_set_clock(nullptr);
        mem_set_avail_probe(nullptr);
    }
};

// Normalises the bytes given and returns the result, NUL included.
std::string normalise(const std::string& raw) {
    char* buffer = raw.empty() ? nullptr : text_alloc(static_cast<uint32_t>(raw.size()));
    if (buffer) std::memcpy(buffer, raw.data(), raw.size());
    uint32_t length = text_normalise(buffer, static_cast<uint32_t>(raw.size()));
    std::string out(buffer, length);
    text_free(buffer);
    return out;
}

// The MSGID serial of a stamped text.
uint32_t msgid_serial(const std::string& text) {
    size_t at = text.find(CA "MSGID: ");
    EXPECT_NE(at, std::string::npos);
    size_t space = text.find(' ', at + 8);
    return static_cast<uint32_t>(std::strtoul(text.c_str() + space + 1, nullptr, 16));
}

} // namespace

TEST_F(ControlTest, TextInsert) {
    {
        TestMsg m("");
        EXPECT_EQ(text_insert(m.h, "abc", TEXT_NONE), 0);
        EXPECT_EQ(m.text(), "abc");
        EXPECT_EQ(m.h.textLength, 4u);
    }
    {
        TestMsg m("ab\r");
        text_insert(m.h, "xy", 100);
        EXPECT_EQ(m.text(), "ab\rxy") << "beyond the end appends";
        text_insert(m.h, "-", 1);
        EXPECT_EQ(m.text(), "a-b\rxy");
        text_insert(m.h, "", 0);
        EXPECT_EQ(m.text(), "a-b\rxy");
    }
    {
        MsgHeader h;
        hdr_init(h);
        text_insert(h, "new\r", 0);
        ASSERT_NE(h.text, nullptr);
        EXPECT_EQ(std::string(h.text, h.textLength), std::string("new\r", 5));
        hdr_release(h);
    }
    {
        TestMsg m("ab\r");
        mem_set_avail_probe(no_memory);
        EXPECT_EQ(text_insert(m.h, "xy", 0), -1);
        EXPECT_EQ(m.text(), "ab\r") << "unchanged when memory is short";
    }
}

TEST_F(ControlTest, TextDeleteAndRemoveLines) {
    TestMsg m("abcdef\r");
    text_delete(m.h, 1, 2);
    EXPECT_EQ(m.text(), "adef\r");
    text_delete(m.h, 3, 2);
    EXPECT_EQ(m.text(), "ade");
    text_delete(m.h, 2, 100);
    EXPECT_EQ(m.text(), "ad") << "a count beyond the end stops at the NUL";
    text_delete(m.h, 5, 1);
    EXPECT_EQ(m.text(), "ad") << "a position beyond the end removes nothing";

    TestMsg three(CA "INTL 1:1/1 2:2/2\rbody\r" CA "INTL 3\r" CA "PID: x\r" CA "INTL 4\r\nend\r");
    EXPECT_EQ(text_remove_lines(three.h, CA "INTL"), 3);
    EXPECT_EQ(three.text(), "body\r" CA "PID: x\rend\r");

    // A line longer than the reader looks at goes as a whole.
    TestMsg longLine("a\r" CA "FLAGS " + std::string(3000, 'D') + "\rb\r");
    EXPECT_EQ(text_remove_lines(longLine.h, CA "FLAGS"), 1);
    EXPECT_EQ(longLine.text(), "a\rb\r");

    // A last line without line end, and a lone LF line end.
    TestMsg ends("a\n" CA "TOPT 1\nb\r" CA "TOPT 2");
    EXPECT_EQ(text_remove_lines(ends.h, CA "TOPT"), 2);
    EXPECT_EQ(ends.text(), "a\nb\r");
}

// Lines removed one at a time: the first line found, measured whole, deleted,
// and the search begun again.
int remove_lines_one_by_one(MsgHeader& h, const char* keyword) {
    int removed = 0;
    for (uint32_t pos; (pos = text_find_line(h, keyword)) != TEXT_NONE; ++removed) {
        std::vector<char> line(h.textLength + 2);
        text_delete(h, pos, text_copy_line(line.data(), h.text + pos, h.textLength));
    }
    return removed;
}

TEST_F(ControlTest, TextRemoveLinesAsIfOneByOne) {
    // Texts made of the pieces that matter: keywords and parts of them, both
    // line ends, a NUL inside; the result must be what removing line by line
    // gives.
    const std::string pieces[] = {CA "INTL", CA "INTL",           CA "I", "\r", "\r", "\n", "\n",
                                  "x",       std::string(1, '\0')};
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (uint32_t n = next(16); n > 0; --n)
            text += pieces[next(std::size(pieces))];
        for (const char* keyword : {CA "INTL", CA "I"}) {
            TestMsg fast(text);
            TestMsg slow(text);
            EXPECT_EQ(text_remove_lines(fast.h, keyword), remove_lines_one_by_one(slow.h, keyword))
                << visible(text);
            EXPECT_EQ(visible(fast.text()), visible(slow.text())) << visible(text);
        }
    }
}

TEST_F(ControlTest, TextRemoveLinesOfAHugeTextInOnePass) {
    // 400000 lines to remove from a text of 3 MB: one line at a time with
    // the rest moved down each time would take hours.
    std::string text;
    for (int i = 0; i < 400000; ++i)
        text += CA "FLAGS\rkeep\r";
    TestMsg m(text);
    EXPECT_EQ(text_remove_lines(m.h, CA "FLAGS"), 400000);
    EXPECT_EQ(m.h.textLength, 400000u * 5 + 1);
}

TEST_F(ControlTest, TextNormalise) {
    struct Case {
        const char* name;
        std::string raw;
        std::string expected; // without the NUL
    };
    const std::vector<Case> cases = {
        {"LF becomes CR", "a\nb", "a\rb\r"},
        {"CR LF pairs", "a\r\n\r\nb", "a\r\rb\r"},
        {"two LFs give an empty line", "a\n\nb", "a\r\rb\r"},
        {"LF CR is one line end", "a\n\rb", "a\rb\r"},
        {"LF CR pairs", "a\n\r\n\rb", "a\r\rb\r"},
        {"three LFs", "a\n\n\nb", "a\r\r\rb\r"},
        {"lone LF at the end dropped", "a\n", "a\r"},
        {"trailing CRs become one", "a\r\r\r", "a\r"},
        {"only CRs give the empty text", "\r\r\r", ""},
        {"empty", "", ""},
        {"tab to column 4", "a\tb", "a   b\r"},
        {"tabs to multiples of four", "\tx\ty", "    x   y\r"},
        {"tab after a line end", "abc\r\tx", "abc\r    x\r"},
        {"tab after a lone LF starts the new line", "abc\n\tx", "abc\r    x\r"},
        {"LF after a tab still ends the line", "a\r\t\nb", "a\r    \rb\r"},
        {"0x1A and 0x02 dropped",
         "a\x1A"
         "b\x02"
         "c\x1A",
         "abc\r"},
        {"soft return is a space", "one\x8Dtwo", "one two\r"},
        {"soft return after a space dropped", "one \x8Dtwo", "one two\r"},
        {"soft return before a space dropped", "one\x8D two", "one two\r"},
        {"soft return after a CR dropped", "one\r\x8Dtwo", "one\rtwo\r"},
        {"soft return cancels a pending LF", "one\n\x8Dtwo", "one two\r"},
        {"NUL ends the text", std::string("ab\0cd", 5), "ab\r"},
        {"high bytes kept", "caf\xE9", "caf\xE9\r"},
    };
    for (const Case& c : cases) {
        std::string expected = c.expected + '\0';
        EXPECT_EQ(visible(normalise(c.raw)), visible(expected)) << c.name;
    }
}

TEST_F(ControlTest, TextNormaliseGrowsWithoutOverwritingUnreadBytes) {
    // Every tab grows the text: the first of a line by three bytes, the others
    // by two. 200 lines make the result larger than 64 KiB.
    std::string raw;
    std::string expected;
    for (int line = 0; line < 200; ++line) {
        for (int j = 0; j < 100; ++j) {
            char letter = static_cast<char>('a' + (line + j) % 26);
            raw += '\t';
            raw += letter;
            expected += j == 0 ? "    " : "   ";
            expected += letter;
        }
        raw += "\r\n";
        expected += '\r';
    }
    std::string out = normalise(raw);
    ASSERT_GT(out.size(), 65536u);
    EXPECT_EQ(out, expected + '\0');
}

TEST_F(ControlTest, TextNormaliseOfATextWithNothingToCleanUpIsTheFullCleanUp) {
    // A 0x1A is dropped without changing anything else, so a text with one
    // in front goes the whole way of the clean-up and must come out the same
    // as the text alone, which holds none of the bytes the clean-up changes.
    std::mt19937 random(14);
    const std::string alphabet = std::string("aZ 9\r\x01:\xE9", 8) + std::string(1, '\0');
    for (int round = 0; round < 3000; ++round) {
        std::string raw;
        size_t size = random() % 40;
        for (size_t i = 0; i < size; ++i)
            raw += alphabet[random() % alphabet.size()];
        raw.append(random() % 4, '\r');
        std::string slow = normalise("\x1A" + raw);
        EXPECT_EQ(visible(normalise(raw)), visible(slow)) << visible(raw);
    }
    // The cases at the edges: nothing, only line ends, a NUL first, no room
    // left for the final CR and NUL.
    for (const std::string& raw : {std::string(), std::string("\r\r"), std::string("\0ab", 3),
                                   std::string("abc"), std::string("abc\r")})
        EXPECT_EQ(visible(normalise(raw)), visible(normalise("\x1A" + raw))) << visible(raw);
}

// Long texts read eight bytes at a time while none needs a look of its own:
// one byte the clean-up changes, anywhere in a text of bytes it keeps (low
// control bytes, high bytes, DEL among them), still sends the text the whole
// way; and a text in a buffer larger than itself comes out the same.
TEST_F(ControlTest, TextNormaliseFindsEveryByteToCleanUpInLongTexts) {
    std::mt19937 random(15);
    const std::string kept = std::string("aZ 9\r\x01:\xE9\x1F\x7F\x80\xFF\x0B\x1B", 15);
    const std::string changed = std::string("\n\t\x1A\x02\x8D\0", 6);
    for (int round = 0; round < 4000; ++round) {
        std::string raw;
        size_t size = random() % 70;
        for (size_t i = 0; i < size; ++i)
            raw += kept[random() % kept.size()];
        if (round % 2 && !raw.empty())
            raw[random() % raw.size()] = changed[random() % changed.size()];
        std::string slow = normalise("\x1A" + raw);
        ASSERT_EQ(visible(normalise(raw)), visible(slow)) << visible(raw);
        // In a buffer with room to spare.
        uint32_t capacity = static_cast<uint32_t>(raw.size() + 1 + random() % 16);
        char* buffer = text_alloc(capacity);
        std::memcpy(buffer, raw.data(), raw.size());
        uint32_t length = text_normalise(buffer, static_cast<uint32_t>(raw.size()), capacity);
        ASSERT_GE(capacity, length);
        EXPECT_EQ(visible(std::string(buffer, length)), visible(slow)) << visible(raw);
        text_free(buffer);
    }
}

// hdr_write_control

TEST_F(ControlTest, WriteControlPutsPointsZonesAndFlagsOnTop) {
    TestMsg m("Hello\r");
    m.h.orig = addr("1:123/4.2");
    m.h.dest = addr("2:280/1");
    m.h.status = MSG_NET | MSG_KFS;
    hdr_write_control(m.h, addr("1:123/4"));
    EXPECT_EQ(visible(m.text()),
              visible(CA "FMPT 2\r" CA "INTL 2:280/1 1:123/4\r" CA "FLAGS KFS\rHello\r"));
    EXPECT_EQ(m.h.origNet, 123);
    EXPECT_EQ(m.h.origNode, 4);
    EXPECT_EQ(m.h.destNet, 280);
    EXPECT_EQ(m.h.destNode, 1);
}

TEST_F(ControlTest, WriteControlFullOrderAndOldLinesReplaced) {
    TestMsg m("AREA:NETMAIL\r" CA "FLAGS IMM\rbody\r" CA "INTL 9:9/9 8:8/8\r" CA "Via x\r" CA
              "TOPT 9\r" CA "FMPT 9\r" CA "DOMAIN a 1:1/1 b 2:2/2\r" CA "MSGID: 9:9/9 1\rend\r");
    m.h.orig = addr("1:123/4.2");
    m.h.dest = addr("2:280/1.3");
    m.h.domOrig = addr("1:123/4.2@fidonet");
    m.h.domDest = addr("2:280/1.3@othernet");
    m.h.status = MSG_NET | MSG_DOMAINSEEN | MSG_DIR | MSG_CFM | MSG_LOK;
    hdr_write_control(m.h, addr("1:123/4"));
    EXPECT_EQ(visible(m.text()),
              visible("AREA:NETMAIL\r" CA "FMPT 2\r" CA "TOPT 3\r" CA "INTL 2:280/1 1:123/4\r" CA
                      "DOMAIN othernet 2:280/1.3 fidonet 1:123/4.2\r" CA
                      "FLAGS DIR CFM LOK\rbody\r" CA "Via x\r" CA "MSGID: 9:9/9 1\rend\r"));
}

TEST_F(ControlTest, WriteControlStampsNewMessages) {
    TestMsg m("body\r");
    m.h.orig = addr("2:280/1");
    m.h.dest = addr("2:280/2");
    m.h.status = MSG_NET | MSG_STAMP | MSG_ADDPID;
    hdr_write_control(m.h, addr("2:280/1@fidonet"));
    std::string text = m.text();
    uint32_t serial = msgid_serial(text);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", serial);
    EXPECT_EQ(visible(text), visible(std::string(CA "MSGID: 2:280/1@fidonet ") + hex +
                                     "\r" CA "PID: Tote 1.10 [Linux]\rbody\r"));
    // The serial is the UTC time of the stamp times 16 plus the counter.
    uint32_t utc =
        utc_seconds(date_to_day(CalDate{5, 1, 1993}), ((14 * 60 + 2) * 60 + 33) * 100 + 44);
    EXPECT_LT(serial - utc * 16u, 1000u);
    EXPECT_STREQ(m.h.dateText, "05 Jan 93  14:02:33");
    EXPECT_EQ(m.h.dateWritten.date, 0x1A25);
    EXPECT_EQ(m.h.dateWritten.time, 0x7050);
    EXPECT_EQ(m.h.dateArrived.date, 0x1A25);
    EXPECT_EQ(m.h.dateArrived.time, 0x7050);

    // Stamped again in the same second: one more, the old MSGID gone, one PID.
    hdr_write_control(m.h, addr("2:280/1@fidonet"));
    std::string again = m.text();
    EXPECT_EQ(msgid_serial(again), serial + 1);
    EXPECT_EQ(again.find(CA "MSGID:", 1), std::string::npos);
    EXPECT_EQ(again.find(CA "PID:"), again.rfind(CA "PID:"));
}

TEST_F(ControlTest, WriteControlPidOnlyWhenAskedAndMissing) {
    TestMsg without("body\r", MSG_NET | MSG_STAMP);
    hdr_write_control(without.h, addr("2:280/1"));
    EXPECT_EQ(without.text().find(CA "PID:"), std::string::npos);

    TestMsg kept("a\r" CA "PID: Other 2\rbody\r", MSG_NET | MSG_STAMP | MSG_ADDPID);
    hdr_write_control(kept.h, addr("2:280/1"));
    std::string text = kept.text();
    EXPECT_NE(text.find(CA "PID: Other 2\r"), std::string::npos);
    EXPECT_EQ(text.find(CA "PID: Tote"), std::string::npos);
}

TEST_F(ControlTest, WriteControlIntlRules) {
    struct Case {
        const char* name;
        const char* orig;
        const char* dest;
        uint32_t status;
        std::string top; // expected text
        uint16_t destNet;
        uint16_t destNode;
    };
    const std::vector<Case> cases = {
        {"equal zones: no INTL", "2:280/2", "2:280/1", MSG_NET, "x\r", 280, 1},
        {"equal zones kept with INTLSAME", "2:280/2", "2:280/1", MSG_NET | MSG_INTLSAME,
         CA "INTL 2:280/1 2:280/2\rx\r", 280, 1},
        {"zone gate", "1:123/4", "2:280/1", MSG_NET | MSG_ZONEGATE, CA "INTL 2:280/1 1:123/4\rx\r",
         1, 2},
        {"zone gate needs differing zones", "2:123/4", "2:280/1",
         MSG_NET | MSG_ZONEGATE | MSG_INTLSAME, CA "INTL 2:280/1 2:123/4\rx\r", 280, 1},
        {"unknown zone: no INTL", "123/4", "2:280/1", MSG_NET, "x\r", 280, 1},
        {"not netmail: no INTL", "1:123/4.5", "2:280/1", 0, "x\r", 280, 1},
    };
    for (const Case& c : cases) {
        TestMsg m("x\r", c.status);
        m.h.orig = addr(c.orig);
        m.h.dest = addr(c.dest);
        hdr_write_control(m.h, addr("1:123/4"));
        EXPECT_EQ(visible(m.text()), visible(c.top)) << c.name;
        EXPECT_EQ(m.h.destNet, c.destNet) << c.name;
        EXPECT_EQ(m.h.destNode, c.destNode) << c.name;
    }
}

TEST_F(ControlTest, WriteControlDomainLine) {
    std::string longA(63, 'a');
    std::string longB(63, 'b');
    TestMsg m("x\r");
    m.h.orig = addr("3:3/3");
    m.h.dest = addr("3:3/4");
    m.h.domDest = addr(("2:280/1@" + longA).c_str());
    m.h.domOrig = NodeAddress{0, 0, 0, 0, domain_lookup(longB.c_str())};
    m.h.domOrigText = text_alloc(10);
    std::strcpy(m.h.domOrigText, "gate!user");
    m.h.status = MSG_NET | MSG_DOMAINSEEN;
    hdr_write_control(m.h, addr("3:3/3"));
    EXPECT_EQ(m.text(), CA "DOMAIN " + longA + " 2:280/1 " + longB + " gate!user\rx\r");

    // Not seen, or one side missing: no line.
    for (uint32_t status : {MSG_NET, MSG_NET | MSG_DOMAINSEEN}) {
        TestMsg n("x\r", status);
        n.h.orig = n.h.domOrig = addr("3:3/3");
        n.h.dest = n.h.domDest = addr("3:3/4@fidonet");
        hdr_write_control(n.h, addr("3:3/3"));
        EXPECT_EQ(n.text(), "x\r");
    }
}

TEST_F(ControlTest, WriteControlThenParseGivesTheSameAddresses) {
    TestMsg m("text\r");
    m.h.orig = addr("1:123/4.2");
    m.h.dest = addr("2:280/1.7");
    m.h.status = MSG_NET | MSG_IMM | MSG_RRQ;
    m.h.attr = ATTR_PRIVATE;
    hdr_write_control(m.h, addr("1:123/4"));

    TestMsg r(m.text());
    r.h.origNet = m.h.origNet;
    r.h.origNode = m.h.origNode;
    r.h.destNet = m.h.destNet;
    r.h.destNode = m.h.destNode;
    hdr_from_image(r.h);
    hdr_parse_netmail(r.h);
    EXPECT_EQ(show(r.h.orig), "1:123/4.2@");
    EXPECT_EQ(show(r.h.dest), "2:280/1.7@");
    EXPECT_EQ(r.h.status, MSG_NET | MSG_IMM | MSG_RRQ);
}

TEST_F(ControlTest, WriteControlOnHugeAndOddTexts) {
    // A text larger than 64 KiB with old control lines at its end.
    std::string body(100000, 'y');
    TestMsg big(body + "\r" CA "FMPT 9\r" CA "INTL 9:9/9 9:9/8\r");
    big.h.orig = addr("1:1/1.1");
    big.h.dest = addr("2:2/2");
    hdr_write_control(big.h, addr("1:1/1"));
    EXPECT_EQ(big.text(), CA "FMPT 1\r" CA "INTL 2:2/2 1:1/1\r" + body + "\r");

    // An AREA line longer than a control line is read in stays whole on top.
    std::string areaLine = "AREA:" + std::string(3000, 'A') + "\r";
    TestMsg longArea(areaLine + "body\r");
    longArea.h.orig = addr("1:1/1.1");
    hdr_write_control(longArea.h, addr("1:1/1"));
    EXPECT_EQ(longArea.text(), areaLine + CA "FMPT 1\rbody\r");

    // An AREA line that is the whole text, without line end.
    TestMsg area("AREA:X");
    area.h.orig = addr("1:1/1.1");
    hdr_write_control(area.h, addr("1:1/1"));
    EXPECT_EQ(area.text(), "AREA:X\r" CA "FMPT 1\r");

    // No text at all.
    MsgHeader none;
    hdr_init(none);
    none.status = MSG_NET | MSG_DIR;
    hdr_write_control(none, addr("1:1/1"));
    ASSERT_NE(none.text, nullptr);
    EXPECT_EQ(std::string(none.text, none.textLength), std::string(CA "FLAGS DIR\r", 12));
    hdr_release(none);
}

namespace {

// A message as a mark reads it: its stored addresses, its text, the control
// lines read into the header.
void read_as_stored(TestMsg& m, const char* orig, const char* dest, uint16_t destNet,
                    uint16_t destNode) {
    m.h.orig = addr(orig);
    m.h.dest = addr(dest);
    m.h.origNet = m.h.orig.net;
    m.h.origNode = m.h.orig.node;
    m.h.destNet = destNet ? destNet : m.h.dest.net;
    m.h.destNode = destNet ? destNode : m.h.dest.node;
    hdr_parse_netmail(m.h);
    hdr_match_domains(m.h);
}

} // namespace

TEST_F(ControlTest, WriteControlLeavesACurrentTextAsTheRebuildWouldMakeIt) {
    struct Case {
        std::string text;
        uint32_t status;
        const char* orig;
        const char* dest;
        int current; // 1: the text holds the rebuilt lines; 0: it does not; -1: either
        uint16_t destNet = 0, destNode = 0; // stored numbers, when not the destination's
    };
    const std::string intl = CA "INTL 2:280/1 2:280/5\r";
    const std::string msgid = CA "MSGID: 2:280/5 1234abcd\r";
    const std::string longLine(3000, 'L');
    std::vector<Case> cases = {
        {intl + msgid + "Body\rsecond\r", MSG_NET, "2:280/5", "2:280/1", 1},
        {msgid + intl + "Body\r", MSG_NET, "2:280/5", "2:280/1", 0},
        {CA "INTL 1:1/1 2:280/5\r" + msgid + "x\r", MSG_NET, "2:280/5", "2:280/1", 1},
        {CA "INTL 2:0280/1 2:280/5\rx\r", MSG_NET, "2:280/5", "2:280/1", 0},
        {CA "INTL  2:280/1 2:280/5\rx\r", MSG_NET, "2:280/5", "2:280/1", 0},
        {CA "INTL 2:280/1 2:280/5 \rx\r", MSG_NET, "2:280/5", "2:280/1", 0},
        {intl + "x\r" + intl, MSG_NET, "2:280/5", "2:280/1", 0},
        {intl + "x\r" CA "INTLX junk\r", MSG_NET, "2:280/5", "2:280/1", 0},
        {intl + "x\r" CA "INT", MSG_NET, "2:280/5", "2:280/1", 1},
        {CA "FMPT 3\r" CA "TOPT 7\r" + intl + msgid + "x\r", MSG_NET, "2:280/5", "2:280/1", 1},
        {CA "TOPT 7\r" CA "FMPT 3\r" + intl + "x\r", MSG_NET, "2:280/5", "2:280/1", 0},
        {CA "TOPT 07\r" + intl + "x\r", MSG_NET, "2:280/5", "2:280/1", 0},
        {CA "TOPT 7\r" + intl + "x\r", MSG_NET, "2:280/5", "2:280/1.4", 1},
        // A point stored without its TOPT line gets one.
        {"x\r", MSG_NET, "2:280/5", "2:280/1.4", 0},
        // The INTL line's destination replaces the stored one, point and all.
        {intl + "x\r", MSG_NET, "2:280/5", "2:280/1.4", 1},
        {"AREA:NETMAIL\r" + intl + "x\r", MSG_NET, "2:280/5", "2:280/1", 1},
        {"AREA:NETMAIL\r" + msgid + "x\r" + intl, MSG_NET, "2:280/5", "2:280/1", 0},
        {"AREA:NETMAIL", MSG_NET, "2:280/5", "2:280/1", 0},
        {"AREA:" + longLine + "\r" + intl, MSG_NET, "2:280/5", "2:280/1", 1},
        {"x\rAREA:NETMAIL\r", MSG_NET, "2:280/5", "2:280/1", 1},
        {intl + CA "FLAGS DIR IMM\rx\r", MSG_NET, "2:280/5", "2:280/1", 1},
        {intl + CA "FLAGS IMM DIR\rx\r", MSG_NET, "2:280/5", "2:280/1", 0},
        {intl + CA "FLAGS DIR XYZ\rx\r", MSG_NET, "2:280/5", "2:280/1", 0},
        {CA "FLAGS DIR\r" + intl + "x\r", MSG_NET, "2:280/5", "2:280/1", 0},
        {intl + "x\r", MSG_NET | MSG_LOK, "2:280/5", "2:280/1", 0},
        {intl + CA "FLAGS LOK\rx\r", MSG_NET | MSG_LOK, "2:280/5", "2:280/1", 1},
        {intl + CA "DOMAIN fidonet 2:280/1 fidonet 2:280/5\rx\r", MSG_NET, "2:280/5", "2:280/1",
         -1},
        {CA "DOMAIN fidonet 2:280/1 fidonet 2:280/5\r" + intl + "x\r", MSG_NET, "2:280/5",
         "2:280/1", 0},
        {intl + CA "DOMAIN othernet 2:280/1 fidonet gate!user\rx\r", MSG_NET, "2:280/5", "2:280/1",
         -1},
        // Not netmail: its INTL line goes.
        {intl + "x\r", 0, "2:280/5", "2:280/1", 0},
        {"plain\r", 0, "2:280/5", "2:280/1", 1},
        // Zones equal without an INTL line: none is written.
        {msgid + "x\r", MSG_NET, "2:280/5", "2:280/1", 1},
        {"x " CA "INTL 1:1/1 2:2/2\r", MSG_NET, "2:280/5", "2:280/1", 1},
        {"", MSG_NET, "2:280/5", "2:280/1", 1},
        {"\r\r\r", MSG_NET, "2:280/5", "2:280/1", 1},
        {intl + "no line end", MSG_NET, "2:280/5", "2:280/1", 1},
        {intl + longLine + "\r" + longLine, MSG_NET, "2:280/5", "2:280/1", 1},
        {CA "INTL 2:280/1 2:280/5" + longLine + "\rx\r", MSG_NET, "2:280/5", "2:280/1", 0},
        {intl + msgid + CA "PID: x\r\rBody\r" CA "Via 2:280/5\r", MSG_NET, "2:280/5", "2:280/1", 1},
        // Texts not clean: an LF, a NUL inside.
        {CA "INTL 2:280/1 2:280/5\nx\n", MSG_NET, "2:280/5", "2:280/1", 0},
        {intl + "x\r\n", MSG_NET, "2:280/5", "2:280/1", 0},
        {intl + std::string("a\0b\r", 4), MSG_NET, "2:280/5", "2:280/1", 0},
        // A zone gate: the stored numbers name the zones.
        {CA "INTL 1:123/4 2:280/5\rx\r", MSG_NET, "2:280/5", "2:280/1", 1, 2, 1},
        {CA "INTL 1:123/4 2:280/5\rx\r", MSG_NET | MSG_DIR, "2:280/5", "2:280/1", 0, 2, 1},
    };
    for (unsigned n : {0u, 1u, 9u, 10u, 99u, 100u, 4095u, 65535u}) {
        const std::string z = std::to_string(n ? n : 1);
        const std::string v = std::to_string(n);
        cases.push_back({CA "INTL " + z + ":" + v + "/" + v + " 1:10/" + v + "\r" CA "TOPT " +
                             (n ? v : "1") + "\rx\r",
                         MSG_NET, "1:10/1", "1:10/2", -1});
        cases.push_back({CA "FMPT " + v + "\r" CA "INTL 3:" + v + "/" + v + " 1:10/1\rx\r", MSG_NET,
                         "1:10/1", "1:10/2", -1});
    }
    int currents = 0;
    for (const Case& c : cases) {
        // The full rebuild beside hdr_write_control, on the same message.
        TestMsg full(c.text, c.status);
        TestMsg fast(c.text, c.status);
        // A text holding a NUL keeps its length.
        full.h.textLength = fast.h.textLength = static_cast<uint32_t>(c.text.size() + 1);
        std::memcpy(full.h.text, c.text.data(), c.text.size());
        std::memcpy(fast.h.text, c.text.data(), c.text.size());
        read_as_stored(full, c.orig, c.dest, c.destNet, c.destNode);
        read_as_stored(fast, c.orig, c.dest, c.destNet, c.destNode);
        const bool current = hdr_control_current(fast.h);
        hdr_rebuild_control(full.h, addr("2:280/5"));
        hdr_write_control(fast.h, addr("2:280/5"));
        const std::string shown = visible(c.text);
        EXPECT_EQ(visible(fast.text()), visible(full.text())) << shown;
        EXPECT_EQ(fast.h.textLength, full.h.textLength) << shown;
        EXPECT_EQ(fast.h.origNet, full.h.origNet) << shown;
        EXPECT_EQ(fast.h.origNode, full.h.origNode) << shown;
        EXPECT_EQ(fast.h.destNet, full.h.destNet) << shown;
        EXPECT_EQ(fast.h.destNode, full.h.destNode) << shown;
        EXPECT_EQ(fast.h.status, full.h.status) << shown;
        if (current) {
            ++currents;
            EXPECT_EQ(visible(full.text()), shown)
                << "taken as current, but the rebuild changes it";
        }
        if (c.current >= 0) {
            EXPECT_EQ(current, c.current == 1) << shown;
        }
    }
    EXPECT_GT(currents, 20);
}

TEST_F(ControlTest, AStampIsNeverTakenAsCurrent) {
    TestMsg m("x\r", MSG_NET | MSG_STAMP);
    m.h.orig = addr("2:280/5");
    m.h.dest = addr("2:280/1");
    EXPECT_FALSE(hdr_control_current(m.h));
    hdr_write_control(m.h, addr("2:280/5"));
    EXPECT_NE(m.text().find(CA "MSGID: 2:280/5 "), std::string::npos);
}
