// Squish and Hudson message bases written and read byte for byte from their
// layouts, independent of the program's own encoders: a Squish data file
// (base header, frames) with its index, and the five files of a Hudson base.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "le_bytes.h"

namespace layout {

using le_bytes::get16;
using le_bytes::get32;
using le_bytes::put16;
using le_bytes::put32;

// A NUL-terminated text of exactly `size` bytes (cut to size - 1).
inline std::string zfield(const std::string& s, size_t size) {
    std::string f = s.substr(0, size - 1);
    f.resize(size, '\0');
    return f;
}
inline std::string le16(uint16_t v) {
    std::string s(2, '\0');
    put16(s, 0, v);
    return s;
}
inline std::string le32(uint32_t v) {
    std::string s(4, '\0');
    put32(s, 0, v);
    return s;
}

// The packed date/time stamp (date word first, then time word).
inline uint32_t stamp(int year, int month, int day, int hour, int minute, int second) {
    uint32_t date = uint32_t(((year - 1980) * 512 + month * 32 + day) & 0xFFFF);
    uint32_t time = uint32_t(hour * 2048 + minute * 32 + second / 2);
    return date | time << 16;
}
// The stamp of a moment (UTC, the tests run with TZ=UTC0).
inline uint32_t stamp_at(time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    return stamp(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// ------------------------------------------------------------------ Squish

constexpr uint32_t FRAME_ID = 0xAFAE4453;

struct SqAddr {
    uint16_t zone = 0, net = 0, node = 0, point = 0;
    bool operator==(const SqAddr&) const = default;
};

// One message frame: the frame header's room, the 238-byte message header,
// the control information and the text, exactly as stored.
struct SqMsg {
    uint32_t attr = 0;
    std::string from, to, subject;
    SqAddr orig, dest;
    uint32_t written = 0, arrived = 0;
    uint16_t utc_offset = 0;
    uint32_t reply_to = 0;
    uint32_t replies[10] = {};
    std::string date;
    std::string ctrl; // control information as stored (with its NUL)
    std::string text; // stored text as it is (NUL included when it has one)
    uint32_t umsgid = 0;
    uint32_t slack = 0; // frame room beyond the message
    // Filled by the writer / reader:
    uint32_t offset = 0, next = 0, prev = 0, frame_len = 0, msg_len = 0, ctrl_len = 0;
    uint16_t type = 0;
};

inline std::string sq_msg_header(const SqMsg& m) {
    std::string h = le32(m.attr) + zfield(m.from, 36) + zfield(m.to, 36) + zfield(m.subject, 72);
    for (const SqAddr* a : {&m.orig, &m.dest})
        h += le16(a->zone) + le16(a->net) + le16(a->node) + le16(a->point);
    h += le32(m.written) + le32(m.arrived) + le16(m.utc_offset) + le32(m.reply_to);
    for (uint32_t r : m.replies)
        h += le32(r);
    h += zfield(m.date, 20);
    EXPECT_EQ(h.size(), 238u);
    return h;
}

// Hash of a To name as the index keeps it.
inline uint32_t sq_hash(const std::string& name) {
    uint32_t h = 0;
    for (unsigned char c : name) {
        h = (h << 4) + uint32_t(std::tolower(c));
        uint32_t g = h & 0xF0000000u;
        if (g) h = h | (g >> 24) | g;
    }
    return h & 0x7FFFFFFFu;
}

struct SqBase {
    uint32_t max_msgs = 0, skip_msgs = 0, high_water = 0, next_umsgid = 1;
    uint16_t keep_days = 0, frame_header_size = 28;
    std::string name = "netmail";
    std::vector<SqMsg> msgs; // in chain order
    std::vector<SqMsg> free; // free frames after the messages, in free-chain order
    // Base header fields, filled by build():
    uint32_t num_msgs = 0, high_msg = 0, first = 0, last = 0, first_free = 0, last_free = 0,
             end = 0;
};

inline std::string sq_base_header(const SqBase& b) {
    std::string h = le16(256) + le16(0) + le32(b.num_msgs) + le32(b.high_msg) + le32(b.skip_msgs) +
                    le32(b.high_water) + le32(b.next_umsgid) + zfield(b.name, 80) + le32(b.first) +
                    le32(b.last) + le32(b.first_free) + le32(b.last_free) + le32(b.end) +
                    le32(b.max_msgs) + le16(b.keep_days) + le16(b.frame_header_size) +
                    std::string(124, '\0');
    EXPECT_EQ(h.size(), 256u);
    return h;
}

inline std::string sq_frame_header(const SqMsg& m) {
    return le32(FRAME_ID) + le32(m.next) + le32(m.prev) + le32(m.frame_len) + le32(m.msg_len) +
           le32(m.ctrl_len) + le16(m.type) + le16(0);
}

// Lays the frames out one after the other behind the base header, links
// both chains and fills the base header; returns the .SQD bytes and sets
// `index` to the .SQI bytes.
inline std::string sq_build(SqBase& b, std::string& index) {
    uint32_t at = 256;
    std::vector<SqMsg*> all;
    for (auto& m : b.msgs)
        all.push_back(&m);
    for (auto& m : b.free)
        all.push_back(&m);
    for (SqMsg* m : all) {
        m->offset = at;
        m->ctrl_len = uint32_t(m->ctrl.size());
        m->msg_len = 238 + m->ctrl_len + uint32_t(m->text.size());
        m->frame_len = m->msg_len + m->slack;
        at += b.frame_header_size + m->frame_len;
    }
    auto link = [](std::vector<SqMsg>& chain, uint32_t& first, uint32_t& last, uint16_t type) {
        for (size_t i = 0; i < chain.size(); ++i) {
            chain[i].type = type;
            chain[i].prev = i ? chain[i - 1].offset : 0;
            chain[i].next = i + 1 < chain.size() ? chain[i + 1].offset : 0;
        }
        first = chain.empty() ? 0 : chain.front().offset;
        last = chain.empty() ? 0 : chain.back().offset;
    };
    link(b.msgs, b.first, b.last, 0);
    link(b.free, b.first_free, b.last_free, 1);
    b.num_msgs = b.high_msg = uint32_t(b.msgs.size());
    b.end = at;
    std::string sqd = sq_base_header(b);
    for (SqMsg* m : all) {
        std::string frame = sq_frame_header(*m);
        frame.resize(b.frame_header_size, '\0');
        frame += sq_msg_header(*m) + m->ctrl + m->text;
        frame.resize(b.frame_header_size + m->frame_len, '\0');
        sqd += frame;
    }
    index.clear();
    for (const auto& m : b.msgs)
        index += le32(m.offset) + le32(m.umsgid) +
                 le32(sq_hash(m.to) | ((m.attr & 0x0004) ? 0x80000000u : 0));
    return sqd;
}

// The base header fields of a .SQD file.
struct SqHeader {
    uint32_t num_msgs, high_msg, skip_msgs, high_water, next_umsgid, first, last, first_free,
        last_free, end, max_msgs;
    uint16_t frame_header_size;
};
inline SqHeader sq_read_header(const std::string& sqd) {
    SqHeader h{};
    h.num_msgs = get32(sqd, 4);
    h.high_msg = get32(sqd, 8);
    h.skip_msgs = get32(sqd, 12);
    h.high_water = get32(sqd, 16);
    h.next_umsgid = get32(sqd, 20);
    h.first = get32(sqd, 104);
    h.last = get32(sqd, 108);
    h.first_free = get32(sqd, 112);
    h.last_free = get32(sqd, 116);
    h.end = get32(sqd, 120);
    h.max_msgs = get32(sqd, 124);
    h.frame_header_size = get16(sqd, 130);
    return h;
}

// The frame at `offset` of a .SQD file, with its message when it is one.
inline SqMsg sq_read_frame(const std::string& sqd, uint32_t offset) {
    SqMsg m;
    m.offset = offset;
    uint16_t fhs = get16(sqd, 130);
    if (offset + fhs + 238 > sqd.size()) {
        ADD_FAILURE() << "frame at " << offset << " past the end of the data file";
        return m;
    }
    EXPECT_EQ(get32(sqd, offset), FRAME_ID) << "frame id at " << offset;
    m.next = get32(sqd, offset + 4);
    m.prev = get32(sqd, offset + 8);
    m.frame_len = get32(sqd, offset + 12);
    m.msg_len = get32(sqd, offset + 16);
    m.ctrl_len = get32(sqd, offset + 20);
    m.type = get16(sqd, offset + 24);
    if (m.type != 0) return m;
    size_t h = offset + fhs;
    m.attr = get32(sqd, h);
    m.from = le_bytes::field(sqd, h + 4, 36);
    m.to = le_bytes::field(sqd, h + 40, 36);
    m.subject = le_bytes::field(sqd, h + 76, 72);
    SqAddr* a[2] = {&m.orig, &m.dest};
    for (int i = 0; i < 2; ++i) {
        size_t p = h + 148 + 8 * size_t(i);
        *a[i] = SqAddr{get16(sqd, p), get16(sqd, p + 2), get16(sqd, p + 4), get16(sqd, p + 6)};
    }
    m.written = get32(sqd, h + 164);
    m.arrived = get32(sqd, h + 168);
    m.utc_offset = get16(sqd, h + 172);
    m.reply_to = get32(sqd, h + 174);
    for (int i = 0; i < 10; ++i)
        m.replies[i] = get32(sqd, h + 178 + 4 * size_t(i));
    m.date = sqd.substr(h + 218, 20);
    m.ctrl = sqd.substr(h + 238, m.ctrl_len);
    if (m.msg_len >= 238 + m.ctrl_len)
        m.text = sqd.substr(h + 238 + m.ctrl_len, m.msg_len - 238 - m.ctrl_len);
    return m;
}

struct SqIdx {
    uint32_t offset, umsgid, hash;
    bool operator==(const SqIdx&) const = default;
};
inline std::vector<SqIdx> sq_read_index(const std::string& sqi) {
    std::vector<SqIdx> v;
    for (size_t at = 0; at + 12 <= sqi.size(); at += 12)
        v.push_back(SqIdx{get32(sqi, at), get32(sqi, at + 4), get32(sqi, at + 8)});
    EXPECT_EQ(sqi.size() % 12, 0u);
    return v;
}

// ------------------------------------------------------------------ Hudson

// A length-prefixed string of at most `max` characters in max + 1 bytes.
inline std::string pstring(const std::string& s, size_t max) {
    std::string t = s.substr(0, max);
    std::string f(1, char(t.size()));
    f += t;
    f.resize(max + 1, '\0');
    return f;
}
inline std::string pstring_text(const std::string& rec, size_t at) {
    return rec.substr(at + 1, uint8_t(rec[at]));
}

struct HudMsg {
    int16_t num = 0;
    uint16_t prev_reply = 0, next_reply = 0, times_read = 0;
    uint16_t start = 0, blocks = 0; // filled by the writer
    uint16_t dest_net = 280, dest_node = 1, orig_net = 280, orig_node = 5;
    uint8_t dest_zone = 0, orig_zone = 0;
    uint16_t cost = 0;
    uint8_t msg_attr = 0, net_attr = 0, board = 0;
    std::string time = "10:20", date = "12-21-26";
    std::string to = "Bob Node", from = "Joe Sysop", subject = "Hello";
    std::string text;  // the message text (cut into 255-character records)
    std::string toidx; // MSGTOIDX.BBS record; empty: the To name
};

inline std::string hud_header_record(const HudMsg& m) {
    std::string r = le16(uint16_t(m.num)) + le16(m.prev_reply) + le16(m.next_reply) +
                    le16(m.times_read) + le16(m.start) + le16(m.blocks) + le16(m.dest_net) +
                    le16(m.dest_node) + le16(m.orig_net) + le16(m.orig_node);
    r += char(m.dest_zone);
    r += char(m.orig_zone);
    r += le16(m.cost);
    r += char(m.msg_attr);
    r += char(m.net_attr);
    r += char(m.board);
    r += pstring(m.time, 5) + pstring(m.date, 8) + pstring(m.to, 35) + pstring(m.from, 35) +
         pstring(m.subject, 72);
    EXPECT_EQ(r.size(), 187u);
    return r;
}

inline HudMsg hud_parse_header(const std::string& r) {
    HudMsg m;
    m.num = int16_t(get16(r, 0));
    m.prev_reply = get16(r, 2);
    m.next_reply = get16(r, 4);
    m.times_read = get16(r, 6);
    m.start = get16(r, 8);
    m.blocks = get16(r, 10);
    m.dest_net = get16(r, 12);
    m.dest_node = get16(r, 14);
    m.orig_net = get16(r, 16);
    m.orig_node = get16(r, 18);
    m.dest_zone = uint8_t(r[20]);
    m.orig_zone = uint8_t(r[21]);
    m.cost = get16(r, 22);
    m.msg_attr = uint8_t(r[24]);
    m.net_attr = uint8_t(r[25]);
    m.board = uint8_t(r[26]);
    m.time = pstring_text(r, 27);
    m.date = pstring_text(r, 33);
    m.to = pstring_text(r, 42);
    m.from = pstring_text(r, 78);
    m.subject = pstring_text(r, 114);
    return m;
}

// Text records of a text: 255 characters each, zero-filled.
inline std::string hud_text_records(const std::string& text) {
    std::string out;
    for (size_t at = 0; at < text.size(); at += 255) {
        std::string part = text.substr(at, 255);
        std::string rec(1, char(part.size()));
        rec += part;
        rec.resize(256, '\0');
        out += rec;
    }
    return out;
}

struct HudFiles {
    std::string info, idx, hdr, txt, toidx;
};

// The five files of a base holding `msgs` (in record order), texts one
// after the other; the info record counts the live messages per board.
inline HudFiles hud_build(std::vector<HudMsg>& msgs) {
    HudFiles f;
    uint16_t low = 0, high = 0, total = 0;
    uint16_t active[200] = {};
    for (auto& m : msgs) {
        m.start = uint16_t(f.txt.size() / 256);
        std::string recs = hud_text_records(m.text);
        m.blocks = uint16_t(recs.size() / 256);
        f.txt += recs;
        f.hdr += hud_header_record(m);
        f.idx += le16(uint16_t(m.num)) + std::string(1, char(m.board));
        f.toidx += m.toidx.empty() ? pstring(m.to, 35) : m.toidx;
        if (m.num != -1 && !(m.msg_attr & 0x01)) {
            if (!low || uint16_t(m.num) < low) low = uint16_t(m.num);
            if (uint16_t(m.num) > high) high = uint16_t(m.num);
            ++total;
            if (m.board >= 1 && m.board <= 200) ++active[m.board - 1];
        }
    }
    f.info = le16(low) + le16(high) + le16(total);
    for (uint16_t a : active)
        f.info += le16(a);
    return f;
}

// The text of a message as its records hold it.
inline std::string hud_text(const std::string& txt, uint16_t start, uint16_t blocks) {
    std::string out;
    for (size_t b = start; b < size_t(start) + blocks; ++b) {
        if ((b + 1) * 256 > txt.size()) {
            ADD_FAILURE() << "text block " << b << " past the end";
            break;
        }
        out += txt.substr(b * 256 + 1, uint8_t(txt[b * 256]));
    }
    return out;
}

} // namespace layout
