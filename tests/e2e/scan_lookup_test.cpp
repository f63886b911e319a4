// What the Static scan asks the file system: a directory of the outbound is
// read once for a node, only the entries that can be the node's are looked
// at, and the busy flag and the free packet name are found in what the scan
// read. Seen from outside through strace.
#include <cstdio>
#include <regex>
#include <sstream>
#include <vector>

#include "e2e/e2e_util.h"

namespace {

using e2e::read_file;
using e2e::write_file;
namespace fs = std::filesystem;

class StaticScanLookups : public e2e::TempDirTest {
  protected:
    void SetUp() override {
        e2e::TempDirTest::SetUp();
        if (std::string why = ready_traced(); !why.empty()) GTEST_SKIP() << why;
        fs::create_directories(path("bt/outbound"));
        fs::create_directories(path("dest"));
        write_file(path("tote.ctl"), "Address 2:280/5@fidonet\nMode Static\nOutpath fidonet " +
                                         path("bt/outbound") + "\nLog " + path("tote.log") + "\n");
    }

    // Files of other nodes in `dir` (one of each kind the scan knows, for
    // `count` nodes), whose names all hold "0FF".
    void other_nodes(const std::string& dir, int count) {
        const char* exts[] = {"OUT", "CUT", "FLO", "HLO", "REQ", "BSY", "SU0", "PKT"};
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "0FF%05X", i);
            for (const char* ext : exts)
                write_file(path(dir + "/" + name + "." + ext), "x");
            if (i % 10 == 0) fs::create_directories(path(dir + "/" + name + ".PNT"));
        }
    }

    // Runs tote under strace: the trace's lines.
    std::vector<std::string> traced_run(const std::vector<std::string>& args) {
        std::vector<std::string> traced = {"-f", "-o", path("trace.txt"), e2e::tote_binary()};
        traced.insert(traced.end(), args.begin(), args.end());
        e2e::RunResult r = e2e::run_program("/usr/bin/strace", traced, env_, path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        out_ = r.out;
        std::vector<std::string> lines;
        std::istringstream in(read_file(path("trace.txt")));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // How often the trace opens `dir` (with or without a final slash) and lists it as a
    // directory to read it.
    static int directory_reads(const std::vector<std::string>& trace, const std::string& dir) {
        int n = 0;
        for (size_t i = 0; i < trace.size(); ++i) {
            const std::string& line = trace[i];
            if (line.find("openat(") == std::string::npos ||
                (line.find("\"" + dir + "\"") == std::string::npos &&
                 line.find("\"" + dir + "/\"") == std::string::npos) ||
                line.find("O_DIRECTORY") == std::string::npos)
                continue;
            // Opened to be synced is not read: its entries are listed.
            size_t eq = line.rfind("= ");
            if (eq == std::string::npos) continue;
            std::string fd = line.substr(eq + 2);
            for (size_t j = i + 1; j < trace.size(); ++j) {
                if (trace[j].find("close(" + fd + ")") != std::string::npos) break;
                if (trace[j].find("getdents64(" + fd + ",") != std::string::npos ||
                    trace[j].find("getdents(" + fd + ",") != std::string::npos) {
                    ++n;
                    break;
                }
            }
        }
        return n;
    }

    // The trace's lines that name an entry holding `text`.
    static std::vector<std::string> naming(const std::vector<std::string>& trace,
                                           const std::string& text) {
        std::vector<std::string> found;
        for (const std::string& line : trace)
            if (line.find(text) != std::string::npos) found.push_back(line);
        return found;
    }

    std::string out_;
};

TEST_F(StaticScanLookups, ZoneDirectoryIsReadOnceAndOtherNodesAreNotLookedAt) {
    other_nodes("bt/outbound", 60);
    write_file(path("bt/outbound/01180005.OUT"), "packet");
    write_file(path("files/a.txt"), "file a");
    write_file(path("bt/outbound/01180005.FLO"), "^" + path("files/a.txt") + "\n");
    std::vector<std::string> trace = traced_run({"dest", "2:280/5"});

    EXPECT_EQ(directory_reads(trace, path("bt/outbound")), 1)
        << "the busy flag and the packet's new name come from the scan's reading";
    std::vector<std::string> others = naming(trace, "/0FF");
    EXPECT_TRUE(others.empty()) << others.size() << " calls, the first: " << others.front();

    // And the node's items went as always.
    EXPECT_EQ(read_file(path("dest/a.txt")), "file a");
    EXPECT_FALSE(e2e::exists(path("bt/outbound/01180005.OUT")));
    EXPECT_FALSE(e2e::exists(path("bt/outbound/01180005.FLO")));
    EXPECT_FALSE(e2e::exists(path("bt/outbound/01180005.BSY")));
    EXPECT_EQ(e2e::list_dir(path("dest")).size(), 2u);
    EXPECT_TRUE(e2e::exists(path("bt/outbound/0FF00000.OUT")));
}

TEST_F(StaticScanLookups, PointDirectoryIsReadOnceAndOtherPointsAreNotLookedAt) {
    other_nodes("bt/outbound", 5);
    fs::create_directories(path("bt/outbound/01180005.PNT"));
    const char* exts[] = {"OUT", "FLO", "REQ", "BSY", "SU0"};
    for (int point = 0x100; point < 0x140; ++point)
        for (const char* ext : exts) {
            char name[48];
            std::snprintf(name, sizeof name, "bt/outbound/01180005.PNT/00000%03X.%s", point, ext);
            write_file(path(name), "x");
        }
    write_file(path("bt/outbound/01180005.PNT/00000007.OUT"), "point packet");
    std::vector<std::string> trace = traced_run({"dest", "2:280/5.7"});

    EXPECT_EQ(directory_reads(trace, path("bt/outbound/01180005.PNT")), 1);
    std::vector<std::string> others = naming(trace, ".PNT/00000");
    for (const std::string& line : others)
        EXPECT_NE(line.find(".PNT/00000007."), std::string::npos) << line;
    EXPECT_TRUE(naming(trace, "/0FF").empty());
    EXPECT_FALSE(e2e::exists(path("bt/outbound/01180005.PNT/00000007.OUT")));
    ASSERT_EQ(e2e::list_dir(path("dest")).size(), 1u);
    EXPECT_EQ(read_file(path("dest/" + e2e::list_dir(path("dest"))[0])), "point packet");
}

} // namespace
