// What reading each message of an area gives, for comparing reads made in
// different ways (from the file, through the read-ahead, into a lent text
// buffer): the codes, the header fields and the text, one line per message.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"

// With `lent`, every message is read through one handle, its text into that
// buffer, as the scan reads them.
inline std::vector<std::string> read_all(MsgArea& area, const std::vector<MsgLocator>& locs,
                                         MsgTextBuffer* lent = nullptr) {
    std::vector<std::string> out;
    MsgHandle shared;
    mb_init_msg(area, shared);
    for (const MsgLocator& loc : locs) {
        MsgHandle own;
        if (!lent) mb_init_msg(area, own);
        MsgHandle& h = lent ? shared : own;
        std::string seen = std::to_string(mb_open_msg(h, loc));
        if (h.valid) {
            seen += " " + std::to_string(lent ? mb_read_text_lent(h, *lent) : mb_read_text(h));
            mb_read_header(h);
            const MsgHeader& m = h.header;
            char line[400];
            std::snprintf(line, sizeof line, " %u|%s|%s|%s|%s|%x|%x|%u:%u/%u.%u|%u:%u/%u.%u|",
                          unsigned(m.number), m.fromName, m.toName, m.subject, m.dateText,
                          unsigned(m.attr), unsigned(m.status), m.orig.zone, m.orig.net,
                          m.orig.node, m.orig.point, m.dest.zone, m.dest.net, m.dest.node,
                          m.dest.point);
            seen += line;
            if (m.text) seen += std::string(m.text, m.textLength);
        }
        mb_close_msg(h);
        out.push_back(seen);
    }
    return out;
}

// Checks the first look (mb_may_be_for, the read-ahead open) at every
// message against its full read: a message passed over for a node is one
// whose full read fails or gives another net, node or point. The nodes
// tried: each message's own destination and `others`. How many times a
// message was passed over.
inline int check_first_look(MsgArea& area, const std::vector<MsgLocator>& locs,
                            const std::vector<NodeAddress>& others) {
    int passed = 0;
    for (const MsgLocator& loc : locs) {
        MsgHandle h;
        mb_init_msg(area, h);
        bool read = mb_open_msg(h, loc) == 0 && mb_read_text(h) == 0;
        NodeAddress dest{};
        if (read) {
            mb_read_header(h);
            dest = h.header.dest;
        }
        mb_close_msg(h);
        std::vector<NodeAddress> nodes = others;
        if (read) nodes.push_back(dest);
        for (const NodeAddress& node : nodes) {
            if (mb_may_be_for(area, loc, node)) continue;
            ++passed;
            EXPECT_TRUE(!read || dest.net != node.net || dest.node != node.node ||
                        dest.point != node.point)
                << "message " << loc.number << " passed over for " << node.net << "/" << node.node
                << "." << node.point << ", its own destination";
        }
    }
    return passed;
}
