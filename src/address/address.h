// FidoNet node addresses (zone:net/node.point@domain) and the program-wide domain table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "container/record_list.h"

// Domain field of an address that has none.
constexpr uint16_t NO_DOMAIN = 0xFFFF;

// Longest domain name kept in the table.
constexpr size_t DOMAIN_NAME_MAX = 63;

// Buffer sizes (NUL included): "@" + name, and "65535:65535/65535.65535@" + name.
constexpr size_t DOMAIN_TEXT_SIZE = 1 + DOMAIN_NAME_MAX + 1;
constexpr size_t ADDR_TEXT_SIZE = 24 + DOMAIN_NAME_MAX + 1;

// A node address; records are copied whole and stored whole in RecordLists.
struct NodeAddress {
    uint16_t zone; // 0: zone not known
    uint16_t net;
    uint16_t node;
    uint16_t point;  // 0: the node itself
    uint16_t domain; // offset of the name in the domain table, or NO_DOMAIN
};

// Parses an address text, domain included. 0, or -1 when malformed (the numbers read
// so far are stored; the domain is then left as it was).
int addr_parse(const char* text, NodeAddress& out);

// True when the whole text is one address: [zone:][net/]node[.point][@domain]
// or .point[@domain], each number of 1 to 5 digits up to 65535, a domain of
// letters, digits, "-", "_" and ".". Nothing may precede or follow it.
bool addr_is_whole(const char* text);

// As addr_parse for zone, net, node and point only; the domain field is untouched.
int addr_parse_numbers(const char* text, NodeAddress& out);

// As addr_parse_numbers on the first `length` bytes of text, as if a NUL
// followed them (a NUL among them ends the text there).
int addr_parse_numbers_in(const char* text, size_t length, NodeAddress& out);

// Domain index of the name at the start of the text (after blanks and "@"s), adding it
// to the domain table when new; NO_DOMAIN when the text holds no name.
uint16_t domain_lookup(const char* text);

// Writes "@name" into buf (DOMAIN_TEXT_SIZE bytes); writes nothing at all for
// NO_DOMAIN or 0. Returns buf.
char* domain_text(char* buf, uint16_t domain);

// The stored name of a domain without "@"; "" for NO_DOMAIN, 0 or an unknown index.
const char* domain_name(uint16_t domain);

// Writes the address without its domain into buf (ADDR_TEXT_SIZE bytes); the empty
// string when net and node are both 0. Returns buf.
char* addr_format_numbers(char* buf, const NodeAddress& addr);

// Writes the address with its domain into buf (ADDR_TEXT_SIZE bytes). Returns buf.
char* addr_format(char* buf, const NodeAddress& addr);

// addr_format as a string.
std::string addr_string(const NodeAddress& addr);

// Fills the 8-byte domain field of a packet header: the name up to its first full
// stop, NUL-padded, no terminator when 8 or more characters. For NO_DOMAIN only the
// first byte is set to 0.
void domain_field(uint8_t field[8], uint16_t domain);

// True when a and b denote the same node: domains equal when both have one, zones
// equal unless one is a wildcard (zone 0 and no domain), net, node and point equal.
bool addr_match(const NodeAddress& a, const NodeAddress& b);

// Position of the first entry of a list of NodeAddress that matches the key, or -1.
// On a match the key becomes a copy of the entry and the cursor stays on it; otherwise
// the cursor is left where it was. scratch receives the entries read.
int32_t addr_find(RecordList* list, NodeAddress& scratch, NodeAddress& key);

// As addr_find; when nothing matches and the key has no domain, the key takes its
// missing zone and domain from the first fitting entry, and the result is still -1.
int32_t addr_complete(RecordList* list, NodeAddress& scratch, NodeAddress& key);

// Chooses the own address (from a list of NodeAddress) that suits dest: the
// first of its domain and zone, else of its domain, else of its zone and net,
// else of its zone, else the first. Copies it to out and leaves the list's
// cursor on it. Returns its position; -1 (out all zero) for an empty list.
int32_t addr_pick_own(RecordList* own, NodeAddress& out, const NodeAddress& dest);
