// The message header and the control line reader.
#include "message/header.h"

#include <bit>
#include <cstring>
#include <string>

#include "container/memory.h"
#include "message/byte_stops.h"

namespace {

// Local line buffer of the readers: a line of MAX_CONTROL_LINE bytes, the LF a
// final CR takes along, and the NUL.
struct LineBuffer {
    char bytes[MAX_CONTROL_LINE + 2];
    uint32_t length;
};

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

const char* skip_blanks(const char* p) {
    while (is_blank(*p))
        ++p;
    return p;
}

// Copies one line of at most `maximum` bytes; never reads more than `avail`
// bytes of `source`.
uint32_t copy_line(char* buffer, const char* source, uint32_t avail, uint32_t maximum) {
    uint32_t n = 0;
    uint32_t i = 0;
    while (n < maximum && i < avail) {
        char c = source[i++];
        if (c == 0) break;
        buffer[n++] = c;
        if (c == '\r') {
            if (i < avail && source[i] == '\n') buffer[n++] = '\n';
            break;
        }
        if (c == '\n') {
            buffer[n - 1] = '\r';
            break;
        }
    }
    buffer[n] = 0;
    return n;
}

// The bytes that end a line copy.
constexpr ByteStops LINE_STOPS{0x00, '\r', '\n'};

// copy_line of a source whose `avail` bytes may all be read: the line's
// bytes found eight at a time and copied at once.
uint32_t copy_bounded_line(char* buffer, const char* source, uint32_t avail, uint32_t maximum) {
    const uint32_t limit = avail < maximum ? avail : maximum;
    const auto* s = reinterpret_cast<const uint8_t*>(source);
    uint32_t n = byte_next_stop(s, 0, limit, LINE_STOPS);
    std::memcpy(buffer, source, n);
    if (n < limit && source[n] != 0) {
        const char c = source[n];
        buffer[n++] = '\r'; // a lone LF is stored as CR
        if (c == '\r' && n < avail && source[n] == '\n') buffer[n++] = '\n';
    }
    buffer[n] = 0;
    return n;
}

// The keywords of the lines the netmail reader looks at.
enum ControlKey {
    KEY_INTL,
    KEY_TOPT,
    KEY_FMPT,
    KEY_MSGID,
    KEY_REPLY,
    KEY_AREA,
    KEY_AREA_CTRL,
    KEY_DOMAIN,
    KEY_FLAGS,
    KEY_COUNT
};

constexpr TextKeyword KEYS[KEY_COUNT] = {
    {"\x01INTL", 5},
    {"\x01TOPT", 5},
    {"\x01"
     "FMPT",
     5},
    {"\x01MSGID:", 7},
    {"\x01REPLY:", 7},
    {"AREA:", 5},
    {"\x01"
     "AREA:",
     6},
    {"\x01"
     "DOMAIN",
     7},
    {"\x01"
     "FLAGS",
     6},
};

constexpr bool key_lengths_right() {
    for (const TextKeyword& key : KEYS)
        if (std::char_traits<char>::length(key.text) != key.length) return false;
    return true;
}
static_assert(key_lengths_right());
static_assert(KEY_COUNT <= TEXT_FIND_MAX_KEYS);

// Where each keyword's line is, as text_find_line finds it.
struct ControlLines {
    uint32_t at[KEY_COUNT];
};

// Notes a line start at p for every keyword of `keys` in `open` (those
// beginning with the line's first byte, not yet found) that the line
// begins with, and takes it out of `open`.
void note_line(const char* t, uint32_t len, uint32_t p, const TextKeyword* keys, uint32_t& open,
               uint32_t* found) {
    for (uint32_t m = open; m != 0; m &= m - 1) {
        const auto k = static_cast<uint32_t>(std::countr_zero(m));
        const TextKeyword& key = keys[k];
        if (uint64_t{p} + key.length >= len) continue;
        // The second byte tells most keywords apart before a comparison.
        if (key.length > 1 && t[p + 1] != key.text[1]) continue;
        if (std::memcmp(t + p, key.text, key.length) == 0) {
            found[k] = p;
            open &= ~(uint32_t{1} << k);
        }
    }
}

// Notes every line start of the text that begins with the byte `first`
// for the keywords of `mask`, which begin with it and are found nowhere
// yet: found for those at the start or after a CR, lf for those after an
// LF. The look ends once every one is found both ways.
void note_lines_with(const char* t, uint32_t len, char first, const TextKeyword* keys,
                     uint32_t mask, uint32_t* found, uint32_t* lf) {
    uint32_t open = mask;    // not found at a line start after a CR (or the start)
    uint32_t open_lf = mask; // not found after an LF
    for (const char* p = t; p < t + len && (open | open_lf) != 0;) {
        const void* hit = std::memchr(p, first, static_cast<size_t>(t + len - p));
        if (!hit) break;
        const auto at = static_cast<uint32_t>(static_cast<const char*>(hit) - t);
        p = t + at + 1;
        if (at == 0 || t[at - 1] == '\r')
            note_line(t, len, at, keys, open, found);
        else if (t[at - 1] == '\n')
            note_line(t, len, at, keys, open_lf, lf);
    }
}

// The keywords of a search grouped by their first byte: each group's byte
// and the keywords (bits of their positions) that begin with it.
struct KeyGroups {
    char first[TEXT_FIND_MAX_KEYS] = {};
    uint32_t mask[TEXT_FIND_MAX_KEYS] = {};
    uint32_t count = 0;
    uint32_t empty = 0; // the empty keywords
};
static_assert(TEXT_FIND_MAX_KEYS <= 32);

constexpr void group_keys(const TextKeyword* keys, uint32_t count, KeyGroups& g) {
    g.count = 0;
    g.empty = 0;
    for (uint32_t k = 0; k < count; ++k) {
        if (keys[k].length == 0) {
            g.empty |= uint32_t{1} << k;
            continue;
        }
        uint32_t i = 0;
        while (i < g.count && g.first[i] != keys[k].text[0])
            ++i;
        if (i == g.count) {
            g.first[i] = keys[k].text[0];
            g.mask[i] = 0;
            ++g.count;
        }
        g.mask[i] |= uint32_t{1} << k;
    }
}

// text_find_lines of keywords grouped by group_keys: each first byte is
// looked for once, for the keywords beginning with it; a line starts where
// it is the first byte of the text or follows a line end.
void find_grouped_lines(const MsgHeader& h, const TextKeyword* keys, uint32_t count,
                        const KeyGroups& groups, uint32_t* at) {
    uint32_t lf[TEXT_FIND_MAX_KEYS];
    for (uint32_t k = 0; k < count; ++k)
        at[k] = lf[k] = TEXT_NONE;
    if (!h.text || h.textLength == 0) return;
    for (uint32_t k = 0; k < count; ++k)
        if (groups.empty & (uint32_t{1} << k)) at[k] = 0; // the empty keyword begins the first line
    for (uint32_t i = 0; i < groups.count; ++i)
        note_lines_with(h.text, h.textLength, groups.first[i], keys, groups.mask[i], at, lf);
    for (uint32_t k = 0; k < count; ++k)
        if (at[k] == TEXT_NONE) at[k] = lf[k];
}

constexpr KeyGroups group_all_keys() {
    KeyGroups g;
    group_keys(KEYS, KEY_COUNT, g);
    return g;
}

// The netmail reader's keywords, grouped.
constexpr KeyGroups KEY_GROUPS = group_all_keys();

// Copies the line at pos into `line`; false when there is none (TEXT_NONE).
bool line_at(const MsgHeader& h, uint32_t pos, LineBuffer& line) {
    if (pos == TEXT_NONE) return false;
    line.length = copy_bounded_line(line.bytes, h.text + pos, h.textLength - pos, MAX_CONTROL_LINE);
    return true;
}

// Copies the line of `key` into `line`; false when there is none.
bool read_line(const MsgHeader& h, const ControlLines& lines, ControlKey key, LineBuffer& line) {
    return line_at(h, lines.at[key], line);
}

// The value of a control line: just past the keyword and its separator, blanks
// skipped; the empty string when the line ends before that.
const char* line_value(const LineBuffer& line, const char* keyword) {
    size_t start = std::strlen(keyword) + 1;
    if (start > line.length) return line.bytes + line.length;
    return skip_blanks(line.bytes + start);
}

// A number as addresses spell it: digits and minus signs, 16 bits, negated
// when a minus sign occurs; nothing readable gives 0. At most n bytes are
// read, and none past the first that is neither (a NUL ends it).
uint16_t read_number(const char* p, uint32_t n = UINT32_MAX) {
    uint16_t value = 0;
    bool negative = false;
    for (uint32_t i = 0; i < n && ((p[i] >= '0' && p[i] <= '9') || p[i] == '-'); ++i) {
        if (p[i] == '-')
            negative = true;
        else
            value = static_cast<uint16_t>(value * 10 + (p[i] - '0'));
    }
    return negative ? static_cast<uint16_t>(-value) : value;
}

bool same_node(const NodeAddress& a, const NodeAddress& b) {
    return a.zone == b.zone && a.net == b.net && a.node == b.node && a.point == b.point;
}

// End of a DOMAIN token: the next blank or line end.
const char* token_end(const char* p) {
    while (*p && !is_blank(*p) && *p != '\r' && *p != '\n')
        ++p;
    return p;
}

char* copy_text(const char* begin, const char* end) {
    size_t n = static_cast<size_t>(end - begin);
    char* copy = text_alloc(static_cast<uint32_t>(n + 1));
    std::memcpy(copy, begin, n);
    copy[n] = 0;
    return copy;
}

// Stores a DOMAIN address token: its numbers when it parses, else the token
// itself as text with the numbers 0.
void store_domain_address(const std::string& token, NodeAddress& addr, char*& text) {
    NodeAddress parsed{0, 0, 0, 0, NO_DOMAIN};
    if (addr_parse_numbers(token.c_str(), parsed) == 0) {
        addr.zone = parsed.zone;
        addr.net = parsed.net;
        addr.node = parsed.node;
        addr.point = parsed.point;
        return;
    }
    text_free(text);
    text = copy_text(token.data(), token.data() + token.size());
    addr.zone = addr.net = addr.node = addr.point = 0;
}

// The addresses of the INTL line at `pos` (a: destination, b: origin);
// false when it holds no valid pair.
// The destination of an INTL line into a; false when it holds none with a
// zone. p: the line's value, left where the destination is.
bool intl_destination(const LineBuffer& line, const char*& p, NodeAddress& a) {
    p = line_value(line, KEYS[KEY_INTL].text);
    a = NodeAddress{0, 0, 0, 0, NO_DOMAIN};
    return addr_parse_numbers(p, a) == 0 && a.zone != 0;
}

// The origin of an INTL line whose destination begins the n bytes at p
// (the rest of the line, no NUL among them).
bool intl_origin(const char* p, uint32_t n, NodeAddress& b) {
    uint32_t i = 0;
    while (i < n && !is_blank(p[i]))
        ++i;
    while (i < n && is_blank(p[i]))
        ++i;
    if (i == n) return false;
    b = NodeAddress{0, 0, 0, 0, NO_DOMAIN};
    return addr_parse_numbers_in(p + i, n - i, b) == 0 && b.zone != 0 && b.net != 0;
}

bool intl_addresses(const MsgHeader& h, uint32_t pos, NodeAddress& a, NodeAddress& b) {
    LineBuffer line;
    const char* p = nullptr;
    return line_at(h, pos, line) && intl_destination(line, p, a) &&
           intl_origin(p, static_cast<uint32_t>(line.bytes + line.length - p), b);
}

// The point a TOPT or FMPT line gives.
uint16_t line_point(const LineBuffer& line, ControlKey key) {
    return read_number(line_value(line, KEYS[key].text));
}

void parse_intl(MsgHeader& h, const ControlLines& lines, bool& intlValid) {
    NodeAddress a;
    NodeAddress b;
    if (!intl_addresses(h, lines.at[KEY_INTL], a, b)) return;
    intlValid = true;
    if (a.zone != b.zone && ((h.origNet == b.zone && h.origNode == a.zone) ||
                             (h.destNet == b.zone && h.destNode == a.zone)))
        h.status |= MSG_ZONEGATE;
    if (a.zone == b.zone) h.status |= MSG_INTLSAME;
    h.orig = b;
    h.dest = a;
}

// Sets point from the TOPT or FMPT line at pos, if there is one.
void read_point(const MsgHeader& h, uint32_t pos, ControlKey key, uint16_t& point) {
    LineBuffer line;
    if (line_at(h, pos, line)) point = line_point(line, key);
}

// Reads the address of a MSGID: or REPLY: line; false when the line is
// missing, empty or holds no address with a zone.
bool parse_id_address(const MsgHeader& h, const ControlLines& lines, ControlKey key,
                      NodeAddress& out) {
    LineBuffer line;
    if (!read_line(h, lines, key, line)) return false;
    const char* value = line_value(line, KEYS[key].text);
    if (!*value) return false;
    out = NodeAddress{0, 0, 0, 0, NO_DOMAIN};
    return addr_parse(value, out) == 0 && out.zone != 0;
}

void parse_msgid(MsgHeader& h, const ControlLines& lines, bool intlValid) {
    NodeAddress m;
    if (!parse_id_address(h, lines, KEY_MSGID, m)) return;
    if (!intlValid && h.orig.zone == 0 && lines.at[KEY_AREA] == TEXT_NONE &&
        lines.at[KEY_AREA_CTRL] == TEXT_NONE) {
        h.orig.zone = m.zone;
        if (h.orig.domain == NO_DOMAIN) h.orig.domain = m.domain;
        if (h.dest.zone == 0) h.dest.zone = m.zone;
    }
    if (same_node(m, h.orig) && m.domain != NO_DOMAIN) h.orig.domain = m.domain;
}

void parse_reply(MsgHeader& h, const ControlLines& lines) {
    NodeAddress r;
    if (!parse_id_address(h, lines, KEY_REPLY, r)) return;
    if (same_node(r, h.dest) && r.domain != NO_DOMAIN) h.dest.domain = r.domain;
}

// Takes the next DOMAIN token at *p (blanks skipped first), up to a blank or
// the line end; false when it is empty.
bool next_token(const char*& p, std::string& token) {
    p = skip_blanks(p);
    const char* end = token_end(p);
    if (end == p) return false;
    token.assign(p, end);
    p = end;
    return true;
}

void parse_domain(MsgHeader& h, const ControlLines& lines) {
    LineBuffer line;
    if (!read_line(h, lines, KEY_DOMAIN, line)) return;
    const char* p = line_value(line, KEYS[KEY_DOMAIN].text);
    std::string token;
    if (!next_token(p, token)) return;
    uint16_t destDomain = domain_lookup(token.c_str());
    if (!next_token(p, token)) return;
    store_domain_address(token, h.domDest, h.domDestText);
    h.domDest.domain = destDomain;
    if (!next_token(p, token)) return;
    uint16_t origDomain = domain_lookup(token.c_str());
    if (!next_token(p, token)) return;
    store_domain_address(token, h.domOrig, h.domOrigText);
    h.domOrig.domain = origDomain;
    h.status |= MSG_DOMAINSEEN;
    if (same_node(h.orig, h.domOrig)) h.orig.domain = h.domOrig.domain;
    if (same_node(h.dest, h.domDest)) h.dest.domain = h.domDest.domain;
}

// True when `word` first occurs in the line past "^AFLAGS" and is followed by
// a comma, a space or a CR.
bool has_flag_word(const LineBuffer& line, const char* word) {
    const char* at = std::strstr(line.bytes, word);
    if (!at || at - line.bytes < 6) return false;
    char next = at[std::strlen(word)];
    return next == ',' || next == ' ' || next == '\r';
}

void parse_flags(MsgHeader& h, const ControlLines& lines) {
    static const char* const statusWords[] = {"DIR", "IMM", "TFS", "KFS", "CFM", "RRQ", "LOK"};
    static const struct {
        const char* word;
        uint16_t bit;
    } attrWords[] = {
        {"CRA", ATTR_CRASH}, {"PVT", ATTR_PRIVATE}, {"K/S", ATTR_KILLSENT}, {"HLD", ATTR_HOLD}};
    LineBuffer line;
    if (!read_line(h, lines, KEY_FLAGS, line)) return;
    for (int i = 0; i < 7; ++i)
        if (has_flag_word(line, statusWords[i])) h.status |= 1u << (16 + i);
    for (const auto& w : attrWords)
        if (has_flag_word(line, w.word)) h.attr |= w.bit;
}

} // namespace

void hdr_init(MsgHeader& h) {
    std::memset(&h, 0, sizeof h);
    h.orig.domain = NO_DOMAIN;
    h.dest.domain = NO_DOMAIN;
    h.domOrig.domain = NO_DOMAIN;
    h.domDest.domain = NO_DOMAIN;
}

void hdr_release(MsgHeader& h) {
    text_free(h.domOrigText);
    text_free(h.domDestText);
    text_free(h.text);
    h.domOrigText = nullptr;
    h.domDestText = nullptr;
    h.text = nullptr;
}

void hdr_from_image(MsgHeader& h) {
    h.orig.net = h.origNet;
    h.orig.node = h.origNode;
    h.dest.net = h.destNet;
    h.dest.node = h.destNode;
}

uint32_t text_find_line(const MsgHeader& h, const char* keyword) {
    if (!h.text) return TEXT_NONE;
    const char* t = h.text;
    uint32_t k = static_cast<uint32_t>(std::strlen(keyword));
    uint32_t len = h.textLength;
    if (k >= len) return TEXT_NONE;
    if (std::memcmp(t, keyword, k) == 0) return 0;
    // A line end at i, the keyword in the k bytes after it, all within the text.
    uint32_t last = len - k - 1;
    for (char end : {'\r', '\n'}) {
        for (uint32_t i = 0; i < last;) {
            const void* hit = std::memchr(t + i, end, last - i);
            if (!hit) break;
            i = static_cast<uint32_t>(static_cast<const char*>(hit) - t);
            if (std::memcmp(t + i + 1, keyword, k) == 0) return i + 1;
            ++i;
        }
    }
    return TEXT_NONE;
}

void text_find_lines(const MsgHeader& h, const TextKeyword* keys, uint32_t count, uint32_t* at) {
    if (count > TEXT_FIND_MAX_KEYS) count = TEXT_FIND_MAX_KEYS;
    KeyGroups groups;
    group_keys(keys, count, groups);
    find_grouped_lines(h, keys, count, groups, at);
}

uint32_t text_copy_line(char* buffer, const char* source, uint32_t maximum) {
    return copy_line(buffer, source, UINT32_MAX, maximum);
}

int hdr_parse_netmail(MsgHeader& h) {
    if (!h.text || !(h.status & MSG_NET)) return 0;
    ControlLines lines;
    find_grouped_lines(h, KEYS, KEY_COUNT, KEY_GROUPS, lines.at);
    bool intlValid = false;
    parse_intl(h, lines, intlValid);
    read_point(h, lines.at[KEY_TOPT], KEY_TOPT, h.dest.point);
    read_point(h, lines.at[KEY_FMPT], KEY_FMPT, h.orig.point);
    parse_msgid(h, lines, intlValid);
    parse_reply(h, lines);
    if (h.dest.zone == h.orig.zone) {
        if (h.orig.domain == NO_DOMAIN) h.orig.domain = h.dest.domain;
        if (h.dest.domain == NO_DOMAIN) h.dest.domain = h.orig.domain;
    }
    h.domOrig = h.orig;
    h.domDest = h.dest;
    parse_domain(h, lines);
    parse_flags(h, lines);
    return 0;
}

void hdr_peek_destination(const MsgHeader& h, NodeAddress& dest) {
    dest = h.dest;
    if (!h.text || !(h.status & MSG_NET)) return;
    // Of the lines hdr_parse_netmail reads, only INTL and TOPT set these
    // numbers; the others change zones, domains and flags.
    static_assert(KEY_TOPT == KEY_INTL + 1);
    uint32_t at[2];
    text_find_lines(h, KEYS + KEY_INTL, 2, at);
    NodeAddress a;
    NodeAddress b;
    if (intl_addresses(h, at[0], a, b)) dest = a;
    read_point(h, at[1], KEY_TOPT, dest.point);
}

uint32_t text_control_piece(const uint8_t* ctrl, uint32_t length, uint32_t start, uint32_t& used) {
    used = 0;
    if (start >= length) return length;
    const void* next = std::memchr(ctrl + start + 1, 0x01, length - start - 1);
    const uint32_t end =
        next ? static_cast<uint32_t>(static_cast<const uint8_t*>(next) - ctrl) : length;
    const void* nul = std::memchr(ctrl + start, 0, end - start);
    used =
        nul ? static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - ctrl) - start : end - start;
    return end;
}

uint32_t text_control_lines(const uint8_t* ctrl, uint32_t length, char* out) {
    uint32_t w = 0;
    for (uint32_t start = 0; start < length;) {
        uint32_t used = 0;
        const uint32_t end = text_control_piece(ctrl, length, start, used);
        if (used > 1) {
            std::memcpy(out + w, ctrl + start, used);
            w += used;
            out[w++] = '\r';
        }
        start = end;
    }
    return w;
}

namespace {

// ---- The first look at a raw text -------------------------------------------
//
// Why it is exact. The text a message's read leaves is the clean-up
// (text_normalise) of its raw text: the control lines (text_control_lines:
// every piece of the block and a CR) followed by the stored text. The
// clean-up stops at the first NUL and writes every byte other than LF, TAB,
// 0x1A, 0x02 and 0x8D (the "changed" bytes) as it is; only at the end does
// it drop the trailing CRs and add one CR and the NUL. So, up to the first
// changed byte, the clean text begins with exactly the raw bytes, and its
// line starts there (the text's start and the bytes after a CR) are the raw
// ones. The reader takes the first line that begins with "^AINTL" and the
// first that begins with "^ATOPT" (a clean text holds no LF, so the lines
// after an LF never count), and copies at most MAX_CONTROL_LINE bytes of
// each, up to and with its CR.
//
// The look walks the raw lines from the start. A line that begins with a
// keyword and whose CR comes before the first changed byte (or whose first
// MAX_CONTROL_LINE bytes do) holds, where it lies, the bytes the reader
// copies from the clean text, and is read as the reader reads its copy.
// It is the keyword's first line there too: a clean line start before it
// is a raw one, already walked; and a keyword that the clean-up would make
// out of bytes reaching to the first changed byte or past it (a dropped
// 0x02 inside or before it, say) starts at most four bytes before that
// byte, so after the CR of the line found. When the text ends (a NUL, or
// the end of a whole text) before any changed byte, every line is known: a
// keyword not found is in no line, and the last line, which the clean text
// ends with a CR, is whole. Wherever a line cannot be known so, the look
// stops, and what it has not learnt leaves the answer open (LOOK_CLOSER).
//
// The pieces of the control block are walked where they lie, each followed
// by the CR text_control_lines writes (a NUL in a piece ends the piece, not
// the text); the stored text begins a line. Only a valid INTL line sets the
// destination's net, node and point (else they stay as stored), and only a
// TOPT line the point after it: the answer needs no other line.

// The bytes a line of the walk ends at: the changed ones, the NUL and the CR;
// in the control block also 0x01, which begins a piece.
constexpr ByteStops LOOK_STOPS{0x00, 0x0A, 0x09, 0x1A, 0x02, 0x8D, 0x0D};
constexpr ByteStops CONTROL_STOPS{0x00, 0x01, 0x0A, 0x09, 0x1A, 0x02, 0x8D, 0x0D};

// What the walk has learnt so far.
struct Look {
    NodeAddress node;  // the node sought
    NodeAddress dest;  // the destination: stored, then as the INTL line sets it
    bool intl = false; // the first INTL line has been read
    bool topt = false; // the first TOPT line has been read
    uint16_t toptPoint = 0;
};

bool begins_with(const uint8_t* p, uint32_t size, const TextKeyword& key) {
    return size >= key.length && std::memcmp(p, key.text, key.length) == 0;
}

// The value of a line of `n` bytes at p as line_value finds it in the copy
// the reader makes (the bytes, then a CR and the NUL, or the NUL alone
// after MAX_CONTROL_LINE bytes): from just past the keyword and its
// separator, blanks skipped, to the line's end. Where the copy's CR would
// be read, the end reads the same: an address, a number and a token end
// there as at the NUL after it, and a value of only that CR reads as none.
uint32_t value_start(const char* p, uint32_t n, uint32_t keyword) {
    uint32_t v = keyword + 1 < n ? keyword + 1 : n;
    while (v < n && is_blank(p[v]))
        ++v;
    return v;
}

// A run of digits from t[i] on, before `end`, as a number (modulo 65536
// the same as in 16 bits), i left after it; false when there is none.
// Counted in locals: a store through a reference could change the bytes
// read.
bool digit_run(const uint8_t* t, uint32_t& i, uint32_t end, uint32_t& value) {
    uint32_t at = i;
    uint32_t v = 0;
    for (uint32_t digit; at < end && (digit = t[at] - uint32_t{'0'}) <= 9; ++at)
        v = v * 10 + digit;
    value = v;
    const bool any = at != i;
    i = at;
    return any;
}

// The destination of an INTL value of n bytes at p in its common form,
// zone:net/node, digits only, ended by a blank or the value's end, as
// addr_parse_numbers_in reads it; false for any other form, which the full
// parse then reads.
bool plain_destination(const char* p, uint32_t n, NodeAddress& a) {
    const auto* t = reinterpret_cast<const uint8_t*>(p);
    uint32_t zone, net, node;
    uint32_t i = 0;
    if (!digit_run(t, i, n, zone) || i == n || t[i] != ':') return false;
    ++i;
    if (!digit_run(t, i, n, net) || i == n || t[i] != '/') return false;
    ++i;
    if (!digit_run(t, i, n, node) || (i != n && !is_blank(p[i]))) return false;
    a.zone = static_cast<uint16_t>(zone);
    a.net = static_cast<uint16_t>(net);
    a.node = static_cast<uint16_t>(node);
    a.point = 0;
    return true;
}

// A line of the clean text known whole: its `size` bytes at p without the
// CR the clean text ends it with (or its first MAX_CONTROL_LINE bytes),
// read where it lies as the reader reads its copy.
void take_line(Look& look, const uint8_t* p, uint32_t size) {
    // Both keywords begin with 0x01 and are as long.
    static_assert(KEYS[KEY_INTL].length == KEYS[KEY_TOPT].length);
    if (size < KEYS[KEY_INTL].length || p[0] != 0x01) return;
    const auto* line = reinterpret_cast<const char*>(p);
    const uint32_t n = size < MAX_CONTROL_LINE ? size : MAX_CONTROL_LINE;
    if (!look.intl && begins_with(p, size, KEYS[KEY_INTL])) {
        look.intl = true;
        const uint32_t v = value_start(line, n, KEYS[KEY_INTL].length);
        // The destination is a when the line holds a valid pair, else the
        // stored one: when neither is the node's net and node, the origin
        // need not be read (a then stands for both: the answer is the same).
        NodeAddress a{0, 0, 0, 0, NO_DOMAIN};
        const bool plain = plain_destination(line + v, n - v, a);
        if (!plain && addr_parse_numbers_in(line + v, n - v, a) != 0) return;
        if (a.zone == 0) return;
        if ((a.net != look.node.net || a.node != look.node.node) &&
            (look.dest.net != look.node.net || look.dest.node != look.node.node)) {
            look.dest = a;
            return;
        }
        NodeAddress b;
        if (intl_origin(line + v, n - v, b)) look.dest = a;
    } else if (!look.topt && begins_with(p, size, KEYS[KEY_TOPT])) {
        const uint32_t v = value_start(line, n, KEYS[KEY_TOPT].length);
        look.toptPoint = read_number(line + v, n - v);
        look.topt = true;
    }
}

// The answer once the walk knows enough, else LOOK_NONE. ended: the text
// has ended, so that lines not read are not there.
constexpr int LOOK_NONE = -1;

int verdict(const Look& look, bool ended) {
    if (!look.intl && !ended) return LOOK_NONE;
    if (look.dest.net != look.node.net || look.dest.node != look.node.node) return LOOK_NOT_NODE;
    if (!look.topt && !ended) return LOOK_NONE;
    const uint16_t point = look.topt ? look.toptPoint : look.dest.point;
    return point != look.node.point ? LOOK_NOT_NODE : LOOK_CLOSER;
}

// A line that ends at a changed byte: taken when its first MAX_CONTROL_LINE
// bytes are known; the answer, else LOOK_CLOSER, since the walk stops.
int open_line(Look& look, const uint8_t* p, uint32_t size) {
    if (size >= MAX_CONTROL_LINE) take_line(look, p, size);
    const int answer = verdict(look, false);
    return answer != LOOK_NONE ? answer : LOOK_CLOSER;
}

// Walks the lines of the control block, `size` bytes at c, piece by piece
// as text_control_lines puts them before the text (each piece up to its
// NUL, then a CR; a piece of at most one byte gives no line), in one scan:
// the answer when it is known, LOOK_CLOSER when the walk must stop,
// LOOK_NONE when it goes on in the text.
int walk_control(Look& look, const uint8_t* c, uint32_t size) {
    for (uint32_t s = 0; s < size;) {
        // s: the piece's start, a 0x01 but for the first.
        if (c[s] == 0 || s + 1 == size || c[s + 1] == 0x01 || c[s + 1] == 0) {
            const void* next = std::memchr(c + s + 1, 0x01, size - s - 1);
            s = next ? static_cast<uint32_t>(static_cast<const uint8_t*>(next) - c) : size;
            continue;
        }
        for (uint32_t p = s, from = c[s] == 0x01 ? s + 1 : s;;) {
            const uint32_t q = byte_next_stop(c, from, size, CONTROL_STOPS);
            const uint8_t stop = q < size ? c[q] : 0x01;
            if (stop != '\r' && stop != 0x01 && stop != 0) return open_line(look, c + p, q - p);
            take_line(look, c + p, q - p);
            const int answer = verdict(look, false);
            if (answer != LOOK_NONE) return answer;
            if (stop == '\r') {
                p = from = q + 1;
                continue;
            }
            s = q;
            if (stop == 0 && q < size) {
                // The rest of the piece is not put before the text.
                const void* next = std::memchr(c + q + 1, 0x01, size - q - 1);
                s = next ? static_cast<uint32_t>(static_cast<const uint8_t*>(next) - c) : size;
            }
            break;
        }
    }
    return LOOK_NONE;
}

// Walks the lines of the stored text, `size` bytes at t; whole: they are
// the whole text, else only its start. The answer when it is known, else
// LOOK_CLOSER.
int walk_text(Look& look, const uint8_t* t, uint32_t size, bool whole) {
    for (uint32_t p = 0;;) {
        const uint32_t q = byte_next_stop(t, p, size, LOOK_STOPS);
        bool ended; // the text ends after this line
        if (q == size) {
            if (!whole) return open_line(look, t + p, q - p);
            ended = true;
        } else if (t[q] == 0) {
            ended = true; // the clean-up stops at the first NUL
        } else if (t[q] == '\r') {
            ended = false;
        } else {
            return open_line(look, t + p, q - p); // a changed byte
        }
        take_line(look, t + p, q - p);
        const int answer = verdict(look, ended);
        if (answer != LOOK_NONE) return answer;
        if (ended) return LOOK_CLOSER;
        p = q + 1;
    }
}

// The common first line of a block, "^AINTL zone:net/node ..." with its
// destination in the plain form (digits only, after one separating space and
// any more spaces, ended by a space), read in one pass: LOOK_NOT_NODE when
// that line alone shows that the message is not the node's, else LOOK_NONE
// (the full walk then decides). Only for a stored destination whose net and
// node are not the node's. control: the block is the control block (its
// lines also end at 0x01 and at its end), else the text, whole or only its
// start.
//
// Why it is exact. The line is the first the walk takes (the control
// block's first piece begins it, the text's start likewise), and it begins
// with the INTL keyword, so the walk reads its destination. The bytes up to
// the space after the node number (blanks, digits, ':' and '/') are no
// stops, so the line ends where the walk ends it: at the first stop after
// that space. The value starts where value_start starts it, and reads as
// plain_destination reads it: the node's space lies within the first
// MAX_CONTROL_LINE bytes, so the copy the reader makes holds the whole
// destination. A run of digits read modulo 65536 is the number the address
// reader reads in 16 bits. When the line is known whole (ended by a CR, a
// NUL, in the control block a 0x01, at the end of a block known whole, or
// past MAX_CONTROL_LINE bytes), take_line reads it: a destination whose net
// or node is not the node's is taken when its zone is not 0, and leaves the
// stored one when it is 0; either way the destination's net and node are
// not the node's, and the answer is LOOK_NOT_NODE. The zone's value is so
// never needed, only that its digits are there.
//
// The line is read by plain_intl_read from the byte after the keyword's
// space to `end` (the block's end or the line length the reader copies,
// whichever comes first), testing each position against end when
// `bounded`.
template <bool control, bool bounded>
[[gnu::always_inline]] inline int plain_intl_read(const uint8_t* b, const uint8_t* const end,
                                                  uint32_t size, bool whole,
                                                  const NodeAddress& node) {
    const uint8_t* p = b + 6;
    while ((!bounded || p < end) && *p == ' ')
        ++p;
    // The three numbers, each a run of one digit or more ended by its
    // separator; each run's first digit is read before its loop, which so
    // needs no test for an empty run. Only the net and the node are
    // counted.
    if ((bounded && p == end) || static_cast<uint32_t>(*p - '0') > 9) return LOOK_NONE;
    ++p;
    while ((!bounded || p < end) && static_cast<uint32_t>(*p - '0') <= 9)
        ++p;
    // The separator at p, then a number counted up to the byte after it,
    // where p is left; false when the separator or the number is not there.
    auto number_after = [&p, end](uint8_t separator, uint32_t& value) {
        if ((bounded && p == end) || *p != separator) return false;
        ++p;
        if (bounded && p == end) return false;
        value = *p - uint32_t{'0'};
        if (value > 9) return false;
        for (uint32_t digit;; value = value * 10 + digit) {
            ++p;
            if ((bounded && p == end) || (digit = *p - uint32_t{'0'}) > 9) break;
        }
        return true;
    };
    uint32_t net, number_of_node;
    if (!number_after(':', net) || !number_after('/', number_of_node)) return LOOK_NONE;
    if ((bounded && p == end) || *p != ' ') return LOOK_NONE;
    if (static_cast<uint16_t>(net) == node.net &&
        static_cast<uint16_t>(number_of_node) == node.node)
        return LOOK_NONE;
    // The line's end: the first stop after the space. Most lines show it in
    // the word that follows the space, a CR, a NUL or (in the control block)
    // a 0x01 as its first byte below 0x20 or above 0x7F: every stop is such
    // a byte, so the bytes before that one are none, and that byte ends the
    // line known whole. Any other such byte first (0x01 in the text among
    // them, which is no stop there) leaves it to the scan.
    constexpr const ByteStops& stops = control ? CONTROL_STOPS : LOOK_STOPS;
    const auto from = static_cast<uint32_t>(p + 1 - b);
    if (std::endian::native == std::endian::little && size - from >= 8) {
        uint64_t x;
        std::memcpy(&x, b + from, 8);
        const uint64_t flags = byte_word_flags(x, false, false);
        if (flags != 0) {
            const auto c = static_cast<uint8_t>(x >> (std::countr_zero(flags) & ~7));
            if (c == '\r' || c == 0 || (control && c == 0x01)) return LOOK_NOT_NODE;
        }
    }
    const uint32_t q = byte_next_stop(b, from, size, stops);
    const bool known =
        q >= MAX_CONTROL_LINE ||
        (q == size ? control || whole : b[q] == '\r' || b[q] == 0 || (control && b[q] == 0x01));
    return known ? LOOK_NOT_NODE : LOOK_NONE;
}

// plain_intl_read over the block, without the tests against end when the
// last byte before it can neither continue a run nor be a separator or a
// blank: each loop then stops at that byte at the latest, and a separator
// matched lies before it, so no byte at end or past it is read. Every byte
// up to the node's space lies before end, so before both the block's end and
// the line length the reader copies.
template <bool control>
[[gnu::always_inline]] inline int plain_intl_line(const uint8_t* b, uint32_t size, bool whole,
                                                  const NodeAddress& node) {
    static_assert(KEYS[KEY_INTL].length == 5);
    // The shortest such line: the keyword, a space, "1:1/1" and a space.
    if (size < 12 || std::memcmp(b, "\x01INTL ", 6) != 0) return LOOK_NONE;
    const uint8_t* const end = b + (size < MAX_CONTROL_LINE ? size : MAX_CONTROL_LINE);
    const uint8_t last = end[-1];
    if (last != ' ' && last != ':' && last != '/' && static_cast<uint32_t>(last - '0') > 9)
        return plain_intl_read<control, false>(b, end, size, whole, node);
    return plain_intl_read<control, true>(b, end, size, whole, node);
}

// The walk of the lines, for the blocks the plain INTL line does not decide:
// out of line, so that the common case stays small.
[[gnu::noinline]] FirstLook walk_lines(const uint8_t* ctrl, uint32_t ctrlLength, const char* text,
                                       uint32_t length, bool whole, const NodeAddress& stored,
                                       const NodeAddress& node) {
    Look look;
    look.node = node;
    look.dest = stored;
    if (ctrl) {
        const int answer = walk_control(look, ctrl, ctrlLength);
        if (answer != LOOK_NONE) return static_cast<FirstLook>(answer);
    }
    const auto* t = reinterpret_cast<const uint8_t*>(text);
    const int answer =
        walk_text(look, t ? t : reinterpret_cast<const uint8_t*>(""), t ? length : 0, whole);
    return answer == LOOK_NOT_NODE ? LOOK_NOT_NODE : LOOK_CLOSER;
}

} // namespace

FirstLook hdr_first_look(const uint8_t* ctrl, uint32_t ctrlLength, const char* text,
                         uint32_t length, bool whole, const NodeAddress& stored,
                         const NodeAddress& node) {
    // Most messages are for other nodes and begin with a plain INTL line.
    if (stored.net != node.net || stored.node != node.node) {
        const int answer = ctrl && ctrlLength > 0
                               ? plain_intl_line<true>(ctrl, ctrlLength, true, node)
                           : text ? plain_intl_line<false>(reinterpret_cast<const uint8_t*>(text),
                                                           length, whole, node)
                                  : LOOK_NONE;
        if (answer == LOOK_NOT_NODE) return LOOK_NOT_NODE;
    }
    return walk_lines(ctrl, ctrlLength, text, length, whole, stored, node);
}

FirstLook hdr_first_look_text(const char* text, uint32_t length, bool whole, uint16_t storedNet,
                              uint16_t storedNode, const NodeAddress& node) {
    if ((storedNet != node.net || storedNode != node.node) && text &&
        plain_intl_line<false>(reinterpret_cast<const uint8_t*>(text), length, whole, node) ==
            LOOK_NOT_NODE)
        return LOOK_NOT_NODE;
    const NodeAddress stored{0, storedNet, storedNode, 0, NO_DOMAIN};
    return walk_lines(nullptr, 0, text, length, whole, stored, node);
}

void hdr_match_domains(MsgHeader& h) {
    if (h.orig.zone != h.dest.zone) return;
    if (h.dest.domain == NO_DOMAIN)
        h.dest.domain = h.orig.domain;
    else if (h.orig.domain == NO_DOMAIN)
        h.orig.domain = h.dest.domain;
}

char* text_alloc(uint32_t size) {
    // Every writer of a text puts its bytes in before they are read: a
    // clearing would be overwritten.
    return static_cast<char*>(mem_alloc_uncleared(size ? size : 1));
}

char* text_realloc(char* buffer, uint32_t size) {
    if (!buffer) return text_alloc(size);
    return static_cast<char*>(mem_resize(buffer, size ? size : 1));
}

void text_free(char* buffer) {
    if (buffer) mem_free(buffer);
}
