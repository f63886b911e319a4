#include "address/address.h"

#include <cstdio>
#include <cstring>

#include "container/string_table.h"
#include "sys/ascii.h"

namespace {

// The program-wide table of domain names, made by the first domain_lookup.
StringTable* domains = nullptr;
constexpr uint32_t DOMAIN_TABLE_INITIAL = 64;

// Characters that end a domain name.
constexpr char DOMAIN_DELIMITERS[] = " .\r\n\t~`#$&*()+=:;\\|{}[]_<>,?/\"'";
static_assert(sizeof(DOMAIN_DELIMITERS) - 1 == 31);

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The bytes of an address text: up to its NUL, or, bounded, up to its
// end as well (the end reads as a NUL).
struct Unbounded {
    char at(const char* p) const { return *p; }
};
struct Bounded {
    const char* end;
    char at(const char* p) const { return p < end ? *p : '\0'; }
};

// Reads a run of digits and minus signs as a 16-bit number (modulo 65536, negated
// when the run holds a minus sign) and leaves p on the character that ended it.
// Reckoned in 32 bits: modulo 65536 the value is the same.
template <typename Text> uint16_t read_number(const Text& text, const char*& p) {
    uint32_t value = 0;
    bool minus = false;
    for (;; ++p) {
        const char c = text.at(p);
        const auto digit = static_cast<uint32_t>(static_cast<unsigned char>(c)) - '0';
        if (digit < 10)
            value = value * 10 + digit;
        else if (c == '-')
            minus = true;
        else
            break;
    }
    return static_cast<uint16_t>(minus ? 0u - value : value);
}

// Whether c is one of the bytes below 0x41 that `set` holds a bit for.
constexpr bool in_set(char c, uint64_t set) {
    const auto u = static_cast<unsigned char>(c);
    return u < 64 && ((set >> u) & 1) != 0;
}

constexpr uint64_t bit(char c) {
    return uint64_t{1} << static_cast<unsigned char>(c);
}

// The bytes that end an address before a number: the NUL and the blanks.
constexpr uint64_t ADDRESS_END = bit('\0') | bit(' ') | bit('\t') | bit('\v') | bit('\f');
// The bytes after a number that make it the node (besides '@').
constexpr uint64_t NODE_END = bit('\0') | bit('\t') | bit('\n') | bit('\r') | bit(' ');

template <typename Text> int parse_numbers(const Text& text, const char* p, NodeAddress& out) {
    uint16_t zone = 0, net = 0, node = 0, point = 0;
    bool slash_seen = false;
    int status = 0;
    while (is_blank(text.at(p)))
        p++;
    while (!in_set(text.at(p), ADDRESS_END)) {
        const uint16_t number = read_number(text, p);
        const char c = text.at(p);
        if (c == ':') {
            zone = number;
            p++;
            // A zone after the net ends the address as malformed.
            if (slash_seen) {
                status = -1;
                break;
            }
            continue;
        }
        if (c == '/') {
            net = number;
            slash_seen = true;
            p++;
            continue;
        }
        if (c == '.') {
            node = number;
            p++;
            point = read_number(text, p);
            break;
        }
        if (slash_seen || in_set(c, NODE_END) || c == '@')
            node = number;
        else
            status = -1;
        break;
    }
    out.zone = zone;
    out.net = net;
    out.node = node;
    out.point = point;
    return status;
}

} // namespace

int addr_parse_numbers(const char* text, NodeAddress& out) {
    return parse_numbers(Unbounded{}, text ? text : "", out);
}

int addr_parse_numbers_in(const char* text, size_t length, NodeAddress& out) {
    if (!text) return parse_numbers(Unbounded{}, "", out);
    return parse_numbers(Bounded{text + length}, text, out);
}

namespace {

// Reads 1 to 5 digits of a number up to 65535; false when there are none or
// the number is larger.
bool whole_number(const char*& p) {
    uint32_t value = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
        value = value * 10 + uint32_t(*p - '0');
        if (digits >= 5 || value > 0xFFFF) return false;
    }
    return digits > 0;
}

bool domain_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

} // namespace

bool addr_is_whole(const char* text) {
    const char* p = text ? text : "";
    if (*p != '.') {
        if (!whole_number(p)) return false;
        if (*p == ':') {
            ++p;
            if (!whole_number(p)) return false;
            if (*p != '/') return false;
        }
        if (*p == '/') {
            ++p;
            if (!whole_number(p)) return false;
        }
    }
    if (*p == '.') {
        ++p;
        if (!whole_number(p)) return false;
    }
    if (*p == '@') {
        ++p;
        if (!domain_char(*p)) return false;
        while (domain_char(*p))
            ++p;
    }
    return *p == '\0';
}

int addr_parse(const char* text, NodeAddress& out) {
    if (addr_parse_numbers(text, out) != 0) return -1;
    out.domain = NO_DOMAIN;
    if (const char* at = text ? std::strchr(text, '@') : nullptr) out.domain = domain_lookup(at);
    return 0;
}

uint16_t domain_lookup(const char* text) {
    if (!domains) domains = strtab_create(DOMAIN_TABLE_INITIAL);
    const char* p = text ? text : "";
    while (is_blank(*p))
        p++;
    while (*p == '@')
        p++;
    char name[DOMAIN_NAME_MAX + 1];
    size_t length = 0;
    while (length < DOMAIN_NAME_MAX && p[length] != '\0' &&
           !std::strchr(DOMAIN_DELIMITERS, p[length])) {
        char c = p[length];
        name[length++] = ascii_lower(c);
    }
    name[length] = '\0';
    if (length == 0) return NO_DOMAIN;
    int32_t index = strtab_find(domains, name);
    if (index == STRTAB_NONE) {
        // A domain index is 16 bits; once the table is that full, new names get none.
        if (strtab_used(domains) >= NO_DOMAIN) return NO_DOMAIN;
        index = strtab_add(domains, name);
    }
    return index > 0 && index < NO_DOMAIN ? uint16_t(index) : NO_DOMAIN;
}

const char* domain_name(uint16_t domain) {
    if (domain == NO_DOMAIN || domain == 0 || !domains) return "";
    return strtab_text(domains, domain);
}

char* domain_text(char* buf, uint16_t domain) {
    if (domain == NO_DOMAIN || domain == 0) return buf;
    buf[0] = '\0';
    const char* name = domain_name(domain);
    if (*name) std::snprintf(buf, DOMAIN_TEXT_SIZE, "@%s", name);
    return buf;
}

char* addr_format_numbers(char* buf, const NodeAddress& addr) {
    buf[0] = '\0';
    if (addr.net == 0 && addr.node == 0) return buf;
    // At most "65535:65535/65535.65535": the room always holds it.
    char* p = buf;
    if (addr.zone != 0) {
        p = ascii_put_decimal(p, addr.zone);
        *p++ = ':';
    }
    p = ascii_put_decimal(p, addr.net);
    *p++ = '/';
    p = ascii_put_decimal(p, addr.node);
    if (addr.point != 0) {
        *p++ = '.';
        p = ascii_put_decimal(p, addr.point);
    }
    *p = '\0';
    return buf;
}

char* addr_format(char* buf, const NodeAddress& addr) {
    addr_format_numbers(buf, addr);
    if (buf[0] != '\0' && addr.domain != NO_DOMAIN)
        domain_text(buf + std::strlen(buf), addr.domain);
    return buf;
}

std::string addr_string(const NodeAddress& addr) {
    char buf[ADDR_TEXT_SIZE];
    return addr_format(buf, addr);
}

void domain_field(uint8_t field[8], uint16_t domain) {
    if (domain == NO_DOMAIN) {
        field[0] = 0;
        return;
    }
    const char* name = domain_name(domain);
    size_t i = 0;
    for (; i < 8 && name[i] != '\0' && name[i] != '.'; i++)
        field[i] = uint8_t(name[i]);
    for (; i < 8; i++)
        field[i] = 0;
}

bool addr_match(const NodeAddress& a, const NodeAddress& b) {
    if (a.domain != NO_DOMAIN && b.domain != NO_DOMAIN && a.domain != b.domain) return false;
    bool a_wild = a.zone == 0 && a.domain == NO_DOMAIN;
    bool b_wild = b.zone == 0 && b.domain == NO_DOMAIN;
    if (!a_wild && !b_wild && a.zone != b.zone) return false;
    return a.net == b.net && a.node == b.node && a.point == b.point;
}

namespace {

// Puts the cursor back where it was saved, as a bookmark restore does.
void restore_cursor(RecordList* list, uint32_t saved, NodeAddress& scratch) {
    if (saved < list->count) {
        list->cursor = saved;
        std::memcpy(&scratch, list->data + uint64_t(saved) * list->record_size, sizeof scratch);
    } else {
        list->cursor = LIST_NONE;
    }
}

// Moves the cursor and reads that entry into scratch; false when there is none.
bool walk(RecordList* list, NodeAddress& scratch, int how) {
    return list_move(list, &scratch, how) == 0;
}

} // namespace

int32_t addr_find(RecordList* list, NodeAddress& scratch, NodeAddress& key) {
    if (!list || list->record_size != sizeof(NodeAddress)) return -1;
    uint32_t saved = list->cursor < list->count ? list->cursor : LIST_NONE;
    for (bool more = walk(list, scratch, LIST_FIRST); more; more = walk(list, scratch, LIST_NEXT)) {
        if (addr_match(scratch, key)) {
            key = scratch;
            return int32_t(list->cursor);
        }
    }
    restore_cursor(list, saved, scratch);
    return -1;
}

int32_t addr_complete(RecordList* list, NodeAddress& scratch, NodeAddress& key) {
    int32_t found = addr_find(list, scratch, key);
    if (found >= 0 || !list || list->record_size != sizeof(NodeAddress)) return found;
    if (key.domain != NO_DOMAIN) return -1;
    uint32_t saved = list->cursor < list->count ? list->cursor : LIST_NONE;
    for (bool more = walk(list, scratch, LIST_FIRST); more; more = walk(list, scratch, LIST_NEXT)) {
        if (key.zone == 0 && scratch.net == key.net) {
            key.zone = scratch.zone;
            key.domain = scratch.domain;
            break;
        }
        if (scratch.zone == key.zone) {
            key.domain = scratch.domain;
            break;
        }
    }
    restore_cursor(list, saved, scratch);
    return -1;
}

int32_t addr_pick_own(RecordList* own, NodeAddress& out, const NodeAddress& dest) {
    uint32_t count = list_count(own);
    if (count == 0) {
        out = NodeAddress{0, 0, 0, 0, NO_DOMAIN};
        return -1;
    }
    auto at = [&](uint32_t i) {
        return reinterpret_cast<const NodeAddress*>(own->data + size_t(i) * own->record_size);
    };
    int64_t chosen = -1;
    if (dest.domain != NO_DOMAIN) {
        for (uint32_t i = 0; i < count && chosen < 0; ++i)
            if (at(i)->domain == dest.domain && at(i)->zone == dest.zone) chosen = i;
        for (uint32_t i = 0; i < count && chosen < 0; ++i)
            if (at(i)->domain == dest.domain) chosen = i;
    }
    if (chosen < 0 && dest.zone != 0) {
        for (uint32_t i = 0; i < count && chosen < 0; ++i)
            if (at(i)->zone == dest.zone && at(i)->net == dest.net) chosen = i;
        for (uint32_t i = 0; i < count && chosen < 0; ++i)
            if (at(i)->zone == dest.zone) chosen = i;
    }
    if (chosen < 0) chosen = 0;
    own->cursor = uint32_t(chosen);
    list_move(own, &out, LIST_CURRENT);
    return int32_t(chosen);
}
