// The bytes a read-ahead window's block already holds, without a call into
// the shared access layer: for the first look at every message of a scan.
#pragma once

#include <cstdint>

#include "msgbase/share.h"

// The count bytes at offset as mb_window_view shows them when the open
// window's block holds them all; null when it does not (nothing is read).
inline const uint8_t* mb_window_at(const MbReadWindow& w, uint64_t offset, uint32_t count) {
    if (!w.on || offset < w.start || offset - w.start > w.held ||
        count > w.held - (offset - w.start))
        return nullptr;
    return w.room.get() + (offset - w.start);
}
