/*
 * Checks static outbound naming, the reading and writing of flow and request files, and busy
 * flags, using real files under a temporary root. The name tests call the classifying functions
 * directly. The fixture tests build a Config with own addresses and outbound trees, then let the
 * outbound functions make or find files there. Results are read back in two ways: from the queue,
 * whose first entry in the list-reading tests stands for the list file itself, and from the
 * directory tree. The rewrite test runs the whole chain, and its order matters: scan, change by
 * another program, lock, transfer, queue update, unlock.
 */
#include <algorithm>
// Static outbound names, flow and request file lines, and busy flags.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "container/record_list.h"
#include "container/string_table.h"
#include "outbound/outbound.h"
#include "temp_dir.h"
#include "transfer/transfer.h"

namespace {

namespace fs = std::filesystem;

// Kind 0 means that the name is no outbound name. In a strict match only the first letter of a
// flavour or day code must be upper case, so "0118000a.HlO" is a hold flow file for net 0x0118
// (280), node 0x000A (10), while "01180001.cut" is refused until any_case is set.
TEST(OutbClassify, Names) {
    struct Case {
        const char* name;
        bool any_case;
        uint16_t kind;
        int16_t flavour;
        uint16_t disposition;
        uint16_t high, low;
    };
    const Case cases[] = {
        {"01180001.OUT", false, QK_PACKET, FLAVOUR_NORMAL, DISP_DELETE, 0x0118, 0x0001},
        {"01180001.CUT", false, QK_PACKET, FLAVOUR_CRASH, DISP_DELETE, 0x0118, 0x0001},
        {"01180001.Hut", false, QK_PACKET, FLAVOUR_HOLD, DISP_DELETE, 0x0118, 0x0001},
        {"01180001.DUT", false, QK_PACKET, FLAVOUR_DIRECT, DISP_DELETE, 0x0118, 0x0001},
        {"01180001.IUT", false, QK_PACKET, FLAVOUR_IMMEDIATE, DISP_DELETE, 0x0118, 0x0001},
        {"01180001.FLO", false, QK_FLOW, FLAVOUR_NORMAL, DISP_SENT, 0x0118, 0x0001},
        {"0118000a.HlO", false, QK_FLOW, FLAVOUR_HOLD, DISP_SENT, 0x0118, 0x000A},
        {"01180001.ILO", false, QK_FLOW, FLAVOUR_IMMEDIATE, DISP_SENT, 0x0118, 0x0001},
        {"01180001.Req", false, QK_REQFILE, FLAVOUR_NORMAL, DISP_DELETE, 0x0118, 0x0001},
        {"01180001.bsy", false, QK_BUSY, FLAVOUR_NORMAL, DISP_DELETE, 0x0118, 0x0001},
        {"00000004.MO1", false, QK_ARCMAIL, FLAVOUR_NORMAL, DISP_TRUNCATE, 0x0000, 0x0004},
        {"0000FFF9.TU0", false, QK_ARCMAIL, FLAVOUR_NORMAL, DISP_TRUNCATE, 0x0000, 0xFFF9},
        {"00000004.SA", false, QK_ARCMAIL, FLAVOUR_NORMAL, DISP_TRUNCATE, 0x0000, 0x0004},
        {"00000004.FRX", false, QK_ARCMAIL, FLAVOUR_NORMAL, DISP_TRUNCATE, 0x0000, 0x0004},
        {"01180001.cut", false, 0, 0, 0, 0, 0}, // flavour letters are upper case
        {"01180001.su0", false, 0, 0, 0, 0, 0}, // and so are day codes
        {"01180001.fLO", false, 0, 0, 0, 0, 0},
        {"01180001.XUT", false, 0, 0, 0, 0, 0}, // no such flavour
        {"01180001.SUT", false, 0, 0, 0, 0, 0}, // "UT" decides before the day code
        {"01180001.OUTX", false, 0, 0, 0, 0, 0},
        {"01180001.OUT.BAK", false, 0, 0, 0, 0, 0},
        {"01180001.CSY", false, 0, 0, 0, 0, 0},
        {"0118001.OUT", false, 0, 0, 0, 0, 0}, // seven digits
        {"011800011.OUT", false, 0, 0, 0, 0, 0},
        {"0118G001.OUT", false, 0, 0, 0, 0, 0},
        {"01180001", false, 0, 0, 0, 0, 0},
        {"01180001.", false, 0, 0, 0, 0, 0},
        {"01180001.S", false, 0, 0, 0, 0, 0},
        // Names Lower: the letters in either case.
        {"01180001.cut", true, QK_PACKET, FLAVOUR_CRASH, DISP_DELETE, 0x0118, 0x0001},
        {"01180001.dlo", true, QK_FLOW, FLAVOUR_DIRECT, DISP_SENT, 0x0118, 0x0001},
        {"01180001.CLO", true, QK_FLOW, FLAVOUR_CRASH, DISP_SENT, 0x0118, 0x0001},
        {"00000004.su0", true, QK_ARCMAIL, FLAVOUR_NORMAL, DISP_TRUNCATE, 0x0000, 0x0004},
        {"00000004.tH9", true, QK_ARCMAIL, FLAVOUR_NORMAL, DISP_TRUNCATE, 0x0000, 0x0004},
        {"01180001.xut", true, 0, 0, 0, 0, 0},
        {"01180001.csy", true, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.any_case ? " any case" : ""));
        // outb_classify shortens the string it is given, so each case works on its own copy and
        // c.name stays whole for the comparison below.
        std::string name = c.name;
        int16_t flavour = 0;
        uint16_t disposition = 0, high = 0, low = 0;
        EXPECT_EQ(outb_classify(name, flavour, disposition, high, low, c.any_case), c.kind);
        // For a refused name only the returned kind is checked; the zeros in the other columns of
        // those rows are fillers.
        if (c.kind == 0) continue;
        EXPECT_EQ(flavour, c.flavour);
        EXPECT_EQ(disposition, c.disposition);
        EXPECT_EQ(high, c.high);
        EXPECT_EQ(low, c.low);
        EXPECT_EQ(name, std::string(c.name).substr(0, 8)); // cut at the full stop
    }
}

// A .PKT name is accepted although its stem is not eight hex digits. It names no node, so the
// outputs are preset to 7 to show that high, low and flavour are left untouched; the disposition
// is not checked here.
TEST(OutbClassify, PktFileNamesNoNode) {
    std::string name = "TEST.PKT";
    int16_t flavour = 7;
    uint16_t disposition = 7, high = 7, low = 7;
    EXPECT_EQ(outb_classify(name, flavour, disposition, high, low), QK_PKT);
    EXPECT_EQ(high, 7);
    EXPECT_EQ(low, 7);
    EXPECT_EQ(flavour, 7);
}

// The first four digits go to high and the last four to low, in either letter case: "0118abCD"
// gives 0x0118 and 0xABCD. The extension may be missing, as in "FFFFFFFF".
TEST(OutbHexName, EightDigitsBeforeTheFullStop) {
    uint16_t high = 0, low = 0;
    EXPECT_EQ(outb_hex_name("0118abCD.PNT", high, low), 0);
    EXPECT_EQ(high, 0x0118);
    EXPECT_EQ(low, 0xABCD);
    EXPECT_EQ(outb_hex_name("FFFFFFFF", high, low), 0);
    EXPECT_EQ(high, 0xFFFF);
    EXPECT_EQ(low, 0xFFFF);
    // Seven digits, nine digits, a letter that is no hex digit, an empty text, an empty stem, and
    // a leading blank. The last one is eight characters long, so a length check alone would pass
    // it, and a number parser that skips blanks would too.
    for (const char* bad : {"0118abc.PNT", "0118abcde", "0118abcx.OUT", "", ".OUT", " 0118abc"})
        EXPECT_EQ(outb_hex_name(bad, high, low), -1) << bad;
}

// A configuration with the main address, two trees and a temporary root.
class OutboundConfig : public TempDirTest {
  protected:
    // The argument is handed on to TempDirTest; the configuration itself is filled in SetUp, anew
    // for each test.
    OutboundConfig() : TempDirTest("tote-outb") {}

    // The addresses and trees that a test needs are added by own() and outpath() after this has
    // run.
    void SetUp() override {
        root_ = temp_.root();
        cfg_init(config_);
        config_.mode = MODE_STATIC;
    }
    // Some tests change into the temporary root. The working directory belongs to the whole
    // process, so without the change back the next test would start in this test's directory.
    void TearDown() override {
        cfg_free(config_);
        EXPECT_EQ(chdir("/"), 0);
    }
    // A text that does not parse marks the test as failed but does not stop it; the caller then
    // goes on with whatever the parser left in the zeroed address.
    NodeAddress address(const char* text) {
        NodeAddress a{};
        EXPECT_EQ(addr_parse(text, a), 0) << text;
        return a;
    }
    // Entries are appended, so the first call in a test gives the first address of the list, the
    // one the expected paths treat as the main address.
    void own(const char* text) {
        NodeAddress a = address(text);
        list_insert(config_.addresses, &a, LIST_END);
    }
    // The entry holds the interned form of the directory, so its text lives in config_.paths and
    // not in the caller's string.
    void outpath(const char* domain, const std::string& dir) {
        OutboundDir entry{domain_lookup(domain), strtab_intern(config_.paths, dir.c_str())};
        list_insert(config_.outbound, &entry, LIST_END);
    }
    // Returns the path without an extension. The call also makes the directories on the way to it,
    // so asking for a name changes the disk.
    std::string base_name(const char* node) {
        std::string out;
        EXPECT_EQ(outb_base_name(config_, address(node), out), 0);
        return out;
    }
    // An absolute argument would replace the root instead of being added to it, as the / operator
    // of fs::path does, so names are passed without a leading slash.
    std::string p(const std::string& rel) { return (root_ / rel).string(); }

    fs::path root_;
    Config config_{};
};

// In the main address's domain and zone the tree's directory is used as it is; another zone adds
// three hex digits, so 255 becomes ".0ff". A point gets a directory named after its node:
// 3:100/7.2 gives outbound.003, then 00640007.PNT (100 is 0x64), then 00000002. A node without a
// domain is treated as one of the main address's domain.
TEST_F(OutboundConfig, BaseNamesAndTheDirectoriesTheyMake) {
    own("2:280/5@fidonet");
    outpath("fidonet", p("bt/outbound/")); // one trailing slash is ignored
    outpath("othernet", p("bt/other"));
    struct Case {
        const char* node;
        bool lower;
        const char* expected;
    };
    // A second domain carries its zone even when that equals the main zone, hence other.002. A
    // domain without a tree goes to UNKNOWN beside the first tree, and there zone 2 has no suffix
    // while zone 4 has one. The lower case setting changes hex digits, ".pnt" and "unknown".
    const Case cases[] = {
        {"2:280/1@fidonet", false, "bt/outbound/01180001"},
        {"2:280/1", false, "bt/outbound/01180001"},
        {"2:280/10.5", false, "bt/outbound/0118000A.PNT/00000005"},
        {"3:100/7.2@fidonet", false, "bt/outbound.003/00640007.PNT/00000002"},
        {"2:280/1@othernet", false, "bt/other.002/01180001"},
        {"255:1/1@othernet", false, "bt/other.0ff/00010001"},
        {"2:280/1@third", false, "bt/UNKNOWN/01180001"},
        {"4:280/1@third", false, "bt/UNKNOWN.004/01180001"},
        {"2:280/11.10", true, "bt/outbound/0118000b.pnt/0000000a"},
        {"3:280/1@third", true, "bt/unknown.003/01180001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node);
        // Set for every case, since the configuration is shared by the whole loop and a lower case
        // row would otherwise affect the rows after it.
        config_.names_lower = c.lower;
        std::string expected = p(c.expected);
        EXPECT_EQ(base_name(c.node), expected);
        // Nothing in this test makes directories, so the parent can exist only because the
        // base_name call just above made it. The two checks must stay in this order.
        EXPECT_TRUE(fs::is_directory(fs::path(expected).parent_path()));
    }
}

// With no domain in the main address, no tree counts as the main one. The zone is therefore
// spelled out even for zone 2, and a node without a domain no longer finds the fidonet tree but
// ends up in UNKNOWN.002.
TEST_F(OutboundConfig, BaseNameWithAMainAddressWithoutDomain) {
    own("2:280/5");
    outpath("fidonet", p("bt/outbound"));
    EXPECT_EQ(base_name("2:280/1"), p("bt/UNKNOWN.002/01180001"));
    EXPECT_EQ(base_name("2:280/1@fidonet"), p("bt/outbound.002/01180001"));
}

TEST_F(OutboundConfig, ExtensionsFollowTheNamesSetting) {
    // Both arrays are indexed by the flavour value itself, so their order has to match the
    // constants from FLAVOUR_NORMAL to FLAVOUR_IMMEDIATE. A new flavour within that range needs an
    // entry in each array.
    const char* upper[] = {".FLO", ".CLO", ".HLO", ".DLO", ".ILO"};
    const char* lower[] = {".flo", ".clo", ".hlo", ".dlo", ".ilo"};
    for (int16_t f = FLAVOUR_NORMAL; f <= FLAVOUR_IMMEDIATE; ++f) {
        config_.names_lower = false;
        EXPECT_EQ(outb_flow_ext(config_, f), upper[f]);
        config_.names_lower = true;
        EXPECT_EQ(outb_flow_ext(config_, f), lower[f]);
    }
    // names_lower is still true from the last turn of the loop. A flavour outside the five falls
    // back to the extension of a normal flow file.
    EXPECT_EQ(outb_flow_ext(config_, FLAVOUR_DONE), ".flo");
    EXPECT_EQ(outb_ext(config_, "BSY"), ".bsy");
    config_.names_lower = false;
    EXPECT_EQ(outb_ext(config_, "REQ"), ".REQ");
}

TEST_F(OutboundConfig, FlowAndRequestLines) {
    // The only listed file that exists, five bytes long. Its entry alone gets a real size; the
    // others get QUEUE_NO_SIZE.
    std::ofstream(p("a.zip")) << "12345";
    // Each line shows one reading rule: a prefix sets the disposition, a bare line feed also ends
    // a line, a double slash becomes one, text after a blank is dropped, "~" is no prefix, lines
    // starting with ";" and empty lines give nothing, and "\;" stands for a plain semicolon.
    std::ofstream(p("list.flo"), std::ios::binary) << "^" << p("a.zip") << "\r\n"
                                                   << "#" << root_.string() << "//b.zip\n"
                                                   << p("c.zip") << " extra words\r\n"
                                                   << "~" << p("d.zip") << "\r\n"
                                                   << "; sent already\r\n\r\n"
                                                   << p("e\\;f.zip") << "\r\n"
                                                   << "^\r\n";
    std::ofstream(p("list.req"), std::ios::binary)
        << "FILES\r\nNODELIST.* +700000000\r\nNODELIST.* !pw +700000000\r\n"
        << "NODELIST.* -700000000\r\nNODELIST.* !pw\r\n";
    // The line starting with "~" is not an absolute path, so it is completed with the working
    // directory. The expected name, the root followed by "/~" and the full path of d.zip, holds
    // only after this change of directory.
    ASSERT_EQ(chdir(root_.c_str()), 0);

    // Keeps the name as text of its own, so the results stay usable after the queue has been
    // emptied for the next list.
    struct Line {
        uint16_t kind, disposition;
        std::string name;
        uint32_t size;
    };
    // Puts a single entry for the list file into an empty queue, lets flow_read add the entries
    // for its lines, and returns those without the first one.
    auto read = [&](const char* file, uint16_t kind, int16_t flavour) {
        // Empties the queue from its end: the move with no target only sets the position, and
        // list_remove then takes off the entry there. The loop stops when there is no last entry
        // to move to.
        while (list_move(config_.queue, nullptr, LIST_LAST) == 0)
            list_remove(config_.queue);
        config_.current = QueueEntry{};
        config_.current.kind = kind;
        config_.current.flavour = flavour;
        config_.current.node = address("2:280/1");
        // A made-up size that matches neither list, so it shows whether flow_read replaced it.
        config_.current.size = 99;
        list_insert(config_.queue, &config_.current, LIST_END);
        flow_read(config_, p(file).c_str());
        std::vector<Line> lines;
        QueueEntry e;
        for (int how = LIST_FIRST; list_move(config_.queue, &e, how) == 0; how = LIST_NEXT) {
            if (how == LIST_FIRST) {
                // A flow file's own entry holds the length read; a request
                // file's is left as it was.
                EXPECT_EQ(e.size, kind == QK_FLOW ? uint32_t(fs::file_size(p(file))) : 99u);
                continue;
            }
            // Flavour and node are not written in the lines; each entry takes them over from the
            // list file's own entry.
            EXPECT_EQ(e.flavour, flavour);
            EXPECT_EQ(e.node.node, 1);
            lines.push_back({e.kind, e.disposition, strtab_text(config_.names, e.name), e.size});
        }
        return lines;
    };

    std::vector<Line> flow = read("list.flo", QK_FLOW, FLAVOUR_HOLD);
    // Eight lines are written but only six give entries: the one starting with ";" and the empty
    // one are skipped. The stop on a wrong count also keeps the loop below inside expected, which
    // has six elements.
    ASSERT_EQ(flow.size(), 6u);
    const Line expected[] = {
        {QK_FILE, DISP_DELETE, p("a.zip"), 5},
        {QK_FILE, DISP_TRUNCATE, p("b.zip"), QUEUE_NO_SIZE},
        {QK_FILE, DISP_NONE, p("c.zip"), QUEUE_NO_SIZE},
        {QK_FILE, DISP_NONE, p("~") + p("d.zip"), QUEUE_NO_SIZE},
        {QK_FILE, DISP_NONE, p("e;f.zip"), QUEUE_NO_SIZE},
        {QK_FILE, DISP_DELETE, "", QUEUE_NO_SIZE}, // a lone prefix names nothing
    };
    for (size_t i = 0; i < flow.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(flow[i].kind, expected[i].kind);
        EXPECT_EQ(flow[i].disposition, expected[i].disposition);
        EXPECT_EQ(flow[i].name, expected[i].name);
        EXPECT_EQ(flow[i].size, expected[i].size);
    }

    std::vector<Line> req = read("list.req", QK_REQFILE, FLAVOUR_NORMAL);
    // Here the whole line becomes the name, blanks and password included, unlike in a flow file. A
    // number with "+" makes an update request, one with "-" makes a QK_REQ_MINUS entry, and a line
    // without either is a plain request, with or without a password.
    ASSERT_EQ(req.size(), 5u);
    const std::pair<uint16_t, const char*> requests[] = {
        {QK_REQUEST, "FILES"},
        {QK_UPDATE, "NODELIST.* +700000000"},
        {QK_UPDATE, "NODELIST.* !pw +700000000"},
        {QK_REQ_MINUS, "NODELIST.* -700000000"},
        {QK_REQUEST, "NODELIST.* !pw"},
    };
    for (size_t i = 0; i < req.size(); ++i) {
        EXPECT_EQ(req[i].kind, requests[i].first) << i;
        EXPECT_EQ(req[i].name, requests[i].second);
        EXPECT_EQ(req[i].size, QUEUE_NO_SIZE);
    }

    // A list that cannot be read gives no lines and marks its own entry.
    while (list_move(config_.queue, nullptr, LIST_LAST) == 0)
        list_remove(config_.queue);
    config_.current = QueueEntry{};
    config_.current.kind = QK_FLOW;
    // Any size other than QUEUE_NO_SIZE will do; the check at the end has to see it replaced.
    config_.current.size = 10;
    list_insert(config_.queue, &config_.current, LIST_END);
    flow_read(config_, p("missing.flo").c_str());
    EXPECT_EQ(list_count(config_.queue), 1u);
    QueueEntry e;
    ASSERT_EQ(list_move(config_.queue, &e, LIST_FIRST), 0);
    EXPECT_EQ(e.size, QUEUE_NO_SIZE);
}

// A flow file whose lines cannot all be read as they stand gives no lines and
// marks its own entry, as one that cannot be read.
TEST_F(OutboundConfig, FlowFileWithLinesThatCannotBeReadWhole) {
    struct Case {
        const char* what;
        std::string text;
        size_t lines; // 0: left as unread
    };
    // The longest line that is still accepted: one slash and 254 letters. Adding a single "b"
    // gives 256 characters and makes the whole file count as unread.
    const std::string longest = "/" + std::string(254, 'a'); // 255 characters
    // One bad line also discards the good "/x.zip" before it, and 300 blanks are too long although
    // a blank line would give no entry. Text after Ctrl-Z is not read as lines, so its 400
    // characters do no harm. The NUL case passes its length, 8 + 9 = 17, because the string would
    // otherwise end at the NUL.
    const Case cases[] = {
        {"longest line", longest + "\r\n" + longest, 2},
        {"line one longer", "/x.zip\r\n" + longest + "b\r\n", 0},
        {"last line longer, no line end", "/x.zip\r\n" + longest + "b", 0},
        {"NUL inside a line", std::string("/x.zip\r\n/y\0.zip\r\n", 17), 0},
        {"long text after a Ctrl-Z", "/x.zip\r\n\x1a" + std::string(400, 'z'), 1},
        {"long blank line", "/x.zip\r\n" + std::string(300, ' ') + "\r\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(p("list.flo"), std::ios::binary) << c.text;
        while (list_move(config_.queue, nullptr, LIST_LAST) == 0)
            list_remove(config_.queue);
        config_.current = QueueEntry{};
        config_.current.kind = QK_FLOW;
        config_.current.size = 10;
        list_insert(config_.queue, &config_.current, LIST_END);
        flow_read(config_, p("list.flo").c_str());
        // The list file's own entry is always there, so a refused file leaves a count of 1.
        EXPECT_EQ(list_count(config_.queue), 1 + c.lines);
        QueueEntry e;
        ASSERT_EQ(list_move(config_.queue, &e, LIST_FIRST), 0);
        // An accepted file records its full length, including what follows a Ctrl-Z: 8 + 1 + 400 =
        // 409 bytes for that case.
        EXPECT_EQ(e.size, c.lines == 0 ? QUEUE_NO_SIZE : uint32_t(c.text.size()));
    }
}

// The counterpart of the prefixes that flow_read understands. The line comes back without a line
// end.
TEST(FlowLine, PrefixByDisposition) {
    QueueEntry e{};
    e.disposition = DISP_TRUNCATE;
    EXPECT_EQ(flow_line(e, "/mail/x.zip"), "#/mail/x.zip");
    e.disposition = DISP_DELETE;
    EXPECT_EQ(flow_line(e, "/mail/x.zip"), "^/mail/x.zip");
    e.disposition = DISP_NONE;
    EXPECT_EQ(flow_line(e, "/mail/x.zip"), "/mail/x.zip");
}

TEST_F(OutboundConfig, StaticFlagLocksOnceAndUnlocks) {
    own("2:280/5@fidonet");
    outpath("fidonet", p("bt/outbound"));
    NodeAddress point = address("3:100/7.2@fidonet");
    // The last argument sets the flag with 1 and clears it with 0. No directory has been made yet,
    // so the call also has to make the zone and point directories.
    EXPECT_EQ(busy_static(config_, point, 1), 0);
    const std::string flag = p("bt/outbound.003/00640007.PNT/00000002.BSY");
    EXPECT_TRUE(fs::is_regular_file(flag));
    std::stringstream text;
    text << std::ifstream(flag, std::ios::binary).rdbuf();
    // The flag holds one line: this process's id, a word, "Tote", another word, and two fields of
    // digits and hyphens, closed by CR LF. The dots and blanks must match exactly because
    // regex_match covers the whole text.
    EXPECT_TRUE(std::regex_match(text.str(), std::regex(std::to_string(getpid()) +
                                                        " [!-~]+ Tote [!-~]+ [0-9-]+ [0-9-]+\r\n")))
        << text.str();
    // The flag is not counted: even the process that holds it is refused a second time, and the
    // refused attempt must leave the existing flag in place.
    EXPECT_EQ(busy_static(config_, point, 1), -1);
    EXPECT_TRUE(fs::exists(flag));
    EXPECT_EQ(busy_static(config_, point, 0), 0);
    EXPECT_FALSE(fs::exists(flag));
    // Clearing a flag that is not there is reported as a failure, so sets and clears have to come
    // in pairs.
    EXPECT_EQ(busy_static(config_, point, 0), -1);

    // Names Lower: a mailer's call flag keeps the node busy too.
    config_.names_lower = true;
    NodeAddress node = address("2:280/1");
    fs::create_directories(p("bt/outbound"));
    std::ofstream(p("bt/outbound/01180001.csy"));
    // The .csy file alone is enough for a refusal, and the attempt must not leave a .bsy file
    // behind.
    EXPECT_EQ(busy_static(config_, node, 1), -1);
    EXPECT_FALSE(fs::exists(p("bt/outbound/01180001.bsy")));
    fs::remove(p("bt/outbound/01180001.csy"));
    EXPECT_EQ(busy_static(config_, node, 1), 0);
    EXPECT_TRUE(fs::exists(p("bt/outbound/01180001.bsy")));
    EXPECT_EQ(busy_static(config_, node, 0), 0);
}

// The name is eight hex digits made from the address, then ".`" and the task in two digits. The
// domain does not enter into it, so 2:280/1 has the same flag name in every domain.
TEST(BusyDynamicName, CrcOfTheAddressAndTheTask) {
    NodeAddress node{2, 280, 1, 0, NO_DOMAIN};
    EXPECT_EQ(busy_dynamic_name(node, 0), "7159565e.`00");
    EXPECT_EQ(busy_dynamic_name(node, 3), "7159565e.`03");
    node.domain = domain_lookup("othernet");
    EXPECT_EQ(busy_dynamic_name(node, 0), "7159565e.`00");
}

TEST_F(OutboundConfig, DynamicFlagIsRefusedWhileAnyTaskHoldsTheNode) {
    // Dynamic flag names carry no directory, so the flags are made and looked for in the working
    // directory.
    ASSERT_EQ(chdir(root_.c_str()), 0);
    NodeAddress node = address("2:280/1@fidonet");
    config_.task = 3;
    // A flag left by task 1 stops task 3, although the two names differ in their last digits. The
    // check therefore covers the flags of other tasks, not just the one about to be made.
    std::ofstream(p("7159565e.`01"));
    EXPECT_EQ(busy_dynamic(config_, node, 1), -1);
    EXPECT_FALSE(fs::exists(p("7159565e.`03")));
    fs::remove(p("7159565e.`01"));
    EXPECT_EQ(busy_dynamic(config_, node, 1), 0);
    EXPECT_TRUE(fs::exists(p("7159565e.`03")));
    // Refused because the domain is not part of the flag name: the flag just set for fidonet also
    // covers the same numbers in othernet.
    EXPECT_EQ(busy_dynamic(config_, address("2:280/1@othernet"), 1), -1);
    EXPECT_EQ(busy_dynamic(config_, node, 0), 0);
    EXPECT_FALSE(fs::exists(p("7159565e.`03")));
    // A task number of -1 yields the same flag name as task 0.
    config_.task = -1;
    EXPECT_EQ(busy_dynamic(config_, node, 1), 0);
    EXPECT_TRUE(fs::exists(p("7159565e.`00")));
}

// Lines another program appends to a flow file after the scan read it (the
// node is locked only after the scan) are kept when the file is rewritten; a
// flow file that became shorter meanwhile is left as it is, with its files.
TEST_F(OutboundConfig, FlowFileChangedBetweenScanAndRewrite) {
    own("2:280/5@fidonet");
    outpath("fidonet", p("bt/outbound"));
    fs::create_directories(p("bt/outbound"));
    fs::create_directories(p("files"));
    const std::string flow = p("bt/outbound/01180001.FLO");
    // This file exists and is copied, so its line is taken off and the "^" has the file deleted.
    // The unsent line names a file that is never made, so it has to survive the rewrite.
    const std::string sent = "^" + p("files/a.zip") + "\r\n";
    const std::string unsent = p("files/missing.zip") + "\r\n";
    const std::string appended = "#" + p("files/new.zip") + "\r\n";
    // An empty change stands for a rewrite to a shorter file; any other text is appended.
    struct Case {
        const char* what;
        std::string before, change, after;
        bool a_deleted;
    };
    const Case cases[] = {
        {"appended", sent + unsent, appended, unsent + appended, true},
        {"appended to a file with every line sent", sent, appended, appended, true},
        {"appended without a line end", sent, "^" + p("files/x"), "^" + p("files/x"), true},
        {"shorter", sent + unsent, "", sent, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made again for every case, because a case that ends well deletes it.
        std::ofstream(p("files/a.zip")) << "a";
        std::ofstream(flow, std::ios::binary) << c.before;
        // A fresh directory for each case, so that a copy of a.zip from an earlier case cannot
        // satisfy the check below.
        const std::string dest = p("dest" + std::to_string(n++));
        fs::create_directories(dest);
        list_free(config_.queue);
        config_.queue = list_create(sizeof(QueueEntry), 20);
        // The scan records how much of the flow file it read. The change that follows has to come
        // after it and before the lock, since that is the gap under test.
        ASSERT_EQ(outb_scan(config_, address("2:280/1")), 0);
        if (c.change.empty())
            std::ofstream(flow, std::ios::binary) << sent;
        else
            std::ofstream(flow, std::ios::binary | std::ios::app) << c.change;
        ASSERT_EQ(busy_static(config_, address("2:280/1"), 1), 0);
        EXPECT_EQ(transfer_files(config_, dest.c_str()), 0);
        EXPECT_EQ(update_queue(config_), 0);
        EXPECT_EQ(busy_static(config_, address("2:280/1"), 0), 0);
        std::ifstream in(flow, std::ios::binary);
        std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(now, c.after);
        // In the shorter case the file has been copied but stays, because the line that asks for
        // its deletion is still in the flow file.
        EXPECT_EQ(fs::exists(p("files/a.zip")), !c.a_deleted);
        EXPECT_TRUE(fs::exists(dest + "/a.zip"));
        EXPECT_FALSE(fs::exists(flow + ".tmp"));
    }
}

// However the directory lists its names, the scan queues the node's files
// in byte order of their names (point directory among them), and looks
// only at those.
TEST_F(OutboundConfig, ScanQueuesInByteOrderWhateverTheListingOrder) {
    own("2:280/5@fidonet");
    outpath("fidonet", p("bt/outbound"));
    const std::string out = p("bt/outbound");
    fs::create_directories(out + "/01180001.PNT");
    // Bundles are named by the difference from the main address.
    const std::vector<std::string> mine = {
        "00000004.MO1", "00000004.TH1", "01180001.CLO", "01180001.FLO",
        "01180001.HUT", "01180001.OUT", "01180001.REQ", "01180001.dlo",
    };
    // Many other names, made in an order unlike byte order (a listing in
    // hash order shuffles them again).
    std::vector<std::string> made = mine;
    // 37 and 400 share no factor, so the 400 net numbers from 0x2000 to 0x218F each come up once,
    // in scattered order: 20000001.FLO, then 20250002.OUT. None of them is net 0x0118, so none
    // belongs to the node scanned.
    for (int i = 0; i < 400; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%04X%04X.%s", 0x2000 + (i * 37) % 400, 1 + i % 7,
                      i % 2 ? "OUT" : "FLO");
        made.emplace_back(name);
    }
    std::reverse(made.begin(), made.end());
    made.push_back("01180001.ZIP"); // no outbound name
    // All files are empty, so flow and request files add no entries for lines and the queue can be
    // compared name by name with the files.
    for (const std::string& name : made)
        std::ofstream{out + "/" + name};
    std::ofstream{out + "/01180001.PNT/00000002.OUT"};
    std::ofstream{out + "/01180001.PNT/00000003.OUT"};

    list_free(config_.queue);
    config_.queue = list_create(sizeof(QueueEntry), 20);
    ASSERT_EQ(outb_scan(config_, address("2:280/1")), 0);
    std::vector<std::string> queued;
    QueueEntry entry;
    for (int how = LIST_FIRST; list_move(config_.queue, &entry, how) == 0; how = LIST_NEXT)
        queued.push_back(fs::path(strtab_text(config_.names, entry.name)).filename());
    // Byte order puts capitals before small letters, so 01180001.dlo comes after 01180001.REQ.
    std::vector<std::string> want = mine;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(queued, want);

    list_free(config_.queue);
    config_.queue = list_create(sizeof(QueueEntry), 20);
    // Scanning a point looks into its node's .PNT directory and takes only its own number: point
    // 3's packet stays out, as do the files of the node itself.
    ASSERT_EQ(outb_scan(config_, address("2:280/1.2")), 0);
    queued.clear();
    for (int how = LIST_FIRST; list_move(config_.queue, &entry, how) == 0; how = LIST_NEXT)
        queued.push_back(fs::path(strtab_text(config_.names, entry.name)).filename());
    EXPECT_EQ(queued, std::vector<std::string>{"00000002.OUT"});
}

} // namespace
