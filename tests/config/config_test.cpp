// cfg_read: what a configuration file leaves in the Config.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "address/address.h"
#include "config/config.h"
#include "container/record_list.h"
#include "container/string_table.h"
#include "report/report.h"
#include "temp_dir.h"

namespace {

// Every test runs inside its own temporary directory, so the relative names and paths it uses
// resolve there. Beside config_, a read depends on two things that outlive the fixture: the global
// log_path and the environment variable TASK. Both are reset before and after each test.
class ConfigTest : public TempDirTest {
  protected:
    ConfigTest() : TempDirTest("tote-config") {}
    void SetUp() override {
        dir_ = temp_.path();
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_cwd_ = cwd;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        // The directory is asked for again after the change because getcwd resolves symbolic
        // links. If the temporary path ran through a link, its first spelling would differ from
        // the absolute paths the tests compare with.
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        dir_ = cwd; // as the program sees it
        // A TASK inherited from the shell that starts the tests would otherwise show up in
        // config_.task.
        unsetenv("TASK");
        log_path.clear();
    }
    void TearDown() override {
        cfg_free(config_);
        log_path.clear();
        unsetenv("TASK");
        (void)!chdir(old_cwd_.c_str());
    }

    // Reads `ctl` as the configuration; the result code. The console text
    // goes to out_.
    int read(const std::string& ctl) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before cfg_read opens it. Opening it also truncates, so a second call replaces
        // the earlier text.
        std::ofstream(dir_ + "/tote.ctl", std::ios::binary) << ctl;
        // Releasing the previous result first lets the table tests call this once per case on the
        // same config_.
        cfg_free(config_);
        testing::internal::CaptureStdout();
        int result = cfg_read(config_, "tote.ctl");
        out_ = testing::internal::GetCapturedStdout();
        return result;
    }

    // Reads the configuration by the name `name` as it stands; the result
    // code. The console text goes to out_.
    int read_named(const std::string& name) {
        // Nothing is written here, so the name may stand for a pipe or a device, which read()
        // could not set up.
        cfg_free(config_);
        testing::internal::CaptureStdout();
        int result = cfg_read(config_, name.c_str());
        out_ = testing::internal::GetCapturedStdout();
        return result;
    }

    std::string path_text(int32_t index) { return strtab_text(config_.paths, index); }

    // Walks the list with its own cursor, so the cursor is moved afterwards. The first nonzero
    // result ends the loop, and an empty list gives an empty vector.
    std::vector<std::string> addresses() {
        std::vector<std::string> out;
        NodeAddress a{};
        for (int r = list_move(config_.addresses, &a, LIST_FIRST); r == 0;
             r = list_move(config_.addresses, &a, LIST_NEXT)) {
            char buf[128];
            // The text is copied into a std::string before the next pass reuses the buffer.
            out.push_back(addr_format(buf, a));
        }
        return out;
    }

    std::vector<OutboundDir> outbound() {
        std::vector<OutboundDir> out;
        OutboundDir d{};
        for (int r = list_move(config_.outbound, &d, LIST_FIRST); r == 0;
             r = list_move(config_.outbound, &d, LIST_NEXT))
            out.push_back(d);
        return out;
    }

    std::string dir_, old_cwd_, out_;
    // Value-initialised, because the first read and TearDown pass it to cfg_free even when nothing
    // has been read.
    Config config_{};
};

// One file covers keywords in mixed letter case, trailing comments, backslashes and an address
// without a zone, which comes back as 280/2 with no zone filled in.
TEST_F(ConfigTest, StaticConfiguration) {
    ASSERT_EQ(read("Address 2:280/1@fidonet\n"
                   "address 280/2 ; no zone\n"
                   "Mode static\n"
                   "Outpath FidoNet outbound\\\n"
                   "Outpath othernet /var/spool/other/../out\n"
                   "Outpath fidonet /../x\n"
                   "Log logs\\tote.log ; note\n"
                   "Names Lower\n"),
              CFG_OK);
    EXPECT_EQ(out_, "");
    EXPECT_EQ(config_.mode, MODE_STATIC);
    EXPECT_TRUE(config_.names_lower);
    EXPECT_EQ(addresses(), (std::vector<std::string>{"2:280/1@fidonet", "280/2"}));
    std::vector<OutboundDir> dirs = outbound();
    ASSERT_EQ(dirs.size(), 3u);
    // Domains are compared by what domain_lookup gives, so "FidoNet" in the file and "fidonet"
    // here must lead to the same value.
    EXPECT_EQ(dirs[0].domain, domain_lookup("fidonet"));
    // The backslash becomes a slash, the closing one is kept, and the relative path is put behind
    // the working directory.
    EXPECT_EQ(path_text(dirs[0].path), dir_ + "/outbound/");
    EXPECT_EQ(dirs[1].domain, domain_lookup("othernet"));
    // The step "other/.." cancels out: /var/spool/other/../out becomes /var/spool/out.
    EXPECT_EQ(path_text(dirs[1].path), "/var/spool/out");
    // A path the path rules refuse is kept as written.
    EXPECT_EQ(dirs[2].domain, dirs[0].domain);
    EXPECT_EQ(path_text(dirs[2].path), "/../x");
    EXPECT_EQ(log_path, dir_ + "/logs/tote.log");
    // The netmail area keeps its defaults.
    EXPECT_EQ(config_.netmail.kind, AREA_MSG);
    EXPECT_EQ(config_.netmail.kindFlags, 0x0302);
    // In Static mode Outpath lines fill the outbound list and leave the netmail path at -1, the
    // index for no path.
    EXPECT_EQ(config_.netmail.path, -1);
    EXPECT_EQ(path_text(config_.netmail.areaTag), "NETMAIL");
    EXPECT_EQ(config_.netmail.secondTag, config_.netmail.areaTag);
    EXPECT_EQ(list_count(config_.queue), 0u);
}

// In Dynamic mode Outpath names a message base kind and a path. The path is neither made absolute
// nor changed from backslashes to slashes, unlike a Static outbound path.
TEST_F(ConfigTest, DynamicAreaPathIsStoredAsWritten) {
    struct Case {
        const char* outpath;
        uint8_t kind;
        const char* path;
    };
    const Case cases[] = {
        {"Outpath Squish c:\\mail\\net mail", AREA_SQUISH, "c:\\mail\\net mail"},
        {"Outpath msg c:\\a\\;b", AREA_MSG, "c:\\a;b"},
        {"Outpath MSG c:\\a\\\\;b", AREA_MSG, "c:\\a\\\\"},
        {"Outpath Hudson   relative/base ; comment", AREA_HUDSON, "relative/base"},
        {"Outpath Msg first\nOutpath Squish second", AREA_SQUISH, "second"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outpath);
        ASSERT_EQ(read(std::string("Mode Dynamic\n") + c.outpath + "\nAddress 2:280/1\n"), CFG_OK)
            << out_;
        EXPECT_EQ(config_.mode, MODE_DYNAMIC);
        EXPECT_EQ(config_.netmail.kind, c.kind);
        EXPECT_EQ(path_text(config_.netmail.path), c.path);
        EXPECT_TRUE(outbound().empty());
        EXPECT_FALSE(config_.names_lower);
    }
}

TEST_F(ConfigTest, TaskComesFromTheLeadingDigitsOfTask) {
    struct Case {
        const char* value; // nullptr: not set
        int16_t task;
    };
    // Digits count only from the very first character: 12abc gives 12 and 007 gives 7, while a
    // leading blank as in " 3" gives -1, the same as an unset or empty variable.
    const Case cases[] = {
        {nullptr, -1}, {"", -1}, {"abc", -1}, {"12abc", 12}, {"7", 7}, {"007", 7}, {" 3", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            setenv("TASK", c.value, 1);
        else
            unsetenv("TASK");
        // TASK is set before this call because the value is taken while the configuration is read.
        read("Mode Static\nOutpath fidonet out\nAddress 2:280/1\n");
        EXPECT_EQ(config_.task, c.task);
    }
}

// Lines take effect in file order. The first Outpath is read under Dynamic and sets the netmail
// path; the second is read under Static and adds an outbound directory. Changing the mode does not
// undo the earlier line.
TEST_F(ConfigTest, LaterModeLinesChangeHowOutpathIsRead) {
    ASSERT_EQ(read("Address 2:280/1\nMode Dynamic\nOutpath Msg net\nMode Static\n"
                   "Outpath fidonet out\n"),
              CFG_OK);
    EXPECT_EQ(config_.mode, MODE_STATIC);
    EXPECT_EQ(path_text(config_.netmail.path), "net");
    EXPECT_EQ(outbound().size(), 1u);
}

} // namespace

TEST_F(ConfigTest, LogPathIsMadeAbsoluteOrKeptAsWritten) {
    struct Case {
        const char* log_lines;
        std::string expected;
    };
    // Built inside the test because dir_ is only known after SetUp. The name .fido keeps its dot,
    // since only whole "." and ".." steps are special, and /../x climbs above the root and so
    // stays as written.
    const Case cases[] = {
        {"Log logs\\tote.log ; note\n", dir_ + "/logs/tote.log"},
        {"Log /var/log/../ftn/tote.log\n", "/var/ftn/tote.log"},
        {"Log /../x/tote.log\n", "/../x/tote.log"},
        {"Log .fido/tote.log\n", dir_ + "/.fido/tote.log"},
        {"Log first.log\nLog second.log\n", dir_ + "/second.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log_lines);
        // Without this, the path left by the case before could hide a Log line that had no effect.
        log_path.clear();
        ASSERT_EQ(
            read(std::string("Mode Static\nOutpath fidonet out\nAddress 2:280/1\n") + c.log_lines),
            CFG_OK)
            << out_;
        EXPECT_EQ(log_path, c.expected);
    }
}

namespace {

// A board must be a plain decimal number from 1 to 200 and the only word after the keyword.
// Leading zeros are fine, so 007 is 7. A number too large for 32 bits is refused like any other
// outside the range.
TEST_F(ConfigTest, BoardOfAHudsonArea) {
    struct Case {
        const char* line;
        int result;
        unsigned board;
    } cases[] = {
        {"", CFG_OK, 0}, // without a Board line the board stays 0
        {"Board 1\n", CFG_OK, 1},
        {"board 200\n", CFG_OK, 200},
        {"BOARD 007 ; comment\n", CFG_OK, 7},
        {"Board 0\n", CFG_BAD_SYNTAX, 0},
        {"Board 201\n", CFG_BAD_SYNTAX, 0},
        {"Board 99999999999\n", CFG_BAD_SYNTAX, 0},
        {"Board -1\n", CFG_BAD_SYNTAX, 0},
        {"Board 12x\n", CFG_BAD_SYNTAX, 0},
        {"Board 1 2\n", CFG_BAD_SYNTAX, 0},
        {"Board\n", CFG_BAD_SYNTAX, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string text =
            std::string("Mode Dynamic\nAddress 2:280/1\nOutpath Hudson base\n") + c.line;
        ASSERT_EQ(read(text), c.result);
        // The board is compared only after a good read; the 0 in the failing rows is a filler.
        if (c.result == CFG_OK) {
            EXPECT_EQ(config_.netmail.board, c.board);
            EXPECT_EQ(config_.netmail.kind, AREA_HUDSON);
        } else {
            EXPECT_EQ(out_, "Ctl file error (4), invalid syntax\n");
        }
    }
}

} // namespace

namespace {

// Lockpath: the directory of the Dynamic busy flags, made absolute like a
// log path; the last line counts.
TEST_F(ConfigTest, LockpathOfTheDynamicBusyFlags) {
    struct Case {
        const char* line;
        int result;
        std::string expected; // "" when no Lockpath holds
    };
    // A closing slash is neither added nor dropped: flags stays without one, and
    // /var/spool/../flags/ becomes /var/flags/. A keyword with no path is a syntax error, not a
    // way to switch the setting off.
    const Case cases[] = {
        {"", CFG_OK, ""},
        {"Lockpath flags\n", CFG_OK, dir_ + "/flags"},
        {"LOCKPATH /var/spool/../flags/ ; shared\n", CFG_OK, "/var/flags/"},
        {"Lockpath a\\b\n", CFG_OK, dir_ + "/a/b"},
        {"Lockpath one\nLockpath two\n", CFG_OK, dir_ + "/two"},
        {"Lockpath /../x\n", CFG_OK, "/../x"},
        {"Lockpath\n", CFG_BAD_SYNTAX, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_EQ(
            read(std::string("Mode Dynamic\nAddress 2:280/1\nOutpath Msg netmail\n") + c.line),
            c.result)
            << out_;
        if (c.result != CFG_OK) {
            EXPECT_EQ(out_, "Ctl file error (4), invalid syntax\n");
        } else if (c.expected.empty()) {
            EXPECT_EQ(config_.lock_path, -1);
        } else {
            // Stops the test before -1 is used as an index into the path table.
            ASSERT_NE(config_.lock_path, -1);
            EXPECT_EQ(path_text(config_.lock_path), c.expected);
        }
    }
}

// A configuration is a text file: a device, a pipe, a file holding a NUL
// byte or one larger than 1 MiB is not read at all (the reading of /dev/zero
// would never end).
TEST_F(ConfigTest, OnlyATextFileOfAtMostOneMebibyteIsRead) {
    using namespace std::string_literals;
    const std::string good = "Mode Static\nOutpath fidonet out\nAddress 2:280/1\n";
    const size_t mib = 1024 * 1024;
    // Comment lines that fill the file up to `size` bytes after `good`.
    auto padded = [&](size_t size) {
        std::string text = good;
        while (text.size() < size) {
            // Comment lines are 80 bytes long with their line end, and the last one takes what
            // remains. If a single byte remains, line - 2 would wrap around, so a bare line end
            // fills it.
            size_t line = std::min<size_t>(size - text.size(), 80);
            text += line == 1 ? std::string("\n") : ";" + std::string(line - 2, 'c') + "\n";
        }
        return text;
    };
    ASSERT_EQ(padded(mib).size(), mib);
    // Nobody writes to this pipe, so a plain blocking open for reading would hang the test.
    ASSERT_EQ(mkfifo((dir_ + "/pipe.ctl").c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::string name;
        std::string text; // written to the name unless empty
        int result;
    };
    // The s suffix keeps the bytes after an embedded NUL; a plain literal would be cut there. A
    // NUL makes the file invalid even behind a ^Z, where the reading of lines would already have
    // stopped.
    const Case cases[] = {
        {"a character device", "/dev/null", "", CFG_NO_FILE},
        {"a pipe", "pipe.ctl", "", CFG_NO_FILE},
        {"a NUL byte in a line", "nul.ctl",
         "Mode Static\nOutpath fidonet out\0x\nAddress 2:280/1\n"s, CFG_NO_FILE},
        {"a NUL byte after a ^Z", "nul_eof.ctl", good + "\x1a\0"s, CFG_NO_FILE},
        {"one byte over 1 MiB", "large.ctl", padded(mib + 1), CFG_NO_FILE},
        {"exactly 1 MiB", "full.ctl", padded(mib), CFG_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.text.empty()) std::ofstream(dir_ + "/" + c.name, std::ios::binary) << c.text;
        EXPECT_EQ(read_named(c.name), c.result);
        if (c.result == CFG_OK) {
            EXPECT_EQ(out_, "");
            EXPECT_EQ(config_.mode, MODE_STATIC);
        } else {
            EXPECT_EQ(out_, "Ctl file '" + c.name + "' - invalid format\n");
        }
    }
}

} // namespace
