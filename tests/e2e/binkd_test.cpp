// Tote beside binkd on one Static outbound: each honours the other's busy
// flags. A node binkd holds (its flag made while a remote of that address
// is in session with it) is skipped by tote, and its flag is never touched,
// not even once binkd is gone; binkd neither calls nor takes a node tote
// holds. binkd runs with a small configuration in the test's directory; its
// calls go to a local port where nothing listens.
#include <netinet/in.h>
#include <sys/socket.h>

#include "e2e/e2e_util.h"
#include "e2e/held_run.h"

namespace {

namespace fs = std::filesystem;
using e2e::read_file;
using e2e::reports;
using e2e::write_file;

constexpr const char* BINKD = "/usr/sbin/binkd";

// A local TCP port that was free a moment ago.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// One binkp frame: a command and its argument.
std::string frame(uint8_t command, const std::string& text) {
    size_t n = text.size() + 1;
    return std::string{char(0x80 | (n >> 8)), char(n & 0xFF), char(command)} + text;
}

constexpr uint8_t M_NUL = 0, M_ADR = 1, M_BSY = 8;

class BinkdE2e : public e2e::TempDirTest {
  protected:
    void SetUp() override {
        e2e::TempDirTest::SetUp();
        prepare();
    }

    // The configurations and the outbound in the current case's directory.
    void prepare() {
        server_port_ = free_port();
        fs::create_directories(path("outb"));
        fs::create_directories(path("inb"));
        write_file(path("binkd.cfg"), "domain fidonet " + path("outb") +
                                          " 2\n"
                                          "address 2:280/5@fidonet\n"
                                          "sysname \"test\"\nsysop \"test\"\nlocation \"test\"\n"
                                          "nodeinfo TCP,BINKP\n"
                                          "log " +
                                          path("binkd.log") +
                                          "\nloglevel 4\nconlog 0\n"
                                          "inbound " +
                                          path("inb") +
                                          "\n"
                                          "iport " +
                                          std::to_string(server_port_) +
                                          "\nbindaddr 127.0.0.1\n"
                                          "timeout 60\ntry 1\nhold 1s\n"
                                          "node 2:280/1@fidonet 127.0.0.1:" +
                                          std::to_string(free_port()) + " -\n");
        write_file(path("tote.ctl"),
                   "Address 2:280/5@fidonet\nMode Static\nNames Lower\nOutpath fidonet " +
                       path("outb") + "\n");
        write_file(path("outb/01180001.out"), "the packet");
        env_["ASAN_OPTIONS"] = "detect_leaks=0"; // for the traced run
    }

    void TearDown() override {
        if (remote_ >= 0) close(remote_);
        stop_server();
    }

    // Starts binkd as a server, in a process group of its own.
    void start_server() {
        server_ = fork();
        if (server_ == 0) {
            setpgid(0, 0);
            int fd = open(path("binkd.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int null_fd = open("/dev/null", O_RDONLY);
            dup2(null_fd, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            execl(BINKD, BINKD, "-s", path("binkd.cfg").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        setpgid(server_, server_);
    }

    // Ends the server and the session processes it started.
    void stop_server() {
        if (server_ <= 0) return;
        kill(-server_, SIGKILL);
        waitpid(server_, nullptr, 0);
        server_ = -1;
    }

    // Connects to the server as the remote 2:280/1 and introduces itself.
    bool connect_as_node() {
        for (int i = 0; i < 300 && remote_ < 0; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(uint16_t(server_port_));
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                remote_ = fd;
            } else {
                close(fd);
                usleep(100000);
            }
        }
        if (remote_ < 0) return false;
        std::string hello = frame(M_NUL, "SYS remote") + frame(M_ADR, "2:280/1@fidonet");
        return send(remote_, hello.data(), hello.size(), MSG_NOSIGNAL) == ssize_t(hello.size());
    }

    // The commands of the frames the server sends until it closes the
    // session (or 60 seconds pass).
    std::vector<uint8_t> commands_until_closed() {
        std::string bytes;
        char buffer[4096];
        for (;;) {
            pollfd p{remote_, POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0) break;
            ssize_t n = recv(remote_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            bytes.append(buffer, size_t(n));
        }
        std::vector<uint8_t> commands;
        for (size_t at = 0; at + 2 <= bytes.size();) {
            size_t length = (uint8_t(bytes[at]) & 0x7F) << 8 | uint8_t(bytes[at + 1]);
            if ((uint8_t(bytes[at]) & 0x80) && length > 0 && at + 2 < bytes.size())
                commands.push_back(uint8_t(bytes[at + 2]));
            at += 2 + length;
        }
        return commands;
    }

    // Waits until a file exists; false after 30 seconds.
    bool wait_for(const std::string& file) {
        for (int i = 0; i < 300; ++i) {
            if (e2e::exists(file)) return true;
            usleep(100000);
        }
        return false;
    }

    // One run of binkd as a client: process the queue, call, quit.
    e2e::RunResult poll_once() {
        return e2e::run_program(BINKD, {"-p", path("binkd.cfg")}, env_, path());
    }

    std::string why_not() {
        if (access(BINKD, X_OK) != 0) return "binkd is not installed";
        return "";
    }

    int server_port_ = -1;
    pid_t server_ = -1;
    int remote_ = -1;
};

TEST_F(BinkdE2e, ANodeBinkdHoldsIsSkippedAndItsFlagLeftAlone) {
    if (std::string why = why_not(); !why.empty()) GTEST_SKIP() << why;
    start_server();
    ASSERT_TRUE(connect_as_node()) << read_file(path("binkd.out"));
    const std::string flag = path("outb/01180001.bsy");
    ASSERT_TRUE(wait_for(flag)) << read_file(path("binkd.log"));
    const std::string held = read_file(flag);
    const std::vector<std::string> skipped = {"- Scanning 2:280/1 => " + path("dest"),
                                              "? Skipped locked node 2:280/1"};

    e2e::RunResult r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_EQ(reports(r.out), skipped);
    EXPECT_EQ(read_file(flag), held);
    EXPECT_EQ(read_file(path("outb/01180001.out")), "the packet");
    EXPECT_TRUE(e2e::list_dir(path("dest")).empty());

    // binkd killed in the session leaves its flag; it is not Tote's, so it
    // still holds the node and is never removed.
    stop_server();
    ASSERT_TRUE(e2e::exists(flag));
    r = run({"2:280/1", "dest"});
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_EQ(reports(r.out), skipped);
    EXPECT_EQ(read_file(flag), held);
    EXPECT_TRUE(e2e::list_dir(path("dest")).empty());
}

TEST_F(BinkdE2e, BinkdNeitherCallsNorTakesANodeToteHolds) {
    if (std::string why = why_not(); !why.empty()) GTEST_SKIP() << why;
    if (std::string why = strace_unusable(); !why.empty()) GTEST_SKIP() << why;
    {
        SCOPED_TRACE("node free: binkd calls it");
        use_case_dir(0);
        prepare();
        poll_once();
        EXPECT_NE(read_file(path("binkd.log")).find("call to 2:280/1@fidonet"), std::string::npos)
            << read_file(path("binkd.log"));
    }
    use_case_dir(1);
    prepare();
    const std::string flag = path("outb/01180001.bsy");
    e2e::HeldRun tote({"2:280/1", path("dest")}, env_, path(), "linkat", flag, path("trace"));
    ASSERT_TRUE(tote.wait_stopped()) << tote.finish().out;
    const std::string held = read_file(flag);
    ASSERT_FALSE(held.empty());

    // Its queue holds mail for the node, but it does not call.
    e2e::RunResult client = poll_once();
    EXPECT_EQ(client.status, 0) << client.out << client.err;
    std::string log = read_file(path("binkd.log"));
    EXPECT_EQ(log.find("call to 2:280/1"), std::string::npos) << log;
    EXPECT_EQ(log.find("trying"), std::string::npos) << log;

    // The node calling in is refused as busy.
    start_server();
    ASSERT_TRUE(connect_as_node()) << read_file(path("binkd.out"));
    std::vector<uint8_t> commands = commands_until_closed();
    EXPECT_NE(std::find(commands.begin(), commands.end(), M_BSY), commands.end());
    stop_server();
    EXPECT_EQ(read_file(flag), held);
    EXPECT_TRUE(e2e::list_dir(path("inb")).empty());

    // Tote then finishes the node alone.
    e2e::RunResult done = tote.finish();
    EXPECT_EQ(done.status, 0) << done.out;
    EXPECT_EQ(e2e::contents(path("dest")), std::multiset<std::string>{"the packet"});
    EXPECT_FALSE(e2e::exists(flag));
    EXPECT_FALSE(e2e::exists(path("outb/01180001.out")));
}

} // namespace
