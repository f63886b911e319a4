// Tote on a Dynamic outbound whose netmail area is one board of a Hudson
// base: the same messages give the same reports and the same packet as in a
// Msg area, and the base is left consistent, other boards untouched.
#include <regex>

#include "e2e/e2e_util.h"
#include "e2e/netmail_util.h"
#include "hudson_base.h"

namespace {

namespace fs = std::filesystem;
using e2e::read_file;
using e2e::reports;
using e2e::write_file;
using namespace netmail;

constexpr uint8_t BOARD = 42;

std::string ctl(const std::string& s) {
    return "\x01" + s + "\r";
}

// One message, described once for both formats.
struct MessageCase {
    uint16_t orig_net = 280, orig_node = 5, dest_net = 280, dest_node = 1;
    uint16_t attr = PVT | LOCAL; // FTS-0001 bits
    std::string from = "Joe Sysop", to = "Bob Node", subject = "Hello";
    std::string text = "Hello Bob\r";
};

Msg as_msg(const MessageCase& s) {
    Msg m;
    m.orig_net = s.orig_net;
    m.orig_node = s.orig_node;
    m.dest_net = s.dest_net;
    m.dest_node = s.dest_node;
    m.attr = s.attr;
    m.from = s.from;
    m.to = s.to;
    m.subject = s.subject;
    m.text = s.text;
    m.date = "21 Dec 26  10:20:00";
    return m;
}

hudson::Hdr as_hudson(const MessageCase& s, uint8_t board) {
    hudson::Hdr h;
    h.orig_net = s.orig_net;
    h.orig_node = s.orig_node;
    h.dest_net = s.dest_net;
    h.dest_node = s.dest_node;
    h.orig_zone = h.dest_zone = 0;
    h.msg_attr = hudson::M_NETMAIL | hudson::M_NETPEND;
    if (s.attr & PVT) h.msg_attr |= hudson::M_PRIVATE;
    if (s.attr & LOCAL) h.msg_attr |= hudson::M_LOCAL;
    h.net_attr = 0;
    if (s.attr & KILL) h.net_attr |= hudson::N_KILL;
    if (s.attr & SENT) h.net_attr |= hudson::N_SENT;
    if (s.attr & FILE_ATT) h.net_attr |= hudson::N_FILE;
    if (s.attr & CRASH) h.net_attr |= hudson::N_CRASH;
    h.from = s.from;
    h.to = s.to;
    h.subject = s.subject;
    h.date = "12-21-26";
    h.time = "10:20";
    h.board = board;
    return h;
}

class HudsonE2e : public e2e::TempDirTest {
  protected:
    void config(const std::string& outpath, const std::string& extra = "") {
        write_file(path("tote.ctl"), "Mode Dynamic\n"
                                     "Address 2:280/5@fidonet\n"
                                     "Address 21:1/100@othernet\n"
                                     "Outpath " +
                                         outpath + "\n" + extra + "Log " + path("tote.log") + "\n");
    }

    // The one packet in dest: its name and bytes.
    std::string packet(std::string& name) {
        for (const auto& n : e2e::list_dir(path("dest")))
            if (std::regex_match(n, std::regex("[0-9a-f]{8}\\.PKT"))) name = n;
        return read_file(path("dest/" + name));
    }

    // The reports with the directory of the run and the packet name taken out.
    std::vector<std::string> plain_reports(const e2e::RunResult& r, const std::string& name) {
        std::vector<std::string> out;
        for (std::string line : reports(r.out)) {
            line = std::regex_replace(line, std::regex(path()), "ROOT");
            if (!name.empty()) line = std::regex_replace(line, std::regex(name), "PKT");
            out.push_back(line);
        }
        return out;
    }
};

// The packet's header without its moment of making (year to second).
std::string without_moment(std::string pkt) {
    if (pkt.size() >= 16) pkt.replace(4, 12, std::string(12, '\0'));
    return pkt;
}

TEST_F(HudsonE2e, SameMessagesGiveTheSamePacketAndOutcomeAsMsg) {
    std::vector<MessageCase> cases(7);
    cases[0].text = ctl("MSGID: 2:280/5@fidonet 1a2b3c4d") + ctl("FLAGS DIR") + "Hello Bob\r";
    cases[1].dest_node = 2; // someone else's
    cases[1].text = "Not for you\r";
    cases[2].attr = PVT | CRASH | KILL | LOCAL;
    cases[2].subject = "Urgent";
    cases[2].text = "Quick!\r";
    cases[3].attr |= SENT;      // already sent
    cases[4].from = "Far Away"; // in transit from zone 3
    cases[4].orig_net = 100;
    cases[4].orig_node = 7;
    cases[4].attr = PVT;
    cases[4].text = ctl("INTL 2:280/1 3:100/7") + "From afar\r";
    cases[5].text = ctl("INTL 3:280/1 2:280/5") + "Zone 3\r"; // same numbers, other zone
    cases[6].text = std::string(600, 'L') + "\r";             // three text blocks

    // The Msg area: message n + 1 is cases[n].
    use_case_dir(1);
    fs::create_directories(path("netmail"));
    for (size_t i = 0; i < cases.size(); ++i)
        write_file(path("netmail/" + std::to_string(i + 1) + ".msg"), msg_image(as_msg(cases[i])));
    config("Msg " + path("netmail"));
    e2e::RunResult msg_run = run({"2:280/1@fidonet", "dest"});
    std::string msg_name;
    std::string msg_packet = packet(msg_name);
    std::vector<std::string> msg_reports = plain_reports(msg_run, msg_name);

    // The Hudson base: the same messages on the netmail board, numbered the
    // same, with messages of another board for the same node in between.
    use_case_dir(2);
    hudson::Base base;
    hudson::Hdr other_board = as_hudson(cases[0], 1);
    base.add(other_board, "Echo text\r");
    std::vector<size_t> record(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        hudson::Hdr h = as_hudson(cases[i], BOARD);
        h.number = uint16_t(i + 1);
        h.start = uint16_t(base.txt.size() / 256);
        h.blocks = uint16_t((cases[i].text.size() + 254) / 255);
        record[i] = base.add(h, cases[i].text, true);
    }
    base.write(path("base"));
    const hudson::Base before = hudson::Base::read(path("base"));
    config("Hudson " + path("base"), "Board 42\n");
    e2e::RunResult hud_run = run({"2:280/1@fidonet", "dest"});
    std::string hud_name;
    std::string hud_packet = packet(hud_name);

    EXPECT_EQ(hud_run.status, msg_run.status) << hud_run.out;
    EXPECT_EQ(hud_run.status, 0) << hud_run.out;
    EXPECT_EQ(plain_reports(hud_run, hud_name), msg_reports) << hud_run.out;
    EXPECT_EQ(msg_reports.size(), 7u);
    ASSERT_FALSE(hud_packet.empty());
    EXPECT_EQ(without_moment(hud_packet), without_moment(msg_packet));
    Packet p = parse_packet(hud_packet);
    EXPECT_EQ(p.msgs.size(), 4u);

    // The base afterwards: #1, #5 and #7 marked sent (netmail bit kept, zones
    // from the control lines, else as they were), #3 deleted, everything
    // else byte for byte as it was.
    hudson::Base after = hudson::Base::read(path("base"));
    EXPECT_EQ(hudson::check(path("base")), std::vector<std::string>{});
    for (size_t i = 0; i < after.count(); ++i) {
        SCOPED_TRACE(i);
        std::string want = before.hdr.substr(i * 187, 187);
        if (i == record[0] || i == record[4] || i == record[6]) {
            hudson::Hdr h = before.header(i);
            h.msg_attr &= uint8_t(~hudson::M_NETPEND);
            h.net_attr |= hudson::N_SENT;
            want = hudson::header_image(h);
            if (i == record[4]) want[21] = 3; // the INTL line's zones
            if (i == record[4]) want[20] = 2;
            if (i == record[0]) want[21] = want[20] = 2; // from the MSGID line
            hudson::Hdr got = after.header(i);
            want.replace(8, 4, after.hdr.substr(i * 187 + 8, 4)); // text blocks checked below
            EXPECT_EQ(got.msg_attr & hudson::M_NETMAIL, hudson::M_NETMAIL);
        } else if (i == record[2]) {
            want[24] = char(uint8_t(want[24]) | hudson::M_DELETED);
        }
        EXPECT_EQ(after.hdr.substr(i * 187, 187), want);
    }
    EXPECT_EQ(
        hudson::text_of(after.txt, after.header(record[0]).start, after.header(record[0]).blocks),
        ctl("FLAGS DIR") + ctl("MSGID: 2:280/5@fidonet 1a2b3c4d") + "Hello Bob\r");
    // Every other text as it was, in the blocks it had.
    EXPECT_EQ(after.txt.size(), before.txt.size());
    for (size_t i = 0; i < before.count(); ++i) {
        if (i == record[0]) continue;
        const hudson::Hdr h = before.header(i);
        EXPECT_EQ(hudson::text_of(after.txt, h.start, h.blocks),
                  hudson::text_of(before.txt, h.start, h.blocks))
            << i;
    }
    EXPECT_EQ(after.info, before.info);
    // netmail.bbs lists the records written.
    const std::string listed{char(record[0]), 0, char(record[4]), 0, char(record[6]), 0};
    EXPECT_EQ(after.netmail, listed);
}

TEST_F(HudsonE2e, FileThatDidNotGoOverGetsANewMessageOnTheBoard) {
    write_file(path("f/a.zip"), "a");
    hudson::Base base;
    MessageCase s;
    s.attr = PVT | LOCAL | FILE_ATT | KILL;
    s.subject = "f/a.zip #f/none.zip";
    s.text = "";
    base.add(as_hudson(s, 3), "On board 3\r");
    base.add(as_hudson(s, BOARD), "");
    base.write(path("base"));
    const hudson::Base before = hudson::Base::read(path("base"));
    config("Hudson " + path("base"), "Board 42\n");

    auto r = run({"2:280/1@fidonet", "dest"});
    // Status 3: a queued file was not there.
    EXPECT_EQ(r.status, 3) << r.out;
    auto lines = reports(r.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "? Failed copy " + path("f/none.zip") + " => " + path("dest/none.zip") +
                            " (file not found)"),
              lines.end())
        << r.out;
    EXPECT_EQ(lines.back(), "> Msg #2 Killed") << r.out;
    EXPECT_EQ(read_file(path("dest/a.zip")), "a");

    hudson::Base after = hudson::Base::read(path("base"));
    EXPECT_EQ(hudson::check(path("base")), std::vector<std::string>{});
    ASSERT_EQ(after.count(), 3u);
    hudson::Hdr n = after.header(2);
    EXPECT_EQ(n.number, 3);
    EXPECT_EQ(n.board, BOARD);
    EXPECT_EQ(n.to, "SysOp");
    EXPECT_EQ(n.subject, path("f/none.zip"));
    EXPECT_EQ(n.msg_attr, hudson::M_PRIVATE | hudson::M_LOCAL | hudson::M_NETMAIL |
                              hudson::M_NETPEND); // no echomail bit
    EXPECT_EQ(n.net_attr, hudson::N_KILL | hudson::N_FILE);
    EXPECT_EQ(n.orig_zone, 2);
    EXPECT_EQ(n.dest_zone, 2);
    EXPECT_TRUE(std::regex_match(hudson::text_of(after.txt, n.start, n.blocks),
                                 std::regex("\x01"
                                            "FLAGS TFS\r\x01"
                                            "MSGID: 2:280/5@fidonet [0-9a-f]+\r\x01"
                                            "PID: Tote 1.10 \\[Linux\\]\r")));
    // Board 3 untouched.
    EXPECT_EQ(after.hdr.substr(0, 187), before.hdr.substr(0, 187));
    EXPECT_EQ(after.txt.substr(0, 256), before.txt.substr(0, 256));
    EXPECT_EQ(after.active(BOARD), 2);
    EXPECT_EQ(after.active(3), 1);

    // The next run sends the file that has turned up, and kills the new message.
    write_file(path("f/none.zip"), "late");
    fs::remove_all(path("dest"));
    r = run({"2:280/1@fidonet", "dest"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(path("dest/none.zip")), "late");
    EXPECT_EQ(read_file(path("f/none.zip")), "");
    EXPECT_EQ(hudson::check(path("base")), std::vector<std::string>{});
    EXPECT_NE(hudson::Base::read(path("base")).header(2).msg_attr & hudson::M_DELETED, 0);
}

} // namespace
