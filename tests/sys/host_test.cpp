#include "sys/error.h"
#include "sys/host.h"
#include "sys_test_util.h"

#include <cstdlib>
#include <string>
#include <sys/wait.h>

namespace {

TEST(SysHost, ProcessEnvironmentAndMemory) {
    EXPECT_EQ(sys_process_id(), uint32_t(getpid()));
    setenv("TOTE_SYS_TEST", "value", 1);
    ASSERT_NE(sys_getenv("TOTE_SYS_TEST"), nullptr);
    EXPECT_STREQ(sys_getenv("TOTE_SYS_TEST"), "value");
    unsetenv("TOTE_SYS_TEST");
    EXPECT_EQ(sys_getenv("TOTE_SYS_TEST"), nullptr);
    EXPECT_GT(sys_free_memory(), 1024u * 1024u);
}

class SysHostDir : public SysTempDir {};

TEST_F(SysHostDir, CurrentDirectory) {
    std::string cwd;
    ASSERT_EQ(sys_current_dir(cwd), 0);
    EXPECT_EQ(cwd, dir);
    ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
    ASSERT_EQ(sys_set_current_dir("sub"), 0);
    ASSERT_EQ(sys_current_dir(cwd), 0);
    EXPECT_EQ(cwd, at("sub"));
    EXPECT_EQ(sys_set_current_dir(at("none/x").c_str()), -1);
    EXPECT_EQ(last_error, SYS_ERR_PATH_NOT_FOUND);
}

TEST(SysHost, ClosedPipeFailsTheWriteInsteadOfKilling) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The reading end is closed before the child writes, whatever the timing.
    close(fds[0]);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(fds[1], 1);
        sys_console_init();
        // Text for a pipe is held: the failure shows when it is written out.
        int rc = sys_stdout_write("text\n", 5);
        if (rc == 0) rc = sys_stdout_flush();
        _exit(rc == -1 ? 0 : 1);
    }
    close(fds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Standard output held for a pipe reaches it in the order written, with
// what goes to standard error in between, and whole when the program ends;
// a piece larger than the room goes at once, after what was held.
TEST(SysHost, HeldConsoleTextKeepsItsOrderWithStandardErrorAndIsWrittenAtTheEnd) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        sys_console_init();
        sys_stdout_write("one\n", 4);
        sys_stderr_write("two\n", 4);
        sys_stdout_write("three\n", 6);
        const std::string big(40000, 'x');
        sys_stdout_write(big.data(), big.size());
        sys_stdout_write("four\n", 5);
        std::exit(0);
    }
    close(fds[1]);
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        got.append(buffer, size_t(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(got, "one\ntwo\nthree\n" + std::string(40000, 'x') + "four\n");
}

} // namespace
