// Tote on Squish and Hudson netmail areas built byte for byte: the packet,
// the reports and log, the exit status and every byte of the base files
// after the run (attributes after marking sent, killed and deleted messages,
// new messages for files that stay queued, dates, zones and points, the
// purge of a base with a message limit, the board of a Hudson area).
#include <regex>

#include "e2e/base_layout_util.h"
#include "e2e/e2e_util.h"
#include "e2e/netmail_util.h"

namespace {

namespace fs = std::filesystem;
using namespace layout;
using e2e::read_file;
using e2e::reports;
using e2e::write_file;

// A control line inside message text starts with the byte 0x01 and ends with a carriage return.
// Packets and Hudson text hold this form; Squish control information drops the CR, which
// control_text() puts back.
std::string ctl(const std::string& s) {
    return "\x01" + s + "\r";
}

// A packed message as it stands in a packet.
std::string packed(uint16_t orig_node, uint16_t dest_node, uint16_t orig_net, uint16_t dest_net,
                   uint16_t attr, const std::string& date, const std::string& to,
                   const std::string& from, const std::string& subject, const std::string& text) {
    // The node words come before the net words, unlike the usual net/node spelling. The fixed part
    // is seven words and a 20-byte date, 34 bytes in all; the four strings after it are each
    // closed by a NUL, so an empty text still takes one byte.
    return le16(2) + le16(orig_node) + le16(dest_node) + le16(orig_net) + le16(dest_net) +
           le16(attr) + le16(0) + zfield(date, 20) + to + '\0' + from + '\0' + subject + '\0' +
           text + '\0';
}

// Squish control information (lines without their CRs, then a NUL) as the
// lines of a text.
std::string control_text(const std::string& ctrl) {
    // Each 0x01 but the first closes the line before it, and the last line is closed on return:
    // "\x01A\x01B" and a NUL become "\x01A\r\x01B\r". Anything behind the first NUL is dropped,
    // and empty control information stays empty instead of turning into a lone CR.
    std::string t;
    for (char c : ctrl.substr(0, ctrl.find('\0'))) {
        if (c == '\x01' && !t.empty()) t += '\r';
        t += c;
    }
    return t.empty() ? t : t + '\r';
}

// Common ground of the Squish and Hudson tests. A test writes a config and a base, calls tote(),
// and then compares packet, log and base with what it expects; the checks that depend on time use
// the two moments tote() records, so they have to come after it.
class BaseLayoutRun : public e2e::TempDirTest {
  protected:
    // The outpath argument carries the base type and its path, for example "Squish /dir/netmail".
    // Whatever is passed as extra becomes the fifth line of the config and must bring its own
    // newline, or the Log line would run into it.
    void write_config(const std::string& outpath, const std::string& extra = "") {
        write_file(path("tote.ctl"), "Mode Dynamic\n"
                                     "Address 2:280/5@fidonet\n"
                                     "Address 2:280/9@fidonet\n"
                                     "Outpath " +
                                         outpath + "\n" + extra + "Log " + path("tote.log") + "\n");
    }

    // The clock is read on both sides of the run, so a stamp written by the program can be checked
    // against a range instead of one exact second. By default the run serves 2:280/1, the node
    // most fixture messages are addressed to.
    e2e::RunResult tote(const std::vector<std::string>& args = {"2:280/1@fidonet", "dest"}) {
        before = time(nullptr);
        e2e::RunResult r = run(args);
        after = time(nullptr);
        return r;
    }

    // The one packet in the destination and its name.
    std::string dest_packet(std::string* name = nullptr) {
        // Attached files land in the same directory, so packets are picked out by name: eight
        // lower-case hex digits and an upper-case .PKT.
        std::vector<std::string> pkts;
        for (const auto& n : e2e::list_dir(path("dest")))
            if (std::regex_match(n, std::regex("[0-9a-f]{8}\\.PKT"))) pkts.push_back(n);
        // A function that returns a value cannot use ASSERT, so a wrong count is only recorded
        // here. With no packet the result is an empty string, which is why callers check the size
        // before they cut the packet apart.
        EXPECT_EQ(pkts.size(), 1u) << "packets in the destination";
        if (pkts.empty()) return "";
        if (name) *name = pkts[0];
        return read_file(path("dest/" + pkts[0]));
    }

    // The packet header written from 2:280/5 to 2:280/1 (point `point`).
    void check_packet_header(const std::string& pkt, uint16_t dest_point = 0) {
        // The substr calls below throw when their start lies past the end, so a short packet has
        // to stop here. ASSERT leaves only this function, not the test that called it, which is
        // why the tests repeat the size check before reading from offset 58.
        ASSERT_GE(pkt.size(), 58u);
        // The header also opens with nodes, origin first; the nets follow at offset 20. Stretches
        // not compared, such as bytes 4 to 15, are left open on purpose of the ranges chosen here.
        EXPECT_EQ(pkt.substr(0, 4), le16(5) + le16(1));
        EXPECT_EQ(pkt.substr(16, 8), le16(0) + le16(2) + le16(280) + le16(280));
        EXPECT_EQ(pkt.substr(26, 8), std::string(8, '\0'));
        // The zones stand twice in the header, at 34 and again at 46, and both places must agree.
        // The word at 40 is the byte-swapped copy of the capability word 1 at 44, hence 0x0100.
        EXPECT_EQ(pkt.substr(34, 8), le16(2) + le16(2) + le16(0) + le16(0x0100));
        // Five words from offset 44: capability word, origin zone, destination zone, origin point,
        // destination point. The destination point is therefore the word at 52.
        EXPECT_EQ(pkt.substr(44, 10), le16(1) + le16(2) + le16(2) + le16(0) + le16(dest_point));
    }

    // The log: the day header, then the console's report lines.
    void check_log(const std::string& out) {
        // The expected log is built in masked form, with HH:MM:SS in place of real times, and the
        // file is masked the same way before comparing. The console line "> Msg #2 Killed" becomes
        // "> HH:MM:SS  Msg #2 Killed"; lines that start with a blank or have fewer than three
        // characters are left out.
        std::string expected = e2e::day_header(before);
        for (const auto& line : reports(out))
            if (line.size() > 2 && line[0] != ' ')
                expected += line.substr(0, 1) + " HH:MM:SS  " + line.substr(2) + "\n";
        EXPECT_EQ(e2e::mask_log_times(read_file(path("tote.log"))), expected);
    }

    // The text of a message stamped by this run, written by 2:280/5: `top`,
    // then the MSGID line (the `serial`th of the run), then the PID line.
    void check_stamped_lines(const std::string& text, const std::string& top, uint32_t serial) {
        // The CR is spliced into the pattern as a real character. The first group uses [\s\S]
        // because a plain dot does not match line ends, and the text ahead of the MSGID may hold
        // whole lines.
        std::string e = "\r";
        std::smatch m;
        // This has to be an ASSERT: the groups read below exist only after a match.
        ASSERT_TRUE(
            std::regex_match(text, m,
                             std::regex("([\\s\\S]*)\x01MSGID: 2:280/5@fidonet ([0-9a-f]+)" + e +
                                        "\x01PID: Tote 1.10 \\[Linux\\]" + e)))
            << text;
        EXPECT_EQ(m[1].str(), top);
        // The number has 32 bits: the low four are the serial within the run, the upper 28 the
        // time plus 864000 seconds (ten days), cut to 28 bits. At time 1800000000 the sum is
        // 1800864000, which leaves 190251264 after the mask; with serial 0 the id is that times
        // 16.
        uint32_t id = uint32_t(std::stoul(m[2].str(), nullptr, 16));
        EXPECT_EQ(id & 15u, serial);
        // The lower and upper bounds go through the same addition and mask as the id, so the three
        // values can be compared directly.
        EXPECT_GE(id >> 4, uint32_t(before + 864000) & 0x0FFFFFFFu);
        EXPECT_LE(id >> 4, uint32_t(after + 864000) & 0x0FFFFFFFu);
        // The hex digits are written without padding, so a leading zero would mean a fixed-width
        // format.
        EXPECT_NE(m[2].str()[0], '0');
    }

    // Whether a packed stamp names a moment of the run.
    void check_stamp_of_run(uint32_t s) {
        // The moments are compared in packed form. The two equalities accept either end of the run
        // even when the packed values of before and after do not compare in order; the range
        // covers the seconds between them.
        EXPECT_TRUE(s == stamp_at(before) || s == stamp_at(after) ||
                    (s >= stamp_at(before) && s <= stamp_at(after)))
            << std::hex << s;
    }

    // Both are zero until tote() has run, and each further run overwrites them.
    time_t before = 0, after = 0;
};

// ------------------------------------------------------------------ Squish

class SquishLayout : public BaseLayoutRun {
  protected:
    // The config names the base by its path without an extension. No base files exist yet after
    // this; a test creates them with put(), or writes a config of its own first.
    void SetUp() override {
        BaseLayoutRun::SetUp();
        fs::create_directories(path("sq"));
        write_config("Squish " + path("sq/netmail"));
    }
    // The base is taken by reference because building it fills in values the tests need, such as
    // offsets and frame lengths. A test that made its messages as locals must copy them back from
    // b.msgs after this call.
    void put(SqBase& b) {
        std::string sqi;
        sqd_in = sq_build(b, sqi);
        sqi_in = sqi;
        write_file(path("sq/netmail.sqd"), sqd_in);
        write_file(path("sq/netmail.sqi"), sqi_in);
    }
    // The file is read again on each call, so tests keep one copy when they look at several
    // frames.
    std::string sqd() { return read_file(path("sq/netmail.sqd")); }
    std::string sqi() { return read_file(path("sq/netmail.sqi")); }

    // Every byte of a frame as the fixture writer would lay it out.
    std::string frame_bytes(const SqMsg& m, uint16_t fhs = 28) {
        // The frame header is padded with NULs to the frame header size of the base, then come
        // message header, control information and text. Slack at the end of a frame is not part of
        // the result, so callers compare only up to the message length.
        std::string f = sq_frame_header(m);
        f.resize(fhs, '\0');
        f += sq_msg_header(m) + m.ctrl + m.text;
        return f;
    }

    // The base as it was before the run. The size of sqd_in is also the offset at which the first
    // frame appended by the run must start.
    std::string sqd_in, sqi_in;
};

// The starting point for the Squish fixtures: a private local message from 2:280/5 to 2:280/1,
// which a default run picks up. Message id, control information and text are left for the test to
// set, and changing dest to node 2 takes a message out of the run.
SqMsg sq_plain() {
    SqMsg m;
    m.attr = netmail::PVT | netmail::LOCAL;
    m.from = "Joe Sysop";
    m.to = "Bob Node";
    m.subject = "Hello";
    m.orig = {2, 280, 5, 0};
    m.dest = {2, 280, 1, 0};
    m.date = "21 Dec 26  10:20:30";
    m.written = stamp(2026, 12, 21, 10, 20, 30);
    m.arrived = stamp(2026, 12, 21, 10, 21, 0);
    return m;
}

// Four messages meet four fates in one run: one is marked sent, one killed, one ignored, and one
// marked sent while a missing file is queued again in a new message. One frame goes and one comes,
// so the count stays at four.
TEST_F(SquishLayout, WholeRunMarksKillsFreesTheFrameAndIndexesTheNewMessage) {
    SqBase b;
    // Message ids are separate from message numbers. The new message must take 20 although it is
    // the fourth in the base, and the header must then offer 21.
    b.next_umsgid = 20;
    SqMsg m1 = sq_plain(); // marked sent in place; its text gets its NUL
    m1.umsgid = 10;
    m1.utc_offset = 60;
    m1.reply_to = 3;
    m1.replies[0] = 7;
    // The literal is split before FLAGS because a hex escape takes every hex digit that follows:
    // "\x01F" would be read as the single byte 0x1F. FLAGS stands last here so that the rewrite
    // has something to move to the front.
    m1.ctrl = std::string("\x01MSGID: 2:280/5 1a2b3c4d\x01"
                          "FLAGS DIR") +
              '\0';
    m1.text = "Hello Bob\r";
    // The added NUL makes the message one byte longer; with spare room in the frame it can stay
    // where it is. Without slack it would have to move, as a later test shows.
    m1.slack = 16;
    SqMsg m2 = sq_plain(); // killed once the new message is written: its frame is freed
    m2.umsgid = 11;
    m2.attr = netmail::PVT | netmail::CRASH | netmail::KILL | netmail::LOCAL;
    m2.subject = "Urgent";
    m2.ctrl = std::string("\x01MSGID: 2:280/5 2") + '\0';
    m2.text = std::string("Quick!\r") + '\0';
    // With this slack the frame would be large enough for the new message, which needs about 305
    // bytes. That the new message still lands at the end of the file shows that it is written
    // before this one is killed.
    m2.slack = 400;
    SqMsg m3 = sq_plain(); // for another node
    m3.umsgid = 13;
    m3.dest = {2, 280, 2, 0};
    m3.to = "Someone Else";
    m3.ctrl = std::string(1, '\0');
    m3.text = std::string("Not for you\r") + '\0';
    SqMsg m4 = sq_plain(); // two files, one missing; no date text
    m4.umsgid = 14;
    m4.attr = netmail::PVT | netmail::LOCAL | netmail::FILE_ATT;
    // The subject lists two files and the second has a '#' before its name. The packet shows bare
    // file names without path or '#', while the requeued message names only the file that could
    // not be sent.
    m4.subject = "f/a.zip #f/none.zip";
    m4.date = "";
    // With no date text the packet date has to come from this stamp. Packed stamps count in steps
    // of two seconds, so 14:02:33 turns into 14:02:32 in the packet.
    m4.written = stamp(1993, 1, 5, 14, 2, 33);
    m4.ctrl = std::string(1, '\0');
    m4.text = std::string("Files\r") + '\0';
    b.msgs = {m1, m2, m3, m4};
    put(b);
    write_file(path("f/a.zip"), "a");
    // b.msgs holds copies, and put() filled in offsets and lengths only there. The locals are
    // refreshed before their offsets are used below.
    m1 = b.msgs[0], m2 = b.msgs[1], m3 = b.msgs[2], m4 = b.msgs[3];

    auto r = tote();
    EXPECT_EQ(r.status, 3) << r.out << r.err; // a queued file is missing
    EXPECT_EQ(r.err, "");
    std::string name;
    std::string pkt = dest_packet(&name);
    // The order matters as much as the lines: the packet and files are copied first, then the
    // packet in the outbound directory is deleted, and only then are messages marked or killed.
    // Message 4 keeps its number although message 2 was killed just before it.
    EXPECT_EQ(r.out, e2e::console({
                         "- Scanning 2:280/1@fidonet => " + path("dest"),
                         "> Copied " + path(name) + " => " + path("dest/" + name) + " (" +
                             std::to_string(pkt.size()) + " bytes)",
                         "> Copied " + path("f/a.zip") + " => " + path("dest/a.zip") + " (1 bytes)",
                         "? Failed copy " + path("f/none.zip") + " => " + path("dest/none.zip") +
                             " (file not found)",
                         "> File " + path(name) + " Deleted",
                         "> Msg #1 marked SENT",
                         "> Msg #2 Killed",
                         "> Msg #4 marked SENT",
                     }));
    check_log(r.out);

    check_packet_header(pkt);
    ASSERT_GE(pkt.size(), 58u);
    // The LOCAL bit does not travel, while CRASH, KILL and FILE_ATT do. Control lines go out in
    // the order they have in the base, before any rewrite, and a zero word closes the packet.
    EXPECT_EQ(pkt.substr(58),
              packed(5, 1, 280, 280, netmail::PVT, m1.date, "Bob Node", "Joe Sysop", "Hello",
                     ctl("MSGID: 2:280/5 1a2b3c4d") + ctl("FLAGS DIR") + "Hello Bob\r") +
                  packed(5, 1, 280, 280, netmail::PVT | netmail::CRASH | netmail::KILL, m2.date,
                         "Bob Node", "Joe Sysop", "Urgent", ctl("MSGID: 2:280/5 2") + "Quick!\r") +
                  packed(5, 1, 280, 280, netmail::PVT | netmail::FILE_ATT, "05 Jan 93  14:02:32",
                         "Bob Node", "Joe Sysop", "a.zip none.zip", "Files\r") +
                  std::string(2, '\0'));

    std::string d = sqd();
    SqHeader h = sq_read_header(d);
    // Four messages before, one killed and one added.
    EXPECT_EQ(h.num_msgs, 4u);
    EXPECT_EQ(h.high_msg, 4u);
    EXPECT_EQ(h.next_umsgid, 21u);
    EXPECT_EQ(h.first, m1.offset);
    // The new message is written before anything is killed: at the end.
    const uint32_t added = uint32_t(sqd_in.size());
    EXPECT_EQ(h.last, added);
    // The chain of free frames was empty, so its first and last entry are the same frame.
    EXPECT_EQ(h.first_free, m2.offset);
    EXPECT_EQ(h.last_free, m2.offset);
    EXPECT_EQ(h.end, uint32_t(d.size()));
    EXPECT_GT(d.size(), sqd_in.size());
    // Everything of the base header but the counts is as it was.
    std::string hin = sqd_in.substr(0, 256), hout = d.substr(0, 256);
    EXPECT_EQ(hout.substr(0, 4), hin.substr(0, 4));
    EXPECT_EQ(hout.substr(12, 8), hin.substr(12, 8));
    EXPECT_EQ(hout.substr(24, 80), hin.substr(24, 80));
    EXPECT_EQ(hout.substr(124), hin.substr(124));

    // Message 1: Sent and scanned, control information rebuilt, FLAGS first,
    // everything else of its header kept; same frame.
    SqMsg w1 = m1;
    w1.attr = netmail::PVT | netmail::LOCAL | netmail::SENT | 0x00010000;
    // FLAGS moves ahead of MSGID. The lines are only reordered, so the control information keeps
    // its length of 35 bytes.
    w1.ctrl = std::string("\x01"
                          "FLAGS DIR\x01MSGID: 2:280/5 1a2b3c4d") +
              '\0';
    w1.text = std::string("Hello Bob\r") + '\0';
    w1.ctrl_len = uint32_t(w1.ctrl.size());
    // 238 bytes of message header, 35 of control information and 11 of text ("Hello Bob", its CR
    // and the new NUL) give 284. The frame length stays that of m1, since only the used part of
    // the frame changed.
    w1.msg_len = 238 + w1.ctrl_len + 11;
    w1.next = m3.offset; // message 2 is unlinked
    EXPECT_EQ(d.substr(m1.offset, 28 + w1.msg_len), frame_bytes(w1));
    // Message 3: untouched but for its link back to message 1.
    std::string m3_bytes = sqd_in.substr(m3.offset, 28 + m3.frame_len);
    // Offset 8 of a frame header is the link to the previous message. Killing message 2 must patch
    // it, or walking the base backwards would run into a free frame.
    put32(m3_bytes, 8, m1.offset);
    EXPECT_EQ(d.substr(m3.offset, 28 + m3.frame_len), m3_bytes);
    // Message 4: Sent, in place; its next link now the new message.
    SqMsg got4 = sq_read_frame(d, m4.offset);
    EXPECT_EQ(got4.attr,
              netmail::PVT | netmail::LOCAL | netmail::FILE_ATT | netmail::SENT | 0x00010000u);
    EXPECT_EQ(got4.prev, m3.offset);
    EXPECT_EQ(got4.next, added);
    EXPECT_EQ(got4.frame_len, m4.frame_len);
    EXPECT_EQ(got4.subject, m4.subject);
    // The date made up for the packet is not written back: the field stays 20 NULs.
    EXPECT_EQ(got4.date, std::string(20, '\0'));
    EXPECT_EQ(got4.written, m4.written);
    EXPECT_EQ(got4.ctrl, std::string(1, '\0'));
    EXPECT_EQ(got4.text, m4.text);

    // Message 2: the only free frame.
    SqMsg freed = sq_read_frame(d, m2.offset);
    // Type 1 marks a free frame and type 0 one in use. A free frame keeps its full length, slack
    // included, and its links now belong to the free chain.
    EXPECT_EQ(freed.type, 1);
    EXPECT_EQ(freed.prev, 0u);
    EXPECT_EQ(freed.next, 0u);
    EXPECT_EQ(freed.frame_len, m2.frame_len);

    // The new message: appended, linked last.
    SqMsg n = sq_read_frame(d, added);
    EXPECT_EQ(n.type, 0);
    EXPECT_EQ(n.prev, m4.offset);
    EXPECT_EQ(n.next, 0u);
    // An appended frame is made exactly as long as its message.
    EXPECT_EQ(n.frame_len, n.msg_len);
    // KILL makes the base drop this message once the file has gone out, just as message 2 was
    // dropped. FILE_ATT makes its subject a file list.
    EXPECT_EQ(n.attr, uint32_t(netmail::PVT | netmail::KILL | netmail::LOCAL | netmail::FILE_ATT));
    EXPECT_EQ(n.from, "SysOp");
    EXPECT_EQ(n.to, "SysOp");
    EXPECT_EQ(n.subject, path("f/none.zip"));
    EXPECT_EQ(n.orig, (SqAddr{2, 280, 5, 0}));
    EXPECT_EQ(n.dest, (SqAddr{2, 280, 1, 0}));
    check_stamp_of_run(n.written);
    EXPECT_EQ(n.arrived, n.written);
    EXPECT_EQ(n.utc_offset, 0);
    EXPECT_EQ(n.reply_to, 0u);
    for (uint32_t reply : n.replies)
        EXPECT_EQ(reply, 0u);
    EXPECT_EQ(n.date, std::string(20, '\0'));
    ASSERT_FALSE(n.ctrl.empty());
    EXPECT_EQ(n.ctrl.back(), '\0');
    // The '#' before f/none.zip comes back as a FLAGS TFS line on top. A later test with a plain
    // none.zip expects no such line. The serial is 0 because this is the first message stamped in
    // the run.
    check_stamped_lines(control_text(n.ctrl), ctl("FLAGS TFS"), 0);
    EXPECT_EQ(n.text, std::string(1, '\0'));
    // The last 1 is the text, which is nothing but its closing NUL.
    EXPECT_EQ(n.msg_len, 238 + n.ctrl_len + 1);

    // The record of the killed message is gone and the later ones have closed up; the new record
    // comes last. Each record ties a frame offset to a message id and a hash of the addressee, so
    // the new one is hashed from "SysOp".
    EXPECT_EQ(sq_read_index(sqi()), (std::vector<SqIdx>{{m1.offset, 10, sq_hash("Bob Node")},
                                                        {m3.offset, 13, sq_hash("Someone Else")},
                                                        {m4.offset, 14, sq_hash("Bob Node")},
                                                        {added, 20, sq_hash("SysOp")}}));
    EXPECT_TRUE(e2e::exists(path("f/a.zip")));
}

// The purge has to follow the new message, since only that one exceeds the limit. Message 1 is
// protected by the skip count, so message 2 goes, although it is not addressed to the node served
// and was not sent.
TEST_F(SquishLayout, PurgeAfterTheNewMessageKillsPastTheSkippedOnes) {
    // A limit of 3 messages, 1 to skip, frame headers of 32 bytes: the new
    // message is the fourth, so the second oldest goes.
    SqBase b;
    b.max_msgs = 3;
    b.skip_msgs = 1;
    b.frame_header_size = 32;
    b.next_umsgid = 4;
    for (uint32_t i = 1; i <= 3; ++i) {
        SqMsg m = sq_plain();
        m.umsgid = i;
        m.ctrl = std::string(1, '\0');
        m.text = "Message " + std::to_string(i) + "\r" + '\0';
        // Only the third message is for the node of this run; the first two are there to be
        // skipped and purged.
        if (i < 3) m.dest = {2, 280, 2, 0};
        b.msgs.push_back(m);
    }
    // The missing file forces a new message, which pushes the base over its limit.
    b.msgs[2].attr |= netmail::FILE_ATT;
    b.msgs[2].subject = "none.zip";
    put(b);
    SqMsg m1 = b.msgs[0], m2 = b.msgs[1], m3 = b.msgs[2];

    auto r = tote();
    EXPECT_EQ(r.status, 3) << r.out << r.err; // a queued file is missing
    auto lines = reports(r.out);
    ASSERT_FALSE(lines.empty());
    // The purge leaves no report line, and the marked message is still called #3 although message
    // 2 was removed ahead of it.
    EXPECT_EQ(lines.back(), "> Msg #3 marked SENT") << r.out;

    std::string d = sqd();
    SqHeader h = sq_read_header(d);
    EXPECT_EQ(h.num_msgs, 3u);
    EXPECT_EQ(h.high_msg, 3u);
    EXPECT_EQ(h.next_umsgid, 5u);
    EXPECT_EQ(h.max_msgs, 3u);
    EXPECT_EQ(h.skip_msgs, 1u);
    // There was no free frame before the run, and message 2 is freed only after the new message is
    // written, so the new frame starts at the old end of the file.
    uint32_t new_at = uint32_t(sqd_in.size());
    EXPECT_EQ(h.first, m1.offset);
    EXPECT_EQ(h.last, new_at);
    EXPECT_EQ(h.first_free, m2.offset);
    EXPECT_EQ(h.last_free, m2.offset);

    SqMsg f = sq_read_frame(d, m2.offset);
    EXPECT_EQ(f.type, 1);
    EXPECT_EQ(f.prev, 0u);
    EXPECT_EQ(f.next, 0u);
    EXPECT_EQ(f.frame_len, m2.frame_len);
    // Messages 1 and 3 are linked to each other around the purged frame.
    EXPECT_EQ(sq_read_frame(d, m1.offset).next, m3.offset);
    SqMsg got3 = sq_read_frame(d, m3.offset);
    EXPECT_EQ(got3.prev, m1.offset);
    EXPECT_EQ(got3.next, new_at);
    EXPECT_EQ(got3.attr, m3.attr | netmail::SENT | 0x00010000u);

    // The new message at the end: frame length = message length, padding
    // of the larger frame header zero.
    SqMsg n = sq_read_frame(d, new_at);
    EXPECT_EQ(n.type, 0);
    EXPECT_EQ(n.prev, m3.offset);
    EXPECT_EQ(n.frame_len, n.msg_len);
    // The defined part of a frame header is 28 bytes and this base declares 32, so four bytes of
    // padding sit between header and message.
    EXPECT_EQ(d.substr(new_at + 28, 4), std::string(4, '\0'));
    EXPECT_EQ(n.subject, path("none.zip"));
    // The end of the data must count the header size the base declares, 32, and not the usual 28.
    EXPECT_EQ(h.end, new_at + 32 + n.msg_len);
    EXPECT_EQ(d.size(), size_t(h.end));

    EXPECT_EQ(sq_read_index(sqi()), (std::vector<SqIdx>{{m1.offset, 1, sq_hash("Bob Node")},
                                                        {m3.offset, 3, sq_hash("Bob Node")},
                                                        {new_at, 4, sq_hash("SysOp")}}));
}

TEST_F(SquishLayout, ZonesAndPointsFromControlLinesAreStoredInTheHeaderOnRewrite) {
    // A tosser left the header's zones and points 0; the control lines name
    // them. Marking sent stores them in the header.
    SqBase b;
    SqMsg m = sq_plain();
    m.umsgid = 1;
    m.attr = netmail::PVT | 0x0004; // received: bit 31 of its index record
    m.from = "Far Away";
    m.orig = {0, 100, 7, 0};
    m.dest = {0, 280, 1, 0};
    // INTL names the destination first, then the origin: to 2:280/1, from 3:100/7. FMPT adds
    // origin point 2 and TOPT destination point 3, so the full addresses are 3:100/7.2 and
    // 2:280/1.3.
    m.ctrl = std::string("\x01INTL 2:280/1 3:100/7\x01"
                         "FMPT 2\x01TOPT 3") +
             '\0';
    m.text = std::string("From afar\r") + '\0';
    b.msgs = {m};
    put(b);
    m = b.msgs[0];

    // The run names the point as well, which has to match the TOPT line of the message.
    auto r = tote({"2:280/1.3@fidonet", "dest"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string pkt = dest_packet();
    check_packet_header(pkt, 3);
    ASSERT_GE(pkt.size(), 58u);
    // A packed message has room for net and node only, so zones and points travel in the control
    // lines. The received bit is not passed on.
    EXPECT_EQ(pkt.substr(58),
              packed(7, 1, 100, 280, netmail::PVT, m.date, "Bob Node", "Far Away", "Hello",
                     ctl("INTL 2:280/1 3:100/7") + ctl("FMPT 2") + ctl("TOPT 3") + "From afar\r") +
                  std::string(2, '\0'));
    auto lines = reports(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "> Msg #1 marked SENT");

    SqMsg got = sq_read_frame(sqd(), m.offset);
    // The fields are zone, net, node and point: zone 3 comes from INTL and point 2 from FMPT,
    // neither of which was in the header before.
    EXPECT_EQ(got.orig, (SqAddr{3, 100, 7, 2}));
    EXPECT_EQ(got.dest, (SqAddr{2, 280, 1, 3}));
    EXPECT_EQ(got.attr, netmail::PVT | 0x0004 | netmail::SENT | 0x00010000u);
    // INTL moves behind the other control lines in the rewrite, while the packet kept it in front.
    // Only the order changes, so the frame length stays the same.
    EXPECT_EQ(got.ctrl, std::string("\x01"
                                    "FMPT 2\x01TOPT 3\x01INTL 2:280/1 3:100/7") +
                            '\0');
    EXPECT_EQ(got.text, m.text);
    EXPECT_EQ(got.frame_len, m.frame_len);
    // A rewrite in place must leave the index alone, including the bit that says the message was
    // received.
    EXPECT_EQ(sq_read_index(sqi()), sq_read_index(sqi_in));
}

TEST_F(SquishLayout, LockedAndSentMessagesAreNotPackedAndTheBaseStaysAsItWas) {
    SqBase b;
    SqMsg locked = sq_plain();
    locked.umsgid = 1;
    // This bit marks the message as locked; apart from it the message would be ready to send.
    locked.attr |= 0x00020000;
    locked.ctrl = std::string(1, '\0');
    locked.text = std::string("Locked\r") + '\0';
    SqMsg sent = sq_plain();
    sent.umsgid = 2;
    sent.attr |= netmail::SENT | 0x00010000;
    sent.ctrl = std::string(1, '\0');
    sent.text = std::string("Gone\r") + '\0';
    b.msgs = {locked, sent};
    put(b);

    auto r = tote();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, e2e::console({"- Scanning 2:280/1@fidonet => " + path("dest")}));
    // With nothing to pack, no packet is written at all, not even an empty one.
    EXPECT_EQ(e2e::list_dir(path("dest")), std::vector<std::string>{});
    EXPECT_EQ(sqd(), sqd_in);
    EXPECT_EQ(sqi(), sqi_in);
}

TEST_F(SquishLayout, PathGivenWithItsExtensionFindsNoIndex) {
    // The data file opens under the name with its extension replaced; the
    // index is looked for under the name as given with .SQI appended.
    write_config("Squish " + path("sq/netmail.sqd"));
    // The base is still written as netmail.sqd and netmail.sqi, so the data file is found and the
    // failure comes from the index alone.
    SqBase b;
    SqMsg m = sq_plain();
    m.umsgid = 1;
    m.ctrl = std::string(1, '\0');
    m.text = std::string("Hi\r") + '\0';
    b.msgs = {m};
    put(b);

    auto r = tote();
    EXPECT_EQ(r.status, 253) << r.out << r.err;
    EXPECT_EQ(r.out, e2e::console({"- Scanning 2:280/1@fidonet => " + path("dest"),
                                   "! Can't access netmail area! (" + path("sq/netmail.sqd") +
                                       ": file not found)"}));
    EXPECT_EQ(sqd(), sqd_in);
    EXPECT_EQ(sqi(), sqi_in);
    // The failed search must not leave a new, empty index behind.
    EXPECT_EQ(e2e::list_dir(path("sq")), (std::vector<std::string>{"netmail.sqd", "netmail.sqi"}));
}

// The message is stored in 238 + 1 + 6 = 245 bytes without slack, and the NUL makes it 246.
TEST_F(SquishLayout, RewriteThatOutgrowsItsFrameMovesPastAFreeFrameOfEqualSize) {
    // The text gains its NUL: one byte more than the frame holds. The free
    // frame of exactly the new length is not taken; the message goes to the
    // end of the data, its old frame onto the free chain, its index record
    // with it.
    SqBase b;
    b.next_umsgid = 3;
    SqMsg m1 = sq_plain();
    m1.umsgid = 1;
    m1.ctrl = std::string(1, '\0');
    m1.text = "Hello\r";
    SqMsg m2 = sq_plain();
    m2.umsgid = 2;
    m2.dest = {2, 280, 2, 0};
    m2.ctrl = std::string(1, '\0');
    m2.text = std::string("Other\r") + '\0';
    SqMsg f;
    f.text = std::string(8, 'f'); // frame length 246, the rewrite's length
    b.msgs = {m1, m2};
    b.free = {f};
    put(b);
    m1 = b.msgs[0], m2 = b.msgs[1], f = b.free[0];
    // Guards the premise of the test: if the free frame did not fit exactly, passing it over would
    // prove nothing.
    ASSERT_EQ(f.frame_len, 246u);

    auto r = tote();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_FALSE(reports(r.out).empty());
    EXPECT_EQ(reports(r.out).back(), "> Msg #1 marked SENT") << r.out;

    std::string d = sqd();
    uint32_t at = uint32_t(sqd_in.size());
    SqHeader h = sq_read_header(d);
    EXPECT_EQ(h.num_msgs, 2u);
    EXPECT_EQ(h.high_msg, 2u);
    EXPECT_EQ(h.next_umsgid, 3u);
    // The first message of the base now lies last in the file. Message order is kept by the links,
    // not by the position of the frames.
    EXPECT_EQ(h.first, at);
    EXPECT_EQ(h.last, m2.offset);
    // The old frame is hung onto the tail of the free chain, so f stays its head.
    EXPECT_EQ(h.first_free, f.offset);
    EXPECT_EQ(h.last_free, m1.offset);
    EXPECT_EQ(h.end, at + 28 + 246);
    EXPECT_EQ(d.size(), size_t(h.end));

    SqMsg moved = sq_read_frame(d, at);
    EXPECT_EQ(moved.type, 0);
    EXPECT_EQ(moved.prev, 0u);
    EXPECT_EQ(moved.next, m2.offset);
    EXPECT_EQ(moved.frame_len, 246u);
    EXPECT_EQ(moved.msg_len, 246u);
    EXPECT_EQ(moved.attr, m1.attr | netmail::SENT | 0x00010000u);
    EXPECT_EQ(moved.text, std::string("Hello\r") + '\0');
    EXPECT_EQ(moved.date, zfield(m1.date, 20));
    // The neighbour's back link has to follow the move.
    EXPECT_EQ(sq_read_frame(d, m2.offset).prev, at);
    SqMsg old = sq_read_frame(d, m1.offset);
    EXPECT_EQ(old.type, 1);
    EXPECT_EQ(old.prev, f.offset);
    EXPECT_EQ(old.next, 0u);
    SqMsg free_f = sq_read_frame(d, f.offset);
    EXPECT_EQ(free_f.type, 1);
    EXPECT_EQ(free_f.prev, 0u);
    EXPECT_EQ(free_f.next, m1.offset);
    EXPECT_EQ(free_f.frame_len, 246u);
    // The moved message keeps its id and its place in the index; only the offset in its record
    // changes.
    EXPECT_EQ(sq_read_index(sqi()), (std::vector<SqIdx>{{at, 1, sq_hash("Bob Node")},
                                                        {m2.offset, 2, sq_hash("Bob Node")}}));
}

// The new message is linked behind the old one before the old one is killed. Unlinking must then
// leave it as first and last message at once, with both its links zero.
TEST_F(SquishLayout, KillingTheOnlyMessageThenANewMessageInABaseWithoutMessages) {
    SqBase b;
    b.next_umsgid = 6;
    SqMsg m = sq_plain();
    m.umsgid = 5;
    m.attr |= netmail::KILL | netmail::FILE_ATT;
    m.subject = "none.zip";
    m.ctrl = std::string(1, '\0');
    m.text = std::string("x") + '\0';
    b.msgs = {m};
    put(b);
    m = b.msgs[0];

    auto r = tote();
    EXPECT_EQ(r.status, 3) << r.out << r.err; // a queued file is missing
    ASSERT_FALSE(reports(r.out).empty());
    EXPECT_EQ(reports(r.out).back(), "> Msg #1 Killed") << r.out;

    std::string d = sqd();
    uint32_t at = uint32_t(sqd_in.size());
    SqHeader h = sq_read_header(d);
    EXPECT_EQ(h.num_msgs, 1u);
    EXPECT_EQ(h.high_msg, 1u);
    // The old message had id 5, the new one takes 6, and ids are not used again after a kill.
    EXPECT_EQ(h.next_umsgid, 7u);
    EXPECT_EQ(h.first, at);
    EXPECT_EQ(h.last, at);
    EXPECT_EQ(h.first_free, m.offset);
    EXPECT_EQ(h.last_free, m.offset);
    SqMsg old = sq_read_frame(d, m.offset);
    EXPECT_EQ(old.type, 1);
    EXPECT_EQ(old.prev, 0u);
    EXPECT_EQ(old.next, 0u);
    EXPECT_EQ(old.frame_len, m.frame_len);
    SqMsg n = sq_read_frame(d, at);
    EXPECT_EQ(n.type, 0);
    EXPECT_EQ(n.prev, 0u);
    EXPECT_EQ(n.next, 0u);
    EXPECT_EQ(n.frame_len, n.msg_len);
    EXPECT_EQ(h.end, at + 28 + n.msg_len);
    EXPECT_EQ(n.attr, uint32_t(netmail::PVT | netmail::KILL | netmail::LOCAL | netmail::FILE_ATT));
    EXPECT_EQ(n.subject, path("none.zip"));
    // The file name had no '#', so no FLAGS line stands above the MSGID.
    check_stamped_lines(control_text(n.ctrl), "", 0);
    EXPECT_EQ(sq_read_index(sqi()), (std::vector<SqIdx>{{at, 6, sq_hash("SysOp")}}));
}

TEST_F(SquishLayout, LongControlInformationIsReadAndStoredWhole) {
    // Over 2047 bytes of control information, a line of 300 characters in
    // it and a FLAGS line in the middle, which the rewrite puts first.
    std::string lines = "\x01MSGID: 2:280/5 1\x01X-LONG: " + std::string(300, 'L');
    std::string vias;
    // Each line is 14 + 85 = 99 bytes, so the 25 of them take 2475 bytes, which alone is over
    // 2047. Every line is filled with its own letter, so a lost or swapped line shows.
    for (int i = 0; i < 25; ++i)
        vias += "\x01Via 2:280/5 @" + std::string(85, char('a' + i % 26));
    SqBase b;
    SqMsg m = sq_plain();
    m.umsgid = 1;
    m.ctrl = lines +
             "\x01"
             "FLAGS IMM" +
             vias + '\0';
    m.text = std::string("Body\r") + '\0';
    b.msgs = {m};
    put(b);
    m = b.msgs[0];
    // Makes sure the fixture really is over the size the test is about.
    ASSERT_GT(m.ctrl.size(), 2047u);

    auto r = tote();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string pkt = dest_packet();
    ASSERT_GE(pkt.size(), 58u);
    EXPECT_EQ(pkt.substr(58), packed(5, 1, 280, 280, netmail::PVT, m.date, "Bob Node", "Joe Sysop",
                                     "Hello", control_text(m.ctrl) + "Body\r") +
                                  std::string(2, '\0'));
    SqMsg got = sq_read_frame(sqd(), m.offset);
    // FLAGS jumps from the middle to the front while the other lines keep their order. The total
    // length is unchanged, so frame and message length stay as they were.
    EXPECT_EQ(got.ctrl, "\x01"
                        "FLAGS IMM" +
                            lines + vias + '\0');
    EXPECT_EQ(got.text, m.text);
    EXPECT_EQ(got.frame_len, m.frame_len);
    EXPECT_EQ(got.msg_len, m.msg_len);
}

TEST_F(SquishLayout, ZoneGateMessageKeepsTheGatesNumbers) {
    // From 2:280/5 to 1:123/4 through the zone gate 2:2/1.
    SqBase b;
    SqMsg m = sq_plain();
    m.umsgid = 1;
    // The header addresses the gate, 2:2/1, while the final destination 1:123/4 stands only in the
    // INTL line.
    m.dest = {2, 2, 1, 0};
    m.ctrl = std::string("\x01INTL 1:123/4 2:280/5") + '\0';
    m.text = std::string("Gate\r") + '\0';
    b.msgs = {m};
    put(b);
    m = b.msgs[0];

    auto r = tote({"1:123/4", "dest"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string pkt = dest_packet();
    ASSERT_GE(pkt.size(), 58u);
    // The packet itself is for the node of the command line: node 4, net 123, zone 1. Both zone
    // pairs, at 34 and 46, must say so.
    EXPECT_EQ(pkt.substr(0, 4), le16(5) + le16(4));
    EXPECT_EQ(pkt.substr(20, 4), le16(280) + le16(123));
    EXPECT_EQ(pkt.substr(34, 4), le16(2) + le16(1));
    EXPECT_EQ(pkt.substr(46, 4), le16(2) + le16(1));
    // The packed message inside still names net 2, node 1, the gate.
    EXPECT_EQ(pkt.substr(58), packed(5, 1, 280, 2, netmail::PVT, m.date, "Bob Node", "Joe Sysop",
                                     "Hello", ctl("INTL 1:123/4 2:280/5") + "Gate\r") +
                                  std::string(2, '\0'));
    SqMsg got = sq_read_frame(sqd(), m.offset);
    EXPECT_EQ(got.orig, (SqAddr{2, 280, 5, 0}));
    // Zones are normally filled in from INTL on a rewrite, but not here: zone 1 next to the gate's
    // 2/1 would name an address that is neither the gate nor the destination.
    EXPECT_EQ(got.dest, (SqAddr{2, 2, 1, 0}));
    EXPECT_EQ(got.ctrl, m.ctrl);
    EXPECT_EQ(got.attr, m.attr | netmail::SENT | 0x00010000u);
}

TEST_F(SquishLayout, BaseInADirectoryWhoseNameHasAFullStop) {
    // Only the base name's extension is replaced; the directory keeps its
    // full stop.
    write_config("Squish " + path("fido.d/netmail"));
    SqBase b;
    SqMsg m = sq_plain();
    m.umsgid = 1;
    m.ctrl = std::string(1, '\0');
    m.text = std::string("Hi\r") + '\0';
    b.msgs = {m};
    std::string sqi;
    // The base goes into fido.d and not into sq, so put() is of no use here and the files are
    // written by hand.
    std::string sqd_bytes = sq_build(b, sqi);
    write_file(path("fido.d/netmail.sqd"), sqd_bytes);
    write_file(path("fido.d/netmail.sqi"), sqi);

    auto r = tote();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_FALSE(reports(r.out).empty());
    EXPECT_EQ(reports(r.out).back(), "> Msg #1 marked SENT") << r.out;
    // The first frame starts right after the 256-byte base header.
    EXPECT_EQ(sq_read_frame(read_file(path("fido.d/netmail.sqd")), 256).attr,
              m.attr | netmail::SENT | 0x00010000u);
    EXPECT_EQ(e2e::list_dir(path("fido.d")),
              (std::vector<std::string>{"netmail.sqd", "netmail.sqi"}));
}

TEST_F(SquishLayout, SecondNodeOfTheRunSeesTheBaseAsTheFirstLeftIt) {
    // The first node's message is killed; the second node's message is then
    // the first of the index.
    SqBase b;
    b.next_umsgid = 3;
    SqMsg m1 = sq_plain();
    m1.umsgid = 1;
    m1.attr |= netmail::KILL;
    m1.ctrl = std::string(1, '\0');
    m1.text = std::string("One\r") + '\0';
    SqMsg m2 = sq_plain();
    m2.umsgid = 2;
    m2.dest = {2, 280, 2, 0};
    m2.ctrl = std::string(1, '\0');
    m2.text = std::string("Two\r") + '\0';
    b.msgs = {m1, m2};
    put(b);
    m1 = b.msgs[0], m2 = b.msgs[1];

    // Two nodes in one run; the last argument is the destination directory.
    auto r = tote({"2:280/1@fidonet", "2:280/2@fidonet", "dest"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> msg_lines;
    for (const auto& l : reports(r.out))
        if (l.find("Msg #") != std::string::npos) msg_lines.push_back(l);
    // Both lines say #1. Killing the first message moves the second up to number 1, and the second
    // node must see the base after that change, not a list read earlier.
    EXPECT_EQ(msg_lines, (std::vector<std::string>{"> Msg #1 Killed", "> Msg #1 marked SENT"}))
        << r.out;
    std::string d = sqd();
    SqHeader h = sq_read_header(d);
    EXPECT_EQ(h.num_msgs, 1u);
    EXPECT_EQ(h.first, m2.offset);
    EXPECT_EQ(h.last, m2.offset);
    EXPECT_EQ(h.first_free, m1.offset);
    SqMsg got = sq_read_frame(d, m2.offset);
    EXPECT_EQ(got.prev, 0u);
    EXPECT_EQ(got.attr, m2.attr | netmail::SENT | 0x00010000u);
    EXPECT_EQ(sq_read_index(sqi()), (std::vector<SqIdx>{{m2.offset, 2, sq_hash("Bob Node")}}));
}

TEST_F(SquishLayout, MissingDataOrIndexFile) {
    // Without the data file the area cannot be opened at all (251); without the index it opens but
    // its messages cannot be listed (253).
    struct Row {
        std::string missing;
        int status;
        std::string reason;
    } rows[] = {{"netmail.sqd", 251, "not found"}, {"netmail.sqi", 253, "file not found"}};
    int c = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.missing);
        // Each row works in a directory of its own, so the directories and the config made by
        // SetUp() have to be made again.
        use_case_dir(c++);
        fs::create_directories(path("sq"));
        write_config("Squish " + path("sq/netmail"));
        SqBase b;
        SqMsg m = sq_plain();
        m.umsgid = 1;
        m.ctrl = std::string(1, '\0');
        m.text = std::string("Hi\r") + '\0';
        b.msgs = {m};
        put(b);
        fs::remove(path("sq/" + row.missing));
        auto r = tote();
        EXPECT_EQ(r.status, row.status) << r.out << r.err;
        EXPECT_EQ(r.out, e2e::console({"- Scanning 2:280/1@fidonet => " + path("dest"),
                                       "! Can't access netmail area! (" + path("sq/netmail") +
                                           ": " + row.reason + ")"}));
        // Only the other file may be left: the run must not create the one it did not find.
        EXPECT_EQ(e2e::list_dir(path("sq")).size(), 1u);
    }
}

// ------------------------------------------------------------------ Hudson

class HudsonLayout : public BaseLayoutRun {
  protected:
    // Unlike the Squish fixture this writes no config, because nearly every test needs its own
    // Board line.
    void SetUp() override {
        BaseLayoutRun::SetUp();
        fs::create_directories(path("hmb"));
    }
    void put(std::vector<HudMsg>& msgs) {
        in = hud_build(msgs);
        // The messages come in by reference because building the base also fills in values such as
        // the first text block of each one, which tests later compare with the records on disk.
        write_file(file("MSGINFO.BBS"), in.info);
        write_file(file("MSGIDX.BBS"), in.idx);
        write_file(file("MSGHDR.BBS"), in.hdr);
        write_file(file("MSGTXT.BBS"), in.txt);
        write_file(file("MSGTOIDX.BBS"), in.toidx);
    }
    HudFiles now() {
        // The order of the five files follows the members of HudFiles; swapping two would compare
        // the wrong files without a compile error.
        return HudFiles{read_file(file("MSGINFO.BBS")), read_file(file("MSGIDX.BBS")),
                        read_file(file("MSGHDR.BBS")), read_file(file("MSGTXT.BBS")),
                        read_file(file("MSGTOIDX.BBS"))};
    }
    // A base file under the spelling the base uses.
    std::string file(std::string name) {
        // Lower-case spelling is for bases whose files are named that way on a file system that
        // tells case apart. The cast is needed because tolower is undefined for negative char
        // values.
        if (lower_names)
            for (char& ch : name)
                ch = char(std::tolower(static_cast<unsigned char>(ch)));
        return path("hmb/" + name);
    }
    // Set this before put(), since it decides under which names the files are written and later
    // read.
    bool lower_names = false;
    // Header records are 187 bytes long and counted from 0.
    static std::string rec(const std::string& hdr, size_t r) { return hdr.substr(r * 187, 187); }
    // netmail.bbs is a plain row of 16-bit header record numbers, not message numbers.
    static std::string netmail_list(std::initializer_list<uint16_t> records) {
        std::string s;
        for (uint16_t r : records)
            s += le16(r);
        return s;
    }
    // Post date and time of a moment: "MM-DD-YY", "HH:MM".
    static std::pair<std::string, std::string> post_of(time_t t) {
        // The moment is taken apart in UTC. The year is cut to two digits, so 2026 gives "26", and
        // the seconds are dropped.
        std::tm tm{};
        gmtime_r(&t, &tm);
        char d[32], h[32];
        std::snprintf(d, sizeof d, "%02d-%02d-%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100);
        std::snprintf(h, sizeof h, "%02d:%02d", tm.tm_hour, tm.tm_min);
        return {d, h};
    }

    // The base files as put() wrote them, for comparison after the run.
    HudFiles in;
};

// Message attribute bits of a Hudson header record.
constexpr uint8_t H_DELETED = 0x01, H_NETPEND = 0x02, H_NETMAIL = 0x04, H_PRIVATE = 0x08,
                  H_RECEIVED = 0x10, H_LOCAL = 0x40;
// Net attribute bits.
constexpr uint8_t H_KILL = 0x01, H_SENT = 0x02, H_FILE = 0x04, H_CRASH = 0x08;

// Seven messages on two boards cover each outcome at once: sent, killed, requeued, ignored for its
// node, ignored for its board, and in transit with and without an earlier received mark.
TEST_F(HudsonLayout, WholeRunOnOneBoardMarksDeletesWritesAndKeepsTheOtherBoard) {
    write_config("Hudson " + path("hmb"), "Board 5\n");
    std::vector<HudMsg> msgs(7);
    // 0: on board 7, for the same node: not ours.
    msgs[0].num = 100;
    msgs[0].board = 7;
    msgs[0].msg_attr = H_NETPEND | H_NETMAIL | H_LOCAL;
    msgs[0].text = "Other board\r";
    // 1: netmail waiting to be moved; zones from the MSGID line.
    msgs[1].num = 101;
    msgs[1].board = 5;
    msgs[1].msg_attr = H_NETPEND | H_NETMAIL | H_PRIVATE | H_LOCAL;
    msgs[1].dest_zone = msgs[1].orig_zone = 2;
    msgs[1].date = "06-30-26";
    msgs[1].time = "14:05";
    msgs[1].text = ctl("MSGID: 2:280/5 abc") + "Hello Bob\r";
    msgs[1].prev_reply = 50;
    msgs[1].next_reply = 60;
    msgs[1].times_read = 3;
    msgs[1].cost = 7;
    msgs[1].to = std::string(35, 'T');
    msgs[1].subject = std::string(71, 's') + "S"; // 72 characters: packed cut to 71
    // 2: Kill/Sent and Crash, no text at all.
    msgs[2].num = 102;
    msgs[2].board = 5;
    msgs[2].msg_attr = H_NETPEND | H_NETMAIL | H_LOCAL;
    msgs[2].net_attr = H_KILL | H_CRASH;
    msgs[2].subject = "Urgent";
    msgs[2].text = "";
    // 3: two files, one missing; zones only in the record; a year after 2000.
    msgs[3].num = 103;
    msgs[3].board = 5;
    msgs[3].msg_attr = H_NETMAIL | H_PRIVATE | H_LOCAL;
    msgs[3].net_attr = H_FILE;
    msgs[3].dest_zone = msgs[3].orig_zone = 2;
    msgs[3].subject = "f/a.zip #f/none.zip";
    msgs[3].date = "01-05-05";
    msgs[3].time = "09:07";
    msgs[3].text = "Files\r";
    // 4: for another node.
    msgs[4].num = 104;
    msgs[4].board = 5;
    msgs[4].msg_attr = H_NETPEND | H_NETMAIL | H_LOCAL;
    msgs[4].dest_node = 2;
    msgs[4].to = "Someone Else";
    msgs[4].text = "Not for you\r";
    // 5: in transit from zone 3, received: gets the received mark.
    msgs[5].num = 105;
    msgs[5].board = 5;
    msgs[5].msg_attr = H_NETMAIL | H_RECEIVED;
    msgs[5].orig_net = 100;
    msgs[5].orig_node = 7;
    msgs[5].from = "Far Away";
    msgs[5].date = "12-31-99";
    msgs[5].time = "23:59";
    msgs[5].text = ctl("INTL 2:280/1 3:100/7") + "From afar\r";
    // 6: the same, already marked received: the first mark stays.
    msgs[6] = msgs[5];
    msgs[6].num = 106;
    // The record is a length byte and 35 characters. The mark takes the first 13 bytes, and behind
    // it go ten characters of date, five of time and a NUL, 16 bytes in all. The old date shows
    // whether the run overwrites it.
    msgs[6].toidx = pstring("* Received *", 35);
    msgs[6].toidx.replace(13, 16, std::string("01-02-199903:04") + '\0');
    put(msgs);
    write_file(path("f/a.zip"), "a");

    auto r = tote();
    EXPECT_EQ(r.status, 3) << r.out << r.err; // a queued file is missing
    EXPECT_EQ(r.err, "");
    std::string name;
    std::string pkt = dest_packet(&name);
    // Hudson messages are reported by their stored number, so #101 is header record 1. In a Squish
    // area the number is the position in the base.
    EXPECT_EQ(r.out, e2e::console({
                         "- Scanning 2:280/1@fidonet => " + path("dest"),
                         "> Copied " + path(name) + " => " + path("dest/" + name) + " (" +
                             std::to_string(pkt.size()) + " bytes)",
                         "> Copied " + path("f/a.zip") + " => " + path("dest/a.zip") + " (1 bytes)",
                         "? Failed copy " + path("f/none.zip") + " => " + path("dest/none.zip") +
                             " (file not found)",
                         "> File " + path(name) + " Deleted",
                         "> Msg #101 marked SENT",
                         "> Msg #102 Killed",
                         "> Msg #103 marked SENT",
                         "> Msg #105 marked SENT",
                         "> Msg #106 marked SENT",
                     }));
    check_log(r.out);

    check_packet_header(pkt);
    ASSERT_GE(pkt.size(), 58u);
    // Post times have no seconds, so the packet shows 00. The 72nd subject character is cut off,
    // the record with year 05 gives "05 Jan 05", and the message without text still has its
    // closing NUL.
    EXPECT_EQ(pkt.substr(58),
              packed(5, 1, 280, 280, netmail::PVT, "30 Jun 26  14:05:00", std::string(35, 'T'),
                     "Joe Sysop", std::string(71, 's'), msgs[1].text) +
                  packed(5, 1, 280, 280, netmail::CRASH | netmail::KILL, "21 Dec 26  10:20:00",
                         "Bob Node", "Joe Sysop", "Urgent", "") +
                  packed(5, 1, 280, 280, netmail::PVT | netmail::FILE_ATT, "05 Jan 05  09:07:00",
                         "Bob Node", "Joe Sysop", "a.zip none.zip", "Files\r") +
                  packed(7, 1, 100, 280, 0, "31 Dec 99  23:59:00", "Bob Node", "Far Away", "Hello",
                         msgs[5].text) +
                  packed(7, 1, 100, 280, 0, "31 Dec 99  23:59:00", "Bob Node", "Far Away", "Hello",
                         msgs[6].text) +
                  std::string(2, '\0'));

    HudFiles out = now();
    // Info record: one message more on board 5; the delete counts nothing.
    std::string info = in.info;
    // Offset 2 holds the highest message number and offset 4 the number of messages, 7 + 1 = 8.
    // Counters per board follow from offset 6, two bytes each and starting with board 1, so board
    // 5 is at 6 + 2 * 4 and goes from 6 to 7.
    put16(info, 2, 107);
    put16(info, 4, 8);
    put16(info, 6 + 2 * 4, 7);
    EXPECT_EQ(out.info, info);
    ASSERT_EQ(out.hdr.size(), 8u * 187);

    // Untouched: the other board's message and the other node's.
    EXPECT_EQ(rec(out.hdr, 0), rec(in.hdr, 0));
    EXPECT_EQ(rec(out.hdr, 4), rec(in.hdr, 4));
    // Marked sent: the netmail bit kept, the pending bit gone, Sent set;
    // the text rewritten in place; the zones kept.
    HudMsg want1 = msgs[1];
    // Clearing the pending bit takes the message off the waiting list, while the netmail bit has
    // to stay or it would no longer count as netmail.
    want1.msg_attr = H_NETMAIL | H_PRIVATE | H_LOCAL;
    want1.net_attr = H_SENT;
    EXPECT_EQ(rec(out.hdr, 1), hud_header_record(want1));
    HudMsg want3 = msgs[3];
    want3.net_attr = H_FILE | H_SENT;
    EXPECT_EQ(rec(out.hdr, 3), hud_header_record(want3));
    // Zones that stood only in the INTL line, 2 for the destination and 3 for the origin, are
    // stored in the record when it is marked.
    for (int i : {5, 6}) {
        HudMsg want = msgs[size_t(i)];
        want.net_attr = H_SENT;
        want.dest_zone = 2;
        want.orig_zone = 3;
        EXPECT_EQ(rec(out.hdr, size_t(i)), hud_header_record(want)) << i;
    }
    // Deleted: only the deleted bit.
    HudMsg want2 = msgs[2];
    // The record and its text stay in the files. The Sent bit is not set on a message that is
    // killed.
    want2.msg_attr |= H_DELETED;
    EXPECT_EQ(rec(out.hdr, 2), hud_header_record(want2));

    // The new message: at the ends of the header and text files.
    HudMsg n = hud_parse_header(rec(out.hdr, 7));
    EXPECT_EQ(n.num, 107);
    // Text is stored in blocks of 256 bytes, so the new message starts at the block number equal
    // to the old block count.
    EXPECT_EQ(n.start, in.txt.size() / 256);
    EXPECT_EQ(n.blocks, 1);
    EXPECT_EQ(n.dest_net, 280);
    EXPECT_EQ(n.dest_node, 1);
    EXPECT_EQ(n.orig_net, 280);
    EXPECT_EQ(n.orig_node, 5);
    EXPECT_EQ(n.dest_zone, 2);
    EXPECT_EQ(n.orig_zone, 2);
    // The pending bit is set, so the message waits for the next run.
    EXPECT_EQ(n.msg_attr, H_NETPEND | H_NETMAIL | H_PRIVATE | H_LOCAL);
    EXPECT_EQ(n.net_attr, H_KILL | H_FILE);
    EXPECT_EQ(n.board, 5);
    EXPECT_EQ(n.to, "SysOp");
    EXPECT_EQ(n.from, "SysOp");
    EXPECT_EQ(n.subject, path("f/none.zip"));
    EXPECT_EQ(n.prev_reply, 0);
    EXPECT_EQ(n.next_reply, 0);
    EXPECT_EQ(n.times_read, 0);
    EXPECT_EQ(n.cost, 0);
    auto p0 = post_of(before), p1 = post_of(after);
    EXPECT_TRUE((n.date == p0.first && n.time == p0.second) ||
                (n.date == p1.first && n.time == p1.second))
        << n.date << " " << n.time;
    // The marked messages were rewritten in place with the same bytes, so all old blocks are
    // unchanged.
    EXPECT_EQ(out.txt.substr(0, in.txt.size()), in.txt);
    ASSERT_EQ(out.txt.size(), in.txt.size() + 256);
    std::string text = hud_text(out.txt, n.start, n.blocks);
    check_stamped_lines(text, ctl("FLAGS TFS"), 0);
    // A text block is a length byte and up to 255 characters; the unused rest must be zero and not
    // leftover memory.
    EXPECT_EQ(out.txt.substr(in.txt.size() + 1 + text.size()),
              std::string(255 - text.size(), '\0'));

    std::string idx = in.idx;
    // Index records are three bytes: message number and board. The deleted message gets 0xFFFF as
    // its number at offset 6, while its board byte and its place stay, because record n of the
    // index belongs to record n of the headers.
    put16(idx, 2 * 3, 0xFFFF);
    idx += le16(107) + std::string(1, char(5));
    EXPECT_EQ(out.idx, idx);

    ASSERT_EQ(out.toidx.size(), 8u * 36);
    // Record 6 is in this list because its earlier received mark must survive.
    for (size_t i : {0u, 1u, 3u, 4u, 6u})
        EXPECT_EQ(out.toidx.substr(i * 36, 36), in.toidx.substr(i * 36, 36)) << i;
    EXPECT_EQ(out.toidx.substr(2 * 36, 36), pstring("* Deleted *", 35));
    EXPECT_EQ(out.toidx.substr(7 * 36, 36), pstring("SysOp", 35));
    std::string mark = out.toidx.substr(5 * 36, 36);
    EXPECT_EQ(mark.substr(0, 13), pstring("* Received *", 12));
    std::tm tm0{}, tm1{};
    gmtime_r(&before, &tm0);
    gmtime_r(&after, &tm1);
    auto stamp_text = [](const std::tm& tm) {
        char s[32];
        // Here the year has four digits, unlike the post date in the header record. Date and time
        // stand side by side without a blank, 15 characters in all.
        std::snprintf(s, sizeof s, "%02d-%02d-%04d%02d:%02d", tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
        return std::string(s);
    };
    std::string got_stamp = mark.substr(13, 15);
    EXPECT_TRUE(got_stamp == stamp_text(tm0) || got_stamp == stamp_text(tm1)) << got_stamp;
    // 13 bytes of mark, 15 of stamp and 8 zero bytes fill the 36 of the record.
    EXPECT_EQ(mark.substr(28), std::string(8, '\0'));

    // The new message, record 7, is listed first because it is written before the others are
    // marked. The killed record 2 is not listed.
    EXPECT_EQ(read_file(path("hmb/netmail.bbs")), netmail_list({7, 1, 3, 5, 6}));
}

TEST_F(HudsonLayout, WithoutBoardBoardZeroIsServedAndNoCounterChanges) {
    write_config("Hudson " + path("hmb"));
    lower_names = true; // the base files spelled in lower case
    std::vector<HudMsg> msgs(2);
    msgs[0].num = 1;
    msgs[0].board = 3;
    msgs[0].msg_attr = H_NETPEND | H_NETMAIL | H_LOCAL;
    msgs[0].text = "Board three\r";
    msgs[1].num = 2;
    msgs[1].board = 0;
    msgs[1].msg_attr = H_NETPEND | H_NETMAIL | H_LOCAL;
    msgs[1].net_attr = H_FILE;
    msgs[1].subject = "none.zip";
    msgs[1].text = "Attach\r";
    put(msgs);
    // A list left by an earlier run must be kept and added to.
    write_file(path("hmb/netmail.bbs"), le16(9)); // appended to

    auto r = tote();
    EXPECT_EQ(r.status, 3) << r.out << r.err; // a queued file is missing
    auto lines = reports(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "> Msg #2 marked SENT") << r.out;

    HudFiles out = now();
    std::string info = in.info;
    // The highest number and the total go up to 3. Board 0 has no counter of its own, as the
    // counters start with board 1, so nothing else in the record may change.
    put16(info, 2, 3);
    put16(info, 4, 3);
    EXPECT_EQ(out.info, info);
    EXPECT_EQ(rec(out.hdr, 0), rec(in.hdr, 0));
    HudMsg n = hud_parse_header(rec(out.hdr, 2));
    EXPECT_EQ(n.num, 3);
    EXPECT_EQ(n.board, 0);
    EXPECT_EQ(n.subject, path("none.zip"));
    EXPECT_EQ(out.idx, in.idx + le16(3) + std::string(1, '\0'));
    EXPECT_EQ(read_file(path("hmb/netmail.bbs")), netmail_list({9, 2, 1}));
    // The existing files are used under their lower-case names: no second set in upper case may
    // appear beside them.
    EXPECT_EQ(e2e::list_dir(path("hmb")),
              (std::vector<std::string>{"msghdr.bbs", "msgidx.bbs", "msginfo.bbs", "msgtoidx.bbs",
                                        "msgtxt.bbs", "netmail.bbs"}));
}

TEST_F(HudsonLayout, RewriteThatGrowsMovesTheTextToTheEndAndOneThatShrinksStays) {
    write_config("Hudson " + path("hmb"), "Board 1\n");
    std::vector<HudMsg> msgs(3);
    // 255 characters in one record, a tab among them: the text grows.
    msgs[0].num = 1;
    msgs[0].board = 1;
    msgs[0].msg_attr = H_NETPEND | H_NETMAIL | H_LOCAL;
    // 3 + 251 + 1 = 255 characters fill one block to the last byte. The tab becomes three blanks,
    // which makes 257 and needs a second block.
    msgs[0].text = "a\tb" + std::string(251, 'x') + "\r";
    // Two records, a FLAGS line with a blank too many: the text shrinks to
    // one record, written at its start block.
    msgs[1].num = 2;
    msgs[1].board = 1;
    msgs[1].msg_attr = H_NETPEND | H_NETMAIL | H_LOCAL;
    // The control line has 12 bytes with its two blanks, so 12 + 243 + 1 = 256, one more than a
    // block holds. Dropping one blank brings the text back to a single block.
    msgs[1].text = ctl("FLAGS  DIR") + std::string(243, 'y') + "\r";
    // No text: packed with the empty text, rewritten with no blocks.
    msgs[2].num = 3;
    msgs[2].board = 1;
    msgs[2].msg_attr = H_NETPEND | H_NETMAIL | H_LOCAL;
    msgs[2].subject = "Empty";
    msgs[2].text = "";
    ASSERT_EQ(msgs[0].text.size(), 255u);
    ASSERT_EQ(msgs[1].text.size(), 256u);
    put(msgs);

    auto r = tote();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_FALSE(reports(r.out).empty());
    EXPECT_EQ(reports(r.out).back(), "> Msg #3 marked SENT") << r.out;
    std::string pkt = dest_packet();
    ASSERT_GE(pkt.size(), 58u);
    // Counts back from the end over the last message: the closing zero word (2), the fixed part
    // (34), "Bob Node" (9), "Joe Sysop" (10) and "Empty" (6) with their NULs, and the NUL of the
    // empty text.
    size_t empty_at = pkt.size() - 2 - 34 - 9 - 10 - 6 - 1;
    EXPECT_EQ(pkt.substr(empty_at), packed(5, 1, 280, 280, 0, "21 Dec 26  10:20:00", "Bob Node",
                                           "Joe Sysop", "Empty", "") +
                                        std::string(2, '\0'));

    HudFiles out = now();
    HudMsg c = hud_parse_header(rec(out.hdr, 2));
    EXPECT_EQ(c.blocks, 0);
    EXPECT_EQ(c.start, msgs[2].start);
    EXPECT_EQ(c.net_attr, H_SENT);
    HudMsg a = hud_parse_header(rec(out.hdr, 0));
    // The three texts took 1 + 2 + 0 blocks, so the end of the file was block 3. The grown text
    // cannot stay at block 0, because block 1 belongs to the next message.
    EXPECT_EQ(a.start, 3);
    EXPECT_EQ(a.blocks, 2);
    std::string grown = "a   b" + std::string(251, 'x') + "\r";
    EXPECT_EQ(hud_text(out.txt, a.start, a.blocks), grown);
    HudMsg b = hud_parse_header(rec(out.hdr, 1));
    EXPECT_EQ(b.start, 1);
    EXPECT_EQ(b.blocks, 1);
    EXPECT_EQ(hud_text(out.txt, b.start, b.blocks),
              ctl("FLAGS DIR") + std::string(243, 'y') + "\r");
    // Three old blocks and two new ones. Blocks that fall out of use are neither freed nor
    // cleared.
    ASSERT_EQ(out.txt.size(), 5u * 256);
    EXPECT_EQ(out.txt.substr(0, 256), in.txt.substr(0, 256)) << "old blocks left as they were";
    // Block 2 was the second half of the text that shrank; nothing refers to it now, and it is
    // left as it was.
    EXPECT_EQ(out.txt.substr(512, 256), in.txt.substr(512, 256));
    EXPECT_EQ(out.txt.substr(3 * 256, 512), hud_text_records(grown));
    EXPECT_EQ(out.info, in.info);
    EXPECT_EQ(read_file(path("hmb/netmail.bbs")), netmail_list({0, 1, 2}));
}

TEST_F(HudsonLayout, ZoneGateAndLockedMessages) {
    write_config("Hudson " + path("hmb"), "Board 2\n");
    std::vector<HudMsg> msgs(2);
    // From 2:280/5 to 1:123/4 through the zone gate 2:2/1.
    msgs[0].num = 1;
    msgs[0].board = 2;
    msgs[0].msg_attr = H_NETPEND | H_NETMAIL | H_LOCAL;
    msgs[0].dest_net = 2;
    msgs[0].dest_node = 1;
    msgs[0].dest_zone = 1;
    msgs[0].orig_zone = 2;
    msgs[0].text = ctl("INTL 1:123/4 2:280/5") + "Gate\r";
    // Locked: neither packed nor changed.
    msgs[1] = msgs[0];
    msgs[1].num = 2;
    // This bit locks the message. All else is equal to message 1, so only the lock can keep it out
    // of the packet.
    msgs[1].msg_attr |= 0x80;
    put(msgs);

    auto r = tote({"1:123/4", "dest"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string pkt = dest_packet();
    ASSERT_GE(pkt.size(), 58u);
    // As in a Squish area, the packet header names the final node 1:123/4 while the packed message
    // keeps the gate's 2/1.
    EXPECT_EQ(pkt.substr(0, 4), le16(5) + le16(4));
    EXPECT_EQ(pkt.substr(20, 4), le16(280) + le16(123));
    EXPECT_EQ(pkt.substr(34, 4), le16(2) + le16(1));
    EXPECT_EQ(pkt.substr(58), packed(5, 1, 280, 2, 0, "21 Dec 26  10:20:00", "Bob Node",
                                     "Joe Sysop", "Hello", msgs[0].text) +
                                  std::string(2, '\0'));
    ASSERT_FALSE(reports(r.out).empty());
    EXPECT_EQ(reports(r.out).back(), "> Msg #1 marked SENT");

    HudFiles out = now();
    HudMsg want = msgs[0];
    want.msg_attr = H_NETMAIL | H_LOCAL;
    want.net_attr = H_SENT;
    want.dest_zone = 2; // the gate's zone
    EXPECT_EQ(rec(out.hdr, 0), hud_header_record(want));
    EXPECT_EQ(rec(out.hdr, 1), rec(in.hdr, 1));
    // The text is rewritten with identical bytes, and a message marked sent without a new one
    // leaves counters and both indexes alone.
    EXPECT_EQ(out.txt, in.txt);
    EXPECT_EQ(out.info, in.info);
    EXPECT_EQ(out.idx, in.idx);
    EXPECT_EQ(out.toidx, in.toidx);
}

TEST_F(HudsonLayout, SecondNodeOfTheRunSeesTheBaseAsTheFirstLeftIt) {
    write_config("Hudson " + path("hmb"), "Board 3\n");
    std::vector<HudMsg> msgs(2);
    msgs[0].num = 10;
    msgs[0].board = 3;
    msgs[0].msg_attr = H_NETPEND | H_NETMAIL | H_LOCAL;
    msgs[0].net_attr = H_KILL | H_FILE;
    msgs[0].subject = "none.zip";
    msgs[0].text = "One\r";
    msgs[1].num = 11;
    msgs[1].board = 3;
    msgs[1].msg_attr = H_NETPEND | H_NETMAIL | H_LOCAL;
    msgs[1].dest_node = 2;
    msgs[1].net_attr = H_FILE;
    msgs[1].subject = "none2.zip";
    msgs[1].text = "Two\r";
    put(msgs);

    auto r = tote({"2:280/1@fidonet", "2:280/2@fidonet", "dest"});
    EXPECT_EQ(r.status, 3) << r.out << r.err; // a queued file is missing
    std::vector<std::string> msg_lines;
    for (const auto& l : reports(r.out))
        if (l.find("Msg #") != std::string::npos) msg_lines.push_back(l);
    // Stored numbers do not shift after a kill, so the second message keeps its #11.
    EXPECT_EQ(msg_lines, (std::vector<std::string>{"> Msg #10 Killed", "> Msg #11 marked SENT"}))
        << r.out;

    // Each node got its new message: numbers 12 and 13, records 2 and 3.
    HudFiles out = now();
    ASSERT_EQ(out.hdr.size(), 4u * 187);
    HudMsg n1 = hud_parse_header(rec(out.hdr, 2)), n2 = hud_parse_header(rec(out.hdr, 3));
    EXPECT_EQ(n1.num, 12);
    EXPECT_EQ(n1.dest_node, 1);
    EXPECT_EQ(n1.subject, path("none.zip"));
    EXPECT_EQ(n2.num, 13);
    EXPECT_EQ(n2.dest_node, 2);
    EXPECT_EQ(n2.subject, path("none2.zip"));
    // The text of the second new message must start behind the first one's, which holds only if
    // the second node works with the grown text file.
    EXPECT_EQ(n2.start, n1.start + n1.blocks);
    std::string info = in.info;
    // Highest number 13, four messages in total, and four on board 3, whose counter is at 6 + 2 *
    // 2. The killed message is still counted in both.
    put16(info, 2, 13);
    put16(info, 4, 4);
    put16(info, 6 + 2 * 2, 4);
    EXPECT_EQ(out.info, info);
    EXPECT_EQ(out.idx,
              le16(0xFFFF) + '\x03' + le16(11) + '\x03' + le16(12) + '\x03' + le16(13) + '\x03');
    EXPECT_EQ(out.toidx, pstring("* Deleted *", 35) + in.toidx.substr(36) + pstring("SysOp", 35) +
                             pstring("SysOp", 35));
    // Per node the new record comes before the marked one: the first node adds record 2 and lists
    // nothing for its killed message, the second adds record 3 and then marks record 1.
    EXPECT_EQ(read_file(path("hmb/netmail.bbs")), netmail_list({2, 3, 1}));
}

TEST_F(HudsonLayout, LockOnTheByteAfterTheInfoRecordHoldsTheBase) {
    // Another program holds byte 406 of MSGINFO.BBS only, the last byte of
    // the base lock's 407: nothing is marked, nothing changes.
    write_config("Hudson " + path("hmb"), "Board 1\n");
    std::vector<HudMsg> msgs(1);
    msgs[0].num = 1;
    msgs[0].board = 1;
    msgs[0].msg_attr = H_NETPEND | H_NETMAIL | H_LOCAL;
    msgs[0].net_attr = H_FILE;
    msgs[0].subject = "none.zip";
    msgs[0].text = "One\r";
    put(msgs);
    // The descriptor must be writable for a write lock. O_CLOEXEC keeps it out of any program
    // started later, so the run meets the lock as a stranger would.
    int fd = open(path("hmb/MSGINFO.BBS").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The empty braces zero the rest of the structure: l_whence becomes SEEK_SET, and l_pid has to
    // be 0 for an F_OFD_SETLK lock.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    // The info record is 6 bytes and 200 board counters of two bytes, 406 in all, so offset 406 is
    // the first byte behind it.
    lock.l_start = 406;
    lock.l_len = 1;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
    auto r = tote();
    // Closing the only descriptor releases the lock, so this must wait until the run is over.
    close(fd);
    EXPECT_EQ(r.status, 3) << r.out << r.err; // a queued file is missing
    // The packet still went out and the missing file still sets the status; only the marking was
    // skipped.
    EXPECT_EQ(r.out.find("Msg #"), std::string::npos) << r.out;
    HudFiles out = now();
    EXPECT_EQ(out.info, in.info);
    EXPECT_EQ(out.idx, in.idx);
    EXPECT_EQ(out.hdr, in.hdr);
    EXPECT_EQ(out.txt, in.txt);
    EXPECT_EQ(out.toidx, in.toidx);
    EXPECT_FALSE(e2e::exists(path("hmb/netmail.bbs")));
}

TEST_F(HudsonLayout, MissingBaseFiles) {
    // Base files without which the area cannot be opened (251) or listed
    // (253), and the to-index without which no update can begin: the
    // packet goes over and every message stays as it was.
    struct Row {
        std::string missing;
        int status;
        std::string reason;
    } rows[] = {{"MSGINFO.BBS", 251, "not found"},
                {"MSGHDR.BBS", 251, "not found"},
                {"MSGTXT.BBS", 251, "not found"},
                {"MSGIDX.BBS", 253, "file not found"},
                {"MSGTOIDX.BBS", 0, ""}};
    int c = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.missing);
        use_case_dir(c++);
        fs::create_directories(path("hmb"));
        write_config("Hudson " + path("hmb"), "Board 1\n");
        std::vector<HudMsg> msgs(1);
        msgs[0].num = 1;
        msgs[0].board = 1;
        msgs[0].msg_attr = H_NETPEND | H_NETMAIL | H_LOCAL;
        msgs[0].text = "One\r";
        put(msgs);
        fs::remove(path("hmb/" + row.missing));
        auto r = tote();
        EXPECT_EQ(r.status, row.status) << r.out << r.err;
        // The row with status 0 is the one where the area can be read but not updated. The full
        // comparison of the output also shows that no message is reported as marked.
        if (row.status) {
            EXPECT_EQ(r.out, e2e::console({"- Scanning 2:280/1@fidonet => " + path("dest"),
                                           "! Can't access netmail area! (" + path("hmb") + ": " +
                                               row.reason + ")"}));
        } else {
            std::string name;
            std::string pkt = dest_packet(&name);
            EXPECT_EQ(r.out,
                      e2e::console({"- Scanning 2:280/1@fidonet => " + path("dest"),
                                    "> Copied " + path(name) + " => " + path("dest/" + name) +
                                        " (" + std::to_string(pkt.size()) + " bytes)",
                                    "> File " + path(name) + " Deleted"}));
        }
        HudFiles out = now();
        // Pairs each file with its bytes after and before the run, so the file removed by the row
        // can be left out by name.
        const std::pair<const char*, std::pair<const std::string*, const std::string*>> files[] = {
            {"MSGINFO.BBS", {&out.info, &in.info}},
            {"MSGIDX.BBS", {&out.idx, &in.idx}},
            {"MSGHDR.BBS", {&out.hdr, &in.hdr}},
            {"MSGTXT.BBS", {&out.txt, &in.txt}},
            {"MSGTOIDX.BBS", {&out.toidx, &in.toidx}}};
        for (const auto& [file_name, bytes] : files) {
            if (row.missing != file_name) {
                EXPECT_EQ(*bytes.first, *bytes.second) << file_name;
            }
        }
        // The run must not create the base file it lacks, nor start a netmail.bbs when nothing was
        // marked.
        EXPECT_FALSE(e2e::exists(path("hmb/" + row.missing)));
        EXPECT_FALSE(e2e::exists(path("hmb/netmail.bbs")));
    }
}

TEST_F(HudsonLayout, BoardKeywordTakesOneTo200) {
    struct Row {
        std::string value;
        bool ok;
    } rows[] = {{"1", true},    {"200", true}, {"0", false},
                {"201", false}, {"x", false},  {"", false}};
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        use_case_dir(n++);
        fs::create_directories(path("hmb"));
        std::vector<HudMsg> msgs(1);
        msgs[0].num = 1;
        // Only valid values are converted, since stoi throws on "x" and on the empty string. The
        // rejected rows get board 1, which does not matter because the run ends at the config.
        msgs[0].board = uint8_t(row.ok ? std::stoi(row.value) : 1);
        msgs[0].msg_attr = H_NETPEND | H_NETMAIL | H_LOCAL;
        msgs[0].net_attr = H_FILE;
        msgs[0].subject = "none.zip";
        put(msgs);
        write_config("Hudson " + path("hmb"), "Board " + row.value + "\n");
        auto r = tote();
        if (row.ok) {
            EXPECT_EQ(r.status, 3) << r.out; // a queued file is missing
            ASSERT_FALSE(reports(r.out).empty());
            EXPECT_EQ(reports(r.out).back(), "> Msg #1 marked SENT") << r.out;
            std::string info = in.info;
            put16(info, 2, 2);
            put16(info, 4, 2);
            // The counter of the chosen board goes from 1 to 2. Board 200 uses offset 6 + 2 * 199
            // = 404, the last word of the record, and board 201 would lie behind it.
            put16(info, 6 + 2 * size_t(msgs[0].board - 1), 2);
            EXPECT_EQ(now().info, info);
        } else {
            EXPECT_EQ(r.status, 2) << r.out;
            // The Board line is the fifth of the config, after Mode, two Address lines and
            // Outpath, which is the 5 in the message. The run stops there, before any scanning.
            EXPECT_EQ(r.out, e2e::banner() + "Ctl file error (5), invalid syntax\n");
        }
    }
}

} // namespace
