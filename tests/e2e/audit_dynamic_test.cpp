// Tote on a Dynamic outbound, checked byte for byte: the console and the log
// of a whole run, the packet file, each message file as it is rewritten, and
// the messages written for what did not go over.
#include <regex>
#include <set>

#include "e2e/e2e_util.h"
#include "e2e/netmail_util.h"

namespace {

namespace fs = std::filesystem;
using e2e::read_file;
using e2e::write_file;
using namespace netmail;

constexpr uint16_t RECEIVED = 0x0004;

std::string ctl(const std::string& s) {
    return "\x01" + s + "\r";
}

std::string le16(uint16_t v) {
    return std::string{char(v & 0xFF), char(v >> 8)};
}

// A packed message as it must stand in a packet.
std::string packed(const Msg& m, uint16_t attr, const std::string& subject,
                   const std::string& text) {
    std::string date = m.date;
    date.resize(20, '\0');
    return le16(2) + le16(m.orig_node) + le16(m.dest_node) + le16(m.orig_net) + le16(m.dest_net) +
           le16(attr) + le16(0) + date + m.to + '\0' + m.from + '\0' + subject + '\0' + text + '\0';
}

// The local time that broken-down fields name, as seconds (TZ of the run's
// own offset taken into account by the caller).
time_t utc_of(int year, int month, int day, int hour, int minute, int second) {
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
    static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    std::smatch m;
    if (!std::regex_match(text, m,
                          std::regex("([0-9]{2}) ([A-Z][a-z]{2}) ([0-9]{2})  "
                                     "([0-9]{2}):([0-9]{2}):([0-9]{2})")))
        return -1;
    size_t month = months.find(m[2].str());
    if (month == std::string::npos || month % 3) return -1;
    return utc_of(2000 + std::stoi(m[3]), int(month / 3) + 1, std::stoi(m[1]), std::stoi(m[4]),
                  std::stoi(m[5]), std::stoi(m[6]));
}

// The packed date/time stamp of a date text (seconds in steps of two).
uint32_t stamp_of(time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    uint32_t date = uint32_t((tm.tm_year + 1900 - 1980) * 512 + (tm.tm_mon + 1) * 32 + tm.tm_mday);
    uint32_t time = uint32_t(tm.tm_hour * 2048 + tm.tm_min * 32 + tm.tm_sec / 2);
    return date | time << 16;
}

class AuditDynamic : public e2e::TempDirTest {
  protected:
    void SetUp() override {
        e2e::TempDirTest::SetUp();
        area = path("netmail");
        fs::create_directories(area);
        write_file(path("tote.ctl"), "Mode Dynamic\n"
                                     "Address 2:280/5@fidonet\n"
                                     "Address 2:280/9@fidonet\n"
                                     "Address 21:1/100@othernet\n"
                                     "Outpath Msg " +
                                         area + "\nLog " + path("tote.log") + "\n");
    }

    std::string msg_path(unsigned n) const { return area + "/" + std::to_string(n) + ".msg"; }
    void put(unsigned n, const Msg& m) { write_file(msg_path(n), msg_image(m)); }
    std::vector<std::string> in_dir(const std::string& rel) { return e2e::list_dir(path(rel)); }

    // Runs tote, noting the clock around the run.
    e2e::RunResult timed_run(const std::vector<std::string>& args) {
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
        ASSERT_GE(bytes.size(), 191u);
        Msg got = parse_msg(bytes);
        time_t t = date_text_seconds(got.date);
        EXPECT_GE(t, before + offset) << got.date;
        EXPECT_LE(t, after + offset) << got.date;
        Msg expected = want;
        expected.date = got.date;
        expected.written = expected.arrived = stamp_of(t);
        expected.text = got.text;
        EXPECT_EQ(bytes.substr(0, 190), msg_image(expected).substr(0, 190));
        std::smatch m;
        std::string text = got.text;
        ASSERT_TRUE(std::regex_match(text, m,
                                     std::regex(std::string("([\\s\\S]*)\x01MSGID: 2:280/5@fidonet "
                                                            "([0-9a-f]+)\r\x01"
                                                            "PID: Tote 1.10 \\[OS/2\\]\r"))))
            << text;
        EXPECT_EQ(m[1].str(), top);
        EXPECT_EQ(bytes.back(), '\0');
        // Seconds since 22 Dec 1969 (UTC), times 16, plus the counter.
        uint32_t id = uint32_t(std::stoul(m[2].str(), nullptr, 16));
        EXPECT_EQ(id & 15u, serial);
        uint32_t low = uint32_t(before + 864000) & 0x0FFFFFFFu;
        uint32_t high = uint32_t(after + 864000) & 0x0FFFFFFFu;
        EXPECT_GE(id >> 4, low);
        EXPECT_LE(id >> 4, high);
        EXPECT_EQ(m[2].str(), std::regex_replace(m[2].str(), std::regex("^0+"), "")) << "no zeros";
    }

    std::string area;
    time_t before = 0, after = 0;
};

TEST_F(AuditDynamic, WholeRunByteForByte) {
    std::map<unsigned, Msg> in;
    // In transit from a point in zone 3: control lines out of order.
    Msg& transit = in[2];
    transit.from = "Far Away";
    transit.orig_net = 100;
    transit.orig_node = 7;
    transit.attr = PVT;
    transit.text = ctl("MSGID: 3:100/7.2 abcd") + ctl("INTL 2:280/1 3:100/7") + ctl("FMPT 2") +
                   ctl("FLAGS IMM") + "Hello\r" + ctl("Via 3:100/7 xyz");
    // Line feeds, a tab and a soft return.
    Msg& raw = in[3];
    raw.text = "Line\tone\nLine two\n\nEnd\x8Dof it\n";
    // A DOMAIN line below the text and FLAGS with an attribute word.
    Msg& domain = in[4];
    domain.text = "Hi\r" + ctl("FLAGS KFS CRA") + ctl("DOMAIN fidonet 2:280/1 fidonet 2:280/5");
    // Routed through a zone gate: the stored numbers name the gate.
    Msg& gate = in[5];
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
    ks.text = ctl("FLAGS K/S") + "Bye\r";
    // From our own point, with a second FMPT line.
    Msg& point = in[8];
    point.text = "Hi\r" + ctl("FMPT 3") + ctl("FMPT 4");
    // INTL although both zones are equal.
    Msg& same = in[9];
    same.text = ctl("INTL 2:280/1 2:280/5") + "Same\r";
    // Every attribute the packet clears.
    Msg& attrs = in[10];
    attrs.attr = PVT | CRASH | RECEIVED | KILL | LOCAL | HOLD;
    // A file that goes over and one that does not.
    Msg& attach = in[11];
    attach.attr = PVT | LOCAL | FILE_ATT;
    attach.subject = "f/a.zip D:/X/B.ARJ";
    write_file(path("f/a.zip"), "zip");
    for (auto& [n, m] : in) {
        if (n == 6)
            write_file(msg_path(n), msg_image(m).substr(0, 190));
        else
            put(n, m);
    }

    auto r = timed_run({"2:280/1@fidonet", "dest"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");

    // The packet in the destination, under its new name.
    std::vector<std::string> dest = in_dir("dest");
    ASSERT_EQ(dest.size(), 2u);
    EXPECT_EQ(dest[1], "a.zip");
    std::string pkt_name = dest[0];
    ASSERT_TRUE(std::regex_match(pkt_name, std::regex("[0-9a-f]{8}\\.PKT"))) << pkt_name;
    std::string pkt = read_file(path("dest/" + pkt_name));

    std::string expected_out =
        e2e::banner() + "\r- Scanning 2:280/1@fidonet => " + path("dest") + "\n" + "\r> Copied " +
        path(pkt_name) + " => " + path("dest/" + pkt_name) + " (" + std::to_string(pkt.size()) +
        " bytes)\n" + "\r> Copied " + path("f/a.zip") + " => " + path("dest/a.zip") +
        " (3 bytes)\n" + "\r? Failed copy " + path("D:/X/B.ARJ") + " => " + path("dest/B.ARJ") +
        " (path not found)\n" + "\r> File " + path(pkt_name) + " Deleted\n" +
        "\r> Msg #2 marked SENT\n" + "\r> Msg #3 marked SENT\n" + "\r> Msg #4 marked SENT\n" +
        "\r> Msg #5 marked SENT\n" + "\r> Msg #6 marked SENT\n" + "\r> Msg #7 Killed\n" +
        "\r> Msg #8 marked SENT\n" + "\r> Msg #9 marked SENT\n" + "\r> Msg #10 Killed\n" +
        "\r> Msg #11 marked SENT\n";
    EXPECT_EQ(r.out, expected_out);

    // The log holds the same lines after the day header.
    std::string expected_log = e2e::day_header(before);
    std::istringstream lines(expected_out.substr(e2e::banner().size()));
    std::string line;
    while (std::getline(lines, line))
        expected_log += line.substr(1, 1) + " HH:MM:SS  " + line.substr(3) + "\n";
    EXPECT_EQ(e2e::mask_log_times(read_file(path("tote.log"))), expected_log);

    // Packet header: 2:280/5 to 2:280/1, dated by the local clock.
    ASSERT_GE(pkt.size(), 58u);
    std::string h = pkt.substr(0, 58);
    EXPECT_EQ(h.substr(0, 4), le16(5) + le16(1));
    time_t stamped =
        utc_of(get16(h, 4), get16(h, 6) + 1, get16(h, 8), get16(h, 10), get16(h, 12), get16(h, 14));
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);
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
    EXPECT_EQ(pkt.substr(58), body + std::string(2, '\0'));

    // Each message afterwards, byte for byte.
    std::map<unsigned, Msg> out = in;
    out[2].attr |= SENT;
    out[2].text = ctl("FMPT 2") + ctl("INTL 2:280/1 3:100/7") + ctl("FLAGS IMM") +
                  ctl("MSGID: 3:100/7.2 abcd") + "Hello\r" + ctl("Via 3:100/7 xyz");
    out[3].attr |= SENT;
    out[3].text = "Line    one\rLine two\r\rEnd of it\r";
    out[4].attr |= SENT | CRASH;
    out[4].text = ctl("DOMAIN fidonet 2:280/1 fidonet 2:280/5") + ctl("FLAGS KFS") + "Hi\r";
    out[5].attr |= SENT;
    out[6].attr |= SENT;
    out[8].attr |= SENT;
    out[8].text = ctl("FMPT 3") + "Hi\r";
    out[9].attr |= SENT;
    out[11].attr |= SENT;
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
    Msg fresh;
    fresh.from = fresh.to = "SysOp";
    fresh.subject = path("D:/X/B.ARJ");
    fresh.attr = PVT | KILL | LOCAL | FILE_ATT;
    check_new_message(read_file(msg_path(12)), fresh, "", 0);
    std::vector<std::string> msgs = in_dir("netmail");
    EXPECT_EQ(msgs, (std::vector<std::string>{"11.msg", "12.msg", "2.msg", "3.msg", "4.msg",
                                              "5.msg", "6.msg", "8.msg", "9.msg"}));

    // Nothing else is left behind: no packet, no busy flag.
    EXPECT_EQ(in_dir(""),
              (std::vector<std::string>{"dest", "f", "netmail", "tote.ctl", "tote.log"}));
}

TEST_F(AuditDynamic, NewMessagesForAPointAndAnotherZone) {
    // Two nodes in one run, each with a file that cannot go over; the clock
    // is an hour east of UTC.
    env_["TZ"] = "CET-1";
    Msg to_point;
    to_point.attr = PVT | LOCAL | FILE_ATT | CRASH;
    to_point.subject = "#none1.zip";
    to_point.text = ctl("TOPT 3") + "x\r";
    put(2, to_point);
    Msg to_zone3;
    to_zone3.dest_net = 100;
    to_zone3.dest_node = 7;
    to_zone3.attr = PVT | LOCAL | FILE_ATT;
    to_zone3.subject = "none2.zip";
    to_zone3.text = ctl("INTL 3:100/7 2:280/5") + ctl("FLAGS DIR KFS") + "y\r";
    put(3, to_zone3);

    auto r = timed_run({"2:280/1.3@fidonet", "3:100/7", "dest"});
    EXPECT_EQ(r.status, 0) << r.out;
    std::string pkts[2];
    for (const auto& n : in_dir("dest"))
        if (std::regex_match(n, std::regex("[0-9a-f]{8}\\.PKT"))) {
            Packet p = parse_packet(read_file(path("dest/" + n)));
            ASSERT_GE(p.raw.size(), 58u);
            pkts[p.word(2) == 1 ? 0 : 1] = p.raw;
        }
    // Packet headers by the clock of the zone, to the node as given.
    for (const std::string& h : pkts) {
        ASSERT_GE(h.size(), 58u);
        time_t stamped = utc_of(get16(h, 4), get16(h, 6) + 1, get16(h, 8), get16(h, 10),
                                get16(h, 12), get16(h, 14));
        EXPECT_GE(stamped, before + 3600);
        EXPECT_LE(stamped, after + 3600);
    }
    EXPECT_EQ(pkts[0].substr(44, 10), le16(1) + le16(2) + le16(2) + le16(0) + le16(3));
    EXPECT_EQ(pkts[1].substr(0, 4), le16(5) + le16(7));
    EXPECT_EQ(pkts[1].substr(20, 4), le16(280) + le16(100));
    EXPECT_EQ(pkts[1].substr(44, 10), le16(1) + le16(2) + le16(3) + le16(0) + le16(0));

    auto lines = r.out.substr(e2e::banner().size());
    EXPECT_NE(lines.find("\r> Msg #2 marked SENT\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("\r- Scanning 3:100/7 => " + path("dest") + "\n"), std::string::npos);
    EXPECT_NE(lines.find("\r> Msg #3 marked SENT\n"), std::string::npos) << lines;

    // One new message per node, numbered on; the identifier counter goes on
    // across the nodes of the run.
    Msg first;
    first.from = first.to = "SysOp";
    first.subject = path("none1.zip");
    first.attr = PVT | KILL | LOCAL | FILE_ATT | CRASH;
    check_new_message(read_file(msg_path(4)), first, ctl("TOPT 3") + ctl("FLAGS TFS"), 0, 3600);
    Msg second;
    second.from = second.to = "SysOp";
    second.subject = path("none2.zip");
    second.dest_net = 100;
    second.dest_node = 7;
    second.attr = PVT | KILL | LOCAL | FILE_ATT;
    check_new_message(read_file(msg_path(5)), second,
                      ctl("INTL 3:100/7 2:280/5") + ctl("FLAGS DIR KFS"), 1, 3600);
}

TEST_F(AuditDynamic, NodeGivenTwiceFindsNothingTheSecondTime) {
    Msg m;
    m.attr = PVT | LOCAL | KILL;
    put(2, m);
    auto r = timed_run({"2:280/1", "2:280/1", "dest"});
    EXPECT_EQ(r.status, 0);
    std::string tail =
        "\r> Msg #2 Killed\n\r- Scanning 2:280/1 => " + path("dest") + "\n\r  No outbound mail\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    std::string log = e2e::mask_log_times(read_file(path("tote.log")));
    EXPECT_EQ(log.find("No outbound mail"), std::string::npos);
    std::string log_tail =
        "> HH:MM:SS  Msg #2 Killed\n- HH:MM:SS  Scanning 2:280/1 => " + path("dest") + "\n";
    ASSERT_GE(log.size(), log_tail.size());
    EXPECT_EQ(log.substr(log.size() - log_tail.size()), log_tail);
}

TEST_F(AuditDynamic, VanishedFileDroppedWithK) {
    Msg m;
    m.attr = PVT | LOCAL | FILE_ATT;
    m.subject = "gone.zip";
    put(2, m);
    auto r = run({"-k", "2:280/1@fidonet", "dest"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\r? Failed copy " + path("gone.zip") + " => " + path("dest/gone.zip") +
                         " (file not found)\n\r# File " + path("gone.zip") +
                         " removed from queue\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\r> Msg #2 marked SENT\n"), std::string::npos);
    EXPECT_EQ(e2e::list_dir(area), std::vector<std::string>{"2.msg"}) << "no new message";
}

TEST_F(AuditDynamic, RelativeAreaPathInAnyCase) {
    write_file(path("tote.ctl"), "Mode Dynamic\nAddress 2:280/5@fidonet\nOutpath msg netmail/\n");
    put(2, Msg{});
    auto r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\r> Msg #2 marked SENT\n"), std::string::npos) << r.out;
    EXPECT_TRUE(parse_msg(read_file(msg_path(2))).attr & SENT);
}

TEST_F(AuditDynamic, NewMessagesComeInOrderOfFlavour) {
    // Files that cannot go over, queued again normal first, then crash, then
    // hold, whatever order their messages had.
    struct {
        unsigned number;
        uint16_t attr;
        const char* file;
    } rows[] = {{2, CRASH, "crash.zip"}, {3, HOLD, "hold.zip"}, {4, 0, "normal.zip"}};
    for (const auto& row : rows) {
        Msg m;
        m.attr = PVT | LOCAL | FILE_ATT | row.attr;
        m.subject = row.file;
        put(row.number, m);
    }
    auto r = run({"2:280/1@fidonet", "dest"});
    EXPECT_EQ(r.status, 0) << r.out;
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
    EXPECT_EQ(e2e::list_dir(area).size(), 6u);
}

TEST_F(AuditDynamic, PacketFromAPointOfOurs) {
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
    EXPECT_EQ(h.substr(34, 6), le16(2) + le16(2) + le16(280));
    EXPECT_EQ(h.substr(46, 8), le16(2) + le16(2) + le16(1) + le16(0));
    EXPECT_EQ(parse_msg(read_file(msg_path(2))).text, m.text);
}

TEST_F(AuditDynamic, AttachedWordAboveTheRootWithBackslashes) {
    // Not a path: reported under the word as written, with the separators
    // every written path has, and queued again the same way.
    Msg m;
    m.attr = PVT | LOCAL | FILE_ATT | KILL;
    m.subject = "..\\..\\..\\..\\x.txt";
    put(2, m);
    auto r = run({"2:280/1@fidonet", "dest"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\r? Failed copy ../../../../x.txt => " + path("dest/x.txt") +
                         " (path not found)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\r> Msg #2 Killed\n"), std::string::npos) << r.out;
    Msg again = parse_msg(read_file(msg_path(2)));
    EXPECT_EQ(again.subject, "../../../../x.txt");
    EXPECT_EQ(again.from, "SysOp");
}

TEST_F(AuditDynamic, BrokenMessagesArePassedOver) {
    write_file(msg_path(2), std::string(100, 'x'));                    // shorter than a header
    write_file(msg_path(3), msg_image(Msg{}).substr(0, 190) + "\x01"); // cut control line
    Msg cut;
    cut.text = ctl("INTL 2:280/1") + ctl("DOMAIN fidonet") + ctl("FLAGS") + ctl("MSGID:") +
               ctl("FMPT") + "\x01TOPT";
    std::string image = msg_image(cut);
    image.pop_back(); // no final NUL
    write_file(msg_path(4), image);
    fs::create_directories(area + "/5.msg");
    std::string short_bytes = read_file(msg_path(2));
    auto r = run({"2:280/1@fidonet", "dest"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\r> Msg #3 marked SENT\n\r> Msg #4 marked SENT\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(msg_path(2)), short_bytes);
    Msg three = parse_msg(read_file(msg_path(3)));
    EXPECT_EQ(three.text, "\x01\r");
    EXPECT_EQ(three.attr, PVT | LOCAL | SENT);
    Msg four = parse_msg(read_file(msg_path(4)));
    EXPECT_EQ(four.text, ctl("MSGID:"));
    EXPECT_TRUE(fs::is_directory(area + "/5.msg"));
}

TEST_F(AuditDynamic, MessageFilesNamedInUpperCase) {
    // An area kept by a program that names its files in capitals: the
    // messages are found, rewritten and killed under their own names.
    Msg m;
    write_file(area + "/2.MSG", msg_image(m));
    Msg kill = m;
    kill.attr |= KILL | FILE_ATT;
    kill.subject = "none.zip";
    write_file(area + "/3.MSG", msg_image(kill));
    auto r = run({"2:280/1@fidonet", "dest"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\r> Msg #2 marked SENT\n\r> Msg #3 Killed\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(e2e::list_dir(area), (std::vector<std::string>{"2.MSG", "3.msg"}));
    m.attr |= SENT;
    EXPECT_EQ(read_file(area + "/2.MSG"), msg_image(m));
    EXPECT_EQ(parse_msg(read_file(msg_path(3))).subject, path("none.zip"));
}

TEST_F(AuditDynamic, LargeTextGoesOverWhole) {
    Msg m;
    m.text = ctl("MSGID: 2:280/5@fidonet 1") + "Start\r";
    for (int i = 0; m.text.size() < 100000; ++i)
        m.text += "Line " + std::to_string(i) + " of a long message\r";
    m.text += ctl("FLAGS DIR");
    put(2, m);
    auto r = run({"2:280/1@fidonet", "dest"});
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> dest = in_dir("dest");
    ASSERT_EQ(dest.size(), 1u);
    Packet p = parse_packet(read_file(path("dest/" + dest[0])));
    ASSERT_EQ(p.msgs.size(), 1u);
    EXPECT_EQ(p.msgs[0].text, m.text);
    Msg after = m;
    after.attr |= SENT;
    after.text = ctl("FLAGS DIR") + m.text.substr(0, m.text.size() - ctl("FLAGS DIR").size());
    EXPECT_EQ(read_file(msg_path(2)), msg_image(after));
}

TEST_F(AuditDynamic, AreaThatIsAFileEndsTheNodeWith251) {
    fs::remove_all(area);
    write_file(area, "not a directory");
    auto r = run({"2:280/1@fidonet", "dest"});
    EXPECT_EQ(r.status, 251);
    EXPECT_EQ(r.out, e2e::banner() + "\r- Scanning 2:280/1@fidonet => " + path("dest") + "\n");
    EXPECT_EQ(read_file(area), "not a directory");
}

TEST_F(AuditDynamic, SubjectHoldsPathsUpTo71Characters) {
    for (size_t length : {71u, 72u}) {
        SCOPED_TRACE(length);
        fs::remove_all(area);
        fs::create_directories(area);
        std::string word = std::string(length - path().size() - 5, 'p') + ".zip";
        Msg m;
        m.attr = PVT | LOCAL | FILE_ATT | KILL;
        m.subject = word;
        put(2, m);
        std::string full = path(word);
        ASSERT_EQ(full.size(), length);
        auto r = run({"2:280/1@fidonet", "dest"});
        EXPECT_EQ(r.status, 0) << r.out;
        bool fits = length == 71;
        EXPECT_EQ(r.out.find("\r? File " + full + " not queued again: path too long\n") ==
                      std::string::npos,
                  fits)
            << r.out;
        EXPECT_EQ(e2e::exists(msg_path(2)), fits);
        if (fits) {
            EXPECT_EQ(parse_msg(read_file(msg_path(2))).subject, full);
        }
    }
}

TEST_F(AuditDynamic, ControlLinesRebuiltOnTheSentMessage) {
    struct Row {
        const char* what;
        std::string node;
        uint16_t orig_net, orig_node, attr;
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
        m.attr = row.attr;
        m.text = row.text;
        put(2, m);
        auto r = run({row.node, "dest"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("\r> Msg #2 marked SENT\n"), std::string::npos) << r.out;
        Msg after = m;
        after.attr |= SENT;
        after.text = row.after;
        EXPECT_EQ(read_file(msg_path(2)), msg_image(after));
    }
}

TEST_F(AuditDynamic, PacketOverTheFileSizeLimitStopsTheNodeCleanly) {
    // A limit on file sizes makes the packet's writes fail (the system may
    // also signal it): the collection fails, nothing of the node is copied or
    // changed, and the node is unlocked.
    if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is missing";
    write_file(path("f/a.zip"), "a");
    Msg m;
    m.attr = PVT | LOCAL | FILE_ATT | KILL;
    m.subject = "^f/a.zip";
    m.text = std::string(20000, 'x') + "\r";
    put(2, m);
    std::string bytes = read_file(msg_path(2));
    std::vector<std::string> args = {"--fsize=8192", e2e::tote_binary(), "2:280/1@fidonet", "dest"};
    auto r = e2e::run_program("/usr/bin/prlimit", args, env_, path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, e2e::banner() + "\r- Scanning 2:280/1@fidonet => " + path("dest") + "\n");
    EXPECT_EQ(read_file(msg_path(2)), bytes);
    EXPECT_EQ(read_file(path("f/a.zip")), "a");
    EXPECT_TRUE(in_dir("dest").empty());
    EXPECT_EQ(in_dir(""),
              (std::vector<std::string>{"dest", "f", "netmail", "tote.ctl", "tote.log"}));
}

TEST_F(AuditDynamic, RandomAreaIsPackedAndUpdatedConsistently) {
    // Messages made of random control lines, line ends and bytes (fixed
    // seed), some cut short: whatever the run makes of them, every message it
    // reports as marked or killed is in the packet, and no other changes.
    uint32_t seed = 12345;
    auto rnd = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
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
        const auto* d = nets[rnd(2) ? 0 : rnd(5)];
        m.dest_net = d[0];
        m.dest_node = d[1];
        const auto* o = nets[rnd(5)];
        m.orig_net = o[0];
        m.orig_node = o[1];
        m.attr = uint16_t(rnd(65536)) & ~(FILE_ATT | FREQ | UPDREQ);
        m.text.clear();
        for (uint32_t i = rnd(8); i > 0; --i) {
            if (rnd(3) == 0) m.text += "AREA:X";
            if (rnd(4) != 0) m.text += "\x01";
            m.text += pieces[rnd(sizeof pieces / sizeof *pieces)];
            if (rnd(5) == 0) m.text += std::string(1, char(rnd(256)));
            m.text += ends[rnd(sizeof ends / sizeof *ends)];
        }
        std::string image = msg_image(m);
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
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, std::regex("\r> Msg #([0-9]+) marked SENT")))
            marked.insert(unsigned(std::stoul(m[1])));
        else if (std::regex_match(line, m, std::regex("\r> Msg #([0-9]+) Killed")))
            killed.insert(unsigned(std::stoul(m[1])));
        else
            EXPECT_TRUE(std::regex_match(line, std::regex("Tote.*|Copyright.*|\r- Scanning.*|"
                                                          "\r> Copied .*|\r> File .*|")))
                << line;
    }
    size_t packed_count = 0;
    for (const auto& n : in_dir("dest")) {
        Packet p = parse_packet(read_file(path("dest/" + n)));
        EXPECT_TRUE(p.closed);
        packed_count += p.msgs.size();
    }
    EXPECT_EQ(packed_count, marked.size() + killed.size());
    EXPECT_GT(packed_count, 0u);
    for (const auto& [n, bytes] : before) {
        SCOPED_TRACE(n);
        if (killed.count(n)) {
            EXPECT_FALSE(e2e::exists(msg_path(n)));
            continue;
        }
        std::string now = read_file(msg_path(n));
        if (!marked.count(n)) {
            EXPECT_EQ(now, bytes);
            continue;
        }
        Msg was = parse_msg(bytes), is = parse_msg(now);
        EXPECT_EQ(is.attr & SENT, SENT);
        EXPECT_EQ(is.from, was.from);
        EXPECT_EQ(is.subject, was.subject);
        EXPECT_EQ(is.date, was.date);
        EXPECT_EQ(now.back(), '\0');
        EXPECT_EQ(is.text.find('\n'), std::string::npos);
    }
    EXPECT_EQ(in_dir("").size(), 4u) << "no packet or busy flag left";
}

TEST_F(AuditDynamic, TextsThatFillTheirFields) {
    // Names and a subject with no room for their NUL: packed at full width,
    // each followed by a NUL, and left as they are by the rewrite.
    Msg m;
    m.from = std::string(36, 'F');
    m.to = std::string(36, 'T');
    m.subject = std::string(72, 'S');
    std::string image = msg_image(m);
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
    image[186] = char(uint8_t(image[186]) | SENT);
    EXPECT_EQ(read_file(msg_path(2)), image);

    // A file attach whose subject fills its field is packed whole too.
    fs::remove_all(path("dest"));
    std::string word = std::string(72, 'A');
    image.replace(72, 72, word);
    image[186] = char(uint8_t(image[186]) & ~SENT);
    image[187] = char(uint8_t(image[187]) | (LOCAL >> 8));
    image[186] = char(uint8_t(image[186]) | FILE_ATT);
    write_file(msg_path(2), image);
    r = run({"2:280/1@fidonet", "dest"});
    EXPECT_EQ(r.status, 0) << r.out;
    dest = in_dir("dest");
    ASSERT_EQ(dest.size(), 1u) << r.out;
    p = parse_packet(read_file(path("dest/" + dest[0])));
    ASSERT_EQ(p.msgs.size(), 1u);
    EXPECT_EQ(p.msgs[0].subject, word);
}

TEST_F(AuditDynamic, FileThatCannotBeQueuedAgainIsReported) {
    // Run as nobody in an area where messages can be rewritten but none can
    // be made: the file that did not go over cannot get its new message, and
    // the sysop is told so.
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    Msg m;
    m.attr = PVT | LOCAL | FILE_ATT;
    m.subject = "none.zip";
    put(2, m);
    for (auto& e : fs::recursive_directory_iterator(root_))
        fs::permissions(e.path(), fs::perms::all, fs::perm_options::add);
    fs::permissions(root_, fs::perms::all, fs::perm_options::add);
    fs::permissions(area, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    auto r = e2e::run_program("/usr/bin/setpriv",
                              {"--reuid=65534", "--regid=65534", "--clear-groups",
                               e2e::tote_binary(), "2:280/1@fidonet", "dest"},
                              env_, path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\r> Msg #2 marked SENT\n\r? File " + path("none.zip") +
                         " not queued again: access denied\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(read_file(path("tote.log")).find("? "), std::string::npos);
    EXPECT_EQ(e2e::list_dir(area), std::vector<std::string>{"2.msg"});
}

TEST_F(AuditDynamic, RewriteKeepsEveryOtherHeaderByte) {
    Msg m;
    m.times_read = 3;
    m.cost = 7;
    m.reply_to = 9;
    m.next_reply = 11;
    m.written = 0x12345678;
    m.arrived = 0x9abcdef0;
    std::string image = msg_image(m);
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
    EXPECT_EQ(p.msgs[0].cost, 0);
    EXPECT_EQ(p.msgs[0].from, m.from);
    // A date text without room for its NUL is not taken: the date written is.
    EXPECT_EQ(p.msgs[0].date, std::string("24 Mar 23  02:17:40") + '\0');
    image[186] = char(uint8_t(image[186]) | SENT);
    EXPECT_EQ(read_file(msg_path(2)), image);
}

} // namespace
