// The first look at a raw message text, checked against the full read: the
// control lines put before the text, the text cleaned up, the control lines
// read whole.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "message/header.h"
#include "message_util.h"

using msgtest::addr;
using msgtest::visible;
using namespace std::string_literals;

#define CA "\x01"

namespace {

// The net, node and point of the destination the full read gives: the text
// put together as a Squish message's read puts it (control lines, then the
// text), cleaned up, its control lines read.
std::string full_read(const std::string& ctrl, const std::string& text, const NodeAddress& stored) {
    MsgHeader h;
    hdr_init(h);
    h.status = MSG_NET;
    h.dest = stored;
    h.destNet = stored.net;
    h.destNode = stored.node;
    h.orig = addr("2:280/5");
    const auto room = static_cast<uint32_t>(text_control_room(ctrl.size()) + text.size() + 1);
    char* buffer = text_alloc(room);
    const uint32_t lines = text_control_lines(reinterpret_cast<const uint8_t*>(ctrl.data()),
                                              static_cast<uint32_t>(ctrl.size()), buffer);
    std::memcpy(buffer + lines, text.data(), text.size());
    buffer[lines + text.size()] = 0;
    uint32_t capacity = room;
    h.textLength = text_normalise(buffer, lines + static_cast<uint32_t>(text.size()), capacity);
    h.text = buffer;
    hdr_parse_netmail(h);
    hdr_release(h);
    return std::to_string(h.dest.net) + "/" + std::to_string(h.dest.node) + "." +
           std::to_string(h.dest.point);
}

std::string numbers(const NodeAddress& a) {
    return std::to_string(a.net) + "/" + std::to_string(a.node) + "." + std::to_string(a.point);
}

// The first look, each block in a heap block of exactly its size, so that
// the sanitizer build shows a read past either.
FirstLook look(const std::string& ctrl, const std::string& text, bool whole,
               const NodeAddress& stored, const NodeAddress& node) {
    std::vector<uint8_t> c(ctrl.begin(), ctrl.end());
    std::vector<char> t(text.begin(), text.end());
    return hdr_first_look(c.empty() ? nullptr : c.data(), static_cast<uint32_t>(c.size()),
                          t.empty() ? nullptr : t.data(), static_cast<uint32_t>(t.size()), whole,
                          stored, node);
}

// Whether the text holds none of the bytes the clean-up changes before it
// ends (its first NUL).
bool plain(const std::string& s, bool stopAtNul) {
    for (char c : s) {
        if (c == 0 && stopAtNul) return true;
        if (c == '\n' || c == '\t' || c == 0x1A || c == 0x02 || c == '\x8D') return false;
    }
    return true;
}

} // namespace

// The cases that matter, each with the answer it must give; every answer
// "not the node's" is also checked against the full read.
TEST(HdrFirstLook, TableOfTexts) {
    const NodeAddress node = addr("2:280/1");
    const NodeAddress home = addr("2:280/1");  // stored: the node's numbers
    const NodeAddress other = addr("2:281/7"); // stored: another node's
    const struct {
        const char* name;
        std::string ctrl;
        std::string text;
        bool whole;
        NodeAddress stored;
        FirstLook want;
    } table[] = {
        {"no INTL, stored for another node", "", "Hello\r", true, other, LOOK_NOT_NODE},
        {"no INTL, stored for the node", "", "Hello\r", true, home, LOOK_CLOSER},
        {"INTL for another net", "", CA "INTL 2:281/1 2:280/5\rHi\r", true, home, LOOK_NOT_NODE},
        {"INTL for another node", "", CA "INTL 2:280/2 2:280/5\r", true, home, LOOK_NOT_NODE},
        {"INTL for the node", "", CA "INTL 2:280/1 2:280/5\r", true, other, LOOK_CLOSER},
        {"INTL for the node's point", "", CA "INTL 2:280/1.4 2:280/5\r", true, home, LOOK_NOT_NODE},
        {"TOPT: the node's point", "", CA "INTL 2:280/1 2:280/5\r" CA "TOPT 4\r", true, home,
         LOOK_NOT_NODE},
        {"TOPT 0 after a point in INTL", "", CA "INTL 2:280/1.4 2:280/5\r" CA "TOPT 0\r", true,
         home, LOOK_CLOSER},
        {"bad INTL: no zone", "", CA "INTL 280/2 2:280/5\r", true, home, LOOK_CLOSER},
        {"bad INTL: one address", "", CA "INTL 2:280/2\r", true, home, LOOK_CLOSER},
        {"bad INTL, stored for another node", "", CA "INTL 2:280/1\r", true, other, LOOK_NOT_NODE},
        {"two INTL lines: the first counts", "",
         CA "INTL 2:281/1 2:280/5\r" CA "INTL 2:280/1 2:1/1\r", true, home, LOOK_NOT_NODE},
        {"two INTL lines: the first is the node's", "",
         CA "INTL 2:280/1 2:280/5\r" CA "INTL 2:281/1 2:1/1\r", true, home, LOOK_CLOSER},
        {"lower case is no INTL", "", CA "intl 2:281/1 2:280/5\r", true, home, LOOK_CLOSER},
        {"not at a line start", "", "a " CA "INTL 2:281/1 2:280/5\r", true, home, LOOK_CLOSER},
        {"INTL in the body after text lines", "", "Hello\r\r" CA "INTL 2:281/1 2:280/5\r", true,
         home, LOOK_NOT_NODE},
        {"INTL in the control block", CA "MSGID: 2:280/5 1" CA "INTL 2:281/1 2:280/5", "Hello\r",
         true, home, LOOK_NOT_NODE},
        {"control block INTL before one in the body", CA "INTL 2:280/1 2:280/5",
         CA "INTL 2:281/1 2:280/5\r", true, home, LOOK_CLOSER},
        {"control piece cut by a NUL", CA "INTL 2:281/1 2:280/5\0junk"s, "Hi\r", true, home,
         LOOK_NOT_NODE},
        {"TOPT in the control block", CA "INTL 2:280/1 2:280/5" CA "TOPT 3", "Hi\r", true, home,
         LOOK_NOT_NODE},
        {"no CR at the end", "", CA "INTL 2:281/1 2:280/5", true, home, LOOK_NOT_NODE},
        {"the text ends at a NUL", "", "Hi\r\0"s CA "INTL 2:281/1 2:280/5\r", true, home,
         LOOK_CLOSER},
        {"NUL ends the text, stored for another node", "", "Hi\r\0\n\t"s, true, other,
         LOOK_NOT_NODE},
        // An LF may end a line the clean-up ends with a CR: nothing is told.
        {"LF line ends", "", "Hi\n" CA "INTL 2:281/1 2:280/5\n", true, home, LOOK_CLOSER},
        {"CR LF line ends after the INTL line", "", CA "INTL 2:281/1 2:280/5\r\nHi\r\n", true, home,
         LOOK_NOT_NODE},
        {"LF inside the INTL line", "", CA "INTL 2:281/1\n 2:280/5\r", true, home, LOOK_CLOSER},
        {"a tab before the INTL line", "", "\tHi\r" CA "INTL 2:281/1 2:280/5\r", true, home,
         LOOK_CLOSER},
        {"a tab after the INTL line", "", CA "INTL 2:281/1 2:280/5\r\tHi\r", true, home,
         LOOK_NOT_NODE},
        {"a soft return before the INTL line", "", "Hi\x8D\r" CA "INTL 2:281/1 2:280/5\r", true,
         home, LOOK_CLOSER},
        {"0x02 inside the keyword", "", "Hi\r" CA "IN\x02TL 2:281/1 2:280/5\r", true, home,
         LOOK_CLOSER},
        {"0x1A in the control block", CA "MSGID: 1\x1A" CA "INTL 2:281/1 2:280/5", "", true, home,
         LOOK_CLOSER},
        {"node's INTL, TOPT perhaps after a tab", "", CA "INTL 2:280/1 2:280/5\r\t" CA "TOPT 2\r",
         true, home, LOOK_CLOSER},
        // The start of a text: what follows may hold the lines sought.
        {"cut: INTL whole in the start", "", CA "INTL 2:281/1 2:280/5\rHel", false, home,
         LOOK_NOT_NODE},
        {"cut: inside the INTL line", "", CA "INTL 2:281/1 2:2", false, home, LOOK_CLOSER},
        {"cut: no INTL yet", "", "Hello\r", false, other, LOOK_CLOSER},
        {"cut: the node's INTL, TOPT may follow", "", CA "INTL 2:280/1 2:280/5\r", false, home,
         LOOK_CLOSER},
        {"empty text", "", "", true, other, LOOK_NOT_NODE},
        {"empty start", "", "", false, other, LOOK_CLOSER},
    };
    for (const auto& row : table) {
        const FirstLook got = look(row.ctrl, row.text, row.whole, row.stored, node);
        EXPECT_EQ(got, row.want) << row.name;
        if (got == LOOK_NOT_NODE && row.whole) {
            EXPECT_NE(full_read(row.ctrl, row.text, row.stored), numbers(node)) << row.name;
        }
    }
}

// A line longer than the reader copies: its first MAX_CONTROL_LINE bytes
// decide, whether the line ends or not.
TEST(HdrFirstLook, LongLines) {
    const NodeAddress node = addr("2:280/1");
    const std::string pad(3000, 'x');
    // The origin lies past what the reader copies: no valid pair.
    const std::string beyond = CA "INTL 2:281/1" + pad + " 2:280/5\r";
    EXPECT_EQ(look("", beyond, true, node, node), LOOK_CLOSER);
    EXPECT_EQ(full_read("", beyond, node), "280/1.0");
    const std::string other = CA "INTL 2:281/1 2:280/5 " + pad;
    EXPECT_EQ(look("", other + "\tHi", true, node, node), LOOK_NOT_NODE);
    EXPECT_EQ(look("", other, false, node, node), LOOK_NOT_NODE);
    EXPECT_EQ(full_read("", other + "\tHi", node), "281/1.0");
}

// Random texts made of the bytes and lines that matter: a first look that
// says "not the node's" always agrees with the full read; on texts without
// bytes the clean-up changes it always knows; and the start of a text tells
// nothing the rest could change.
TEST(HdrFirstLook, AgreesWithTheFullReadOnRandomTexts) {
    const char* const pieces[] = {CA "INTL 2:281/1 2:280/5",
                                  CA "INTL 2:280/1 2:280/5",
                                  CA "INTL 2:280/1.3 2:280/5",
                                  CA "INTL 280/1 2:280/5",
                                  CA "INTL 2:280/2",
                                  CA "intl 2:281/1 2:280/5",
                                  CA "TOPT 3",
                                  CA "TOPT 0",
                                  CA "TOPT",
                                  CA "INT",
                                  "L 2:281/1 2:280/5",
                                  CA "MSGID: 2:280/5 1",
                                  CA "FMPT 2",
                                  "Hello",
                                  " ",
                                  "\r",
                                  "\r",
                                  "\n",
                                  "\r\n",
                                  "\t",
                                  "\x8D",
                                  "\x1A",
                                  "\x02",
                                  CA,
                                  "\xC4",
                                  ""};
    const size_t count = sizeof pieces / sizeof pieces[0];
    const NodeAddress stores[] = {addr("2:280/1"), addr("2:281/1"), addr("2:280/1.3")};
    const NodeAddress nodes[] = {addr("2:280/1"), addr("2:280/1.3"), addr("2:281/1")};
    std::mt19937 random(14);
    auto draw = [&](size_t most) {
        std::string s;
        const size_t n = random() % (most + 1);
        for (size_t i = 0; i < n; ++i) {
            const size_t k = random() % count;
            s += k + 1 == count ? std::string(1, '\0') : std::string(pieces[k]);
        }
        return s;
    };
    int passed = 0;
    int cuts = 0;
    for (int round = 0; round < 20000; ++round) {
        const std::string ctrl = random() % 2 ? draw(4) : std::string();
        const std::string text = draw(8);
        const NodeAddress& stored = stores[random() % 3];
        const NodeAddress& node = nodes[random() % 3];
        const std::string full = full_read(ctrl, text, stored);
        const FirstLook got = look(ctrl, text, true, stored, node);
        const std::string what = "control " + visible(ctrl) + ", text " + visible(text) +
                                 ", stored " + numbers(stored) + ", node " + numbers(node);
        if (got == LOOK_NOT_NODE) {
            ++passed;
            ASSERT_NE(full, numbers(node)) << what;
        }
        if (plain(ctrl, false) && plain(text, true)) {
            ASSERT_EQ(got == LOOK_NOT_NODE, full != numbers(node)) << what;
        }
        // The text cut anywhere, the rest drawn anew.
        const size_t cut = random() % (text.size() + 1);
        const std::string start = text.substr(0, cut);
        if (look(ctrl, start, false, stored, node) == LOOK_NOT_NODE) {
            ++cuts;
            for (int rest = 0; rest < 4; ++rest) {
                const std::string longer = start + draw(4);
                ASSERT_NE(full_read(ctrl, longer, stored), numbers(node))
                    << "control " << visible(ctrl) << ", text " << visible(longer) << ", cut at "
                    << cut;
            }
        }
    }
    // The draws reach both answers often.
    EXPECT_GT(passed, 5000);
    EXPECT_GT(cuts, 1000);
}
