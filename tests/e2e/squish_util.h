// Squish netmail areas for end-to-end runs: the messages of a Msg area laid
// out as a Squish base (tests/msgbase/squish_fixture.h), and what a run left.
#pragma once

#include <string>
#include <vector>

#include "e2e/e2e_util.h"
#include "e2e/netmail_util.h"
#include "msgbase/squish_fixture.h"

namespace squish_e2e {

// The Squish form of a Msg-area message: the same header fields (zones
// given), its leading control lines as control information, the rest as text.
inline sqfix::Msg from_msg(const netmail::Msg& m, uint16_t orig_zone = 2, uint16_t dest_zone = 2) {
    sqfix::Msg s;
    s.attr = m.attr;
    s.from = m.from;
    s.to = m.to;
    s.subject = m.subject;
    s.date = m.date;
    s.written = m.written;
    s.arrived = m.arrived;
    s.orig[0] = orig_zone;
    s.orig[1] = m.orig_net;
    s.orig[2] = m.orig_node;
    s.dest[0] = dest_zone;
    s.dest[1] = m.dest_net;
    s.dest[2] = m.dest_node;
    std::string text = m.text;
    std::string ctrl;
    while (!text.empty() && text[0] == '\x01') {
        size_t end = text.find('\r');
        ctrl += text.substr(0, end);
        text.erase(0, end == std::string::npos ? text.size() : end + 1);
    }
    s.ctrl = ctrl + std::string(1, '\0');
    s.text = text + std::string(1, '\0');
    return s;
}

// Writes base.sqd and base.sqi holding the messages in this order.
inline sqfix::Files write_base(const std::string& base, const std::vector<sqfix::Msg>& msgs) {
    sqfix::Base b;
    for (const auto& m : msgs)
        b.frames.push_back(sqfix::Frame{false, m, 0});
    sqfix::Files f = sqfix::build(b);
    e2e::write_file(base + ".sqd", f.sqd);
    e2e::write_file(base + ".sqi", f.sqi);
    return f;
}

// The base left at base, checked for consistency.
inline sqfix::Seen check_base(const std::string& base) {
    return sqfix::check(e2e::read_file(base + ".sqd"), e2e::read_file(base + ".sqi"));
}

} // namespace squish_e2e
