// The log goes to the disk when a batch of copies is durable, at the end of
// each node and at the end of the run, not after every line. Seen from outside through strace,
// which names the file of every flush.
#include <sstream>
#include <vector>

#include "e2e/e2e_util.h"

namespace {

using e2e::read_file;
using e2e::write_file;
namespace fs = std::filesystem;

class LogFlushes : public e2e::TempDirTest {};

TEST_F(LogFlushes, OncePerBatchOncePerNodeAndOnceAtTheEnd) {
    if (std::string why = ready_traced(); !why.empty()) GTEST_SKIP() << why;
    fs::create_directories(path("bt/outbound"));
    write_file(path("tote.ctl"), "Address 2:280/5@fidonet\nMode Static\nOutpath fidonet " +
                                     path("bt/outbound") + "\nLog " + path("tote.log") + "\n");
    // Five packets, one of each flavour, for each of the first three nodes.
    for (const char* node : {"01180001", "01180002", "01180003"})
        for (const char* ext : {".OUT", ".CUT", ".HUT", ".DUT", ".IUT"})
            write_file(path(std::string("bt/outbound/") + node + ext), "packet");
    e2e::RunResult r = e2e::run_program(
        "/usr/bin/strace",
        {"-f", "-y", "-e", "trace=fsync,fdatasync,sync,syncfs,write", "-o", path("trace.txt"),
         e2e::tote_binary(), "2:280/1", "2:280/2", "2:280/3", "2:280/4", path("dest")},
        env_, path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    int flushes = 0;
    bool written = false; // lines went to the log since its last flush
    std::istringstream trace(read_file(path("trace.txt")));
    for (std::string line; std::getline(trace, line);) {
        if (line.find(path("tote.log")) == std::string::npos) continue;
        if (line.find("write(") != std::string::npos) {
            written = true;
            continue;
        }
        ++flushes;
        EXPECT_TRUE(written) << "a flush with nothing logged since the last one: " << line;
        written = false;
    }
    EXPECT_FALSE(written) << "lines logged after the last flush";
    // The batches of copies of three nodes and the ends of four nodes (the
    // last has nothing to copy); the end of the run has nothing left to flush.
    EXPECT_EQ(flushes, 3 + 4);
    // Far more lines than that were logged, and every one is in the file.
    std::string log = read_file(path("tote.log"));
    int lines = 0, copies = 0;
    for (size_t at = 0; (at = log.find('\n', at)) != std::string::npos; ++at)
        ++lines;
    for (size_t at = 0; (at = log.find("  Copied ", at)) != std::string::npos; ++at)
        ++copies;
    EXPECT_EQ(copies, 15) << log;
    EXPECT_GT(lines, 2 * flushes) << log;
}

} // namespace
