// A second program writes to the Squish or Hudson base, through the base
// lock, while Tote updates it: both sets of changes survive and the base is
// consistent.
#include <sched.h>
#include <sys/wait.h>

#include <regex>

#include "e2e/e2e_util.h"
#include "e2e/netmail_util.h"
#include "e2e/squish_util.h"
#include "hudson_base.h"
#include "msgbase/msgbase.h"

namespace {

namespace fs = std::filesystem;
using e2e::read_file;
using e2e::write_file;
using namespace netmail;

// The tote.ctl Board line, the prepared Hudson messages, the second writer and the check in
// subjects() all use this board, so both programs work on the same set of messages.
constexpr uint8_t BOARD = 4;
constexpr int OTHER_MESSAGES = 30;

// Carries over only the destination node, subject, kill and attach flags. SENT is not mapped, so a
// message starts out unsent and a sent mark found later comes from the run.
hudson::Hdr as_hudson(const Msg& m) {
    hudson::Hdr h;
    h.dest_node = m.dest_node;
    h.msg_attr = hudson::M_NETMAIL | hudson::M_NETPEND | hudson::M_PRIVATE | hudson::M_LOCAL;
    h.net_attr = (m.attr & KILL) ? hudson::N_KILL : 0;
    if (m.attr & FILE_ATT) h.net_attr |= hudson::N_FILE;
    h.subject = m.subject;
    h.board = BOARD;
    return h;
}

// Writes OTHER_MESSAGES messages for another node, each in an update of its
// own (base lock taken and released), as another program of the system does.
// Exits 0 when every one was written.
[[noreturn]] void second_writer(const std::string& format, const std::string& base, int round) {
    // Runs in the forked child with its own MsgArea, so the base lock is all that orders its
    // updates against Tote's.
    MsgArea area{};
    area.kind = format == "Squish" ? AREA_SQUISH : AREA_HUDSON;
    area.board = BOARD;
    if (mb_open_area(area, base.c_str()) != 0) _exit(10);
    int written = 0;
    for (int i = 0; i < OTHER_MESSAGES; ++i) {
        // An update that cannot begin is skipped, not retried. That message is then missing from
        // the count, and the child exits with 11.
        if (mb_begin_update(area) != 0) continue;
        MsgHandle h;
        mb_init_msg(area, h);
        if (mb_create_msg(h) == 0) {
            // Round and index make each subject unique, such as "Other 2.17", so the test can tell
            // a lost message from a doubled one.
            std::snprintf(h.header.subject, sizeof h.header.subject, "Other %d.%d", round, i);
            std::snprintf(h.header.toName, sizeof h.header.toName, "Someone");
            std::snprintf(h.header.fromName, sizeof h.header.fromName, "Tosser");
            h.header.attr = ATTR_PRIVATE | ATTR_LOCAL;
            NodeAddress own{2, 280, 5, 0, NO_DOMAIN};
            h.header.orig = own;
            // Node 7 is not the node the run is for (2:280/1), so Tote has no reason to pack or
            // kill these messages.
            h.header.dest = NodeAddress{2, 280, 7, 0, NO_DOMAIN};
            if (mb_write_msg(h, own, 0) == 0) ++written;
        }
        mb_close_msg(h);
        // The update ends normally only once the index is saved; if saving fails it is abandoned
        // instead. Either way it is finished before the next one begins.
        if (mb_save_index(area) == 0)
            mb_end_update(area);
        else
            mb_abandon_update(area);
        sched_yield(); // room for Tote between two updates
    }
    mb_close_area(area);
    // _exit skips the exit handlers and stdio buffers inherited from the test process, which must
    // run or be flushed only in the parent.
    _exit(written == OTHER_MESSAGES ? 0 : 11);
}

class SecondWriter : public e2e::TempDirTest, public ::testing::WithParamInterface<const char*> {
  protected:
    // Each message has its own outcome: "Plain" is sent and stays, "Gone" is sent and killed, and
    // the third attaches a file that is never created, so it stays queued.
    void make(const std::string& format) {
        std::vector<Msg> msgs(3);
        msgs[0].subject = "Plain";
        msgs[1].subject = "Gone";
        msgs[1].attr |= KILL;
        msgs[2].subject = path("none.zip");
        msgs[2].attr |= FILE_ATT;
        fs::create_directories(path("netmail"));
        std::string outpath;
        if (format == "Squish") {
            std::vector<sqfix::Msg> sq;
            for (const Msg& m : msgs)
                sq.push_back(squish_e2e::from_msg(m));
            squish_e2e::write_base(path("netmail/netmail"), sq);
            // For Squish this is the file name without its extension, for Hudson the directory.
            // The same string goes into Outpath and to mb_open_area.
            base_ = path("netmail/netmail");
            outpath = "Squish " + base_;
        } else {
            hudson::Base b;
            for (const Msg& m : msgs)
                b.add(as_hudson(m), m.text);
            b.write(path("netmail"));
            base_ = path("netmail");
            outpath = "Hudson " + base_ + "\nBoard " + std::to_string(BOARD);
        }
        write_file(path("tote.ctl"), "Mode Dynamic\nAddress 2:280/5@fidonet\nOutpath " + outpath +
                                         "\nLog " + path("tote.log") + "\n");
    }

    // Subjects of the live messages of the base (Hudson: of the board), with
    // whether each is marked sent; the base checked.
    std::multiset<std::string> subjects(const std::string& format, std::set<std::string>& sent) {
        // A multiset keeps duplicates visible, while `sent` only tells that at least one message
        // with that subject is marked.
        std::multiset<std::string> out;
        if (format == "Squish") {
            sqfix::Seen seen = squish_e2e::check_base(base_);
            for (const auto& f : seen.msgs) {
                out.insert(f.msg.subject);
                if (f.msg.attr & SENT) sent.insert(f.msg.subject);
            }
        } else {
            EXPECT_EQ(hudson::check(base_), std::vector<std::string>{});
            hudson::Base b = hudson::Base::read(base_);
            for (size_t i = 0; i < b.count(); ++i) {
                hudson::Hdr h = b.header(i);
                if (h.board != BOARD || (h.msg_attr & hudson::M_DELETED)) continue;
                out.insert(h.subject);
                if (h.net_attr & hudson::N_SENT) sent.insert(h.subject);
            }
        }
        return out;
    }

    std::string base_;
};

TEST_P(SecondWriter, BothSetsOfChangesSurvive) {
    const std::string format = GetParam();
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        use_case_dir(round);
        make(format);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child never returns from this call, so the checks below run only in the parent.
        if (child == 0) second_writer(format, base_, round);
        e2e::RunResult r = run({"2:280/1", "dest"});
        int status = 0;
        // The base is examined only after both writers have finished.
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "second writer";
        EXPECT_EQ(r.status, 3) << r.out << r.err; // none.zip is missing

        std::set<std::string> sent;
        std::multiset<std::string> all = subjects(format, sent);
        for (int i = 0; i < OTHER_MESSAGES; ++i)
            EXPECT_EQ(all.count("Other " + std::to_string(round) + "." + std::to_string(i)), 1u);
        EXPECT_EQ(all.count("Plain"), 1u);
        EXPECT_TRUE(sent.count("Plain"));
        EXPECT_EQ(all.count("Gone"), 0u);
        // The missing file: its message marked, a new one queueing it.
        EXPECT_EQ(all.count(path("none.zip")), 2u);
        // 30 from the second writer, plus "Plain" and two for none.zip, makes 33; more would mean
        // a stray or doubled message.
        EXPECT_EQ(all.size(), size_t(OTHER_MESSAGES) + 3);
        // Stops at the first failing round, so its output is not buried under later ones.
        if (HasFailure()) {
            ADD_FAILURE() << r.out;
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, SecondWriter, ::testing::Values("Squish", "Hudson"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
