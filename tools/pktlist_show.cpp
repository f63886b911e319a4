// The listing of the packet lister: one packet or stored message shown as a
// sysop reads it.
#include "pktlist.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "message/header.h"
#include "message/packet.h"
#include "msgbase/msg.h"
#include "sys/ascii.h"

namespace {

// Reads a whole file into memory and prints it as a stored message or as a packet, chosen by the
// file name's ending. Both paths decode the fixed-size headers through the message library and
// meet in show_message, which prints the fields and hands the body to show_text. For a packet, one
// offset moves forward through the data, and each read is preceded by a check of the bytes left. A
// failed check prints the reason and ends the listing with 1, after whatever was already shown.
const char* const ATTR_NAMES[16] = {"Pvt",    "Crash", "Rcvd",  "Sent", "File",   "Transit",
                                    "Orphan", "K/S",   "Local", "Hold", "0x0400", "FReq",
                                    "RRq",    "IsRR",  "Audit", "FUpd"};

// The bit number is the index into ATTR_NAMES, so the order of that table must not change: 0x0101
// has bits 0 and 8 and gives "Pvt Local".
std::string attr_text(uint16_t attr) {
    std::string s;
    for (int bit = 0; bit < 16; ++bit) {
        if (!(attr & (1u << bit))) continue;
        if (!s.empty()) s += ' ';
        s += ATTR_NAMES[bit];
    }
    return s.empty() ? "none" : s;
}

std::string address(uint16_t zone, uint16_t net, uint16_t node, uint16_t point) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%u:%u/%u", unsigned(zone), unsigned(net), unsigned(node));
    std::string s = buf;
    // Point 0 is left out: 2:280/5 stays as it is, while point 3 gives 2:280/5.3.
    if (point) s += "." + std::to_string(point);
    return s;
}

// Reads a NUL-terminated string of at most `limit` bytes from data at pos.
bool read_string(const std::string& data, size_t& pos, size_t limit, std::string& out) {
    size_t end = data.find('\0', pos);
    // The limit leaves out the NUL, so 36 characters pass a limit of 36 and 37 fail. On failure
    // neither pos nor out has been changed.
    if (end == std::string::npos || end - pos > limit) return false;
    out = data.substr(pos, end - pos);
    pos = end + 1;
    return true;
}

void show_text(const std::string& text) {
    std::string line;
    std::istringstream in(text);
    // Splitting at CR leaves the LF of a CR LF pair at the front of the next piece, where it is
    // removed below: "a\r\nb" gives "a" and "\nb", shown as "a" and "b".
    while (std::getline(in, line, '\r')) {
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (!line.empty() && line[0] == '\n') line.erase(0, 1);
        std::string shown;
        for (char c : line) {
            if (c == '\x01')
                shown += "^A";
            else if (static_cast<unsigned char>(c) < 0x20)
                shown += '.';
            else
                shown += c;
        }
        std::printf("    %s\n", shown.c_str());
    }
}

// A text field of a stored header, up to its NUL or its whole width.
template <size_t N> std::string field(const char (&text)[N]) {
    // A field filled to its full width has no NUL, so the search must stop at N.
    return std::string(text, strnlen(text, N));
}

void show_message(const std::string& from, uint16_t orig_net, uint16_t orig_node,
                  const std::string& to, uint16_t dest_net, uint16_t dest_node,
                  const std::string& subject, const std::string& date, uint16_t attr,
                  const std::string& text) {
    std::printf("    From:    %-36s %u/%u\n", from.c_str(), unsigned(orig_net),
                unsigned(orig_node));
    std::printf("    To:      %-36s %u/%u\n", to.c_str(), unsigned(dest_net), unsigned(dest_node));
    std::printf("    Subject: %s\n", subject.c_str());
    std::printf("    Date:    %s\n", date.c_str());
    std::printf("    Attr:    %s\n", attr_text(attr).c_str());
    std::printf("    ----\n");
    show_text(text);
}

// A stored message: the 190-byte header, then the text.
int list_msg(const char* name, const std::string& data) {
    std::printf("Message file %s (%zu bytes)\n", name, data.size());
    // This must come before msg_image_read, which is given a pointer but no length.
    if (data.size() < MSG_HEADER_SIZE) {
        std::printf("  too short for a message header\n");
        return 1;
    }
    MsgHeader h;
    hdr_init(h);
    msg_image_read(reinterpret_cast<const uint8_t*>(data.data()), h);
    std::string text = data.substr(MSG_HEADER_SIZE);
    // Without a NUL, find returns npos and the text runs to the end of the file.
    text = text.substr(0, text.find('\0'));
    show_message(field(h.fromName), h.origNet, h.origNode, field(h.toName), h.destNet, h.destNode,
                 field(h.subject), field(h.dateText), h.attr, text);
    return 0;
}

} // namespace

int pktlist_list_file(const char* name) {
    std::ifstream in(name, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "pktlist: cannot open %s\n", name);
        return 1;
    }
    std::ostringstream buffer;
    // An empty file sets only the failbit of buffer; data is then empty and is reported as too
    // short.
    buffer << in.rdbuf();
    const std::string data = buffer.str();
    size_t length = std::strlen(name);
    // The length test keeps the pointer inside the name; a file called just ".msg" is taken as a
    // packet.
    if (length > 4 && ascii_casecmp(name + length - 4, ".msg") == 0) return list_msg(name, data);

    std::printf("Packet %s (%zu bytes)\n", name, data.size());
    if (data.size() < PKT_HEADER_SIZE) {
        std::printf("  too short for a packet header\n");
        return 1;
    }
    PacketHeader ph;
    pkt_header_decode(reinterpret_cast<const uint8_t*>(data.data()), ph);
    // The ninth byte stays zero and ends a password that uses all 8 characters.
    char pw[9] = {};
    std::memcpy(pw, ph.password, 8);
    std::printf("  From %s to %s\n",
                address(ph.origZone, ph.origNet, ph.origNode, ph.origPoint).c_str(),
                address(ph.destZone, ph.destNet, ph.destNode, ph.destPoint).c_str());
    // The decoded month counts from 0, hence the + 1. A set low bit in capWord shows type 2 as
    // "2+".
    std::printf(
        "  Made %04u-%02u-%02u %02u:%02u:%02u, type %u%s, product %02X%02X %u.%u, password %s\n",
        unsigned(ph.year), unsigned(ph.month + 1), unsigned(ph.day), unsigned(ph.hour),
        unsigned(ph.minute), unsigned(ph.second), unsigned(ph.packetType),
        (ph.capWord & 1) ? "+" : "", unsigned(ph.productHigh), unsigned(ph.productLow),
        unsigned(ph.revisionMajor), unsigned(ph.revisionMinor), pw[0] ? pw : "none");

    size_t pos = PKT_HEADER_SIZE;
    for (unsigned n = 1;; ++n) {
        // pos never exceeds data.size() here, so the unsigned subtraction cannot wrap; any new
        // step that moves pos must keep to that.
        if (data.size() - pos < 2) {
            std::printf("  packet ends without its closing zero word\n");
            return 1;
        }
        // Low byte first: 02 00 is type 2. The uint8_t casts prevent sign extension from spoiling
        // the other half.
        uint16_t type = uint16_t(uint8_t(data[pos]) | uint8_t(data[pos + 1]) << 8);
        if (type == 0) {
            pos += 2;
            break;
        }
        // pos still points at the type word, which counts as part of the fixed size.
        if (type != 2 || data.size() - pos < PKT_MESSAGE_FIXED_SIZE) {
            std::printf("  message %u: not a packed message (type %u)\n", n, unsigned(type));
            return 1;
        }
        PackedMessage pm;
        pkt_message_decode(reinterpret_cast<const uint8_t*>(data.data() + pos), pm);
        pos += PKT_MESSAGE_FIXED_SIZE;
        std::string to, from, subject, text;
        // The strings are stored in this order and each call moves pos to the next one. The text's
        // limit is the whole data size, so only a missing NUL can fail it.
        if (!read_string(data, pos, 36, to) || !read_string(data, pos, 36, from) ||
            !read_string(data, pos, 72, subject) || !read_string(data, pos, data.size(), text)) {
            std::printf("  message %u: cut short\n", n);
            return 1;
        }
        char date[21] = {};
        std::memcpy(date, pm.dateTime, 20);
        std::printf("\n  Message %u\n", n);
        show_message(from, pm.origNet, pm.origNode, to, pm.destNet, pm.destNode, subject, date,
                     pm.attr, text);
    }
    if (pos != data.size())
        std::printf("  %zu bytes after the closing zero word\n", data.size() - pos);
    std::printf("  (end of packet)\n");
    return 0;
}
