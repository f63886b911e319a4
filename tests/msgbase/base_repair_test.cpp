// A Squish or Hudson base that a writer killed in the middle of its changes
// left behind (frames or header records written, the base header, counters
// and indexes not yet): the next update brings it in line under the base
// lock, keeping every message once; a sound base is not written at all.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "container/record_list.h"
#include "e2e/e2e_util.h"
#include "hudson_base.h"
#include "msgbase/msgbase.h"
#include "msgbase/squish_fixture.h"
#include "settle.h"
#include "sys/file.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using e2e::read_file;
using e2e::write_file;

constexpr uint8_t BOARD = 5;

class BaseRepair : public TempDirTest {
  protected:
    BaseRepair() : TempDirTest("tote-repair") {}

    std::string path(const std::string& rel) const { return (temp_.root() / rel).string(); }

    // Opens the Hudson base in `dir` into `a` and lets an update begin and
    // end without a change: what the check under the lock mends is all it
    // writes.
    void open_and_check(MsgArea& a, const std::string& dir) {
        a = MsgArea{};
        a.kind = AREA_HUDSON;
        a.board = BOARD;
        ASSERT_EQ(mb_open_area(a, dir.c_str()), 0);
        ASSERT_EQ(mb_begin_update(a), 0);
        mb_abandon_update(a);
    }

    // Opens the area at `base`, writes (or deletes) as a killed writer
    // would: the change is made, but neither the index nor the base header
    // is saved, and the lock goes with the process.
    void killed_change(MsgArea& a, const std::string& subject, const MsgLocator* kill) {
        ASSERT_EQ(mb_begin_update(a), 0);
        if (kill) {
            EXPECT_EQ(mb_delete_msg(a, *kill), 0);
        } else {
            MsgHandle h;
            mb_init_msg(a, h);
            ASSERT_EQ(mb_create_msg(h), 0);
            std::snprintf(h.header.subject, sizeof h.header.subject, "%s", subject.c_str());
            std::snprintf(h.header.toName, sizeof h.header.toName, "Sysop");
            NodeAddress own{2, 280, 5, 0, NO_DOMAIN};
            h.header.orig = own;
            h.header.dest = own;
            EXPECT_EQ(mb_write_msg(h, own, 0), 0);
            mb_close_msg(h);
        }
        mb_abandon_update(a);
    }

    // Subjects of the messages listed, in order.
    std::vector<std::string> listed(MsgArea& a) {
        std::vector<std::string> out;
        EXPECT_EQ(mb_list_area(a), 0);
        MsgLocator loc;
        for (int how = LIST_FIRST; list_move(a.messages, &loc, how) == 0; how = LIST_NEXT) {
            MsgHandle h;
            mb_init_msg(a, h);
            if (mb_open_msg(h, loc) == 0) out.push_back(h.header.subject);
            mb_close_msg(h);
        }
        return out;
    }

    // The counters, the index and the to-index of a Hudson base as wanted.
    static void expect_indexes(const hudson::Base& got, const hudson::Base& want) {
        EXPECT_EQ(got.info, want.info);
        EXPECT_EQ(got.idx, want.idx);
        EXPECT_EQ(got.toidx, want.toidx);
    }

    // Every file of a Hudson base as wanted.
    static void expect_same_base(const hudson::Base& got, const hudson::Base& want) {
        expect_indexes(got, want);
        EXPECT_EQ(got.hdr, want.hdr);
        EXPECT_EQ(got.txt, want.txt);
    }

    // Waits until the files of the Hudson base in dir were last changed
    // before the clock's present tick, so that versions taken from now on
    // prove any later change (the clock's ticks are a few milliseconds).
    static bool settle(const std::string& dir) {
        for (const char* name :
             {"MSGINFO.BBS", "MSGIDX.BBS", "MSGHDR.BBS", "MSGTXT.BBS", "MSGTOIDX.BBS"})
            if (!settle_file(dir + "/" + name)) return false;
        return true;
    }

    // Opens the Hudson base in dir into `a` and scans it as a Dynamic run
    // does: listed, every message given a first look through the read-ahead.
    static void open_and_scan(MsgArea& a, const std::string& dir) {
        a = MsgArea{};
        a.kind = AREA_HUDSON;
        a.board = BOARD;
        ASSERT_EQ(mb_open_area(a, dir.c_str()), 0);
        ASSERT_EQ(mb_list_area(a), 0);
        const NodeAddress node{2, 280, 1, 0, NO_DOMAIN};
        mb_read_ahead(a, 1);
        MsgLocator loc;
        for (int how = LIST_FIRST; list_move(a.messages, &loc, how) == 0; how = LIST_NEXT)
            mb_may_be_for(a, loc, node);
        mb_read_ahead(a, 0);
    }

    // Lets an update of the open area begin and end without a change; the
    // passes the check under the lock made over the header records.
    static uint32_t check_passes(MsgArea& a) {
        const uint32_t before = a.hudson->headerPasses;
        EXPECT_EQ(mb_begin_update(a), 0);
        mb_abandon_update(a);
        return a.hudson->headerPasses - before;
    }

    // Bytes written over the file at offset, in place.
    static void overwrite(const std::string& file, size_t offset, const std::string& bytes) {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff(offset));
        f.write(bytes.data(), std::streamsize(bytes.size()));
        ASSERT_TRUE(f.good()) << file;
    }
};

// Messages of BOARD (every one when `other` is 0, else every other-th of
// board 1), To names numbered.
hudson::Base board_base(size_t count, size_t other = 0) {
    hudson::Base b;
    hudson::Hdr h;
    for (size_t i = 0; i < count; ++i) {
        h.board = other && i % other == other - 1 ? 1 : BOARD;
        h.to = "To " + std::to_string(i);
        h.dest_node = uint16_t(1 + i % 7);
        b.add(h, "text " + std::to_string(i) + "\r");
    }
    return b;
}

void set_attr(hudson::Base& b, size_t record, uint8_t bits) {
    b.hdr[record * hudson::HDR + 24] = char(uint8_t(b.hdr[record * hudson::HDR + 24]) | bits);
}

TEST_F(BaseRepair, SquishFramesAheadOfTheHeaderAndIndex) {
    sqfix::Base b;
    for (const char* s : {"one", "two", "three"}) {
        sqfix::Msg m;
        m.subject = s;
        b.frames.push_back(sqfix::Frame{false, m, 0});
    }
    sqfix::Files f = sqfix::build(b);
    const std::string base = path("netmail");
    write_file(base + ".sqd", f.sqd);
    write_file(base + ".sqi", f.sqi);

    MsgArea a{};
    a.kind = AREA_SQUISH;
    ASSERT_EQ(mb_open_area(a, base.c_str()), 0);
    // Sound: an update writes nothing.
    ASSERT_EQ(mb_begin_update(a), 0);
    mb_abandon_update(a);
    EXPECT_EQ(read_file(base + ".sqd"), f.sqd);
    EXPECT_EQ(read_file(base + ".sqi"), f.sqi);

    // A new message linked, the header and index left behind.
    killed_change(a, "four", nullptr);
    EXPECT_EQ(listed(a), (std::vector<std::string>{"one", "two", "three", "four"}));
    ASSERT_EQ(mb_begin_update(a), 0);
    mb_end_update(a);
    sqfix::Seen seen = sqfix::check(read_file(base + ".sqd"), read_file(base + ".sqi"));
    ASSERT_EQ(seen.msgs.size(), 4u);
    EXPECT_EQ(seen.msgs[3].msg.subject, "four");
    EXPECT_EQ(listed(a), (std::vector<std::string>{"one", "two", "three", "four"}));

    // The second message killed, the header and index left behind.
    ASSERT_EQ(mb_list_area(a), 0);
    MsgLocator second;
    list_move(a.messages, &second, LIST_FIRST);
    list_move(a.messages, &second, LIST_NEXT);
    killed_change(a, "", &second);
    ASSERT_EQ(mb_begin_update(a), 0);
    mb_end_update(a);
    seen = sqfix::check(read_file(base + ".sqd"), read_file(base + ".sqi"));
    std::vector<std::string> subjects;
    for (const auto& m : seen.msgs)
        subjects.push_back(m.msg.subject);
    EXPECT_EQ(subjects, (std::vector<std::string>{"one", "three", "four"}));
    EXPECT_EQ(seen.frees.size(), 1u);
    mb_close_area(a);
}

// Bases whose frames lie in chain order with one link, end or index record
// changed: the check leaves a sound one as it is and mends every other
// (what it decides must not depend on how the chains lie in the file).
TEST_F(BaseRepair, SquishChainsInFileOrderWithOneFault) {
    sqfix::Base b;
    for (const char* s : {"a", "free", "b", "free", "c"}) {
        sqfix::Frame fr;
        fr.free = std::string(s) == "free";
        fr.msg.subject = s;
        fr.room = fr.free ? 40 : 0;
        b.frames.push_back(fr);
    }
    const sqfix::Files f = sqfix::build(b);
    const uint32_t ma = f.msg_offsets[0], mb = f.msg_offsets[1], mc = f.msg_offsets[2];
    const uint32_t f1 = f.free_offsets[0], f2 = f.free_offsets[1];
    constexpr uint32_t NEXT = 4, PREV = 8;
    struct Case {
        const char* name;
        bool in_sqi; // the change is to the index, not the data file
        uint32_t at; // where a 32-bit value is written
        uint32_t value;
        bool sound;       // the base is left as it is
        uint32_t at2 = 0; // a second value written to the data file (0: none)
        uint32_t value2 = 0;
    };
    const Case cases[] = {
        {"unchanged", false, 4, 3, true},
        {"first message has a previous one", false, ma + PREV, mc, false},
        {"last message has a next one", false, mc + NEXT, ma, false},
        {"middle message links back past its neighbour", false, mb + PREV, 0, false},
        {"first message skips the middle one", false, ma + NEXT, mc, false},
        {"chain begins at the middle message", false, 104, mb, false},
        {"chain ends at the middle message", false, 108, mb, false},
        {"chain begins nowhere", false, 104, 0, false},
        {"two messages counted", false, 4, 2, false},
        {"index names the last frame second", true, 12, mc, false},
        {"index names a free frame", true, 24, f2, false},
        {"first free frame has a previous one", false, f1 + PREV, f2, false},
        {"last free frame has a next one", false, f2 + NEXT, f1, false},
        {"free chain ends at its first frame", false, 116, f1, false},
        {"free chain begins at a message", false, 112, ma, false},
        {"free chain begins nowhere", false, 112, 0, false},
        // An empty free chain is sound as such; the free frames off it are
        // not looked for then.
        {"free chain empty", false, 112, 0, true, 116, 0},
        {"no messages chained", false, 104, 0, false, 108, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sqd = f.sqd, sqi = f.sqi;
        sqfix::put32(c.in_sqi ? sqi : sqd, c.at, c.value);
        if (c.at2) sqfix::put32(sqd, c.at2, c.value2);
        const std::string base = path("netmail");
        write_file(base + ".sqd", sqd);
        write_file(base + ".sqi", sqi);
        MsgArea a{};
        a.kind = AREA_SQUISH;
        ASSERT_EQ(mb_open_area(a, base.c_str()), 0);
        ASSERT_EQ(mb_begin_update(a), 0);
        mb_abandon_update(a);
        mb_close_area(a);
        const bool same = read_file(base + ".sqd") == sqd && read_file(base + ".sqi") == sqi;
        EXPECT_EQ(same, c.sound);
        if (!c.sound) sqfix::check(read_file(base + ".sqd"), read_file(base + ".sqi"));
    }
}

TEST_F(BaseRepair, HudsonHeadersAheadOfTheCountersAndIndexes) {
    hudson::Base b;
    hudson::Hdr h;
    h.board = 1;
    b.add(h, "echo\r");
    h.board = BOARD;
    h.subject = "one";
    b.add(h, "one\r");
    h.subject = "two";
    b.add(h, "two\r");
    const std::string dir = path("hmb");
    fs::create_directories(dir);
    b.write(dir);
    const hudson::Base before = hudson::Base::read(dir);

    MsgArea a{};
    open_and_check(a, dir);
    hudson::Base same = hudson::Base::read(dir);
    expect_indexes(same, before);

    // A new message's text and header written, nothing else.
    killed_change(a, "three", nullptr);
    EXPECT_NE(hudson::check(dir), std::vector<std::string>{});
    EXPECT_EQ(listed(a), (std::vector<std::string>{"one", "two", "three"}));
    ASSERT_EQ(mb_begin_update(a), 0);
    mb_end_update(a);
    EXPECT_EQ(hudson::check(dir), std::vector<std::string>{});

    // A message deleted in its header only.
    ASSERT_EQ(mb_list_area(a), 0);
    MsgLocator first;
    list_move(a.messages, &first, LIST_FIRST);
    killed_change(a, "", &first);
    ASSERT_EQ(mb_begin_update(a), 0);
    mb_end_update(a);
    EXPECT_EQ(hudson::check(dir), std::vector<std::string>{});
    EXPECT_EQ(listed(a), (std::vector<std::string>{"two", "three"}));
    mb_close_area(a);
}

// Every kind of leftover at once, in the middle of the base and at its end:
// the repair changes exactly the records that lag behind the headers, and a
// base whose index is out of step in the middle is not touched at all.
TEST_F(BaseRepair, HudsonLeftoversEverywhereAreMendedRecordByRecord) {
    hudson::Base b;
    hudson::Hdr h;
    h.board = BOARD;
    for (int i = 0; i < 8; ++i) {
        h.to = "To " + std::to_string(i);
        b.add(h, "text " + std::to_string(i) + "\r");
    }
    // Record 2 deleted in its header only (a killed delete).
    b.hdr[2 * hudson::HDR + 24] = char(uint8_t(b.hdr[2 * hudson::HDR + 24]) | hudson::M_DELETED);
    // Record 3 numbered -1, its index record too, its to-index record not.
    hudson::put16(b.hdr, 3 * hudson::HDR, 0xFFFF);
    hudson::put16(b.idx, 3 * hudson::IDX, 0xFFFF);
    // Record 4 deleted everywhere, its to-index record with bytes past the
    // string that stay.
    b.hdr[4 * hudson::HDR + 24] = char(uint8_t(b.hdr[4 * hudson::HDR + 24]) | hudson::M_DELETED);
    hudson::put16(b.idx, 4 * hudson::IDX, 0xFFFF);
    b.toidx.replace(4 * hudson::TOIDX, hudson::TOIDX,
                    hudson::pstring("* Deleted *", 35).replace(20, 3, "xyz"));
    // Records 6 and 7 written after the last counted one (7 then deleted):
    // neither the counters, the index nor the to-index show them.
    b.hdr[7 * hudson::HDR + 24] = char(uint8_t(b.hdr[7 * hudson::HDR + 24]) | hudson::M_DELETED);
    hudson::Base want = b;
    b.idx.resize(6 * hudson::IDX);
    b.toidx.resize(6 * hudson::TOIDX);
    // The counters of records 0 to 5 (3 no longer counted once numbered -1).
    hudson::put16(b.info, 2, 6);
    hudson::put16(b.info, 4, 5);
    hudson::put16(b.info, 6 + 2 * (BOARD - 1), 5);

    // What the repair makes of it: the index and to-index records of the
    // deleted ones marked, those past the ends added, numbers 7 and 8
    // counted.
    hudson::put16(want.info, 4, 7);
    hudson::put16(want.info, 6 + 2 * (BOARD - 1), 7);
    for (size_t r : {2, 7})
        hudson::put16(want.idx, r * hudson::IDX, 0xFFFF);
    for (size_t r : {2, 3, 7})
        want.toidx.replace(r * hudson::TOIDX, hudson::TOIDX, hudson::pstring("* Deleted *", 35));

    const std::string dir = path("hmb");
    fs::create_directories(dir);
    b.write(dir);
    MsgArea a{};
    open_and_check(a, dir);
    hudson::Base got = hudson::Base::read(dir);
    expect_indexes(got, want);
    EXPECT_EQ(got.hdr, b.hdr);
    EXPECT_EQ(got.txt, b.txt);
    EXPECT_EQ(hudson::check(dir), std::vector<std::string>{});
    mb_close_area(a);

    // The same leftovers with the index naming another board at record 1.
    b.idx[1 * hudson::IDX + 2] = char(BOARD + 1);
    b.write(dir);
    open_and_check(a, dir);
    got = hudson::Base::read(dir);
    expect_indexes(got, b);
    mb_close_area(a);
}

// The scan of a base reaches the verdict of the check under the base lock
// from the records its read-ahead read: where that check would change the
// index or the counters, or where the scan did not read every record, the
// check reads the header records again; elsewhere it does not, and brings
// only the to-index in line. Either way the base ends as the full check
// leaves it.
TEST_F(BaseRepair, HudsonScanFindsWhatTheCheckUnderTheLockWouldMend) {
    struct Row {
        const char* name;
        std::function<void(hudson::Base&)> make;
        bool passes; // the check reads the header records again
    };
    // 400 records fill the read-ahead's first blocks: record 21 is cut at
    // the end of the first, after its board byte.
    constexpr size_t CUT = 21;
    const Row rows[] = {
        {"sound, two boards", [](hudson::Base& b) { b = board_base(9, 3); }, false},
        {"sound over several blocks", [](hudson::Base& b) { b = board_base(400); }, false},
        {"sound, a record of another board cut at a block's end",
         [](hudson::Base& b) {
             b = board_base(400);
             b.hdr[CUT * hudson::HDR + 26] = 1;
             b.idx[CUT * hudson::IDX + 2] = 1;
             hudson::put16(b.info, 6, 1);
             hudson::put16(b.info, 6 + 2 * (BOARD - 1), 399);
         },
         false},
        {"that record deleted in its header only",
         [](hudson::Base& b) {
             b = board_base(400);
             b.hdr[CUT * hudson::HDR + 26] = 1;
             b.idx[CUT * hudson::IDX + 2] = 1;
             hudson::put16(b.info, 6, 1);
             hudson::put16(b.info, 6 + 2 * (BOARD - 1), 399);
             set_attr(b, CUT, hudson::M_DELETED);
         },
         true},
        {"deleted records shown deleted everywhere",
         [](hudson::Base& b) {
             b = board_base(9);
             for (size_t r : {1, 4}) {
                 set_attr(b, r, hudson::M_DELETED);
                 hudson::put16(b.idx, r * hudson::IDX, 0xFFFF);
                 b.toidx.replace(r * hudson::TOIDX, hudson::TOIDX,
                                 hudson::pstring("* Deleted *", 35));
             }
             // Numbered -1 everywhere, no longer counted.
             hudson::put16(b.info, 4, 8);
             hudson::put16(b.info, 6 + 2 * (BOARD - 1), 8);
             hudson::put16(b.hdr, 6 * hudson::HDR, 0xFFFF);
             hudson::put16(b.idx, 6 * hudson::IDX, 0xFFFF);
             b.toidx.replace(6 * hudson::TOIDX, hudson::TOIDX, hudson::pstring("* Deleted *", 35));
         },
         false},
        {"a deleted record the to-index still names",
         [](hudson::Base& b) {
             b = board_base(9);
             set_attr(b, 4, hudson::M_DELETED);
             hudson::put16(b.idx, 4 * hudson::IDX, 0xFFFF);
         },
         false},
        {"to-index shorter than the headers",
         [](hudson::Base& b) {
             b = board_base(9);
             set_attr(b, 8, hudson::M_DELETED);
             hudson::put16(b.idx, 8 * hudson::IDX, 0xFFFF);
             b.toidx.resize(6 * hudson::TOIDX + 10);
         },
         false},
        {"index shorter than the headers",
         [](hudson::Base& b) {
             b = board_base(9);
             b.idx.resize(7 * hudson::IDX);
         },
         true},
        {"index longer than the headers",
         [](hudson::Base& b) {
             b = board_base(9);
             b.idx += b.idx.substr(0, hudson::IDX);
         },
         true},
        {"index with a part record",
         [](hudson::Base& b) {
             b = board_base(9);
             b.idx += "x";
         },
         true},
        {"a deleted header the index shows live",
         [](hudson::Base& b) {
             b = board_base(9);
             set_attr(b, 3, hudson::M_DELETED);
         },
         true},
        {"a number above the highest",
         [](hudson::Base& b) {
             b = board_base(9);
             hudson::put16(b.info, 2, 8);
         },
         true},
        {"the last of 400 above the highest",
         [](hudson::Base& b) {
             b = board_base(400);
             hudson::put16(b.info, 2, 399);
         },
         true},
        {"index naming another board",
         [](hudson::Base& b) {
             b = board_base(9);
             b.idx[5 * hudson::IDX + 2] = 1;
         },
         true},
        {"header file with a part record",
         [](hudson::Base& b) {
             b = board_base(9);
             b.hdr += "part";
         },
         true},
        // The scan reads no record before the board's first.
        {"first record of another board",
         [](hudson::Base& b) {
             b = board_base(9);
             b.hdr[26] = 1;
             b.idx[2] = 1;
             hudson::put16(b.info, 6, 1);
             hudson::put16(b.info, 6 + 2 * (BOARD - 1), 8);
         },
         true},
        {"a run of another board longer than a block",
         [](hudson::Base& b) {
             b = board_base(400);
             for (size_t r = 100; r < 200; ++r) {
                 b.hdr[r * hudson::HDR + 26] = 1;
                 b.idx[r * hudson::IDX + 2] = 1;
             }
             hudson::put16(b.info, 6, 100);
             hudson::put16(b.info, 6 + 2 * (BOARD - 1), 300);
         },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        hudson::Base b;
        row.make(b);
        const std::string full = path("full"), scanned = path("scanned");
        fs::remove_all(full);
        fs::remove_all(scanned);
        b.write(full);
        b.write(scanned);
        MsgArea a{};
        open_and_check(a, full);
        mb_close_area(a);
        const hudson::Base want = hudson::Base::read(full);

        if (!settle(scanned)) GTEST_SKIP() << SETTLE_SKIP;
        open_and_scan(a, scanned);
        EXPECT_EQ(check_passes(a), row.passes ? 1u : 0u);
        mb_close_area(a);
        expect_same_base(hudson::Base::read(scanned), want);
        // A verdict of nothing to change is the full check's: it changes
        // neither the index nor the counters.
        if (!row.passes) {
            EXPECT_EQ(want.idx, b.idx);
            EXPECT_EQ(want.info, b.info);
            EXPECT_EQ(hudson::check(scanned), std::vector<std::string>{});
        }
    }
}

// A sound base unchanged since the scan: the update's check does not read
// the header records again, also when the area was closed and opened again
// between the scan and the update as a run does; the verdict serves one
// update only.
TEST_F(BaseRepair, HudsonSoundBaseUnchangedSinceTheScanIsNotReadAgain) {
    const hudson::Base b = board_base(400, 5);
    const std::string dir = path("hmb");
    b.write(dir);
    if (!settle(dir)) GTEST_SKIP() << SETTLE_SKIP;
    MsgArea a{};
    open_and_scan(a, dir);
    mb_close_area(a);
    a = MsgArea{};
    a.kind = AREA_HUDSON;
    a.board = BOARD;
    ASSERT_EQ(mb_open_area(a, dir.c_str()), 0);
    EXPECT_EQ(check_passes(a), 0u);
    EXPECT_EQ(check_passes(a), 1u);
    expect_same_base(hudson::Base::read(dir), b);

    // Listed again without a look at every record: no verdict.
    ASSERT_EQ(mb_list_area(a), 0);
    EXPECT_EQ(check_passes(a), 1u);
    mb_close_area(a);

    // A scan of another base leaves no verdict for this one.
    const std::string other = path("other");
    b.write(other);
    if (!settle(other)) GTEST_SKIP() << SETTLE_SKIP;
    open_and_scan(a, dir);
    mb_close_area(a);
    open_and_scan(a, other);
    mb_close_area(a);
    a = MsgArea{};
    a.kind = AREA_HUDSON;
    a.board = BOARD;
    ASSERT_EQ(mb_open_area(a, dir.c_str()), 0);
    EXPECT_EQ(check_passes(a), 1u);
    mb_close_area(a);
}

// A base written by another program between the scan and the update: the
// check notices, reads the header records again and mends as it does
// without a scan; the base is then consistent.
TEST_F(BaseRepair, HudsonBaseChangedAfterTheScanIsCheckedAgain) {
    struct Row {
        const char* name;
        std::function<void(const std::string& dir)> change;
    };
    const Row rows[] = {
        {"a header deleted in place",
         [](const std::string& dir) {
             hudson::Base b = hudson::Base::read(dir);
             overwrite(dir + "/MSGHDR.BBS", 3 * hudson::HDR + 24,
                       std::string(1, char(uint8_t(b.hdr[3 * hudson::HDR + 24]) | 1)));
         }},
        {"a header rewritten as it was",
         [](const std::string& dir) {
             hudson::Base b = hudson::Base::read(dir);
             overwrite(dir + "/MSGHDR.BBS", 3 * hudson::HDR, b.hdr.substr(3 * hudson::HDR, 30));
         }},
        {"a record appended",
         [](const std::string& dir) {
             hudson::Base b = hudson::Base::read(dir);
             hudson::Hdr h = b.header(0);
             h.number = uint16_t(b.highest() + 1);
             h.blocks = 0;
             h.to = "Late";
             std::ofstream(dir + "/MSGHDR.BBS", std::ios::binary | std::ios::app)
                 << hudson::header_image(h);
         }},
        {"the index rewritten as it was",
         [](const std::string& dir) {
             hudson::write_bytes(dir + "/MSGIDX.BBS", hudson::read_bytes(dir + "/MSGIDX.BBS"));
         }},
        {"the index cut short",
         [](const std::string& dir) {
             std::string idx = hudson::read_bytes(dir + "/MSGIDX.BBS");
             hudson::write_bytes(dir + "/MSGIDX.BBS", idx.substr(0, idx.size() - 2 * hudson::IDX));
         }},
        // As a writer killed before it counted its last message leaves them.
        {"the counters set back by one message",
         [](const std::string& dir) {
             std::string info = hudson::read_bytes(dir + "/MSGINFO.BBS");
             for (size_t at : {size_t(2), size_t(4), size_t(6 + 2 * (BOARD - 1))})
                 hudson::put16(info, at, uint16_t(hudson::get16(info, at) - 1));
             overwrite(dir + "/MSGINFO.BBS", 0, info);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string full = path("full"), scanned = path("scanned");
        fs::remove_all(full);
        fs::remove_all(scanned);
        const hudson::Base b = board_base(40);
        b.write(full);
        b.write(scanned);
        row.change(full);
        MsgArea a{};
        open_and_check(a, full);
        mb_close_area(a);
        const hudson::Base want = hudson::Base::read(full);

        if (!settle(scanned)) GTEST_SKIP() << SETTLE_SKIP;
        open_and_scan(a, scanned);
        row.change(scanned);
        EXPECT_EQ(check_passes(a), 1u);
        mb_close_area(a);
        expect_same_base(hudson::Base::read(scanned), want);
        EXPECT_EQ(hudson::check(scanned), std::vector<std::string>{});
    }
}

} // namespace
