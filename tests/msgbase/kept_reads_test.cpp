// The bytes the scan's first looks keep of the messages that may be the
// node's, and the collection after it that takes them instead of reading
// the files: only while every file is unchanged since the scan took its
// versions, never past the caps, and always with the messages read as a
// read of the files gives them.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "container/record_list.h"
#include "e2e/e2e_util.h"
#include "hudson_base.h"
#include "le_bytes.h"
#include "msgbase/msgbase.h"
#include "msgbase/scan_like.h"
#include "msgbase/share.h"
#include "msgbase/squish_fixture.h"
#include "settle.h"

namespace {

using e2e::read_file;
using e2e::write_file;
namespace fs = std::filesystem;

const NodeAddress NODE{2, 280, 1, 0, NO_DOMAIN};
constexpr uint8_t BOARD = 3;

// A message as the collection reads it: every field it packs, and the text.
std::string read_out(const MsgHeader& h) {
    std::string s = std::string(h.fromName) + "|" + h.toName + "|" + h.subject + "|" + h.dateText +
                    "|" + std::to_string(h.attr) + "|" + std::to_string(h.dest.net) + "/" +
                    std::to_string(h.dest.node) + "|";
    if (h.text) s.append(h.text, h.textLength);
    return s;
}

// One case of a base changed (or not) between the scan and the collection.
struct Change {
    const char* name;
    std::function<void()> apply;
    bool served; // the collection takes the kept bytes
};

class KeptReads : public e2e::TempDirTest {
  public:
    void TearDown() override {
        mb_close_area(area);
        e2e::TempDirTest::TearDown();
    }

    void open() {
        mb_close_area(area);
        area = MsgArea{};
        area.kind = kind;
        area.board = BOARD;
        ASSERT_EQ(mb_open_area(area, where.c_str()), 0);
    }

    // The scan as the Dynamic scan makes it: listed, every message looked at
    // first, those that may be for the node opened and read, through the
    // read-ahead; the area closed after. The locators of the node's
    // messages.
    std::vector<MsgLocator> scan() {
        open();
        std::vector<MsgLocator> mine;
        scan_like_dynamic(area, NODE, &mine);
        return mine;
    }

    // The collection: the area opened again, the messages at locs read
    // through the read-ahead as it reads them. Their texts as read_out
    // gives them ("-" for one that cannot be read); the area closed after.
    std::vector<std::string> collect(const std::vector<MsgLocator>& locs) {
        open();
        std::vector<std::string> out;
        mb_read_ahead(area, 1);
        for (const MsgLocator& l : locs) {
            MsgHandle h;
            mb_init_msg(area, h);
            if (mb_open_msg(h, l) == 0 && mb_read_text(h) == 0) {
                mb_read_header(h);
                out.push_back(read_out(h.header));
            } else {
                out.push_back("-");
            }
            mb_close_msg(h);
        }
        mb_read_ahead(area, 0);
        mb_close_area(area);
        return out;
    }

    // Scans, applies the change, collects: the collection gives what a read
    // of the files gives (a collection after it, which has nothing kept),
    // and takes the kept bytes for `served` messages.
    void expect_collected(const Change& c, size_t served, size_t node_messages) {
        SCOPED_TRACE(c.name);
        const std::vector<MsgLocator> mine = scan();
        ASSERT_EQ(mine.size(), node_messages);
        c.apply();
        const uint32_t before = mb_kept_served;
        const std::vector<std::string> got = collect(mine);
        EXPECT_EQ(mb_kept_served - before, served);
        const uint32_t again = mb_kept_served;
        const std::vector<std::string> from_files = collect(mine);
        EXPECT_EQ(mb_kept_served, again) << "bytes kept past the collection";
        EXPECT_EQ(got, from_files);
    }

    // Scans and collects a base past a cap: the collection gives what a
    // second one, reading the files, gives, having taken a count of blocks
    // from the kept bytes that `served` allows.
    void expect_capped(const char* name, size_t node_messages,
                       const std::function<bool(size_t)>& served) {
        SCOPED_TRACE(name);
        const std::vector<MsgLocator> mine = scan();
        ASSERT_EQ(mine.size(), node_messages);
        const uint32_t before = mb_kept_served;
        const std::vector<std::string> got = collect(mine);
        EXPECT_TRUE(served(mb_kept_served - before)) << mb_kept_served - before;
        EXPECT_EQ(got, collect(mine));
    }

    MsgArea area{};
    uint8_t kind = AREA_SQUISH;
    std::string where;
};

// ---- Squish ---------------------------------------------------------------

sqfix::Msg squish_msg(int i, size_t text_length, bool mine) {
    sqfix::Msg m;
    m.subject = "Message " + std::to_string(i);
    m.dest[2] = mine ? 1 : 2;
    m.text = std::string(text_length, char('a' + i % 26)) + "\r" + std::string(1, '\0');
    return m;
}

class SquishKeptReads : public KeptReads {
  public:
    void SetUp() override {
        KeptReads::SetUp();
        kind = AREA_SQUISH;
        where = path("netmail");
    }

    // Writes a base of the messages and settles both files (false where
    // they cannot settle).
    bool put(const std::vector<sqfix::Frame>& frames) {
        sqfix::Base b;
        b.frames = frames;
        files = sqfix::build(b);
        write_file(where + ".sqd", files.sqd);
        write_file(where + ".sqi", files.sqi);
        return settle_file(where + ".sqd") && settle_file(where + ".sqi");
    }

    // Overwrites bytes of a file in place, its size unchanged.
    static void overwrite(const std::string& name, size_t at, const std::string& bytes) {
        std::string s = read_file(name);
        s.replace(at, bytes.size(), bytes);
        write_file(name, s);
    }

    // A base of n messages, every third for the node.
    std::vector<sqfix::Frame> mixed(int n, size_t text_length) {
        std::vector<sqfix::Frame> frames;
        for (int i = 0; i < n; ++i)
            frames.push_back(
                sqfix::Frame{false, squish_msg(i, text_length + 13 * (i % 7), i % 3 == 0), 0});
        return frames;
    }

    sqfix::Files files;
};

TEST_F(SquishKeptReads, CollectionTakesTheKeptBytesOnlyWhileNeitherFileChanged) {
    const std::string sqd = where + ".sqd", sqi = where + ".sqi";
    // The node's second message (message 3) and where its text lies.
    auto text_of_mine = [this] { return files.msg_offsets[3] + 28 + 238 + 1; };
    std::vector<Change> cases = {
        {"unchanged", [] {}, true},
        {"a node's message rewritten in place, same size",
         [&] { overwrite(sqd, text_of_mine(), "CHANGED"); }, false},
        {"the same bytes written again", [&] { overwrite(sqd, 0, read_file(sqd).substr(0, 8)); },
         false},
        {"bytes appended to the data file",
         [&] { write_file(sqd, read_file(sqd) + std::string(300, '\0')); }, false},
        {"the index rewritten as it was", [&] { write_file(sqi, read_file(sqi)); }, false},
    };
    for (const Change& c : cases) {
        if (!put(mixed(30, 700))) GTEST_SKIP() << SETTLE_SKIP;
        expect_collected(c, c.served ? 10 : 0, 10);
    }
}

// Past either cap, the rest is read from the file, with the same result.
TEST_F(SquishKeptReads, MessagesPastTheCapsAreReadFromTheFile) {
    struct Case {
        const char* name;
        std::vector<sqfix::Frame> frames;
        size_t mine;
        std::function<bool(size_t)> served; // how many may be served
    };
    std::vector<Case> cases;
    {
        // Three messages for the node, the middle one larger than one
        // message may keep.
        std::vector<sqfix::Frame> f;
        f.push_back(sqfix::Frame{false, squish_msg(0, 500, true), 0});
        f.push_back(sqfix::Frame{false, squish_msg(1, MB_KEPT_MESSAGE_MAX, true), 0});
        f.push_back(sqfix::Frame{false, squish_msg(2, 500, true), 0});
        cases.push_back(
            {"a message larger than one may keep", f, 3, [](size_t n) { return n == 2; }});
    }
    {
        // More than all the kept bytes may hold: the first ones are kept.
        std::vector<sqfix::Frame> f;
        const size_t each = MB_KEPT_MESSAGE_MAX - 1000;
        const size_t n = MB_KEPT_MAX / each + 4;
        for (size_t i = 0; i < n; ++i)
            f.push_back(sqfix::Frame{false, squish_msg(int(i), each, true), 0});
        cases.push_back({"more than all the kept bytes may hold", f, n,
                         [n](size_t s) { return s > 0 && s < n; }});
    }
    for (const Case& c : cases) {
        if (!put(c.frames)) GTEST_SKIP() << SETTLE_SKIP;
        expect_capped(c.name, c.mine, c.served);
    }
}

// Nothing kept serves an update: the base lock drops it.
TEST_F(SquishKeptReads, BaseLockDropsTheKeptBytes) {
    if (!put(mixed(12, 300))) GTEST_SKIP() << SETTLE_SKIP;
    const std::vector<MsgLocator> mine = scan();
    ASSERT_EQ(mine.size(), 4u);
    open();
    ASSERT_EQ(mb_lock_base(area, 1), 0);
    ASSERT_EQ(mb_lock_base(area, 0), 0);
    mb_close_area(area);
    const uint32_t before = mb_kept_served;
    collect(mine);
    EXPECT_EQ(mb_kept_served, before);
}

// ---- Hudson ---------------------------------------------------------------

class HudsonKeptReads : public KeptReads {
  public:
    void SetUp() override {
        KeptReads::SetUp();
        kind = AREA_HUDSON;
        where = path("base");
        fs::create_directories(where);
    }

    bool put(const hudson::Base& b) {
        b.write(where);
        for (const char* name : {"MSGHDR.BBS", "MSGTXT.BBS", "MSGIDX.BBS"})
            if (!settle_file(where + "/" + name)) return false;
        return true;
    }

    static hudson::Hdr header(int i, bool mine) {
        hudson::Hdr h;
        h.board = BOARD;
        h.subject = "Message " + std::to_string(i);
        h.dest_node = mine ? 1 : 2;
        return h;
    }

    // n messages, every third for the node, and messages of another board
    // between them.
    hudson::Base mixed(int n, size_t text_length) {
        hudson::Base b;
        for (int i = 0; i < n; ++i) {
            b.add(header(i, i % 3 == 0),
                  std::string(text_length + 13 * (i % 7), char('a' + i % 26)) + "\r");
            if (i % 4 == 0) {
                hudson::Hdr other = header(i, true);
                other.board = BOARD + 1;
                b.add(other, "Echo\r");
            }
        }
        return b;
    }

    static void overwrite(const std::string& name, size_t at, const std::string& bytes) {
        std::string s = read_file(name);
        s.replace(at, bytes.size(), bytes);
        write_file(name, s);
    }
};

TEST_F(HudsonKeptReads, CollectionTakesTheKeptBytesOnlyWhileNoFileChanged) {
    const std::string hdr = where + "/MSGHDR.BBS", txt = where + "/MSGTXT.BBS",
                      idx = where + "/MSGIDX.BBS";
    hudson::Base base;
    // The header record of the node's second message (message 3) and its
    // first text record.
    auto record_of_mine = [&] {
        for (size_t i = 0; i < base.count(); ++i)
            if (base.header(i).subject == "Message 3" && base.header(i).board == BOARD) return i;
        return size_t(0);
    };
    std::vector<Change> cases = {
        {"unchanged", [] {}, true},
        {"a node's header record rewritten in place",
         [&] { overwrite(hdr, record_of_mine() * hudson::HDR + 115, "CHANGED"); }, false},
        {"a node's text rewritten in place",
         [&] {
             overwrite(txt, size_t(base.header(record_of_mine()).start) * hudson::TXT + 1,
                       "CHANGED");
         },
         false},
        {"a message appended",
         [&] {
             hudson::Base more = hudson::Base::read(where);
             more.add(header(99, true), "Late\r");
             more.write(where);
         },
         false},
        {"the index rewritten as it was", [&] { write_file(idx, read_file(idx)); }, false},
    };
    for (const Change& c : cases) {
        base = mixed(30, 700);
        if (!put(base)) GTEST_SKIP() << SETTLE_SKIP;
        // A header record and a text run for each of the node's messages.
        expect_collected(c, c.served ? 20 : 0, 10);
    }
}

TEST_F(HudsonKeptReads, MessagesPastTheCapsAreReadFromTheFiles) {
    struct Case {
        const char* name;
        hudson::Base base;
        size_t mine;
        std::function<bool(size_t)> served;
    };
    std::vector<Case> cases;
    {
        hudson::Base b;
        b.add(header(0, true), std::string(500, 'a') + "\r");
        b.add(header(1, true), std::string(MB_KEPT_MESSAGE_MAX, 'b') + "\r");
        b.add(header(2, true), std::string(500, 'c') + "\r");
        cases.push_back(
            // The last one's header record may come from the block read for
            // the large one's.
            {"a message larger than one may keep", b, 3,
             [](size_t n) { return n == 3 || n == 4; }});
    }
    {
        hudson::Base b;
        const size_t each = MB_KEPT_MESSAGE_MAX - 2000;
        const size_t n = MB_KEPT_MAX / each + 4;
        for (size_t i = 0; i < n; ++i)
            b.add(header(int(i), true), std::string(each, char('a' + i % 26)) + "\r");
        cases.push_back({"more than all the kept bytes may hold", b, n,
                         [n](size_t s) { return s > 0 && s < 2 * n; }});
    }
    for (const Case& c : cases) {
        if (!put(c.base)) GTEST_SKIP() << SETTLE_SKIP;
        expect_capped(c.name, c.mine, c.served);
    }
}

} // namespace
