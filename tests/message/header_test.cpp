// The message header and the control line reader.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "message/header.h"
#include "message_util.h"

using msgtest::addr;
using msgtest::show;
using msgtest::TestMsg;

// Runs the header functions over texts built from control lines: finding a line, copying it,
// reading addresses, points, domains and flags, and sharing domains. Most tests walk a table, load
// each text into a TestMsg that owns the buffer, and compare addresses through show. Two faster
// routes are held against slower ones: text_find_lines against text_find_line, and
// hdr_peek_destination against hdr_parse_netmail. CA is the 0x01 byte that opens a control line;
// it stays a literal of its own, because in a joined "\x01DOMAIN" the D would count as another hex
// digit of the escape.
#define CA "\x01"

TEST(HdrInit, ClearsEverythingAndGivesAddressesNoDomain) {
    MsgHeader h;
    // The pattern makes a field that hdr_init skips show up, since none of the expected values can
    // come from 0x5A bytes.
    std::memset(&h, 0x5A, sizeof h);
    hdr_init(h);
    EXPECT_EQ(h.text, nullptr);
    EXPECT_EQ(h.domOrigText, nullptr);
    EXPECT_EQ(h.textLength, 0u);
    EXPECT_EQ(h.status, 0u);
    EXPECT_EQ(h.fromName[0], 0);
    for (const NodeAddress* a : {&h.orig, &h.dest, &h.domOrig, &h.domDest}) {
        EXPECT_EQ(show(*a), "0:0/0.0@");
        // show prints nothing after the "@" for NO_DOMAIN, so the field is compared directly too,
        // which tells it from a domain with an empty name.
        EXPECT_EQ(a->domain, NO_DOMAIN);
    }
}

// The length stays 6, five characters and the NUL, although the text is gone. The destructor of
// TestMsg calls hdr_release a second time, so a released header must stand another release.
TEST(HdrInit, ReleaseFreesOwnedTextsAndKeepsLength) {
    TestMsg m("body\r");
    m.h.domOrigText = text_alloc(4);
    m.h.domDestText = text_alloc(4);
    hdr_release(m.h);
    EXPECT_EQ(m.h.text, nullptr);
    EXPECT_EQ(m.h.domOrigText, nullptr);
    EXPECT_EQ(m.h.domDestText, nullptr);
    EXPECT_EQ(m.h.textLength, 6u);
}

TEST(HdrFromImage, CopiesStoredNumbersOnly) {
    MsgHeader h;
    hdr_init(h);
    // The net starts as 1 and must become the stored 280, while zone 3, point 7 and the domain
    // have no stored number here and must survive.
    h.orig = addr("3:1/1.7@net");
    h.origNet = 280;
    h.origNode = 1;
    h.destNet = 123;
    h.destNode = 4;
    hdr_from_image(h);
    EXPECT_EQ(show(h.orig), "3:280/1.7@net");
    EXPECT_EQ(show(h.dest), "0:123/4.0@");
}

TEST(TextFindLine, FindsLinesAtStartAfterCrOrElseAfterLf) {
    struct Case {
        const char* name;
        std::string text;
        const char* keyword;
        uint32_t expected;
    };
    const std::vector<Case> cases = {
        {"at the start", CA "INTL 2:280/1 1:123/4\rbody\r", CA "INTL", 0},
        {"after a CR", "line\r" CA "TOPT 5\r", CA "TOPT", 5},
        {"first of two", "a\r" CA "TOPT 1\r" CA "TOPT 2\r", CA "TOPT", 2},
        {"prefix of a longer word", "a\r" CA "FLAGSX\r", CA "FLAGS", 2},
        {"not in mid line", "a " CA "TOPT 5\r", CA "TOPT", TEXT_NONE},
        {"after a lone LF", "a\n" CA "TOPT 5\r", CA "TOPT", 2},
        {"CR occurrence wins over earlier LF one", "a\n" CA "TOPT 1\rb\r" CA "TOPT 2\r", CA "TOPT",
         12},
        {"missing", "a\rb\r", CA "TOPT", TEXT_NONE},
        {"keyword runs into the NUL", "a\r" CA "TOP", CA "TOPT", TEXT_NONE},
        {"keyword longer than the text", "", CA "TOPT", TEXT_NONE},
    };
    for (const Case& c : cases) {
        TestMsg m(c.text);
        EXPECT_EQ(text_find_line(m.h, c.keyword), c.expected) << c.name;
    }
    MsgHeader none;
    hdr_init(none);
    EXPECT_EQ(text_find_line(none, CA "TOPT"), TEXT_NONE) << "no text";
}

// Texts made of pieces that make keywords, near-keywords and line ends
// meet in every way: the one-pass search gives each keyword the position
// text_find_line gives it.
TEST(TextFindLines, AgreesWithTextFindLineOnRandomTexts) {
    // The bare CA, "A" and CA "INT" pieces can join with their neighbours into keywords or stop
    // just short of one. The last entry only holds a place: the loop below puts a real NUL byte
    // there.
    const char* const pieces[] = {CA "INTL", CA "TOPT",  CA "FMPT",   CA "MSGID:", CA "REPLY:",
                                  "AREA:",   CA "AREA:", CA "DOMAIN", CA "FLAGS",  CA "INT",
                                  CA,        "A",        "\r",        "\n",        "\r\n",
                                  " ",       "x",        "(NUL)"};
    // Each length counts the CA byte, so CA "INTL" is 5. The lone CA and the empty keyword are
    // prefixes of other entries, so one position can match several keywords at once.
    const TextKeyword keys[] = {
        {CA "INTL", 5},   {CA "TOPT", 5}, {CA "FMPT", 5},  {CA "MSGID:", 7},
        {CA "REPLY:", 7}, {"AREA:", 5},   {CA "AREA:", 6}, {CA "DOMAIN", 7},
        {CA "FLAGS", 6},  {CA, 1},        {"", 0},
    };
    constexpr uint32_t COUNT = sizeof keys / sizeof keys[0];
    // The fixed start value gives the same texts in each run, so a reported round can be repeated.
    uint32_t state = 1;
    auto draw = [&] {
        state = state * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, and the remainders taken
        // below would show it; the shift drops them.
        return state >> 8;
    };
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const uint32_t n = draw() % 12;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t piece = draw() % (sizeof pieces / sizeof pieces[0]);
            // A string made from a char pointer would end at the NUL, hence the form with a count.
            // TestMsg copies by size, so the NUL stays inside the text.
            text += piece + 1 == sizeof pieces / sizeof pieces[0] ? std::string(1, '\0')
                                                                  : std::string(pieces[piece]);
        }
        TestMsg m(text);
        // The array is left unset, so text_find_lines has to write a slot for each keyword, also
        // for those it doesn't find.
        uint32_t at[COUNT];
        text_find_lines(m.h, keys, COUNT, at);
        for (uint32_t k = 0; k < COUNT; ++k)
            ASSERT_EQ(at[k], text_find_line(m.h, keys[k].text))
                << "keyword " << k << " in text of " << text.size() << " bytes, round " << round;
    }
    MsgHeader none;
    hdr_init(none);
    uint32_t at[COUNT];
    text_find_lines(none, keys, COUNT, at);
    for (uint32_t k = 0; k < COUNT; ++k)
        EXPECT_EQ(at[k], TEXT_NONE) << "no text";
}

// The first look gives the destination's numbers the whole reading gives:
// a table of the texts that matter, then random texts made of the lines
// that can change them and of those that must not.
TEST(HdrPeekDestination, GivesTheNumbersTheFullParseGives) {
    // Zone and domain are left out of the comparison, since the full reading may also take them
    // from MSGID, REPLY or DOMAIN lines.
    auto numbers = [](const NodeAddress& a) {
        return std::to_string(a.net) + "/" + std::to_string(a.node) + "." + std::to_string(a.point);
    };
    // The first look must come before hdr_parse_netmail, which rewrites the same dest. The result
    // tells whether the full reading left the text bytes alone.
    auto check = [&](const std::string& text, uint32_t status, const std::string& name) {
        TestMsg m(text, status);
        m.h.dest = addr("2:280/1");
        m.h.orig = addr("2:280/5");
        m.h.destNet = 280;
        m.h.destNode = 1;
        NodeAddress first;
        hdr_peek_destination(m.h, first);
        // Copied by length, not up to a NUL, so the final NUL and any inner one are compared as
        // well.
        std::string before(m.h.text, m.h.textLength);
        hdr_parse_netmail(m.h);
        EXPECT_EQ(numbers(first), numbers(m.h.dest)) << name;
        return std::string(m.h.text, m.h.textLength) == before;
    };
    const struct {
        const char* name;
        std::string text;
    } table[] = {
        {"no control lines", "Hello\r"},
        {"INTL", CA "INTL 1:2/3 2:280/5\rHello\r"},
        {"INTL with a point", CA "INTL 1:2/3.4 2:280/5\r"},
        {"INTL and TOPT", CA "INTL 1:2/3 2:280/5\r" CA "TOPT 9\r"},
        {"TOPT alone", CA "TOPT 9\r"},
        {"bad INTL: no zone", CA "INTL 2/3 2:280/5\r"},
        {"bad INTL: one address", CA "INTL 1:2/3\r"},
        {"bad INTL: origin without net", CA "INTL 1:2/3 2:0/5\r"},
        {"first INTL counts", CA "INTL 1:2/3 2:280/5\r" CA "INTL 4:5/6 2:280/5\r"},
        {"INTL after an LF only", "a\n" CA "INTL 1:2/3 2:280/5\r"},
        {"INTL after a CR beats one after an LF",
         "a\n" CA "INTL 1:2/3 2:280/5\r" CA "INTL 4:5/6 2:280/5\r"},
        {"kludges in the body", "Hello\r" CA "INTL 1:2/3 2:280/5\r" CA "TOPT 1\r"},
        {"not at a line start", "a " CA "INTL 1:2/3 2:280/5\r"},
        {"MSGID, REPLY and DOMAIN change no numbers",
         CA "MSGID: 3:4/5 1\r" CA "REPLY: 3:4/5 2\r" CA "DOMAIN fidonet 7:8/9 fidonet 2:280/5\r"},
        {"TOPT without a number", CA "TOPT\r"},
        {"TOPT cut by the end", CA "TOPT 12"},
    };
    for (const auto& row : table) {
        EXPECT_TRUE(check(row.text, MSG_NET, row.name)) << "the text is left as it is";
        // Without MSG_NET the full reading leaves dest as it was, so the first look must not apply
        // INTL or TOPT either.
        check(row.text, 0, std::string(row.name) + ", not netmail");
    }
    // Line ends are pieces of their own, so a control line may land at a line start, in mid line
    // or directly behind another. Valid and broken INTL lines are mixed to test which of them
    // counts.
    const char* const pieces[] = {CA "INTL 1:2/3 2:280/5",
                                  CA "INTL 3:280/1.7 2:280/5",
                                  CA "INTL 2/3 1:1/1",
                                  CA "INTL 9:9/9",
                                  CA "TOPT 4",
                                  CA "TOPT -1",
                                  CA "TOPT",
                                  CA "MSGID: 1:1/1 5",
                                  CA "FMPT 3",
                                  CA "DOMAIN a 1:1/1 b 2:2/2",
                                  "AREA:X",
                                  "text",
                                  " ",
                                  "\r",
                                  "\n",
                                  "\r\n",
                                  CA};
    // The standard fixes the sequence of mt19937 for a given seed, and plain remainders keep
    // library-specific distributions out, so round numbers mean the same text everywhere.
    std::mt19937 random(18);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const size_t n = random() % 8;
        for (size_t i = 0; i < n; ++i)
            text += pieces[random() % (sizeof pieces / sizeof pieces[0])];
        check(text, MSG_NET, "random text " + std::to_string(round));
    }
}

TEST(TextFindLine, TextsLargerThan64KiB) {
    std::string text(70000, 'x');
    text += "\r" CA "FMPT 3\r";
    TestMsg m(text);
    // The x bytes fill 0 to 69999 and the CR is byte 70000, so the keyword starts at 70001. Held
    // in 16 bits that offset would come out as 4465.
    EXPECT_EQ(text_find_line(m.h, CA "FMPT"), 70001u);
    hdr_parse_netmail(m.h);
    EXPECT_EQ(m.h.orig.point, 3);
}

TEST(TextCopyLine, StopsAtLineEndNulOrMaximum) {
    struct Case {
        const char* name;
        std::string source;
        uint32_t maximum;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"CR ends the line", "ab\rcd", 10, "ab\r"},
        {"CR takes its LF along", "ab\r\ncd", 10, "ab\r\n"},
        {"lone LF stored as CR", "ab\ncd", 10, "ab\r"},
        {"NUL ends the copy", std::string("ab\0cd", 5), 10, "ab"},
        {"maximum reached", "abcdef\r", 3, "abc"},
        {"CR as last allowed byte still takes the LF", "ab\r\nx", 3, "ab\r\n"},
    };
    for (const Case& c : cases) {
        // Two bytes beyond the maximum are needed: one for an LF that follows a CR copied as the
        // last allowed byte, one for the NUL. With "ab\r\nx" and maximum 3, four bytes are copied
        // and the NUL goes to index 4. The '#' filling exposes a missing NUL.
        std::vector<char> buffer(c.maximum + 2, '#');
        uint32_t n = text_copy_line(buffer.data(), c.source.c_str(), c.maximum);
        EXPECT_EQ(std::string(buffer.data(), n), c.expected) << c.name;
        EXPECT_EQ(buffer[n], 0) << c.name;
    }
}

// The addresses and bits that hdr_parse_netmail gives for one text.
struct ParseCase {
    const char* name;
    std::string text;
    std::string orig;
    std::string dest;
    uint32_t statusBits; // of the bits checked below
    uint16_t destNet = 0;
    uint16_t destNode = 0;
    // Set before parsing, so that an address with a zone in a MSGID can equal orig when no INTL
    // line supplies the zone.
    uint16_t origZone = 0; // preset
};

void run_parse_cases(const std::vector<ParseCase>& cases) {
    // The mask hides MSG_NET, which TestMsg sets by default, and any bit outside these three.
    constexpr uint32_t CHECKED = MSG_ZONEGATE | MSG_INTLSAME | MSG_DOMAINSEEN;
    for (const ParseCase& c : cases) {
        TestMsg m(c.text);
        m.h.orig = addr("280/1");
        m.h.dest = addr("123/4");
        m.h.orig.zone = c.origZone;
        m.h.destNet = c.destNet;
        m.h.destNode = c.destNode;
        // Malformed lines are no error: the return value is 0 for each row, and the address simply
        // keeps what it had.
        EXPECT_EQ(hdr_parse_netmail(m.h), 0);
        EXPECT_EQ(show(m.h.orig), c.orig) << c.name;
        EXPECT_EQ(show(m.h.dest), c.dest) << c.name;
        EXPECT_EQ(m.h.status & CHECKED, c.statusBits) << c.name;
        EXPECT_EQ(m.text(), c.text) << c.name << ": reading changes nothing";
    }
}

TEST(HdrParseNetmail, IntlLine) {
    // The destination comes first on the line, the origin second, and one bad address voids both,
    // which leaves the preset numbers with zone 0. Equal zones give MSG_INTLSAME. MSG_ZONEGATE
    // appears in the row whose stored net 1 and node 2 are the origin's and the destination's zone
    // numbers.
    run_parse_cases({
        {"first line, zones differ", CA "INTL 2:280/1 1:123/4\rbody\r", "1:123/4.0@", "2:280/1.0@",
         0},
        {"equal zones", CA "INTL 2:280/1 2:280/2\r", "2:280/2.0@", "2:280/1.0@", MSG_INTLSAME},
        {"stored numbers name the gate", CA "INTL 2:280/1 1:123/4\r", "1:123/4.0@", "2:280/1.0@",
         MSG_ZONEGATE, 1, 2},
        {"no zone in the first address", "x\r" CA "INTL 280/1 1:123/4\r", "0:280/1.0@",
         "0:123/4.0@", 0},
        {"no second address", CA "INTL 2:280/1\r", "0:280/1.0@", "0:123/4.0@", 0},
        {"second address without net", CA "INTL 2:280/1 1:0/4\r", "0:280/1.0@", "0:123/4.0@", 0},
        {"malformed first address", CA "INTL 1/2:3 1:123/4\r", "0:280/1.0@", "0:123/4.0@", 0},
        {"tabs as separators", CA "INTL\t2:280/1\t\t1:123/4\r", "1:123/4.0@", "2:280/1.0@", 0},
        {"cut short after the keyword", "x\r" CA "INTL", "0:280/1.0@", "0:123/4.0@", 0},
    });
}

TEST(HdrParseNetmail, PointLines) {
    // TOPT sets the point of dest and FMPT that of orig, each without touching the other. Points
    // are 16 bits wide, so -1 is kept as 65535.
    run_parse_cases({
        {"TOPT alone", CA "TOPT 5\r", "0:280/1.0@", "0:123/4.5@", 0},
        {"FMPT alone", CA "FMPT 7\r", "0:280/1.7@", "0:123/4.0@", 0},
        {"both", CA "FMPT 7\r" CA "TOPT 5\r", "0:280/1.7@", "0:123/4.5@", 0},
        {"unreadable number gives 0", CA "TOPT x\r", "0:280/1.0@", "0:123/4.0@", 0},
        {"minus sign negates", CA "TOPT -1\r", "0:280/1.0@", "0:123/4.65535@", 0},
        {"only the first line counts", CA "TOPT 5\r" CA "TOPT 6\r", "0:280/1.0@", "0:123/4.5@", 0},
        {"cut short at the text end", "x\r" CA "TOPT", "0:280/1.0@", "0:123/4.0@", 0},
    });
}

TEST(HdrParseNetmail, MsgidAndReplyLines) {
    // Without a valid INTL line the zone of the MSGID goes to both addresses. An AREA line stops
    // that even though MSG_NET is set; then a domain is taken only if the full address equals
    // orig, which needs the preset zone 2. REPLY is compared with dest in the same way: 1:123/4
    // passes on its domain, 1:123/5 doesn't. A domain found for one side reaches the other only
    // when their zones are equal.
    run_parse_cases({
        {"zones and domain from the MSGID", CA "MSGID: 2:280/1@fidonet 1a2b3c4d\r",
         "2:280/1.0@fidonet", "2:123/4.0@fidonet", 0},
        {"echomail: no zones, address differs", "AREA:TEST\r" CA "MSGID: 2:280/1@fidonet 1a2b\r",
         "0:280/1.0@", "0:123/4.0@", 0},
        {"echomail with ^A AREA line", CA "AREA:TEST\r" CA "MSGID: 2:280/1@fidonet 1a2b\r",
         "0:280/1.0@", "0:123/4.0@", 0},
        {"echomail: domain when the address equals orig",
         "AREA:TEST\r" CA "MSGID: 2:280/1@fidonet 1a2b\r", "2:280/1.0@fidonet", "0:123/4.0@", 0, 0,
         0, 2},
        {"after a valid INTL: no zones",
         CA "INTL 3:123/4 3:280/1\r" CA "MSGID: 2:280/1@fidonet 1\r", "3:280/1.0@", "3:123/4.0@",
         MSG_INTLSAME},
        {"INTL without zone: zones from the MSGID",
         CA "INTL 280/1 1:123/4\r" CA "MSGID: 2:280/1@fidonet 1\r", "2:280/1.0@fidonet",
         "2:123/4.0@fidonet", 0},
        {"MSGID without zone", CA "MSGID: 280/1@fidonet 1\r", "0:280/1.0@", "0:123/4.0@", 0},
        {"empty MSGID", CA "MSGID:\r", "0:280/1.0@", "0:123/4.0@", 0},
        {"REPLY names dest", CA "INTL 1:123/4 2:280/1\r" CA "REPLY: 1:123/4@othernet 55\r",
         "2:280/1.0@", "1:123/4.0@othernet", 0},
        {"REPLY for another node", CA "INTL 1:123/4 2:280/1\r" CA "REPLY: 1:123/5@othernet 55\r",
         "2:280/1.0@", "1:123/4.0@", 0},
        {"same zone shares the domain", CA "INTL 2:123/4 2:280/1\r" CA "MSGID: 2:280/1@fidonet 1\r",
         "2:280/1.0@fidonet", "2:123/4.0@fidonet", MSG_INTLSAME},
    });
}

TEST(HdrParseNetmail, DomainLine) {
    {
        // The order is destination domain and address, then origin domain and address. "gate!user"
        // is no numeric address, so it is kept as a text owned by the header while the numbers of
        // domOrig stay 0.
        TestMsg m(CA "DOMAIN fidonet 2:280/1 uucp gate!user\r");
        hdr_parse_netmail(m.h);
        EXPECT_EQ(show(m.h.domDest), "2:280/1.0@fidonet");
        EXPECT_EQ(show(m.h.domOrig), "0:0/0.0@uucp");
        ASSERT_NE(m.h.domOrigText, nullptr);
        EXPECT_STREQ(m.h.domOrigText, "gate!user");
        EXPECT_EQ(m.h.domDestText, nullptr);
        EXPECT_TRUE(m.h.status & MSG_DOMAINSEEN);
    }
    {
        // Cut short after its second token: domDest is set, nothing else.
        TestMsg m(CA "DOMAIN fidonet 2:280/1\r");
        // The numbers agree with the line, so only its missing second half keeps the domain from
        // reaching dest.
        m.h.dest = addr("2:280/1");
        hdr_parse_netmail(m.h);
        EXPECT_EQ(show(m.h.domDest), "2:280/1.0@fidonet");
        EXPECT_FALSE(m.h.status & MSG_DOMAINSEEN);
        EXPECT_EQ(m.h.dest.domain, NO_DOMAIN);
    }
    {
        // A full line names the domains of orig and dest when the numbers agree.
        TestMsg m(CA "DOMAIN fidonet 2:280/1 othernet 5:5/5.1\r");
        m.h.dest = addr("2:280/1");
        m.h.orig = addr("5:5/5.1");
        hdr_parse_netmail(m.h);
        EXPECT_EQ(show(m.h.dest), "2:280/1.0@fidonet");
        EXPECT_EQ(show(m.h.orig), "5:5/5.1@othernet");
        EXPECT_EQ(show(m.h.domOrig), "5:5/5.1@othernet");
    }
    {
        // The last token ends at a blank; a missing last token leaves no mark.
        TestMsg m(CA "DOMAIN fidonet 2:280/1 uucp  \r");
        hdr_parse_netmail(m.h);
        EXPECT_FALSE(m.h.status & MSG_DOMAINSEEN);
        EXPECT_EQ(m.h.domOrigText, nullptr);
    }
    {
        // Parsing again replaces the stored token.
        TestMsg m(CA "DOMAIN uucp a!b uucp c!d\r");
        hdr_parse_netmail(m.h);
        // The second call meets the texts that the first one left in the header; TestMsg releases
        // only the pair present at the end.
        hdr_parse_netmail(m.h);
        EXPECT_STREQ(m.h.domDestText, "a!b");
        EXPECT_STREQ(m.h.domOrigText, "c!d");
    }
}

TEST(HdrParseNetmail, FlagsLine) {
    struct Case {
        const char* name;
        std::string text;
        uint32_t status;
        uint16_t attr;
    };
    // A word counts by its first occurrence and the byte right after it; the byte before isn't
    // looked at. So "XDIR " sets MSG_DIR, while "DIRX DIR" sets nothing, because the search stops
    // at the DIR followed by X. The NUL at the text end is no separator. Some words become status
    // bits, others such as CRA or K/S become attribute bits.
    const std::vector<Case> cases = {
        {"comma and space separated", CA "FLAGS DIR,KFS CRA\r", MSG_DIR | MSG_KFS, ATTR_CRASH},
        {"word inside a longer word", CA "FLAGS DIRECT\r", 0, 0},
        {"only the byte after a word counts", CA "FLAGS XDIR IMM\r", MSG_DIR | MSG_IMM, 0},
        {"all words", CA "FLAGS DIR IMM TFS KFS CFM RRQ LOK CRA PVT K/S HLD\r",
         MSG_DIR | MSG_IMM | MSG_TFS | MSG_KFS | MSG_CFM | MSG_RRQ | MSG_LOK,
         ATTR_CRASH | ATTR_PRIVATE | ATTR_KILLSENT | ATTR_HOLD},
        {"case matters", CA "FLAGS dir imm\r", 0, 0},
        {"first occurrence only", CA "FLAGS DIRX DIR\r", 0, 0},
        {"word at the text end without CR", "x\r" CA "FLAGS IMM", 0, 0},
        {"only the first FLAGS line", CA "FLAGS IMM\r" CA "FLAGS DIR\r", MSG_IMM, 0},
        {"unknown words ignored", CA "FLAGS ZIP,RRQ\r", MSG_RRQ, 0},
    };
    for (const Case& c : cases) {
        TestMsg m(c.text);
        hdr_parse_netmail(m.h);
        EXPECT_EQ(m.h.status & ~MSG_NET, c.status) << c.name;
        EXPECT_EQ(m.h.attr, c.attr) << c.name;
    }
}

TEST(HdrParseNetmail, LinesFoundAfterLfOnlyWithoutCrOccurrence) {
    // The preference for a CR is decided for each keyword by itself: TOPT occurs only after an LF
    // and is still read, although FMPT stands after a CR.
    TestMsg m("a\n" CA "TOPT 1\rb\r" CA "FMPT 2\r");
    hdr_parse_netmail(m.h);
    EXPECT_EQ(m.h.dest.point, 1);
    EXPECT_EQ(m.h.orig.point, 2);

    TestMsg both("a\n" CA "TOPT 1\rb\r" CA "TOPT 2\r");
    hdr_parse_netmail(both.h);
    EXPECT_EQ(both.h.dest.point, 2);
}

TEST(HdrParseNetmail, LongLinesReadInTheirFirst2047Bytes) {
    // "DIR" ends at byte 2046: the comma after it is inside the copied part.
    std::string inside =
        CA "FLAGS" + std::string(2041 - 6, ' ') + "  DIR," + std::string(900, 'x') + "\r";
    // Six bytes of keyword, 2035 blanks and 2 more put DIR at 2043 to 2045 and the comma at 2046,
    // the last of 2047 copied bytes. In the second text the comma is byte 2047 and is cut off, so
    // DIR has no separator after it.
    ASSERT_EQ(inside.find("DIR,"), 2043u);
    TestMsg a(inside);
    hdr_parse_netmail(a.h);
    EXPECT_TRUE(a.h.status & MSG_DIR);

    // One byte later the comma falls outside the copied part.
    std::string outside =
        CA "FLAGS" + std::string(2042 - 6, ' ') + "  DIR," + std::string(900, 'x') + "\r";
    TestMsg b(outside);
    hdr_parse_netmail(b.h);
    EXPECT_FALSE(b.h.status & MSG_DIR);
}

TEST(HdrParseNetmail, OnlyNetmailWithText) {
    TestMsg echo(CA "TOPT 5\r", 0);
    hdr_parse_netmail(echo.h);
    EXPECT_EQ(echo.h.dest.point, 0);

    MsgHeader none;
    hdr_init(none);
    // Netmail by its status but with a null text: the reader must return 0 without touching the
    // pointer.
    none.status = MSG_NET;
    EXPECT_EQ(hdr_parse_netmail(none), 0);
}

TEST(HdrParseNetmail, MalformedOrCutShortLinesStayInsideTheText) {
    // Every line is tried at the very end of a text held in a buffer of its
    // exact size, with and without its terminating NUL, at the text start
    // and after a first line; then the writer rebuilds the control lines of
    // the same text.
    std::vector<std::string> lines = {
        CA "INTL",
        CA "INTL ",
        CA "INTL 2:280/1",
        CA "INTL 2:280/1 ",
        CA "INTL 2:280/1 1:",
        CA "TOPT",
        CA "FMPT 1",
        CA "MSGID:",
        CA "MSGID: ",
        CA "MSGID: 2:280/1@",
        CA "REPLY: 2:",
        CA "DOMAIN",
        CA "DOMAIN ",
        CA "DOMAIN a",
        CA "DOMAIN a b",
        CA "DOMAIN a b c",
        CA "DOMAIN a b c d",
        CA "FLAGS",
        CA "FLAGS DIR",
        CA "FLAGS K/",
        "AREA:",
        "AREA:X",
        // Longer than a reader looks at, and without line end.
        CA "INTL " + std::string(3000, '1'),
        CA "DOMAIN a " + std::string(3000, 'b') + " c " + std::string(3000, 'd'),
        CA "FLAGS " + std::string(3000, 'D'),
        "AREA:" + std::string(3000, 'A'),
    };
    const NodeAddress own = addr("2:280/1@fidonet");
    for (const std::string& line : lines) {
        for (const char* before : {"", "x\r"}) {
            for (bool terminated : {true, false}) {
                std::string text = before + line;
                // The extra status bits give hdr_write_control lines to add, which the searches
                // below look for.
                TestMsg m(text, MSG_NET | MSG_STAMP | MSG_ADDPID | MSG_DIR);
                if (!terminated) {
                    // Replace the buffer by one without the NUL.
                    text_free(m.h.text);
                    // Here the length leaves out the NUL that set_text counts, and the buffer ends
                    // with the last character, so a read one byte too far leaves the allocation.
                    // TestMsg still releases whatever buffer h.text holds.
                    m.h.textLength = static_cast<uint32_t>(text.size());
                    m.h.text = text_alloc(m.h.textLength);
                    std::memcpy(m.h.text, text.data(), text.size());
                }
                hdr_parse_netmail(m.h);
                hdr_match_domains(m.h);
                hdr_write_control(m.h, own);
                // The new lines are all there, whatever the old ones were.
                ASSERT_NE(m.h.text, nullptr);
                // Taken by length, so the check doesn't depend on a final NUL.
                std::string out(m.h.text, m.h.textLength);
                EXPECT_NE(out.find(CA "FLAGS DIR\r"), std::string::npos) << msgtest::visible(line);
                EXPECT_NE(out.find(CA "PID: Tote 1.10 [Linux]\r"), std::string::npos)
                    << msgtest::visible(line);
                EXPECT_NE(out.find(CA "MSGID: 2:280/1@fidonet "), std::string::npos)
                    << msgtest::visible(line);
            }
        }
    }
}

TEST(HdrMatchDomains, SameZoneSharesOneDomain) {
    struct Case {
        const char* name;
        const char* orig;
        const char* dest;
        std::string origAfter;
        std::string destAfter;
    };
    // Equal zones fill in a domain that is missing but never replace one that is there, so fidonet
    // and othernet stay side by side in zone 2.
    const std::vector<Case> cases = {
        {"dest takes orig's", "2:280/1@fidonet", "2:123/4", "2:280/1.0@fidonet",
         "2:123/4.0@fidonet"},
        {"orig takes dest's", "2:280/1", "2:123/4@fidonet", "2:280/1.0@fidonet",
         "2:123/4.0@fidonet"},
        {"both kept", "2:280/1@fidonet", "2:123/4@othernet", "2:280/1.0@fidonet",
         "2:123/4.0@othernet"},
        {"zones differ", "1:280/1@fidonet", "2:123/4", "1:280/1.0@fidonet", "2:123/4.0@"},
    };
    for (const Case& c : cases) {
        MsgHeader h;
        hdr_init(h);
        h.orig = addr(c.orig);
        h.dest = addr(c.dest);
        hdr_match_domains(h);
        EXPECT_EQ(show(h.orig), c.origAfter) << c.name;
        EXPECT_EQ(show(h.dest), c.destAfter) << c.name;
    }
}
