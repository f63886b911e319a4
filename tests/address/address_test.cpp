/*
 * Tests the address functions from text to numbers and back: parsing, domain lookup, formatting,
 * matching and searching lists of addresses. Most tests run small tables of cases, while two feed
 * 20000 random texts each through the parsers. Domains are interned names, so expected values come
 * from domain_lookup and not from fixed indexes. The list tests also check where the list's cursor
 * ends up, because the searches move through the caller's own list. The last part holds a plain
 * reference parser and demands that the whole and the bounded number parsers agree with it.
 */
#include "address/address.h"

#include <gtest/gtest.h>

#include "random_text.h"

#include <cstring>
#include <memory>
#include <string>

namespace {

NodeAddress make(uint16_t zone, uint16_t net, uint16_t node, uint16_t point,
                 uint16_t domain = NO_DOMAIN) {
    return NodeAddress{zone, net, node, point, domain};
}

// Building the std::string copies the text before buf goes out of scope.
std::string fmt(const NodeAddress& a) {
    char buf[ADDR_TEXT_SIZE];
    return addr_format(buf, a);
}

// One parse and what it must give. The four numbers are compared for failing rows too; formatted
// is nullptr there because nothing is formatted after a failure.
struct ParseCase {
    const char* name;
    const char* text;
    int result;
    uint16_t zone, net, node, point;
    const char* domain; // nullptr: NO_DOMAIN
    const char* formatted;
};

// Numbers are kept modulo 65536: 70000 becomes 70000 - 65536 = 4464. A minus anywhere in a run of
// digits negates the whole run, so "1-2" is -12, stored as 65524. An address whose net and node
// are both 0 formats as empty text, which is why "2:" and ".5" parse well and still expect "".
const ParseCase parse_cases[] = {
    {"full", "2:280/1.5@fidonet.org", 0, 2, 280, 1, 5, "fidonet", "2:280/1.5@fidonet"},
    {"domain_after_space", "2:280/1 @fidonet", 0, 2, 280, 1, 0, "fidonet", "2:280/1@fidonet"},
    {"empty_domain", "2:280/1@", 0, 2, 280, 1, 0, nullptr, "2:280/1"},
    {"domain_only_delimiter", "2:280/1@.", 0, 2, 280, 1, 0, nullptr, "2:280/1"},
    {"empty_text", "", 0, 0, 0, 0, 0, nullptr, ""},
    {"blanks_only", " \t ", 0, 0, 0, 0, 0, nullptr, ""},
    {"net_node", "280/1", 0, 0, 280, 1, 0, nullptr, "280/1"},
    {"node_only", "123", 0, 0, 0, 123, 0, nullptr, "0/123"},
    {"point_only", ".5", 0, 0, 0, 0, 5, nullptr, ""},
    {"zone_only", "2:", 0, 2, 0, 0, 0, nullptr, ""},
    {"net_then_end", "2:280/", 0, 2, 280, 0, 0, nullptr, "2:280/0"},
    {"later_zone_wins", "1:2:3/4", 0, 2, 3, 4, 0, nullptr, "2:3/4"},
    {"garbage_after_node", "2:280/1x", 0, 2, 280, 1, 0, nullptr, "2:280/1"},
    {"second_point_ignored", "2:280/1.5.7", 0, 2, 280, 1, 5, nullptr, "2:280/1.5"},
    {"negative_node_wraps", "2:280/-1", 0, 2, 280, 65535, 0, nullptr, "2:280/65535"},
    {"minus_inside_run", "1-2/3", 0, 0, 65524, 3, 0, nullptr, "65524/3"},
    {"overlarge_net_wraps", "70000/1", 0, 0, 4464, 1, 0, nullptr, "4464/1"},
    {"leading_blanks", " \t2:280/1", 0, 2, 280, 1, 0, nullptr, "2:280/1"},
    {"blank_ends_address", "2: 280/1", 0, 2, 0, 0, 0, nullptr, ""},
    {"cr_ends_node", "2:280/1\r", 0, 2, 280, 1, 0, nullptr, "2:280/1"},
    {"domain_cut_at_underscore", "1:2/3@Zone_2", 0, 1, 2, 3, 0, "zone", "1:2/3@zone"},
    {"first_at_counts", "1:2/3 x@alpha y@beta", 0, 1, 2, 3, 0, "alpha", "1:2/3@alpha"},
    {"user_part_is_node_zero", "2:280/user@example.com", 0, 2, 280, 0, 0, "example",
     "2:280/0@example"},
    {"colon_after_net", "1/2:3", -1, 2, 1, 0, 0, nullptr, nullptr},
    {"garbage_before_slash", "2:280x", -1, 2, 0, 0, 0, nullptr, nullptr},
    {"garbage_node_only", "12a", -1, 0, 0, 0, 0, nullptr, nullptr},
};

class AddrParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(AddrParse, NumbersDomainAndFormattedForm) {
    const ParseCase& c = GetParam();
    // Filled with values no row expects together, so a field the parser forgets to write shows up.
    NodeAddress a = make(9, 9, 9, 9, 1234);
    ASSERT_EQ(addr_parse(c.text, a), c.result);
    EXPECT_EQ(a.zone, c.zone);
    EXPECT_EQ(a.net, c.net);
    EXPECT_EQ(a.node, c.node);
    EXPECT_EQ(a.point, c.point);
    // The numbers read before the error are still stored: "1/2:3" leaves net 1 and zone 2. Only
    // the domain keeps its old value, and c.formatted is null, so the test must stop here.
    if (c.result != 0) {
        EXPECT_EQ(a.domain, 1234) << "a failed parse leaves the domain alone";
        return;
    }
    if (c.domain) {
        // Looks the name up and reads it back, so that index and text must agree in both
        // directions.
        EXPECT_EQ(a.domain, domain_lookup(c.domain));
        EXPECT_STREQ(domain_name(a.domain), c.domain);
    } else {
        EXPECT_EQ(a.domain, NO_DOMAIN);
    }
    EXPECT_EQ(fmt(a), c.formatted);
}

// The row's name becomes part of the test's name, so a new row needs a unique name of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, AddrParse, ::testing::ValuesIn(parse_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The numbers end at '@' without an error, and the 77 must survive because this parser does not
// deal with domains.
TEST(AddrParseNumbers, LeavesDomainUntouched) {
    NodeAddress a = make(0, 0, 0, 0, 77);
    EXPECT_EQ(addr_parse_numbers("2:280/1.5@fidonet", a), 0);
    EXPECT_EQ(a.zone, 2);
    EXPECT_EQ(a.net, 280);
    EXPECT_EQ(a.node, 1);
    EXPECT_EQ(a.point, 5);
    EXPECT_EQ(a.domain, 77);
}

TEST(AddrParse, OverlongTextsAreSafe) {
    // A number of 10000 digits is no error; it only wraps. The test therefore checks the status
    // and not the values.
    std::string digits(10000, '9');
    NodeAddress a{};
    EXPECT_EQ(addr_parse((digits + ":" + digits + "/" + digits + "." + digits).c_str(), a), 0);
    // An overlong domain is cut to DOMAIN_NAME_MAX characters and the parse still succeeds, so the
    // formatted address keeps within its buffer.
    std::string domain = "1:2/3@" + std::string(5000, 'q');
    ASSERT_EQ(addr_parse(domain.c_str(), a), 0);
    EXPECT_EQ(std::strlen(domain_name(a.domain)), DOMAIN_NAME_MAX);
    std::string text = fmt(a);
    EXPECT_LT(text.size(), ADDR_TEXT_SIZE);
}

TEST(DomainLookup, SameNameSameIndex) {
    uint16_t d = domain_lookup("zone2");
    ASSERT_NE(d, NO_DOMAIN);
    // Index 0 is not handed to a real name; domain_text writes nothing for it, just as for
    // NO_DOMAIN.
    EXPECT_NE(d, 0);
    // Leading blanks and any number of '@' are skipped, case is folded, and the name ends at the
    // first delimiter.
    for (const char* text : {"@@Zone2", "@zone2", " \t@ZONE2", "zone2.org", "ZONE2 trailing"})
        EXPECT_EQ(domain_lookup(text), d) << text;
    EXPECT_NE(domain_lookup("zone3"), d);
}

// Texts with nothing between the leading '@' or blanks and the first delimiter give NO_DOMAIN.
// "@_x" belongs here because '_' is a delimiter. A null pointer counts as no name.
TEST(DomainLookup, NoName) {
    for (const char* text : {"", "@", "@@@", "  ", "@.", ".fidonet", "@_x", (const char*)nullptr})
        EXPECT_EQ(domain_lookup(text), NO_DOMAIN) << (text ? text : "(null)");
}

TEST(DomainLookup, EveryDelimiterCutsTheName) {
    const std::string delimiters = " .\r\n\t~`#$&*()+=:;\\|{}[]_<>,?/\"'";
    // Guards the list itself: an escape mistyped in the literal would otherwise drop a delimiter
    // from the test unnoticed.
    ASSERT_EQ(delimiters.size(), 31u);
    uint16_t ab = domain_lookup("ab");
    for (char c : delimiters) {
        std::string text = std::string("ab") + c + "cd";
        EXPECT_EQ(domain_lookup(text.c_str()), ab) << int(c);
    }
    // The other punctuation stays in the name, even an '@' once the name has begun; only the case
    // changes.
    uint16_t kept = domain_lookup("a-b!c%d^e@F");
    EXPECT_STREQ(domain_name(kept), "a-b!c%d^e@f");
}

// The 70 letter name and its first 63 letters must share one index, so the cut has to happen
// before names are compared.
TEST(DomainLookup, LongNameKeepsSixtyThreeCharacters) {
    std::string name;
    for (int i = 0; i < 70; i++)
        name += char('a' + i % 26);
    uint16_t d = domain_lookup(name.c_str());
    EXPECT_EQ(std::string(domain_name(d)), name.substr(0, 63));
    EXPECT_EQ(domain_lookup(name.substr(0, 63).c_str()), d);
}

// The initial "keep" shows that the buffer is not touched when there is no domain, not even to end
// the text. A caller must therefore put a terminator there first.
TEST(DomainText, WritesAtNameOrNothing) {
    char buf[DOMAIN_TEXT_SIZE] = "keep";
    EXPECT_STREQ(domain_text(buf, NO_DOMAIN), "keep");
    EXPECT_STREQ(domain_text(buf, 0), "keep");
    EXPECT_STREQ(domain_text(buf, domain_lookup("fidonet")), "@fidonet");
}

TEST(AddrFormat, Forms) {
    uint16_t fido = domain_lookup("fidonet");
    // Zone 0 and point 0 are left out of the text. With net and node both 0 the whole text is
    // empty, even when zone, point and domain are set, as in the third row.
    struct {
        NodeAddress a;
        const char* numbers;
        const char* full;
    } cases[] = {
        {make(2, 280, 1, 0), "2:280/1", "2:280/1"},
        {make(0, 280, 1, 3), "280/1.3", "280/1.3"},
        {make(2, 0, 0, 3, fido), "", ""},
        {make(2, 280, 1, 5, fido), "2:280/1.5", "2:280/1.5@fidonet"},
        {make(0, 0, 1, 0, 0), "0/1", "0/1"},
    };
    for (const auto& c : cases) {
        char buf[ADDR_TEXT_SIZE];
        EXPECT_STREQ(addr_format_numbers(buf, c.a), c.numbers);
        EXPECT_STREQ(addr_format(buf, c.a), c.full);
        EXPECT_EQ(addr_string(c.a), c.full);
    }
}

// The numbers and separators take 24 characters and the longest name 63, which with the terminator
// makes 88 bytes, exactly ADDR_TEXT_SIZE. The spare bytes filled with '#' reveal a write past that
// size.
TEST(AddrFormat, LongestTextFitsTheBuffer) {
    std::string name(63, 'z');
    NodeAddress a = make(65535, 65535, 65535, 65535, domain_lookup(name.c_str()));
    char buf[ADDR_TEXT_SIZE + 8];
    std::memset(buf, '#', sizeof buf);
    addr_format(buf, a);
    EXPECT_EQ(std::string(buf), "65535:65535/65535.65535@" + name);
    EXPECT_EQ(std::strlen(buf) + 1, ADDR_TEXT_SIZE);
    EXPECT_EQ(buf[ADDR_TEXT_SIZE], '#');
}

// The 0xAA fill tells written bytes from untouched ones, and the ninth byte lies just past the
// field. "fidonet" leaves room for one zero, "ab" is padded with zeros, and "abcdefghij" fills all
// 8 bytes and loses "ij".
TEST(DomainField, PacketHeaderField) {
    uint8_t field[9];
    std::memset(field, 0xAA, sizeof field);
    domain_field(field, domain_lookup("fidonet.org"));
    EXPECT_EQ(std::memcmp(field, "fidonet\0", 8), 0);

    std::memset(field, 0xAA, sizeof field);
    domain_field(field, domain_lookup("abcdefghij"));
    EXPECT_EQ(std::memcmp(field, "abcdefgh", 8), 0);
    EXPECT_EQ(field[8], 0xAA) << "exactly 8 bytes, no terminator";

    std::memset(field, 0xAA, sizeof field);
    domain_field(field, domain_lookup("ab"));
    EXPECT_EQ(std::memcmp(field, "ab\0\0\0\0\0\0", 8), 0);

    std::memset(field, 0xAA, sizeof field);
    // Without a domain the rest of the field keeps its old bytes, so a caller that needs it all
    // zero has to clear it beforehand.
    domain_field(field, NO_DOMAIN);
    EXPECT_EQ(field[0], 0);
    EXPECT_EQ(field[1], 0xAA) << "only the first byte is set";
}

TEST(AddrMatch, WildcardRules) {
    uint16_t fido = domain_lookup("fidonet");
    uint16_t other = domain_lookup("othernet");
    // Zone 0 stands for any zone only while that address has no domain. A missing domain matches
    // any domain, but zones that are both set must still be equal. Net, node and point have no
    // wildcard.
    struct {
        const char* name;
        NodeAddress a, b;
        bool match;
    } cases[] = {
        {"same", make(2, 280, 1, 0, fido), make(2, 280, 1, 0, fido), true},
        {"zone_wildcard", make(0, 280, 1, 0), make(2, 280, 1, 0, fido), true},
        {"zero_zone_with_domain_is_no_wildcard", make(0, 280, 1, 0, fido), make(2, 280, 1, 0, fido),
         false},
        {"no_domain_matches_any_domain", make(2, 280, 1, 0), make(2, 280, 1, 0, fido), true},
        {"domains_differ", make(2, 280, 1, 0, other), make(2, 280, 1, 0, fido), false},
        {"zones_differ", make(1, 280, 1, 0), make(2, 280, 1, 0), false},
        {"point_differs", make(2, 280, 1, 1), make(2, 280, 1, 0), false},
        {"node_differs", make(0, 280, 2, 0), make(0, 280, 1, 0), false},
        {"net_differs", make(0, 281, 1, 0), make(0, 280, 1, 0), false},
        {"both_wildcards", make(0, 280, 1, 0), make(0, 280, 1, 0), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(addr_match(c.a, c.b), c.match) << c.name;
        // Matching must not depend on which side holds the wildcard.
        EXPECT_EQ(addr_match(c.b, c.a), c.match) << c.name << " (swapped)";
    }
}

// A list of four addresses whose positions the tests rely on: 0 is 2:280/5@fidonet, 1 is
// 2:280/1@fidonet, 2 is 3:100/1@othernet and 3 is 2:280/1@othernet. Changing the order changes the
// expected results.
class AddrList : public ::testing::Test {
  protected:
    void SetUp() override {
        fido = domain_lookup("fidonet");
        other = domain_lookup("othernet");
        list.reset(list_create(sizeof(NodeAddress), 10));
        for (const NodeAddress& a : {make(2, 280, 5, 0, fido), make(2, 280, 1, 0, fido),
                                     make(3, 100, 1, 0, other), make(2, 280, 1, 0, other)})
            list_insert(list.get(), &a, LIST_END);
    }
    uint32_t cursor() const { return list->cursor; }
    uint16_t fido = 0, other = 0;
    RecordListPtr list;
    NodeAddress scratch{};
};

TEST_F(AddrList, FindReturnsFirstMatchAndCopiesEntry) {
    // Position 0 fails on the node and position 1 matches through the zone wildcard. The key is
    // then overwritten with the entry, which is how it gets zone 2 and a domain.
    NodeAddress key = make(0, 280, 1, 0);
    EXPECT_EQ(addr_find(list.get(), scratch, key), 1);
    EXPECT_EQ(key.zone, 2);
    EXPECT_EQ(key.domain, fido);
    EXPECT_EQ(cursor(), 1u) << "the cursor stays on the match";

    // The domain now rules out position 1, so the search goes on to position 3.
    NodeAddress keyed = make(2, 280, 1, 0, other);
    EXPECT_EQ(addr_find(list.get(), scratch, keyed), 3);
}

TEST_F(AddrList, FindMissLeavesCursor) {
    NodeAddress out;
    // Two moves put the cursor on position 1, a place a search that runs to the end would not
    // leave it by chance.
    list_move(list.get(), &out, LIST_FIRST);
    list_move(list.get(), &out, LIST_NEXT);
    NodeAddress key = make(2, 280, 9, 0);
    NodeAddress before = key;
    EXPECT_EQ(addr_find(list.get(), scratch, key), -1);
    EXPECT_EQ(std::memcmp(&key, &before, sizeof key), 0);
    EXPECT_EQ(cursor(), 1u);

    // A cursor that stands nowhere must be restored as such. Afterwards all bookmarks must be
    // free, since one left in use by each miss would soon use them up.
    list->cursor = LIST_NONE;
    EXPECT_EQ(addr_find(list.get(), scratch, key), -1);
    EXPECT_EQ(cursor(), LIST_NONE);
    for (uint32_t mark : list->bookmarks)
        EXPECT_EQ(mark, LIST_MARK_FREE);
}

TEST_F(AddrList, CompleteFillsZoneAndDomain) {
    // Zone 0: take zone and domain from the first entry of the same net.
    NodeAddress key = make(0, 280, 9, 0);
    // The cursor starts on position 3, away from the entry that supplies the values, so that its
    // restoring can be seen.
    list_move(list.get(), nullptr, LIST_LAST);
    // The result tells only whether an entry matched: it is -1 here although the key was filled
    // in. A caller has to look at the key itself to see a completion.
    EXPECT_EQ(addr_complete(list.get(), scratch, key), -1);
    EXPECT_EQ(key.zone, 2);
    EXPECT_EQ(key.domain, fido);
    EXPECT_EQ(cursor(), 3u);

    // Known zone: take the domain of the first entry in that zone.
    NodeAddress zoned = make(3, 7, 7, 0);
    EXPECT_EQ(addr_complete(list.get(), scratch, zoned), -1);
    EXPECT_EQ(zoned.zone, 3);
    EXPECT_EQ(zoned.domain, other);

    // Nothing fits, or the key has a domain: unchanged.
    NodeAddress lost = make(4, 1, 1, 0);
    // No entry has zone 4, so there is no domain to take.
    EXPECT_EQ(addr_complete(list.get(), scratch, lost), -1);
    EXPECT_EQ(lost.domain, NO_DOMAIN);
    // Position 0 has net 280, but a key that already has a domain is not completed, so its zone
    // stays 0.
    NodeAddress keyed = make(0, 280, 9, 0, other);
    EXPECT_EQ(addr_complete(list.get(), scratch, keyed), -1);
    EXPECT_EQ(keyed.zone, 0);

    // A match is a find.
    NodeAddress found = make(0, 100, 1, 0);
    // 0:100/1 matches position 2 through the zone wildcard, so the whole entry is copied as
    // addr_find does.
    EXPECT_EQ(addr_complete(list.get(), scratch, found), 2);
    EXPECT_EQ(found.zone, 3);
}

// Completion must also work when the first entry is the last. The near key takes zone 2 and the
// domain through net 280; the far key has a zone of its own that no entry shares and stays without
// a domain.
TEST(AddrComplete, SingleEntryList) {
    uint16_t fido = domain_lookup("fidonet");
    RecordListPtr list(list_create(sizeof(NodeAddress), 5));
    NodeAddress own = make(2, 280, 5, 0, fido), scratch{};
    list_insert(list.get(), &own, LIST_END);
    NodeAddress key = make(0, 280, 1, 0);
    EXPECT_EQ(addr_complete(list.get(), scratch, key), -1);
    EXPECT_EQ(addr_string(key), "2:280/1@fidonet");
    NodeAddress far = make(3, 100, 1, 0);
    EXPECT_EQ(addr_complete(list.get(), scratch, far), -1);
    EXPECT_EQ(addr_string(far), "3:100/1");
}

// A null list and an empty one both count as a miss and leave the key without a domain.
TEST(AddrFind, NoListOrEmptyList) {
    NodeAddress key = make(2, 280, 1, 0), scratch{};
    EXPECT_EQ(addr_find(nullptr, scratch, key), -1);
    EXPECT_EQ(addr_complete(nullptr, scratch, key), -1);
    RecordListPtr list(list_create(sizeof(NodeAddress), 5));
    EXPECT_EQ(addr_complete(list.get(), scratch, key), -1);
    EXPECT_EQ(key.domain, NO_DOMAIN);
}

TEST(AddrParse, RandomTextsParseSafelyAndFormatsReadBack) {
    RandomTexts texts("0123456789--::/.@@ \t\r\nxZ_", 12345);
    for (int i = 0; i < 20000; i++) {
        std::unique_ptr<char[]> text = texts.next(40);
        NodeAddress a = make(9, 9, 9, 9, 9);
        // A rejected text has no agreed address, so there is nothing to format and read back.
        if (addr_parse(text.get(), a) != 0) continue;
        std::string formatted = fmt(a);
        ASSERT_LT(formatted.size(), ADDR_TEXT_SIZE) << text.get();
        // Net and node are both 0 here; zone, point and domain are lost in the empty text and
        // cannot be compared.
        if (formatted.empty()) continue;
        // Starts with domain 0, not NO_DOMAIN, so the second parse has to set the domain itself
        // even when the text has none.
        NodeAddress b{};
        ASSERT_EQ(addr_parse(formatted.c_str(), b), 0) << formatted;
        EXPECT_EQ(b.zone, a.zone) << text.get();
        EXPECT_EQ(b.net, a.net) << text.get();
        EXPECT_EQ(b.node, a.node) << text.get();
        EXPECT_EQ(b.point, a.point) << text.get();
        EXPECT_EQ(b.domain, a.domain) << text.get();
    }
}

NodeAddress parse(const char* text) {
    NodeAddress a{};
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(addr_parse(text, a), 0) << text;
    return a;
}

TEST(AddrPickOwn, ChoosesByDomainThenZoneAndNet) {
    RecordListPtr own(list_create(sizeof(NodeAddress), 10));
    for (const char* a :
         {"2:280/5@fidonet", "21:1/100@othernet", "3:633/1@fidonet", "3:100/9@fidonet"}) {
        NodeAddress n = parse(a);
        list_insert(own.get(), &n, LIST_END);
    }
    // With a matching domain the net is not looked at: 3:100/7@fidonet takes position 2 although
    // position 3 shares net 100. Without a domain the net counts, and 3:100/7 takes position 3.
    struct Row {
        const char* dest;
        int32_t position;
        const char* chosen;
    } rows[] = {
        {"3:100/7@fidonet", 2, "3:633/1@fidonet"},  // domain and zone, first in order
        {"4:100/7@fidonet", 0, "2:280/5@fidonet"},  // domain only
        {"1:100/7", 0, "2:280/5@fidonet"},          // no own address in zone 1
        {"21:2/3", 1, "21:1/100@othernet"},         // zone without domain
        {"3:100/7", 3, "3:100/9@fidonet"},          // zone and net win over zone
        {"280/1", 0, "2:280/5@fidonet"},            // zone 0, no domain: the first
        {"2:280/1@thirdnet", 0, "2:280/5@fidonet"}, // unknown domain: by zone
        {"21:5/5@fidonet", 0, "2:280/5@fidonet"},   // domain wins over zone
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.dest);
        NodeAddress out{};
        // Puts the cursor at the end first, so a choice that only searched onwards from the cursor
        // would fail.
        list_move(own.get(), nullptr, LIST_LAST);
        EXPECT_EQ(addr_pick_own(own.get(), out, parse(row.dest)), row.position);
        EXPECT_EQ(addr_string(out), row.chosen);
        EXPECT_EQ(own->cursor, uint32_t(row.position)) << "cursor left on the choice";
    }
}

TEST(AddrPickOwn, EmptyList) {
    RecordListPtr own(list_create(sizeof(NodeAddress), 10));
    NodeAddress out = parse("1:2/3");
    EXPECT_EQ(addr_pick_own(own.get(), out, parse("1:2/3")), -1);
    // The old address in out must not survive, or a caller ignoring the -1 would go on with it.
    EXPECT_EQ(out.net, 0);
}

} // namespace

namespace {

// The number parser as it was written first, one branch per rule: the
// reference the faster one must agree with on every text.
uint16_t reference_number(const char*& p) {
    uint16_t value = 0;
    bool minus = false;
    // Stops at the first character that is neither digit nor minus and leaves p on it for the
    // caller to judge. An empty run gives 0, which is how "2:280/" gets node 0.
    for (;; p++) {
        if (*p >= '0' && *p <= '9')
            value = uint16_t(value * 10 + (*p - '0'));
        else if (*p == '-')
            minus = true;
        else
            break;
    }
    // Several minus signs do not cancel out: "1-2-3" is -123, stored as 65413.
    return minus ? uint16_t(-value) : value;
}

// Reads a number, then lets the character after it decide which field it was. In "2:280/1.5" the
// ':' makes 2 the zone, the '/' makes 280 the net, the '.' makes 1 the node, and 5 is read as the
// point.
int reference_parse_numbers(const char* text, NodeAddress& out) {
    const char* p = text ? text : "";
    uint16_t zone = 0, net = 0, node = 0, point = 0;
    bool net_seen = false, node_seen = false, slash_seen = false;
    int status = 0;
    // Only blanks and tabs are skipped. A leading '\v' ends the text in the loop below, giving all
    // zeros and status 0.
    while (*p == ' ' || *p == '\t')
        p++;
    while (*p != '\0') {
        if (*p == ' ' || *p == '\t' || *p == '\v' || *p == '\f' || status != 0) break;
        uint16_t number = reference_number(p);
        char c = *p;
        if (c == ':') {
            zone = number;
            // A ':' after a '/' is an error, though the zone has been replaced by then. Repeated
            // zones before any '/' are allowed, and the last one counts.
            if (net_seen || node_seen) status = -1;
            p++;
            continue;
        }
        if (c == '/') {
            net = number;
            net_seen = slash_seen = true;
            p++;
            continue;
        }
        if (c == '.') {
            node = number;
            node_seen = true;
            p++;
            // Whatever follows the point is ignored, so "1.5.7" gives node 1 and point 5.
            point = reference_number(p);
            break;
        }
        // After a '/' any character may end the node, so "2:280/1x" is node 1. Without one only
        // the listed endings do, and "12a" or "2:280\f/1" fails.
        if (c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '@' || slash_seen)
            node = number;
        else
            status = -1;
        break;
    }
    // Stored on failure as well; the domain is left to the caller.
    out.zone = zone;
    out.net = net;
    out.node = node;
    out.point = point;
    return status;
}

// Puts the status and all five fields into one string, so a single comparison covers them and a
// failure prints both sides in full.
std::string parsed(int status, const NodeAddress& a) {
    return std::to_string(status) + " " + std::to_string(a.zone) + ":" + std::to_string(a.net) +
           "/" + std::to_string(a.node) + "." + std::to_string(a.point) + "@" +
           std::to_string(a.domain);
}

} // namespace

// Both parsers, whole and bounded, on random texts of the bytes the rules
// look at (a NUL inside ends a bounded text), and on the forms that matter:
// every result and every field the same.
TEST(AddrParseNumbers, AgreesWithTheReferenceOnEveryText) {
    // The literal with \xFF is split in two because a hex escape takes in all hex digits that
    // follow it, here the '0'.
    const char* const fixed[] = {"2:280/1",
                                 "2:313/33",
                                 " \t2:280/1.5@x",
                                 "1/2:3",
                                 "2:280/1x",
                                 "2:-1/65536",
                                 "99999:0/00042",
                                 "2:280/",
                                 "2:",
                                 ".5",
                                 "12a",
                                 "1:2:3/4",
                                 "2:280/1.5.7",
                                 "2:280/1\r",
                                 "2:280/1\v",
                                 "\v2:280/1",
                                 "2:280\f/1",
                                 "1-2-3/4--",
                                 "2:280/1\n",
                                 "\r",
                                 "2:280/1\xB3",
                                 "2:28\xFF"
                                 "0/1",
                                 "",
                                 "  "};
    // A fatal assertion inside the lambda leaves only this call, so the remaining texts are still
    // checked.
    auto check = [](const std::string& text) {
        NodeAddress want{7, 7, 7, 7, 123};
        NodeAddress got = want;
        const int wantStatus = reference_parse_numbers(text.c_str(), want);
        // parsed takes the address by reference, so it reads the fields after the parser has
        // filled them. Taking it by value could copy the old fields first.
        ASSERT_EQ(parsed(addr_parse_numbers(text.c_str(), got), got), parsed(wantStatus, want))
            << text;
        // Bounded at every length: as the text cut there.
        for (size_t n = 0; n <= text.size(); ++n) {
            const std::string cut = text.substr(0, n);
            NodeAddress ref{7, 7, 7, 7, 123};
            const int refStatus = reference_parse_numbers(cut.c_str(), ref);
            // Holds exactly the n bytes with no terminator, so a memory checker can catch a
            // bounded parser that reads one byte too far.
            std::unique_ptr<char[]> exact(new char[n ? n : 1]);
            std::memcpy(exact.get(), text.data(), n);
            NodeAddress in{7, 7, 7, 7, 123};
            ASSERT_EQ(parsed(addr_parse_numbers_in(exact.get(), n, in), in), parsed(refStatus, ref))
                << text << " cut at " << n;
        }
    };
    for (const char* text : fixed)
        check(text);
    // The length is given because the constructor would otherwise stop at the embedded NUL. The
    // reference stops there too, so the bounded parser must end at a NUL before n.
    check(std::string("2:280\0/1", 8));
    check(std::string("2:280/1\0 2:1/1", 14));
    RandomTexts texts("0123456789:/.-@ \t\v\f\r\nx\xB3", 14);
    for (int i = 0; i < 20000; i++)
        check(texts.next(14).get());
    NodeAddress none{7, 7, 7, 7, 123};
    // A null text counts as empty whatever its length: the numbers become 0 and the domain stays.
    EXPECT_EQ(addr_parse_numbers_in(nullptr, 5, none), 0);
    EXPECT_EQ(parsed(0, none), "0 0:0/0.0@123");
}
