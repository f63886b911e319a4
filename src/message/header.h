// The normalised message header, the message text that hangs off it, and the
// control lines (^A lines) of netmail texts: reading them into the header and
// writing them back from it.
#pragma once

#include <cstdint>

#include "address/address.h"
#include "message/date.h"

// Status bits of MsgHeader::status (bits not listed are never set).
constexpr uint32_t MSG_NET = 1u << 1;         // message of a netmail area
constexpr uint32_t MSG_ADDPID = 1u << 13;     // add a PID line when written
constexpr uint32_t MSG_STAMP = 1u << 14;      // stamp as new when written
constexpr uint32_t MSG_DIR = 1u << 16;        // FLAGS word DIR
constexpr uint32_t MSG_IMM = 1u << 17;        // FLAGS word IMM
constexpr uint32_t MSG_TFS = 1u << 18;        // FLAGS word TFS
constexpr uint32_t MSG_KFS = 1u << 19;        // FLAGS word KFS
constexpr uint32_t MSG_CFM = 1u << 20;        // FLAGS word CFM
constexpr uint32_t MSG_RRQ = 1u << 21;        // FLAGS word RRQ
constexpr uint32_t MSG_LOK = 1u << 22;        // FLAGS word LOK, or locked
constexpr uint32_t MSG_ZONEGATE = 1u << 24;   // stored net/node name a zone gate
constexpr uint32_t MSG_INTLSAME = 1u << 25;   // INTL line although zones equal
constexpr uint32_t MSG_DOMAINSEEN = 1u << 26; // the text had a valid DOMAIN line
constexpr uint32_t MSG_PEND = 1u << 30;       // export pending
constexpr uint32_t MSG_PEND2 = 1u << 31;      // netmail waiting to be moved out

// Attribute bits of MsgHeader::attr (FTS-0001).
constexpr uint16_t ATTR_PRIVATE = 0x0001;
constexpr uint16_t ATTR_CRASH = 0x0002;
constexpr uint16_t ATTR_RECEIVED = 0x0004;
constexpr uint16_t ATTR_SENT = 0x0008;
constexpr uint16_t ATTR_FILE = 0x0010; // file attached
constexpr uint16_t ATTR_TRANSIT = 0x0020;
constexpr uint16_t ATTR_ORPHAN = 0x0040;
constexpr uint16_t ATTR_KILLSENT = 0x0080;
constexpr uint16_t ATTR_LOCAL = 0x0100;
constexpr uint16_t ATTR_HOLD = 0x0200;
constexpr uint16_t ATTR_UNUSED = 0x0400;  // bit without meaning
constexpr uint16_t ATTR_FREQ = 0x0800;    // file request
constexpr uint16_t ATTR_RRQ = 0x1000;     // return receipt request
constexpr uint16_t ATTR_RECEIPT = 0x2000; // is return receipt
constexpr uint16_t ATTR_AUDIT = 0x4000;   // audit request
constexpr uint16_t ATTR_UPDATE = 0x8000;  // file update request

// The byte that starts a control line.
constexpr char CTRL_A = '\x01';

// "No position": the result of text_find_line when nothing is found, and the
// position of text_insert that appends.
constexpr uint32_t TEXT_NONE = 0xFFFFFFFFu;

// Lines longer than this are read only in their first MAX_CONTROL_LINE bytes.
constexpr uint32_t MAX_CONTROL_LINE = 2047;

// A message header, the same for every message base format. The fields from
// fromName to nextReply are the stored header of a Msg-format message file
// (190 bytes); the Msg back-end converts them at its boundary. The four texts
// end with a NUL unless they fill their field: read them within its size.
// domOrigText, domDestText and text are owned: allocated with text_alloc and
// freed by hdr_release. Copying a header copies the three pointers, so only
// one copy may be released.
struct MsgHeader {
    uint16_t number;     // number in its area
    NodeAddress orig;    // true origin
    NodeAddress domOrig; // origin as named by a DOMAIN line, else orig
    char* domOrigText;   // DOMAIN origin token that is no FidoNet address
    NodeAddress dest;    // true destination
    NodeAddress domDest; // destination as named by a DOMAIN line, else dest
    char* domDestText;   // DOMAIN destination token that is no FidoNet address
    uint32_t status;     // MSG_* bits
    char fromName[36];
    char toName[36];
    char subject[72]; // for a file attach: the file path
    char dateText[20];
    uint16_t timesRead;
    uint16_t destNode; // stored numbers (a zone gate's for a gated message)
    uint16_t origNode;
    uint16_t cost;
    uint16_t origNet;
    uint16_t destNet;
    DateStamp dateWritten; // packed date and time written
    DateStamp dateArrived;
    uint16_t replyTo;
    uint16_t attr; // ATTR_* bits
    uint16_t nextReply;
    uint32_t textLength; // bytes of text, the final NUL included; 0 when none
    char* text;          // NUL-terminated, lines end with CR
};

// Clears every field; the four addresses get NO_DOMAIN.
void hdr_init(MsgHeader& h);

// Frees domOrigText, domDestText and text and sets them to null
// (textLength is left as it is).
void hdr_release(MsgHeader& h);

// Copies the stored net/node numbers into orig and dest (zones, points and
// domains untouched).
void hdr_from_image(MsgHeader& h);

// Position of the first line of the text that begins with `keyword` (at the
// start, after a CR, or after an LF when no CR-preceded one exists), or
// TEXT_NONE when there is none or the header has no text.
uint32_t text_find_line(const MsgHeader& h, const char* keyword);

// A keyword of text_find_lines and its length in bytes.
struct TextKeyword {
    const char* text;
    uint32_t length;
};

// Most keywords one text_find_lines looks for.
constexpr uint32_t TEXT_FIND_MAX_KEYS = 16;

// For each of `count` keywords (at most TEXT_FIND_MAX_KEYS), the position
// text_find_line gives, into at[0 .. count): all found in one pass over the
// text.
void text_find_lines(const MsgHeader& h, const TextKeyword* keys, uint32_t count, uint32_t* at);

// Copies one line from `source` into `buffer` (at most `maximum` bytes; a CR
// takes a following LF along, a lone LF is stored as CR) and NUL-terminates
// it. `buffer` must hold maximum + 2 bytes. Returns the bytes stored.
uint32_t text_copy_line(char* buffer, const char* source, uint32_t maximum);

// Reads the control lines of a netmail text into the header. Always 0.
int hdr_parse_netmail(MsgHeader& h);

// A first look at whom a netmail message is for: the destination's net,
// node and point into dest as hdr_parse_netmail would leave them (its zone
// and domain as stored). The header is not changed.
void hdr_peek_destination(const MsgHeader& h, NodeAddress& dest);

// What a first look at a message's raw text tells of whom it is for.
enum FirstLook : uint8_t {
    LOOK_NOT_NODE, // certainly not for the node: its text need not be read
    LOOK_CLOSER,   // may be for the node, or the raw bytes cannot tell
};

// A first look at whom a netmail message is for, taken from its text as
// stored, before it is put together and cleaned up: LOOK_NOT_NODE only when
// the net, node and point hdr_peek_destination (and so hdr_parse_netmail)
// would give after the message's read (control lines, then the text,
// normalised by text_normalise) certainly differ from node's. `ctrl` is a
// control information block of ctrlLength bytes whose lines come first (as
// text_control_lines writes them; null and 0 when there is none); `text`
// holds `length` bytes of the text as stored, the whole text when `whole`,
// else only its start (more follows). `stored` is the destination the
// stored header gives (its net, node and point). Reads no byte outside the
// two blocks.
FirstLook hdr_first_look(const uint8_t* ctrl, uint32_t ctrlLength, const char* text,
                         uint32_t length, bool whole, const NodeAddress& stored,
                         const NodeAddress& node);

// hdr_first_look without a control block, for a stored destination of
// net storedNet, node storedNode, zone and point 0: the same answer, with
// no address to put together for it.
FirstLook hdr_first_look_text(const char* text, uint32_t length, bool whole, uint16_t storedNet,
                              uint16_t storedNode, const NodeAddress& node);

// The piece of a control information block that starts at `start`: up to
// the next 0x01 after its first byte, or the block's end. Returns where the
// next piece starts; `used` gets the bytes of the piece before its first
// NUL. A piece of one byte or none gives no line.
uint32_t text_control_piece(const uint8_t* ctrl, uint32_t length, uint32_t start, uint32_t& used);

// Room text_control_lines needs for a block of `length` bytes.
constexpr uint64_t text_control_room(uint64_t length) {
    return length + length / 2;
}

// Writes the lines of a control information block to out, each piece of two
// bytes or more (text_control_piece) with a CR; lines are kept whole,
// however long. out must have room for text_control_room(length) bytes (a
// piece of n bytes gives at most n + 1, and only when n is 2 or more). The
// bytes written.
uint32_t text_control_lines(const uint8_t* ctrl, uint32_t length, char* out);

// Within one zone, a destination without domain takes the origin's domain,
// else an origin without domain takes the destination's.
void hdr_match_domains(MsgHeader& h);

// Text buffers: allocate (the bytes not cleared), resize (contents kept) and
// free. An allocation the system cannot provide ends the program like every
// allocation failure.
char* text_alloc(uint32_t size);
char* text_realloc(char* buffer, uint32_t size);
void text_free(char* buffer);

// Inserts the bytes of `s` before position `pos` (TEXT_NONE or beyond the end:
// appends). A header without text gets the empty text first. Returns 0, or
// -1 when memory is short (nothing changed).
int text_insert(MsgHeader& h, const char* s, uint32_t pos);

// Removes `count` bytes at `pos` (pos + count <= textLength - 1). Returns 0.
int text_delete(MsgHeader& h, uint32_t pos, uint32_t count);

// Removes every line that begins with `keyword` (the whole line with its line
// end, however long); returns how many.
int text_remove_lines(MsgHeader& h, const char* keyword);

// Normalises a text just read: single CR line ends, tabs to spaces, soft
// returns, 0x1A and 0x02 dropped, one final CR and a NUL. `buffer` holds
// `length` raw bytes (allocated with text_alloc, or null when length is 0)
// and may be reallocated. Returns the new length, the NUL included.
uint32_t text_normalise(char*& buffer, uint32_t length);

// As text_normalise, in a buffer of `capacity` bytes (at least length) that
// is grown only when the text needs more: capacity is then the new size.
uint32_t text_normalise(char*& buffer, uint32_t length, uint32_t& capacity);

// Rebuilds the control lines of the text from the header (stamping a new
// message, FLAGS, DOMAIN, INTL, TOPT, FMPT) and updates the stored net/node
// numbers. `own` is the system's own address for this message. A text that
// already holds the lines as the rebuild writes them (hdr_control_current)
// is left as it is.
void hdr_write_control(MsgHeader& h, const NodeAddress& own);

// hdr_write_control doing the whole rebuild, whatever the text holds.
void hdr_rebuild_control(MsgHeader& h, const NodeAddress& own);

// True when hdr_rebuild_control would leave the text byte for byte as it
// is: no stamp, a clean text (NUL only at its end, no LF) that begins with
// the lines the rebuild writes, in its order and spelling, and holds no
// other line the rebuild removes. False tells nothing.
bool hdr_control_current(const MsgHeader& h);
