// QueueEntry: one item queued for the node being processed, as the outbound
// scans record it and the transfer steps consume it.
#pragma once

#include <cstdint>

#include "address/address.h"
#include "msgbase/msgbase.h"
#include "sys/file.h"

// What an item is.
constexpr uint16_t QK_NONE = 0;      // a netmail message not to be sent
constexpr uint16_t QK_PKT = 1;       // a file with the extension PKT
constexpr uint16_t QK_NETMAIL = 2;   // a netmail message to be packed
constexpr uint16_t QK_FLOW = 3;      // a flow file
constexpr uint16_t QK_REQFILE = 4;   // a request file
constexpr uint16_t QK_ARCMAIL = 5;   // an ARCmail bundle
constexpr uint16_t QK_BUSY = 6;      // a busy flag
constexpr uint16_t QK_PACKET = 7;    // a mail packet
constexpr uint16_t QK_FILE = 8;      // a file named in a flow file or attached to a message
constexpr uint16_t QK_REQ_MINUS = 9; // a request line whose time word begins with "-"
constexpr uint16_t QK_REQUEST = 10;  // a file request
constexpr uint16_t QK_UPDATE = 11;   // a file update request

// Flavours; FLAVOUR_DONE once a transfer step has dealt with the item.
constexpr int16_t FLAVOUR_DONE = -1;
constexpr int16_t FLAVOUR_NORMAL = 0;
constexpr int16_t FLAVOUR_CRASH = 1;
constexpr int16_t FLAVOUR_HOLD = 2;
constexpr int16_t FLAVOUR_DIRECT = 3;
constexpr int16_t FLAVOUR_IMMEDIATE = 4;

// What becomes of the source after it went over.
constexpr uint16_t DISP_NONE = 0;     // nothing
constexpr uint16_t DISP_SENT = 1;     // flow file: by its lines; message: marked sent
constexpr uint16_t DISP_TRUNCATE = 2; // truncate the file to length 0
constexpr uint16_t DISP_DELETE = 3;   // delete the file or kill the message

// Size of an item with no file to measure (a missing file, a message, a request).
constexpr uint32_t QUEUE_NO_SIZE = 0xFFFFFFFF;

struct QueueEntry {
    NodeAddress orig;     // Dynamic: origin of the message; Static: zero
    NodeAddress node;     // the node the item is queued for
    MsgLocator locator;   // Dynamic: the message; Static: zero
    uint16_t kind;        // QK_*
    int16_t flavour;      // FLAVOUR_*
    uint16_t disposition; // DISP_*
    int32_t name;         // index in Config::names: file path or request text; 0 for a message
    uint16_t date, time;  // packed write date and time of the file; 0 when unknown
    uint32_t size;        // file size, QUEUE_NO_SIZE when there is nothing to measure
    FileIdentity found;   // Static: the outbound file as the scan found it; else size -1
};
