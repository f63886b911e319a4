// The mail packet file: its header, packed messages and closing word, and
// the run's unique numbers.
#include "message/packet.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "container/le.h"
#include "message/date.h"
#include "sys/clock.h"
#include "sys/error.h"
#include "sys/file.h"
#include "sys/host.h"
#include "sys/path.h"

struct PacketFile {
    SysFile file;
    bool failed = false;           // sticky: a write failed, later writes are skipped
    std::vector<uint8_t> pending;  // buffered bytes not yet written
    char* path = nullptr;          // the caller's buffer: the directory and the name to take
    size_t dirLength = 0;          // of the directory in path, its slash included
    char temp[PATH_BUF_SIZE] = {}; // the name the packet is made under
};

namespace {

// Packet header layout.
constexpr uint32_t PH_ORIG_NODE = 0;
constexpr uint32_t PH_DEST_NODE = 2;
constexpr uint32_t PH_YEAR = 4;
constexpr uint32_t PH_MONTH = 6;
constexpr uint32_t PH_DAY = 8;
constexpr uint32_t PH_HOUR = 10;
constexpr uint32_t PH_MINUTE = 12;
constexpr uint32_t PH_SECOND = 14;
constexpr uint32_t PH_BAUD = 16;
constexpr uint32_t PH_PACKET_TYPE = 18;
constexpr uint32_t PH_ORIG_NET = 20;
constexpr uint32_t PH_DEST_NET = 22;
constexpr uint32_t PH_PRODUCT_LOW = 24;
constexpr uint32_t PH_REVISION_MAJOR = 25;
constexpr uint32_t PH_PASSWORD = 26;
constexpr uint32_t PH_Q_ORIG_ZONE = 34;
constexpr uint32_t PH_Q_DEST_ZONE = 36;
constexpr uint32_t PH_AUX_NET = 38;
constexpr uint32_t PH_CAP_VALID = 40;
constexpr uint32_t PH_PRODUCT_HIGH = 42;
constexpr uint32_t PH_REVISION_MINOR = 43;
constexpr uint32_t PH_CAP_WORD = 44;
constexpr uint32_t PH_ORIG_ZONE = 46;
constexpr uint32_t PH_DEST_ZONE = 48;
constexpr uint32_t PH_ORIG_POINT = 50;
constexpr uint32_t PH_DEST_POINT = 52;
constexpr uint32_t PH_PRODUCT_DATA = 54;

// Packed message layout (fixed part).
constexpr uint32_t PM_TYPE = 0;
constexpr uint32_t PM_ORIG_NODE = 2;
constexpr uint32_t PM_DEST_NODE = 4;
constexpr uint32_t PM_ORIG_NET = 6;
constexpr uint32_t PM_DEST_NET = 8;
constexpr uint32_t PM_ATTR = 10;
constexpr uint32_t PM_COST = 12;
constexpr uint32_t PM_DATE_TIME = 14;

constexpr uint16_t PACKET_TYPE = 2;
constexpr uint16_t MESSAGE_TYPE = 2;
constexpr uint16_t CAPABILITY_TYPE2PLUS = 0x0001;
constexpr uint16_t ATTR_PACKED_MASK = 0xFC93;
constexpr uint32_t DATE_TEXT_LENGTH = 19;

// Gives up on finding a free packet name after this many names in use.
constexpr uint32_t MAX_NAME_TRIES = 65536;

// Packed messages are gathered up to this many bytes before they are
// written.
constexpr size_t WRITE_CHUNK = 8192;

// Appends a name field up to its NUL (or its whole width) and a NUL.
// Adds n bytes of text at the end of out, copied as bytes (one move, not
// a conversion of each char).
void put_bytes(std::vector<uint8_t>& out, const char* text, size_t n) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    out.insert(out.end(), bytes, bytes + n);
}

void put_field(std::vector<uint8_t>& out, const char* field, size_t width) {
    put_bytes(out, field, strnlen(field, width));
    out.push_back(0);
}

// Writes the buffered bytes; false (and the packet failed) on an error.
bool flush(PacketFile* pkt) {
    if (pkt->failed) return false;
    if (!pkt->pending.empty() &&
        file_write(pkt->file, pkt->pending.data(), static_cast<uint32_t>(pkt->pending.size())) < 0)
        pkt->failed = true;
    pkt->pending.clear();
    return !pkt->failed;
}

bool commit(PacketFile* pkt) {
    if (!flush(pkt)) return false;
    if (file_commit(pkt->file) != 0) pkt->failed = true;
    return !pkt->failed;
}

// The date and time of a packed message: its date text when readable and of
// the full 19 characters, else dateWritten when plausible, else now; the text
// chosen is written back into dateText.
void message_date(MsgHeader& h, char out[20]) {
    char text[sizeof h.dateText + 1];
    std::memcpy(text, h.dateText, sizeof h.dateText);
    text[sizeof h.dateText] = 0;
    CalDate date{};
    ClockTime time{};
    if (date_text_read(text, date, time) == 0 && std::strlen(text) == DATE_TEXT_LENGTH) {
        std::memcpy(out, text, DATE_TEXT_LENGTH + 1);
        return;
    }
    if (h.dateWritten.date == 0 || !stamp_unpack(h.dateWritten, date, time)) {
        SysDateTime now;
        sys_local_now(now);
        date = CalDate{now.day, now.month, now.year};
        time = ClockTime{now.hour, now.minute, now.second, now.hundredths};
    }
    char written[32];
    date_text_write(written, date, time);
    std::memset(h.dateText, 0, sizeof h.dateText);
    std::memcpy(h.dateText, written, std::min(std::strlen(written), sizeof h.dateText - 1));
    std::memset(out, 0, 20);
    std::memcpy(out, h.dateText, std::strlen(h.dateText));
}

} // namespace

uint32_t unique_number() {
    static bool started = false;
    static uint32_t base = 0;
    static uint32_t counter = 0; // 32 bits: no repeats after 65536 calls
    if (!started) {
        base = (static_cast<uint32_t>(today()) << 21) + sys_timer_ticks();
        started = true;
    }
    return base + counter++;
}

void pkt_build_header(PacketHeader& ph, const NodeAddress& orig, const NodeAddress& dest,
                      const uint8_t* password) {
    SysDateTime now;
    sys_local_now(now);
    ph = PacketHeader{};
    ph.origNode = orig.node;
    ph.destNode = dest.node;
    ph.year = now.year;
    ph.month = static_cast<uint16_t>(now.month - 1);
    ph.day = now.day;
    ph.hour = now.hour;
    ph.minute = now.minute;
    ph.second = now.second;
    ph.baud = 0;
    ph.packetType = PACKET_TYPE;
    ph.origNet = orig.net;
    ph.destNet = dest.net;
    ph.productLow = static_cast<uint8_t>(PKT_PRODUCT_CODE & 0xFF);
    ph.revisionMajor = PKT_REVISION_MAJOR;
    if (password) std::memcpy(ph.password, password, sizeof ph.password);
    ph.qOrigZone = orig.zone;
    ph.qDestZone = dest.zone;
    ph.auxNet = orig.point ? orig.net : 0;
    ph.capValid = static_cast<uint16_t>((CAPABILITY_TYPE2PLUS >> 8) | (CAPABILITY_TYPE2PLUS << 8));
    ph.productHigh = static_cast<uint8_t>(PKT_PRODUCT_CODE >> 8);
    ph.revisionMinor = PKT_REVISION_MINOR;
    ph.capWord = CAPABILITY_TYPE2PLUS;
    ph.origZone = orig.zone;
    ph.destZone = dest.zone;
    ph.origPoint = orig.point;
    ph.destPoint = dest.point;
    std::memcpy(ph.productData, PKT_PRODUCT_DATA, sizeof ph.productData);
}

void pkt_header_encode(const PacketHeader& ph, uint8_t out[PKT_HEADER_SIZE]) {
    le_put16(out + PH_ORIG_NODE, ph.origNode);
    le_put16(out + PH_DEST_NODE, ph.destNode);
    le_put16(out + PH_YEAR, ph.year);
    le_put16(out + PH_MONTH, ph.month);
    le_put16(out + PH_DAY, ph.day);
    le_put16(out + PH_HOUR, ph.hour);
    le_put16(out + PH_MINUTE, ph.minute);
    le_put16(out + PH_SECOND, ph.second);
    le_put16(out + PH_BAUD, ph.baud);
    le_put16(out + PH_PACKET_TYPE, ph.packetType);
    le_put16(out + PH_ORIG_NET, ph.origNet);
    le_put16(out + PH_DEST_NET, ph.destNet);
    out[PH_PRODUCT_LOW] = ph.productLow;
    out[PH_REVISION_MAJOR] = ph.revisionMajor;
    std::memcpy(out + PH_PASSWORD, ph.password, sizeof ph.password);
    le_put16(out + PH_Q_ORIG_ZONE, ph.qOrigZone);
    le_put16(out + PH_Q_DEST_ZONE, ph.qDestZone);
    le_put16(out + PH_AUX_NET, ph.auxNet);
    le_put16(out + PH_CAP_VALID, ph.capValid);
    out[PH_PRODUCT_HIGH] = ph.productHigh;
    out[PH_REVISION_MINOR] = ph.revisionMinor;
    le_put16(out + PH_CAP_WORD, ph.capWord);
    le_put16(out + PH_ORIG_ZONE, ph.origZone);
    le_put16(out + PH_DEST_ZONE, ph.destZone);
    le_put16(out + PH_ORIG_POINT, ph.origPoint);
    le_put16(out + PH_DEST_POINT, ph.destPoint);
    std::memcpy(out + PH_PRODUCT_DATA, ph.productData, sizeof ph.productData);
}

void pkt_header_decode(const uint8_t in[PKT_HEADER_SIZE], PacketHeader& ph) {
    ph.origNode = le_get16(in + PH_ORIG_NODE);
    ph.destNode = le_get16(in + PH_DEST_NODE);
    ph.year = le_get16(in + PH_YEAR);
    ph.month = le_get16(in + PH_MONTH);
    ph.day = le_get16(in + PH_DAY);
    ph.hour = le_get16(in + PH_HOUR);
    ph.minute = le_get16(in + PH_MINUTE);
    ph.second = le_get16(in + PH_SECOND);
    ph.baud = le_get16(in + PH_BAUD);
    ph.packetType = le_get16(in + PH_PACKET_TYPE);
    ph.origNet = le_get16(in + PH_ORIG_NET);
    ph.destNet = le_get16(in + PH_DEST_NET);
    ph.productLow = in[PH_PRODUCT_LOW];
    ph.revisionMajor = in[PH_REVISION_MAJOR];
    std::memcpy(ph.password, in + PH_PASSWORD, sizeof ph.password);
    ph.qOrigZone = le_get16(in + PH_Q_ORIG_ZONE);
    ph.qDestZone = le_get16(in + PH_Q_DEST_ZONE);
    ph.auxNet = le_get16(in + PH_AUX_NET);
    ph.capValid = le_get16(in + PH_CAP_VALID);
    ph.productHigh = in[PH_PRODUCT_HIGH];
    ph.revisionMinor = in[PH_REVISION_MINOR];
    ph.capWord = le_get16(in + PH_CAP_WORD);
    ph.origZone = le_get16(in + PH_ORIG_ZONE);
    ph.destZone = le_get16(in + PH_DEST_ZONE);
    ph.origPoint = le_get16(in + PH_ORIG_POINT);
    ph.destPoint = le_get16(in + PH_DEST_POINT);
    std::memcpy(ph.productData, in + PH_PRODUCT_DATA, sizeof ph.productData);
}

void pkt_message_encode(const PackedMessage& pm, uint8_t out[PKT_MESSAGE_FIXED_SIZE]) {
    le_put16(out + PM_TYPE, pm.messageType);
    le_put16(out + PM_ORIG_NODE, pm.origNode);
    le_put16(out + PM_DEST_NODE, pm.destNode);
    le_put16(out + PM_ORIG_NET, pm.origNet);
    le_put16(out + PM_DEST_NET, pm.destNet);
    le_put16(out + PM_ATTR, pm.attr);
    le_put16(out + PM_COST, pm.cost);
    std::memcpy(out + PM_DATE_TIME, pm.dateTime, sizeof pm.dateTime);
}

void pkt_message_decode(const uint8_t in[PKT_MESSAGE_FIXED_SIZE], PackedMessage& pm) {
    pm.messageType = le_get16(in + PM_TYPE);
    pm.origNode = le_get16(in + PM_ORIG_NODE);
    pm.destNode = le_get16(in + PM_DEST_NODE);
    pm.origNet = le_get16(in + PM_ORIG_NET);
    pm.destNet = le_get16(in + PM_DEST_NET);
    pm.attr = le_get16(in + PM_ATTR);
    pm.cost = le_get16(in + PM_COST);
    std::memcpy(pm.dateTime, in + PM_DATE_TIME, sizeof pm.dateTime);
}

void pkt_new_name(char* dest, const char* dir) {
    std::snprintf(dest, PATH_BUF_SIZE, "%s%s%u", dir, PKT_NEW_PREFIX,
                  static_cast<unsigned>(sys_process_id()));
}

namespace {

// The next name "%08lX.PKT" to try in the packet's directory.
void next_name(PacketFile* pkt) {
    std::snprintf(pkt->path + pkt->dirLength, PATH_BUF_SIZE - pkt->dirLength, "%08lX.%-3s",
                  static_cast<unsigned long>(unique_number()), "PKT");
}

// Closes the file and removes it under the name it was made under, keeping
// last_error.
void discard(PacketFile* pkt) {
    uint16_t error = last_error;
    file_close(pkt->file);
    file_delete(pkt->temp);
    last_error = error;
}

} // namespace

PacketFile* pkt_create(PacketHeader& ph, const NodeAddress& orig, const NodeAddress& dest,
                       char* path, const uint8_t* password) {
    constexpr size_t NAME_LENGTH = 12; // "XXXXXXXX.PKT"
    path_end_slash(path);
    size_t dirLength = std::strlen(path);
    if (dirLength + NAME_LENGTH >= PATH_BUF_SIZE ||
        dirLength + std::strlen(PKT_NEW_PREFIX) + 10 >= PATH_BUF_SIZE) {
        sys_fail(SYS_ERR_PATH_NOT_FOUND);
        return nullptr;
    }
    // The packet is made whole under a name of its own and takes its name
    // only once it is on disk (pkt_finish): a packet name never stands for a
    // file that is not a whole packet. One made by a process that is gone
    // is found by that name and removed.
    auto* pkt = new PacketFile;
    pkt->path = path;
    pkt->dirLength = dirLength;
    next_name(pkt);
    std::string dir(path, dirLength);
    pkt_new_name(pkt->temp, dir.c_str());
    last_error = 0;
    if (file_open(pkt->file, pkt->temp, FILE_READ_WRITE, FILE_DENY_WRITE, FILE_CREATE_EXCLUSIVE) !=
        0) {
        // Only a killed earlier process with this number made it.
        if (last_error != SYS_ERR_FILE_EXISTS || file_delete(pkt->temp) != 0 ||
            file_open(pkt->file, pkt->temp, FILE_READ_WRITE, FILE_DENY_WRITE,
                      FILE_CREATE_EXCLUSIVE) != 0) {
            delete pkt;
            return nullptr;
        }
    }
    pkt_build_header(ph, orig, dest, password);
    uint8_t bytes[PKT_HEADER_SIZE];
    pkt_header_encode(ph, bytes);
    pkt->pending.reserve(WRITE_CHUNK + PKT_HEADER_SIZE);
    pkt->pending.assign(bytes, bytes + PKT_HEADER_SIZE);
    return pkt;
}

namespace {

// The bytes of pkt_message_bytes, added at the end of out.
void append_message_bytes(MsgHeader& h, std::vector<uint8_t>& out) {
    PackedMessage pm{};
    pm.messageType = MESSAGE_TYPE;
    pm.origNode = h.origNode;
    pm.destNode = h.destNode;
    pm.origNet = h.origNet;
    pm.destNet = h.destNet;
    pm.attr = h.attr & ATTR_PACKED_MASK;
    pm.cost = 0;
    message_date(h, pm.dateTime);

    uint8_t fixed[PKT_MESSAGE_FIXED_SIZE];
    pkt_message_encode(pm, fixed);
    out.insert(out.end(), fixed, fixed + PKT_MESSAGE_FIXED_SIZE);
    put_field(out, h.toName, sizeof h.toName);
    put_field(out, h.fromName, sizeof h.fromName);
    put_field(out, h.subject, sizeof h.subject);

    // The text goes out whole, its final NUL included. A text ends at its
    // first NUL: should one stand inside the text, or none at its end, the
    // text goes out up to there and a NUL follows, since a reader would
    // otherwise take the rest of the text for the next message. A header
    // without text is packed with the empty text.
    bool hasText = h.text && h.textLength > 0;
    auto length = static_cast<uint32_t>(hasText ? strnlen(h.text, h.textLength) : 0);
    if (hasText && length + 1 == h.textLength) {
        put_bytes(out, h.text, h.textLength);
    } else {
        if (hasText) put_bytes(out, h.text, length);
        out.push_back(0);
    }
}

} // namespace

void pkt_message_bytes(MsgHeader& h, std::vector<uint8_t>& out) {
    out.clear();
    append_message_bytes(h, out);
}

int pkt_write_message(PacketFile* pkt, MsgHeader& h) {
    if (!pkt || pkt->failed) return -1;
    // Gathered (straight into the bytes not yet written) and written in
    // chunks, made durable with the whole packet by pkt_finish: nothing
    // counts on the packet before it is finished.
    append_message_bytes(h, pkt->pending);
    if (pkt->pending.size() >= WRITE_CHUNK) flush(pkt);
    return pkt->failed ? -1 : 0;
}

int32_t pkt_next_message(const uint8_t* data, size_t size, size_t at) {
    if (at + 2 > size) return -1;
    if (le_get16(data + at) == 0) return at + 2 == size ? 0 : -1;
    if (at + PKT_MESSAGE_FIXED_SIZE > size || size > INT32_MAX) return -1;
    size_t pos = at + PKT_MESSAGE_FIXED_SIZE;
    // Three names of bounded width, then the text, each ended by a NUL.
    const size_t widths[4] = {36, 36, 72, size};
    for (size_t width : widths) {
        size_t end = pos;
        while (end < size && end - pos < width && data[end] != 0)
            ++end;
        if (end >= size || data[end] != 0) return -1;
        pos = end + 1;
    }
    return static_cast<int32_t>(pos);
}

int pkt_finish(PacketFile* pkt, bool durable) {
    if (!pkt) return -1;
    static const uint8_t end[2] = {0, 0};
    // Written whole (and, unless the caller sees to it, flushed to disk
    // once); then it takes its name, and its own is dropped.
    pkt->pending.insert(pkt->pending.end(), end, end + sizeof end);
    if (durable ? commit(pkt) : flush(pkt)) {
        for (uint32_t tries = 0;; ++tries) {
            if (file_link(pkt->temp, pkt->path) == 0) break;
            if (last_error != SYS_ERR_FILE_EXISTS || tries + 1 >= MAX_NAME_TRIES) {
                pkt->failed = true;
                break;
            }
            next_name(pkt);
        }
    }
    if (pkt->failed) {
        discard(pkt);
    } else {
        file_delete(pkt->temp);
        if (file_close(pkt->file) != 0) {
            uint16_t error = last_error;
            file_delete(pkt->path);
            last_error = error;
            pkt->failed = true;
        }
    }
    bool failed = pkt->failed;
    delete pkt;
    return failed ? -1 : 0;
}
