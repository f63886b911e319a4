// End-to-end tests of the update's journal as the next run finds it: the
// sent files it lists are deleted or emptied when still as they were sent,
// left alone otherwise, and a journal that is not one is reported and left.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/e2e_util.h"

namespace {

using e2e::exists;
using e2e::list_dir;
using e2e::read_file;
using e2e::write_file;
namespace fs = std::filesystem;

// The id of a process that has ended and been reaped.
pid_t gone_pid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

class JournalE2e : public e2e::TempDirTest {
  protected:
    void SetUp() override {
        e2e::TempDirTest::SetUp();
        fs::create_directories(path("bt/outbound"));
        write_file(path("tote.ctl"), "Address 2:280/5@fidonet\nMode Static\nOutpath fidonet " +
                                         path("bt/outbound") + "\nLog " + path("tote.log") + "\n");
        // The node has a file queued still, so that it is worked.
        write_file(path("files/queued.zip"), "queued");
        write_file(out("01180001.FLO"), "^" + path("files/queued.zip") + "\r\n");
    }
    std::string out(const std::string& rel) { return path("bt/outbound/" + rel); }
    std::string journal() { return out("01180001.tote-done"); }

    // A journal record for the file `name` as it is now.
    std::string record(char how, const std::string& name) {
        struct stat st {};
        EXPECT_EQ(stat(name.c_str(), &st), 0) << name;
        return std::string(1, how) + " " + std::to_string(st.st_dev) + " " +
               std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
               std::to_string(st.st_mtim.tv_sec) + " " + std::to_string(st.st_mtim.tv_nsec) + " " +
               name + "\n";
    }
};

// A killed run's journal: the files still as they were sent are deleted or
// emptied with the update's reports; one changed since, one gone and one
// queued again are left alone; the hidden file of an emptying cut short is
// removed; the journal goes.
TEST_F(JournalE2e, FinishesWhatTheKilledRunLeft) {
    for (const char* name : {"del.zip", "cut.zip", "changed.zip", "gone.zip"})
        write_file(path(std::string("files/") + name), name);
    const std::string hidden = path("files/.cut.zip.tote-" + std::to_string(gone_pid()));
    write_file(hidden, "");
    std::string text = "tote-done 1\n" + record('D', path("files/del.zip")) +
                       record('T', path("files/cut.zip")) + record('D', path("files/changed.zip")) +
                       record('T', path("files/gone.zip")) + record('D', path("files/queued.zip"));
    write_file(journal(), text);
    write_file(path("files/changed.zip"), "changed since it was sent");
    fs::remove(path("files/gone.zip"));

    e2e::RunResult r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("> File " + path("files/del.zip") + " Deleted\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("> File " + path("files/cut.zip") + " Truncated\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("> Removed unfinished empty file " + hidden + "\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("changed.zip"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("gone.zip"), std::string::npos) << r.out;
    EXPECT_FALSE(exists(path("files/del.zip")));
    EXPECT_EQ(read_file(path("files/cut.zip")), "");
    EXPECT_EQ(read_file(path("files/changed.zip")), "changed since it was sent");
    EXPECT_FALSE(exists(path("files/gone.zip")));
    // The queued file went over this time and was deleted as its line says.
    EXPECT_EQ(read_file(path("dest/queued.zip")), "queued");
    EXPECT_EQ(list_dir(path("files")), (std::vector<std::string>{"changed.zip", "cut.zip"}));
    EXPECT_EQ(list_dir(path("bt/outbound")), std::vector<std::string>{});
}

// A journal cut short while it was written (its temporary name) is removed;
// the files it named are left alone.
TEST_F(JournalE2e, RemovesAJournalNeverFinished) {
    write_file(path("files/del.zip"), "del");
    write_file(journal() + ".tmp", "tote-done 1\n" + record('D', path("files/del.zip")));
    e2e::RunResult r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("> Removed temporary journal " + journal() + ".tmp\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(path("files/del.zip")), "del");
    EXPECT_EQ(list_dir(path("bt/outbound")), std::vector<std::string>{});
}

// A journal that is not one (read as untrusted) changes nothing, is
// reported and stays; the node is worked as ever.
TEST_F(JournalE2e, LeavesABrokenJournal) {
    write_file(path("files/del.zip"), "del");
    const std::string good = record('D', path("files/del.zip"));
    const std::string numbers = good.substr(2, good.rfind(' ') - 1);
    const std::vector<std::string> broken = {
        "",
        good,
        "tote-done 2\n" + good,
        "tote-done 1\n" + good.substr(0, good.size() - 1),
        "tote-done 1\nX" + good.substr(1),
        "tote-done 1\nD 0" + good.substr(1),
        "tote-done 1\nD  " + good.substr(2),
        "tote-done 1\nD +" + good.substr(2),
        "tote-done 1\nD " + numbers + "\n",
        "tote-done 1\nD 1 2 3 4 1000000000 " + path("files/del.zip") + "\n",
        "tote-done 1\nD 1 2 3 4 99999999999999999999 " + path("files/del.zip") + "\n",
        "tote-done 1\nD 1 2 3 4 5 " + path("files/del.zip") + std::string(1, '\0') + "x\n",
        "tote-done 1\nD 1 2 3 4 5 /a\rb\n",
        "tote-done 1\n" + good + "\n",
        "tote-done 1\n" + std::string(1 << 20, 'D') + "\n",
    };
    for (size_t i = 0; i < broken.size(); ++i) {
        SCOPED_TRACE(i);
        write_file(path("files/queued.zip"), "queued");
        write_file(out("01180001.FLO"), "^" + path("files/queued.zip") + "\r\n");
        write_file(journal(), broken[i]);
        e2e::RunResult r = run({"2:280/1", "dest"});
        EXPECT_EQ(r.status, 3) << r.out << r.err;
        EXPECT_NE(r.out.find("? Journal " + journal() + " is broken, left as it is\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(read_file(path("files/del.zip")), "del");
        EXPECT_EQ(read_file(journal()), broken[i]);
        EXPECT_FALSE(exists(path("files/queued.zip")));
        fs::remove_all(path("dest"));
    }
}

} // namespace
