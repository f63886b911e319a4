// Squish areas made in a temporary directory with the fixture writer:
// listing, reading, rewriting in place and with a move, killing, new
// messages, the purge, and bases broken in every way a shared file can be.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "container/record_list.h"
#include "e2e/e2e_util.h"
#include "le_bytes.h"
#include "lock_holder.h"
#include "msgbase/msgbase.h"
#include "msgbase/squish.h"
#include "msgbase/squish_fixture.h"
#include "read_all.h"
#include "sys/clock.h"

namespace {

using e2e::read_file;
using e2e::write_file;
using sqfix::Frame;

std::string ctl(const std::string& s) {
    return "\x01" + s + "\r";
}

sqfix::Msg message(const std::string& subject, const std::string& text = "Hello Bob\r") {
    sqfix::Msg m;
    m.subject = subject;
    m.text = text + std::string(1, '\0');
    return m;
}

sqfix::Base base_of(int n, uint32_t room = 0) {
    sqfix::Base b;
    for (int i = 1; i <= n; ++i)
        b.frames.push_back(Frame{false, message("Message " + std::to_string(i)), room});
    return b;
}

class SquishArea : public e2e::TempDirTest {
  protected:
    void SetUp() override {
        e2e::TempDirTest::SetUp();
        base = path("netmail");
        area.kind = AREA_SQUISH;
    }
    void TearDown() override {
        mb_close_area(area);
        e2e::TempDirTest::TearDown();
    }

    void put(const sqfix::Base& b) {
        files = sqfix::build(b);
        write_file(base + ".sqd", files.sqd);
        write_file(base + ".sqi", files.sqi);
    }
    std::string sqd() const { return read_file(base + ".sqd"); }
    std::string sqi() const { return read_file(base + ".sqi"); }
    sqfix::Seen check() const { return sqfix::check(sqd(), sqi()); }

    void open() { ASSERT_EQ(mb_open_area(area, base.c_str()), 0); }

    std::vector<MsgLocator> list() {
        std::vector<MsgLocator> out;
        if (mb_list_area(area) != 0) return out;
        MsgLocator loc;
        for (int rc = list_move(area.messages, &loc, LIST_FIRST); rc == 0;
             rc = list_move(area.messages, &loc, LIST_NEXT))
            out.push_back(loc);
        return out;
    }

    // The area as a fresh one, opened on the base as it is now and listed.
    std::vector<MsgLocator> reopened() {
        MsgArea fresh{};
        fresh.kind = AREA_SQUISH;
        area = fresh;
        open();
        return list();
    }

    int16_t read(MsgHandle& h, const MsgLocator& loc) {
        mb_init_msg(area, h);
        int16_t rc = mb_open_msg(h, loc);
        if (rc != 0) return rc;
        rc = mb_read_text(h);
        if (rc != 0) return rc;
        mb_read_header(h);
        return 0;
    }

    static std::string text_of(const MsgHandle& h) {
        return std::string(h.header.text, h.header.textLength);
    }

    // Marks the message sent (adding `status` bits), as the queue update
    // does, once `open` has opened it into the handle and read it (0, or the
    // open's code). The result of mb_write_msg, or of the open.
    template <class Open> int16_t mark_opened(Open open, uint32_t status) {
        MsgHandle h;
        int16_t rc = open(h);
        if (rc == 0) {
            h.header.status &= ~(MSG_PEND | MSG_PEND2);
            h.header.status |= status;
            h.header.attr |= ATTR_SENT;
            rc = mb_write_msg(h, own, 1);
        }
        mb_close_msg(h);
        return rc;
    }

    // The message at loc marked sent, opened as a scan opens it.
    int16_t mark_sent(const MsgLocator& loc, uint32_t status = 0) {
        return mark_opened([&](MsgHandle& h) { return read(h, loc); }, status);
    }

    // As mark_sent, the message opened the way the queue update opens it to
    // write it again (mb_open_to_rewrite).
    int16_t mark_rewritten(const MsgLocator& loc, uint32_t status = 0) {
        return mark_opened(
            [&](MsgHandle& h) {
                mb_init_msg(area, h);
                int16_t rc = mb_open_to_rewrite(h, loc);
                if (rc == 0) mb_read_header(h);
                return rc;
            },
            status);
    }

    int16_t write_new(const char* subject, uint32_t status = 0) {
        MsgHandle h;
        mb_init_msg(area, h);
        EXPECT_EQ(mb_create_msg(h), 0);
        std::snprintf(h.header.subject, sizeof h.header.subject, "%s", subject);
        std::snprintf(h.header.toName, sizeof h.header.toName, "SysOp");
        h.header.status = status;
        h.header.orig = own;
        h.header.dest = NodeAddress{2, 280, 1, 0, NO_DOMAIN};
        int16_t rc = mb_write_msg(h, own, 0);
        mb_close_msg(h);
        return rc;
    }

    // Runs f inside an update bracket.
    template <typename F> void update(F f) {
        ASSERT_EQ(mb_begin_update(area), 0);
        f();
        EXPECT_EQ(mb_save_index(area), 0);
        EXPECT_EQ(mb_end_update(area), 0);
    }

    std::string base;
    MsgArea area{};
    sqfix::Files files;
    NodeAddress own{2, 280, 5, 0, NO_DOMAIN};
};

TEST_F(SquishArea, ListsInIndexOrderAndReadsHeaderControlLinesAndText) {
    sqfix::Base b = base_of(3);
    sqfix::Msg& m = b.frames[1].msg;
    m.attr = 0x0001 | 0x0002 | 0x0100 | sqfix::LOCKED; // not scanned: pending
    m.from = std::string(36, 'F');                     // fills its field
    m.orig[3] = 7;
    m.dest[0] = 3;
    m.written = 0x11223344;
    m.arrived = 0x55667788;
    m.ctrl = "\x01INTL 3:280/1 2:280/5\x01MSGID: 2:280/5.7@fidonet 1a2b\x01" + std::string(1, '\0');
    put(b);
    // The index lists the frames in another order than the file.
    std::string sqi = files.sqi;
    std::string reversed = sqi.substr(24, 12) + sqi.substr(12, 12) + sqi.substr(0, 12);
    write_file(base + ".sqi", reversed);
    open();
    std::vector<MsgLocator> locs = list();
    ASSERT_EQ(locs.size(), 3u);
    for (uint16_t i = 0; i < 3; ++i) {
        EXPECT_EQ(locs[i].number, i + 1);
        EXPECT_EQ(locs[i].offset, files.msg_offsets[2 - i]);
        EXPECT_EQ(locs[i].umsgid, 3u - i);
    }
    MsgHandle h;
    ASSERT_EQ(read(h, locs[1]), 0);
    const MsgHeader& hd = h.header;
    EXPECT_EQ(hd.number, 2);
    EXPECT_EQ(std::string(hd.fromName), std::string(35, 'F'));
    EXPECT_EQ(std::string(hd.toName), "Bob Node");
    EXPECT_EQ(std::string(hd.subject), "Message 2");
    EXPECT_EQ(std::string(hd.dateText), "21 Dec 26  10:20:30");
    EXPECT_EQ(hd.attr, 0x0103);
    EXPECT_TRUE(hd.status & MSG_PEND);
    EXPECT_TRUE(hd.status & MSG_LOK);
    // The INTL line gives both addresses (without points).
    EXPECT_EQ(hd.orig.zone, 2);
    EXPECT_EQ(hd.orig.point, 0);
    EXPECT_EQ(hd.dest.zone, 3);
    EXPECT_EQ(hd.origNet, 280);
    EXPECT_EQ(hd.destNode, 1);
    EXPECT_EQ(hd.dateWritten.date, 0x3344);
    EXPECT_EQ(hd.dateWritten.time, 0x1122);
    EXPECT_EQ(hd.dateArrived.date, 0x7788);
    EXPECT_EQ(text_of(h), ctl("INTL 3:280/1 2:280/5") + ctl("MSGID: 2:280/5.7@fidonet 1a2b") +
                              "Hello Bob\r" + std::string(1, '\0'));
    EXPECT_EQ(hd.dest.domain, hd.orig.domain); // both from the MSGID line's zone match
    mb_close_msg(h);
    // The stored addresses, before the control lines are read.
    mb_init_msg(area, h);
    ASSERT_EQ(mb_open_msg(h, locs[1]), 0);
    EXPECT_EQ(h.header.orig.point, 7);
    EXPECT_EQ(h.header.dest.zone, 3);
    mb_close_msg(h);
}

// The listing of an index in ascending order (its records turned into the
// locators where they lie) and of one listing a frame twice (a killed
// run's index end): each frame once, numbered from 1, the cursor on the
// last, and the list grows when a locator is added.
TEST_F(SquishArea, ListsEveryFrameOnceNumberedInIndexOrder) {
    put(base_of(3));
    const std::string sqi = files.sqi;
    struct Case {
        const char* what;
        std::string index;
        uint32_t counted; // the base header's message count
        std::vector<int> frames;
        std::vector<uint32_t> umsgids;
    } cases[] = {
        {"ascending", sqi, 3, {0, 1, 2}, {1, 2, 3}},
        {"listed twice", sqi + sqi.substr(0, 12), 4, {0, 1, 2}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string sqd = files.sqd;
        le_bytes::put32(sqd, 4, c.counted);
        write_file(base + ".sqd", sqd);
        write_file(base + ".sqi", c.index);
        open();
        std::vector<MsgLocator> locs = list();
        ASSERT_EQ(locs.size(), c.frames.size());
        for (size_t i = 0; i < locs.size(); ++i) {
            EXPECT_EQ(locs[i].number, i + 1);
            EXPECT_EQ(locs[i].offset, files.msg_offsets[c.frames[i]]);
            EXPECT_EQ(locs[i].umsgid, c.umsgids[i]);
        }
        ASSERT_EQ(mb_list_area(area), 0);
        EXPECT_EQ(area.messages->cursor, list_count(area.messages) - 1);
        MsgLocator more{9, 9, 9};
        ASSERT_EQ(list_insert(area.messages, &more, LIST_END), 0);
        MsgLocator last;
        ASSERT_EQ(list_move(area.messages, &last, LIST_LAST), 0);
        EXPECT_EQ(last.offset, 9u);
        MsgHandle h;
        ASSERT_EQ(read(h, locs[2]), 0);
        EXPECT_EQ(std::string(h.header.subject), "Message 3");
        mb_close_msg(h);
        mb_close_area(area);
    }
}

TEST_F(SquishArea, LongControlInformationIsReadWithEveryLineWhole) {
    sqfix::Base b = base_of(1);
    std::string want;
    std::string ctrl;
    for (int i = 0; i < 30; ++i) {
        std::string line =
            "X-LINE" + std::to_string(i) + ": " + std::string(90 + 7 * i, 'a' + i % 26);
        ctrl += "\x01" + line;
        want += ctl(line);
    }
    b.frames[0].msg.ctrl = ctrl + std::string(1, '\0');
    ASSERT_GT(ctrl.size(), 2047u * 2);
    put(b);
    open();
    std::vector<MsgLocator> locs = list();
    ASSERT_EQ(locs.size(), 1u);
    MsgHandle h;
    ASSERT_EQ(read(h, locs[0]), 0);
    EXPECT_EQ(text_of(h), want + "Hello Bob\r" + std::string(1, '\0'));
    mb_close_msg(h);
    // Written back unchanged: not one line is cut.
    update([&] { EXPECT_EQ(mark_sent(locs[0]), 0); });
    sqfix::Seen s = check();
    ASSERT_EQ(s.msgs.size(), 1u);
    EXPECT_EQ(s.msgs[0].msg.ctrl, ctrl + std::string(1, '\0'));
}

TEST_F(SquishArea, RewriteThatFitsStaysInItsFrame) {
    sqfix::Base b = base_of(3, 40);
    b.frames[1].msg.ctrl = "\x01MSGID: 2:280/5@fidonet 1" + std::string(1, '\0');
    put(b);
    const std::string before = sqd();
    const std::string index_before = sqi();
    open();
    std::vector<MsgLocator> locs = list();
    update([&] { EXPECT_EQ(mark_sent(locs[1]), 0); });
    sqfix::Seen s = check();
    ASSERT_EQ(s.msgs.size(), 3u);
    EXPECT_EQ(s.msgs[1].offset, files.msg_offsets[1]);
    EXPECT_EQ(s.msgs[1].msg.attr, 0x0001u | 0x0100 | 0x0008 | sqfix::SCANNED);
    EXPECT_EQ(s.msgs[1].msg.ctrl, "\x01MSGID: 2:280/5@fidonet 1" + std::string(1, '\0'));
    EXPECT_EQ(sqi(), index_before);
    // Only the attribute of that message changed.
    std::string after = sqd();
    const size_t attr_at = files.msg_offsets[1] + 28;
    EXPECT_EQ(after.substr(0, attr_at), before.substr(0, attr_at));
    EXPECT_EQ(after.substr(attr_at + 4), before.substr(attr_at + 4));
}

TEST_F(SquishArea, RewriteThatGrowsMovesAndTheIndexFollows) {
    struct Case {
        const char* name;
        std::vector<uint32_t> free_rooms; // free frames after the messages
        int used;                         // which free frame takes it; -1 the end
    };
    // The rewrite adds a FLAGS line: the message needs 10 bytes more.
    const uint32_t need = 238 + 10 + 1 + 11; // header, FLAGS KFS and its NUL, text
    const Case cases[] = {
        {"no free frame: the end of the data", {}, -1},
        {"a free frame of exactly the length is not reused", {need}, -1},
        {"the first free frame strictly larger", {need - 5, need + 1, need + 50}, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_case_dir(n++);
        base = path("netmail");
        sqfix::Base b = base_of(3);
        for (uint32_t room : c.free_rooms)
            b.frames.push_back(Frame{true, {}, room});
        put(b);
        const std::string before = sqd();
        std::vector<MsgLocator> locs = reopened();
        ASSERT_EQ(locs.size(), 3u);
        update([&] { EXPECT_EQ(mark_sent(locs[1], MSG_KFS), 0); });
        sqfix::Seen s = check();
        ASSERT_EQ(s.msgs.size(), 3u);
        uint32_t want = c.used < 0 ? uint32_t(before.size()) : files.free_offsets[c.used];
        EXPECT_EQ(s.msgs[1].offset, want);
        EXPECT_EQ(s.msgs[1].msg.ctrl, "\x01"
                                      "FLAGS KFS" +
                                          std::string(1, '\0'));
        EXPECT_EQ(s.msgs[1].msg.subject, "Message 2");
        EXPECT_EQ(s.msgs[1].msg_length, need);
        // The old frame is the last free frame now.
        ASSERT_FALSE(s.frees.empty());
        EXPECT_EQ(s.frees.back().offset, files.msg_offsets[1]);
        EXPECT_EQ(s.frees.size(), c.free_rooms.size() + 1 - (c.used < 0 ? 0 : 1));
        EXPECT_EQ(s.index_umsgids, (std::vector<uint32_t>{1, 2, 3}));
        // The other messages' data is as it was.
        std::string after = sqd();
        for (int i : {0, 2}) {
            uint32_t off = files.msg_offsets[i];
            EXPECT_EQ(after.substr(off + 12, 28 - 12 + s.msgs[i].msg_length),
                      before.substr(off + 12, 28 - 12 + s.msgs[i].msg_length));
        }
        mb_close_area(area);
    }
}

TEST_F(SquishArea, KillingTheOnlyMessageLeavesItTheOnlyFreeFrame) {
    put(base_of(1));
    open();
    std::vector<MsgLocator> locs = list();
    ASSERT_EQ(locs.size(), 1u);
    update([&] { EXPECT_EQ(mb_delete_msg(area, locs[0]), 0); });
    sqfix::Seen s = check();
    EXPECT_TRUE(s.msgs.empty());
    ASSERT_EQ(s.frees.size(), 1u);
    EXPECT_EQ(s.frees[0].offset, 256u);
    std::string d = sqd();
    EXPECT_EQ(sqfix::get32(d, 104), 0u);
    EXPECT_EQ(sqfix::get32(d, 108), 0u);
    EXPECT_EQ(sqi(), "");
}

TEST_F(SquishArea, NewMessagesAreAppendedAndNumbered) {
    put(base_of(2));
    open();
    list();
    update([&] {
        EXPECT_EQ(write_new("plain"), 0);
        EXPECT_EQ(write_new("stamped", MSG_STAMP | MSG_ADDPID | MSG_PEND), 0);
    });
    sqfix::Seen s = check();
    ASSERT_EQ(s.msgs.size(), 4u);
    // Without control lines the control information is its NUL alone.
    EXPECT_EQ(s.msgs[2].ctrl_length, 1u);
    EXPECT_EQ(s.msgs[2].msg.ctrl, std::string(1, '\0'));
    EXPECT_EQ(s.msgs[2].msg.text, std::string(1, '\0'));
    EXPECT_EQ(s.msgs[2].msg.attr & sqfix::SCANNED, sqfix::SCANNED);
    EXPECT_EQ(s.msgs[2].msg.to, "SysOp");
    // A stamped message: MSGID and PID lines, no date text, still pending.
    EXPECT_EQ(s.msgs[3].msg.ctrl.rfind("\x01MSGID: 2:280/5 ", 0), 0u) << s.msgs[3].msg.ctrl;
    EXPECT_NE(s.msgs[3].msg.ctrl.find("\x01PID: Tote 1.10"), std::string::npos);
    EXPECT_EQ(s.msgs[3].msg.date, "");
    EXPECT_EQ(s.msgs[3].msg.attr & sqfix::SCANNED, 0u);
    EXPECT_EQ(s.index_umsgids, (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(s.next_umsgid, 5u);
}

TEST_F(SquishArea, PurgeKillsPastTheMessagesToSkip) {
    sqfix::Base b = base_of(10);
    b.max_msgs = 10;
    b.skip_msgs = 2;
    put(b);
    open();
    list();
    update([&] { EXPECT_EQ(write_new("eleventh"), 0); });
    sqfix::Seen s = check();
    EXPECT_EQ(s.num_msgs, 10u);
    EXPECT_EQ(s.index_umsgids, (std::vector<uint32_t>{1, 2, 4, 5, 6, 7, 8, 9, 10, 11}));
    ASSERT_EQ(s.frees.size(), 1u);
    EXPECT_EQ(s.frees[0].offset, files.msg_offsets[2]);
    // The message list lost it too.
    std::vector<uint32_t> listed;
    MsgLocator loc;
    for (int rc = list_move(area.messages, &loc, LIST_FIRST); rc == 0;
         rc = list_move(area.messages, &loc, LIST_NEXT))
        listed.push_back(loc.umsgid);
    EXPECT_EQ(listed, (std::vector<uint32_t>{1, 2, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(SquishArea, DeletingAMessageMissingFromTheIndexLeavesTheIndex) {
    put(base_of(2));
    const std::string index_before = sqi();
    open();
    std::vector<MsgLocator> locs = list();
    MsgLocator stray = locs[1];
    stray.umsgid = 999;
    update([&] { EXPECT_EQ(mb_delete_msg(area, stray), 0); });
    EXPECT_EQ(sqi(), index_before);
    std::string d = sqd();
    EXPECT_EQ(sqfix::get32(d, 4), 1u);
    EXPECT_EQ(sqfix::get32(d, 108), files.msg_offsets[0]);
    EXPECT_EQ(sqfix::get32(d, 112), files.msg_offsets[1]);
    EXPECT_EQ(sqfix::get16(d, files.msg_offsets[1] + 24), 1);
}

TEST_F(SquishArea, PathWithAnExtensionOpensTheDataFileButFindsNoIndex) {
    put(base_of(1));
    ASSERT_EQ(mb_open_area(area, (base + ".SQD").c_str()), 0);
    EXPECT_EQ(mb_list_area(area), -1);
    EXPECT_EQ(mb_begin_update(area), -3);
    mb_close_area(area);
    // A directory named like the data file is no base.
    std::filesystem::create_directories(path("dir.sqd"));
    MsgArea other{};
    other.kind = AREA_SQUISH;
    EXPECT_EQ(mb_open_area(other, path("dir").c_str()), 1);
}

TEST_F(SquishArea, LargerFrameHeaderOnDiskIsKept) {
    sqfix::Base b = base_of(2);
    b.frame_header_size = 40;
    put(b);
    open();
    std::vector<MsgLocator> locs = list();
    ASSERT_EQ(locs.size(), 2u);
    MsgHandle h;
    ASSERT_EQ(read(h, locs[0]), 0);
    EXPECT_EQ(std::string(h.header.subject), "Message 1");
    mb_close_msg(h);
    update([&] {
        EXPECT_EQ(mark_sent(locs[0], MSG_KFS), 0);
        EXPECT_EQ(write_new("new"), 0);
    });
    sqfix::Seen s = check();
    ASSERT_EQ(s.msgs.size(), 3u);
    // The moved message keeps its place in the chain.
    EXPECT_EQ(s.msgs[0].msg.subject, "Message 1");
    EXPECT_EQ(s.msgs[0].offset, files.msg_offsets[1] + 40 + 250);
    EXPECT_EQ(s.msgs[1].msg.subject, "Message 2");
    EXPECT_EQ(s.msgs[2].msg.subject, "new");
}

// ---- Broken bases ---------------------------------------------------------------

struct Fault {
    const char* name;
    void (*spoil)(sqfix::Files& f);
    int listed;                // messages listed, -1 when the listing fails
    std::vector<int> readable; // positions (0-based) that open and read
    int begin;                 // mb_begin_update
};

void set32(std::string& s, size_t at, uint32_t v) {
    sqfix::put32(s, at, v);
}

const Fault FAULTS[] = {
    {"wrong frame id",
     [](sqfix::Files& f) { set32(f.sqd, f.msg_offsets[1], 0x12345678); },
     3,
     {0, 2},
     0},
    {"frame length past the end of the file",
     [](sqfix::Files& f) { set32(f.sqd, f.msg_offsets[1] + 12, 100000); },
     3,
     {0, 2},
     0},
    {"frame length that wraps 32 bits",
     [](sqfix::Files& f) { set32(f.sqd, f.msg_offsets[2] + 12, 0xFFFFFFFF - 300); },
     3,
     {0, 1},
     0},
    {"message length past its frame",
     [](sqfix::Files& f) { set32(f.sqd, f.msg_offsets[0] + 16, 0xFFFFFFF0); },
     3,
     {1, 2},
     0},
    {"control length past the message",
     [](sqfix::Files& f) { set32(f.sqd, f.msg_offsets[0] + 20, 0xFFFFFFFF); },
     3,
     {1, 2},
     0},
    {"index record outside the file",
     [](sqfix::Files& f) { set32(f.sqi, 12, 0xFFFFFFF0); },
     3,
     {0, 2},
     0},
    {"message chain that loops",
     [](sqfix::Files& f) { set32(f.sqd, f.msg_offsets[2] + 4, f.msg_offsets[0]); },
     3,
     {0, 1, 2},
     0},
    {"free chain that loops",
     [](sqfix::Files& f) { set32(f.sqd, f.free_offsets[1] + 4, f.free_offsets[0]); },
     3,
     {0, 1, 2},
     0},
    {"last frame outside the file",
     [](sqfix::Files& f) { set32(f.sqd, 108, 0x7FFFFF00); },
     3,
     {0, 1, 2},
     0},
    {"free chain head outside the file",
     [](sqfix::Files& f) { set32(f.sqd, 112, 0xFFFFFFFF); },
     3,
     {0, 1, 2},
     0},
    {"index shorter than the count", [](sqfix::Files& f) { f.sqi.resize(20); }, 1, {0}, 0},
    {"count far beyond the index",
     [](sqfix::Files& f) { set32(f.sqd, 4, 0xFFFFFFFF); },
     3,
     {0, 1, 2},
     0},
    {"frame header size too small",
     [](sqfix::Files& f) { sqfix::put16(f.sqd, 130, 4); },
     -1,
     {},
     -2},
    {"truncated base header", [](sqfix::Files& f) { f.sqd.resize(200); }, -1, {}, -2},
};

TEST_F(SquishArea, BrokenBasesFailWhereTheyAreBrokenAndChangeNothing) {
    int n = 0;
    for (const Fault& fault : FAULTS) {
        SCOPED_TRACE(fault.name);
        use_case_dir(n++);
        base = path("netmail");
        sqfix::Base b = base_of(3, 8);
        b.frames.push_back(Frame{true, {}, 20});
        b.frames.push_back(Frame{true, {}, 30});
        sqfix::Files f = sqfix::build(b);
        fault.spoil(f);
        files = f;
        write_file(base + ".sqd", f.sqd);
        write_file(base + ".sqi", f.sqi);
        std::vector<MsgLocator> locs = reopened();
        if (fault.listed < 0) {
            EXPECT_EQ(mb_list_area(area), -1);
        } else {
            EXPECT_EQ(locs.size(), size_t(fault.listed));
        }
        std::vector<int> readable;
        for (size_t i = 0; i < locs.size(); ++i) {
            MsgHandle h;
            if (read(h, locs[i]) == 0) readable.push_back(int(i));
            mb_close_msg(h);
        }
        EXPECT_EQ(readable, fault.readable);
        EXPECT_EQ(mb_begin_update(area), fault.begin);
        if (fault.begin == 0) {
            // Every change either goes through or leaves the base as it was.
            for (const MsgLocator& loc : locs) {
                std::string d = sqd();
                int16_t rc = mark_sent(loc, MSG_KFS);
                if (rc != 0) {
                    EXPECT_EQ(sqd(), d) << "rewrite " << loc.number;
                }
                d = sqd();
                if (mb_delete_msg(area, loc) != 0) {
                    EXPECT_EQ(sqd(), d) << "kill " << loc.number;
                }
            }
            std::string d = sqd();
            if (write_new("new") != 0) {
                EXPECT_EQ(sqd(), d) << "new message";
            }
            mb_save_index(area);
            mb_end_update(area);
        }
        mb_close_area(area);
    }
}

TEST_F(SquishArea, BrokenBaseThatNothingCanChangeStaysByteForByte) {
    // A loop in the free chain and a wrong id on the frame before the last:
    // no kill, no move and no new message can go through.
    sqfix::Base b = base_of(3);
    b.frames.push_back(Frame{true, {}, 5});
    b.frames.push_back(Frame{true, {}, 6});
    sqfix::Files f = sqfix::build(b);
    set32(f.sqd, f.free_offsets[1] + 4, f.free_offsets[0]);
    set32(f.sqd, f.msg_offsets[1], 0);
    write_file(base + ".sqd", f.sqd);
    write_file(base + ".sqi", f.sqi);
    open();
    std::vector<MsgLocator> locs = list();
    ASSERT_EQ(locs.size(), 3u);
    update([&] {
        EXPECT_NE(mark_sent(locs[0], MSG_KFS | MSG_TFS | MSG_CFM), 0); // must move
        EXPECT_NE(mb_delete_msg(area, locs[1]), 0);
        EXPECT_NE(mb_delete_msg(area, locs[2]), 0);
        EXPECT_NE(write_new("new"), 0);
    });
    EXPECT_EQ(sqd(), f.sqd);
    EXPECT_EQ(sqi(), f.sqi);
}

// ---- Locks -------------------------------------------------------------------

uint32_t fake_now = 0;
int sleeps = 0;
uint32_t fake_tick() {
    return fake_now;
}
void fake_sleep(uint32_t ms) {
    ++sleeps;
    fake_now += ms / 10;
}

TEST_F(SquishArea, BaseHeldByAnotherProgramFailsTheUpdateAfterTheWait) {
    put(base_of(1));
    open();
    list();
    int fd = ::open((base + ".sqd").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
    sys_set_monotonic(fake_tick);
    sys_set_sleep(fake_sleep);
    sleeps = 0;
    EXPECT_EQ(mb_begin_update(area), -2);
    sys_set_monotonic(nullptr);
    sys_set_sleep(nullptr);
    EXPECT_GT(sleeps, 80);
    ::close(fd);
    // Nothing was left held: the next update begins at once.
    EXPECT_EQ(mb_begin_update(area), 0);
    EXPECT_EQ(mb_end_update(area), 0);
}

TEST_F(SquishArea, UnreadableBaseHeaderGivesTheLockBack) {
    put(base_of(1));
    open();
    list();
    std::string d = sqd();
    d.resize(100);
    write_file(base + ".sqd", d);
    EXPECT_EQ(mb_begin_update(area), -2);
    int fd = ::open((base + ".sqd").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_len = 1;
    EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
    ::close(fd);
}

TEST_F(SquishArea, ReadAheadReadsEveryMessageAsTheFileDoes) {
    struct Case {
        const char* name;
        sqfix::Base base;
        void (*spoil)(sqfix::Files& f);
    };
    std::vector<Case> cases;
    {
        // Many messages, listed in another order than the file's: the reads
        // jump back and forth.
        sqfix::Base b = base_of(300, 5);
        for (int i = 0; i < 300; i += 7)
            b.frames[size_t(i)].msg.ctrl =
                "\x01INTL 3:" + std::to_string(i) + "/1 2:280/5\x01" + std::string(1, '\0');
        cases.push_back({"many messages, index reversed", b, [](sqfix::Files& f) {
                             std::string r;
                             for (size_t at = f.sqi.size(); at >= 12; at -= 12)
                                 r += f.sqi.substr(at - 12, 12);
                             f.sqi = r;
                         }});
    }
    {
        // A message larger than any block between small ones, and a larger
        // frame header on disk.
        sqfix::Base b = base_of(3);
        b.frames[1].msg.text = std::string(300000, 'y') + "\r" + std::string(1, '\0');
        b.frame_header_size = 28 + 100;
        cases.push_back({"message larger than a block", b, [](sqfix::Files&) {}});
    }
    {
        // Texts the clean-up changes, larger and smaller in turn: tabs that
        // make a text grow past what was read, soft returns, LF line ends,
        // bytes dropped, control lines in the text, no text at all.
        const std::string texts[] = {
            "Short\r",
            std::string(3000, '\t') + "tabs\r",
            "soft\x8d returns\x8d\r",
            "lf\nline\nends\n",
            "dropped\x1a\x02 bytes\r",
            "body\r\x01TOPT 7\r\x01INTL 1:2/3 2:280/5\r",
            "",
            "x\r",
        };
        sqfix::Base b;
        for (const std::string& t : texts)
            b.frames.push_back(Frame{false, message("Text", t), 0});
        b.frames[1].msg.ctrl = "\x01INTL 3:4/5 2:280/5\x01TOPT 2" + std::string(1, '\0');
        cases.push_back({"texts the clean-up changes", b, [](sqfix::Files&) {}});
    }
    {
        // The last message cut short by the end of the file.
        sqfix::Base b = base_of(40);
        cases.push_back(
            {"last frame cut", b, [](sqfix::Files& f) { f.sqd.resize(f.sqd.size() - 3); }});
    }
    for (const Fault& fault : FAULTS) {
        sqfix::Base b = base_of(3, 8);
        b.frames.push_back(Frame{true, {}, 20});
        b.frames.push_back(Frame{true, {}, 30});
        cases.push_back({fault.name, b, fault.spoil});
    }
    int n = 0;
    int passed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_case_dir(n++);
        base = path("netmail");
        sqfix::Files f = sqfix::build(c.base);
        c.spoil(f);
        write_file(base + ".sqd", f.sqd);
        write_file(base + ".sqi", f.sqi);
        std::vector<MsgLocator> locs = reopened();
        std::vector<std::string> plain = read_all(area, locs);
        mb_read_ahead(area, 1);
        std::vector<std::string> ahead = read_all(area, locs);
        // And again from the blocks already read.
        std::vector<std::string> again = read_all(area, locs);
        passed += check_first_look(area, locs,
                                   {{2, 280, 1, 0, NO_DOMAIN},
                                    {3, 4, 5, 0, NO_DOMAIN},
                                    {3, 4, 5, 2, NO_DOMAIN},
                                    {1, 2, 3, 7, NO_DOMAIN}});
        // Through one handle and one lent buffer, twice: the buffer grows
        // and is used again.
        MsgTextBuffer lent;
        std::vector<std::string> lent_once = read_all(area, locs, &lent);
        std::vector<std::string> lent_twice = read_all(area, locs, &lent);
        mb_free_text_buffer(lent);
        mb_read_ahead(area, 0);
        EXPECT_EQ(ahead, plain);
        EXPECT_EQ(again, plain);
        EXPECT_EQ(lent_once, plain);
        EXPECT_EQ(lent_twice, plain);
        EXPECT_EQ(read_all(area, locs), plain);
        EXPECT_EQ(sqd(), f.sqd);
        mb_close_area(area);
    }
    // The first look passed most messages over for some node.
    EXPECT_GT(passed, 300);
}

TEST_F(SquishArea, ReadAheadTakesAFrameFromTheFileWhenItsBlockShowsItUnsound) {
    sqfix::Base b = base_of(3);
    put(b);
    open();
    std::vector<MsgLocator> locs = list();
    ASSERT_EQ(locs.size(), 3u);
    // The block read for the first message shows the second one half
    // written; by the time the scan gets to it the writer is done.
    std::string half = files.sqd;
    set32(half, files.msg_offsets[1], 0);
    write_file(base + ".sqd", half);
    mb_read_ahead(area, 1);
    std::vector<std::string> first = read_all(area, {locs[0]});
    write_file(base + ".sqd", files.sqd);
    std::vector<std::string> rest = read_all(area, {locs[1], locs[2]});
    mb_read_ahead(area, 0);
    EXPECT_EQ(first, read_all(area, {locs[0]}));
    EXPECT_EQ(rest, read_all(area, {locs[1], locs[2]}));
    EXPECT_EQ(rest[0].substr(0, 4), "0 0 ");
}

// A data file cut after the read-ahead read a block: a frame that reaches
// past the block is checked against the file as it is now, and one that no
// longer lies in it whole is refused as the reads from the file refuse it.
TEST_F(SquishArea, ReadAheadRefusesAFrameTheFileNoLongerHoldsPastItsBlock) {
    sqfix::Base b = base_of(40, 20);
    put(b);
    const uint32_t block_end = files.msg_offsets[0] + MB_WINDOW_MIN;
    size_t across = 0; // the first frame reaching past the first block
    while (across + 1 < files.msg_offsets.size() && files.msg_offsets[across + 1] < block_end)
        ++across;
    ASSERT_LT(across + 2, files.msg_offsets.size());
    const uint32_t from = files.msg_offsets[across];
    const uint32_t to = files.msg_offsets[across + 1];
    ASSERT_GT(to, block_end);
    for (uint32_t cut : {to - 1, to - 20, block_end + 1, to, files.msg_offsets[across + 2] - 5}) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of the frame at " + std::to_string(from));
        put(b);
        std::vector<MsgLocator> locs = reopened();
        ASSERT_EQ(locs.size(), 40u);
        mb_read_ahead(area, 1);
        std::vector<std::string> first = read_all(area, {locs[0]});
        write_file(base + ".sqd", files.sqd.substr(0, cut));
        const std::vector<MsgLocator> rest(locs.begin() + long(across), locs.end());
        std::vector<std::string> ahead = read_all(area, rest);
        mb_read_ahead(area, 0);
        EXPECT_EQ(first, read_all(area, {locs[0]}));
        EXPECT_EQ(ahead, read_all(area, rest));
        EXPECT_EQ(ahead[0].substr(0, 4) == "0 0 ", cut >= to);
        mb_close_area(area);
    }
}

// A message opened to be written again is read in one block, and only the
// bytes that differ are written back: the base must come out byte for byte
// as the whole rewrite of the message leaves it, whatever the rewrite
// changes and whatever another program did to the base since the listing.
TEST_F(SquishArea, MarkFromOneBlockLeavesTheBaseAsTheWholeRewrite) {
    using Edit = std::function<void(std::string & sqd, const sqfix::Files& files)>;
    struct Case {
        const char* name;
        sqfix::Base base;
        uint32_t status = 0;        // status bits the marks add
        Edit before_list = nullptr; // the base as written
        Edit after_list = nullptr;  // another program, between listing and update
        bool new_between = false;   // a new message written between the marks
        Edit in_update = nullptr;   // another program, under the base lock
    };
    auto with = [](sqfix::Base b, const std::function<void(sqfix::Base&)>& f) {
        f(b);
        return b;
    };
    const Case cases[] = {
        {"the attributes alone", base_of(3)},
        {"already sent and exported: nothing changes", with(base_of(3),
                                                            [](sqfix::Base& b) {
                                                                for (Frame& f : b.frames)
                                                                    f.msg.attr |=
                                                                        0x0008 | sqfix::SCANNED;
                                                            })},
        {"a control line added in the frame's room", base_of(3, 40), MSG_KFS},
        {"a control line added without room: the message moves", base_of(3), MSG_KFS},
        {"control lines the rewrite drops and writes anew",
         with(base_of(3, 8),
              [](sqfix::Base& b) {
                  for (Frame& f : b.frames)
                      f.msg.ctrl = "\x01"
                                   "FLAGS DIR\x01INTL 2:280/1 2:280/5\x01TOPT 3\x01MSGID: x" +
                                   std::string(1, '\0');
              })},
        {"a larger frame header with bytes in its padding",
         with(base_of(3), [](sqfix::Base& b) { b.frame_header_size = 40; }), 0,
         [](std::string& sqd, const sqfix::Files& files) {
             for (uint32_t off : files.msg_offsets)
                 sqd.replace(off + 28, 12, "padding byte");
         }},
        {"a text longer than the first block",
         with(base_of(3),
              [](sqfix::Base& b) {
                  b.frames[1].msg.text = std::string(9000, 'x') + "\r" + std::string(1, '\0');
              })},
        {"a text longer than the largest block",
         with(base_of(3),
              [](sqfix::Base& b) {
                  b.frames[1].msg.text = std::string(300000, 'y') + "\r" + std::string(1, '\0');
              })},
        {"a message freed by another program since the listing", base_of(3), 0, nullptr,
         [](std::string& sqd, const sqfix::Files& files) {
             sqfix::put16(sqd, files.msg_offsets[1] + 24, 1);
         }},
        {"a message changed in place by another program since the listing", base_of(3), 0, nullptr,
         [](std::string& sqd, const sqfix::Files& files) {
             sqd.replace(files.msg_offsets[1] + 28 + 4, 5, "Other");
             sqfix::put32(sqd, files.msg_offsets[1] + 28, 0x0001 | 0x0004);
         }},
        {"a frame that runs past the file since the listing", base_of(3), 0, nullptr,
         [](std::string& sqd, const sqfix::Files& files) {
             sqfix::put32(sqd, files.msg_offsets[2] + 12, 0x100000);
             sqfix::put32(sqd, files.msg_offsets[2] + 16, 0x100000);
         }},
        {"a new message written between the marks", base_of(3, 40), MSG_KFS, nullptr, nullptr,
         true},
        {"a frame made shorter by another program under the base lock", base_of(3, 40), 0, nullptr,
         nullptr, false,
         [](std::string& sqd, const sqfix::Files& files) {
             const uint32_t at = files.msg_offsets[1] + 12;
             sqfix::put32(sqd, at, sqfix::get32(sqd, at) - 8);
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string result[2], index[2];
        std::vector<int16_t> codes[2];
        for (int way = 0; way < 2; ++way) {
            use_case_dir(n++);
            base = path("netmail");
            files = sqfix::build(c.base);
            if (c.before_list) c.before_list(files.sqd, files);
            write_file(base + ".sqd", files.sqd);
            write_file(base + ".sqi", files.sqi);
            std::vector<MsgLocator> locs = reopened();
            ASSERT_EQ(locs.size(), 3u);
            if (c.after_list) {
                std::string sqd_now = sqd();
                c.after_list(sqd_now, files);
                write_file(base + ".sqd", sqd_now);
            }
            update([&] {
                if (c.in_update) {
                    std::string sqd_now = sqd();
                    c.in_update(sqd_now, files);
                    write_file(base + ".sqd", sqd_now);
                }
                for (size_t i = 0; i < locs.size(); ++i) {
                    if (c.new_between && i == 1) {
                        EXPECT_EQ(write_new("New", MSG_KFS), 0);
                    }
                    codes[way].push_back(way == 0 ? mark_sent(locs[i], c.status)
                                                  : mark_rewritten(locs[i], c.status));
                }
            });
            mb_close_area(area);
            result[way] = sqd();
            index[way] = sqi();
        }
        EXPECT_EQ(codes[1], codes[0]);
        EXPECT_TRUE(result[1] == result[0]) << "the data files differ";
        EXPECT_EQ(index[1], index[0]);
    }
}

// A message opened to be written again under the base lock has its frame
// locked before it is read: another program cannot lock any of it until the
// mark is written or the handle closed without it.
TEST_F(SquishArea, FrameOfAMessageOpenedToRewriteIsLockedUntilWrittenOrClosed) {
    put(base_of(3));
    open();
    std::vector<MsgLocator> locs = list();
    ASSERT_EQ(locs.size(), 3u);
    const off_t last = files.msg_offsets[1] + 238; // the lock's range: the frame length
    update([&] {
        MsgHandle h;
        mb_init_msg(area, h);
        ASSERT_EQ(mb_open_to_rewrite(h, locs[1]), 0);
        EXPECT_FALSE(LockHolder(base + ".sqd", files.msg_offsets[1], 1).locked());
        EXPECT_FALSE(LockHolder(base + ".sqd", last, 1).locked());
        // The frames around it are free to lock.
        EXPECT_TRUE(LockHolder(base + ".sqd", files.msg_offsets[2], 1).locked());
        mb_close_msg(h);
        EXPECT_TRUE(LockHolder(base + ".sqd", files.msg_offsets[1], 1).locked());

        mb_init_msg(area, h);
        ASSERT_EQ(mb_open_to_rewrite(h, locs[1]), 0);
        mb_read_header(h);
        h.header.attr |= ATTR_SENT;
        EXPECT_EQ(mb_write_msg(h, own, 1), 0);
        EXPECT_TRUE(LockHolder(base + ".sqd", files.msg_offsets[1], 1).locked());
        mb_close_msg(h);
    });
    EXPECT_EQ(check().msgs.size(), 3u);
}

// A frame another program holds fails its mark after one wait, the base
// unchanged; once it is let go, the mark goes through.
TEST_F(SquishArea, MarkOfAFrameHeldByAnotherProgramFailsAfterOneWait) {
    put(base_of(3));
    open();
    std::vector<MsgLocator> locs = list();
    ASSERT_EQ(locs.size(), 3u);
    const std::string before = sqd();
    update([&] {
        LockHolder holder(base + ".sqd", files.msg_offsets[1] + 40, 1);
        ASSERT_TRUE(holder.locked());
        sys_set_monotonic(fake_tick);
        sys_set_sleep(fake_sleep);
        sleeps = 0;
        const uint32_t start = fake_now;
        EXPECT_NE(mark_rewritten(locs[1]), 0);
        const uint32_t waited = fake_now - start;
        sys_set_monotonic(nullptr);
        sys_set_sleep(nullptr);
        EXPECT_GE(waited, MB_WAIT_TICKS);
        EXPECT_LT(waited, 2 * MB_WAIT_TICKS);
        EXPECT_EQ(sqd(), before);
        holder.release();
        EXPECT_EQ(mark_rewritten(locs[1]), 0);
    });
    MsgHandle h;
    ASSERT_EQ(read(h, locs[1]), 0);
    EXPECT_TRUE(h.header.attr & ATTR_SENT);
    mb_close_msg(h);
    EXPECT_EQ(check().msgs.size(), 3u);
}

// A kill finds its message's index record by UMSGID whatever their order
// (by halves only where they rise strictly): the record goes, the others
// stay in their order.
TEST_F(SquishArea, KillFindsItsIndexRecordInEveryUmsgidOrder) {
    std::vector<std::vector<uint32_t>> orders = {
        {1, 2, 3, 4}, {4, 3, 2, 1}, {1, 3, 2, 4}, {1, 2, 4, 3}, {2, 1, 3, 4},
    };
    // Longer indexes, rising but for one pair of neighbours, wherever it is.
    const std::vector<uint32_t> rising = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    orders.push_back(rising);
    for (size_t i = 0; i + 1 < rising.size(); ++i) {
        std::vector<uint32_t> order = rising;
        std::swap(order[i], order[i + 1]);
        orders.push_back(order);
    }
    int n = 0;
    for (const std::vector<uint32_t>& order : orders) {
        for (size_t kill = 0; kill < order.size(); ++kill) {
            ::testing::Message shown;
            for (uint32_t u : order)
                shown << u << ' ';
            SCOPED_TRACE(shown << "record " << kill);
            use_case_dir(n++);
            base = path("netmail");
            sqfix::Base b = base_of(static_cast<int>(order.size()));
            for (size_t i = 0; i < order.size(); ++i)
                b.frames[i].msg.umsgid = order[i];
            put(b);
            std::vector<MsgLocator> locs = reopened();
            ASSERT_EQ(locs.size(), order.size());
            MsgLocator target;
            for (const MsgLocator& loc : locs)
                if (loc.umsgid == order[kill]) target = loc;
            ASSERT_EQ(target.umsgid, order[kill]);
            update([&] { EXPECT_EQ(mb_delete_msg(area, target), 0); });
            mb_close_area(area);
            std::vector<uint32_t> left = order;
            left.erase(left.begin() + static_cast<std::ptrdiff_t>(kill));
            EXPECT_EQ(check().index_umsgids, left);
        }
    }
}

// ---- The frame as written, against the split it was first written with ----

// The control information and the stored text of a text of tl bytes, as the
// first writer of frames split them: the leading control lines, each up to
// its CR or a NUL, without the CR, one NUL after them; the rest as it is.
std::pair<std::string, std::string> split_as_before(const char* text, uint32_t tl) {
    std::string ctrl;
    uint32_t pos = 0;
    while (pos < tl && text[pos] == '\x01') {
        uint32_t end = pos;
        while (end < tl && text[end] != '\r' && text[end] != 0)
            ++end;
        ctrl.append(text + pos, end - pos);
        pos = end < tl && text[end] == '\r' ? end + 1 : end;
    }
    ctrl += '\0';
    return {ctrl, tl ? std::string(text + pos, tl - pos) : std::string(1, '\0')};
}

// A text of random pieces: control lines long and short (cut by a NUL, an
// LF, or the end), plain lines, lone CRs, NULs, LFs, tabs, soft returns and
// high bytes.
std::string random_text(std::mt19937& random) {
    static const char* const pieces[] = {"\x01MSGID: 2:280/5 1234abcd\r",
                                         "\x01PID: x\r",
                                         "\x01",
                                         "\x01\r",
                                         "\r",
                                         "\n",
                                         "\t",
                                         "\x8d",
                                         "\xe9t\xe9",
                                         "Hello Bob",
                                         "a b c d e f g h i j k l m n o p",
                                         "\x01INTL 2:280/1 2:280/5\r"};
    std::string text;
    const int count = static_cast<int>(random() % 14);
    for (int i = 0; i < count; ++i) {
        const uint32_t pick = random() % (sizeof pieces / sizeof pieces[0] + 2);
        if (pick == sizeof pieces / sizeof pieces[0])
            text += std::string(1, '\0');
        else if (pick > sizeof pieces / sizeof pieces[0])
            text += "\x01" + std::string(random() % 90, 'k') + (random() % 2 ? "\r" : "");
        else
            text += pieces[pick];
    }
    return text;
}

// What the frame at `offset` holds after its message header.
std::string frame_body(const std::string& sqd, const sqfix::FrameSeen& f, uint16_t fhs) {
    return sqd.substr(size_t(f.offset) + fhs + 238, f.msg_length - 238);
}

TEST_F(SquishArea, FramesHoldTheTextSplitAsBeforeInNewMessagesAndRewritesInPlace) {
    std::mt19937 random(20261226);
    for (const uint16_t fhs : {uint16_t{28}, uint16_t{44}}) {
        for (int round = 0; round < 30; ++round) {
            SCOPED_TRACE("frame header " + std::to_string(fhs) + ", round " +
                         std::to_string(round));
            mb_close_area(area);
            area = MsgArea{};
            area.kind = AREA_SQUISH;
            sqfix::Base b = base_of(1, 400);
            b.frame_header_size = fhs;
            b.frames[0].msg.text.clear();
            for (uint32_t i = random() % 150; i > 0; --i)
                b.frames[0].msg.text += i % 37 == 0 ? '\r' : static_cast<char>('a' + i % 26);
            b.frames[0].msg.text += std::string(1, '\0');
            put(b);
            open();
            list();
            // A new message with a random text: what the write left in the
            // handle is what the frame must hold, split as before.
            std::pair<std::string, std::string> expected;
            update([&] {
                MsgHandle h;
                mb_init_msg(area, h);
                ASSERT_EQ(mb_create_msg(h), 0);
                std::snprintf(h.header.subject, sizeof h.header.subject, "random");
                h.header.status = random() % 2 ? MSG_NET : 0;
                h.header.orig = own;
                h.header.dest = NodeAddress{2, 280, 1, 0, NO_DOMAIN};
                const std::string text = random_text(random);
                const bool with_nul = random() % 4 != 0;
                if (!text.empty() || with_nul) {
                    h.header.textLength = static_cast<uint32_t>(text.size() + (with_nul ? 1 : 0));
                    h.header.text = text_alloc(h.header.textLength);
                    std::memcpy(h.header.text, text.data(), text.size());
                    if (with_nul) h.header.text[text.size()] = 0;
                }
                ASSERT_EQ(mb_write_msg(h, own, 0), 0);
                expected = split_as_before(h.header.text, h.header.text ? h.header.textLength : 0);
                mb_close_msg(h);
            });
            std::string data = sqd();
            sqfix::Seen s = check();
            ASSERT_EQ(s.msgs.size(), 2u);
            EXPECT_EQ(s.msgs[1].ctrl_length, expected.first.size());
            EXPECT_EQ(frame_body(data, s.msgs[1], fhs), expected.first + expected.second);
            for (uint16_t i = 28; i < fhs; ++i)
                EXPECT_EQ(data[s.msgs[1].offset + i], '\0') << i;

            // The first message rewritten in place with bytes of its text
            // changed at random places: only the bytes that differ are
            // written, and the frame must hold the whole new text.
            mb_close_area(area);
            std::vector<MsgLocator> locs = reopened();
            ASSERT_EQ(locs.size(), 2u);
            update([&] {
                MsgHandle h;
                mb_init_msg(area, h);
                ASSERT_EQ(mb_open_to_rewrite(h, locs[0]), 0);
                mb_read_header(h);
                h.header.status &= ~MSG_NET; // the text goes back as it is
                const uint32_t n = h.header.textLength;
                for (int k = static_cast<int>(random() % 3); k > 0 && n > 1; --k)
                    h.header.text[random() % (n - 1)] = static_cast<char>('A' + random() % 26);
                ASSERT_EQ(mb_write_msg(h, own, 1), 0);
                expected = split_as_before(h.header.text, h.header.textLength);
                mb_close_msg(h);
            });
            data = sqd();
            s = check();
            ASSERT_EQ(s.msgs.size(), 2u);
            EXPECT_EQ(s.msgs[0].offset, files.msg_offsets[0]);
            EXPECT_EQ(frame_body(data, s.msgs[0], fhs), expected.first + expected.second);
        }
    }
}

} // namespace
