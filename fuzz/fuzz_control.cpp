// The control lines of a netmail text: the text (the input from its seventh
// byte) cleaned up as a message base reads it, its control lines read into
// the header, then written back from it as when the message is rewritten.
// The first six bytes give the attributes and status bits; the seventh picks
// the destination zone. A first look at the raw text (whole, and its first
// half alone) must never tell "not the node's" for the destination the full
// read gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "address/address.h"
#include "fuzz_util.h"
#include "message/header.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 7) return 0;
    // The status bits a message can carry.
    constexpr uint32_t STATUS_BITS = MSG_NET | MSG_ADDPID | MSG_STAMP | MSG_DIR | MSG_IMM |
                                     MSG_TFS | MSG_KFS | MSG_CFM | MSG_RRQ | MSG_LOK |
                                     MSG_ZONEGATE | MSG_INTLSAME | MSG_PEND | MSG_PEND2;
    MsgHeader h;
    hdr_init(h);
    h.attr = uint16_t(data[0] | data[1] << 8);
    h.status = (uint32_t(data[2]) | uint32_t(data[3]) << 8 | uint32_t(data[4]) << 16 |
                uint32_t(data[5]) << 24) &
               STATUS_BITS;
    addr_parse("2:280/5@fidonet", h.orig);
    addr_parse("2:280/1@fidonet", h.dest);
    h.dest.zone = uint16_t(1 + data[6] % 3);
    h.origNet = h.orig.net;
    h.origNode = h.orig.node;
    h.destNet = h.dest.net;
    h.destNode = h.dest.node;

    const uint32_t length = uint32_t(size - 7);
    char* text = nullptr;
    if (length > 0) {
        text = text_alloc(length);
        std::memcpy(text, data + 7, length);
    }
    // The first looks, taken before the clean-up changes the bytes.
    const char* raw = reinterpret_cast<const char*>(data + 7);
    const NodeAddress stored = h.dest;
    NodeAddress sought{};
    addr_parse("2:280/1", sought);
    const FirstLook whole = hdr_first_look(nullptr, 0, raw, length, true, stored, sought);
    const FirstLook half = hdr_first_look(nullptr, 0, raw, length / 2, false, stored, sought);

    h.textLength = text_normalise(text, length);
    h.text = text;

    hdr_parse_netmail(h);
    if (h.status & MSG_NET) {
        const bool sought_is_dest =
            h.dest.net == sought.net && h.dest.node == sought.node && h.dest.point == sought.point;
        if (sought_is_dest && (whole == LOOK_NOT_NODE || half == LOOK_NOT_NODE)) std::abort();
        // Its own destination is never passed over.
        if (hdr_first_look(nullptr, 0, raw, length, true, stored, h.dest) == LOOK_NOT_NODE ||
            hdr_first_look(nullptr, 0, raw, length / 2, false, stored, h.dest) == LOOK_NOT_NODE)
            std::abort();
    }
    hdr_match_domains(h);
    text_find_line(h, "\x01MSGID");
    NodeAddress own{};
    addr_parse("2:280/5@fidonet", own);
    hdr_write_control(h, own);
    text_remove_lines(h, "\x01PATH");
    // Read again, as the next run reads the rewritten message.
    hdr_parse_netmail(h);
    hdr_release(h);
    return 0;
}
