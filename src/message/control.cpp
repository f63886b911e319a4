// Editing message texts, normalising texts just read, and writing the control
// lines back from the header.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "container/memory.h"
#include "message/byte_stops.h"
#include "message/date.h"
#include "message/header.h"
#include "message/version.h"
#include "sys/ascii.h"
#include "sys/clock.h"

namespace {

// Message identifiers written in this run.
uint32_t msgidCounter = 0;

// Gives a header without text the empty text.
void ensure_text(MsgHeader& h) {
    if (h.text && h.textLength > 0) return;
    text_free(h.text);
    h.text = text_alloc(1);
    h.text[0] = 0;
    h.textLength = 1;
}

// Length of the line at `pos`, its line end (CR, CR LF or a lone LF) included,
// never past the text's final NUL.
uint32_t line_length(const MsgHeader& h, uint32_t pos) {
    uint32_t end = h.textLength - 1;
    uint32_t i = pos;
    while (i < end && h.text[i] != 0) {
        char c = h.text[i++];
        if (c == '\r') {
            if (i < end && h.text[i] == '\n') ++i;
            break;
        }
        if (c == '\n') break;
    }
    return i - pos;
}

// Removes, in one pass, every line that begins with the keyword at the text
// start (when `atStart`) or right after a `lineEnd` byte of the text kept so
// far; a removed line takes its line end along. Returns how many.
int remove_lines_after(MsgHeader& h, const char* keyword, char lineEnd, bool atStart) {
    const auto k = static_cast<uint32_t>(std::strlen(keyword));
    const uint32_t end = h.textLength - 1; // the final NUL
    uint32_t r = 0;                        // next byte to read
    uint32_t w = 0;                        // next byte to keep
    int removed = 0;
    while (r < end) {
        bool lineStart = w == 0 ? atStart : h.text[w - 1] == lineEnd;
        if (lineStart && k <= end - r && std::memcmp(h.text + r, keyword, k) == 0) {
            r += line_length(h, r);
            ++removed;
            continue;
        }
        // Kept up to its next line end byte, in one move: no line can
        // begin before it.
        const void* found = std::memchr(h.text + r, lineEnd, end - r);
        const uint32_t stop =
            found ? static_cast<uint32_t>(static_cast<const char*>(found) - h.text) + 1 : end;
        if (w != r) std::memmove(h.text + w, h.text + r, stop - r);
        w += stop - r;
        r = stop;
    }
    h.text[w] = h.text[end];
    h.textLength = w + 1;
    return removed;
}

void insert_line(MsgHeader& h, const std::string& line) {
    text_insert(h, line.c_str(), 0);
}

std::string format_numbers(const NodeAddress& addr) {
    char buf[ADDR_TEXT_SIZE];
    return addr_format_numbers(buf, addr);
}

// Text of one side of a DOMAIN line: its numbers, or its stored token.
std::string domain_side(const NodeAddress& addr, const char* text) {
    if (addr.net != 0) return format_numbers(addr);
    return text ? text : "";
}

bool has_domain_side(const NodeAddress& addr, const char* text) {
    return addr.net != 0 || (text && *text);
}

void stamp_new(MsgHeader& h, const std::string& own) {
    SysDateTime now;
    sys_local_now(now);
    CalDate date{now.day, now.month, now.year};
    ClockTime time{now.hour, now.minute, now.second, now.hundredths};
    date_text_write(h.dateText, date, time);
    stamp_pack(h.dateWritten, date, time);
    h.dateArrived = h.dateWritten;

    if ((h.status & MSG_ADDPID) && text_find_line(h, "\x01PID:") == TEXT_NONE)
        insert_line(h, std::string("\x01PID: ") + TOTE_NAME + " " + TOTE_VERSION + "\r");

    text_remove_lines(h, "\x01MSGID:");
    uint32_t c = msgidCounter++;
    uint32_t centis = ((now.hour * 60u + now.minute) * 60u + now.second) * 100u + now.hundredths;
    uint32_t id = utc_seconds(date_to_day(date), centis) * 16u + c;
    char hex[16];
    std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(id));
    insert_line(h, "\x01MSGID: " + own + " " + hex + "\r");
}

// The status bits of the FLAGS words, from bit 16 on in flags_line's order.
constexpr uint32_t FLAGS_BITS = 0x7Fu << 16;
static_assert(FLAGS_BITS == (MSG_DIR | MSG_IMM | MSG_TFS | MSG_KFS | MSG_CFM | MSG_RRQ | MSG_LOK));

std::string flags_line(uint32_t status) {
    static const char* const words[] = {"DIR", "IMM", "TFS", "KFS", "CFM", "RRQ", "LOK"};
    std::string line;
    for (int i = 0; i < 7; ++i) {
        if (!(status & (1u << (16 + i)))) continue;
        line += line.empty() ? "\x01"
                               "FLAGS "
                             : " ";
        line += words[i];
    }
    if (!line.empty()) line += "\r";
    return line;
}

// Whether a DOMAIN line is written.
bool domain_written(const MsgHeader& h) {
    return (h.status & MSG_DOMAINSEEN) && h.domDest.domain != NO_DOMAIN &&
           h.domOrig.domain != NO_DOMAIN && has_domain_side(h.domDest, h.domDestText) &&
           has_domain_side(h.domOrig, h.domOrigText);
}

void write_domain(MsgHeader& h) {
    if (!domain_written(h)) return;
    insert_line(h, std::string("\x01"
                               "DOMAIN ") +
                       domain_name(h.domDest.domain) + " " + domain_side(h.domDest, h.domDestText) +
                       " " + domain_name(h.domOrig.domain) + " " +
                       domain_side(h.domOrig, h.domOrigText) + "\r");
}

// Whether an INTL line is written: both addresses whole, and in different
// zones or marked to keep the line.
bool intl_written(const MsgHeader& h) {
    if (!h.orig.zone || !h.orig.net || !h.dest.zone || !h.dest.net) return false;
    return h.orig.zone != h.dest.zone || (h.status & MSG_INTLSAME);
}

// The stored numbers of a message through a zone gate, once its INTL line
// is written.
void store_gate(MsgHeader& h) {
    if ((h.status & MSG_ZONEGATE) && h.orig.zone != h.dest.zone) {
        h.destNode = h.dest.zone;
        h.destNet = h.orig.zone;
    }
}

void write_intl(MsgHeader& h) {
    if (!intl_written(h)) return;
    NodeAddress dest = h.dest;
    NodeAddress orig = h.orig;
    dest.point = 0;
    orig.point = 0;
    insert_line(h, "\x01INTL " + format_numbers(dest) + " " + format_numbers(orig) + "\r");
    store_gate(h);
}

} // namespace

int text_insert(MsgHeader& h, const char* s, uint32_t pos) {
    ensure_text(h);
    size_t n = std::strlen(s);
    if (n == 0) return 0;
    if (n > UINT32_MAX - h.textLength || mem_avail_paragraphs() * 16 < n) return -1;
    uint32_t add = static_cast<uint32_t>(n);
    h.text = text_realloc(h.text, h.textLength + add);
    if (pos == TEXT_NONE || pos >= h.textLength - 1) pos = h.textLength - 1;
    std::memmove(h.text + pos + add, h.text + pos, h.textLength - pos);
    std::memcpy(h.text + pos, s, add);
    h.textLength += add;
    return 0;
}

int text_delete(MsgHeader& h, uint32_t pos, uint32_t count) {
    if (!h.text || h.textLength == 0 || pos >= h.textLength - 1) return 0;
    if (count > h.textLength - 1 - pos) count = h.textLength - 1 - pos;
    std::memmove(h.text + pos, h.text + pos + count, h.textLength - pos - count);
    h.textLength -= count;
    return 0;
}

int text_remove_lines(MsgHeader& h, const char* keyword) {
    // Lines are found at the text start and after a CR, and only when none is
    // left there, after a lone LF (as text_find_line finds them). Removing a
    // line brings the next one to where it began, so each kind is removed in
    // one pass over the text, however many lines there are.
    if (!h.text || h.textLength == 0 || !*keyword) return 0;
    return remove_lines_after(h, keyword, '\r', true) + remove_lines_after(h, keyword, '\n', false);
}

namespace {

// The bytes normalise_plain looks out for: the end (NUL) and those the
// clean-up changes.
constexpr ByteStops PLAIN_STOPS{0x00, 0x0A, 0x09, 0x1A, 0x02, 0x8D};

// A text that holds none of the bytes the clean-up changes before its end
// (the common case) keeps every byte: only its end becomes one CR and a NUL.
// The new length, or 0 when the text is not such a text.
uint32_t normalise_plain(char*& buffer, uint32_t length, uint32_t& capacity) {
    uint32_t n = byte_next_stop(reinterpret_cast<const uint8_t*>(buffer), 0, length, PLAIN_STOPS);
    if (n < length && buffer[n] != 0) return 0;
    if (n == 0) return 0;
    uint32_t w = n;
    while (w > 0 && buffer[w - 1] == '\r')
        --w;
    uint32_t need = w > 0 ? w + 2 : 1;
    if (need > capacity) {
        buffer = text_realloc(buffer, need);
        capacity = need;
    }
    if (w > 0) buffer[w++] = '\r';
    buffer[w++] = 0;
    return w;
}

} // namespace

uint32_t text_normalise(char*& buffer, uint32_t length) {
    uint32_t capacity = length;
    return text_normalise(buffer, length, capacity);
}

uint32_t text_normalise(char*& buffer, uint32_t length, uint32_t& capacity) {
    if (capacity < length) capacity = length;
    if (uint32_t plain = normalise_plain(buffer, length, capacity)) return plain;
    constexpr uint32_t GROW_STEP = 4096;
    uint32_t r = 0;        // next byte to read
    uint32_t end = length; // end of the unread bytes
    uint32_t w = 0;        // next byte to write
    uint32_t column = 0;
    bool lfPending = false;
    bool lineEnded = false;
    bool afterBlank = false; // last byte written was a space or a line-end CR

    // Makes room for `n` more bytes at w without touching unread bytes.
    auto room = [&](uint32_t n) {
        while (w + n > r) {
            // Steps of 4 KiB, larger for large texts so that moving the
            // unread rest up stays cheap.
            uint32_t step = std::max(GROW_STEP, (capacity / 4) & ~(GROW_STEP - 1));
            if (uint64_t{capacity} + step > UINT32_MAX) mem_panic(PANIC_MEMOVF);
            buffer = text_realloc(buffer, capacity + step);
            std::memmove(buffer + r + step, buffer + r, end - r);
            r += step;
            end += step;
            capacity += step;
        }
    };
    auto put = [&](char c) { buffer[w++] = c; };
    // A byte that goes on the current line: a pending LF ends the line first.
    auto begin_write = [&](uint32_t n) {
        room(n + 1);
        if (lfPending && !lineEnded) {
            put('\r');
            column = 0;
        }
        lfPending = false;
        lineEnded = false;
    };

    while (r < end) {
        unsigned char c = static_cast<unsigned char>(buffer[r]);
        if (c == 0) break;
        ++r;
        switch (c) {
        case 0x1A:
        case 0x02:
            break;
        case '\n':
            if (!lfPending) {
                lfPending = true;
            } else {
                room(1);
                put('\r');
                column = 0;
                afterBlank = false;
            }
            break;
        case '\r':
            room(1);
            put('\r');
            column = 0;
            lineEnded = true;
            lfPending = false;
            afterBlank = true;
            break;
        case 0x8D: {
            lineEnded = true;
            bool nextIsSpace = r < end && buffer[r] == ' ';
            if (afterBlank || nextIsSpace) break;
            begin_write(1);
            put(' ');
            ++column;
            afterBlank = true;
            break;
        }
        case '\t': {
            begin_write(4);
            uint32_t spaces = 4 - column % 4;
            for (uint32_t i = 0; i < spaces; ++i)
                put(' ');
            column += spaces;
            afterBlank = true;
            break;
        }
        default:
            begin_write(1);
            put(static_cast<char>(c));
            ++column;
            afterBlank = c == ' ';
            break;
        }
    }
    while (w > 0 && buffer[w - 1] == '\r')
        --w;
    // The unread rest is gone now: all the buffer is free for the ending.
    r = end = capacity;
    if (w > 0) {
        room(1);
        put('\r');
    }
    room(1);
    put(0);
    return w;
}

namespace {

// The keywords of the lines hdr_rebuild_control writes afresh, in the order
// it removes them (and hdr_control_current looks for them after those).
constexpr TextKeyword REBUILT[] = {{"\x01"
                                    "FLAGS",
                                    6},
                                   {"\x01"
                                    "DOMAIN",
                                    7},
                                   {"\x01INTL", 5},
                                   {"\x01TOPT", 5},
                                   {"\x01"
                                    "FMPT",
                                    5}};

// The stored net/node numbers the header's addresses give.
void store_numbers(MsgHeader& h) {
    h.destNode = h.dest.node;
    h.destNet = h.dest.net;
    h.origNode = h.orig.node;
    h.origNet = h.orig.net;
}

// Compares the text from `at` with bytes the rebuild would write there,
// moving on past them while they agree. Short pieces are gathered and
// compared together; done() compares what is gathered.
struct Expect {
    const char* text;
    uint32_t end; // where the final NUL is
    uint32_t at;
    bool same = true;
    char held[128];
    size_t count = 0; // bytes gathered in held

    Expect(const char* t, uint32_t e, uint32_t from) : text(t), end(e), at(from) {}

    void compare(const char* s, size_t n) {
        if (!same) return;
        if (n > end - at || std::memcmp(text + at, s, n) != 0) {
            same = false;
            return;
        }
        at += static_cast<uint32_t>(n);
    }
    bool done() {
        compare(held, count);
        count = 0;
        return same;
    }
    void bytes(const char* s, size_t n) {
        if (n > sizeof held - count) done();
        if (n > sizeof held) {
            compare(s, n);
            return;
        }
        std::memcpy(held + count, s, n);
        count += n;
    }
    void str(const char* s) { bytes(s, std::strlen(s)); }
    void byte(char c) {
        if (count == sizeof held) done();
        held[count++] = c;
    }
    // A number as "%u" writes it.
    void number(unsigned value) {
        char text[16];
        bytes(text, size_t(ascii_put_decimal(text, value) - text));
    }
    // The address as addr_format_numbers writes it.
    void numbers(const NodeAddress& addr) {
        char text[ADDR_TEXT_SIZE];
        str(addr_format_numbers(text, addr));
    }
    // One side of a DOMAIN line: the domain's name, then its address (or
    // the text it was read from when that held no net).
    void domain_side(const NodeAddress& addr, const char* text) {
        str(domain_name(addr.domain));
        byte(' ');
        if (addr.net != 0)
            numbers(addr);
        else if (text)
            str(text);
    }
};

} // namespace

bool hdr_control_current(const MsgHeader& h) {
    // A stamp changes the text; without a text, or with one that is not
    // clean (a NUL before its end, an LF), the lines are not looked at.
    if (h.status & MSG_STAMP) return false;
    if (!h.text || h.textLength == 0) return false;
    const uint32_t end = h.textLength - 1;
    if (h.text[end] != 0 || std::memchr(h.text, 0, end) || std::memchr(h.text, '\n', end))
        return false;
    // The text as the rebuild leaves it: the AREA line first, then FMPT,
    // TOPT, INTL, DOMAIN and FLAGS, then the other lines as they were.
    uint32_t from = 0; // past the AREA line
    if (end > 4 && std::memcmp(h.text, "AREA:", 5) == 0) {
        const void* cr = std::memchr(h.text, '\r', end);
        if (!cr) return false; // the rebuild ends it with a CR
        from = static_cast<uint32_t>(static_cast<const char*>(cr) - h.text) + 1;
    }
    Expect e(h.text, end, from);
    uint32_t lines = 0; // the lines the rebuild writes
    if (h.status & MSG_NET) {
        if (h.orig.point) {
            e.str("\x01"
                  "FMPT ");
            e.number(h.orig.point);
            e.byte('\r');
            ++lines;
        }
        if (h.dest.point) {
            e.str("\x01TOPT ");
            e.number(h.dest.point);
            e.byte('\r');
            ++lines;
        }
        if (intl_written(h)) {
            NodeAddress dest = h.dest;
            NodeAddress orig = h.orig;
            dest.point = 0;
            orig.point = 0;
            e.str("\x01INTL ");
            e.numbers(dest);
            e.byte(' ');
            e.numbers(orig);
            e.byte('\r');
            ++lines;
        }
        if (domain_written(h)) {
            e.str("\x01"
                  "DOMAIN ");
            e.domain_side(h.domDest, h.domDestText);
            e.byte(' ');
            e.domain_side(h.domOrig, h.domOrigText);
            e.byte('\r');
            ++lines;
        }
    }
    // A status without FLAGS words writes no FLAGS line.
    if (h.status & FLAGS_BITS) {
        const std::string flags = flags_line(h.status);
        e.str(flags.c_str());
        ++lines;
    }
    if (!e.done()) return false;
    // Each line written is one line of the text (no CR within it)...
    const uint32_t top = e.at;
    uint32_t crs = 0;
    for (const char* p = h.text + from; crs <= lines;) {
        const void* cr = std::memchr(p, '\r', static_cast<size_t>(h.text + top - p));
        if (!cr) break;
        ++crs;
        p = static_cast<const char*>(cr) + 1;
    }
    if (crs != lines) return false;
    // ... and no line after them begins with one of the keywords.
    for (const char* p = h.text + top; p < h.text + end;) {
        const void* hit = std::memchr(p, CTRL_A, static_cast<size_t>(h.text + end - p));
        if (!hit) break;
        const auto q = static_cast<uint32_t>(static_cast<const char*>(hit) - h.text);
        p = h.text + q + 1;
        if (q != top && h.text[q - 1] != '\r') continue;
        for (const TextKeyword& key : REBUILT)
            if (key.length <= end - q && std::memcmp(h.text + q, key.text, key.length) == 0)
                return false;
    }
    return true;
}

void hdr_write_control(MsgHeader& h, const NodeAddress& own) {
    if (hdr_control_current(h)) {
        // The rebuild would write the lines the text holds: only the stored
        // numbers change.
        store_numbers(h);
        if ((h.status & MSG_NET) && intl_written(h)) store_gate(h);
        return;
    }
    hdr_rebuild_control(h, own);
}

void hdr_rebuild_control(MsgHeader& h, const NodeAddress& own) {
    std::string areaLine;
    if (h.text && h.textLength > 5 && std::memcmp(h.text, "AREA:", 5) == 0) {
        uint32_t length = line_length(h, 0);
        areaLine.assign(h.text, length);
        text_delete(h, 0, length);
        if (areaLine.back() != '\r' && areaLine.back() != '\n') areaLine += '\r';
    }

    if (h.status & MSG_STAMP) {
        char ownText[ADDR_TEXT_SIZE];
        stamp_new(h, addr_format(ownText, own));
    }

    std::string flags = flags_line(h.status);
    store_numbers(h);

    for (const TextKeyword& key : REBUILT)
        text_remove_lines(h, key.text);

    if (!flags.empty()) insert_line(h, flags);

    if (h.status & MSG_NET) {
        write_domain(h);
        write_intl(h);
        if (h.dest.point) insert_line(h, "\x01TOPT " + std::to_string(h.dest.point) + "\r");
        if (h.orig.point)
            insert_line(h, "\x01"
                           "FMPT " +
                               std::to_string(h.orig.point) + "\r");
    }

    if (!areaLine.empty()) insert_line(h, areaLine);
}
