// The first look against the way it was first written, which copied every
// line it read into a line buffer and took the control block piece by piece
// as text_control_piece cuts it: the same answer for every text.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "address/address.h"
#include "message/header.h"
#include "message_util.h"

using msgtest::addr;
using msgtest::visible;

// Checks hdr_first_look against a slow, plain model of the same decision, on fixed tables and on
// random bytes. The model, reference_look, walks the pieces of the control block and then the
// text, and one RefLook carries what was found from piece to piece. Each finished line goes to
// ref_take_line, which may change the destination or the point, and then ref_verdict says whether
// that already settles the answer; the first answer ends the walk. The tests build their inputs
// and hand them to expect_same, which runs both looks and also hdr_first_look_text where it
// applies.
#define CA "\x01"

namespace {

// A line's copy, ended by a NUL so that the parsers can run on it without a length. ref_take_line
// copies at most MAX_CONTROL_LINE bytes, and the CR it may add never takes the length past that
// limit, so the NUL has room.
struct LineBuffer {
    char bytes[MAX_CONTROL_LINE + 2];
    uint32_t length;
};

bool blank(char c) {
    return c == ' ' || c == '\t';
}

// Needs a NUL at the end of the string: it is not a blank, so the loop stops there at the latest.
const char* skip(const char* p) {
    while (blank(*p))
        ++p;
    return p;
}

// The byte after the keyword is passed over whatever it is, so "INTLx2:281/1" reads as 2:281/1. A
// bare keyword of 5 bytes gets a CR at index 5 and has length 6, so the value starts on the NUL
// and is empty.
const char* value_of(const LineBuffer& line) {
    const size_t start = 6; // "\x01INTL" or "\x01TOPT" and its separator
    if (start > line.length) return line.bytes + line.length;
    return skip(line.bytes + start);
}

// Counts in 16 bits and wraps: 65537 gives 1. A minus anywhere among the digits negates the whole,
// so "-3" gives 65533, and a value without digits gives 0.
uint16_t number_of(const char* p) {
    uint16_t value = 0;
    bool negative = false;
    for (; (*p >= '0' && *p <= '9') || *p == '-'; ++p) {
        if (*p == '-')
            negative = true;
        else
            value = static_cast<uint16_t>(value * 10 + (*p - '0'));
    }
    return negative ? static_cast<uint16_t>(-value) : value;
}

// What the walk knows so far. dest starts as the stored address and is replaced by a valid INTL
// line; intl and topt say that the first line of each kind was used up, so later ones are ignored.
struct RefLook {
    NodeAddress node;
    NodeAddress dest;
    bool intl = false;
    bool topt = false;
    uint16_t toptPoint = 0;
};

bool starts(const uint8_t* p, uint32_t size, const char* key) {
    return size >= 5 && std::memcmp(p, key, 5) == 0;
}

// Takes one line without its end byte. Lines other than the first INTL and the first TOPT leave
// the look as it was.
void ref_take_line(RefLook& look, const uint8_t* p, uint32_t size) {
    const bool intl = !look.intl && starts(p, size, CA "INTL");
    const bool topt = !look.topt && starts(p, size, CA "TOPT");
    if (!intl && !topt) return;
    LineBuffer line;
    // Bytes past the limit are dropped, so an address or number lying across the limit is read
    // only up to the cut.
    uint32_t n = size < MAX_CONTROL_LINE ? size : MAX_CONTROL_LINE;
    std::memcpy(line.bytes, p, n);
    // Only a line shorter than the limit gets its CR back; one that fills the limit is ended by
    // the NUL alone.
    if (n < MAX_CONTROL_LINE) line.bytes[n++] = '\r';
    line.bytes[n] = 0;
    line.length = n;
    if (intl) {
        // Set before the addresses are checked: a malformed first INTL still counts as the first,
        // the stored destination stays, and a later good INTL is not read.
        look.intl = true;
        const char* v = value_of(line);
        NodeAddress a{0, 0, 0, 0, NO_DOMAIN};
        if (addr_parse_numbers(v, a) != 0 || a.zone == 0) return;
        // dest still holds the stored address here. When both it and the new address are for other
        // nodes, the verdict is LOOK_NOT_NODE whichever is kept, so the second address need not be
        // checked.
        if ((a.net != look.node.net || a.node != look.node.node) &&
            (look.dest.net != look.node.net || look.dest.node != look.node.node)) {
            look.dest = a;
            return;
        }
        // Steps over the first address to the blank after it. A CR is not a blank, so for "INTL
        // 2:281/1" with its CR the loop runs on to the NUL and the line is dropped for want of a
        // second address.
        while (*v && !blank(*v))
            ++v;
        v = skip(v);
        if (!*v) return;
        NodeAddress b{0, 0, 0, 0, NO_DOMAIN};
        // The first address counts only when the second one parses with a zone and a net that are
        // not 0; otherwise the stored destination stands.
        if (addr_parse_numbers(v, b) == 0 && b.zone != 0 && b.net != 0) look.dest = a;
    } else {
        look.toptPoint = number_of(value_of(line));
        look.topt = true;
    }
}

// The walk cannot tell yet. It must differ from the LOOK_ values, since they share one int.
constexpr int NONE = -1;

// Answers as soon as nothing later could change the answer; with ended set it always answers.
int ref_verdict(const RefLook& look, bool ended) {
    // Without an INTL line so far, a later one could still replace the destination.
    if (!look.intl && !ended) return NONE;
    // A TOPT line changes only the point, so a wrong net or node is final here, without waiting
    // for one.
    if (look.dest.net != look.node.net || look.dest.node != look.node.node) return LOOK_NOT_NODE;
    if (!look.topt && !ended) return NONE;
    // TOPT wins over the point in the address: after INTL 2:280/1.4, a TOPT 0 gives point 0, which
    // matches node 2:280/1.
    const uint16_t point = look.topt ? look.toptPoint : look.dest.point;
    return point != look.node.point ? LOOK_NOT_NODE : LOOK_CLOSER;
}

// What reaching the end of the bytes means: LINE ends a line with more to come, TEXT ends the
// whole message, and OPEN is a cut with the rest unknown.
enum End { LINE, TEXT, OPEN };

// The bytes at which ref_walk stops a line. A NUL ends the text and a CR ends the line; after any
// of the others the rest is treated as unknown.
bool stop_byte(uint8_t c) {
    return c == 0x00 || c == 0x0A || c == 0x09 || c == 0x1A || c == 0x02 || c == 0x8D || c == 0x0D;
}

// Returns NONE only for LINE, when the piece is used up without an answer. With TEXT the end
// forces a verdict, and with OPEN it gives LOOK_CLOSER.
int ref_walk(RefLook& look, const uint8_t* t, uint32_t size, End end) {
    for (uint32_t p = 0;;) {
        uint32_t q = p;
        while (q < size && !stop_byte(t[q]))
            ++q;
        bool ended = false;
        bool open = false;
        if (q == size) {
            ended = end == TEXT;
            open = end == OPEN;
        } else if (t[q] == 0) {
            ended = true;
        } else if (t[q] != '\r') {
            open = true;
        }
        // An open line may go on differently from what is seen, so it is not read, unless it
        // already fills the limit: then the bytes that count are all there.
        if (!open || q - p >= MAX_CONTROL_LINE) ref_take_line(look, t + p, q - p);
        // Asked before the open check, so that a line filling the limit can still decide although
        // what follows it is unknown.
        const int answer = ref_verdict(look, ended);
        if (answer != NONE) return answer;
        if (open) return LOOK_CLOSER;
        if (q == size) return NONE;
        // Steps past the CR. If it was the last byte, p equals size and the next turn sees an
        // empty line at the end, which is where "Hi\r" gets its final verdict.
        p = q + 1;
    }
}

FirstLook reference_look(const uint8_t* ctrl, uint32_t ctrlLength, const char* text,
                         uint32_t length, bool whole, const NodeAddress& stored,
                         const NodeAddress& node) {
    RefLook look;
    look.node = node;
    look.dest = stored;
    if (ctrl) {
        // The control block goes first and look is kept for the text, so an INTL line in the block
        // beats one in the text.
        for (uint32_t start = 0; start < ctrlLength;) {
            uint32_t used = 0;
            const uint32_t next = text_control_piece(ctrl, ctrlLength, start, used);
            if (used > 1) {
                const int answer = ref_walk(look, ctrl + start, used, LINE);
                if (answer != NONE) return static_cast<FirstLook>(answer);
            }
            start = next;
        }
    }
    const auto* t = reinterpret_cast<const uint8_t*>(text ? text : "");
    // An empty text that is whole still gets a verdict, from the control lines and the stored
    // address; an empty start gives LOOK_CLOSER unless the block has answered.
    const int answer = ref_walk(look, t, text ? length : 0, whole ? TEXT : OPEN);
    return answer == LOOK_NOT_NODE ? LOOK_NOT_NODE : LOOK_CLOSER;
}

// Both looks on the same bytes, each block in a heap block of exactly its
// size.
void expect_same(const std::string& ctrl, const std::string& text, bool whole,
                 const NodeAddress& stored, const NodeAddress& node) {
    std::vector<uint8_t> c(ctrl.begin(), ctrl.end());
    std::vector<char> t(text.begin(), text.end());
    // Empty blocks are passed as null, so both looks also meet null pointers with a length of 0.
    const uint8_t* cp = c.empty() ? nullptr : c.data();
    const char* tp = t.empty() ? nullptr : t.data();
    const auto cl = static_cast<uint32_t>(c.size());
    const auto tl = static_cast<uint32_t>(t.size());
    ASSERT_EQ(hdr_first_look(cp, cl, tp, tl, whole, stored, node),
              reference_look(cp, cl, tp, tl, whole, stored, node))
        << "control " << visible(ctrl) << ", text " << visible(text) << (whole ? "" : " (start)")
        << ", stored " << stored.net << "/" << stored.node << "." << stored.point;
    // The look at a text alone, for a stored destination of net and node
    // only, answers as the look does.
    if (c.empty() && stored.point == 0) {
        ASSERT_EQ(hdr_first_look_text(tp, tl, whole, stored.net, stored.node, node),
                  hdr_first_look(nullptr, 0, tp, tl, whole, stored, node))
            << "text " << visible(text) << (whole ? "" : " (start)") << ", stored " << stored.net
            << "/" << stored.node;
    }
}

} // namespace

// Random texts of the bytes, pieces and lines the look reads, lines at and
// around the length the reader copies among them: the same answer, with the
// control block given or not, the text whole or only its start.
TEST(HdrFirstLookReference, SameAnswerOnRandomTexts) {
    const std::string pad2040(2040, 'x');
    // Strings rather than char pointers, so that the lone NUL at the end keeps its length. Pieces
    // are joined without separators: "INT" followed by the piece starting with "L" makes a whole
    // INTL line. Some numbers wrap: 65816 is 65536 + 280, and 4294967298 is 2 in 32 bits. The CR
    // stands twice to be drawn more often.
    const std::string pieces[] = {CA "INTL 2:281/1 2:280/5",
                                  CA "INTL 2:280/1 2:280/5",
                                  CA "INTL 2:280/1 2:280/5 ",
                                  CA "INTL 2:280/1.3 2:280/5",
                                  CA "INTL 02:0280/0001 2:0280/05",
                                  CA "INTL 2:280/1  \t 2:-1/5@x",
                                  CA "INTL  2:280/1",
                                  CA "INTL\t2:280/1 2:280/5",
                                  CA "INTLx2:281/1 2:280/5",
                                  CA "INTL 280/1 2:280/5",
                                  CA "INTL 2:280/2",
                                  CA "INTL 1/2:3 2:280/5",
                                  CA "INTL 2:280/1\x0B 2:280/5",
                                  CA "INTL",
                                  CA "INTL ",
                                  CA "INTL 2:280/1 2:",
                                  CA "INTL 2:280/1 0:280/5",
                                  CA "INTL 2:280/1 2:0/5",
                                  CA "intl 2:281/1 2:280/5",
                                  CA "INTL   2:281/1 2:280/5",
                                  CA "INTL 2:281/1 ",
                                  CA "INTL 2:281/1",
                                  CA "INTL 2:281/1\t2:280/5",
                                  CA "INTL 2:281/ 2:280/5",
                                  CA "INTL 2::281/1 2:280/5",
                                  CA "INTL :281/1 2:280/5",
                                  CA "INTL 2:65816/1 2:280/5",
                                  CA "INTL 2:280/65537 2:280/5",
                                  CA "INTL 65536:281/1 2:280/5",
                                  CA "INTL 0:281/1 2:280/5",
                                  CA "INTL 4294967298:281/1 2:280/5",
                                  CA "TOPT 3",
                                  CA "TOPT 0",
                                  CA "TOPT 00",
                                  CA "TOPT -3",
                                  CA "TOPT",
                                  CA "TOPT ",
                                  CA "TOPTx1",
                                  CA "INT",
                                  "L 2:281/1 2:280/5",
                                  "2:280/1",
                                  " 2:281/1",
                                  CA "MSGID: 2:280/5 1",
                                  "Hello",
                                  " ",
                                  "\t",
                                  "\r",
                                  "\r",
                                  "\n",
                                  "\r\n",
                                  "\x8D",
                                  "\x1A",
                                  "\x02",
                                  "\x0B",
                                  CA,
                                  CA CA,
                                  "\xC4",
                                  "\xFF",
                                  pad2040,
                                  "xxxxxx",
                                  "x",
                                  std::string(1, '\0')};
    const size_t count = sizeof pieces / sizeof pieces[0];
    const NodeAddress stores[] = {addr("2:280/1"), addr("2:281/1"), addr("2:280/1.3"),
                                  addr("2:280/2")};
    const NodeAddress nodes[] = {addr("2:280/1"), addr("2:280/1.3"), addr("2:281/1")};
    // A fixed seed gives the same texts on each run, so a failure can be repeated; adding a draw
    // or a piece changes the texts after it.
    std::mt19937 random(1402);
    auto draw = [&](size_t most) {
        std::string s;
        const size_t n = random() % (most + 1);
        for (size_t i = 0; i < n; ++i)
            s += pieces[random() % count];
        return s;
    };
    for (int round = 0; round < 30000; ++round) {
        // An empty control block in at least about half the rounds also lets expect_same try the
        // look at a text alone.
        const std::string ctrl = random() % 2 ? draw(5) : std::string();
        const std::string text = draw(8);
        // The 4 and the 3 are the sizes of stores and nodes and must change with them.
        const NodeAddress& stored = stores[random() % 4];
        const NodeAddress& node = nodes[random() % 3];
        expect_same(ctrl, text, true, stored, node);
        expect_same(ctrl, text, false, stored, node);
        // The + 1 lets the cut fall anywhere from the empty start to the full text.
        const std::string start = text.substr(0, random() % (text.size() + 1));
        expect_same(ctrl, start, random() % 2 == 0, stored, node);
        // A fatal assertion leaves only expect_same, so the caller has to stop by itself.
        if (HasFatalFailure()) return;
    }
}

// Lines of every length around the one the reader copies, the address
// before, across and after the cut, ended by a CR, a NUL, a changed byte or
// the block's end.
TEST(HdrFirstLookReference, SameAnswerAroundTheLineLimit) {
    const NodeAddress node = addr("2:280/1");
    const NodeAddress other = addr("2:281/1");
    const std::string ends[] = {"\r", std::string(1, '\0'), "\t", "\n", "", "\r" CA "TOPT 2\r"};
    for (const std::string& head :
         {std::string(CA "INTL 2:280/1 2:280/5 "), std::string(CA "INTL 2:281/1 "),
          std::string(CA "INTL "), std::string(CA "TOPT 1")}) {
        for (uint32_t total = MAX_CONTROL_LINE - 30; total <= MAX_CONTROL_LINE + 3; ++total) {
            for (const char* tail :
                 {"", "2:280/5", " 2:280/5", "1", "35", "2:281/1 ", "2:281/1 x"}) {
                std::string line = head;
                // Fills the line up to exactly total bytes: the first head has 22 and " 2:280/5"
                // has 8, so fill is total - 30. The comparison keeps the unsigned subtraction from
                // going below 0.
                const size_t fill = total > head.size() + std::strlen(tail)
                                        ? total - head.size() - std::strlen(tail)
                                        : 0;
                // Zeros after "TOPT 1" keep one number running up to the cut. Sixteen or more of
                // them wrap it to 0, so a final "1" gives point 1 when it is the last byte within
                // the limit and point 0 when it lies just past it.
                line += std::string(fill, head.back() == ' ' ? ' ' : '0');
                line += tail;
                for (const std::string& end : ends) {
                    for (const NodeAddress& stored : {node, other}) {
                        expect_same("", line + end, true, stored, node);
                        expect_same("", line + end, false, stored, node);
                        expect_same(line + end, "Hi\r", true, stored, node);
                        if (HasFatalFailure()) return;
                    }
                }
            }
        }
    }
}

// A block that begins with an INTL line in the common plain form, or in
// forms just beside it (other blanks, numbers past 16 bits, a zone of 0, a
// number missing), each ended every way a line ends, in the control block
// and in the text: the same answer.
TEST(HdrFirstLookReference, SameAnswerOnPlainIntlLines) {
    const char* heads[] = {CA "INTL 2:281/1 2:280/5",
                           CA "INTL 2:281/1 ",
                           CA "INTL 2:281/1",
                           CA "INTL   2:281/17 2:280/5",
                           CA "INTL 2:280/1 2:280/5",
                           CA "INTL 2:280/2 2:280/5",
                           CA "INTL 2:281/1\t2:280/5",
                           CA "INTL\t2:281/1 2:280/5",
                           CA "INTL 2:65816/1 2:280/5",
                           CA "INTL 2:280/65537 2:280/5",
                           CA "INTL 65536:281/1 2:280/5",
                           CA "INTL 0:281/1 2:280/5",
                           CA "INTL 2:281/ 2:280/5",
                           CA "INTL 2:/1 2:280/5",
                           CA "INTL :281/1 2:280/5",
                           CA "INTL 2:281/1.3 2:280/5",
                           CA "INTL 2:281/1x 2:280/5",
                           CA "INTLx2:281/1 2:280/5"};
    // In the text 0x01 does not end a line, so the MSGID stays on the INTL line there and its
    // 2:280/5 stands where a second address is looked for.
    const std::string ends[] = {"",     "\r",   std::string(1, '\0'),  "\t",    "\n",
                                "\x8D", "\x1A", CA "MSGID: 2:280/5 1", "\rHi\r"};
    const NodeAddress stores[] = {addr("2:281/1"), addr("2:280/1"), addr("2:280/2")};
    // 2:281/17 beside 2:281/1 shows whether the node number is read to its last digit.
    const NodeAddress nodes[] = {addr("2:280/1"), addr("2:281/1"), addr("2:281/17")};
    for (const char* head : heads) {
        for (const std::string& end : ends) {
            const std::string line = head + end;
            for (const NodeAddress& stored : stores) {
                for (const NodeAddress& node : nodes) {
                    expect_same(line, "Hi\r", true, stored, node);
                    expect_same("", line, true, stored, node);
                    expect_same("", line, false, stored, node);
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
}

// Lines in the plain INTL form and beside it, put together at random from
// their parts: numbers with leading zeros, of five digits and more that
// wrap in 16 bits (281 + 65536 is 281 again) or of eight and more, the
// node number ended by a space or by a CR, a NUL, a 0x01, a tab or a
// letter, the rest of the line holding tabs, control bytes and bytes above
// 0x7F, lines cut at the block's end and lines longer than the reader
// copies: the same answer, in the control block and in the text, the text
// whole or only its start, cut anywhere.
TEST(HdrFirstLookReference, SameAnswerOnPlainIntlParts) {
    // In 16 bits 65538 is zone 2 again, while 65536 becomes 0, which the reference refuses as a
    // zone.
    const char* zones[] = {"2", "0", "02", "65538", "65536", "0000002", "12345678", "", "x"};
    const char* nets[] = {"281", "280",     "0280",     "65816",     "65817", "000000281",
                          "1",   "0000280", "12345678", "123456789", "",      "28a"};
    const char* nodes[] = {"1",       "2",         "0001",    "65537", "17", "12345",
                           "1234567", "123456789", "0000001", "",      "1.3"};
    const std::string afters[] = {" ", " ",  "  ", "\r", std::string(1, '\0'),
                                  CA,  "\t", "x",  "\n", "\x8D"};
    // The long run of 'y' falls on either side of the limit depending on the numbers before it:
    // after "INTL 2:281/1 " with its 0x01 the line is 6 bytes short, and with
    // 12345678:123456789/123456789 it is 15 bytes over.
    const std::string rests[] = {"2:280/5",
                                 "",
                                 "\t2:280/5",
                                 "2:280/5\x0B",
                                 "\xC4\xFF x",
                                 "2:280/5 \x03\x7F",
                                 "2:280/5" + std::string(MAX_CONTROL_LINE, ' '),
                                 std::string(MAX_CONTROL_LINE - 20, 'y')};
    const std::string ends[] = {"\r",   "\r",   std::string(1, '\0'), CA, "", "\x8D", "\n",
                                "\x1A", "\x02", "\r" CA "TOPT 3\r"};
    // The plain lead stands twice to be drawn more often. In "INTLL " the second L takes the
    // separator's place, so the reference still reads an INTL line.
    const char* leads[] = {CA "INTL ", CA "INTL ", CA "INTL   ", CA "INTL\t", CA "INTLL "};
    const NodeAddress stores[] = {addr("2:281/1"), addr("2:280/1"), addr("2:280/2")};
    const NodeAddress nodes_sought[] = {addr("2:280/1"), addr("2:281/1"), addr("2:281/17")};
    std::mt19937 random(2207);
    auto pick = [&](const auto& list) { return list[random() % std::size(list)]; };
    for (int round = 0; round < 20000; ++round) {
        std::string line = pick(leads);
        line += std::string(pick(zones)) + ":" + pick(nets) + "/" + pick(nodes);
        line += pick(afters);
        line += pick(rests);
        line += pick(ends);
        // After an empty end these bytes join the INTL line instead of starting a new one.
        if (random() % 2) line += "Hi\r";
        // pick returns a copy, and the const reference keeps that copy alive to the end of the
        // round.
        const NodeAddress& stored = pick(stores);
        const NodeAddress& node = pick(nodes_sought);
        expect_same(line, "Hi\r", true, stored, node);
        expect_same("", line, true, stored, node);
        expect_same("", line, false, stored, node);
        const std::string cut = line.substr(0, random() % (line.size() + 1));
        // With an empty text the cut control block and the stored address decide alone.
        expect_same(cut, "", true, stored, node);
        expect_same("", cut, random() % 2 == 0, stored, node);
        if (HasFatalFailure()) return;
    }
}
