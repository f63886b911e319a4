// Tote on a Dynamic outbound: a Msg netmail area made byte for byte in a
// temporary directory; which messages the scan takes, the packet and files
// Tote hands over, each message file as it is rewritten, the messages
// written for what did not go over, and a second program that reads what
// Tote made.
#include <regex>
#include <set>

#include "e2e/e2e_util.h"
#include "e2e/netmail_util.h"

namespace {

namespace fs = std::filesystem;
using e2e::read_file;
using e2e::reports;
using e2e::run_as_nobody;
using e2e::write_file;
using namespace netmail;

// ^A-prefixed control line with its CR.
std::string ctl(const std::string& s) {
    // A short example: ctl("FLAGS DIR") is 11 bytes, the nine characters between one 0x01 and one
    // CR. The CR matters to the expected texts, since a rebuilt message is compared byte for byte
    // and its control lines are simply joined.
    return "\x01" + s + "\r";
}

// Set on one message of the byte-for-byte run, whose packed copy must come out without this bit.
constexpr uint16_t RECEIVED = 0x0004;

// Low byte first, as the packet and the message header store their words: 280 is 0x0118 and gives
// 0x18 0x01.
std::string le16(uint16_t v) {
    // The braces list two characters, so the result is two bytes long even for 0. A string built
    // from a C string would stop at the first NUL and lose them.
    return std::string{char(v & 0xFF), char(v >> 8)};
}

// A packed message as it must stand in a packet.
std::string packed(const Msg& m, uint16_t attr, const std::string& subject,
                   const std::string& text) {
    // The date is the one text here of fixed width: 19 characters and a NUL make 20 bytes, and a
    // shorter text is filled up with NULs. The names, the subject and the text end at their own
    // NUL instead.
    std::string date = m.date;
    date.resize(20, '\0');
    // The node and net numbers come from the message as stored, while attribute, subject and text
    // are handed in, because those are what packing may change. The second le16(0) position, after
    // the attribute, is the cost, which goes out as 0 whatever the message holds.
    return le16(2) + le16(m.orig_node) + le16(m.dest_node) + le16(m.orig_net) + le16(m.dest_net) +
           le16(attr) + le16(0) + date + m.to + '\0' + m.from + '\0' + subject + '\0' + text + '\0';
}

// The local time that broken-down fields name, as seconds (TZ of the run's
// own offset taken into account by the caller).
time_t utc_of(int year, int month, int day, int hour, int minute, int second) {
    // The fields count from other bases than the arguments: the year from 1900 and the month from
    // 0, so December 2026 is 126 and 11. timegm() reads them as UTC without looking at TZ, so a
    // local time comes out shifted by the zone's offset. A caller that compares it with time() has
    // to add that offset to the bounds.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return timegm(&tm);
}

// Seconds named by a date text "DD Mon YY  HH:MM:SS", or -1.
time_t date_text_seconds(const std::string& text) {
    // Three letters a name, so the position of a name divided by three is its month counted from
    // 0.
    static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    std::smatch m;
    // The whole text must match, with two spaces between date and time and two digits in each
    // number. "1 Dec 26  10:20:30" is refused for its single-digit day.
    if (!std::regex_match(text, m,
                          std::regex("([0-9]{2}) ([A-Z][a-z]{2}) ([0-9]{2})  "
                                     "([0-9]{2}):([0-9]{2}):([0-9]{2})")))
        return -1;
    // "Dec" is found at 33, which gives 33 / 3 + 1 = 12. A word that is no month gives npos, and a
    // position that is not a multiple of three would lie across two names.
    size_t month = months.find(m[2].str());
    if (month == std::string::npos || month % 3) return -1;
    // The two-digit year is taken to be in 2000 to 2099.
    return utc_of(2000 + std::stoi(m[3]), int(month / 3) + 1, std::stoi(m[1]), std::stoi(m[4]),
                  std::stoi(m[5]), std::stoi(m[6]));
}

// The packed date/time stamp of a date text (seconds in steps of two).
uint32_t stamp_of(time_t t) {
    // gmtime_r() undoes the timegm() of utc_of(), so the stamp gets back the very fields of the
    // date text, whatever zone they were meant in.
    std::tm tm{};
    gmtime_r(&t, &tm);
    // Day in the low five bits, month from bit 5, years since 1980 from bit 9. For 21 Dec 2026
    // that is 46 * 512 + 12 * 32 + 21 = 23957.
    uint32_t date = uint32_t((tm.tm_year + 1900 - 1980) * 512 + (tm.tm_mon + 1) * 32 + tm.tm_mday);
    // Half seconds in the low five bits, minutes from bit 5, hours from bit 11. For 10:20:30 that
    // is 10 * 2048 + 20 * 32 + 15 = 21135. An odd second is rounded down.
    uint32_t time = uint32_t(tm.tm_hour * 2048 + tm.tm_min * 32 + tm.tm_sec / 2);
    // The shift binds tighter than the "or", so the date is the low half and the time the high
    // half.
    return date | time << 16;
}

// Opens everything below root to every user.
void open_to_all(const fs::path& root) {
    // The walk below does not visit the root itself, so it is opened first. Tests that then close
    // one directory must do so after this call, or it would open that directory again.
    fs::permissions(root, fs::perms::all, fs::perm_options::add);
    for (auto& e : fs::recursive_directory_iterator(root))
        fs::permissions(e.path(), fs::perms::all, fs::perm_options::add);
}

// Fixture of the tests below: a configuration with three own addresses and an empty Msg area. A
// test writes numbered messages with put(), runs Tote with tote(), run() or timed_run(), then
// reads the packet with dest_packet() and the messages with get() or numbers(). The aliases after
// the class let test suites of different names share it.
class DynamicE2e : public e2e::TempDirTest {
  protected:
    void SetUp() override {
        e2e::TempDirTest::SetUp();
        // The area must be known before the configuration is written, because its Outpath line
        // names it.
        area = path("netmail");
        fs::create_directories(area);
        write_config();
    }

    // Two own addresses are in zone 2 and one in zone 21 with another domain, so tests can see
    // which one a packet is sent from, and what happens to a message for an address of our own.
    // Log and area are absolute paths, so a run may start in another directory.
    void write_config(const std::string& type = "Msg") {
        write_file(path("tote.ctl"), "Mode Dynamic\n"
                                     "Address 2:280/5@fidonet\n"
                                     "Address 2:280/9@fidonet\n"
                                     "Address 21:1/100@othernet\n"
                                     "Outpath " +
                                         type + " " + area +
                                         "\n"
                                         "Log " +
                                         path("tote.log") + "\n");
    }

    // Busy flags in the temporary directory instead of the area.
    void lock_in_root() {
        // The old text is read before the file is written, so the new line comes last and nothing
        // is lost. Tests that forbid new files in the area need this: the flag is otherwise made
        // there, and a run that cannot lock the node never gets to the update under test.
        write_file(path("tote.ctl"), read_file(path("tote.ctl")) + "Lockpath " + path() + "\n");
    }

    void put(unsigned number, const Msg& m) { write_file(msg_path(number), msg_image(m)); }
    std::string msg_path(unsigned number) const {
        return area + "/" + std::to_string(number) + ".msg";
    }
    Msg get(unsigned number) const { return parse_msg(read_file(msg_path(number))); }
    bool has(unsigned number) const { return e2e::exists(msg_path(number)); }

    // Message numbers in the area, ascending.
    std::vector<unsigned> numbers() const {
        std::vector<unsigned> n;
        // stoul() stops at the dot, so "12.msg" gives 12. A busy flag left in the area begins with
        // digits too and would turn up as a number of its own, which makes the comparison fail.
        for (const auto& name : e2e::list_dir(area))
            n.push_back(unsigned(std::stoul(name)));
        // The directory listing is in order of names, where "11.msg" comes before "2.msg".
        std::sort(n.begin(), n.end());
        return n;
    }

    // The one packet in the destination (name checked), parsed.
    Packet dest_packet(std::string* name = nullptr) {
        // Names are matched with small hex digits and a capital extension, the form a packet has
        // once it is in the destination. Attached files beside it are passed over.
        std::vector<std::string> pkts;
        for (const auto& n : e2e::list_dir(path("dest")))
            if (std::regex_match(n, std::regex("[0-9a-f]{8}\\.PKT"))) pkts.push_back(n);
        // An ASSERT cannot be used in a function that returns a value, so a wrong count is noted
        // here and the function goes on: none gives an empty Packet, more than one gives the
        // first.
        EXPECT_EQ(pkts.size(), 1u) << "packets in the destination";
        if (pkts.empty()) return Packet{};
        if (name) *name = pkts[0];
        return parse_packet(read_file(path("dest/" + pkts[0])));
    }

    e2e::RunResult tote(const std::string& node = "2:280/1@fidonet") { return run({node, "dest"}); }

    std::vector<std::string> in_dir(const std::string& rel) { return e2e::list_dir(path(rel)); }

    // Runs tote, noting the clock around the run.
    e2e::RunResult timed_run(const std::vector<std::string>& args) {
        // Both clock readings are whole seconds, so any stamp the run makes lies between them,
        // ends included. The checks allow that range and need no fixed clock.
        before = time(nullptr);
        e2e::RunResult r = run(args);
        after = time(nullptr);
        return r;
    }

    // Checks a new message written by the run: its 190 header bytes, then
    // its text with the identifier counted `serial` in the run. `offset` is
    // the time zone's offset east of UTC in seconds.
    void check_new_message(const std::string& bytes, const Msg& want, const std::string& top,
                           uint32_t serial, long offset = 0) {
        // 190 bytes of header and at least the NUL that ends the text. Without them the reads
        // below would run past the end.
        ASSERT_GE(bytes.size(), 191u);
        Msg got = parse_msg(bytes);
        // An unreadable date gives -1 and so fails the lower bound below.
        time_t t = date_text_seconds(got.date);
        EXPECT_GE(t, before + offset) << got.date;
        EXPECT_LE(t, after + offset) << got.date;
        // The date and the text depend on the clock, so they are taken over from the message
        // itself and judged separately. Both stamps must then follow from the date text, which
        // ties the three times of the header together.
        Msg expected = want;
        expected.date = got.date;
        expected.written = expected.arrived = stamp_of(t);
        expected.text = got.text;
        // The header is compared as a whole, so unused fields and the filling after the names
        // count too. The text after it is checked by the pattern below.
        EXPECT_EQ(bytes.substr(0, 190), msg_image(expected).substr(0, 190));
        std::smatch m;
        // The match results point into this string, so it has to outlive them.
        std::string text = got.text;
        // "[\s\S]*" takes CRs as well, which a dot would not. The first group is therefore
        // everything above the MSGID line, and the second the identifier.
        ASSERT_TRUE(std::regex_match(text, m,
                                     std::regex(std::string("([\\s\\S]*)\x01MSGID: 2:280/5@fidonet "
                                                            "([0-9a-f]+)\r\x01"
                                                            "PID: Tote 1.10 \\[Linux\\]\r"))))
            << text;
        // The control lines a caller expects above the MSGID line, or an empty string where there
        // must be none.
        EXPECT_EQ(m[1].str(), top);
        EXPECT_EQ(bytes.back(), '\0');
        // Seconds since 22 Dec 1969 (UTC), times 16, plus the counter.
        uint32_t id = uint32_t(std::stoul(m[2].str(), nullptr, 16));
        // The low four bits hold the counter, so the third new message of a run would have 2 here.
        EXPECT_EQ(id & 15u, serial);
        // 22 Dec 1969 is ten days before the epoch of time(), hence 10 * 86400 = 864000.
        // Multiplying by 16 pushes the top four of 32 bits out, so 28 bits of the seconds are left
        // to compare. The identifier counts in UTC, so the zone's offset is not added here.
        uint32_t low = uint32_t(before + 864000) & 0x0FFFFFFFu;
        uint32_t high = uint32_t(after + 864000) & 0x0FFFFFFFu;
        EXPECT_GE(id >> 4, low);
        EXPECT_LE(id >> 4, high);
        // Removing leading zeros must change nothing, so the hex number is written without
        // filling.
        EXPECT_EQ(m[2].str(), std::regex_replace(m[2].str(), std::regex("^0+"), "")) << "no zeros";
    }

    std::string area;
    // Set by timed_run(). check_new_message() compares with them, so a test must make its run that
    // way: with both at 0 a current date would lie above the upper bound.
    time_t before = 0, after = 0;
};

using DynamicRun = DynamicE2e;
using DynamicScan = DynamicE2e;
using DynamicBusyFlag = DynamicE2e;
using DynamicPacking = DynamicE2e;
using DynamicAttaches = DynamicE2e;
using DynamicUpdate = DynamicE2e;
using DynamicNewMessages = DynamicE2e;

// -------------------------------------------------------------- whole runs

TEST_F(DynamicRun, PacksTheNodesMessagesAndMarksOrKillsThem) {
    // Of the seven messages made here, 2, 4 and 6 must go and the others must stay as they are.
    // The variants are copies of this one with a single point changed, so that point alone
    // decides.
    Msg plain; // 280/5 -> 280/1, no zone in the text: completed to zone 2
    // FLAGS stands below MSGID on purpose: the packet must keep this order, while the stored
    // message must come back with FLAGS on top.
    plain.text = ctl("MSGID: 2:280/5@fidonet 1a2b3c4d") + ctl("FLAGS DIR") + "Hello Bob\r";
    put(2, plain);
    Msg other = plain; // to someone else
    other.dest_node = 2;
    other.text = "Not for you\r";
    put(3, other);
    Msg crash = plain; // Crash and Kill/Sent
    // Both Crash and Kill travel in the packed attribute. Local does not, and Kill makes the run
    // delete the message instead of marking it.
    crash.attr = PVT | CRASH | KILL | LOCAL;
    crash.subject = "Urgent";
    crash.text = "Quick!\r";
    put(4, crash);
    Msg sent = plain; // already sent
    sent.attr |= SENT;
    put(5, sent);
    Msg transit; // from zone 3, passing through: packed as it is
    transit.from = "Far Away";
    transit.orig_net = 100;
    // The sender is not one of our addresses, so the missing Local bit does not hold this message
    // back, as it does message 7.
    transit.orig_node = 7;
    transit.attr = PVT;
    transit.text = ctl("INTL 2:280/1 3:100/7") + "From afar\r";
    put(6, transit);
    Msg own_not_local = plain; // claims to come from us, but was not written here
    // Sender 2:280/5 is our own address, yet the Local bit is gone: the message is neither packed
    // nor changed.
    own_not_local.attr = PVT;
    put(7, own_not_local);
    Msg zone3 = plain; // same numbers, other zone
    // The header's net and node are those of the wanted node. The INTL line alone makes this a
    // message for 3:280/1.
    zone3.text = ctl("INTL 3:280/1 2:280/5") + "Zone 3\r";
    put(8, zone3);
    // The bytes of the messages that must not be touched. This local name hides the fixture's
    // clock reading of the same name.
    std::map<unsigned, std::string> before;
    for (unsigned n : {3u, 5u, 7u, 8u})
        before[n] = read_file(msg_path(n));

    auto r = tote();
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    std::string name;
    Packet p = dest_packet(&name);
    std::string packet_in_cwd = path(name);
    // The order is part of the promise: the packet is copied first, then removed from the working
    // directory, and the messages are marked or killed last. A run that stops before the copy thus
    // leaves them queued. The four messages that stay are not mentioned at all.
    std::vector<std::string> expected = {
        "- Scanning 2:280/1@fidonet => " + path("dest"),
        "> Copied " + packet_in_cwd + " => " + path("dest/" + name) + " (" +
            std::to_string(p.raw.size()) + " bytes)",
        "> File " + packet_in_cwd + " Deleted",
        "> Msg #2 marked SENT",
        "> Msg #4 Killed",
        "> Msg #6 marked SENT",
    };
    EXPECT_EQ(reports(r.out), expected) << r.out;

    // Packet header: from the own address of the zone to the completed node.
    EXPECT_EQ(p.word(0), 5);    // origin node
    EXPECT_EQ(p.word(2), 1);    // destination node
    EXPECT_EQ(p.word(18), 2);   // packet type
    EXPECT_EQ(p.word(20), 280); // origin net
    EXPECT_EQ(p.word(22), 280); // destination net
    EXPECT_EQ(p.word(34), 2);   // origin zone (copy)
    EXPECT_EQ(p.word(36), 2);   // destination zone (copy)
    // This word and the one at 44 are the same value with its two bytes swapped.
    EXPECT_EQ(p.word(40), 0x0100);
    EXPECT_EQ(p.word(44), 0x0001);
    EXPECT_EQ(p.word(46), 2);
    EXPECT_EQ(p.word(48), 2);
    // The points of origin and destination, both 0 because both addresses are nodes.
    EXPECT_EQ(p.word(50), 0);
    EXPECT_EQ(p.word(52), 0);
    EXPECT_EQ(p.raw.substr(26, 8), std::string(8, '\0')); // no password
    EXPECT_TRUE(p.closed);

    ASSERT_EQ(p.msgs.size(), 3u);
    // What differs between the three packed messages. Local is missing from each attribute though
    // two of them had it, and transit.text still has its INTL line.
    struct Want {
        uint16_t orig_net, orig_node, attr;
        std::string from, subject, text;
    } want[] = {
        {280, 5, PVT, "Joe Sysop", "Hello", plain.text},
        {280, 5, PVT | CRASH | KILL, "Joe Sysop", "Urgent", "Quick!\r"},
        {100, 7, PVT, "Far Away", "Hello", transit.text},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const PktMsg& m = p.msgs[i];
        EXPECT_EQ(m.type, 2);
        EXPECT_EQ(m.orig_net, want[i].orig_net);
        EXPECT_EQ(m.orig_node, want[i].orig_node);
        EXPECT_EQ(m.dest_net, 280);
        EXPECT_EQ(m.dest_node, 1);
        EXPECT_EQ(m.attr, want[i].attr);
        EXPECT_EQ(m.cost, 0);
        // The date keeps its full 20 bytes, so the NUL after the 19 characters is part of the
        // comparison.
        EXPECT_EQ(m.date, std::string("21 Dec 26  10:20:30") + '\0');
        EXPECT_EQ(m.to, "Bob Node");
        EXPECT_EQ(m.from, want[i].from);
        EXPECT_EQ(m.subject, want[i].subject);
        EXPECT_EQ(m.text, want[i].text);
    }

    // Afterwards: Sent set and the control lines rebuilt (FLAGS first), the
    // Kill/Sent message gone, the others untouched.
    Msg after = get(2);
    // The stored message keeps Local, which only its packed copy lost.
    EXPECT_EQ(after.attr, PVT | LOCAL | SENT);
    EXPECT_EQ(after.text,
              ctl("FLAGS DIR") + ctl("MSGID: 2:280/5@fidonet 1a2b3c4d") + "Hello Bob\r");
    EXPECT_EQ(after.subject, "Hello");
    EXPECT_EQ(after.date, plain.date);
    EXPECT_FALSE(has(4));
    Msg transit_after = get(6);
    EXPECT_EQ(transit_after.attr, PVT | SENT);
    // The single control line was already in place, so rebuilding gives the same text.
    EXPECT_EQ(transit_after.text, transit.text);
    for (const auto& [n, bytes] : before)
        EXPECT_EQ(read_file(msg_path(n)), bytes) << n;
    // Number 4 is gone and no new message was written, since nothing failed to go over.
    EXPECT_EQ(numbers(), (std::vector<unsigned>{2, 3, 5, 6, 7, 8}));

    // Nothing left behind in the working directory.
    for (const auto& n : e2e::list_dir(path()))
        EXPECT_TRUE(n == "netmail" || n == "dest" || n == "tote.ctl" || n == "tote.log") << n;
}

// Exact comparison of all that one run makes: console, log, packet, rewritten messages and the new
// one. Each message covers one way in which the packed copy, the stored copy or both differ from
// what was read.
TEST_F(DynamicRun, ConsoleLogPacketAndMessagesByteForByte) {
    // References into a std::map stay valid while more messages are added, which the code below
    // relies on. The map is also walked by number, the order in which the run reports and packs.
    std::map<unsigned, Msg> in;
    // In transit from a point in zone 3: control lines out of order.
    Msg& transit = in[2];
    transit.from = "Far Away";
    transit.orig_net = 100;
    transit.orig_node = 7;
    transit.attr = PVT;
    // The Via line is below the text and has to stay there. The other four are to be put into the
    // order FMPT, INTL, FLAGS, MSGID in the stored message, but not in the packet.
    transit.text = ctl("MSGID: 3:100/7.2 abcd") + ctl("INTL 2:280/1 3:100/7") + ctl("FMPT 2") +
                   ctl("FLAGS IMM") + "Hello\r" + ctl("Via 3:100/7 xyz");
    // Line feeds, a tab and a soft return.
    Msg& raw = in[3];
    // Reading turns this into "Line    one", "Line two", an empty line and "End of it", each ended
    // by a CR: the tab becomes four spaces here, each line feed a CR and the soft return a space.
    // The escape \x8D ends at the "o", which is no hex digit.
    raw.text = "Line\tone\nLine two\n\nEnd\x8Dof it\n";
    // A DOMAIN line below the text and FLAGS with an attribute word.
    Msg& domain = in[4];
    // CRA becomes the Crash bit, in the packet and in the stored message. KFS has no bit and is
    // all that stays in the rebuilt FLAGS line.
    domain.text = "Hi\r" + ctl("FLAGS KFS CRA") + ctl("DOMAIN fidonet 2:280/1 fidonet 2:280/5");
    // Routed through a zone gate: the stored numbers name the gate.
    Msg& gate = in[5];
    // The INTL line says 2:280/1, and by it the message is for our node, though the header says
    // 1/2. The packed message still carries 1/2, for the stored numbers are not corrected.
    gate.from = "Gated";
    gate.orig_net = 123;
    gate.orig_node = 4;
    gate.dest_net = 1;
    gate.dest_node = 2;
    gate.attr = PVT;
    gate.text = ctl("INTL 2:280/1 1:123/4") + "Gate\r";
    // No text at all: the file is its header only.
    Msg& empty = in[6];
    empty.text = "";
    // Kill/Sent by a FLAGS word.
    Msg& ks = in[7];
    // No Kill bit is set here. The word must set it in the packet and have the message deleted.
    ks.text = ctl("FLAGS K/S") + "Bye\r";
    // From our own point, with a second FMPT line.
    Msg& point = in[8];
    // The first FMPT counts. The packet keeps both lines, the rebuilt message only "FMPT 3".
    point.text = "Hi\r" + ctl("FMPT 3") + ctl("FMPT 4");
    // INTL although both zones are equal.
    Msg& same = in[9];
    // A line that adds nothing is kept all the same.
    same.text = ctl("INTL 2:280/1 2:280/5") + "Same\r";
    // Every attribute the packet clears.
    Msg& attrs = in[10];
    // Of these six bits Private, Crash and Kill go over. Received, Local and Hold do not.
    attrs.attr = PVT | CRASH | RECEIVED | KILL | LOCAL | HOLD;
    // A file that goes over and one that does not.
    Msg& attach = in[11];
    attach.attr = PVT | LOCAL | FILE_ATT;
    // The second word looks like a DOS path but is taken as relative to the working directory,
    // where no such directory exists. Its copy fails, which gives the run status 3.
    attach.subject = "f/a.zip D:/X/B.ARJ";
    write_file(path("f/a.zip"), "zip");
    // The image ends with the NUL of the text, and cutting it at 190 bytes takes that away as
    // well. The rewrite must add it, since message 6 is later compared with a whole image.
    for (auto& [n, m] : in) {
        if (n == 6)
            write_file(msg_path(n), msg_image(m).substr(0, 190));
        else
            put(n, m);
    }

    // The clock is noted because the packet header and the new message both carry the time of the
    // run.
    auto r = timed_run({"2:280/1@fidonet", "dest"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_EQ(r.err, "");

    // The packet in the destination, under its new name.
    std::vector<std::string> dest = in_dir("dest");
    ASSERT_EQ(dest.size(), 2u);
    EXPECT_EQ(dest[1], "a.zip");
    std::string pkt_name = dest[0];
    ASSERT_TRUE(std::regex_match(pkt_name, std::regex("[0-9a-f]{8}\\.PKT"))) << pkt_name;
    std::string pkt = read_file(path("dest/" + pkt_name));

    // Packet and files are all tried before anything is deleted or marked. The reason is "path not
    // found" because the directory is missing, where a missing file in an existing directory gives
    // "file not found". The new message for B.ARJ is not announced.
    std::string expected_out =
        e2e::banner() + "- Scanning 2:280/1@fidonet => " + path("dest") + "\n" + "> Copied " +
        path(pkt_name) + " => " + path("dest/" + pkt_name) + " (" + std::to_string(pkt.size()) +
        " bytes)\n" + "> Copied " + path("f/a.zip") + " => " + path("dest/a.zip") + " (3 bytes)\n" +
        "? Failed copy " + path("D:/X/B.ARJ") + " => " + path("dest/B.ARJ") +
        " (path not found)\n" + "> File " + path(pkt_name) + " Deleted\n" +
        "> Msg #2 marked SENT\n" + "> Msg #3 marked SENT\n" + "> Msg #4 marked SENT\n" +
        "> Msg #5 marked SENT\n" + "> Msg #6 marked SENT\n" + "> Msg #7 Killed\n" +
        "> Msg #8 marked SENT\n" + "> Msg #9 marked SENT\n" + "> Msg #10 Killed\n" +
        "> Msg #11 marked SENT\n";
    EXPECT_EQ(r.out, expected_out);

    // The log holds the same lines after the day header.
    std::string expected_log = e2e::day_header(before);
    // The banner goes to the console but not into the log, so it is cut off first.
    std::istringstream lines(expected_out.substr(e2e::banner().size()));
    // Each console line begins with a mark and a space, and the log puts the time between mark and
    // text: "> Msg #2 marked SENT" becomes "> HH:MM:SS  Msg #2 marked SENT". The real times are
    // masked to the same letters before comparing.
    std::string line;
    while (std::getline(lines, line))
        expected_log += line.substr(0, 1) + " HH:MM:SS  " + line.substr(2) + "\n";
    EXPECT_EQ(e2e::mask_log_times(read_file(path("tote.log"))), expected_log);

    // Packet header: 2:280/5 to 2:280/1, dated by the local clock.
    ASSERT_GE(pkt.size(), 58u);
    std::string h = pkt.substr(0, 58);
    EXPECT_EQ(h.substr(0, 4), le16(5) + le16(1));
    // The header counts months from 0, utc_of() from 1, hence the one added.
    time_t stamped =
        utc_of(get16(h, 4), get16(h, 6) + 1, get16(h, 8), get16(h, 10), get16(h, 12), get16(h, 14));
    // No offset is added to the bounds, so this holds for a run whose local time is UTC. The test
    // with TZ set adds its hour.
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);
    // At 16 a zero word, then the packet type, then the two nets. The date takes the bytes before.
    EXPECT_EQ(h.substr(16, 8), le16(0) + le16(2) + le16(280) + le16(280));
    EXPECT_EQ(h.substr(26, 8), std::string(8, '\0'));
    EXPECT_EQ(h.substr(34, 8), le16(2) + le16(2) + le16(0) + le16(0x0100));
    EXPECT_EQ(h.substr(44, 10), le16(1) + le16(2) + le16(2) + le16(0) + le16(0));

    // The packed messages: stored numbers as they are, attributes masked,
    // texts as read (normalised), subjects of attaches by base name.
    std::string body =
        packed(transit, PVT, "Hello", transit.text) +
        packed(raw, PVT, "Hello", "Line    one\rLine two\r\rEnd of it\r") +
        packed(domain, PVT | CRASH, "Hello", domain.text) + packed(gate, PVT, "Hello", gate.text) +
        packed(empty, PVT, "Hello", "") + packed(ks, PVT | KILL, "Hello", ks.text) +
        packed(point, PVT, "Hello", point.text) + packed(same, PVT, "Hello", same.text) +
        packed(attrs, PVT | CRASH | KILL, "Hello", attrs.text) +
        packed(attach, PVT | FILE_ATT, "a.zip B.ARJ", attach.text);
    // A zero word where the next message would begin ends the packet. The order of the messages is
    // that of their numbers.
    EXPECT_EQ(pkt.substr(58), body + std::string(2, '\0'));

    // Each message afterwards, byte for byte.
    std::map<unsigned, Msg> out = in;
    // The expected files start as copies of the input, so a field not named below must come back
    // unchanged.
    out[2].attr |= SENT;
    out[2].text = ctl("FMPT 2") + ctl("INTL 2:280/1 3:100/7") + ctl("FLAGS IMM") +
                  ctl("MSGID: 3:100/7.2 abcd") + "Hello\r" + ctl("Via 3:100/7 xyz");
    out[3].attr |= SENT;
    out[3].text = "Line    one\rLine two\r\rEnd of it\r";
    // The CRA word has turned into the Crash bit, which is why it is gone from the FLAGS line
    // below. DOMAIN goes above FLAGS, and both above the text.
    out[4].attr |= SENT | CRASH;
    out[4].text = ctl("DOMAIN fidonet 2:280/1 fidonet 2:280/5") + ctl("FLAGS KFS") + "Hi\r";
    out[5].attr |= SENT;
    out[6].attr |= SENT;
    out[8].attr |= SENT;
    out[8].text = ctl("FMPT 3") + "Hi\r";
    out[9].attr |= SENT;
    out[11].attr |= SENT;
    // Messages 7 and 10 had Kill, by word and by bit, and must be gone. The others are compared
    // whole, header filling and final NUL included.
    for (auto& [n, m] : out) {
        SCOPED_TRACE(n);
        if (n == 7 || n == 10) {
            EXPECT_FALSE(e2e::exists(msg_path(n)));
            continue;
        }
        EXPECT_EQ(read_file(msg_path(n)), msg_image(m));
    }

    // The file that went over is left alone; the one that did not is queued
    // again in a new message, the next number after the highest.
    EXPECT_EQ(read_file(path("f/a.zip")), "zip");
    // The full path goes into the subject, so the file can be found from any working directory.
    // Kill makes the message vanish once the file has gone, and net and node numbers are those a
    // default Msg has, 280/5 to 280/1.
    Msg fresh;
    fresh.from = fresh.to = "SysOp";
    fresh.subject = path("D:/X/B.ARJ");
    fresh.attr = PVT | KILL | LOCAL | FILE_ATT;
    // The file had no prefix and its message no FLAGS words, so nothing stands above MSGID. It is
    // the first identifier of the run, so the counter is 0.
    check_new_message(read_file(msg_path(12)), fresh, "", 0);
    // In order of names, so 11 and 12 come before 2. Numbers 7 and 10 are the killed ones.
    std::vector<std::string> msgs = in_dir("netmail");
    EXPECT_EQ(msgs, (std::vector<std::string>{"11.msg", "12.msg", "2.msg", "3.msg", "4.msg",
                                              "5.msg", "6.msg", "8.msg", "9.msg"}));

    // Nothing else is left behind: no packet, no busy flag.
    EXPECT_EQ(in_dir(""),
              (std::vector<std::string>{"dest", "f", "netmail", "tote.ctl", "tote.log"}));
}

// The second pass must read the area afresh: the message it would find was deleted by the first,
// and the node is reported as empty rather than as an error.
TEST_F(DynamicRun, NodeGivenTwiceFindsNothingTheSecondTime) {
    Msg m;
    m.attr = PVT | LOCAL | KILL;
    put(2, m);
    auto r = timed_run({"2:280/1", "2:280/1", "dest"});
    EXPECT_EQ(r.status, 0);
    // The ends of the outputs are compared, which leaves the lines about the packet, with its
    // changing name, out of it.
    std::string tail =
        "> Msg #2 Killed\n- Scanning 2:280/1 => " + path("dest") + "\n  No outbound mail\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    std::string log = e2e::mask_log_times(read_file(path("tote.log")));
    // The remark that there was no mail is for the console only. The log ends with the scan line.
    EXPECT_EQ(log.find("No outbound mail"), std::string::npos);
    std::string log_tail =
        "> HH:MM:SS  Msg #2 Killed\n- HH:MM:SS  Scanning 2:280/1 => " + path("dest") + "\n";
    ASSERT_GE(log.size(), log_tail.size());
    EXPECT_EQ(log.substr(log.size() - log_tail.size()), log_tail);
}

// The expected result is not worked out per message. Instead the report, the packets and the area
// must agree with each other, which holds for any text, however odd.
TEST_F(DynamicRun, RandomAreaIsPackedAndUpdatedConsistently) {
    // Messages made of random control lines, line ends and bytes (fixed
    // seed), some cut short: whatever the run makes of them, every message it
    // reports as marked or killed is in the packet, and no other changes.
    uint32_t seed = 12345;
    // A linear congruential generator whose arithmetic wraps at 32 bits. The lowest bits of such a
    // generator repeat after a few steps, so they are shifted away. A call added or moved below
    // changes all the messages after it.
    auto rnd = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    // Well-formed lines beside damaged ones: missing or wrong addresses, a negative point, empty
    // values. The ends mix the line ends with none at all, a soft return and a tab, so pieces also
    // run into each other.
    const char* pieces[] = {"INTL 2:280/1 2:280/5",
                            "INTL 2:280/1 3:100/7",
                            "INTL 3:280/1 2:280/5",
                            "INTL 2:280/1.",
                            "INTL x y",
                            "FMPT 2",
                            "TOPT 3",
                            "TOPT -1",
                            "FLAGS DIR,KFS CRA",
                            "FLAGS K/S",
                            "FLAGS LOK",
                            "FLAGS IMM HLD",
                            "MSGID: 2:280/5@fidonet 1",
                            "MSGID: 3:100/7.1@x 2",
                            "MSGID:",
                            "REPLY: 2:280/1@fidonet 3",
                            "DOMAIN fidonet 2:280/1 fidonet 2:280/5",
                            "DOMAIN a b c",
                            "DOMAIN fidonet",
                            "PID: x"};
    const char* ends[] = {"\r", "\n", "\r\n", "\n\r", "", "\x8D", "\t"};
    std::map<unsigned, std::string> before;
    for (unsigned n = 2; n < 300; ++n) {
        Msg m;
        static const uint16_t nets[][2] = {{280, 1}, {280, 2}, {280, 5}, {1, 2}, {100, 7}};
        // Half of the messages go to 280/1 at once and the rest pick among five, so about 60 in
        // 100 carry the node's numbers and the packet is well filled.
        const auto* d = nets[rnd(2) ? 0 : rnd(5)];
        m.dest_net = d[0];
        m.dest_node = d[1];
        const auto* o = nets[rnd(5)];
        m.orig_net = o[0];
        m.orig_node = o[1];
        // Without the three file and request bits no file can be missing, so status 0 is expected
        // and no new message can upset the count.
        m.attr = uint16_t(rnd(65536)) & ~(FILE_ATT | FREQ | UPDREQ);
        m.text.clear();
        for (uint32_t i = rnd(8); i > 0; --i) {
            if (rnd(3) == 0) m.text += "AREA:X";
            if (rnd(4) != 0) m.text += "\x01";
            m.text += pieces[rnd(sizeof pieces / sizeof *pieces)];
            // Any byte may come, NUL included, which ends the text early.
            if (rnd(5) == 0) m.text += std::string(1, char(rnd(256)));
            m.text += ends[rnd(sizeof ends / sizeof *ends)];
        }
        std::string image = msg_image(m);
        // The cut may fall anywhere, in the header as well, which leaves files too short to be a
        // message.
        if (rnd(10) == 0) image.resize(rnd(uint32_t(image.size())));
        if (rnd(10) == 0) image.pop_back();
        write_file(msg_path(n), image);
        before[n] = image;
    }

    auto r = run({"2:280/1@fidonet", "dest"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    std::set<unsigned> marked, killed;
    std::istringstream lines(r.out);
    std::string line;
    std::smatch m;
    // A line that fits none of the known forms fails the test, so an error report or a warning
    // cannot pass unseen.
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, std::regex("> Msg #([0-9]+) marked SENT")))
            marked.insert(unsigned(std::stoul(m[1])));
        else if (std::regex_match(line, m, std::regex("> Msg #([0-9]+) Killed")))
            killed.insert(unsigned(std::stoul(m[1])));
        else
            EXPECT_TRUE(std::regex_match(line, std::regex("Tote.*|Copyright.*|- Scanning.*|"
                                                          "> Copied .*|> File .*|")))
                << line;
    }
    size_t packed_count = 0;
    // No files are attached, so whatever is in the destination must be a packet.
    for (const auto& n : in_dir("dest")) {
        Packet p = parse_packet(read_file(path("dest/" + n)));
        EXPECT_TRUE(p.closed);
        packed_count += p.msgs.size();
    }
    // Packing and marking are separate steps of the run. A message marked but not packed would be
    // lost, and one packed but not marked would go twice.
    EXPECT_EQ(packed_count, marked.size() + killed.size());
    // Without this an empty run would satisfy all the other checks.
    EXPECT_GT(packed_count, 0u);
    for (const auto& [n, bytes] : before) {
        SCOPED_TRACE(n);
        if (killed.count(n)) {
            EXPECT_FALSE(e2e::exists(msg_path(n)));
            continue;
        }
        std::string now = read_file(msg_path(n));
        // Whatever is not reported as marked must still have its very bytes, short and damaged
        // files included.
        if (!marked.count(n)) {
            EXPECT_EQ(now, bytes);
            continue;
        }
        // The attribute is checked for Sent alone, because words such as CRA in a FLAGS line may
        // set further bits during the rewrite.
        Msg was = parse_msg(bytes), is = parse_msg(now);
        EXPECT_EQ(is.attr & SENT, SENT);
        EXPECT_EQ(is.from, was.from);
        EXPECT_EQ(is.subject, was.subject);
        EXPECT_EQ(is.date, was.date);
        EXPECT_EQ(now.back(), '\0');
        // Line feeds are turned into CRs or dropped on reading, and the rewritten message holds
        // the text as read.
        EXPECT_EQ(is.text.find('\n'), std::string::npos);
    }
    // The area, the destination, the configuration and the log make four.
    EXPECT_EQ(in_dir("").size(), 4u) << "no packet or busy flag left";
}

// -------------------------------------------------------------------- scan

TEST_F(DynamicScan, WhichMessagesBelongToTheNode) {
    // Each row: a message, the node Tote is run for, whether it is packed.
    struct Row {
        // The text carries zone and point, the numbers below are those of the header. The pair
        // must agree with the node as given for the message to be taken.
        const char* what;
        std::string text;
        uint16_t dest_net, dest_node, attr;
        std::string node;
        bool packed;
    } rows[] = {
        {"no zone, node with domain", "x\r", 280, 1, PVT | LOCAL, "2:280/1@fidonet", true},
        {"no zone, node without domain", "x\r", 280, 1, PVT | LOCAL, "2:280/1", true},
        {"INTL zone 2", ctl("INTL 2:280/1 2:280/5") + "x\r", 280, 1, PVT | LOCAL, "2:280/1@fidonet",
         true},
        {"INTL zone 3", ctl("INTL 3:280/1 2:280/5") + "x\r", 280, 1, PVT | LOCAL, "2:280/1@fidonet",
         false},
        {"point by TOPT", ctl("TOPT 3") + "x\r", 280, 1, PVT | LOCAL, "2:280/1.3@fidonet", true},
        {"point is not its boss", ctl("TOPT 3") + "x\r", 280, 1, PVT | LOCAL, "2:280/1@fidonet",
         false},
        {"other domain", "x\r", 280, 1, PVT | LOCAL, "2:280/1@othernet", false},
        {"zone 21 takes othernet", ctl("INTL 21:1/7 21:1/100") + "x\r", 1, 7, PVT | LOCAL,
         "21:1/7@othernet", true},
        {"locked by FLAGS LOK", ctl("FLAGS LOK") + "x\r", 280, 1, PVT | LOCAL, "2:280/1@fidonet",
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row starts with an empty area and no destination, so a packet found afterwards
        // belongs to this row.
        fs::remove_all(area);
        fs::remove_all(path("dest"));
        fs::create_directories(area);
        Msg m;
        m.text = row.text;
        m.dest_net = row.dest_net;
        m.dest_node = row.dest_node;
        m.attr = row.attr;
        // The message is marked as written here, so its sender has to be our address in the zone
        // it goes to: 21:1/100.
        if (row.node.rfind("21:", 0) == 0) {
            m.orig_net = 1;
            m.orig_node = 100;
        }
        put(2, m);
        auto r = tote(row.node);
        // Finding nothing to send is no error, so both kinds of row end with 0.
        EXPECT_EQ(r.status, 0) << r.out;
        if (row.packed) {
            Packet p = dest_packet();
            EXPECT_EQ(p.msgs.size(), 1u);
            EXPECT_TRUE(get(2).attr & SENT);
            // The packet goes from the own address that suits the node as
            // completed to that node, zone included.
            bool zone21 = row.node.rfind("21:", 0) == 0;
            // A packet too short for its header has failed above already. This keeps the reads
            // below inside it.
            if (p.raw.size() >= 58) {
                EXPECT_EQ(p.word(0), zone21 ? 100 : 5);  // origin node
                // Of the two own addresses in zone 2 the packet must name 2:280/5, not 2:280/9.
                EXPECT_EQ(p.word(20), zone21 ? 1 : 280); // origin net
                EXPECT_EQ(p.word(34), zone21 ? 21 : 2);  // origin zone
                EXPECT_EQ(p.word(2), row.dest_node);     // destination node
                EXPECT_EQ(p.word(22), row.dest_net);     // destination net
                EXPECT_EQ(p.word(36), zone21 ? 21 : 2);  // destination zone
                // The only row with a dot in its node is the one for point 3. The packet must then
                // be for the point and not for its boss node.
                EXPECT_EQ(p.word(52),
                          row.node.find('.') != std::string::npos ? 3 : 0); // destination point
            }
        } else {
            // Whether a run without mail makes the directory is left open: missing and empty are
            // both accepted.
            EXPECT_FALSE(e2e::exists(path("dest")) && !e2e::list_dir(path("dest")).empty());
            EXPECT_EQ(get(2).attr, row.attr);
        }
    }
}

TEST_F(DynamicScan, MessagesNotToBeSentLeaveTheNodeQueuedButUntouched) {
    // A message to our own address 2:280/9 is for that node only, and is
    // not sent; with nothing else queued the node is still not "empty".
    Msg to_own;
    // With the default net and zone this is 2:280/9, the second own address of the configuration.
    to_own.dest_node = 9;
    put(2, to_own);
    std::string bytes = read_file(msg_path(2));
    auto r = tote("2:280/9@fidonet");
    EXPECT_EQ(r.status, 0);
    // One line and no "No outbound mail": the message was found for this node, even though it
    // stays.
    EXPECT_EQ(reports(r.out),
              (std::vector<std::string>{"- Scanning 2:280/9@fidonet => " + path("dest")}));
    EXPECT_EQ(read_file(msg_path(2)), bytes);

    r = tote("2:280/1@fidonet");
    EXPECT_EQ(r.status, 0);
    // The same area seen from the other node has nothing for it, and here the remark does come.
    EXPECT_EQ(reports(r.out),
              (std::vector<std::string>{"- Scanning 2:280/1@fidonet => " + path("dest"),
                                        "  No outbound mail"}));

    // A message file that can only be read is locked: queued, never sent.
    put(3, Msg{});
    // No write bit for anybody. The message could not be marked after sending and would go again
    // with each run, so it must not go at all.
    fs::permissions(msg_path(3),
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    std::string locked = read_file(msg_path(3));
    r = tote("2:280/1@fidonet");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(reports(r.out),
              (std::vector<std::string>{"- Scanning 2:280/1@fidonet => " + path("dest")}));
    EXPECT_EQ(read_file(msg_path(3)), locked);
    EXPECT_TRUE(!e2e::exists(path("dest")) || e2e::list_dir(path("dest")).empty());
}

// Four entries that are no proper message, in different ways. None may stop the run, and those
// with a whole header are still sent.
TEST_F(DynamicScan, BrokenMessagesArePassedOver) {
    write_file(msg_path(2), std::string(100, 'x'));                    // shorter than a header
    write_file(msg_path(3), msg_image(Msg{}).substr(0, 190) + "\x01"); // cut control line
    Msg cut;
    // Control lines with their values missing or incomplete, the last one also without its CR. The
    // image loses its final NUL below, so the text ends with the file.
    cut.text = ctl("INTL 2:280/1") + ctl("DOMAIN fidonet") + ctl("FLAGS") + ctl("MSGID:") +
               ctl("FMPT") + "\x01TOPT";
    std::string image = msg_image(cut);
    image.pop_back(); // no final NUL
    write_file(msg_path(4), image);
    // A directory with the name of a message. It must be neither read nor removed.
    fs::create_directories(area + "/5.msg");
    std::string short_bytes = read_file(msg_path(2));
    auto r = run({"2:280/1@fidonet", "dest"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The two lines follow each other directly, so nothing was reported for the entries that were
    // passed over.
    EXPECT_NE(r.out.find("> Msg #3 marked SENT\n> Msg #4 marked SENT\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(msg_path(2)), short_bytes);
    Msg three = parse_msg(read_file(msg_path(3)));
    // The lone 0x01 is an unknown control line. It is kept and closed with a CR.
    EXPECT_EQ(three.text, "\x01\r");
    EXPECT_EQ(three.attr, PVT | LOCAL | SENT);
    Msg four = parse_msg(read_file(msg_path(4)));
    // INTL, DOMAIN, FLAGS, FMPT and TOPT have nothing usable and are not written again. MSGID is
    // kept as it stands, even empty.
    EXPECT_EQ(four.text, ctl("MSGID:"));
    EXPECT_TRUE(fs::is_directory(area + "/5.msg"));
}

TEST_F(DynamicScan, MessageFilesNamedInUpperCase) {
    // An area kept by a program that names its files in capitals: the
    // messages are found, rewritten and killed under their own names.
    Msg m;
    write_file(area + "/2.MSG", msg_image(m));
    Msg kill = m;
    // Kill and a missing file together make the run write a new message and then delete this one,
    // so both are tried on a name in capitals.
    kill.attr |= KILL | FILE_ATT;
    kill.subject = "none.zip";
    write_file(area + "/3.MSG", msg_image(kill));
    auto r = run({"2:280/1@fidonet", "dest"});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find("> Msg #2 marked SENT\n> Msg #3 Killed\n"), std::string::npos) << r.out;
    // The file that did not go over is queued again before its message goes.
    EXPECT_EQ(e2e::list_dir(area), (std::vector<std::string>{"2.MSG", "4.msg"}));
    m.attr |= SENT;
    // The rewrite must go back to the same name. A new "2.msg" beside it would leave the old
    // message queued.
    EXPECT_EQ(read_file(area + "/2.MSG"), msg_image(m));
    EXPECT_EQ(parse_msg(read_file(msg_path(4))).subject, path("none.zip"));
}

TEST_F(DynamicScan, RelativeAreaPathInAnyCase) {
    // The format word is in small letters, and the path is relative to the working directory and
    // ends in a slash.
    write_file(path("tote.ctl"), "Mode Dynamic\nAddress 2:280/5@fidonet\nOutpath msg netmail/\n");
    put(2, Msg{});
    auto r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("> Msg #2 marked SENT\n"), std::string::npos) << r.out;
    EXPECT_TRUE(parse_msg(read_file(msg_path(2))).attr & SENT);
}

// 251 stands for an area that is missing or no directory. An area that is there but cannot be
// listed gives 253, which the next test shows.
TEST_F(DynamicScan, AreaThatCannotBeOpenedEndsTheNodeWith251) {
    for (bool file : {false, true}) {
        SCOPED_TRACE(file ? "a file in its place" : "missing");
        fs::remove_all(area);
        if (file) write_file(area, "not a directory");
        auto r = tote();
        EXPECT_EQ(r.status, 251);
        // The whole output is compared, so the run ends after this line and the reason in brackets
        // names which of the two cases it was.
        EXPECT_EQ(r.out, e2e::banner() + "- Scanning 2:280/1@fidonet => " + path("dest") +
                             "\n! Can't access netmail area! (" + area + ": " +
                             (file ? "not a directory" : "not found") + ")\n");
        if (file) {
            EXPECT_EQ(read_file(area), "not a directory");
        }
    }
}

TEST_F(DynamicScan, AreaThatCannotBeListedEndsTheNodeWith253) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    put(2, Msg{});
    std::string bytes = read_file(msg_path(2));
    // Everything is opened first so that the area alone stands in the way of the run.
    open_to_all(root_);
    // The directory can be entered but not read.
    fs::permissions(area, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // Root is not bound by the mode bits, so the run is made as nobody.
    auto r = run_as_nobody(env_, path(), {"2:280/1@fidonet", "dest"});
    EXPECT_EQ(r.status, 253) << r.out << r.err;
    EXPECT_EQ(reports(r.out), (std::vector<std::string>{
                                  "- Scanning 2:280/1@fidonet => " + path("dest"),
                                  "! Can't access netmail area! (" + area + ": access denied)"}));
    EXPECT_EQ(read_file(msg_path(2)), bytes);
    EXPECT_TRUE(e2e::list_dir(path("dest")).empty());
}

// --------------------------------------------------------------- busy flag

TEST_F(DynamicBusyFlag, OfAnotherTaskSkipsTheNode) {
    put(2, Msg{});
    std::string bytes = read_file(msg_path(2));
    // The end of the name is the task number: this flag belongs to task 01, while TASK=3 makes the
    // run look after `03.
    write_file(area + "/7159565e.`01", "");
    env_["TASK"] = "3";
    auto r = tote();
    // The node is skipped as a whole: the message keeps its bytes and the other task's flag stays
    // where it is.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(reports(r.out),
              (std::vector<std::string>{"- Scanning 2:280/1@fidonet => " + path("dest"),
                                        "? Skipped locked node 2:280/1@fidonet"}));
    EXPECT_EQ(read_file(msg_path(2)), bytes);
    EXPECT_TRUE(e2e::exists(area + "/7159565e.`01"));
    EXPECT_FALSE(e2e::exists(area + "/7159565e.`03"));

    // Without it the run takes its own flag and removes it again.
    fs::remove(area + "/7159565e.`01");
    // The same run now succeeds, which shows that the flag alone held it back.
    r = tote();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(get(2).attr & SENT);
    EXPECT_FALSE(e2e::exists(area + "/7159565e.`03"));
}

// ----------------------------------------------------------------- packing

TEST_F(DynamicPacking, PacketDateFieldIsAlwaysAFullDateText) {
    // Readable but short: rebuilt from the date written.
    Msg short_date;
    // 18 characters, one short of the packet's form, because the day has one digit.
    short_date.date = "1 Dec 26  10:20:30";
    // The date is the low half and the time the high half. 23957 is 46 * 512 + 12 * 32 + 21, and
    // 21135 is 10 * 2048 + 20 * 32 + 15.
    short_date.written = 23957u | 21135u << 16; // 21 Dec 2026 10:20:30
    put(2, short_date);
    // Unreadable and no date written: the time of the run.
    Msg no_date;
    // The written stamp of a default message is left as it is, so there is no second source for
    // the date.
    no_date.date = "yesterday";
    put(3, no_date);
    ASSERT_EQ(tote().status, 0);
    Packet p = dest_packet();
    ASSERT_EQ(p.msgs.size(), 2u);
    EXPECT_EQ(p.msgs[0].date, std::string("21 Dec 26  10:20:30") + '\0');
    EXPECT_TRUE(
        std::regex_match(p.msgs[1].date.substr(0, 19),
                         std::regex("[0-9]{2} [A-Z][a-z]{2} [0-9]{2}  [0-9]{2}:[0-9]{2}:[0-9]{2}")))
        << p.msgs[1].date;
    // The field is 20 bytes wide, and its last one must be a NUL.
    EXPECT_EQ(p.msgs[1].date[19], '\0');
    // The stored messages keep their own date texts.
    EXPECT_EQ(get(2).date, "1 Dec 26  10:20:30");
}

TEST_F(DynamicPacking, PacketFromAPointOfOurs) {
    // The sole own address is a point here, which fills header fields that are 0 for a node. The
    // message's FMPT line names the same point.
    write_file(path("tote.ctl"),
               "Mode Dynamic\nAddress 2:280/5.1@fidonet\nOutpath Msg " + area + "\n");
    Msg m;
    m.text = ctl("FMPT 1") + "From the point\r";
    put(2, m);
    auto r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> dest = in_dir("dest");
    ASSERT_EQ(dest.size(), 1u);
    std::string h = read_file(path("dest/" + dest[0]));
    ASSERT_GE(h.size(), 58u);
    EXPECT_EQ(h.substr(0, 4), le16(5) + le16(1));
    EXPECT_EQ(h.substr(20, 4), le16(280) + le16(280)); // the real net, also for a point
    // The word at 38 repeats our net when the packet comes from a point. For a node as sender it
    // is 0, as the byte-for-byte run shows.
    EXPECT_EQ(h.substr(34, 6), le16(2) + le16(2) + le16(280));
    // Two zones, then the points: 1 as origin and 0 as destination.
    EXPECT_EQ(h.substr(46, 8), le16(2) + le16(2) + le16(1) + le16(0));
    EXPECT_EQ(parse_msg(read_file(msg_path(2))).text, m.text);
}

TEST_F(DynamicPacking, TextsThatFillTheirFields) {
    // Names and a subject with no room for their NUL: packed at full width,
    // each followed by a NUL, and left as they are by the rewrite.
    Msg m;
    // 36, 36 and 72 are the full widths of the three fields, which begin at 0, 36 and 72 in the
    // header.
    m.from = std::string(36, 'F');
    m.to = std::string(36, 'T');
    m.subject = std::string(72, 'S');
    std::string image = msg_image(m);
    // The fields are overwritten in the finished image, so each is full to its last byte whatever
    // msg_image() does with texts of this length.
    image.replace(0, 36, m.from);
    image.replace(36, 36, m.to);
    image.replace(72, 72, m.subject);
    write_file(msg_path(2), image);
    auto r = run({"2:280/1@fidonet", "dest"});
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> dest = in_dir("dest");
    ASSERT_EQ(dest.size(), 1u);
    Packet p = parse_packet(read_file(path("dest/" + dest[0])));
    ASSERT_EQ(p.msgs.size(), 1u);
    EXPECT_EQ(p.msgs[0].from, m.from);
    EXPECT_EQ(p.msgs[0].to, m.to);
    EXPECT_EQ(p.msgs[0].subject, m.subject);
    EXPECT_EQ(p.msgs[0].text, m.text);
    // The attribute is at 186, low byte first, and Sent is in the low byte. One changed bit is
    // then the whole difference between the file before and after.
    image[186] = char(uint8_t(image[186]) | SENT);
    EXPECT_EQ(read_file(msg_path(2)), image);

    // A file attach whose subject fills its field is packed whole too.
    fs::remove_all(path("dest"));
    std::string word = std::string(72, 'A');
    image.replace(72, 72, word);
    // The image is queued again by taking Sent off, with the subject now read as the name of a
    // file.
    image[186] = char(uint8_t(image[186]) & ~SENT);
    // Local is in the high byte, hence the shift by eight. Without it the subject would not be
    // read for files to send.
    image[187] = char(uint8_t(image[187]) | (LOCAL >> 8));
    image[186] = char(uint8_t(image[186]) | FILE_ATT);
    write_file(msg_path(2), image);
    r = run({"2:280/1@fidonet", "dest"});
    // No file of that name exists, so the copy fails, while the message itself is packed.
    EXPECT_EQ(r.status, 3) << r.out;
    dest = in_dir("dest");
    ASSERT_EQ(dest.size(), 1u) << r.out;
    p = parse_packet(read_file(path("dest/" + dest[0])));
    ASSERT_EQ(p.msgs.size(), 1u);
    EXPECT_EQ(p.msgs[0].subject, word);
}

TEST_F(DynamicPacking, LargeTextGoesOverWhole) {
    Msg m;
    m.text = ctl("MSGID: 2:280/5@fidonet 1") + "Start\r";
    for (int i = 0; m.text.size() < 100000; ++i)
        m.text += "Line " + std::to_string(i) + " of a long message\r";
    // The FLAGS line is beyond 100000 characters, so moving it to the top means the whole text was
    // read and written again.
    m.text += ctl("FLAGS DIR");
    put(2, m);
    auto r = run({"2:280/1@fidonet", "dest"});
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> dest = in_dir("dest");
    ASSERT_EQ(dest.size(), 1u);
    Packet p = parse_packet(read_file(path("dest/" + dest[0])));
    ASSERT_EQ(p.msgs.size(), 1u);
    // The packed text is the message as read: the FLAGS line is still at its end.
    EXPECT_EQ(p.msgs[0].text, m.text);
    Msg after = m;
    after.attr |= SENT;
    // The expected text takes the last line off, 11 bytes, and puts it in front of MSGID.
    after.text = ctl("FLAGS DIR") + m.text.substr(0, m.text.size() - ctl("FLAGS DIR").size());
    EXPECT_EQ(read_file(msg_path(2)), msg_image(after));
}

TEST_F(DynamicPacking, RequestsTravelInsideTheirMessage) {
    // This file fits the pattern of the update request below. If the request were treated as an
    // attach, it would be copied.
    write_file(path("nl/NODELIST.123"), "old");
    Msg freq;
    freq.attr = PVT | LOCAL | FREQ;
    // The path is taken off each name in the packet, but the password after the comma stays with
    // it.
    freq.subject = "FILES /x/NODELIST.ZIP,secret";
    put(2, freq);
    Msg upd;
    upd.attr = PVT | LOCAL | UPDREQ | KILL;
    // Here the password is a word of its own, begun by "!", and stays as well.
    upd.subject = "nl/NODELIST.* !pw";
    put(3, upd);
    // A message with a file and a request bit is read for its files only.
    write_file(path("f/a.zip"), "a");
    Msg both;
    both.attr = PVT | LOCAL | FILE_ATT | FREQ;
    both.subject = "f/a.zip";
    put(4, both);

    auto r = tote();
    EXPECT_EQ(r.status, 0) << r.out;
    Packet p = dest_packet();
    ASSERT_EQ(p.msgs.size(), 3u);
    EXPECT_EQ(p.msgs[0].subject, "FILES NODELIST.ZIP,secret");
    EXPECT_EQ(p.msgs[1].subject, "NODELIST.* !pw");
    // The request bit travels with the message, for it tells the other side what the subject
    // means.
    EXPECT_EQ(p.msgs[1].attr, PVT | UPDREQ | KILL);
    EXPECT_EQ(p.msgs[2].subject, "a.zip");
    EXPECT_EQ(read_file(path("dest/a.zip")), "a");
    // Nothing copied for the requests, and no new messages for them.
    std::vector<std::string> in_dest = e2e::list_dir(path("dest"));
    // The packet and a.zip.
    EXPECT_EQ(in_dest.size(), 2u);
    // Number 3 was killed. No new message stands for a request, since nothing of it can fail on
    // this side.
    EXPECT_EQ(numbers(), (std::vector<unsigned>{2, 4}));
    EXPECT_TRUE(get(2).attr & SENT);
    EXPECT_EQ(read_file(path("nl/NODELIST.123")), "old");
}

// The bundle itself says all that such a message would, so its file is copied and the message left
// out of the packet. It must still be killed, or the file would go again next time.
TEST_F(DynamicPacking, ArcmailAnnouncementIsNotPackedButCountsAsSent) {
    write_file(path("00000004.MO0"), "bundle");
    Msg m;
    m.from = "ARCMAIL";
    m.to = "sysop";
    m.attr = PVT | LOCAL | FILE_ATT | KILL;
    m.subject = "00000004.MO0";
    put(2, m);
    // An ordinary message beside it, so that there is a packet to look into.
    put(3, Msg{});
    auto r = tote();
    EXPECT_EQ(r.status, 0) << r.out;
    Packet p = dest_packet();
    ASSERT_EQ(p.msgs.size(), 1u);
    EXPECT_EQ(p.msgs[0].from, "Joe Sysop");
    EXPECT_EQ(read_file(path("dest/00000004.MO0")), "bundle");
    EXPECT_FALSE(has(2));
    EXPECT_TRUE(get(3).attr & SENT);
}

TEST_F(DynamicPacking, PacketOverTheFileSizeLimitStopsTheNodeCleanly) {
    // A limit on file sizes makes the packet's writes fail (the system may
    // also signal it): the collection fails, nothing of the node is copied or
    // changed, and the node is unlocked.
    if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is missing";
    write_file(path("f/a.zip"), "a");
    Msg m;
    m.attr = PVT | LOCAL | FILE_ATT | KILL;
    m.subject = "^f/a.zip";
    // More than twice the limit of 8192 bytes, so the packet cannot be written whole. The log and
    // the configuration stay well under it.
    m.text = std::string(20000, 'x') + "\r";
    put(2, m);
    std::string bytes = read_file(msg_path(2));
    // prlimit sets the limit for the program it starts, so the test itself is not bound by it.
    std::vector<std::string> args = {"--fsize=8192", e2e::tote_binary(), "2:280/1@fidonet", "dest"};
    auto r = e2e::run_program("/usr/bin/prlimit", args, env_, path());
    // The packet that could not be made is named, with the reason.
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    const std::string head = e2e::banner() + "- Scanning 2:280/1@fidonet => " + path("dest") +
                             "\n? Can't create packet " + path() + "/";
    // Compared exactly up to the packet's name, which changes with each run. The pattern below
    // allows one name, a reason and nothing after it.
    ASSERT_EQ(r.out.substr(0, head.size()), head);
    EXPECT_TRUE(
        std::regex_match(r.out.substr(head.size()), std::regex("[0-9A-F]{8}\\.PKT \\(.+\\)\n")))
        << r.out;
    // Neither the Kill bit of the message nor the "^" of its file may take effect, because the
    // packet never left.
    EXPECT_EQ(read_file(msg_path(2)), bytes);
    EXPECT_EQ(read_file(path("f/a.zip")), "a");
    EXPECT_TRUE(in_dir("dest").empty());
    // The packet that was begun and the busy flag are both gone.
    EXPECT_EQ(in_dir(""),
              (std::vector<std::string>{"dest", "f", "netmail", "tote.ctl", "tote.log"}));
}

TEST_F(DynamicPacking, PacketListerShowsTheMessages) {
    Msg m;
    m.attr = PVT | LOCAL | CRASH;
    m.text = ctl("FLAGS DIR") + "Line one\rLine two\r";
    put(2, m);
    ASSERT_EQ(tote().status, 0);
    std::string name;
    Packet p = dest_packet(&name);
    // The lister is looked for beside the Tote binary. It is a separate program, so it checks the
    // packet with code other than the test's own parser.
    std::string lister = fs::path(e2e::tote_binary()).parent_path() / "pktlist";
    auto r = e2e::run_program(lister, {path("dest/" + name)}, env_, path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("From 2:280/5 to 2:280/1"), std::string::npos) << r.out;
    for (const char* line :
         {"    From:    Joe Sysop                            280/5\n",
          "    To:      Bob Node                             280/1\n", "    Subject: Hello\n",
          "    Date:    21 Dec 26  10:20:30\n", "    Attr:    Pvt Crash\n",
          "    ^AFLAGS DIR\n    Line one\n    Line two\n", "  (end of packet)\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
}

// ---------------------------------------------------------- attached files

TEST_F(DynamicAttaches, FilesGoOverAndAreTruncatedOrDeleted) {
    struct Row {
        const char* what;
        // These words hold for names without a prefix of their own: with KFS "f/c.zip" is deleted
        // after sending, but "#f/b.zip" is truncated.
        std::string flags; // FLAGS words of the message
        std::string subject;
        std::string packed; // the subject in the packet
        std::vector<std::string> copied;
        // What becomes of the four sample files. Together the three lists should name each file of
        // the row once.
        std::vector<std::string> deleted, truncated, kept;
        // It differs in one row: for "F/A.ZIP" the report keeps the directory as written, while
        // the file is named as it is on disk.
        std::string src = "f/"; // directory of the copied files as reported
    } rows[] = {
        {"prefixes",
         "",
         "^f/a.zip #f/b.zip f/c.zip",
         "a.zip b.zip c.zip",
         {"a.zip", "b.zip", "c.zip"},
         {"a.zip"},
         {"b.zip"},
         {"c.zip", "d.arj"}},
        {"KFS",
         "KFS",
         "^f/a.zip #f/b.zip f/c.zip",
         "a.zip b.zip c.zip",
         {"a.zip", "b.zip", "c.zip"},
         {"a.zip", "c.zip"},
         {"b.zip"},
         {"d.arj"}},
        {"TFS",
         "TFS",
         "f/c.zip  f/d.arj",
         "c.zip d.arj",
         {"c.zip", "d.arj"},
         {},
         {"c.zip", "d.arj"},
         {"a.zip", "b.zip"}},
        {"wildcard",
         "",
         "f/*.zip",
         "*.zip",
         {"a.zip", "b.zip", "c.zip"},
         {},
         {},
         {"a.zip", "b.zip", "c.zip", "d.arj"}},
        {"directory",
         "KFS",
         "f",
         "f",
         {"a.zip", "b.zip", "c.zip", "d.arj"},
         {"a.zip", "b.zip", "c.zip", "d.arj"},
         {},
         {}},
        {"directory with slash",
         "",
         "f/",
         "",
         {"a.zip", "b.zip", "c.zip", "d.arj"},
         {},
         {},
         {"a.zip", "b.zip", "c.zip", "d.arj"}},
        {"name in another case", "", "F/A.ZIP", "A.ZIP", {"a.zip"}, {}, {}, {"a.zip"}, "F/"},
        {"backslashes", "", "f\\b.zip", "b.zip", {"b.zip"}, {}, {}, {"b.zip"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(area);
        fs::remove_all(path("dest"));
        fs::remove_all(path("f"));
        fs::create_directories(area);
        // Each file holds its own name as content, five bytes. A mixed-up copy shows at once, and
        // the reports can be checked for "(5 bytes)".
        for (const char* n : {"a.zip", "b.zip", "c.zip", "d.arj"})
            write_file(path(std::string("f/") + n), n);
        // A directory that fits "*.zip". Neither the pattern nor a whole directory as the word may
        // copy or enter it.
        fs::create_directories(path("f/sub.zip"));
        write_file(path("f/sub.zip/inner"), "inner");
        Msg m;
        m.attr = PVT | LOCAL | FILE_ATT;
        m.subject = row.subject;
        m.text = (row.flags.empty() ? "" : ctl("FLAGS " + row.flags)) + "Files for you\r";
        put(2, m);

        auto r = tote();
        EXPECT_EQ(r.status, 0) << r.out;
        std::vector<std::string> in_dest;
        // Packets are left out by their form: 12 characters ending in ".PKT". The sample names are
        // all shorter.
        for (const auto& n : e2e::list_dir(path("dest")))
            if (n.size() != 12 || n.substr(8) != ".PKT") in_dest.push_back(n);
        EXPECT_EQ(in_dest, row.copied);
        for (const auto& n : row.copied) {
            EXPECT_EQ(read_file(path("dest/" + n)), n) << n;
            EXPECT_NE(r.out.find("> Copied " + path(row.src + n) + " => " + path("dest/" + n) +
                                 " (5 bytes)"),
                      std::string::npos)
                << n << r.out;
        }
        for (const auto& n : row.deleted)
            EXPECT_FALSE(e2e::exists(path("f/" + n))) << n;
        for (const auto& n : row.truncated) {
            EXPECT_TRUE(e2e::exists(path("f/" + n))) << n;
            EXPECT_EQ(read_file(path("f/" + n)), "") << n;
        }
        for (const auto& n : row.kept)
            EXPECT_EQ(read_file(path("f/" + n)), n) << n;
        EXPECT_EQ(read_file(path("f/sub.zip/inner")), "inner");

        // The packed copy names the files by base name; the message keeps its subject.
        Packet p = dest_packet();
        ASSERT_EQ(p.msgs.size(), 1u);
        EXPECT_EQ(p.msgs[0].subject, row.packed);
        EXPECT_EQ(p.msgs[0].attr, PVT | FILE_ATT);
        // The stored subject is not shortened, so the sender can still see which files were meant.
        EXPECT_EQ(get(2).subject, row.subject);
        EXPECT_TRUE(get(2).attr & SENT);
        EXPECT_EQ(numbers(), std::vector<unsigned>{2}) << "no new message";
    }
}

// The "#" word of a local attach truncates only the name it queues: a
// symbolic link or a second hard link is replaced by an empty file.
TEST_F(DynamicAttaches, TruncateNeverWritesThroughALink) {
    write_file(path("keep/target.zip"), "target");
    write_file(path("keep/first.zip"), "first");
    fs::create_directories(path("f"));
    // Emptying the file by opening it would reach the target through either link. Both tests of
    // the targets below would then fail.
    fs::create_symlink(path("keep/target.zip"), path("f/sym.zip"));
    fs::create_hard_link(path("keep/first.zip"), path("f/hard.zip"));
    Msg m;
    m.attr = PVT | LOCAL | FILE_ATT;
    m.subject = "#f/sym.zip #f/hard.zip";
    put(2, m);
    auto r = tote();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("> File " + path("f/sym.zip") + " Truncated"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("> File " + path("f/hard.zip") + " Truncated"), std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(path("keep/target.zip")), "target");
    EXPECT_EQ(read_file(path("keep/first.zip")), "first");
    // It was 2 before the run. The name f/hard.zip now belongs to a new, empty file, and the old
    // one has lost that link.
    EXPECT_EQ(fs::hard_link_count(path("keep/first.zip")), 1u);
    for (const char* name : {"f/sym.zip", "f/hard.zip"}) {
        EXPECT_FALSE(fs::is_symlink(path(name))) << name;
        EXPECT_EQ(fs::file_size(path(name)), 0u) << name;
    }
    // For sending, a link is followed: the destination gets the content behind it.
    EXPECT_EQ(read_file(path("dest/sym.zip")), "target");
    EXPECT_EQ(read_file(path("dest/hard.zip")), "first");
}

TEST_F(DynamicAttaches, InTransitIsNotHonoured) {
    // Written elsewhere and routed through us: its subject must not make us
    // send or remove our files.
    write_file(path("secret.txt"), "secret");
    Msg m;
    m.from = "Mallory";
    m.orig_net = 100;
    m.orig_node = 7;
    // No Local bit, so the subject is only text here. Both the "^" and the KFS line ask for the
    // deletion of a file that does exist.
    m.attr = PVT | FILE_ATT;
    m.subject = "^" + path("secret.txt");
    m.text = ctl("INTL 2:280/1 3:100/7") + ctl("FLAGS KFS") + "Please\r";
    put(2, m);
    auto r = tote();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(path("secret.txt")), "secret");
    Packet p = dest_packet();
    ASSERT_EQ(p.msgs.size(), 1u);
    // The path is taken off for transit mail as well.
    EXPECT_EQ(p.msgs[0].subject, "secret.txt");
    // The packet alone. The file was neither copied nor reported as failed, and so the status is
    // 0.
    EXPECT_EQ(e2e::list_dir(path("dest")).size(), 1u);
    EXPECT_TRUE(get(2).attr & SENT);
    EXPECT_EQ(numbers(), std::vector<unsigned>{2});
}

TEST_F(DynamicAttaches, WordThatIsNoPathIsReportedNeverRead) {
    // ".." above the root: the system would take it for the root itself.
    write_file(path("keep.txt"), "keep");
    // The system resolves "/.." to "/", so this word would open keep.txt if it were passed on as
    // it is.
    std::string word = "/.." + path("keep.txt");
    Msg m;
    m.attr = PVT | LOCAL | FILE_ATT | KILL;
    m.subject = "^" + word;
    put(2, m);
    // The message is killed in the first round, so it is written again at the end of it. The
    // second round then starts from the same state.
    for (bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "with -k" : "without -k");
        fs::remove_all(path("dest"));
        std::vector<std::string> args = {"2:280/1@fidonet", "dest"};
        if (drop) args.insert(args.begin(), "-k");
        auto r = run(args);
        EXPECT_EQ(r.status, 3) << r.out;
        auto lines = reports(r.out);
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "? Failed copy " + word + " => " + path("dest/keep.txt") +
                                " (path not found)"),
                  lines.end())
            << r.out;
        // The line must be there with -k and must be missing without it, hence the comparison of
        // the two truth values.
        EXPECT_EQ(std::find(lines.begin(), lines.end(), "# File " + word + " removed from queue") !=
                      lines.end(),
                  drop)
            << r.out;
        EXPECT_FALSE(e2e::exists(path("dest/keep.txt")));
        EXPECT_EQ(read_file(path("keep.txt")), "keep");
        // The message went over and was killed; without -k the word is
        // queued again as it was written, in a new message.
        std::vector<unsigned> left = numbers();
        // Without -k one new message holds the word; with it the word is dropped and the area ends
        // up empty.
        ASSERT_EQ(left.size(), drop ? 0u : 1u);
        if (!drop) {
            EXPECT_EQ(get(left[0]).subject, word);
            EXPECT_EQ(get(left[0]).attr, PVT | KILL | LOCAL | FILE_ATT);
            fs::remove(msg_path(left[0]));
            put(2, m);
        }
    }
}

TEST_F(DynamicAttaches, WordAboveTheRootWithBackslashes) {
    // Not a path: reported under the word as written, with the separators
    // every written path has, and queued again the same way.
    Msg m;
    m.attr = PVT | LOCAL | FILE_ATT | KILL;
    // Four steps up lead above the root when the working directory is less than four levels below
    // it.
    m.subject = "..\\..\\..\\..\\x.txt";
    put(2, m);
    auto r = run({"2:280/1@fidonet", "dest"});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find("? Failed copy ../../../../x.txt => " + path("dest/x.txt") +
                         " (path not found)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("> Msg #2 Killed\n"), std::string::npos) << r.out;
    EXPECT_FALSE(has(2));
    // The new message took number 3 before number 2 was deleted. Its subject has slashes in place
    // of the backslashes.
    Msg again = parse_msg(read_file(msg_path(3)));
    EXPECT_EQ(again.subject, "../../../../x.txt");
    EXPECT_EQ(again.from, "SysOp");
}

TEST_F(DynamicAttaches, VanishedFileDroppedWithK) {
    Msg m;
    m.attr = PVT | LOCAL | FILE_ATT;
    m.subject = "gone.zip";
    put(2, m);
    auto r = run({"-k", "2:280/1@fidonet", "dest"});
    // Dropping the file does not make the run a success: the copy failed, so the status is still
    // 3.
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find("? Failed copy " + path("gone.zip") + " => " + path("dest/gone.zip") +
                         " (file not found)\n# File " + path("gone.zip") + " removed from queue\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("> Msg #2 marked SENT\n"), std::string::npos);
    // The message has been marked and no new one names the file, so it will not be tried again.
    EXPECT_EQ(e2e::list_dir(area), std::vector<std::string>{"2.msg"}) << "no new message";
}

TEST_F(DynamicAttaches, PacketThatCannotBeCopiedLeavesEverythingQueued) {
    // Run as nobody with a destination nobody cannot write to.
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    write_file(path("f/a.zip"), "a");
    Msg m;
    m.attr = PVT | LOCAL | FILE_ATT | KILL;
    m.subject = "^f/a.zip";
    put(2, m);
    put(3, Msg{});
    fs::create_directories(path("dest"));
    open_to_all(root_);
    // Closed after open_to_all(), which would otherwise undo it. Nobody may list and enter the
    // destination but not create anything in it.
    fs::permissions(path("dest"), fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::others_read | fs::perms::group_exec |
                                      fs::perms::others_exec);
    std::map<unsigned, std::string> before{{2, read_file(msg_path(2))},
                                           {3, read_file(msg_path(3))}};

    // -k drops only files that have vanished; the packet is there.
    for (bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "with -k" : "without -k");
        std::vector<std::string> args = {"2:280/1@fidonet", "dest"};
        if (drop) args.insert(args.begin(), "-k");
        auto r = run_as_nobody(env_, path(), args);
        EXPECT_EQ(r.status, 3) << r.out << r.err;
        auto lines = reports(r.out);
        // The scan line and one failed copy, that of the packet. The attached file is not even
        // tried, since it would arrive without its message.
        ASSERT_EQ(lines.size(), 2u) << r.out;
        EXPECT_EQ(lines[1].rfind("? Failed copy ", 0), 0u) << lines[1];
        EXPECT_TRUE(e2e::list_dir(path("dest")).empty());
        EXPECT_EQ(read_file(path("f/a.zip")), "a");
        for (const auto& [n, bytes] : before)
            EXPECT_EQ(read_file(msg_path(n)), bytes) << n;
        EXPECT_EQ(numbers(), (std::vector<unsigned>{2, 3}));
        // The packet made for this run is removed again, so the second round does not find it.
        for (const auto& n : e2e::list_dir(path()))
            EXPECT_TRUE(n == "netmail" || n == "dest" || n == "tote.ctl" || n == "tote.log" ||
                        n == "f")
                << n;
    }
}

// ------------------------------------------------------------------ update

TEST_F(DynamicUpdate, ControlLinesRebuiltOnTheSentMessage) {
    struct Row {
        const char* what;
        std::string node;
        uint16_t orig_net, orig_node, attr;
        // The texts of the rows below cut the literal between "\x01" and a word that begins with
        // F, because F is a hex digit and would be read as part of the escape.
        std::string text, after;
    } rows[] = {
        {"INTL naming a point", "2:280/1.5@fidonet", 123, 4, PVT,
         ctl("INTL 2:280/1.5 1:123/4") + "X\r",
         ctl("TOPT 5") + ctl("INTL 2:280/1 1:123/4") + "X\r"},
        {"DOMAIN with a gateway token", "2:280/1@fidonet", 280, 5, PVT | LOCAL,
         "X\r" + ctl("DOMAIN fidonet 2:280/1 uucp gate!user"),
         ctl("DOMAIN fidonet 2:280/1 uucp gate!user") + "X\r"},
        {"AREA line stays on top", "2:280/1@fidonet", 280, 5, PVT | LOCAL,
         "AREA:NETMAIL\rX\r" + ctl("FLAGS DIR"), "AREA:NETMAIL\r" + ctl("FLAGS DIR") + "X\r"},
        {"lines after lone line feeds", "2:280/1@fidonet", 280, 5, PVT | LOCAL,
         "X\n\x01"
         "FMPT 2\n\x01"
         "FLAGS RRQ\n",
         ctl("FMPT 2") + ctl("FLAGS RRQ") + "X\r"},
        {"old copies removed", "2:280/1@fidonet", 100, 7, PVT,
         ctl("INTL 2:280/1 3:100/7") + "X\r" + ctl("INTL 2:280/1 3:100/7") + ctl("FMPT 0") +
             ctl("FLAGS CFM") + ctl("FLAGS DIR"),
         ctl("INTL 2:280/1 3:100/7") + ctl("FLAGS CFM") + "X\r"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(area);
        fs::remove_all(path("dest"));
        fs::create_directories(area);
        Msg m;
        m.orig_net = row.orig_net;
        m.orig_node = row.orig_node;
        // Rows with a foreign sender leave Local out, because that mail is in transit. The rows
        // from 280/5 need it to be taken at all.
        m.attr = row.attr;
        m.text = row.text;
        put(2, m);
        auto r = run({row.node, "dest"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("> Msg #2 marked SENT\n"), std::string::npos) << r.out;
        Msg after = m;
        after.attr |= SENT;
        // What the rows settle: a point in an INTL address moves to a TOPT line, an AREA line
        // stays first, of repeated lines the first counts, and "FMPT 0" is dropped because point 0
        // is the node itself.
        after.text = row.after;
        EXPECT_EQ(read_file(msg_path(2)), msg_image(after));
    }
}

TEST_F(DynamicUpdate, RewriteKeepsEveryOtherHeaderByte) {
    Msg m;
    m.times_read = 3;
    m.cost = 7;
    m.reply_to = 9;
    m.next_reply = 11;
    // Its low half 0x5678 is 43 * 512 + 3 * 32 + 24, 24 Mar 2023. Its high half 0x1234 is 2 * 2048
    // + 17 * 32 + 20, and 20 half steps are 40 seconds: 02:17:40. The packet below must carry this
    // date.
    m.written = 0x12345678;
    m.arrived = 0x9abcdef0;
    std::string image = msg_image(m);
    // Bytes after a NUL mean nothing, but they are the writer's. A rewrite that rebuilt the header
    // from its parsed texts would wipe them out.
    image.replace(20, 5, "junk!");  // after the From name's NUL
    image.replace(100, 5, "more!"); // after the subject's NUL
    image.replace(163, 1, "x");     // the date field's last byte
    write_file(msg_path(2), image);
    auto r = run({"2:280/1@fidonet", "dest"});
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> dest = in_dir("dest");
    ASSERT_EQ(dest.size(), 1u);
    Packet p = parse_packet(read_file(path("dest/" + dest[0])));
    ASSERT_EQ(p.msgs.size(), 1u);
    // The stored cost is 7 and stays so; the packed one is 0.
    EXPECT_EQ(p.msgs[0].cost, 0);
    EXPECT_EQ(p.msgs[0].from, m.from);
    // A date text without room for its NUL is not taken: the date written is.
    EXPECT_EQ(p.msgs[0].date, std::string("24 Mar 23  02:17:40") + '\0');
    // One bit in one byte is all that may differ from the file as it was.
    image[186] = char(uint8_t(image[186]) | SENT);
    EXPECT_EQ(read_file(msg_path(2)), image);
}

TEST_F(DynamicUpdate, MessageThatCannotBeKilledStaysQueued) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    put(2, Msg{});
    Msg kill;
    kill.attr = PVT | LOCAL | KILL;
    put(3, kill);
    // The busy flag goes where the run may create files.
    lock_in_root();
    open_to_all(root_);
    // Files can be rewritten, but none can be deleted or created.
    fs::permissions(area, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    std::string killed_before = read_file(msg_path(3));
    auto r = run_as_nobody(env_, path(), {"2:280/1@fidonet", "dest"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    auto lines = reports(r.out);
    // The scan, the copy of the packet, its deletion in the working directory, and one line for
    // each message.
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[3], "> Msg #2 marked SENT");
    EXPECT_EQ(lines[4], "? Msg #3 not deleted!");
    EXPECT_TRUE(get(2).attr & SENT);
    // The message keeps its bytes, Sent bit included, so it is still queued after the run.
    EXPECT_EQ(read_file(msg_path(3)), killed_before);
}

TEST_F(DynamicUpdate, MessageThatCannotBeKilledStillQueuesItsFiles) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    // A sticky area: new messages can be made and this one rewritten, but it
    // cannot be deleted. It keeps naming the file that did not go over, and
    // no second message is written for that file.
    write_file(path("f/a.zip"), "a");
    Msg m;
    m.attr = PVT | LOCAL | FILE_ATT | KILL;
    m.subject = "f/a.zip f/none.zip";
    put(2, m);
    open_to_all(root_);
    // In a sticky directory a file can be deleted only by its owner, the directory's owner or
    // root. Nobody may create files here, and write to this one, but not remove what the test
    // wrote.
    fs::permissions(area, fs::perms::all | fs::perms::sticky_bit);
    std::string bytes = read_file(msg_path(2));
    auto r = run_as_nobody(env_, path(), {"2:280/1@fidonet", "dest"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    auto lines = reports(r.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "? Msg #2 not deleted!"), lines.end()) << r.out;
    EXPECT_EQ(read_file(path("dest/a.zip")), "a");
    // It still names both files and stays queued, so f/none.zip is not forgotten.
    EXPECT_EQ(read_file(msg_path(2)), bytes);
    // A second message for the same file beside this one would queue it twice.
    EXPECT_EQ(numbers(), std::vector<unsigned>{2}) << r.out;
}

// ------------------------------------------------------------ new messages

TEST_F(DynamicNewMessages, ForAFileThatDidNotGoOver) {
    write_file(path("f/a.zip"), "a");
    Msg m;
    m.attr = PVT | LOCAL | FILE_ATT | KILL;
    // The "#" cannot be carried over as a prefix to the new subject, so it has to come back as a
    // FLAGS word there.
    m.subject = "f/a.zip #f/none.zip";
    put(2, m);
    // Numbers already used elsewhere: the new message takes the next one.
    Msg other;
    // For another node and thus left alone. Its number 7 makes the new message 8, although 3 to 6
    // are free.
    other.dest_node = 2;
    put(7, other);

    auto r = tote();
    EXPECT_EQ(r.status, 3) << r.out;
    auto lines = reports(r.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "? Failed copy " + path("f/none.zip") + " => " + path("dest/none.zip") +
                            " (file not found)"),
              lines.end())
        << r.out;
    // The kill is reported last, after the failure. The new message must exist before the old one,
    // which names the file, is deleted.
    EXPECT_EQ(lines.back(), "> Msg #2 Killed") << r.out;
    EXPECT_EQ(read_file(path("dest/a.zip")), "a");

    ASSERT_EQ(numbers(), (std::vector<unsigned>{7, 8}));
    Msg n = get(8);
    EXPECT_EQ(n.from, "SysOp");
    EXPECT_EQ(n.to, "SysOp");
    EXPECT_EQ(n.subject, path("f/none.zip"));
    EXPECT_EQ(n.attr, PVT | KILL | LOCAL | FILE_ATT);
    EXPECT_EQ(n.orig_net, 280);
    EXPECT_EQ(n.orig_node, 5);
    EXPECT_EQ(n.dest_net, 280);
    EXPECT_EQ(n.dest_node, 1);
    // The full form of the date, as a packet needs it.
    EXPECT_EQ(n.date.size(), 19u) << n.date;
    EXPECT_NE(n.written, 0u);
    // FLAGS for the truncation, then the stamp lines.
    EXPECT_TRUE(std::regex_match(n.text, std::regex("\x01"
                                                    "FLAGS TFS\r\x01"
                                                    "MSGID: 2:280/5@fidonet [0-9a-f]+\r\x01"
                                                    "PID: Tote 1.10 \\[Linux\\]\r")))
        << n.text;

    // The next run sends the file that has turned up, and the new message with it.
    write_file(path("f/none.zip"), "late");
    // Copies do not replace files of the first run, so the destination is emptied before the
    // second.
    fs::remove_all(path("dest"));
    r = tote();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(path("dest/none.zip")), "late");
    // The wish to truncate has survived the detour through the new message.
    EXPECT_EQ(read_file(path("f/none.zip")), "");
    // The new message had Kill, so it is gone as soon as its file has been sent.
    EXPECT_EQ(numbers(), std::vector<unsigned>{7});
}

TEST_F(DynamicNewMessages, ForAPointAndAnotherZone) {
    // Two nodes in one run, each with a file that cannot go over; the clock
    // is an hour east of UTC.
    env_["TZ"] = "CET-1";
    Msg to_point;
    to_point.attr = PVT | LOCAL | FILE_ATT | CRASH;
    // No domain or zone is given in the message, but its TOPT line makes it one for the point that
    // the run names first.
    to_point.subject = "#none1.zip";
    to_point.text = ctl("TOPT 3") + "x\r";
    put(2, to_point);
    Msg to_zone3;
    to_zone3.dest_net = 100;
    to_zone3.dest_node = 7;
    to_zone3.attr = PVT | LOCAL | FILE_ATT;
    to_zone3.subject = "none2.zip";
    // Neither word is lost when the file is queued again: both appear in the new message's FLAGS
    // line.
    to_zone3.text = ctl("INTL 3:100/7 2:280/5") + ctl("FLAGS DIR KFS") + "y\r";
    put(3, to_zone3);

    auto r = timed_run({"2:280/1.3@fidonet", "3:100/7", "dest"});
    EXPECT_EQ(r.status, 3) << r.out;
    std::string pkts[2];
    for (const auto& n : in_dir("dest"))
        if (std::regex_match(n, std::regex("[0-9a-f]{8}\\.PKT"))) {
            Packet p = parse_packet(read_file(path("dest/" + n)));
            ASSERT_GE(p.raw.size(), 58u);
            // The two packets have names that cannot be told apart, so they are sorted by
            // destination node: 1 to the first place, 7 to the second.
            pkts[p.word(2) == 1 ? 0 : 1] = p.raw;
        }
    // Packet headers by the clock of the zone, to the node as given.
    for (const std::string& h : pkts) {
        // A packet that was not made leaves an empty string here, which must stop the test before
        // the header is read.
        ASSERT_GE(h.size(), 58u);
        time_t stamped = utc_of(get16(h, 4), get16(h, 6) + 1, get16(h, 8), get16(h, 10),
                                get16(h, 12), get16(h, 14));
        // The header holds local time, which utc_of() reads as UTC, so it is 3600 seconds ahead of
        // time().
        EXPECT_GE(stamped, before + 3600);
        EXPECT_LE(stamped, after + 3600);
    }
    // From 44: the word 1, both zones 2, origin point 0 and destination point 3.
    EXPECT_EQ(pkts[0].substr(44, 10), le16(1) + le16(2) + le16(2) + le16(0) + le16(3));
    // There is no own address in zone 3, and the packet comes from 2:280/5 to 3:100/7.
    EXPECT_EQ(pkts[1].substr(0, 4), le16(5) + le16(7));
    EXPECT_EQ(pkts[1].substr(20, 4), le16(280) + le16(100));
    EXPECT_EQ(pkts[1].substr(44, 10), le16(1) + le16(2) + le16(3) + le16(0) + le16(0));

    auto lines = r.out.substr(e2e::banner().size());
    EXPECT_NE(lines.find("> Msg #2 marked SENT\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("- Scanning 3:100/7 => " + path("dest") + "\n"), std::string::npos);
    EXPECT_NE(lines.find("> Msg #3 marked SENT\n"), std::string::npos) << lines;

    // One new message per node, numbered on; the identifier counter goes on
    // across the nodes of the run.
    Msg first;
    first.from = first.to = "SysOp";
    first.subject = path("none1.zip");
    first.attr = PVT | KILL | LOCAL | FILE_ATT | CRASH;
    // TOPT keeps the new message addressed to the point, and "#" has become TFS. Crash is carried
    // over. The counter is 0 for the first new message of the run.
    check_new_message(read_file(msg_path(4)), first, ctl("TOPT 3") + ctl("FLAGS TFS"), 0, 3600);
    Msg second;
    second.from = second.to = "SysOp";
    second.subject = path("none2.zip");
    second.dest_net = 100;
    second.dest_node = 7;
    second.attr = PVT | KILL | LOCAL | FILE_ATT;
    // Another zone needs an INTL line. The counter is 1, although this is the first message for
    // its node.
    check_new_message(read_file(msg_path(5)), second,
                      ctl("INTL 3:100/7 2:280/5") + ctl("FLAGS DIR KFS"), 1, 3600);
}

TEST_F(DynamicNewMessages, KeepTheFlavourOfTheFile) {
    struct Row {
        const char* what;
        // What the original message has; the two new_ fields are what the message written for the
        // missing file must have. Bits and words can stand for the same thing, and the rows show
        // which form the new message uses.
        uint16_t attr;
        std::string flags;
        uint16_t new_attr;
        std::string new_flags;
    } rows[] = {
        {"normal", 0, "", 0, ""},
        {"crash", CRASH, "", CRASH, ""},
        {"hold", HOLD, "", HOLD, ""},
        {"hold wins over crash", HOLD | CRASH, "", HOLD, ""},
        {"direct by bit 0x0400", BIT400, "", 0, "DIR"},
        {"direct by FLAGS", 0, "DIR", 0, "DIR"},
        {"immediate", CRASH, "IMM", 0, "IMM"},
        {"immediate with KFS", 0, "IMM KFS", 0, "IMM KFS"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(area);
        fs::remove_all(path("dest"));
        fs::create_directories(area);
        Msg m;
        m.attr = PVT | LOCAL | FILE_ATT | row.attr;
        m.subject = "f/missing.zip";
        m.text = (row.flags.empty() ? "" : ctl("FLAGS " + row.flags)) + "x\r";
        put(2, m);
        auto r = tote();
        EXPECT_EQ(r.status, 3) << r.out;
        // The original has no Kill bit, so it stays, marked, beside the new one.
        ASSERT_EQ(numbers(), (std::vector<unsigned>{2, 3}));
        Msg n = get(3);
        // The plain bits are the same for each row. With IMM the Crash bit of the original is not
        // repeated, and 0x0400 turns into the word DIR.
        EXPECT_EQ(n.attr, PVT | KILL | LOCAL | FILE_ATT | row.new_attr);
        std::string flags = row.new_flags.empty() ? "" : ctl("FLAGS " + row.new_flags);
        EXPECT_EQ(n.text.substr(0, flags.size()), flags);
        // The search begins after the expected line, so it finds a second one. For a row without
        // flags it begins at 0 and no FLAGS line may exist at all.
        EXPECT_EQ(n.text.find("FLAGS", flags.size()), std::string::npos);
    }
}

TEST_F(DynamicNewMessages, ComeInOrderOfFlavour) {
    // Files that cannot go over, queued again normal first, then crash, then
    // hold, whatever order their messages had.
    struct {
        unsigned number;
        uint16_t attr;
        // Numbered against the expected order, so that neither the message numbers nor the order
        // of failing can give the right result by chance.
        const char* file;
    } rows[] = {{2, CRASH, "crash.zip"}, {3, HOLD, "hold.zip"}, {4, 0, "normal.zip"}};
    for (const auto& row : rows) {
        Msg m;
        m.attr = PVT | LOCAL | FILE_ATT | row.attr;
        m.subject = row.file;
        put(row.number, m);
    }
    auto r = run({"2:280/1@fidonet", "dest"});
    EXPECT_EQ(r.status, 3) << r.out;
    struct {
        unsigned number;
        uint16_t attr;
        const char* file;
    } want[] = {{5, 0, "normal.zip"}, {6, CRASH, "crash.zip"}, {7, HOLD, "hold.zip"}};
    for (const auto& w : want) {
        SCOPED_TRACE(w.number);
        Msg m = parse_msg(read_file(msg_path(w.number)));
        EXPECT_EQ(m.subject, path(w.file));
        EXPECT_EQ(m.attr, PVT | KILL | LOCAL | FILE_ATT | w.attr);
    }
    // Three originals, marked but not deleted, and three new messages.
    EXPECT_EQ(e2e::list_dir(area).size(), 6u);
}

TEST_F(DynamicNewMessages, PathTooLongForASubjectIsReportedNotCut) {
    std::string dir(60, 'd');
    Msg m;
    m.attr = PVT | LOCAL | FILE_ATT;
    // The word as written has 66 characters and fits a subject. The full path, which the new
    // message would need, does not.
    m.subject = dir + "/x.zip";
    put(2, m);
    auto r = tote();
    EXPECT_EQ(r.status, 3);
    std::string full = path(dir + "/x.zip");
    // The subject field has 72 bytes, one of them for the NUL. This makes sure that the temporary
    // directory's name is long enough for the case to arise.
    ASSERT_GT(full.size(), 71u);
    auto lines = reports(r.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "? File " + full + " not queued again: path too long"),
              lines.end())
        << r.out;
    EXPECT_EQ(numbers(), std::vector<unsigned>{2});
    // The same words are in the log, so the sysop can find the file that was left out.
    EXPECT_NE(
        read_file(path("tote.log")).find("  File " + full + " not queued again: path too long\n"),
        std::string::npos);
}

TEST_F(DynamicNewMessages, SubjectHoldsPathsUpTo71Characters) {
    for (size_t length : {71u, 72u}) {
        SCOPED_TRACE(length);
        fs::remove_all(area);
        fs::create_directories(area);
        // One slash and ".zip" are the 5. With a directory name of 20 characters and a length of
        // 71 there are 46 letters, and 20 + 1 + 46 + 4 = 71.
        std::string word = std::string(length - path().size() - 5, 'p') + ".zip";
        Msg m;
        m.attr = PVT | LOCAL | FILE_ATT | KILL;
        m.subject = word;
        put(2, m);
        std::string full = path(word);
        ASSERT_EQ(full.size(), length);
        auto r = run({"2:280/1@fidonet", "dest"});
        EXPECT_EQ(r.status, 3) << r.out;
        // 71 characters and the NUL fill the field exactly.
        bool fits = length == 71;
        EXPECT_EQ(r.out.find("? File " + full + " not queued again: path too long\n") ==
                      std::string::npos,
                  fits)
            << r.out;
        // A file that cannot be queued again leaves its message as it was.
        EXPECT_EQ(e2e::exists(msg_path(2)), !fits);
        EXPECT_EQ(e2e::exists(msg_path(3)), fits);
        if (fits) {
            EXPECT_EQ(parse_msg(read_file(msg_path(3))).subject, full);
        } else {
            EXPECT_EQ(read_file(msg_path(2)), msg_image(m));
        }
    }
}

TEST_F(DynamicNewMessages, FileThatCannotBeQueuedAgainIsReported) {
    // Run as nobody in an area where messages can be rewritten but none can
    // be made: the file that did not go over cannot get its new message, and
    // the sysop is told so.
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    Msg m;
    m.attr = PVT | LOCAL | FILE_ATT;
    m.subject = "none.zip";
    put(2, m);
    // With the flag in the closed area the node could not be locked and the run would end before
    // the step under test.
    lock_in_root();
    open_to_all(root_);
    fs::permissions(area, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    auto r = run_as_nobody(env_, path(), {"2:280/1@fidonet", "dest"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    // Its message stays as it was, still naming the file, to go again.
    EXPECT_NE(r.out.find("? File " + path("none.zip") + " not queued again: access denied\n"),
              std::string::npos)
        << r.out;
    // Neither marked nor killed, because the file still depends on this message.
    EXPECT_EQ(r.out.find("> Msg #2"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(msg_path(2)), msg_image(m));
    EXPECT_NE(read_file(path("tote.log")).find("? "), std::string::npos);
    EXPECT_EQ(e2e::list_dir(area), std::vector<std::string>{"2.msg"});
}

} // namespace

// Debian's crashmail as the peer: it tosses what Tote packs, and scans the
// netmail area Tote has updated.
class CrashmailPeer : public DynamicE2e {
  protected:
    void SetUp() override {
        // Where both are there the later one wins, the copy in /usr/local.
        for (const char* p : {"/usr/bin/crashmail", "/usr/local/bin/crashmail"})
            if (access(p, X_OK) == 0) crashmail = p;
        // GTEST_SKIP leaves SetUp at once and the test's body is not run.
        if (crashmail.empty()) GTEST_SKIP() << "crashmail is not installed";
        DynamicE2e::SetUp();
        for (const char* d : {"cm/in", "cm/out", "cm/tmp", "cm/pkt", "cm/netmail", "cm/bad"})
            fs::create_directories(path(d));
    }

    // Runs crashmail with a configuration for `aka`, its netmail area at
    // `netmail`, knowing `peer`; returns its log.
    // `packet_password` is the packet password crashmail expects of `peer`.
    std::string run_crashmail(const std::string& command, const std::string& aka,
                              const std::string& peer, const std::string& netmail,
                              const std::string& packet_password = "") {
        // All that crashmail reads or writes by itself is below "cm", apart from the netmail area,
        // which a caller may point at Tote's own.
        std::string cm = path("cm");
        // Written anew for each call, so one test can change sides or passwords. Mail it refuses
        // for an area goes to BAD, which a test can check for being empty.
        write_file(cm + "/crashmail.prefs", "SYSOP \"Sysop\"\n"
                                            "LOGFILE \"" +
                                                cm +
                                                "/crashmail.log\"\n"
                                                "LOGLEVEL 6\n"
                                                "DUPEFILE \"" +
                                                cm +
                                                "/dupes\" 200\n"
                                                "INBOUND \"" +
                                                cm +
                                                "/in\"\n"
                                                "OUTBOUND \"" +
                                                cm +
                                                "/out\"\n"
                                                "TEMPDIR \"" +
                                                cm +
                                                "/tmp\"\n"
                                                "CREATEPKTDIR \"" +
                                                cm +
                                                "/tmp\"\n"
                                                "PACKETDIR \"" +
                                                cm +
                                                "/pkt\"\n"
                                                "STATSFILE \"" +
                                                cm +
                                                "/stats\"\n"
                                                "DEFAULTZONE 2\n"
                                                "AKA " +
                                                aka +
                                                "\n"
                                                "DOMAIN \"fidonet\"\n"
                                                "NODE " +
                                                peer + " \"\" \"" + packet_password +
                                                "\"\n"
                                                "ROUTE \"" +
                                                peer + "\" \"" + peer + "\" " + aka +
                                                "\n"
                                                "NETMAIL \"NETMAIL\" " +
                                                aka + " MSG \"" + netmail +
                                                "\"\n"
                                                "AREA \"BAD\" " +
                                                aka + " MSG \"" + cm + "/bad\"\n");
        auto r = e2e::run_program(crashmail, {"SETTINGS", cm + "/crashmail.prefs", command}, env_,
                                  path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return read_file(cm + "/crashmail.log");
    }

    std::string crashmail;
};

TEST_F(CrashmailPeer, TossesThePacketToteMade) {
    Msg plain;
    plain.text = ctl("MSGID: 2:280/5@fidonet 12345678") + "Hello Bob\rSecond line\r\rRegards\r";
    put(2, plain);
    Msg point = plain; // from our point 2:280/5.3, crash
    point.from = "Point User";
    point.subject = "From the point";
    // Crash has no part in tossing, but it gives one of the packed messages an attribute that
    // differs.
    point.attr = PVT | LOCAL | CRASH;
    point.text = ctl("FMPT 3") + ctl("MSGID: 2:280/5.3@fidonet 87654321") + "Point text\r";
    put(3, point);
    Msg transit; // from zone 3, in transit
    transit.from = "Far Away";
    transit.orig_net = 100;
    transit.orig_node = 7;
    transit.attr = PVT;
    transit.subject = "Greetings";
    transit.text = ctl("INTL 2:280/1 3:100/7") + ctl("MSGID: 3:100/7 0000abcd") + "From afar\r";
    put(4, transit);
    ASSERT_EQ(tote().status, 0);
    std::string name;
    // Called for the name, and it also checks that there is one packet only.
    dest_packet(&name);
    fs::copy_file(path("dest/" + name), path("cm/in/" + name));

    // Crashmail plays the receiving node 2:280/1, with Tote's address as its peer.
    std::string log = run_crashmail("TOSS", "2:280/1.0", "2:280/5.0", path("cm/netmail"));
    EXPECT_NE(log.find("Imported messages:      3"), std::string::npos) << log;
    EXPECT_TRUE(e2e::list_dir(path("cm/bad")).empty()) << log;

    std::vector<Msg> tossed;
    // In a MSG area 1.msg holds the high-water mark and is no message.
    for (const auto& n : e2e::list_dir(path("cm/netmail")))
        if (n != "1.msg") tossed.push_back(parse_msg(read_file(path("cm/netmail/" + n))));
    ASSERT_EQ(tossed.size(), 3u) << log;
    // The numbers crashmail gives are its own affair, so the messages are put in order of subject:
    // "From the point", "Greetings", "Hello".
    std::sort(tossed.begin(), tossed.end(),
              [](const Msg& a, const Msg& b) { return a.subject < b.subject; });
    const Msg* want[] = {&point, &transit, &plain}; // by subject
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(want[i]->subject);
        const Msg& got = tossed[i];
        EXPECT_EQ(got.from, want[i]->from);
        EXPECT_EQ(got.to, want[i]->to);
        EXPECT_EQ(got.subject, want[i]->subject);
        EXPECT_EQ(got.date, want[i]->date);
        EXPECT_EQ(got.orig_net, want[i]->orig_net);
        EXPECT_EQ(got.orig_node, want[i]->orig_node);
        EXPECT_EQ(got.dest_net, 280);
        EXPECT_EQ(got.dest_node, 1);
        EXPECT_TRUE(got.attr & PVT);
        // Every control line and every line of text arrives.
        std::istringstream lines(want[i]->text);
        std::string line;
        // Lines are looked up one by one and not compared as a block, since a tosser may add
        // control lines of its own or move them.
        while (std::getline(lines, line, '\r'))
            EXPECT_NE(got.text.find(line + "\r"), std::string::npos) << line << "\n" << got.text;
    }
}

TEST_F(CrashmailPeer, ScansTheAreaAfterTote) {
    // The file cannot go over: the destination holds a file of its name.
    write_file(path("f/a.zip"), "data");
    // A different content under the same name makes the copy fail, and the failure puts a new
    // message into the area for crashmail to find.
    write_file(path("dest/a.zip"), "old");
    Msg plain;
    put(2, plain);
    Msg attach;
    attach.attr = PVT | LOCAL | FILE_ATT;
    attach.subject = "f/a.zip";
    put(3, attach);
    auto r = tote();
    ASSERT_EQ(r.status, 3) << r.out;
    // The new message 4 exists beside the two marked ones, which the rest of the test depends on.
    ASSERT_EQ(numbers(), (std::vector<unsigned>{2, 3, 4})) << r.out;

    // Now crashmail plays our own node and works on the area that Tote has just rewritten.
    std::string log = run_crashmail("SCAN", "2:280/5.0", "2:280/1.0", area);
    // What Tote marked SENT is not exported again; its new message goes out
    // with the file.
    EXPECT_EQ(log.find("Exporting message #2"), std::string::npos) << log;
    EXPECT_EQ(log.find("Exporting message #3"), std::string::npos) << log;
    EXPECT_NE(log.find("Exporting message #4 from \"SysOp\" to \"SysOp\" at 2:280/1"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("1 message exported"), std::string::npos) << log;
    std::string flow;
    // The file's name is net and node in hex, 280 = 0x0118 and 1 = 0x0001. The first letter of the
    // extension depends on the flavour, so it is skipped.
    for (const auto& n : e2e::list_dir(path("cm/out")))
        if (n.size() == 12 && n.substr(0, 9) == "01180001." && n.substr(10) == "lo")
            flow = read_file(path("cm/out/" + n));
    ASSERT_FALSE(flow.empty()) << log;
    std::string listed = flow.substr(0, flow.find_first_of("\r\n"));
    // A leading "^" or "#" says what to do with the file after sending and is not part of its
    // path.
    if (!listed.empty() && (listed[0] == '^' || listed[0] == '#')) listed.erase(0, 1);
    EXPECT_EQ(fs::path(listed).filename(), "a.zip") << flow;
    // The path leads to the original, unchanged, and not to the "old" file in the destination.
    EXPECT_EQ(read_file(listed), "data") << flow;
}

// A downlink whose tosser checks packet passwords takes the packet Tote
// made with the password of a Password line, and refuses it (.bad) when the
// password is wrong. The password is in no report and no log line.
TEST_F(CrashmailPeer, ChecksThePacketPassword) {
    struct Case {
        const char* name;
        // The password in Tote's configuration, or null for no Password line at all.
        const char* ours;
        bool tossed;
    };
    const Case cases[] = {
        {"right password", "Secret1", true},
        {"wrong password", "Wrong", false},
        {"no password", nullptr, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a directory of its own, so path() names other files from here on. The area
        // and the configuration made by SetUp belong to the earlier directory and have to be made
        // again.
        use_case_dir(n++);
        area = path("netmail");
        fs::create_directories(area);
        for (const char* d : {"cm/in", "cm/out", "cm/tmp", "cm/pkt", "cm/netmail", "cm/bad"})
            fs::create_directories(path(d));
        write_config();
        if (c.ours) {
            // Within this block the name hides the helper ctl() that makes control lines.
            std::string ctl = read_file(path("tote.ctl"));
            // The line for 2:280/3 comes first and must not be used for our node.
            write_file(path("tote.ctl"),
                       ctl + "Password 2:280/3 OTHER\nPassword 2:280/1 " + c.ours + "\n");
        }
        Msg plain;
        plain.text = "Hello Bob\r";
        put(2, plain);
        auto r = tote();
        ASSERT_EQ(r.status, 0) << r.out;
        std::string name;
        Packet p = dest_packet(&name);
        if (c.ours) {
            EXPECT_EQ(r.out.find(c.ours), std::string::npos) << r.out;
            EXPECT_EQ(read_file(path("tote.log")).find(c.ours), std::string::npos);
        }
        fs::copy_file(path("dest/" + name), path("cm/in/" + name));
        std::string log =
            run_crashmail("TOSS", "2:280/1.0", "2:280/5.0", path("cm/netmail"), "Secret1");
        std::vector<std::string> tossed;
        for (const auto& m : e2e::list_dir(path("cm/netmail")))
            if (m != "1.msg") tossed.push_back(m);
        EXPECT_EQ(tossed.size(), c.tossed ? 1u : 0u) << log;
        std::vector<std::string> left = e2e::list_dir(path("cm/in"));
        if (c.tossed) {
            // A packet that was tossed is removed from the inbound directory. A refused one stays
            // under a new extension.
            EXPECT_TRUE(left.empty()) << log;
        } else {
            ASSERT_EQ(left.size(), 1u) << log;
            EXPECT_EQ(fs::path(left[0]).extension(), ".bad") << log;
        }
    }
}

namespace {

// The Password line fills the 8 bytes at offset 26 of the packet header for
// its node only; a longer password or one without an address is an error.
TEST_F(DynamicPacking, PasswordLineFillsThePacketPassword) {
    // The configuration as SetUp made it, to which each part of the test adds its own lines. The
    // name hides the helper ctl() here.
    const std::string ctl = read_file(path("tote.ctl"));
    // Of two lines for the same node the first counts.
    write_file(path("tote.ctl"), ctl + "Password 2:280/1 PASSWORD\nPassword 2:280/1 later\n");
    put(2, Msg{});
    ASSERT_EQ(tote().status, 0);
    std::string name;
    dest_packet(&name);
    std::string bytes = read_file(path("dest/" + name));
    ASSERT_GE(bytes.size(), 58u);
    // Eight characters fill the field to its last byte, with no NUL after them.
    EXPECT_EQ(bytes.substr(26, 8), "PASSWORD");

    fs::remove_all(path("dest"));
    // The line is for another node, so the field for 2:280/1 must stay zero.
    write_file(path("tote.ctl"), ctl + "Password 2:280/2 abc\n");
    // Message 2 was marked by the first run, so a new one is needed for a second packet.
    put(3, Msg{});
    ASSERT_EQ(tote().status, 0);
    bytes = read_file(path("dest/" + e2e::list_dir(path("dest"))[0]));
    EXPECT_EQ(bytes.substr(26, 8), std::string(8, '\0'));

    // In turn: nine characters where eight fit, no password, a word that is no address, and one
    // word too many.
    for (const char* bad : {"Password 2:280/1 NINECHARS", "Password 2:280/1", "Password x abc",
                            "Password 2:280/1 a b"}) {
        SCOPED_TRACE(bad);
        write_file(path("tote.ctl"), ctl + bad + "\n");
        auto r = tote();
        // The run ends while reading its configuration, with a status of its own, instead of
        // sending a packet with a password cut short.
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.out.find("Ctl file error (7), invalid syntax"), std::string::npos) << r.out;
    }
}

} // namespace
