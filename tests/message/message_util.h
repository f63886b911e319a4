// Helpers for the message content tests: headers holding a given text in a
// buffer of exactly the text's size, so that a read or write past the text
// shows under the address sanitizer.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "address/address.h"
#include "message/header.h"

namespace msgtest {

// A header with the given text (its NUL added) and status; released when
// the test ends.
struct TestMsg {
    MsgHeader h;

    explicit TestMsg(const std::string& text, uint32_t status = MSG_NET) {
        hdr_init(h);
        h.status = status;
        set_text(text);
    }
    ~TestMsg() { hdr_release(h); }
    TestMsg(const TestMsg&) = delete;
    TestMsg& operator=(const TestMsg&) = delete;

    void set_text(const std::string& text) {
        text_free(h.text);
        h.textLength = static_cast<uint32_t>(text.size() + 1);
        h.text = text_alloc(h.textLength);
        std::memcpy(h.text, text.c_str(), h.textLength);
    }

    // The text without its final NUL; checks that the NUL is there.
    std::string text() const {
        EXPECT_GT(h.textLength, 0u);
        EXPECT_EQ(h.text[h.textLength - 1], 0);
        return std::string(h.text, h.textLength - 1);
    }
};

inline NodeAddress addr(const char* text) {
    NodeAddress a{0, 0, 0, 0, NO_DOMAIN};
    EXPECT_EQ(addr_parse(text, a), 0) << text;
    return a;
}

// All five fields, as "z:n/n.p@domain" ("@" alone for NO_DOMAIN).
inline std::string show(const NodeAddress& a) {
    return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node) +
           "." + std::to_string(a.point) + "@" +
           (a.domain == NO_DOMAIN ? "" : domain_name(a.domain));
}

// Printable form of a text: ^A for 0x01, \r and \n spelled out.
inline std::string visible(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\x01')
            out += "^A";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

} // namespace msgtest
