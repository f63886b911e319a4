// A flow file rewritten again and again while another program appends lines
// to it under the file's exclusive lock: every line appended is either in a
// part some rewrite read and took off, or in the file at the end, once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "container/record_list.h"
#include "container/string_table.h"
#include "outbound/outbound.h"
#include "sys/clock.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr int REWRITES = 300;

std::string appended_line(int n) {
    char line[64];
    std::snprintf(line, sizeof line, "^/files/file%06d.zip\r\n", n);
    return line;
}

// The appender: opens the flow file (made when missing), takes its
// exclusive lock, appends one line, lets go, closes; line after line until
// `stop` reads the end, then writes the number of lines to `count`.
[[noreturn]] void append_lines(const std::string& path, int stop, int count) {
    fcntl(stop, F_SETFL, O_NONBLOCK);
    int n = 0;
    for (char c; read(stop, &c, 1) != 0; ++n) {
        int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) _exit(2);
        if (flock(fd, LOCK_EX) != 0) _exit(3);
        std::string line = appended_line(n);
        if (write(fd, line.data(), line.size()) != ssize_t(line.size())) _exit(4);
        flock(fd, LOCK_UN);
        close(fd);
    }
    if (write(count, &n, sizeof n) != ssize_t(sizeof n)) _exit(5);
    _exit(0);
}

// What a scan reads of the file: all of it, read while no line is being
// appended; false when there is no file.
bool read_whole(const std::string& path, std::string& text) {
    text.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    flock(fd, LOCK_SH);
    char buffer[65536];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, size_t(got));
    close(fd);
    return true;
}

void short_sleep(uint32_t) {
    usleep(1000);
}

class FlowRace : public TempDirTest {
  protected:
    FlowRace() : TempDirTest("tote-flow-race") {}
    void SetUp() override {
        cfg_init(config_);
        config_.mode = MODE_STATIC;
        NodeAddress own{};
        ASSERT_EQ(addr_parse("2:280/5@fidonet", own), 0);
        list_insert(config_.addresses, &own, LIST_END);
        fs::create_directories(temp_.root() / "outbound");
        OutboundDir tree{own.domain,
                         strtab_intern(config_.paths, (temp_.root() / "outbound").c_str())};
        list_insert(config_.outbound, &tree, LIST_END);
        sys_set_sleep(short_sleep);
    }
    void TearDown() override {
        sys_set_sleep(nullptr);
        cfg_free(config_);
    }
    Config config_{};
};

TEST_F(FlowRace, NoLineAppendedDuringARewriteIsLostOrDoubled) {
    const std::string path = (temp_.root() / "outbound/01180001.FLO").string();
    NodeAddress node{};
    ASSERT_EQ(addr_parse("2:280/1@fidonet", node), 0);

    int stop[2], count[2];
    ASSERT_EQ(pipe(stop), 0);
    ASSERT_EQ(pipe(count), 0);
    pid_t appender = fork();
    ASSERT_GE(appender, 0);
    if (appender == 0) {
        close(stop[1]);
        close(count[0]);
        append_lines(path, stop[0], count[1]);
    }
    close(stop[0]);
    close(count[1]);

    // Every rewrite takes off what its scan read (all lines went over) and
    // keeps what came after.
    std::string taken, text;
    for (int rewrites = 0; rewrites < REWRITES;) {
        if (!read_whole(path, text)) continue;
        ++rewrites;
        QueueEntry flow{};
        flow.kind = QK_FLOW;
        flow.node = node;
        flow.size = uint32_t(text.size());
        EXPECT_EQ(flow_rewrite(config_, flow, path.c_str(), {}), 0);
        taken += text;
    }
    close(stop[1]);
    int lines = -1, status = 0;
    EXPECT_EQ(read(count[0], &lines, sizeof lines), ssize_t(sizeof lines));
    close(count[0]);
    ASSERT_EQ(waitpid(appender, &status, 0), appender);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (read_whole(path, text)) taken += text;

    // Each line once. Lines that reached the old file while a rewrite made
    // its new one may come after later ones.
    std::vector<int> seen(size_t(std::max(lines, 0)), 0);
    int unknown = 0;
    for (size_t at = 0; at < taken.size();) {
        size_t end = taken.find("\r\n", at);
        if (end == std::string::npos) end = taken.size();
        int n = -1;
        if (std::sscanf(taken.substr(at, end - at).c_str(), "^/files/file%d.zip", &n) == 1 &&
            n >= 0 && n < lines)
            ++seen[size_t(n)];
        else
            ++unknown;
        at = end + 2;
    }
    EXPECT_GT(lines, REWRITES);
    EXPECT_EQ(unknown, 0);
    int lost = 0, doubled = 0;
    for (int times : seen) {
        if (times == 0) ++lost;
        if (times > 1) ++doubled;
    }
    EXPECT_EQ(lost, 0) << lines << " lines appended";
    EXPECT_EQ(doubled, 0) << lines << " lines appended";
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

} // namespace
