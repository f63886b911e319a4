// Hudson message bases for tests, laid out here byte for byte from the file
// layouts, independently of the program's own codecs: a writer of fixture
// bases, readers of their records and a consistency checker.
//
//   hudson::Base base;
//   hudson::Hdr h;  h.to = "Bob";  h.board = 2;
//   base.add(h, "Hello\r");
//   base.write(dir);
//   ...
//   EXPECT_EQ(hudson::check(dir), std::vector<std::string>{});
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "le_bytes.h"

namespace hudson {

constexpr size_t INFO = 406, IDX = 3, HDR = 187, TXT = 256, TOIDX = 36;

// Message attribute bits.
constexpr uint8_t M_DELETED = 0x01, M_NETPEND = 0x02, M_NETMAIL = 0x04, M_PRIVATE = 0x08,
                  M_RECEIVED = 0x10, M_ECHOPEND = 0x20, M_LOCAL = 0x40, M_LOCKED = 0x80;
// Net attribute bits.
constexpr uint8_t N_KILL = 0x01, N_SENT = 0x02, N_FILE = 0x04, N_CRASH = 0x08, N_RRQ = 0x10,
                  N_AUDIT = 0x20, N_RECEIPT = 0x40, N_80 = 0x80;

using le_bytes::get16;
using le_bytes::put16;

// A length-prefixed string in a field of 1 + size bytes.
inline std::string pstring(const std::string& text, size_t size) {
    std::string f(1 + size, '\0');
    size_t n = std::min(text.size(), size);
    f[0] = char(n);
    f.replace(1, n, text.substr(0, n));
    return f;
}
inline std::string get_pstring(const std::string& s, size_t at, size_t size) {
    size_t n = std::min<size_t>(uint8_t(s[at]), size);
    return s.substr(at + 1, n);
}

// One MSGHDR.BBS record.
struct Hdr {
    uint16_t number = 0, prev = 0, next = 0, times_read = 0, start = 0, blocks = 0;
    uint16_t dest_net = 280, dest_node = 1, orig_net = 280, orig_node = 5;
    uint8_t dest_zone = 2, orig_zone = 2;
    uint16_t cost = 0;
    uint8_t msg_attr = M_PRIVATE | M_LOCAL | M_NETMAIL | M_NETPEND, net_attr = 0, board = 1;
    std::string time = "10:20", date = "12-21-26";
    std::string to = "Bob Node", from = "Joe Sysop", subject = "Hello";
};

inline std::string header_image(const Hdr& h) {
    std::string s(HDR, '\0');
    put16(s, 0, h.number);
    put16(s, 2, h.prev);
    put16(s, 4, h.next);
    put16(s, 6, h.times_read);
    put16(s, 8, h.start);
    put16(s, 10, h.blocks);
    put16(s, 12, h.dest_net);
    put16(s, 14, h.dest_node);
    put16(s, 16, h.orig_net);
    put16(s, 18, h.orig_node);
    s[20] = char(h.dest_zone);
    s[21] = char(h.orig_zone);
    put16(s, 22, h.cost);
    s[24] = char(h.msg_attr);
    s[25] = char(h.net_attr);
    s[26] = char(h.board);
    s.replace(27, 6, pstring(h.time, 5));
    s.replace(33, 9, pstring(h.date, 8));
    s.replace(42, 36, pstring(h.to, 35));
    s.replace(78, 36, pstring(h.from, 35));
    s.replace(114, 73, pstring(h.subject, 72));
    return s;
}

inline Hdr parse_header(const std::string& s, size_t at = 0) {
    Hdr h;
    std::string r = s.substr(at, HDR);
    r.resize(HDR, '\0');
    h.number = get16(r, 0);
    h.prev = get16(r, 2);
    h.next = get16(r, 4);
    h.times_read = get16(r, 6);
    h.start = get16(r, 8);
    h.blocks = get16(r, 10);
    h.dest_net = get16(r, 12);
    h.dest_node = get16(r, 14);
    h.orig_net = get16(r, 16);
    h.orig_node = get16(r, 18);
    h.dest_zone = uint8_t(r[20]);
    h.orig_zone = uint8_t(r[21]);
    h.cost = get16(r, 22);
    h.msg_attr = uint8_t(r[24]);
    h.net_attr = uint8_t(r[25]);
    h.board = uint8_t(r[26]);
    h.time = get_pstring(r, 27, 5);
    h.date = get_pstring(r, 33, 8);
    h.to = get_pstring(r, 42, 35);
    h.from = get_pstring(r, 78, 35);
    h.subject = get_pstring(r, 114, 72);
    return h;
}

// The 256-byte text records of a text (255 characters each).
inline std::string text_records(const std::string& text) {
    std::string out;
    for (size_t at = 0; at < text.size(); at += 255) {
        std::string rec(TXT, '\0');
        std::string part = text.substr(at, 255);
        rec[0] = char(part.size());
        rec.replace(1, part.size(), part);
        out += rec;
    }
    return out;
}

// The text of the records [start, start + blocks) of a MSGTXT.BBS image.
inline std::string text_of(const std::string& txt, size_t start, size_t blocks) {
    std::string text;
    for (size_t b = start; b < start + blocks && (b + 1) * TXT <= txt.size(); ++b)
        text += get_pstring(txt, b * TXT, 255);
    return text;
}

inline std::string read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// The five files of a base (and netmail.bbs), as bytes.
struct Base {
    std::string info = std::string(INFO, '\0');
    std::string idx, hdr, txt, toidx;
    std::string netmail;      // netmail.bbs
    bool has_netmail = false; // write netmail.bbs too

    uint16_t word(size_t at) const { return get16(info, at); }
    uint16_t lowest() const { return word(0); }
    uint16_t highest() const { return word(2); }
    uint16_t total() const { return word(4); }
    uint16_t active(int board) const { return word(6 + 2 * size_t(board - 1)); }
    size_t count() const { return hdr.size() / HDR; }
    Hdr header(size_t i) const { return parse_header(hdr, i * HDR); }
    std::string to_record(size_t i) const { return toidx.substr(i * TOIDX, TOIDX); }

    // Appends a message as a tidy writer does: its text after the last text
    // record, its header, index and to-index records, and the counters. The
    // header's number, start and blocks are set here unless `keep` is true.
    // Returns the record number.
    size_t add(Hdr h, const std::string& text, bool keep = false) {
        if (!keep) {
            h.number = uint16_t(highest() + 1);
            h.start = uint16_t(txt.size() / TXT);
            h.blocks = uint16_t((text.size() + 254) / 255);
        }
        txt += text_records(text);
        hdr += header_image(h);
        std::string ix(IDX, '\0');
        put16(ix, 0, (h.msg_attr & M_DELETED) ? 0xFFFF : h.number);
        ix[2] = char(h.board);
        idx += ix;
        toidx += pstring((h.msg_attr & M_DELETED) ? "* Deleted *" : h.to, 35);
        if (h.number != 0xFFFF) {
            if (h.number > highest()) put16(info, 2, h.number);
            if (lowest() == 0 || h.number < lowest()) put16(info, 0, h.number);
            put16(info, 4, uint16_t(total() + 1));
            if (h.board >= 1 && h.board <= 200)
                put16(info, 6 + 2 * size_t(h.board - 1), uint16_t(active(h.board) + 1));
        }
        return count() - 1;
    }

    void write(const std::filesystem::path& dir) const {
        write_bytes(dir / "MSGINFO.BBS", info);
        write_bytes(dir / "MSGIDX.BBS", idx);
        write_bytes(dir / "MSGHDR.BBS", hdr);
        write_bytes(dir / "MSGTXT.BBS", txt);
        write_bytes(dir / "MSGTOIDX.BBS", toidx);
        if (has_netmail) write_bytes(dir / "netmail.bbs", netmail);
    }

    static Base read(const std::filesystem::path& dir) {
        Base b;
        b.info = read_bytes(dir / "MSGINFO.BBS");
        b.idx = read_bytes(dir / "MSGIDX.BBS");
        b.hdr = read_bytes(dir / "MSGHDR.BBS");
        b.txt = read_bytes(dir / "MSGTXT.BBS");
        b.toidx = read_bytes(dir / "MSGTOIDX.BBS");
        b.has_netmail = std::filesystem::exists(dir / "netmail.bbs");
        b.netmail = read_bytes(dir / "netmail.bbs");
        return b;
    }
};

// What is wrong with the base in dir, one text per fault; empty when it is
// consistent: MSGINFO.BBS of 406 bytes whose counters equal the header
// records (every record with a number other than -1, deleted or not, since a
// deletion leaves the counters) in all and per board, and whose highest and
// lowest numbers bound them; header records whole; one index record per
// header record with its number (-1 once deleted) and board; one to-index
// record per header record ("* Deleted *", "* Received *" or the To name);
// the text blocks of every live message inside MSGTXT.BBS and owned by that
// message only.
inline std::vector<std::string> check(const std::filesystem::path& dir) {
    std::vector<std::string> faults;
    auto fault = [&](const std::string& s) { faults.push_back(s); };
    Base b = Base::read(dir);
    if (b.info.size() != INFO) fault("MSGINFO.BBS is " + std::to_string(b.info.size()) + " bytes");
    b.info.resize(INFO, '\0');
    if (b.hdr.size() % HDR) fault("MSGHDR.BBS is not whole records");
    size_t n = b.hdr.size() / HDR;
    if (b.idx.size() != n * IDX)
        fault("MSGIDX.BBS has " + std::to_string(b.idx.size()) + " bytes for " + std::to_string(n) +
              " headers");
    if (b.toidx.size() < n * TOIDX)
        fault("MSGTOIDX.BBS has " + std::to_string(b.toidx.size()) + " bytes for " +
              std::to_string(n) + " headers");
    size_t blocks_in_file = b.txt.size() / TXT;
    std::vector<int> owner(blocks_in_file, -1);
    uint32_t total = 0;
    uint32_t per_board[201] = {};
    uint16_t low = 0, high = 0;
    for (size_t i = 0; i < n; ++i) {
        const std::string at = "record " + std::to_string(i) + ": ";
        Hdr h = b.header(i);
        bool deleted = (h.msg_attr & M_DELETED) || h.number == 0xFFFF;
        if (h.number != 0xFFFF) {
            ++total;
            if (h.board <= 200) ++per_board[h.board];
            if (!low || h.number < low) low = h.number;
            if (h.number > high) high = h.number;
        }
        if ((i + 1) * IDX <= b.idx.size()) {
            uint16_t ix_number = get16(b.idx, i * IDX);
            uint8_t ix_board = uint8_t(b.idx[i * IDX + 2]);
            if (ix_number != (deleted ? 0xFFFF : h.number))
                fault(at + "index number " + std::to_string(ix_number) + ", header " +
                      std::to_string(h.number));
            if (ix_board != h.board)
                fault(at + "index board " + std::to_string(ix_board) + ", header " +
                      std::to_string(h.board));
        }
        if ((i + 1) * TOIDX <= b.toidx.size()) {
            std::string to = get_pstring(b.toidx, i * TOIDX, 35);
            if (deleted) {
                if (to != "* Deleted *") fault(at + "to-index \"" + to + "\" for a deleted one");
            } else if (h.msg_attr & M_RECEIVED) {
                if (to != "* Received *") fault(at + "to-index \"" + to + "\" for a received one");
            } else if (to != h.to) {
                fault(at + "to-index \"" + to + "\", To \"" + h.to + "\"");
            }
        }
        if (deleted) continue;
        if (size_t(h.start) + h.blocks > blocks_in_file) {
            fault(at + "text blocks " + std::to_string(h.start) + "+" + std::to_string(h.blocks) +
                  " past the end of MSGTXT.BBS");
            continue;
        }
        for (size_t k = h.start; k < size_t(h.start) + h.blocks; ++k) {
            if (owner[k] >= 0)
                fault(at + "text block " + std::to_string(k) + " also owned by record " +
                      std::to_string(owner[k]));
            else
                owner[k] = int(i);
        }
    }
    if (b.total() != total)
        fault("total " + std::to_string(b.total()) + ", headers " + std::to_string(total));
    for (int board = 1; board <= 200; ++board)
        if (b.active(board) != per_board[board])
            fault("board " + std::to_string(board) + ": active " + std::to_string(b.active(board)) +
                  ", headers " + std::to_string(per_board[board]));
    if (total && (b.highest() < high || (b.lowest() && b.lowest() > low)))
        fault("lowest/highest " + std::to_string(b.lowest()) + "/" + std::to_string(b.highest()) +
              " do not bound " + std::to_string(low) + "/" + std::to_string(high));
    return faults;
}

} // namespace hudson
