// Netmail fixtures for tests: *.msg files laid out byte for byte (the
// 190-byte header and the text) and a reader of type-2 packets.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "le_bytes.h"

namespace netmail {

// Attribute bits of a stored message.
constexpr uint16_t PVT = 0x0001, CRASH = 0x0002, SENT = 0x0008, FILE_ATT = 0x0010, KILL = 0x0080,
                   LOCAL = 0x0100, HOLD = 0x0200, BIT400 = 0x0400, FREQ = 0x0800, UPDREQ = 0x8000;

using le_bytes::field;
using le_bytes::get16;
using le_bytes::get32;
using le_bytes::put16;
using le_bytes::put32;

// One *.msg file: the 190-byte header and the text.
struct Msg {
    std::string from = "Joe Sysop";
    std::string to = "Bob Node";
    std::string subject = "Hello";
    std::string date = "21 Dec 26  10:20:30";
    // The defaults make a message from 280/5 to 280/1. The fields stand in the order of their
    // words in the header, from offset 164 on.
    uint16_t times_read = 0, dest_node = 1, orig_node = 5, cost = 0, orig_net = 280, dest_net = 280;
    uint32_t written = 0, arrived = 0;
    uint16_t reply_to = 0, attr = PVT | LOCAL, next_reply = 0;
    std::string text = "Hello Bob\r"; // without its final NUL
};

// Builds the file's bytes from m. Each string is cut one byte short of its field, so a NUL always
// ends it: a subject keeps at most 71 bytes of the 72 at offset 72.
inline std::string msg_image(const Msg& m) {
    std::string s(190, '\0');
    // The count replaced equals the length put in, so the header stays 190 bytes and the later
    // offsets hold.
    s.replace(0, std::min<size_t>(m.from.size(), 35), m.from.substr(0, 35));
    s.replace(36, std::min<size_t>(m.to.size(), 35), m.to.substr(0, 35));
    s.replace(72, std::min<size_t>(m.subject.size(), 71), m.subject.substr(0, 71));
    s.replace(144, std::min<size_t>(m.date.size(), 19), m.date.substr(0, 19));
    put16(s, 164, m.times_read);
    put16(s, 166, m.dest_node);
    put16(s, 168, m.orig_node);
    put16(s, 170, m.cost);
    put16(s, 172, m.orig_net);
    put16(s, 174, m.dest_net);
    put32(s, 176, m.written);
    put32(s, 180, m.arrived);
    put16(s, 184, m.reply_to);
    put16(s, 186, m.attr);
    put16(s, 188, m.next_reply);
    // The final NUL is added here, so the default text of 10 bytes gives a file of 201.
    return s + m.text + std::string(1, '\0');
}

// Reads back what msg_image writes. A file too short fails the test but still returns, with the
// defaults of Msg rather than empty fields.
inline Msg parse_msg(const std::string& s) {
    Msg m;
    if (s.size() < 190) {
        ADD_FAILURE() << "message file shorter than its header";
        return m;
    }
    m.from = field(s, 0, 36);
    m.to = field(s, 36, 36);
    m.subject = field(s, 72, 72);
    m.date = field(s, 144, 20);
    m.times_read = get16(s, 164);
    m.dest_node = get16(s, 166);
    m.orig_node = get16(s, 168);
    m.cost = get16(s, 170);
    m.orig_net = get16(s, 172);
    m.dest_net = get16(s, 174);
    m.written = get32(s, 176);
    m.arrived = get32(s, 180);
    m.reply_to = get16(s, 184);
    m.attr = get16(s, 186);
    m.next_reply = get16(s, 188);
    m.text = s.substr(190);
    // Only one NUL is dropped; any others stay in the text for a test to see.
    if (!m.text.empty() && m.text.back() == '\0') m.text.pop_back();
    return m;
}

// One packed message of a packet.
struct PktMsg {
    uint16_t type, orig_node, dest_node, orig_net, dest_net, attr, cost;
    std::string date; // the 20-byte field
    std::string to, from, subject, text;
};

// A parsed type-2 packet; `closed` when a zero word ends it exactly at the
// end of the file.
struct Packet {
    std::string raw;
    std::vector<PktMsg> msgs;
    bool closed = false;
    uint16_t word(size_t at) const { return get16(raw, at); }
};

// Takes the NUL-ended string at pos and moves pos past its NUL. Without a NUL it returns false and
// leaves pos and out as they were.
inline bool take_string(const std::string& s, size_t& pos, std::string& out) {
    size_t end = s.find('\0', pos);
    if (end == std::string::npos) return false;
    out = s.substr(pos, end - pos);
    pos = end + 1;
    return true;
}

// Walks the messages after the 58-byte header until a zero word stands where the next type would.
inline Packet parse_packet(const std::string& raw) {
    Packet p;
    p.raw = raw;
    if (raw.size() < 58) {
        ADD_FAILURE() << "packet shorter than its header";
        return p;
    }
    size_t pos = 58;
    while (pos + 2 <= raw.size()) {
        uint16_t type = get16(raw, pos);
        if (type == 0) {
            // Bytes after the zero word leave closed false without a test failure, so callers must
            // check it.
            p.closed = pos + 2 == raw.size();
            return p;
        }
        // Seven words and the 20-byte date make the fixed 34 bytes.
        if (pos + 34 > raw.size()) break;
        PktMsg m;
        m.type = type;
        m.orig_node = get16(raw, pos + 2);
        m.dest_node = get16(raw, pos + 4);
        m.orig_net = get16(raw, pos + 6);
        m.dest_net = get16(raw, pos + 8);
        m.attr = get16(raw, pos + 10);
        m.cost = get16(raw, pos + 12);
        m.date = raw.substr(pos + 14, 20);
        pos += 34;
        if (!take_string(raw, pos, m.to) || !take_string(raw, pos, m.from) ||
            !take_string(raw, pos, m.subject) || !take_string(raw, pos, m.text))
            break;
        p.msgs.push_back(m);
    }
    // Reached when the data ends early or inside a message; the whole messages before that are
    // still returned.
    ADD_FAILURE() << "packet not closed by a zero word";
    return p;
}

} // namespace netmail
