// Hudson bases made in a temporary directory with the fixture writer of
// hudson_base.h: listing one board, reading, new and rewritten messages,
// the to-index marks, netmail.bbs, deletion, the base lock and broken bases.
// Every test that writes runs the consistency checker afterwards and checks
// that the records of other messages stayed as they were.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "container/record_list.h"
#include "e2e/e2e_util.h"
#include "hudson_base.h"
#include "lock_holder.h"
#include "message/date.h"
#include "msgbase/hudson.h"
#include "msgbase/msgbase.h"
#include "read_all.h"
#include "sys/clock.h"

namespace {

using hudson::Base;
using hudson::Hdr;
namespace fs = std::filesystem;

// Same value as the 0x2a in the raw index bytes of the index test, so that those bytes name this
// board too.
constexpr uint8_t BOARD = 42;
// Passed to each mb_write_msg here as the program's own address; create() gives its messages the
// same origin.
const NodeAddress OWN{2, 280, 5, 0, NO_DOMAIN};

// Shared by the whole test program. A test that moves it has to put this value back, because
// others expect the stamps 12-21-26 and 10:20 from it.
SysDateTime clock_now{2026, 12, 21, 10, 20, 30, 0, 1};
void fixed_clock(SysDateTime& out) {
    out = clock_now;
}

// The waits run on an injected clock that every sleep moves on at once.
uint32_t fake_tick = 1000;
// Counts calls, not time. It is never reset by the fixture, so a test that looks at it sets it to
// 0 first.
uint32_t fake_sleeps = 0;
uint32_t fake_monotonic() {
    return fake_tick;
}
// One tick stands for 10 ms: a sleep of 100 ms moves the clock by 10 ticks. A sleep below 10 ms
// would count but not move the clock.
void fake_sleep(uint32_t ms) {
    ++fake_sleeps;
    fake_tick += ms / 10;
}

// n counts the closing CR and must be at least 1, since n - 1 is unsigned. x_text(300) is 299
// letters and a CR, which fills one text record of 255 characters and 45 of the next.
std::string x_text(size_t n) {
    return std::string(n - 1, 'x') + "\r";
}

// The text of a header as a string (without its NUL).
std::string text_of(const MsgHeader& h) {
    // textLength counts the NUL, hence the minus one. The test for zero comes first because 0 - 1
    // would ask for a huge string.
    return h.text && h.textLength ? std::string(h.text, h.textLength - 1) : std::string();
}

// The header owns its text, so the old one is freed before the pointer is replaced. One byte more
// than the text is allocated for the NUL, and textLength counts it: "a\r" gives 3, the empty text
// gives 1.
void set_text(MsgHeader& h, const std::string& text) {
    text_free(h.text);
    h.text = text_alloc(static_cast<uint32_t>(text.size() + 1));
    std::memcpy(h.text, text.data(), text.size());
    h.text[text.size()] = 0;
    h.textLength = static_cast<uint32_t>(text.size() + 1);
}

// Fixture with one base directory, the image that a test builds in memory and one area on BOARD.
// The usual order is base.add, write_base, open, the calls under test, then on_disk to look at the
// files anew. Clock, tick counter and sleep are replaced for the length of a test, so lock waits
// end without real time passing.
class Hudson : public e2e::TempDirTest {
  protected:
    // The parent's SetUp has to run first, since path() names a place inside the directory it
    // prepares.
    void SetUp() override {
        e2e::TempDirTest::SetUp();
        dir = path("base");
        fs::create_directories(dir);
        area.kind = AREA_HUDSON;
        area.board = BOARD;
        sys_set_clock(fixed_clock);
        sys_set_monotonic(fake_monotonic);
        sys_set_sleep(fake_sleep);
        // All other fields stay zero. With the zone set here the stamps follow from the fixed
        // clock and not from the zone of the machine.
        TzState gmt{};
        std::strcpy(gmt.stdName, "GMT");
        std::strcpy(gmt.dstName, "GDT");
        tz_set(gmt);
    }
    // The area is closed while its directory still exists, and the parent's part runs last. This
    // also runs after tests that never opened the area, so mb_close_area has to cope with one that
    // is still all zero.
    void TearDown() override {
        mb_close_area(area);
        sys_set_clock(nullptr);
        sys_set_monotonic(nullptr);
        sys_set_sleep(nullptr);
        e2e::TempDirTest::TearDown();
    }

    // Writes the image as it stands, damage included. Calling it again brings back files that a
    // test removed.
    void write_base() { base.write(dir); }
    // Reads the files from scratch, so the result shows what was really stored and shares nothing
    // with `base` or the open area.
    Base on_disk() const { return Base::read(dir); }
    // A failed ASSERT leaves only this helper. The test that called it goes on with an area that
    // is not open.
    void open() { ASSERT_EQ(mb_open_area(area, dir.c_str()), 0); }
    // The checker returns its findings as strings; comparing with an empty list makes a failure
    // print them.
    void expect_consistent() { EXPECT_EQ(hudson::check(dir), std::vector<std::string>{}); }

    // mb_list_area fills area.messages and the walk copies the locators out. list_move returns 0
    // as long as it delivers an entry, so an empty list ends the loop before its first round.
    std::vector<MsgLocator> listed() {
        std::vector<MsgLocator> out;
        EXPECT_EQ(mb_list_area(area), 0);
        MsgLocator loc;
        for (int rc = list_move(area.messages, &loc, LIST_FIRST); rc == 0;
             rc = list_move(area.messages, &loc, LIST_NEXT))
            out.push_back(loc);
        return out;
    }

    // Three messages on BOARD, written, opened and listed.
    std::vector<MsgLocator> three_listed() {
        // The messages become records 0, 1 and 2 with the numbers 1, 2 and 3, at the header
        // offsets 0, 187 and 374.
        for (int i = 0; i < 3; ++i) {
            Hdr h;
            h.board = BOARD;
            base.add(h, "text\r");
        }
        write_base();
        open();
        return listed();
    }

    // A base of one message on BOARD, whose stored bytes `patch` then
    // changes; it is written, and the message opened both ways (from the
    // file and through the read-ahead) for `check`.
    template <class Patch, class Check> void read_one_patched(Patch patch, Check check) {
        // Callers run this once per table row, so whatever the row before left has to go first.
        fs::remove_all(dir);
        Base b;
        Hdr h;
        h.board = BOARD;
        b.add(h, "text\r");
        // The patch comes after add, so it can store length bytes and characters that do not fit
        // together, which a header built from strings would not have.
        patch(b);
        b.write(dir);
        // A local area, so the fixture's own one stays closed and each row begins with fresh
        // state.
        MsgArea a{};
        a.kind = AREA_HUDSON;
        a.board = BOARD;
        ASSERT_EQ(mb_open_area(a, dir.c_str()), 0);
        for (int ahead = 0; ahead < 2; ++ahead) {
            SCOPED_TRACE(ahead ? "read ahead" : "from the file");
            mb_read_ahead(a, ahead);
            MsgHandle m;
            mb_init_msg(a, m);
            ASSERT_EQ(mb_open_msg(m, at(0, 1)), 0);
            check(m);
            mb_close_msg(m);
            // Read-ahead is turned off after each pass, so the area is closed without it.
            mb_read_ahead(a, 0);
        }
        mb_close_area(a);
    }

    // Builds a locator by hand, without a listing. at(1, 2) is the second header record, offset
    // 187, expected to hold message number 2. Record and number are independent, so a test can
    // also ask for a pair that does not match.
    static MsgLocator at(size_t record, uint16_t number) {
        MsgLocator loc;
        loc.number = number;
        loc.offset = static_cast<uint32_t>(record * hudson::HDR);
        return loc;
    }

    // Opens, reads and rewrites the message at loc after `change`, inside
    // one update. The result of mb_write_msg.
    template <typename Change> int16_t rewrite(const MsgLocator& loc, Change change) {
        // The steps form a chain on rc: the first failure skips the rest and is what the caller
        // gets. Closing the handle, saving the index and ending the update run in either case,
        // otherwise a failed open would leave the base lock held for the following calls.
        EXPECT_EQ(mb_begin_update(area), 0);
        MsgHandle h;
        mb_init_msg(area, h);
        int16_t rc = mb_open_msg(h, loc);
        // The text is read before the write because the message is written as a whole; `change`
        // may then replace it with set_text or leave it.
        if (rc == 0) rc = mb_read_text(h);
        if (rc == 0) {
            mb_read_header(h);
            change(h.header);
            // The last argument is 1 for a message that already exists; create() passes 0.
            rc = mb_write_msg(h, OWN, 1);
        }
        mb_close_msg(h);
        mb_save_index(area);
        mb_end_update(area);
        return rc;
    }

    // Marks the messages at locs sent (adding `status` bits) inside one
    // update, each opened as the queue update opens it (mb_open_to_rewrite)
    // or, with whole, by mb_open_msg and mb_read_text. The results.
    // `in_update` runs first under the base lock (another program's change).
    std::vector<int16_t> mark_all(const std::vector<MsgLocator>& locs, uint32_t status, bool whole,
                                  const std::function<void()>& in_update = nullptr) {
        // Gets one result per locator, in their order. A message that fails does not stop the ones
        // after it.
        std::vector<int16_t> out;
        EXPECT_EQ(mb_begin_update(area), 0);
        // Runs after the begin and before the first open, so the change is newer than the listing
        // and anything the begin itself has read.
        if (in_update) in_update();
        for (const MsgLocator& loc : locs) {
            MsgHandle h;
            mb_init_msg(area, h);
            int16_t rc = 0;
            // The whole way serves as the reference in the test that compares both ways file by
            // file.
            if (whole) {
                rc = mb_open_msg(h, loc);
                if (rc == 0) rc = mb_read_text(h);
            } else {
                rc = mb_open_to_rewrite(h, loc);
            }
            if (rc == 0) {
                mb_read_header(h);
                // The pending bits are cleared before `status` is added, so a bit passed in by the
                // caller survives even if it is one of these.
                h.header.status &= ~(MSG_PEND | MSG_PEND2);
                h.header.status |= status;
                h.header.attr |= ATTR_SENT;
                rc = mb_write_msg(h, OWN, 1);
            }
            // Also reached when the open or the write failed, so the handle gives back what it
            // holds before the next message is opened.
            mb_close_msg(h);
            out.push_back(rc);
        }
        mb_save_index(area);
        mb_end_update(area);
        return out;
    }

    // Writes a new message filled by `fill`, inside one update.
    template <typename Fill> int16_t create(Fill fill, uint16_t* number = nullptr) {
        // The fields set here are defaults that `fill` may overwrite, as it runs after them and
        // before the write. With no text set by `fill`, the message is written with the header as
        // mb_create_msg left its text.
        EXPECT_EQ(mb_begin_update(area), 0);
        MsgHandle h;
        mb_init_msg(area, h);
        EXPECT_EQ(mb_create_msg(h), 0);
        MsgHeader& m = h.header;
        std::strcpy(m.toName, "SysOp");
        std::strcpy(m.fromName, "Tote");
        std::strcpy(m.subject, "Files");
        m.orig = NodeAddress{2, 280, 5, 0, NO_DOMAIN};
        m.dest = NodeAddress{2, 280, 1, 0, NO_DOMAIN};
        m.attr = ATTR_PRIVATE | ATTR_LOCAL;
        fill(m);
        int16_t rc = mb_write_msg(h, OWN, 0);
        // The number is assigned during the write, so it is taken after mb_write_msg and before
        // the handle is closed.
        if (number) *number = h.header.number;
        mb_close_msg(h);
        // The index record of the new message reaches MSGIDX.BBS here, and this must happen before
        // the update ends and the base lock is let go.
        mb_save_index(area);
        mb_end_update(area);
        return rc;
    }

    std::string dir;
    // The image a test builds. It does not follow what the library writes later; use on_disk for
    // that.
    Base base;
    // Starts all zero. SetUp fills in kind and board, and a test that wants another board changes
    // it before open().
    MsgArea area{};
};

// ---------------------------------------------------------------- listing

TEST_F(Hudson, ListsOneBoardAmongSeveral) {
    // Six messages on the boards 1, 42, 2, 42, 42 and 0 become the numbers 1 to 6. Board 42 has
    // the numbers 2, 4 and 5, of which 4 is then marked deleted, so 2 and 5 remain.
    Hdr h;
    for (uint8_t board : {uint8_t{1}, BOARD, uint8_t{2}, BOARD, BOARD, uint8_t{0}}) {
        h.board = board;
        base.add(h, "Hi\r");
    }
    // An index record is 3 bytes, a number of two bytes and the board. Record 3 starts at byte 9;
    // its number becomes 0xFFFF while its board and its header stay as they are, so the index
    // alone decides what is listed.
    base.idx[3 * 3] = char(0xFF); // record 3 deleted in the index
    base.idx[3 * 3 + 1] = char(0xFF);
    write_base();
    open();
    std::vector<MsgLocator> got = listed();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].number, 2);
    // The offset is the place in the header file: one record of 187 bytes lies before message 2,
    // and four before message 5.
    EXPECT_EQ(got[0].offset, 187u);
    EXPECT_EQ(got[0].umsgid, 0u);
    EXPECT_EQ(got[1].number, 5);
    EXPECT_EQ(got[1].offset, 4u * 187);

    // Board 0 is a board like the others and does not mean "all boards": only the sixth message is
    // listed. The zeroed area already names it.
    MsgArea board0{};
    board0.kind = AREA_HUDSON;
    ASSERT_EQ(mb_open_area(board0, dir.c_str()), 0);
    ASSERT_EQ(mb_list_area(board0), 0);
    MsgLocator loc;
    ASSERT_EQ(list_count(board0.messages), 1u);
    list_move(board0.messages, &loc, LIST_FIRST);
    EXPECT_EQ(loc.number, 6);
    mb_close_area(board0);
}

TEST_F(Hudson, IndexLoadsItsRecordsAndTailAndIsSavedBackAsItWas) {
    // Three records: number 1 on board 42, number 2 on board 1, and 0xFFFF on board 42. The length
    // 9 is given because the bytes contain NULs, at which the string would otherwise end.
    const std::string records = std::string("\x01\x00\x2a\x02\x00\x01\xff\xff\x2a", 9);
    // The sizes are 0, 3, 9, 10 and 11 bytes. Whole records go to the list and the remainder to
    // the tail: 11 bytes give 3 records and a tail of 2.
    for (const std::string& bytes :
         {std::string(), records.substr(0, 3), records, records + "\x07", records + "\x07\x08"}) {
        SCOPED_TRACE(bytes.size());
        fs::remove_all(dir);
        hudson::write_bytes(fs::path(dir) / "MSGIDX.BBS", bytes);
        RecordList* list = nullptr;
        SysFile file;
        HudsonIndexTail tail;
        ASSERT_EQ(hud_open_msgidx(list, dir.c_str(), file, tail), 0);
        ASSERT_NE(list, nullptr);
        const uint32_t count = uint32_t(bytes.size() / 3);
        ASSERT_EQ(list_count(list), count);
        for (uint32_t i = 0; i < count; ++i) {
            // Records marked 0xFFFF are loaded like the rest; leaving them out would shift the
            // later ones against their headers.
            HudsonIndex rec = hud_index_at(list, i);
            EXPECT_EQ(uint16_t(rec.number), hudson::get16(bytes, i * 3));
            EXPECT_EQ(rec.board, uint8_t(bytes[i * 3 + 2]));
        }
        EXPECT_EQ(tail.size, bytes.size() % 3);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(tail.bytes), tail.size),
                  bytes.substr(count * 3));
        // A record added goes after the others; the tail follows it.
        const uint8_t added[3] = {9, 0, 1};
        // Goes through the list and not the file. With 10 bytes loaded, the save has to give the 9
        // record bytes, these 3, and then the odd byte at offset 12.
        ASSERT_EQ(list_insert(list, added, LIST_END), 0);
        ASSERT_EQ(hud_save_msgidx(file, list, tail), 0);
        // The file is closed before its bytes are read back for the comparison.
        hud_close_msgidx(file, list);
        EXPECT_EQ(hudson::read_bytes(fs::path(dir) / "MSGIDX.BBS"),
                  bytes.substr(0, count * 3) + std::string("\x09\x00\x01", 3) +
                      bytes.substr(count * 3));
    }
}

TEST_F(Hudson, MissingBaseFileFailsTheOpenWithItsCode) {
    write_base();
    for (const char* name : {"MSGINFO.BBS", "MSGHDR.BBS", "MSGTXT.BBS"}) {
        SCOPED_TRACE(name);
        // The round before removed one file, so the base is made complete again before the next
        // one goes.
        write_base();
        fs::remove(fs::path(dir) / name);
        MsgArea a{};
        a.kind = AREA_HUDSON;
        // The code is the same whichever of the three is missing. A failed open must leave neither
        // the open bit nor Hudson state behind, so there is nothing to close.
        EXPECT_EQ(mb_open_area(a, dir.c_str()), 2);
        EXPECT_EQ(a.openBits & MB_AREA_OPEN, 0);
        EXPECT_EQ(a.hudson, nullptr);
    }
    // File names in any case.
    write_base();
    // The name in lower case must be found too, where the file system tells the cases apart.
    fs::rename(fs::path(dir) / "MSGINFO.BBS", fs::path(dir) / "msginfo.bbs");
    open();
}

// ---------------------------------------------------------------- reading

TEST_F(Hudson, ReadsHeaderAndText) {
    // Gives each field a value of its own, so a mix-up of neighbours, such as origin and
    // destination net or previous and next, shows.
    Hdr h;
    h.board = BOARD;
    h.prev = 7;
    h.next = 9;
    h.dest_net = 281, h.dest_node = 3, h.orig_net = 282, h.orig_node = 4;
    h.dest_zone = 5, h.orig_zone = 6; // not taken: the control lines give zones
    h.date = "06-30-93";
    h.time = "14:05";
    h.subject = std::string(72, 's');
    // 258 characters take two text records, 255 and 3, so the read has to join them without the
    // second length byte getting into the text.
    const std::string text = std::string(255, 'a') + "bc\r";
    base.add(h, text);
    write_base();
    open();
    MsgHandle m;
    mb_init_msg(area, m);
    ASSERT_EQ(mb_open_msg(m, at(0, 1)), 0);
    ASSERT_EQ(mb_read_text(m), 0);
    const MsgHeader& r = m.header;
    EXPECT_EQ(r.number, 1);
    EXPECT_EQ(m.position, 0);
    EXPECT_EQ(r.orig.net, 282);
    EXPECT_EQ(r.orig.node, 4);
    // The stored zones were 5 and 6, yet the address has zone 0, since this text has no control
    // line that names one.
    EXPECT_EQ(r.orig.zone, 0);
    EXPECT_EQ(r.dest.net, 281);
    EXPECT_EQ(r.dest.node, 3);
    EXPECT_EQ(r.orig.domain, NO_DOMAIN);
    EXPECT_EQ(r.origNet, 282);
    EXPECT_EQ(r.destNode, 3);
    EXPECT_STREQ(r.dateText, "06-30-93 14:05");
    // Dates are packed as years since 1980 in the bits from 9, the month from 5 and the day below:
    // 1993 gives 13. The time has the hour from bit 11, the minute from 5 and no seconds.
    EXPECT_EQ(r.dateWritten.date, (13 << 9) | (6 << 5) | 30);
    EXPECT_EQ(r.dateWritten.time, (14 << 11) | (5 << 5));
    EXPECT_EQ(r.dateArrived.date, 0);
    EXPECT_STREQ(r.toName, "Bob Node");
    EXPECT_STREQ(r.fromName, "Joe Sysop");
    // The stored subject may have 72 characters, the header field holds 71 and a NUL, so the last
    // one is dropped.
    EXPECT_EQ(std::string(r.subject), std::string(71, 's'));
    EXPECT_EQ(r.replyTo, 7);
    EXPECT_EQ(r.nextReply, 9);
    EXPECT_EQ(text_of(r), text);
    EXPECT_EQ(r.textLength, text.size() + 1);
    mb_close_msg(m);
}

TEST_F(Hudson, AttributeBitsMapToTheHeader) {
    // Each row sets a single bit in one of the two stored attribute bytes and names what must come
    // out in attr and status. A row with zeros in both says that the bit is not passed on.
    struct Row {
        const char* name;
        uint8_t msg_attr, net_attr;
        uint16_t attr;
        uint32_t status;
    } rows[] = {
        {"private", 0x08, 0, ATTR_PRIVATE, 0},
        {"received", 0x10, 0, ATTR_RECEIVED, 0},
        {"local", 0x40, 0, ATTR_LOCAL, 0},
        {"netmail pending", 0x02, 0, 0, MSG_PEND2},
        {"echomail pending", 0x20, 0, 0, MSG_PEND},
        {"locked", 0x80, 0, 0, MSG_LOK},
        {"netmail bit alone", 0x04, 0, 0, 0},
        {"kill sent", 0, 0x01, ATTR_KILLSENT, 0},
        {"sent", 0, 0x02, ATTR_SENT, 0},
        {"file", 0, 0x04, ATTR_FILE, 0},
        {"crash", 0, 0x08, ATTR_CRASH, 0},
        {"receipt request", 0, 0x10, ATTR_RRQ, 0},
        {"audit", 0, 0x20, ATTR_AUDIT, 0},
        {"is receipt", 0, 0x40, ATTR_RECEIPT, 0},
        {"bit 0x80", 0, 0x80, ATTR_UNUSED, 0},
    };
    // One Hdr serves all rows. Both attribute bytes are set anew each time, so no bit is carried
    // from row to row and the writer's default attributes play no part.
    Hdr h;
    h.board = BOARD;
    for (const Row& row : rows) {
        h.msg_attr = row.msg_attr;
        h.net_attr = row.net_attr;
        base.add(h, "x\r");
    }
    write_base();
    open();
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        MsgHandle m;
        mb_init_msg(area, m);
        ASSERT_EQ(mb_open_msg(m, at(i, uint16_t(i + 1))), 0);
        EXPECT_EQ(m.header.attr, rows[i].attr);
        // MSG_NET is masked out because the table makes no statement about it; any other
        // unexpected status bit fails the row.
        EXPECT_EQ(m.header.status & ~MSG_NET, rows[i].status);
        mb_close_msg(m);
    }
}

TEST_F(Hudson, PostDatesAndTheirStamps) {
    // Two-digit years from 80 belong to 19xx and those below to 20xx: 80 gives 1980, 79 gives
    // 2079. A field takes at most two digits, then one character is skipped whatever it is.
    // "06--30-93" therefore has month 6, an empty day that counts as 0, and year 30, which gives
    // 2030.
    struct Row {
        const char* date;
        const char* time;
        unsigned year, month, day, hour, minute;
    } rows[] = {
        {"06-30-93", "14:05", 1993, 6, 30, 14, 5},
        {"01-01-80", "00:00", 1980, 1, 1, 0, 0},
        {"12-31-99", "23:59", 1999, 12, 31, 23, 59},
        {"01-15-00", "10:20", 2000, 1, 15, 10, 20}, // 2000, not 2028
        {"02-03-05", "01:02", 2005, 2, 3, 1, 2},
        {"12-21-26", "10:20", 2026, 12, 21, 10, 20},
        {"12-31-79", "08:09", 2079, 12, 31, 8, 9},
        {"6-7-8", "9:1", 2008, 6, 7, 9, 1},
        // Separators of any kind; fields of other widths; a text cut short.
        {"06/30/93", "14.05", 1993, 6, 30, 14, 5},
        {"06-30-931", "14:055", 1993, 6, 30, 14, 5},
        {"06-3-93", "1:05", 1993, 6, 3, 1, 5},
        {"06-30", "14", 2000, 6, 30, 14, 0},
        {"06--30-93", "14::05", 2030, 6, 0, 14, 0},
        {"06-30-9", "14:0", 2009, 6, 30, 14, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.date);
        DateStamp s = hud_post_stamp(row.date, row.time);
        // The largest year in the table, 2079, is 99 after the subtraction and fits the seven bits
        // that the packed date has for it.
        EXPECT_EQ(s.date, ((row.year - 1980) << 9) | (row.month << 5) | row.day);
        EXPECT_EQ(s.time, (row.hour << 11) | (row.minute << 5));
    }
    // Only the time is pinned for empty texts; the date is left open here.
    DateStamp missing = hud_post_stamp("", "");
    EXPECT_EQ(missing.time, 0);

    // Room for "MM-DD-YY" and "HH:MM", each with its NUL.
    char date[9], time[6];
    hud_post_text(DateStamp{uint16_t((20 << 9) | (1 << 5) | 15), uint16_t((10 << 11) | (20 << 5))},
                  date, time);
    EXPECT_STREQ(date, "01-15-00");
    EXPECT_STREQ(time, "10:20");
    // The 7 in the lowest bits is the seconds field. The stored text has only hours and minutes,
    // so it is dropped: 14:05.
    hud_post_text(DateStamp{uint16_t((13 << 9) | (6 << 5) | 30), uint16_t(14 << 11 | 5 << 5 | 7)},
                  date, time);
    EXPECT_STREQ(date, "06-30-93");
    EXPECT_STREQ(time, "14:05");
}

TEST_F(Hudson, StoredPostDatesGiveTheDateTextAndStamp) {
    struct Row {
        // A row gives the raw stored bytes and two expectations: the joined text, and the pieces
        // from which the stamp is worked out. The pieces differ from the stored characters where a
        // length byte or a NUL cuts them.
        const char* name;
        uint8_t date_length;
        std::string date; // the 8 stored characters
        uint8_t time_length;
        std::string time;      // the 5 stored characters
        const char* date_text; // read
        const char* date_part; // the texts the stamp is read from
        const char* time_part;
    };
    // A length past the field is held to the field, 200 to 8, and a shorter one cuts the text:
    // "06-30-93" with length 7 reads as "06-30-9", the year 2009. A NUL ends a part early. With no
    // date the time stands alone, without the space that joins the two.
    const Row rows[] = {
        {"the usual texts", 8, "06-30-93", 5, "14:05", "06-30-93 14:05", "06-30-93", "14:05"},
        {"other separators", 8, "06/30/93", 5, "14.05", "06/30/93 14.05", "06/30/93", "14.05"},
        {"a date length past its field", 200, "06-30-93", 5, "14:05", "06-30-93 14:05", "06-30-93",
         "14:05"},
        {"a date cut by its length", 7, "06-30-93", 5, "14:05", "06-30-9 14:05", "06-30-9",
         "14:05"},
        {"a time cut by its length", 8, "06-30-93", 4, "14:05", "06-30-93 14:0", "06-30-93",
         "14:0"},
        {"a NUL inside the date", 8,
         std::string("06\0"
                     "30-93",
                     8),
         5, "14:05", "06 14:05", "06", "14:05"},
        {"a NUL inside the time", 8, "06-30-93", 5,
         std::string("14:\0"
                     "5",
                     5),
         "06-30-93 14:", "06-30-93", "14:"},
        {"no date", 0, "06-30-93", 5, "14:05", "14:05", "", "14:05"},
        {"letters for digits", 8, "ab-cd-ef", 5, "14:05", "ab-cd-ef 14:05", "ab-cd-ef", "14:05"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The expected stamp comes from hud_post_stamp itself, whose results the test before this
        // one pins with fixed values.
        const DateStamp want = hud_post_stamp(row.date_part, row.time_part);
        read_one_patched(
            [&](Base& b) {
                // Places in the header record: the date has its length at 33 and characters at 34
                // to 41, the time its length at 27 and characters at 28 to 32.
                b.hdr[33] = char(row.date_length);
                b.hdr.replace(34, 8, row.date);
                b.hdr[27] = char(row.time_length);
                b.hdr.replace(28, 5, row.time);
            },
            [&](const MsgHandle& m) {
                // Compares the whole array and not just the string, so bytes behind the text have
                // to be zero as well.
                EXPECT_EQ(
                    std::string(m.header.dateText, sizeof m.header.dateText),
                    row.date_text +
                        std::string(sizeof m.header.dateText - std::strlen(row.date_text), '\0'));
                EXPECT_EQ(m.header.dateWritten.date, want.date);
                EXPECT_EQ(m.header.dateWritten.time, want.time);
            });
    }
}

TEST_F(Hudson, MessageWithoutTextBlocksReadsAsTheEmptyText) {
    // The header counts no text records at all, so there is nothing to read from MSGTXT.BBS. The
    // reader still has to hand out an allocated text with only its NUL.
    Hdr h;
    h.board = BOARD;
    base.add(h, "");
    write_base();
    open();
    MsgHandle m;
    mb_init_msg(area, m);
    ASSERT_EQ(mb_open_msg(m, at(0, 1)), 0);
    ASSERT_EQ(mb_read_text(m), 0);
    EXPECT_EQ(m.header.textLength, 1u);
    ASSERT_NE(m.header.text, nullptr);
    EXPECT_EQ(m.header.text[0], 0);
    mb_close_msg(m);
}

// ---------------------------------------------------------------- writing

TEST_F(Hudson, NewMessageOf300CharactersInAnEmptyBase) {
    // Starts from empty files, so the first message also sets the lowest and highest number and
    // creates netmail.bbs.
    write_base();
    open();
    uint16_t number = 0;
    ASSERT_EQ(create(
                  [](MsgHeader& m) {
                      set_text(m, x_text(300));
                      // The packed form of 15 January 2000, 10:20. A date given by the message is
                      // kept; the clock is used when there is none.
                      m.dateWritten = DateStamp{uint16_t((20 << 9) | (1 << 5) | 15),
                                                uint16_t((10 << 11) | (20 << 5))};
                      m.status = MSG_PEND2 | MSG_PEND;
                  },
                  &number),
              0);
    EXPECT_EQ(number, 1);
    Base b = on_disk();
    ASSERT_EQ(b.hdr.size(), 187u);
    Hdr want;
    want.number = 1;
    want.start = 0;
    // 300 characters at 255 a record: 255 in the first and 45 in the second.
    want.blocks = 2;
    want.board = BOARD;
    want.orig_zone = want.dest_zone = 2;
    // Both pending bits were asked for, but the stored byte has only the netmail one, along with
    // the netmail mark itself.
    want.msg_attr = hudson::M_PRIVATE | hudson::M_LOCAL | hudson::M_NETPEND | hudson::M_NETMAIL;
    want.net_attr = 0;
    want.date = "01-15-00";
    want.time = "10:20";
    want.to = "SysOp";
    want.from = "Tote";
    want.subject = "Files";
    // Compares the complete record of 187 bytes, so unused fields and padding are covered too.
    EXPECT_EQ(b.hdr, hudson::header_image(want));
    ASSERT_EQ(b.txt.size(), 512u);
    EXPECT_EQ(uint8_t(b.txt[0]), 255);
    // Byte 256 is the length byte of the second text record.
    EXPECT_EQ(uint8_t(b.txt[256]), 45);
    EXPECT_EQ(b.txt, hudson::text_records(x_text(300)));
    EXPECT_EQ(b.idx, std::string("\x01\x00", 2) + char(BOARD));
    EXPECT_EQ(b.toidx, hudson::pstring("SysOp", 35));
    EXPECT_EQ(b.lowest(), 1);
    EXPECT_EQ(b.highest(), 1);
    EXPECT_EQ(b.total(), 1);
    EXPECT_EQ(b.active(BOARD), 1);
    // netmail.bbs holds record positions counted from 0 and not message numbers: message 1 is
    // entered as 0.
    EXPECT_EQ(b.netmail, std::string("\0\0", 2));
    expect_consistent();
}

TEST_F(Hudson, NewMessageAfterOtherBoardsLeavesThemAlone) {
    // The other board's 400 characters take two text records and the board's own message one, so
    // the new text has to start at record 3.
    Hdr h;
    h.board = 3;
    base.add(h, x_text(400));
    h.board = BOARD;
    base.add(h, "mine\r");
    write_base();
    const Base before = on_disk();
    open();
    uint16_t number = 0;
    ASSERT_EQ(create([](MsgHeader& m) { m.status = MSG_STAMP | MSG_ADDPID; }, &number), 0);
    EXPECT_EQ(number, 3);
    Base b = on_disk();
    // Each file is compared up to its old length: two headers of 187 bytes, two index records of 3
    // and two to-index records of 36.
    EXPECT_EQ(b.hdr.substr(0, 2 * 187), before.hdr);
    EXPECT_EQ(b.txt.substr(0, before.txt.size()), before.txt);
    EXPECT_EQ(b.idx.substr(0, 6), before.idx);
    EXPECT_EQ(b.toidx.substr(0, 72), before.toidx);
    Hdr got = b.header(2);
    EXPECT_EQ(got.start, 3); // after the 2 + 1 blocks there
    EXPECT_EQ(got.board, BOARD);
    // The message came without a date of its own, so the stamp is that of the injected clock.
    EXPECT_EQ(got.date, "12-21-26");
    EXPECT_EQ(got.time, "10:20");
    EXPECT_EQ(b.highest(), 3);
    EXPECT_EQ(b.total(), 3);
    EXPECT_EQ(b.active(3), 1);
    EXPECT_EQ(b.active(BOARD), 2);
    // The board counters start at byte 6 of MSGINFO.BBS, two bytes each, with board 1 first.
    EXPECT_EQ(b.info.substr(6, 2 * 2), before.info.substr(6, 4)); // boards 1, 2
    // The new message is the third record, which is position 2.
    EXPECT_EQ(b.netmail, std::string("\x02\x00", 2));
    expect_consistent();
}

TEST_F(Hudson, NewMessageOnBoard0ChangesNoBoardCounter) {
    write_base();
    // Must be set before the area is opened and the message created, as both take the board from
    // here.
    area.board = 0;
    open();
    ASSERT_EQ(create([](MsgHeader& m) { set_text(m, "a\r"); }), 0);
    Base b = on_disk();
    EXPECT_EQ(b.total(), 1);
    // 200 counters of two bytes belong to the boards from 1 on. Board 0 has none, so the total
    // goes up while these stay zero; a wrong index would hit a neighbouring field.
    EXPECT_EQ(b.info.substr(6), std::string(400, '\0'));
    EXPECT_EQ(b.header(0).board, 0);
}

TEST_F(Hudson, EmptyTextIsWrittenWithNoBlocks) {
    Hdr h;
    h.board = 3;
    base.add(h, "other\r");
    write_base();
    open();
    // The text here is a lone NUL with length 1, which is not the same as a header with no text
    // set; both lengths count the NUL only.
    ASSERT_EQ(create([](MsgHeader& m) { set_text(m, ""); }), 0);
    Base b = on_disk();
    // Still the single record of the other message.
    EXPECT_EQ(b.txt.size(), 256u);
    EXPECT_EQ(b.header(1).blocks, 0);
    MsgHandle m;
    mb_init_msg(area, m);
    ASSERT_EQ(mb_open_msg(m, at(1, 2)), 0);
    ASSERT_EQ(mb_read_text(m), 0);
    EXPECT_EQ(m.header.textLength, 1u);
    mb_close_msg(m);
    expect_consistent();
}

TEST_F(Hudson, ShrinkingRewriteStaysInPlaceGrowingOneMovesToTheEnd) {
    Hdr h;
    h.board = BOARD;
    // 600 characters are 255, 255 and 90, so three text records.
    base.add(h, x_text(600)); // blocks 0 to 2
    h.board = 7;
    base.add(h, "other\r"); // block 3
    write_base();
    const Base before = on_disk();
    open();

    // 300 characters need two records and three are there, so the text is written over the old
    // place and the count drops to 2. The third record is no longer named by a header but keeps
    // its bytes.
    ASSERT_EQ(rewrite(at(0, 1), [](MsgHeader& m) { set_text(m, std::string(299, 'y') + "\r"); }),
              0);
    Base b = on_disk();
    Hdr got = b.header(0);
    EXPECT_EQ(got.start, 0);
    EXPECT_EQ(got.blocks, 2);
    EXPECT_EQ(b.txt.substr(0, 512), hudson::text_records(std::string(299, 'y') + "\r"));
    EXPECT_EQ(b.txt.substr(512), before.txt.substr(512)); // the third block as it was
    EXPECT_EQ(b.hdr.substr(187), before.hdr.substr(187));

    // 1000 characters need four records. The header now counts two, so the text goes behind the
    // four records in the file, to start 4, and must not run over the other board's record 3.
    const std::string grown = std::string(999, 'z') + "\r";
    ASSERT_EQ(rewrite(at(0, 1), [&](MsgHeader& m) { set_text(m, grown); }), 0);
    Base c = on_disk();
    got = c.header(0);
    EXPECT_EQ(got.start, 4);
    EXPECT_EQ(got.blocks, 4);
    // The old place is neither cleared nor reused; only the header points elsewhere.
    EXPECT_EQ(c.txt.substr(0, 4 * 256), b.txt); // old blocks left as they are
    EXPECT_EQ(hudson::text_of(c.txt, 4, 4), grown);
    EXPECT_EQ(c.hdr.substr(187), before.hdr.substr(187));
    EXPECT_EQ(c.info, before.info); // a rewrite counts nothing
    EXPECT_EQ(c.idx, before.idx);
    // Two rewrites of record 0 each append its position, so there are four zero bytes.
    EXPECT_EQ(c.netmail, std::string("\0\0\0\0", 4));
    expect_consistent();
}

TEST_F(Hudson, RewriteOfTheFirstRecordIsNoNewMessage) {
    Hdr h;
    h.board = BOARD;
    // The first record has offset 0, which must not be mistaken for "no place yet": the rewrite
    // would then append a second message and raise the total.
    base.add(h, "first\r");
    write_base();
    open();
    ASSERT_EQ(rewrite(at(0, 1), [](MsgHeader& m) { m.attr |= ATTR_SENT; }), 0);
    Base b = on_disk();
    EXPECT_EQ(b.count(), 1u);
    EXPECT_EQ(b.total(), 1);
    EXPECT_EQ(b.header(0).net_attr, hudson::N_SENT);
    expect_consistent();
}

TEST_F(Hudson, MarkingSentKeepsNetmailBitZonesAndWholeTexts) {
    Hdr h;
    h.board = BOARD;
    h.msg_attr = hudson::M_PRIVATE | hudson::M_LOCAL | hudson::M_NETMAIL | hudson::M_NETPEND;
    h.net_attr = hudson::N_KILL;
    // Reading does not take the zones from the header record, and no control line gives them here.
    // The rewrite therefore has to keep the stored 2 and 3 rather than write the zones of the
    // header in memory.
    h.orig_zone = 2;
    h.dest_zone = 3; // no control line names the zones
    // One character longer than the header field can hold. Written back from memory the last
    // letter would be lost.
    h.subject = std::string(72, 'S');
    h.to = std::string(35, 'T');
    h.times_read = 4;
    h.cost = 12;
    base.add(h, "Hello\r");
    h.board = 9;
    h.subject = "other";
    base.add(h, "Other\r");
    write_base();
    const Base before = on_disk();
    open();
    ASSERT_EQ(rewrite(at(0, 1),
                      [](MsgHeader& m) {
                          m.status &= ~(MSG_PEND | MSG_PEND2);
                          m.attr |= ATTR_SENT;
                      }),
              0);
    Base b = on_disk();
    // Starts from the stored header and changes just the two attribute bytes, so subject, names,
    // times read, cost and zones are all required to be the same.
    Hdr want = before.header(0);
    want.msg_attr = hudson::M_PRIVATE | hudson::M_LOCAL | hudson::M_NETMAIL;
    want.net_attr = hudson::N_KILL | hudson::N_SENT;
    EXPECT_EQ(b.hdr.substr(0, 187), hudson::header_image(want));
    EXPECT_EQ(b.hdr.substr(187), before.hdr.substr(187));
    EXPECT_EQ(b.txt, before.txt);
    expect_consistent();
}

TEST_F(Hudson, NewMessagePendingExportGetsNoEchomailBit) {
    write_base();
    open();
    // MSG_PEND alone, without MSG_PEND2, must still come out as pending netmail.
    ASSERT_EQ(create([](MsgHeader& m) { m.status = MSG_ADDPID | MSG_STAMP | MSG_PEND; }), 0);
    Hdr got = on_disk().header(0);
    EXPECT_EQ(got.msg_attr,
              hudson::M_PRIVATE | hudson::M_LOCAL | hudson::M_NETMAIL | hudson::M_NETPEND);
}

TEST_F(Hudson, ReceivedMarkIsWrittenOnce) {
    Hdr h;
    h.board = BOARD;
    h.msg_attr |= hudson::M_RECEIVED;
    base.add(h, "Got it\r");
    write_base();
    open();
    ASSERT_EQ(rewrite(at(0, 1), [](MsgHeader&) {}), 0);
    // The to-index record is 36 bytes: a length byte and 12 characters, then date and time with
    // 15, which leaves 8 zero bytes.
    const std::string first =
        hudson::pstring("* Received *", 12) + "12-21-202610:20" + std::string(36 - 13 - 15, '\0');
    EXPECT_EQ(on_disk().toidx, first);
    // With the clock moved on a day and an hour, a second stamping would change the record and be
    // noticed.
    clock_now.day = 22;
    clock_now.hour = 11;
    ASSERT_EQ(rewrite(at(0, 1), [](MsgHeader&) {}), 0);
    // Put back before the comparison, as the clock is shared with the other tests.
    clock_now = SysDateTime{2026, 12, 21, 10, 20, 30, 0, 1};
    EXPECT_EQ(on_disk().toidx, first);
    expect_consistent();
}

TEST_F(Hudson, DeletionSetsTheBitAndMarksIndexAndToIndex) {
    Hdr h;
    h.board = 5;
    base.add(h, "keep\r");
    h.board = BOARD;
    base.add(h, "go\r");
    write_base();
    const Base before = on_disk();
    open();
    ASSERT_EQ(mb_begin_update(area), 0);
    // The deleted message is the second record, so the first one shows whether a neighbour was
    // touched.
    EXPECT_EQ(mb_delete_msg(area, at(1, 2)), 0);
    EXPECT_EQ(mb_save_index(area), 0);
    mb_end_update(area);
    Base b = on_disk();
    std::string want = before.hdr.substr(187);
    // Byte 24 of the record is the message attribute byte; want begins at the second record. The
    // other bits stay.
    want[24] = char(uint8_t(want[24]) | hudson::M_DELETED);
    EXPECT_EQ(b.hdr.substr(187), want);
    EXPECT_EQ(b.hdr.substr(0, 187), before.hdr.substr(0, 187));
    // Only the number becomes 0xFFFF. The record and its board stay, so index and headers keep the
    // same count.
    EXPECT_EQ(b.idx, before.idx.substr(0, 3) + std::string("\xFF\xFF", 2) + char(BOARD));
    EXPECT_EQ(b.toidx, before.toidx.substr(0, 36) + hudson::pstring("* Deleted *", 35));
    // Deleting lowers no counter and leaves the text records in place.
    EXPECT_EQ(b.info, before.info);
    EXPECT_EQ(b.txt, before.txt);
    EXPECT_FALSE(b.has_netmail);
    MsgHandle m;
    mb_init_msg(area, m);
    // The locator is still well formed, but the header now carries the deleted bit, so the open
    // refuses it.
    EXPECT_EQ(mb_open_msg(m, at(1, 2)), -1);
    mb_close_msg(m);
    expect_consistent();
}

TEST_F(Hudson, NetmailListIsAppendedTo) {
    Hdr h;
    h.board = BOARD;
    base.add(h, "one\r");
    base.add(h, "two\r");
    base.has_netmail = true;
    // An entry that was there before the first update; it has to stay in front.
    base.netmail = std::string("\x07\x00", 2);
    write_base();
    open();
    // Appends position 1 for the rewritten second record; the message created next is the third
    // record and appends 2.
    ASSERT_EQ(rewrite(at(1, 2), [](MsgHeader& m) { m.attr |= ATTR_SENT; }), 0);
    ASSERT_EQ(create([](MsgHeader&) {}), 0);
    EXPECT_EQ(on_disk().netmail, std::string("\x07\x00\x01\x00\x02\x00", 6));
    expect_consistent();
    // Another program adds a number between two updates: the next update
    // finds the end anew, and its writes follow one another there.
    Base now = on_disk();
    now.netmail += std::string("\x09\x00", 2);
    now.write(dir);
    // A remembered end would overwrite the 9 that was just added. The two marks inside one update
    // must also not land on each other, so 0 and 1 follow the 9.
    EXPECT_EQ(mark_all({at(0, 1), at(1, 2)}, 0, false), (std::vector<int16_t>{0, 0}));
    EXPECT_EQ(on_disk().netmail,
              std::string("\x07\x00\x01\x00\x02\x00\x09\x00\x00\x00\x01\x00", 12));
}

// ---------------------------------------------------------------- locks

TEST_F(Hudson, BaseLockHeldElsewhereFailsTheBeginOnceAndLeavesNothing) {
    Hdr h;
    h.board = BOARD;
    base.add(h, "x\r");
    write_base();
    open();
    LockHolder holder(dir + "/MSGINFO.BBS", 406, 1); // the byte past the record
    ASSERT_TRUE(holder.locked());
    // Reset here because earlier tests may have slept as well.
    fake_sleeps = 0;
    EXPECT_EQ(mb_begin_update(area), -2);
    // With an 8 second wait, more than 70 sleeps means that each lasts about 110 ms or less on
    // average, and that the begin kept on trying.
    EXPECT_GT(fake_sleeps, 70u); // waited out its 8 seconds
    // A begin that failed must not count as a user of the index or the to-index, or a later end
    // would leave them open.
    EXPECT_EQ(area.hudson->indexUses, 0);
    EXPECT_EQ(area.hudson->toidxUses, 0);
    holder.release();
    // The same area works again once the lock is free, so the failure left no state that blocks
    // it.
    EXPECT_EQ(mb_begin_update(area), 0);
    mb_end_update(area);
}

TEST_F(Hudson, MissingIndexOrToIndexFailsTheBegin) {
    for (const char* name : {"MSGIDX.BBS", "MSGTOIDX.BBS"}) {
        SCOPED_TRACE(name);
        // Also restores the file removed in the round before.
        write_base();
        fs::remove(fs::path(dir) / name);
        MsgArea a{};
        a.kind = AREA_HUDSON;
        // The open succeeds without these two files; they are needed only when an update begins.
        ASSERT_EQ(mb_open_area(a, dir.c_str()), 0);
        EXPECT_EQ(mb_begin_update(a), -3);
        // Neither a use count nor a list may remain, also when the index opened well and the
        // to-index was the one missing.
        EXPECT_EQ(a.hudson->indexUses, 0);
        EXPECT_EQ(a.hudson->indexList, nullptr);
        // Nothing is left locked: the base can be begun again.
        write_base();
        EXPECT_EQ(mb_begin_update(a), 0);
        mb_end_update(a);
        mb_close_area(a);
    }
}

// ---------------------------------------------------------------- broken bases

// A good base of three messages (boards 1, BOARD, BOARD), then one fault.
struct Broken {
    const char* name;
    // A plain function pointer: the rows use lambdas without captures, so the table can be static
    // and serve the read-ahead test as well.
    void (*damage)(Base& b);
    int16_t open_first; // mb_open_msg of the first message listed
    // Looked at only when open_first is 0.
    int16_t read_first; // mb_read_text of it (when opened)
    int16_t write_new;  // mb_write_msg of a new message
};

// Damage aims at record 1, the first on BOARD, at byte 187. A new message is refused with -7 when
// the numbers of headers and whole index records differ, or the header file ends inside a record.
// Faults in a text or a single number leave the counts equal, so it is written.
Broken broken_rows[] = {
    {"header file cut short", [](Base& b) { b.hdr.resize(187 + 100); }, -1, 0, -7},
    {"text blocks past the end", [](Base& b) { hudson::put16(b.hdr, 187 + 10, 9); }, 0, -1, 0},
    {"start block and count overflow",
     [](Base& b) {
         // Start and count together give 131070 records. In 16 bits the sum would wrap to 65534,
         // so the range check has to be done in a wider type.
         hudson::put16(b.hdr, 187 + 8, 0xFFFF);
         hudson::put16(b.hdr, 187 + 10, 0xFFFF);
     },
     0, -1, 0},
    {"index longer than the headers",
     [](Base& b) { b.idx += std::string("\x09\x00", 2) + char(BOARD); }, 0, 0, -7},
    {"index shorter than the headers (out of step)", [](Base& b) { b.idx.erase(0, 3); }, -1, 0, -7},
    {"index cut inside a record", [](Base& b) { b.idx.resize(b.idx.size() - 1); }, 0, 0, -7},
    {"text file ends in part of a record",
     [](Base& b) {
         // Four bytes at the end that do not make a whole text record.
         b.txt += "\x03"
                  "abc";
     },
     0, 0, 0},
    {"header number not the index's", [](Base& b) { hudson::put16(b.hdr, 187, 77); }, -1, 0, 0},
};

// The base a row damages: a message of 300 bytes on board 1, then two on
// the area's board, and the row's damage.
Base broken_base(const Broken& row) {
    // The 300 bytes take two text records, so the texts of messages 2 and 3 lie in records 2 and
    // 3, and the text file has 1024 bytes before the damage.
    Base b;
    Hdr h;
    h.board = 1;
    b.add(h, x_text(300));
    h.board = BOARD;
    b.add(h, "second\r");
    b.add(h, "third\r");
    row.damage(b);
    return b;
}

TEST_F(Hudson, BrokenBasesFailTheMessageNeverAnotherOnesRecords) {
    for (const Broken& row : broken_rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir);
        Base b = broken_base(row);
        b.write(dir);
        // Taken from the files after the damage, so the later comparison is against the broken
        // state and not the good one.
        const Base before = on_disk();
        MsgArea a{};
        a.kind = AREA_HUDSON;
        a.board = BOARD;
        ASSERT_EQ(mb_open_area(a, dir.c_str()), 0);
        ASSERT_EQ(mb_list_area(a), 0);

        // The first message the board lists (record 1 of a good base).
        MsgLocator first;
        // With the index one record short, the first entry listed names the first header, whose
        // number does not match; this is why that row expects the open to fail.
        ASSERT_EQ(list_move(a.messages, &first, LIST_FIRST), 0);
        MsgHandle m;
        mb_init_msg(a, m);
        EXPECT_EQ(mb_open_msg(m, first), row.open_first);
        if (row.open_first == 0) {
            EXPECT_EQ(mb_read_text(m), row.read_first);
        }
        mb_close_msg(m);

        // A new message: written after everything, or refused when the
        // base gives it no place of its own.
        ASSERT_EQ(mb_begin_update(a), 0);
        MsgHandle n;
        mb_init_msg(a, n);
        ASSERT_EQ(mb_create_msg(n), 0);
        // Built by hand because create() works on the fixture's own area.
        set_text(n.header, "new\r");
        std::strcpy(n.header.toName, "SysOp");
        EXPECT_EQ(mb_write_msg(n, OWN, 0), row.write_new);
        mb_close_msg(n);
        mb_save_index(a);
        mb_end_update(a);
        mb_close_area(a);

        Base after = on_disk();
        // A refused message must leave no trace in any file, and netmail.bbs must not come into
        // being either.
        if (row.write_new != 0) {
            EXPECT_EQ(after.hdr, before.hdr);
            EXPECT_EQ(after.txt, before.txt);
            EXPECT_EQ(after.idx, before.idx);
            EXPECT_EQ(after.toidx, before.toidx);
            EXPECT_EQ(after.info, before.info);
            EXPECT_FALSE(after.has_netmail);
        } else {
            // Everything that was there stays; the new message comes after it.
            EXPECT_EQ(after.hdr.substr(0, before.hdr.size()), before.hdr);
            EXPECT_EQ(after.txt.substr(0, before.txt.size()), before.txt);
            EXPECT_EQ(after.idx.substr(0, before.idx.size()), before.idx);
            // Position 3 follows the three headers that were there, and the number follows the
            // highest one.
            Hdr got = after.header(3);
            EXPECT_EQ(got.number, 4);
            // With 1028 bytes in the text file the start must be at least 5, which is byte 1280;
            // record 4 would overwrite the odd bytes at the end.
            EXPECT_GE(size_t(got.start) * 256, before.txt.size());
            EXPECT_EQ(hudson::text_of(after.txt, got.start, got.blocks), "new\r");
        }
    }
}

TEST_F(Hudson, InfoRecordCutShortFailsTheOpen) {
    // One byte less than the full record of 406.
    base.info.resize(405);
    write_base();
    EXPECT_NE(mb_open_area(area, dir.c_str()), 0);
    EXPECT_EQ(area.openBits & MB_AREA_OPEN, 0);
}

TEST_F(Hudson, BrokenMessageCannotBeDeletedOrChangesNothing) {
    Hdr h;
    h.board = BOARD;
    base.add(h, "one\r");
    base.add(h, "two\r");
    // The index entry at position 0 now says number 2, while the header there has number 1.
    base.idx.erase(0, 3); // the index out of step with the headers
    write_base();
    const Base before = on_disk();
    open();
    ASSERT_EQ(mb_begin_update(area), 0);
    // The locator agrees with the index but not with the header, so deleting must refuse; trusting
    // the index alone would delete message 1.
    EXPECT_EQ(mb_delete_msg(area, at(0, 2)), -5);
    // Offset 935 lies behind the two headers, which end at 374.
    EXPECT_EQ(mb_delete_msg(area, at(5, 2)), -5); // past the end
    mb_save_index(area);
    mb_end_update(area);
    Base after = on_disk();
    EXPECT_EQ(after.hdr, before.hdr);
    EXPECT_EQ(after.idx, before.idx);
    EXPECT_EQ(after.toidx, before.toidx);
}

// ---------------------------------------------------------------- read-ahead

TEST_F(Hudson, ReadAheadReadsEveryMessageAsTheFileDoes) {
    // Each case writes a base whose messages are then read without and with read-ahead; the
    // ordinary reads are the reference.
    struct Case {
        const char* name;
        void (*make)(Base& b);
    };
    const Case cases[] = {
        {"many messages of two boards",
         [](Base& b) {
             Hdr h;
             for (int i = 0; i < 400; ++i) {
                 // Every third message is on board 1, so the board's own 266 messages have gaps
                 // between them in the files.
                 h.board = i % 3 ? BOARD : 1;
                 h.dest_node = uint16_t(i);
                 // Every fifth text is 300 to 695 characters long and spans several records; the
                 // others are short and have a control line.
                 b.add(h, i % 5 ? "\x01INTL 2:280/" + std::to_string(i) + " 2:280/5\rtext\r"
                                : x_text(size_t(300 + i)));
             }
         }},
        {"texts the clean-up changes, larger and smaller in turn",
         [](Base& b) {
             // The texts differ in what the reading changes in them, tabs, line feeds and control
             // bytes among others, and short ones follow long ones, so a buffer reused without a
             // new length would show old bytes.
             Hdr h;
             h.board = BOARD;
             for (const std::string& t :
                  {std::string("Short\r"), std::string(3000, '\t') + "tabs\r",
                   std::string("soft\x8d returns\x8d\r"), std::string("lf\nline\nends\n"),
                   std::string("dropped\x1a\x02 bytes\r"),
                   std::string("body\r\x01TOPT 7\r\x01INTL 1:2/3 2:280/5\r"), std::string(),
                   std::string("x\r")})
                 b.add(h, t);
         }},
        {"deleted messages among live ones of two boards",
         [](Base& b) {
             Hdr h;
             for (int i = 0; i < 40; ++i) {
                 h.board = i % 4 ? BOARD : 1;
                 // Every third message is deleted through the writer. The records 5, 17 and 22
                 // changed below are not among them and are on BOARD, so these stay in the
                 // listing.
                 h.msg_attr = i % 3 ? Hdr{}.msg_attr : Hdr{}.msg_attr | hudson::M_DELETED;
                 b.add(h, "text " + std::to_string(i) + "\r");
             }
             // Deleted in the header alone: the index still lists them.
             for (size_t i : {5u, 17u})
                 b.hdr[i * hudson::HDR + 24] = char(b.header(i).msg_attr | hudson::M_DELETED);
             // Header 22 loses its number while the index keeps it, a mismatch that both ways of
             // reading must report alike.
             hudson::put16(b.hdr, 22 * hudson::HDR, 0xFFFF);
         }},
        {"text larger than a block",
         [](Base& b) {
             Hdr h;
             h.board = BOARD;
             b.add(h, "before\r");
             // 1200 full records, 307200 bytes in the file.
             b.add(h, x_text(1200 * 255));
             b.add(h, "after\r");
         }},
        {"texts listed backwards through the text file",
         [](Base& b) {
             Hdr h;
             h.board = BOARD;
             for (int i = 0; i < 30; ++i)
                 b.add(h, x_text(size_t(200 + 40 * i)));
             // Each header names the text of the message at the other end.
             Base turned = b;
             // Read from b and written to `turned`, because swapping in place would, from the
             // middle on, take places that were already changed.
             for (size_t i = 0; i < 30; ++i) {
                 Hdr r = b.header(29 - i);
                 Hdr mine = b.header(i);
                 mine.start = r.start;
                 mine.blocks = r.blocks;
                 turned.hdr.replace(i * hudson::HDR, hudson::HDR, hudson::header_image(mine));
             }
             b = turned;
         }},
    };
    int passed = 0;
    // An ASSERT that fails in here ends this run only, and the other cases still follow.
    auto run = [&](const char* name, const Base& b) {
        SCOPED_TRACE(name);
        fs::remove_all(dir);
        b.write(dir);
        MsgArea a{};
        a.kind = AREA_HUDSON;
        a.board = BOARD;
        ASSERT_EQ(mb_open_area(a, dir.c_str()), 0);
        ASSERT_EQ(mb_list_area(a), 0);
        std::vector<MsgLocator> locs;
        MsgLocator loc;
        for (int rc = list_move(a.messages, &loc, LIST_FIRST); rc == 0;
             rc = list_move(a.messages, &loc, LIST_NEXT))
            locs.push_back(loc);
        // Read before read-ahead is turned on; the comparisons below all use this result.
        std::vector<std::string> plain = read_all(a, locs);
        mb_read_ahead(a, 1);
        std::vector<std::string> ahead = read_all(a, locs);
        // A second pass starts at the front again while the read-ahead is left at the end of the
        // files.
        std::vector<std::string> again = read_all(a, locs);
        passed += check_first_look(a, locs, {{2, 280, 1, 0, NO_DOMAIN}, {0, 280, 7, 0, NO_DOMAIN}});
        // Through one handle and one lent buffer, twice: the buffer grows
        // and is used again.
        MsgTextBuffer lent;
        std::vector<std::string> lent_once = read_all(a, locs, &lent);
        std::vector<std::string> lent_twice = read_all(a, locs, &lent);
        // Freed after the last read through it; the strings compared below are copies.
        mb_free_text_buffer(lent);
        mb_read_ahead(a, 0);
        EXPECT_EQ(ahead, plain);
        EXPECT_EQ(again, plain);
        EXPECT_EQ(lent_once, plain);
        EXPECT_EQ(lent_twice, plain);
        // Turning read-ahead off must bring back the ordinary reads with nothing left over.
        EXPECT_EQ(read_all(a, locs), plain);
        mb_close_area(a);
    };
    for (const Case& c : cases) {
        Base b;
        c.make(b);
        run(c.name, b);
    }
    // Failures count as results too: a broken message has to fail with read-ahead just as it does
    // without.
    for (const Broken& row : broken_rows) {
        Base b = broken_base(row);
        run(row.name, b);
    }
    // The first look passed most messages over for some node.
    EXPECT_GT(passed, 300);
}

// A text record as stored: its length byte, then 255 character bytes of
// which those past the length are left over from earlier texts.
std::string raw_record(uint8_t length, const std::string& chars) {
    // The filler 'Z' would show up in a text if the reader went past the length byte. At most 255
    // characters may be passed, as more would make the record longer than its 256 bytes.
    std::string rec(hudson::TXT, 'Z');
    rec[0] = char(length);
    rec.replace(1, chars.size(), chars);
    return rec;
}

TEST_F(Hudson, TextRecordsOfEveryLengthReadAsTheirCharactersJoined) {
    struct Row {
        const char* name;
        std::vector<std::string> records; // each from raw_record
        std::string text;                 // read, without its NUL
    };
    const std::string a100(100, 'a'), b255(255, 'b');
    // Records of length 0 add nothing, wherever they stand. A text without a CR at its end gets
    // one, so two full records give 511 characters, but an empty text stays empty. Line feeds
    // become CRs and the byte 0x8d a space, also when the records differ in length.
    const Row rows[] = {
        {"one short record", {raw_record(6, "short\r")}, "short\r"},
        {"a record holding no characters", {raw_record(0, "")}, ""},
        {"one record among empty ones",
         {raw_record(0, ""), raw_record(5, "only\r"), raw_record(0, "")},
         "only\r"},
        {"short, full, empty and short records",
         {raw_record(100, a100), raw_record(255, b255), raw_record(0, ""), raw_record(5, "tail\r")},
         a100 + b255 + "tail\r"},
        {"full records", {raw_record(255, b255), raw_record(255, b255)}, b255 + b255 + "\r"},
        {"text without a final line end", {raw_record(3, "end")}, "end\r"},
        {"text the clean-up changes across records",
         {raw_record(4, "one\n"), raw_record(5, "two\x8d\r")},
         "one\rtwo \r"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir);
        Base b;
        Hdr h;
        h.board = 1;
        b.add(h, "other board\r");
        h.board = BOARD;
        // The raw records bypass add, so number, start and count are filled in by hand: the other
        // board's message has taken number 1 and text record 0, which makes them 2, 1 and the
        // number of records.
        h.number = uint16_t(b.highest() + 1);
        h.start = uint16_t(b.txt.size() / hudson::TXT);
        h.blocks = uint16_t(row.records.size());
        for (const std::string& rec : row.records)
            b.txt += rec;
        // The text is empty and the last argument true, so the header goes in with the values set
        // above and the records appended to b.txt belong to it.
        b.add(h, "", true);
        h.board = BOARD;
        // A message behind it, so reading a record too many would bring in foreign text and not
        // just hit the end of the file.
        b.add(h, "after\r");
        b.write(dir);
        MsgArea a{};
        a.kind = AREA_HUDSON;
        a.board = BOARD;
        ASSERT_EQ(mb_open_area(a, dir.c_str()), 0);
        ASSERT_EQ(mb_list_area(a), 0);
        MsgLocator loc;
        ASSERT_EQ(list_move(a.messages, &loc, LIST_FIRST), 0);
        for (int ahead = 0; ahead < 2; ++ahead) {
            SCOPED_TRACE(ahead ? "read ahead" : "from the file");
            mb_read_ahead(a, ahead);
            // Declared outside the inner loop and freed after the handle is closed, since the
            // header's text may lie in it.
            MsgTextBuffer lent;
            for (int use_lent = 0; use_lent < 2; ++use_lent) {
                MsgHandle m;
                mb_init_msg(a, m);
                ASSERT_EQ(mb_open_msg(m, loc), 0);
                ASSERT_EQ(use_lent ? mb_read_text_lent(m, lent) : mb_read_text(m), 0);
                EXPECT_EQ(text_of(m.header), row.text);
                // Checked apart from the text because text_of relies on textLength itself.
                EXPECT_EQ(m.header.textLength, row.text.size() + 1);
                ASSERT_NE(m.header.text, nullptr);
                EXPECT_EQ(m.header.text[m.header.textLength - 1], 0);
                mb_close_msg(m);
            }
            mb_free_text_buffer(lent);
            mb_read_ahead(a, 0);
        }
        mb_close_area(a);
    }
}

TEST_F(Hudson, HeaderStringsReadAsFarAsTheirFieldsHoldThem) {
    struct Row {
        const char* name;
        uint8_t length;   // the stored length byte of the To name and subject
        std::string to;   // read
        std::string subj; // read
    };
    const std::string chars(72, 'c');
    // One length byte is tried on two fields of different width: 60 is cut to 35 in the To name
    // but fits the subject. For the subject the header field is the limit, 71 characters, though
    // 72 are stored.
    const Row rows[] = {
        {"empty", 0, "", ""},
        {"short, with bytes past its length", 5, "ccccc", "ccccc"},
        {"as long as the To field", 35, std::string(35, 'c'), std::string(35, 'c')},
        {"a length past the To field", 60, std::string(35, 'c'), std::string(60, 'c')},
        {"as long as the subject field", 72, std::string(35, 'c'), std::string(71, 'c')},
        {"a length past every field", 255, std::string(35, 'c'), std::string(71, 'c')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        read_one_patched(
            [&](Base& b) {
                // The stored strings: the length byte, then every character byte.
                b.hdr[42] = char(row.length);
                b.hdr.replace(43, 35, chars.substr(0, 35));
                b.hdr[114] = char(row.length);
                b.hdr.replace(115, 72, chars);
            },
            [&](const MsgHandle& m) {
                // The whole arrays are compared, so stored bytes past the length must not be
                // copied behind the NUL.
                EXPECT_EQ(std::string(m.header.toName, sizeof m.header.toName),
                          row.to + std::string(sizeof m.header.toName - row.to.size(), '\0'));
                EXPECT_EQ(std::string(m.header.subject, sizeof m.header.subject),
                          row.subj + std::string(sizeof m.header.subject - row.subj.size(), '\0'));
            });
    }
}

TEST_F(Hudson, ReadAheadTakesARecordFromTheFileWhenItsBlockShowsItUnsound) {
    Hdr h;
    h.board = BOARD;
    base.add(h, "first\r");
    base.add(h, "second\r");
    // The block read for the first message shows the second record half
    // written; by the time the scan gets to it the writer is done.
    Base half = base;
    // Only the number of the second header is zeroed. The index still has it, so both messages are
    // listed.
    hudson::put16(half.hdr, hudson::HDR, 0);
    half.write(dir);
    open();
    std::vector<MsgLocator> locs = listed();
    ASSERT_EQ(locs.size(), 2u);
    mb_read_ahead(area, 1);
    // Reading the first message makes the read-ahead fetch its block of headers, in which the
    // second is still half written.
    std::vector<std::string> first = read_all(area, {locs[0]});
    // Only the header file is replaced, behind the back of the open area. The second read has to
    // go to the file again instead of failing on its old copy.
    hudson::write_bytes(fs::path(dir) / "MSGHDR.BBS", base.hdr);
    std::vector<std::string> second = read_all(area, {locs[1]});
    mb_read_ahead(area, 0);
    EXPECT_EQ(first, read_all(area, {locs[0]}));
    EXPECT_EQ(second, read_all(area, {locs[1]}));
    // Fixes the result itself; two reads that failed in the same way would pass the comparisons
    // above.
    EXPECT_EQ(second[0].substr(0, 6), "0 0 2|");
}

// A message opened to be written again is read in one block per file and
// written back with positioned calls: every file of the base must come out
// byte for byte as the rewrite through the ordinary reads leaves it, for
// texts the rewrite keeps or changes and bases another program changed
// since the listing.
TEST_F(Hudson, MarkFromOneBlockLeavesTheBaseAsTheWholeRewrite) {
    using Edit = std::function<void(Base & b)>;
    // Three hooks place the other program's change at different moments: before the listing, after
    // it, and once the update has begun. An empty hook is skipped.
    struct Case {
        const char* name;
        std::vector<std::string> texts; // of the three messages
        uint32_t status = 0;            // status bits the marks add
        Edit before_list = nullptr;
        Edit after_list = nullptr; // another program, between listing and update
        Edit in_update = nullptr;  // another program, under the base lock
    };
    const std::string plain = "Hello\r";
    // The literal is split because the F of FLAGS would otherwise be read as part of the hex
    // escape.
    const std::string controls = "\x01"
                                 "FLAGS DIR\r\x01INTL 2:280/1 2:280/5\r\x01TOPT 3\rHi\r";
    // x_text(255) fills one text record exactly, so a control line added for MSG_KFS needs a
    // second one and the text has to move. The long texts have 70 and 1100 records.
    const Case cases[] = {
        {"the attributes alone", {plain, plain, plain}},
        {"a control line added: the text grows", {plain, x_text(255), plain}, MSG_KFS},
        {"control lines the rewrite drops and writes anew", {controls, controls, controls}},
        {"a text of more records than one compared run", {plain, x_text(70 * 255), plain}},
        {"a text longer than the largest block", {plain, x_text(1100 * 255), plain}},
        {"a received message",
         {plain, plain, plain},
         0,
         [](Base& b) {
             for (size_t i = 0; i < b.count(); ++i)
                 b.hdr[i * hudson::HDR + 24] =
                     char(uint8_t(b.hdr[i * hudson::HDR + 24]) | hudson::M_RECEIVED);
         }},
        {"a message deleted by another program since the listing",
         {plain, plain, plain},
         0,
         nullptr,
         [](Base& b) {
             b.hdr[hudson::HDR + 24] = char(uint8_t(b.hdr[hudson::HDR + 24]) | hudson::M_DELETED);
         }},
        {"a message renumbered by another program since the listing",
         {plain, plain, plain},
         0,
         nullptr,
         [](Base& b) { hudson::put16(b.hdr, hudson::HDR, 77); }},
        {"a message whose text was rewritten since the listing",
         {plain, plain, plain},
         0,
         nullptr,
         [](Base& b) { b.txt.replace(hudson::TXT + 1, 5, "Other"); }},
        {"a header record cut short since the listing",
         {plain, plain, plain},
         0,
         nullptr,
         [](Base& b) { b.hdr.resize(b.hdr.size() - 10); }},
        {"text records with bytes past their characters",
         {plain, x_text(600), plain},
         0,
         [](Base& b) {
             // Byte 100 is in the first message's record, behind the 6 characters of "Hello\r".
             // The next line changes the last byte of text record 3, which holds only the final 90
             // of the 600 characters.
             b.txt[100] = 'q';
             b.txt[3 * hudson::TXT + 255] = 'q';
         }},
        {"a message whose text and header another program rewrote under the base lock",
         {plain, plain, plain},
         MSG_KFS,
         nullptr,
         nullptr,
         [](Base& b) {
             b.txt.replace(hudson::TXT + 1, 5, "Other");
             // Text and attributes change together, so a mark built from anything read before the
             // lock would put back the old state.
             b.hdr[hudson::HDR + 24] = char(uint8_t(b.hdr[hudson::HDR + 24]) | hudson::M_RECEIVED);
         }},
        {"a message deleted by another program under the base lock",
         {plain, plain, plain},
         0,
         nullptr,
         nullptr,
         [](Base& b) {
             // The last of the three, so two marks are already written when the deleted message is
             // met.
             b.hdr[2 * hudson::HDR + 24] =
                 char(uint8_t(b.hdr[2 * hudson::HDR + 24]) | hudson::M_DELETED);
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Index 0 is the whole rewrite, index 1 the open for rewriting.
        Base result[2];
        std::vector<int16_t> codes[2];
        for (int way = 0; way < 2; ++way) {
            // Each way gets a directory of its own, so the second does not start from what the
            // first has marked.
            use_case_dir(n++);
            dir = path("base");
            fs::create_directories(dir);
            Base b;
            for (const std::string& text : c.texts) {
                Hdr h;
                h.board = BOARD;
                b.add(h, text);
            }
            if (c.before_list) c.before_list(b);
            b.write(dir);
            MsgArea fresh{};
            // The area used in the round before was closed there, and a zeroed one takes its
            // place, so no state is carried over.
            fresh.kind = AREA_HUDSON;
            fresh.board = BOARD;
            area = fresh;
            open();
            std::vector<MsgLocator> locs = listed();
            ASSERT_EQ(locs.size(), 3u);
            if (c.after_list) {
                // Reads, changes and writes the complete base while the area stays open with its
                // older listing.
                Base now = on_disk();
                c.after_list(now);
                now.write(dir);
            }
            codes[way] = mark_all(locs, c.status, way == 0, [&] {
                if (!c.in_update) return;
                Base now = on_disk();
                c.in_update(now);
                now.write(dir);
            });
            // Closed before the files are read, so the result includes whatever the close still
            // does.
            mb_close_area(area);
            result[way] = on_disk();
        }
        // Where a message cannot be marked, both ways must fail with the same code and not merely
        // both fail.
        EXPECT_EQ(codes[1], codes[0]);
        // Compared inside EXPECT_TRUE, so a difference names the file instead of printing hundreds
        // of kilobytes.
        EXPECT_TRUE(result[1].hdr == result[0].hdr) << "MSGHDR.BBS differs";
        EXPECT_TRUE(result[1].txt == result[0].txt) << "MSGTXT.BBS differs";
        EXPECT_EQ(result[1].idx, result[0].idx);
        EXPECT_EQ(result[1].toidx, result[0].toidx);
        EXPECT_EQ(result[1].info, result[0].info);
        EXPECT_EQ(result[1].netmail, result[0].netmail);
    }
}

// A message opened to be written again under the base lock has its header
// record locked before it is read: another program cannot lock it until
// the mark is written or the handle closed without it.
TEST_F(Hudson, RecordOfAMessageOpenedToRewriteIsLockedUntilWrittenOrClosed) {
    std::vector<MsgLocator> locs = three_listed();
    ASSERT_EQ(locs.size(), 3u);
    const std::string headers = dir + "/MSGHDR.BBS";
    // The middle record, from byte 187 to 373, so there is a neighbour on each side to test.
    const off_t record = off_t{hudson::HDR};
    ASSERT_EQ(mb_begin_update(area), 0);
    MsgHandle h;
    mb_init_msg(area, h);
    ASSERT_EQ(mb_open_to_rewrite(h, locs[1]), 0);
    // Each holder is a temporary that tries one byte and is gone at the end of the line. First and
    // last byte of the record are refused and the bytes next to it are free, so the lock covers
    // this record exactly.
    EXPECT_FALSE(LockHolder(headers, record, 1).locked());
    EXPECT_FALSE(LockHolder(headers, record + hudson::HDR - 1, 1).locked());
    EXPECT_TRUE(LockHolder(headers, record - 1, 1).locked());
    EXPECT_TRUE(LockHolder(headers, record + hudson::HDR, 1).locked());
    mb_close_msg(h);
    // Closing without a write gives the record back although the update is still running.
    EXPECT_TRUE(LockHolder(headers, record, 1).locked());

    mb_init_msg(area, h);
    ASSERT_EQ(mb_open_to_rewrite(h, locs[1]), 0);
    mb_read_header(h);
    h.header.attr |= ATTR_SENT;
    EXPECT_EQ(mb_write_msg(h, OWN, 1), 0);
    // The write itself lets the record go, before the handle is closed.
    EXPECT_TRUE(LockHolder(headers, record, 1).locked());
    mb_close_msg(h);
    mb_save_index(area);
    mb_end_update(area);
    // A dry run's open (no base lock) locks nothing.
    mb_init_msg(area, h);
    // Comes after mb_end_update, so the open happens without the base lock.
    ASSERT_EQ(mb_open_to_rewrite(h, locs[2]), 0);
    EXPECT_TRUE(LockHolder(headers, 2 * record, 1).locked());
    mb_close_msg(h);
    expect_consistent();
    // Byte 25 of a header record is the net attribute byte, in which 0x02 is the sent bit.
    EXPECT_NE(uint8_t(on_disk().hdr[hudson::HDR + 25]) & 0x02, 0) << "marked sent";
}

// A record another program holds fails its mark after one wait, the base
// unchanged; once it is let go, the mark goes through.
TEST_F(Hudson, MarkOfARecordHeldByAnotherProgramFailsAfterOneWait) {
    std::vector<MsgLocator> locs = three_listed();
    ASSERT_EQ(locs.size(), 3u);
    const Base before = on_disk();
    {
        // A single byte in the middle of the record is enough, as a lock on the whole record
        // collides with it.
        LockHolder holder(dir + "/MSGHDR.BBS", hudson::HDR + 100, 1);
        ASSERT_TRUE(holder.locked());
        const uint32_t start = fake_tick;
        EXPECT_EQ(mark_all({locs[1]}, 0, false), std::vector<int16_t>{-7});
        // Measured in fake ticks. At least one full wait shows that the lock was tried until the
        // time ran out, and less than two shows that the failure is not followed by another wait.
        const uint32_t waited = fake_tick - start;
        EXPECT_GE(waited, MB_WAIT_TICKS);
        EXPECT_LT(waited, 2 * MB_WAIT_TICKS);
        // Read while the holder still has the record, before the second attempt changes it.
        const Base now = on_disk();
        EXPECT_TRUE(now.hdr == before.hdr);
        EXPECT_TRUE(now.txt == before.txt);
    }
    // The holder ended with its block. The same locator works again, so the failed mark has left
    // nothing behind.
    EXPECT_EQ(mark_all({locs[1]}, 0, false), std::vector<int16_t>{0});
    expect_consistent();
    EXPECT_NE(uint8_t(on_disk().hdr[hudson::HDR + 25]) & 0x02, 0) << "marked sent";
}

} // namespace
