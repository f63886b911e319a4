// Squish bases for tests, laid out byte for byte here (independently of the
// program's own codec): a writer of .SQD/.SQI pairs from a list of frames, a
// reader of what a run left, and a checker that a base is consistent.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "le_bytes.h"

namespace sqfix {

constexpr uint32_t FRAME_ID = 0xAFAE4453;
constexpr uint32_t SCANNED = 0x00010000, LOCKED = 0x00020000;

using le_bytes::get16;
using le_bytes::get32;
using le_bytes::put16;
using le_bytes::put32;
inline std::string cstr(const std::string& s, size_t at, size_t size) {
    return le_bytes::field(s, at, size);
}

// The index hash of a name.
inline uint32_t name_hash(const std::string& name) {
    uint32_t h = 0;
    for (unsigned char c : name) {
        if (c == 0) break;
        h = (h << 4) + uint32_t(std::tolower(c));
        uint32_t g = h & 0xF0000000u;
        if (g) h |= (g >> 24) | g;
    }
    return h & 0x7FFFFFFFu;
}

// One message: its stored header, control information and text.
struct Msg {
    uint32_t attr = 0x0001 | 0x0100; // Private, Local
    std::string from = "Joe Sysop", to = "Bob Node", subject = "Hello";
    uint16_t orig[4] = {2, 280, 5, 0};
    uint16_t dest[4] = {2, 280, 1, 0};
    uint32_t written = 0, arrived = 0;
    uint16_t utc = 0;
    uint32_t reply_to = 0;
    uint32_t replies[10] = {};
    std::string date = "21 Dec 26  10:20:30";
    std::string ctrl = std::string(1, '\0'); // control information as stored
    std::string text = "Hello Bob\r" + std::string(1, '\0');
    uint32_t umsgid = 0; // 0: the writer numbers the messages from 1
};

// The 238-byte message header of m.
inline std::string msg_header(const Msg& m) {
    std::string s(238, '\0');
    put32(s, 0, m.attr);
    s.replace(4, std::min<size_t>(m.from.size(), 36), m.from.substr(0, 36));
    s.replace(40, std::min<size_t>(m.to.size(), 36), m.to.substr(0, 36));
    s.replace(76, std::min<size_t>(m.subject.size(), 72), m.subject.substr(0, 72));
    for (int i = 0; i < 4; ++i) {
        put16(s, 148 + 2 * i, m.orig[i]);
        put16(s, 156 + 2 * i, m.dest[i]);
    }
    put32(s, 164, m.written);
    put32(s, 168, m.arrived);
    put16(s, 172, m.utc);
    put32(s, 174, m.reply_to);
    for (int i = 0; i < 10; ++i)
        put32(s, 178 + 4 * i, m.replies[i]);
    s.replace(218, std::min<size_t>(m.date.size(), 20), m.date.substr(0, 20));
    return s;
}

// One frame of a base in file order: a message, or a free block of `room`
// bytes. A message frame has `room` bytes beyond its message (0: a frame of
// exactly the message's length).
struct Frame {
    bool free = false;
    Msg msg;
    uint32_t room = 0;
};

struct Base {
    std::vector<Frame> frames;
    uint32_t max_msgs = 0, skip_msgs = 0, next_umsgid = 0; // 0: one past the highest
    uint16_t frame_header_size = 28;
    uint16_t keep_days = 0;
};

// A whole base: the data file and the index file.
struct Files {
    std::string sqd, sqi;
    std::vector<uint32_t> msg_offsets, free_offsets; // in chain order
};

inline uint32_t frame_length(const Frame& f) {
    if (f.free) return f.room;
    return uint32_t(238 + f.msg.ctrl.size() + f.msg.text.size()) + f.room;
}

inline Files build(const Base& b) {
    Files out;
    std::vector<uint32_t> offsets;
    uint32_t at = 256;
    for (const Frame& f : b.frames) {
        offsets.push_back(at);
        (f.free ? out.free_offsets : out.msg_offsets).push_back(at);
        at += b.frame_header_size + frame_length(f);
    }
    std::string sqd(at, '\0');
    uint32_t highest = 0, number = 0;
    auto chain_link = [&](const std::vector<uint32_t>& chain, uint32_t off, uint32_t& prev,
                          uint32_t& next) {
        for (size_t i = 0; i < chain.size(); ++i)
            if (chain[i] == off) {
                prev = i ? chain[i - 1] : 0;
                next = i + 1 < chain.size() ? chain[i + 1] : 0;
            }
    };
    for (size_t i = 0; i < b.frames.size(); ++i) {
        const Frame& f = b.frames[i];
        uint32_t off = offsets[i], prev = 0, next = 0;
        chain_link(f.free ? out.free_offsets : out.msg_offsets, off, prev, next);
        put32(sqd, off, FRAME_ID);
        put32(sqd, off + 4, next);
        put32(sqd, off + 8, prev);
        put32(sqd, off + 12, frame_length(f));
        uint32_t msg_length = f.free ? 0 : uint32_t(238 + f.msg.ctrl.size() + f.msg.text.size());
        put32(sqd, off + 16, msg_length);
        put32(sqd, off + 20, f.free ? 0 : uint32_t(f.msg.ctrl.size()));
        put16(sqd, off + 24, f.free ? 1 : 0);
        if (f.free) continue;
        uint32_t umsgid = f.msg.umsgid ? f.msg.umsgid : ++number;
        highest = std::max(highest, umsgid);
        std::string data = msg_header(f.msg) + f.msg.ctrl + f.msg.text;
        sqd.replace(off + b.frame_header_size, data.size(), data);
        std::string rec(12, '\0');
        put32(rec, 0, off);
        put32(rec, 4, umsgid);
        put32(rec, 8, name_hash(f.msg.to) | ((f.msg.attr & 0x0004) ? 0x80000000u : 0));
        out.sqi += rec;
    }
    uint32_t count = uint32_t(out.msg_offsets.size());
    put16(sqd, 0, 256);
    put32(sqd, 4, count);
    put32(sqd, 8, count);
    put32(sqd, 12, b.skip_msgs);
    put32(sqd, 16, 0);
    put32(sqd, 20, b.next_umsgid ? b.next_umsgid : highest + 1);
    sqd.replace(24, 7, "NETMAIL");
    put32(sqd, 104, count ? out.msg_offsets.front() : 0);
    put32(sqd, 108, count ? out.msg_offsets.back() : 0);
    put32(sqd, 112, out.free_offsets.empty() ? 0 : out.free_offsets.front());
    put32(sqd, 116, out.free_offsets.empty() ? 0 : out.free_offsets.back());
    put32(sqd, 120, at);
    put32(sqd, 124, b.max_msgs);
    put16(sqd, 128, b.keep_days);
    put16(sqd, 130, b.frame_header_size);
    out.sqd = sqd;
    return out;
}

// One frame as found in a data file.
struct FrameSeen {
    uint32_t offset = 0, next = 0, prev = 0, frame_length = 0, msg_length = 0, ctrl_length = 0;
    uint16_t type = 0;
    Msg msg; // message frames: header, control information and text
};

inline FrameSeen read_frame(const std::string& sqd, uint32_t off) {
    FrameSeen f;
    uint16_t fhs = get16(sqd, 130);
    if (off < 256 || size_t(off) + fhs > sqd.size() || get32(sqd, off) != FRAME_ID) {
        ADD_FAILURE() << "no frame at " << off;
        return f;
    }
    f.offset = off;
    f.next = get32(sqd, off + 4);
    f.prev = get32(sqd, off + 8);
    f.frame_length = get32(sqd, off + 12);
    f.msg_length = get32(sqd, off + 16);
    f.ctrl_length = get32(sqd, off + 20);
    f.type = get16(sqd, off + 24);
    if (f.type != 0) return f;
    size_t d = size_t(off) + fhs;
    if (d + f.msg_length > sqd.size() || f.msg_length < 238 + f.ctrl_length) {
        ADD_FAILURE() << "message frame at " << off << " runs past the file";
        return f;
    }
    Msg& m = f.msg;
    m.attr = get32(sqd, d);
    m.from = cstr(sqd, d + 4, 36);
    m.to = cstr(sqd, d + 40, 36);
    m.subject = cstr(sqd, d + 76, 72);
    for (int i = 0; i < 4; ++i) {
        m.orig[i] = get16(sqd, d + 148 + 2 * i);
        m.dest[i] = get16(sqd, d + 156 + 2 * i);
    }
    m.written = get32(sqd, d + 164);
    m.arrived = get32(sqd, d + 168);
    m.utc = get16(sqd, d + 172);
    m.reply_to = get32(sqd, d + 174);
    for (int i = 0; i < 10; ++i)
        m.replies[i] = get32(sqd, d + 178 + 4 * i);
    m.date = cstr(sqd, d + 218, 20);
    m.ctrl = sqd.substr(d + 238, f.ctrl_length);
    m.text = sqd.substr(d + 238 + f.ctrl_length, f.msg_length - 238 - f.ctrl_length);
    return f;
}

// What a base holds, read along its chains.
struct Seen {
    uint32_t num_msgs = 0, high_msg = 0, next_umsgid = 0, end_frame = 0;
    std::vector<FrameSeen> msgs, frees;  // in chain order
    std::vector<uint32_t> index_umsgids; // in index order
};

// Walks one chain from head, checking links, types, bounds and loops.
inline std::vector<FrameSeen> walk(const std::string& sqd, uint32_t head, uint32_t tail,
                                   uint16_t type, const char* what) {
    std::vector<FrameSeen> chain;
    std::set<uint32_t> seen;
    uint32_t prev = 0;
    for (uint32_t off = head; off != 0;) {
        if (!seen.insert(off).second) {
            ADD_FAILURE() << what << " chain loops at " << off;
            break;
        }
        FrameSeen f = read_frame(sqd, off);
        if (f.offset == 0) break;
        EXPECT_EQ(f.type, type) << what << " frame at " << off;
        EXPECT_EQ(f.prev, prev) << what << " frame at " << off << " not linked back";
        EXPECT_LE(size_t(off) + get16(sqd, 130) + f.frame_length, sqd.size())
            << what << " frame at " << off << " outside the file";
        if (type == 0) {
            EXPECT_LE(f.msg_length, f.frame_length) << off;
        }
        chain.push_back(f);
        prev = off;
        off = f.next;
    }
    EXPECT_EQ(prev, tail) << what << " chain ends elsewhere than its tail";
    return chain;
}

// Reads a base and asserts that it is consistent: both chains doubly linked
// and inside the file, the counts equal to the message chain, the index
// equal to it, no frame on both chains, no frames overlapping.
inline Seen check(const std::string& sqd, const std::string& sqi) {
    Seen s;
    if (sqd.size() < 256) {
        ADD_FAILURE() << "data file shorter than its base header";
        return s;
    }
    s.num_msgs = get32(sqd, 4);
    s.high_msg = get32(sqd, 8);
    s.next_umsgid = get32(sqd, 20);
    s.end_frame = get32(sqd, 120);
    s.msgs = walk(sqd, get32(sqd, 104), get32(sqd, 108), 0, "message");
    s.frees = walk(sqd, get32(sqd, 112), get32(sqd, 116), 1, "free");
    EXPECT_EQ(s.num_msgs, s.msgs.size());
    EXPECT_EQ(s.high_msg, s.msgs.size());
    std::set<uint32_t> on_msg, all;
    std::vector<std::pair<uint32_t, uint32_t>> extents;
    uint16_t fhs = get16(sqd, 130);
    for (const auto& f : s.msgs) {
        on_msg.insert(f.offset);
        extents.push_back({f.offset, f.offset + fhs + f.frame_length});
    }
    for (const auto& f : s.frees) {
        EXPECT_EQ(on_msg.count(f.offset), 0u) << "frame " << f.offset << " on both chains";
        extents.push_back({f.offset, f.offset + fhs + f.frame_length});
    }
    std::sort(extents.begin(), extents.end());
    for (size_t i = 0; i + 1 < extents.size(); ++i)
        EXPECT_LE(extents[i].second, extents[i + 1].first) << "frames overlap";
    if (!extents.empty()) {
        EXPECT_LE(extents.back().second, s.end_frame);
    }
    EXPECT_EQ(sqi.size(), 12 * s.msgs.size()) << "index size";
    std::set<uint32_t> ids;
    for (size_t i = 0; i < sqi.size() / 12; ++i) {
        uint32_t off = get32(sqi, 12 * i), id = get32(sqi, 12 * i + 4),
                 hash = get32(sqi, 12 * i + 8);
        s.index_umsgids.push_back(id);
        EXPECT_TRUE(ids.insert(id).second) << "UMSGID " << id << " twice";
        EXPECT_LT(id, s.next_umsgid);
        if (i < s.msgs.size()) {
            EXPECT_EQ(off, s.msgs[i].offset) << "index record " << i;
            const Msg& m = s.msgs[i].msg;
            EXPECT_EQ(hash, name_hash(m.to) | ((m.attr & 0x0004) ? 0x80000000u : 0)) << i;
        }
    }
    return s;
}

} // namespace sqfix
