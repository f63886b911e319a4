// The frames of a Squish data file tiled by the scan as its first looks read
// the file, and the check under the base lock that takes them instead of
// reading the whole file again when neither file changed since: the tiling
// kept is the one a read of the whole file makes, or none; a base changed
// between the scan and the update is read again and mended as before.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "container/record_list.h"
#include "e2e/e2e_util.h"
#include "le_bytes.h"
#include "msgbase/msgbase.h"
#include "msgbase/scan_like.h"
#include "msgbase/squish.h"
#include "msgbase/squish_fixture.h"
#include "settle.h"
#include "sys/file.h"

namespace {

using e2e::read_file;
using e2e::write_file;
using sqfix::Frame;

const NodeAddress NODE{2, 280, 1, 0, NO_DOMAIN};
const NodeAddress OWN{2, 280, 5, 0, NO_DOMAIN};

sqfix::Msg message(const std::string& subject, size_t text_length = 8) {
    sqfix::Msg m;
    m.subject = subject;
    m.text = std::string(text_length, 'x') + "\r" + std::string(1, '\0');
    return m;
}

// A base of n messages of many sizes (some with room left in their frames),
// a free frame after every `free_every`th of them.
sqfix::Base varied_base(int n, int free_every, uint32_t seed) {
    sqfix::Base b;
    uint32_t r = seed;
    auto next = [&r](uint32_t below) {
        r = r * 1103515245u + 12345u;
        return (r >> 8) % below;
    };
    for (int i = 1; i <= n; ++i) {
        sqfix::Msg m = message("Message " + std::to_string(i), next(5000));
        if (i % 5 == 0) m.dest[1] = 281; // for another net
        b.frames.push_back(Frame{false, m, i % 3 == 0 ? next(300) : 0});
        if (free_every > 0 && i % free_every == 0) b.frames.push_back(Frame{true, {}, next(2000)});
    }
    return b;
}

// Settles both files, or skips the test where their change times cannot
// show a later change.
#define SETTLE_OR_SKIP(a, b)                                                                       \
    if (!settle_file(a) || !settle_file(b)) GTEST_SKIP() << SETTLE_SKIP

void expect_same_tiling(const std::vector<SquishTile>& got, uint64_t got_end,
                        const SquishFileOrder& got_order, const std::vector<SquishTile>& want,
                        uint64_t want_end, const SquishFileOrder& want_order) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].at, want[i].at) << i;
        EXPECT_EQ(got[i].f.next, want[i].f.next) << i;
        EXPECT_EQ(got[i].f.prev, want[i].f.prev) << i;
        EXPECT_EQ(got[i].f.type, want[i].f.type) << i;
    }
    EXPECT_EQ(got_end, want_end);
    for (int t = 0; t < 2; ++t) {
        EXPECT_EQ(got_order.first[t], want_order.first[t]);
        EXPECT_EQ(got_order.last[t], want_order.last[t]);
        EXPECT_EQ(got_order.last_next[t], want_order.last_next[t]);
        EXPECT_EQ(got_order.count[t], want_order.count[t]);
        EXPECT_EQ(got_order.unlinked[t], want_order.unlinked[t]);
    }
}

class SquishTilingTest : public e2e::TempDirTest {
  public:
    void TearDown() override {
        mb_close_area(area);
        e2e::TempDirTest::TearDown();
    }

    void put(const std::string& base, const sqfix::Files& f) {
        write_file(base + ".sqd", f.sqd);
        write_file(base + ".sqi", f.sqi);
    }

    void open(const std::string& base) {
        mb_close_area(area);
        area = MsgArea{};
        area.kind = AREA_SQUISH;
        ASSERT_EQ(mb_open_area(area, base.c_str()), 0);
    }

    // The scan of the netmail area for NODE as the Dynamic scan makes it:
    // listed, every message looked at first, those that may be for the node
    // opened and read, through the read-ahead. The locators listed; the
    // area is closed after.
    std::vector<MsgLocator> scan(const std::string& base) {
        open(base);
        return scan_like_dynamic(area, NODE);
    }

    // An update of the area at base: begun (the check under the base lock),
    // the messages at `marks` of locs marked sent as the queue update marks
    // them, ended. The area is closed after.
    void update(const std::string& base, const std::vector<MsgLocator>& locs,
                const std::vector<size_t>& marks) {
        open(base);
        ASSERT_EQ(mb_begin_update(area), 0);
        for (size_t i : marks) {
            if (i >= locs.size()) continue;
            MsgHandle h;
            mb_init_msg(area, h);
            if (mb_open_to_rewrite(h, locs[i]) == 0) {
                mb_read_header(h);
                h.header.status &= ~(MSG_PEND | MSG_PEND2);
                h.header.attr |= ATTR_SENT;
                EXPECT_EQ(mb_write_msg(h, OWN, 1), 0) << i;
            }
            mb_close_msg(h);
        }
        EXPECT_EQ(mb_save_index(area), 0);
        EXPECT_EQ(mb_end_update(area), 0);
        mb_close_area(area);
    }

    MsgArea area{};
};

// The tiling a scan kept equals the one a read of the whole data file makes,
// or was abandoned where the scan cannot make it.
TEST_F(SquishTilingTest, ScanKeepsTheTilingAReadOfTheWholeFileMakes) {
    struct Case {
        const char* name;
        sqfix::Base base;
        std::function<void(sqfix::Files&)> spoil;
        bool kept;             // a tiling is kept
        bool read_own = false; // a frame header read on its own
    };
    std::vector<Case> cases;
    auto none = [](sqfix::Files&) {};
    cases.push_back({"many frame sizes, free frames between", varied_base(400, 3, 1), none, true});
    cases.push_back({"many frame sizes, no free frames", varied_base(300, 0, 7), none, true});
    {
        sqfix::Base b = varied_base(60, 0, 3);
        b.frames.push_back(Frame{true, {}, 100});
        b.frames.push_back(Frame{true, {}, 70000});
        b.frames.push_back(Frame{true, {}, 0});
        cases.push_back({"free frames after the last message", b, none, true});
    }
    cases.push_back({"last frame ending short of the file end", varied_base(50, 4, 5),
                     [](sqfix::Files& f) { f.sqd += std::string(20, 'z'); }, true});
    cases.push_back({"bytes after the last frame that make no frame", varied_base(50, 4, 5),
                     [](sqfix::Files& f) { f.sqd += std::string(40, 'z'); }, false});
    // The first block holds the 4096 bytes from the first frame on: frames
    // ending just before, at and after its end, and a free frame whose
    // header lies across it (which no block then holds whole).
    for (int delta : {-29, -28, -27, -1, 0, 1, 27, 28}) {
        // The first message ends at 4352 + delta (a frame of 269 + text bytes).
        const size_t text = size_t(4096 + delta - 28 - 238 - 3);
        sqfix::Base b;
        b.frames.push_back(Frame{false, message("first", text), 0});
        b.frames.push_back(Frame{false, message("second", 100), 0});
        b.frames.push_back(Frame{false, message("third", 5000), 0});
        cases.push_back({"frame ending by the first block's end", b, none, true});
    }
    {
        sqfix::Base b;
        b.frames.push_back(Frame{false, message("first", 4096 - 10 - 28 - 238 - 3), 0});
        b.frames.push_back(Frame{true, {}, 500});
        b.frames.push_back(Frame{false, message("second", 100), 0});
        b.frames.push_back(Frame{false, message("third", 100), 0});
        cases.push_back({"free frame header across a block's end", b, none, true, true});
    }
    {
        sqfix::Base b;
        b.frames.push_back(Frame{false, message("exactly a block", 4096 - 28 - 238 - 3), 0});
        cases.push_back({"file of the base header and one block", b, none, true});
    }
    {
        sqfix::Base b = varied_base(20, 2, 11);
        b.frames[5].msg.text = std::string(300000, 'y') + "\r" + std::string(1, '\0');
        b.frame_header_size = 28 + 100;
        cases.push_back({"larger frame headers, a message larger than a block", b, none, true});
    }
    cases.push_back({"index out of file order", varied_base(40, 3, 13),
                     [](sqfix::Files& f) {
                         std::string r;
                         for (size_t at = f.sqi.size(); at >= 12; at -= 12)
                             r += f.sqi.substr(at - 12, 12);
                         f.sqi = r;
                     },
                     false});
    cases.push_back({"a message the index does not list", varied_base(40, 3, 17),
                     [](sqfix::Files& f) { f.sqi.erase(12 * 10, 12); }, true});
    cases.push_back({"a free frame with a wrong id", varied_base(40, 3, 19),
                     [](sqfix::Files& f) { le_bytes::put32(f.sqd, f.free_offsets[4], 7); }, false});
    cases.push_back({"a message frame running past the file", varied_base(40, 3, 23),
                     [](sqfix::Files& f) { f.sqd.resize(f.sqd.size() - 3); }, false});

    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + std::string(" #") + std::to_string(n));
        use_case_dir(n++);
        const std::string base = path("netmail");
        sqfix::Files f = sqfix::build(c.base);
        c.spoil(f);
        put(base, f);
        SETTLE_OR_SKIP(base + ".sqd", base + ".sqi");
        scan(base);
        const SquishTiling* kept = sq_kept_tiling();
        open(base);
        std::vector<SquishTile> tiles;
        uint64_t end = 0;
        SquishFileOrder order;
        const bool tiled = sq_tile_data(area, tiles, end, order);
        mb_close_area(area);
        if (!c.kept) {
            EXPECT_EQ(kept, nullptr);
            continue;
        }
        ASSERT_NE(kept, nullptr);
        ASSERT_TRUE(tiled);
        expect_same_tiling(kept->tiles, kept->at, kept->order, tiles, end, order);
        if (c.read_own) {
            EXPECT_GT(kept->ownReads, 0u);
        }
        EXPECT_LE(end, f.sqd.size());
        // The scan changed nothing.
        EXPECT_EQ(read_file(base + ".sqd"), f.sqd);
    }
}

// A base unchanged since the scan: the update takes the frames the scan
// tiled and reads the data file no second time, and leaves the base as the
// update that reads it whole does (a sound base, and one a killed writer
// left its frames ahead of the header and index in before the scan).
TEST_F(SquishTilingTest, UnchangedBaseIsCheckedFromTheScansTiling) {
    struct Case {
        const char* name;
        std::function<void(const std::string& base)> make;
    };
    std::vector<Case> cases;
    cases.push_back({"sound base", [this](const std::string& base) {
                         put(base, sqfix::build(varied_base(200, 4, 29)));
                     }});
    cases.push_back({"frames ahead of the header and index", [this](const std::string& base) {
                         put(base, sqfix::build(varied_base(30, 0, 31)));
                         // A new message linked; the header and index left behind.
                         open(base);
                         ASSERT_EQ(mb_begin_update(area), 0);
                         MsgHandle h;
                         mb_init_msg(area, h);
                         ASSERT_EQ(mb_create_msg(h), 0);
                         std::snprintf(h.header.subject, sizeof h.header.subject, "ahead");
                         std::snprintf(h.header.toName, sizeof h.header.toName, "Sysop");
                         h.header.orig = OWN;
                         h.header.dest = NODE;
                         EXPECT_EQ(mb_write_msg(h, OWN, 0), 0);
                         mb_close_msg(h);
                         mb_abandon_update(area);
                         mb_close_area(area);
                     }});
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_case_dir(n++);
        const std::string a = path("a"), b = path("b");
        c.make(a);
        SETTLE_OR_SKIP(a + ".sqd", a + ".sqi");
        const std::vector<MsgLocator> locs = scan(a);
        ASSERT_FALSE(locs.empty());
        ASSERT_NE(sq_kept_tiling(), nullptr);
        // The same base, checked by a read of the whole file.
        write_file(b + ".sqd", read_file(a + ".sqd"));
        write_file(b + ".sqi", read_file(a + ".sqi"));
        const std::vector<size_t> marks{0, 3, locs.size() - 1};
        const SquishCheckCounts before = sq_check_counts;
        update(a, locs, marks);
        EXPECT_EQ(sq_check_counts.fromScan, before.fromScan + 1);
        EXPECT_EQ(sq_check_counts.readWhole, before.readWhole);
        EXPECT_EQ(sq_kept_tiling(), nullptr) << "used once";
        update(b, locs, marks);
        EXPECT_EQ(sq_check_counts.readWhole, before.readWhole + 1);
        EXPECT_EQ(read_file(a + ".sqd"), read_file(b + ".sqd"));
        EXPECT_EQ(read_file(a + ".sqi"), read_file(b + ".sqi"));
        sqfix::check(read_file(a + ".sqd"), read_file(a + ".sqi"));
    }
}

// A base another writer changed between the scan and the update: the update
// notices, reads the data file again, and mends and marks it as the update
// that never had a scan's tiling. Each change is made first on a copy of the
// base, whose bytes the other writer then writes over the scanned base's
// files in place.
TEST_F(SquishTilingTest, BaseChangedSinceTheScanIsReadAgain) {
    struct Case {
        const char* name;
        std::function<void(SquishTilingTest& t, const std::string& base, const sqfix::Files& f)>
            change;
        bool index_written = false; // the index is written even when it is as it was
        bool sound = true;          // the base is sound after the update
    };
    auto put_at = [](std::string& s, size_t at, const std::string& bytes) {
        s.replace(at, bytes.size(), bytes);
    };
    auto killed_update = [](SquishTilingTest& t, const std::string& base,
                            const std::function<void()>& change) {
        t.open(base);
        ASSERT_EQ(mb_begin_update(t.area), 0);
        change();
        mb_abandon_update(t.area);
        mb_close_area(t.area);
    };
    std::vector<Case> cases;
    cases.push_back({"a subject rewritten in place",
                     [&](SquishTilingTest&, const std::string& base, const sqfix::Files& f) {
                         std::string sqd = f.sqd;
                         put_at(sqd, f.msg_offsets[2] + 28 + 76, "Changed");
                         write_file(base + ".sqd", sqd);
                     }});
    cases.push_back({"a free frame's length rewritten, the size unchanged",
                     [&](SquishTilingTest&, const std::string& base, const sqfix::Files& f) {
                         // The file no longer tiles: it is left as it is.
                         std::string sqd = f.sqd;
                         le_bytes::put32(sqd, f.free_offsets[0] + 12, 3);
                         write_file(base + ".sqd", sqd);
                     },
                     false, false});
    cases.push_back({"a message's links broken",
                     [&](SquishTilingTest&, const std::string& base, const sqfix::Files& f) {
                         std::string sqd = f.sqd;
                         le_bytes::put32(sqd, f.msg_offsets[5] + 8, 0);
                         write_file(base + ".sqd", sqd);
                     }});
    cases.push_back({"the index rewritten as it was",
                     [&](SquishTilingTest&, const std::string&, const sqfix::Files&) {}, true});
    cases.push_back({"the index rewritten without a record",
                     [&](SquishTilingTest&, const std::string& base, const sqfix::Files& f) {
                         std::string sqi = f.sqi;
                         sqi.erase(12 * 7, 12);
                         write_file(base + ".sqi", sqi);
                     }});
    cases.push_back({"a frame appended by a writer killed before the header",
                     [&](SquishTilingTest& t, const std::string& base, const sqfix::Files&) {
                         killed_update(t, base, [&] {
                             MsgHandle h;
                             mb_init_msg(t.area, h);
                             ASSERT_EQ(mb_create_msg(h), 0);
                             std::snprintf(h.header.subject, sizeof h.header.subject, "late");
                             h.header.orig = OWN;
                             h.header.dest = NODE;
                             EXPECT_EQ(mb_write_msg(h, OWN, 0), 0);
                             mb_close_msg(h);
                         });
                     }});
    cases.push_back({"a message killed by a writer killed before the header",
                     [&](SquishTilingTest& t, const std::string& base, const sqfix::Files& f) {
                         killed_update(t, base, [&] {
                             MsgLocator loc;
                             loc.offset = f.msg_offsets[4];
                             loc.umsgid = 5;
                             EXPECT_EQ(mb_delete_msg(t.area, loc), 0);
                         });
                     }});
    // Writes the bytes of file `from` over file `to` in place, as another
    // writer changes a shared file.
    auto write_over = [](const std::string& from, const std::string& to, bool always) {
        const std::string bytes = read_file(from);
        if (!always && bytes == read_file(to)) return;
        SysFile f;
        ASSERT_EQ(file_open(f, to.c_str(), FILE_READ_WRITE, FILE_DENY_NONE, FILE_OPEN_EXISTING), 0);
        ASSERT_EQ(file_write_at(f, 0, bytes.data(), uint32_t(bytes.size())), int32_t(bytes.size()));
        ASSERT_EQ(file_set_size(f, int64_t(bytes.size())), 0);
        file_close(f);
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_case_dir(n++);
        const std::string a = path("a"), b = path("b"), w = path("w");
        const sqfix::Files f = sqfix::build(varied_base(40, 4, 37));
        put(a, f);
        put(w, f);
        c.change(*this, w, f);
        SETTLE_OR_SKIP(a + ".sqd", a + ".sqi");
        const std::vector<MsgLocator> locs = scan(a);
        ASSERT_EQ(locs.size(), 40u);
        ASSERT_NE(sq_kept_tiling(), nullptr);
        write_over(w + ".sqd", a + ".sqd", false);
        write_over(w + ".sqi", a + ".sqi", c.index_written);
        // The base as changed, checked by an update that had no scan.
        write_file(b + ".sqd", read_file(a + ".sqd"));
        write_file(b + ".sqi", read_file(a + ".sqi"));
        const std::vector<size_t> marks{0, 6, 39};
        const SquishCheckCounts before = sq_check_counts;
        update(a, locs, marks);
        EXPECT_EQ(sq_check_counts.fromScan, before.fromScan);
        EXPECT_EQ(sq_check_counts.readWhole, before.readWhole + 1);
        EXPECT_EQ(sq_kept_tiling(), nullptr);
        update(b, locs, marks);
        EXPECT_EQ(read_file(a + ".sqd"), read_file(b + ".sqd"));
        EXPECT_EQ(read_file(a + ".sqi"), read_file(b + ".sqi"));
        if (c.sound) sqfix::check(read_file(a + ".sqd"), read_file(a + ".sqi"));
    }
}

} // namespace
