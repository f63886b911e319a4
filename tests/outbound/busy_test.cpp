// Busy flags: what a lock writes into its flag, which flags it takes as left
// by a run that is gone (and removes) and which it leaves alone, and where
// the Dynamic flags go.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/config.h"
#include "container/record_list.h"
#include "container/string_table.h"
#include "outbound/outbound.h"
#include "sys/host.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A process that runs until the test ends it.
struct LiveProcess {
    pid_t pid = -1;
    int pipe_fds[2] = {-1, -1};
    LiveProcess() {
        if (pipe(pipe_fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(pipe_fds[1]);
            char c;
            while (::read(pipe_fds[0], &c, 1) < 0) {
            }
            _exit(0);
        }
        close(pipe_fds[0]);
    }
    ~LiveProcess() {
        close(pipe_fds[1]);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
};

// The id of a process that has ended and been reaped.
pid_t gone_pid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

std::string line(long pid, const std::string& host, const std::string& boot,
                 const std::string& start, const std::string& mark = "Tote",
                 const std::string& space = sys_pid_space()) {
    return std::to_string(pid) + " " + host + " " + mark + " " + boot + " " +
           (space.empty() ? "-" : space) + " " + start + "\r\n";
}

class BusyFlags : public TempDirTest {
  protected:
    BusyFlags() : TempDirTest("tote-busy") {}

    void SetUp() override {
        root_ = temp_.root();
        cfg_init(config_);
        NodeAddress own{2, 280, 5, 0, domain_lookup("fidonet")};
        list_insert(config_.addresses, &own, LIST_END);
    }
    void TearDown() override { cfg_free(config_); }

    void static_outbound() {
        config_.mode = MODE_STATIC;
        OutboundDir dir{domain_lookup("fidonet"),
                        strtab_intern(config_.paths, p("outbound").c_str())};
        list_insert(config_.outbound, &dir, LIST_END);
        fs::create_directories(p("outbound"));
    }
    void dynamic_area(uint8_t kind, const std::string& path) {
        config_.mode = MODE_DYNAMIC;
        config_.netmail.kind = kind;
        config_.netmail.path = strtab_intern(config_.paths, path.c_str());
    }
    std::string p(const std::string& rel) const { return (root_ / rel).string(); }

    NodeAddress node_{2, 280, 1, 0, domain_lookup("fidonet")};
    fs::path root_;
    Config config_{};
};

// Every flag in this program's layout is one line: process id, host name,
// the word Tote, boot id, start time. Only one of this host whose process is
// gone is removed; anything else holds the node and stays as it was.
TEST_F(BusyFlags, OnlyAFlagOfAProcessThatIsGoneIsRemoved) {
    LiveProcess live;
    ASSERT_GT(live.pid, 0);
    const std::string host = sys_host_name();
    const std::string boot = sys_boot_id();
    const std::string start = sys_process_start(uint32_t(live.pid));
    ASSERT_FALSE(host.empty());
    const pid_t gone = gone_pid();
    const std::string other_boot = boot == "0-0" ? "1-1" : "0-0";
    const std::string space = sys_pid_space();
    struct Case {
        const char* what;
        std::string text;
        bool removed;
    };
    const Case cases[] = {
        {"process gone", line(gone, host, boot, "1"), true},
        {"process gone, nothing known of it", line(gone, host, "-", "-"), true},
        {"this process id, not this flag", line(getpid(), host, boot, "1"), true},
        {"process of another boot", line(live.pid, host, other_boot, start), true},
        {"another process under the id", line(live.pid, host, boot, start + "0"), true},
        {"process alive", line(live.pid, host, boot, start), false},
        {"process alive, nothing known of it", line(live.pid, host, "-", "-"), false},
        {"another id space", line(gone, host, boot, "1", "Tote", space + "1"), false},
        {"another id space of another boot", line(gone, host, other_boot, "1", "Tote", space + "1"),
         true},
        {"id space unknown", line(gone, host, boot, "1", "Tote", "-"), true},
        {"another host", line(gone, host + "x", boot, "1"), false},
        {"host unknown", line(gone, "-", boot, "1"), false},
        {"empty", "", false},
        {"another program's", std::to_string(gone) + "\n", false},
        {"another mark", line(gone, host, boot, "1", "tote"), false},
        {"no CR",
         line(gone, host, boot, "1").substr(0, line(gone, host, boot, "1").size() - 2) + "\n",
         false},
        {"a second line", line(gone, host, boot, "1") + "x\r\n", false},
        {"a field more", line(gone, host, boot, "1 2"), false},
        {"two blanks", std::to_string(gone) + "  " + host + " Tote " + boot + " - 1\r\n", false},
        {"a field less", std::to_string(gone) + " " + host + " Tote " + boot + " 1\r\n", false},
        {"pid with a leading zero", "0" + line(gone, host, boot, "1"), false},
        {"pid 0", line(0, host, boot, "1"), false},
        {"pid too large", line(4294967296L, host, boot, "1"), false},
        {"NUL byte", line(gone, host, boot, std::string("1\0", 2)), false},
        {"too long", line(gone, host, boot, std::string(600, '1')), false},
    };
    static_outbound();
    const std::string flag = p("outbound/01180001.BSY");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write(flag, c.text);
        if (c.removed) {
            EXPECT_EQ(busy_static_check(config_, node_), 0);
            EXPECT_EQ(read(flag), c.text) << "a dry run removes nothing";
            EXPECT_EQ(busy_static(config_, node_, 1), 0);
            EXPECT_NE(read(flag), c.text) << "the flag is this run's now";
            EXPECT_EQ(busy_static(config_, node_, 0), 0);
        } else {
            EXPECT_EQ(busy_static_check(config_, node_), -1);
            EXPECT_EQ(busy_static(config_, node_, 1), -1);
            EXPECT_EQ(read(flag), c.text);
        }
    }
}

// The flag a lock makes is the run's line; a stale flag of another task is
// removed in the Dynamic model as well, and the own flag then taken.
TEST_F(BusyFlags, DynamicFlagsOfAnyTaskThatAreStaleAreRemoved) {
    dynamic_area(AREA_MSG, p("netmail"));
    fs::create_directories(p("netmail"));
    config_.task = 3;
    const std::string host = sys_host_name();
    const std::string stale = line(gone_pid(), host, sys_boot_id(), "1");
    for (const char* task : {"01", "03"}) {
        SCOPED_TRACE(task);
        write(p("netmail/7159565e.`") + task, stale);
        EXPECT_EQ(busy_dynamic_check(config_, node_), 0);
        EXPECT_EQ(busy_dynamic(config_, node_, 1), 0);
        EXPECT_FALSE(fs::exists(p("netmail/7159565e.`01")));
        std::string own = read(p("netmail/7159565e.`03"));
        EXPECT_EQ(own, line(getpid(), host, sys_boot_id(), sys_process_start(uint32_t(getpid()))));
        // Held by this run: not stale for it, whatever its process id says.
        EXPECT_EQ(busy_dynamic(config_, node_, 1), -1);
        EXPECT_EQ(busy_dynamic(config_, node_, 0), 0);
        EXPECT_FALSE(fs::exists(p("netmail/7159565e.`03")));
    }
    // A live one of another task holds the node; the own flag is removed again.
    LiveProcess live;
    write(p("netmail/7159565e.`01"),
          line(live.pid, host, sys_boot_id(), sys_process_start(uint32_t(live.pid))));
    EXPECT_EQ(busy_dynamic(config_, node_, 1), -1);
    EXPECT_FALSE(fs::exists(p("netmail/7159565e.`03")));
    EXPECT_TRUE(fs::exists(p("netmail/7159565e.`01")));
}

// A stale flag that another run is looking at (it holds the file's lock) is
// not removed: the node counts as busy.
TEST_F(BusyFlags, AStaleFlagAnotherRunExaminesHoldsTheNode) {
    static_outbound();
    const std::string flag = p("outbound/01180001.BSY");
    const std::string stale = line(gone_pid(), sys_host_name(), sys_boot_id(), "1");
    write(flag, stale);
    int fd = open(flag.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    EXPECT_EQ(busy_static(config_, node_, 1), -1);
    EXPECT_EQ(read(flag), stale);
    close(fd);
    EXPECT_EQ(busy_static(config_, node_, 1), 0);
    EXPECT_EQ(busy_static(config_, node_, 0), 0);
}

// Another program's flag of the node under the name in another case, or in
// another tree the scan looked in, makes the lock give up its own flag.
TEST_F(BusyFlags, StaticLockGivesUpForAnotherProgramsFlag) {
    static_outbound();
    QueueEntry busy{};
    busy.kind = QK_BUSY;
    busy.name = strtab_intern(config_.names, p("other.002/01180001.BSY").c_str());
    fs::create_directories(p("other.002"));
    write(p("other.002/01180001.BSY"), "");
    list_insert(config_.queue, &busy, LIST_END);
    EXPECT_EQ(busy_static_check(config_, node_), -1);
    EXPECT_EQ(busy_static(config_, node_, 1), -1);
    EXPECT_FALSE(fs::exists(p("outbound/01180001.BSY")));
    // Left stale by this program: removed, and the node taken.
    write(p("other.002/01180001.BSY"), line(gone_pid(), sys_host_name(), "-", "-"));
    EXPECT_EQ(busy_static(config_, node_, 1), 0);
    EXPECT_FALSE(fs::exists(p("other.002/01180001.BSY")));
    EXPECT_EQ(busy_static(config_, node_, 0), 0);

    write(p("outbound/01180001.bsy"), "");
    EXPECT_EQ(busy_static_check(config_, node_), -1);
    EXPECT_EQ(busy_static(config_, node_, 1), -1);
    EXPECT_EQ(read(p("outbound/01180001.bsy")), "");
    EXPECT_FALSE(fs::exists(p("outbound/01180001.BSY")));
}

// The Dynamic flags go into the area's own directory, or into Lockpath.
TEST_F(BusyFlags, DynamicFlagDirectoryOfEachFormat) {
    ASSERT_EQ(chdir(root_.c_str()), 0);
    struct Case {
        uint8_t kind;
        const char* area;
        const char* lockpath; // nullptr: none
        std::string dir;
    };
    const Case cases[] = {
        {AREA_MSG, "/mail/netmail", nullptr, "/mail/netmail/"},
        {AREA_MSG, "/mail/netmail/", nullptr, "/mail/netmail/"},
        {AREA_MSG, "netmail", nullptr, p("netmail/")},
        {AREA_SQUISH, "/mail/squish/netmail", nullptr, "/mail/squish/"},
        {AREA_SQUISH, "base/netmail.sqd", nullptr, p("base/")},
        {AREA_HUDSON, "/mail/hudson", nullptr, "/mail/hudson/"},
        {AREA_SQUISH, "/mail/squish/netmail", "/var/flags", "/var/flags/"},
        {AREA_HUDSON, "/mail/hudson", "/var/flags/", "/var/flags/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.area);
        dynamic_area(c.kind, c.area);
        config_.lock_path = c.lockpath ? strtab_intern(config_.paths, c.lockpath) : -1;
        EXPECT_EQ(busy_dynamic_dir(config_), c.dir);
    }
    EXPECT_EQ(chdir("/"), 0);
}

} // namespace
