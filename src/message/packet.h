// Mail packets (type 2 with the zone and point extension, "type 2+"): the
// 58-byte packet header, the packed message record, the packet file writer,
// and the generator of unique numbers that names packets and other files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "address/address.h"
#include "message/header.h"
#include "message/version.h"

constexpr uint32_t PKT_HEADER_SIZE = 58;
constexpr uint32_t PKT_MESSAGE_FIXED_SIZE = 34;

// Tote's identification in every packet it writes: product code 0x00FE (the
// code for programs without an assigned one; high byte 0), revision the
// program's version (message/version.h), product data "TOTE".
constexpr uint16_t PKT_PRODUCT_CODE = 0x00FE;
constexpr uint8_t PKT_REVISION_MAJOR = TOTE_VERSION_MAJOR;
constexpr uint8_t PKT_REVISION_MINOR = TOTE_VERSION_MINOR;
constexpr uint8_t PKT_PRODUCT_DATA[4] = {'T', 'O', 'T', 'E'};

// The packet header, decoded; fields in the order of the file layout.
struct PacketHeader {
    uint16_t origNode;
    uint16_t destNode;
    uint16_t year;  // full year
    uint16_t month; // 0 to 11
    uint16_t day;   // 1 to 31
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t baud;
    uint16_t packetType; // 2
    uint16_t origNet;
    uint16_t destNet;
    uint8_t productLow;
    uint8_t revisionMajor;
    uint8_t password[8];
    uint16_t qOrigZone; // copies of the zones
    uint16_t qDestZone;
    uint16_t auxNet;   // origin net when the origin is a point, else 0
    uint16_t capValid; // byte-swapped copy of capWord
    uint8_t productHigh;
    uint8_t revisionMinor;
    uint16_t capWord; // 0x0001: type 2+ supported
    uint16_t origZone;
    uint16_t destZone;
    uint16_t origPoint;
    uint16_t destPoint;
    uint8_t productData[4];
};

// The fixed part of a packed message, decoded; the names, subject and text
// follow it in the file.
struct PackedMessage {
    uint16_t messageType; // 2
    uint16_t origNode;
    uint16_t destNode;
    uint16_t origNet;
    uint16_t destNet;
    uint16_t attr;
    uint16_t cost;
    char dateTime[20]; // 19-character date text and a NUL
};

// An open packet file being written (created by pkt_create, closed and freed
// by pkt_finish).
struct PacketFile;

// A 32-bit number, different on every call within a run: the day and time of
// the first call, plus the count of calls before.
uint32_t unique_number();

// Fills a packet header from the local clock and the two addresses;
// `password` is 8 bytes, or null for none.
void pkt_build_header(PacketHeader& ph, const NodeAddress& orig, const NodeAddress& dest,
                      const uint8_t* password);

// Encodes/decodes a packet header to/from its 58 bytes.
void pkt_header_encode(const PacketHeader& ph, uint8_t out[PKT_HEADER_SIZE]);
void pkt_header_decode(const uint8_t in[PKT_HEADER_SIZE], PacketHeader& ph);

// Encodes/decodes the fixed 34-byte part of a packed message.
void pkt_message_encode(const PackedMessage& pm, uint8_t out[PKT_MESSAGE_FIXED_SIZE]);
void pkt_message_decode(const uint8_t in[PKT_MESSAGE_FIXED_SIZE], PackedMessage& pm);

// The name (in dir, which ends with a slash; PATH_BUF_SIZE bytes into
// dest) under which this process makes a new packet before it takes its
// name; the prefix of such names.
constexpr char PKT_NEW_PREFIX[] = ".tote-pkt.";
void pkt_new_name(char* dest, const char* dir);

// Starts a new packet in the directory in `path` (a buffer of at least 260
// bytes, which must outlive the packet): the file is made under this
// process's name for new packets (pkt_new_name) and its header is built. On
// success `path` holds the first name the packet may take ("%08lX.PKT",
// from unique_number) and the open packet is returned; on failure null.
PacketFile* pkt_create(PacketHeader& ph, const NodeAddress& orig, const NodeAddress& dest,
                       char* path, const uint8_t* password);

// The bytes pkt_write_message packs for a message: the fixed part, the
// names, the subject and the text with its NUL. May rewrite dateText.
void pkt_message_bytes(MsgHeader& h, std::vector<uint8_t>& out);

// Walks the packed messages of a packet's bytes (header included) from `at`
// (58 for the first): the offset just past the message there, 0 when the
// closing zero word stands there and ends the bytes, -1 when the bytes there
// are no whole message.
int32_t pkt_next_message(const uint8_t* data, size_t size, size_t at);

// Packs one message (its text loaded) into the packet. May rewrite dateText.
// Returns 0, or -1 when this or an earlier write failed.
int pkt_write_message(PacketFile* pkt, MsgHeader& h);

// Writes what is left and the closing zero word, commits the file (unless
// `durable` is false: the caller then makes it durable before anything
// counts on it surviving a crash of the system), gives it its packet name
// (the next number while the name exists; `path` then holds it), closes it
// and frees the packet. Returns 0, or -1 when any write to the packet (this
// one or an earlier one), the commit, the naming or the close failed: then
// no whole packet stands under the name in `path`.
int pkt_finish(PacketFile* pkt, bool durable = true);
