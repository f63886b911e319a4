// The scan of a netmail area as the Dynamic scan makes it, for tests of
// what the back-ends keep from it.
#pragma once

#include <vector>

#include "address/address.h"
#include "container/record_list.h"
#include "msgbase/msgbase.h"

// Scans the open area for node: listed, every message looked at first,
// those that may be for the node opened and read, through the read-ahead;
// the area is closed after. The locators listed; in `mine` (when given)
// those read whose destination node is node's.
inline std::vector<MsgLocator> scan_like_dynamic(MsgArea& area, const NodeAddress& node,
                                                 std::vector<MsgLocator>* mine = nullptr) {
    std::vector<MsgLocator> locs;
    if (mb_list_area(area) != 0) return locs;
    MsgLocator loc;
    for (int how = LIST_FIRST; list_move(area.messages, &loc, how) == 0; how = LIST_NEXT)
        locs.push_back(loc);
    MsgHandle h;
    mb_init_msg(area, h);
    MsgTextBuffer text;
    mb_read_ahead(area, 1);
    for (const MsgLocator& l : locs) {
        if (!mb_may_be_for(area, l, node)) continue;
        if (mb_open_msg(h, l) == 0 && mb_read_text_lent(h, text) == 0 &&
            h.header.dest.node == node.node && mine)
            mine->push_back(l);
        mb_close_msg(h);
    }
    mb_read_ahead(area, 0);
    mb_free_text_buffer(text);
    mb_close_area(area);
    return locs;
}
