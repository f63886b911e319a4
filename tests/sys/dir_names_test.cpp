#include "sys/dir_names.h"
#include "sys/error.h"
#include "sys/file.h"
#include "sys_test_util.h"

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

// Adds to the temporary directory the steps these tests share. Directory arguments of warm and
// lookup end in a slash, or are empty for the current directory.
class DirNamesTest : public SysTempDir {
  protected:
    // Looks `name` up often enough that the directory is watched from then on.
    void warm(const std::string& d, const char* name = "NOTHERE") {
        std::string found;
        // Returning 0 means that no entry matches, so `name` must be one the directory does not
        // hold. A failed assertion here leaves just this helper, not the calling test.
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(dir_find_folded(d, name, found), 0);
    }

    // Runs `step` in another process and waits for it.
    template <class Step> void elsewhere(Step step) {
        // The parent waits, so the change is complete before the next lookup. The child leaves
        // through _exit, which skips the test framework's own ending and does not flush stdio;
        // steps that write must close their files themselves. The exit status is not looked at: a
        // step that failed shows in the lookups after it.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            step();
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
    }

    // Directories this process watches, as the kernel lists them.
    static int watches() {
        // The kernel prints one "inotify wd:" line per watch in the fdinfo entry of an inotify
        // descriptor, so counting lines over the descriptors counts watches. -1 when /proc cannot
        // be read.
        int count = 0;
        DIR* d = opendir("/proc/self/fdinfo");
        if (d == nullptr) return -1;
        while (struct dirent* e = readdir(d)) {
            std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
            for (std::string line; std::getline(info, line);)
                if (line.rfind("inotify wd:", 0) == 0) ++count;
        }
        closedir(d);
        return count;
    }

    std::string lookup(const std::string& d, const char* name) {
        std::string found;
        int rc = dir_find_folded(d, name, found);
        return rc == 1 ? found : rc == 0 ? "<none>" : "<error>";
    }
};

TEST_F(DirNamesTest, SeesEveryChangeOfAWatchedDirectory) {
    std::string d = dir + "/";
    write_file("abc", "x");
    write_file("ABC", "x");
    warm(d);
    // No entry is spelled exactly so, and of two that match the first in byte order is taken: 'A'
    // is 0x41, 'a' is 0x61.
    EXPECT_EQ(lookup(d, "aBc"), "ABC");

    // Changes by another process and by this one, through every kind of call.
    elsewhere([&] {
        FILE* f = std::fopen(at("Late.PKT").c_str(), "w");
        std::fclose(f);
        std::rename(at("abc").c_str(), at("Moved").c_str());
    });
    EXPECT_EQ(lookup(d, "late.pkt"), "Late.PKT");
    EXPECT_EQ(lookup(d, "moved"), "Moved");
    // "abc" was renamed by the child, so with "ABC" removed no spelling is left. The removal goes
    // past the library, which can learn of it just from the directory itself.
    unlink(at("ABC").c_str());
    EXPECT_EQ(lookup(d, "abc"), "<none>");
    ASSERT_EQ(mkdir(at("SubDir").c_str(), 0755), 0);
    EXPECT_EQ(lookup(d, "subdir"), "SubDir");
    // A hard link adds a name without any file being created or renamed, one more kind of event to
    // follow.
    ASSERT_EQ(link(at("Moved").c_str(), at("second").c_str()), 0);
    EXPECT_EQ(lookup(d, "SECOND"), "second");

    // An exclusive create sees a name another process just made.
    elsewhere([&] {
        FILE* f = std::fopen(at("2.MSG").c_str(), "w");
        std::fclose(f);
    });
    SysFile file;
    // The kernel's own exclusive create would accept "2.msg" beside "2.MSG" on a case-sensitive
    // file system, so the refusal has to come from the folded lookup. Once the other process
    // removes the name, the same call must succeed, or a stale entry would block it.
    EXPECT_EQ(
        file_open(file, at("2.msg").c_str(), FILE_WRITE, FILE_DENY_WRITE, FILE_CREATE_EXCLUSIVE),
        -1);
    EXPECT_EQ(last_error, SYS_ERR_FILE_EXISTS);
    elsewhere([&] { unlink(at("2.MSG").c_str()); });
    EXPECT_EQ(
        file_open(file, at("2.msg").c_str(), FILE_WRITE, FILE_DENY_WRITE, FILE_CREATE_EXCLUSIVE),
        0);
}

TEST_F(DirNamesTest, ADirectoryReplacedUnderTheSameNameIsReadAgain) {
    ASSERT_EQ(mkdir(at("out").c_str(), 0755), 0);
    write_file("out/old.pkt", "x");
    std::string d = at("out") + "/";
    warm(d);
    EXPECT_EQ(lookup(d, "OLD.PKT"), "old.pkt");
    // An inotify watch follows the directory itself and not its path. After this rename the
    // watched directory is "gone", while the path "out" names a new one, so a listing kept by path
    // alone would still answer "old.pkt".
    ASSERT_EQ(rename(at("out").c_str(), at("gone").c_str()), 0);
    ASSERT_EQ(mkdir(at("out").c_str(), 0755), 0);
    write_file("out/New.pkt", "x");
    EXPECT_EQ(lookup(d, "OLD.PKT"), "<none>");
    EXPECT_EQ(lookup(d, "new.PKT"), "New.pkt");
    EXPECT_EQ(lookup(at("gone") + "/", "old.PKT"), "old.pkt");
    std::filesystem::remove_all(at("out"));
    // A directory that no longer exists is an error, which differs from a name missing in a
    // directory that does.
    EXPECT_EQ(lookup(d, "new.pkt"), "<error>");
}

// An empty directory text means the current directory. Its listing must not outlive a chdir: the
// same text then names another directory, where "File.A" is absent and "File.B" present.
TEST_F(DirNamesTest, RelativeLookupsFollowTheCurrentDirectory) {
    ASSERT_EQ(mkdir(at("one").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(at("two").c_str(), 0755), 0);
    write_file("one/File.A", "x");
    write_file("two/File.B", "x");
    ASSERT_EQ(chdir(at("one").c_str()), 0);
    warm("");
    EXPECT_EQ(lookup("", "file.a"), "File.A");
    ASSERT_EQ(chdir(at("two").c_str()), 0);
    EXPECT_EQ(lookup("", "file.a"), "<none>");
    EXPECT_EQ(lookup("", "file.b"), "File.B");
}

TEST_F(DirNamesTest, ManyDirectoriesStayCorrect) {
    // More directories than are watched at once: the oldest watches go.
    std::vector<std::string> dirs;
    for (int i = 0; i < 12; ++i) {
        std::string name = "d" + std::to_string(i);
        ASSERT_EQ(mkdir(at(name).c_str(), 0755), 0);
        write_file(name + "/Entry" + std::to_string(i), "x");
        dirs.push_back(at(name) + "/");
        warm(dirs.back());
    }
    // Asks in the order of warming, so the directories whose watches went first are asked first.
    // The file "extra" is made after a lookup has just read the directory, so that lookup's result
    // may not be reused unchecked.
    for (int i = 0; i < 12; ++i) {
        std::string want = "Entry" + std::to_string(i);
        EXPECT_EQ(lookup(dirs[size_t(i)], ("ENTRY" + std::to_string(i)).c_str()), want);
        write_file("d" + std::to_string(i) + "/extra", "x");
        EXPECT_EQ(lookup(dirs[size_t(i)], "EXTRA"), "extra");
    }
}

TEST_F(DirNamesTest, AListingByNameServesLaterLookupsInTheSameDirectory) {
    ASSERT_EQ(mkdir(at("out").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(at("out/Sub.PNT").c_str(), 0755), 0);
    write_file("out/b.OUT", "x");
    write_file("out/A.FLO", "x");
    write_file("out/.hidden", "x");
    std::vector<std::string> names;
    ASSERT_EQ(file_list_names(at("out").c_str(), names), 0);
    // Byte order, with hidden names and directories included but not "." and "..": '.' is 0x2E,
    // 'A' 0x41, 'S' 0x53 and 'b' 0x62.
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "A.FLO", "Sub.PNT", "b.OUT"}));
    ASSERT_EQ(file_list_names(at("OUT").c_str(), names), 0) << "found without regard to case";
    EXPECT_EQ(names.size(), 4u);
    EXPECT_EQ(file_list_names(at("missing").c_str(), names), SYS_ERR_PATH_NOT_FOUND);
    // The vector still held four names from the call before; a failed listing must not leave them.
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(file_list_names(at("out/b.OUT").c_str(), names), SYS_ERR_PATH_NOT_FOUND);

    // The very first lookup after the listing, under another spelling of the
    // directory, already sees what others changed since.
    ASSERT_EQ(mkdir(at("fresh").c_str(), 0755), 0);
    write_file("fresh/Old.BSY", "x");
    ASSERT_EQ(file_list_names(at("fresh").c_str(), names), 0);
    elsewhere([&] {
        FILE* f = std::fopen(at("fresh/New.BSY").c_str(), "w");
        std::fclose(f);
        unlink(at("fresh/Old.BSY").c_str());
    });
    EXPECT_EQ(lookup(at("fresh") + "/", "NEW.bsy"), "New.BSY");
    EXPECT_EQ(lookup(at("fresh") + "/", "old.bsy"), "<none>");
    SysFile file;
    EXPECT_EQ(file_open(file, at("fresh/new.bsy").c_str(), FILE_WRITE, FILE_DENY_WRITE,
                        FILE_CREATE_EXCLUSIVE),
              -1);
    EXPECT_EQ(last_error, SYS_ERR_FILE_EXISTS);
}

// Looks up one name that a listing gave, under the rules of a search. FIND_DIRS does not bring in
// hidden names, a link counts as what it points to (hence the size 5 of "Link.OUT", the length of
// "12345"), and a link to nothing is not found.
TEST_F(DirNamesTest, AnEntryOfAListingIsFoundAsASearchWouldFindIt) {
    write_file("File.OUT", "12345");
    write_file(".Hidden", "x");
    ASSERT_EQ(mkdir(at("Dir.PNT").c_str(), 0755), 0);
    ASSERT_EQ(symlink(at("nowhere").c_str(), at("Dangling").c_str()), 0);
    ASSERT_EQ(symlink(at("File.OUT").c_str(), at("Link.OUT").c_str()), 0);
    struct {
        const char* name;
        uint16_t mask;
        bool found;
    } cases[] = {
        {"File.OUT", FIND_FILES, true}, {"Link.OUT", FIND_FILES, true},
        {"Dir.PNT", FIND_FILES, false}, {"Dir.PNT", FIND_DIRS, true},
        {".Hidden", FIND_DIRS, false},  {".Hidden", FIND_ALL, true},
        {"Dangling", FIND_ALL, false},  {"Gone", FIND_ALL, false},
    };
    for (const auto& c : cases) {
        FindData found;
        int rc = file_find_entry(dir.c_str(), c.name, c.mask, found);
        EXPECT_EQ(rc == 0, c.found) << c.name << " mask " << c.mask;
        if (rc != 0) {
            EXPECT_EQ(rc, SYS_ERR_NO_MORE_FILES);
            continue;
        }
        EXPECT_STREQ(found.name, c.name);
        if (std::string(c.name).find(".OUT") != std::string::npos) {
            EXPECT_EQ(found.size, 5u) << c.name;
        }
    }
    FindData found;
    // Unlike a lookup, this call does not fold case.
    EXPECT_EQ(file_find_entry(dir.c_str(), "FILE.out", FIND_FILES, found), SYS_ERR_NO_MORE_FILES)
        << "the name is the listing's own spelling";
}

TEST_F(DirNamesTest, ForgottenListingsLeaveNoWatchAndLookupsStillSeeEveryChange) {
    ASSERT_EQ(mkdir(at("one").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(at("two").c_str(), 0755), 0);
    write_file("one/Old.PKT", "x");
    std::vector<std::string> names;
    ASSERT_EQ(file_list_names(at("one").c_str(), names), 0);
    warm(at("two") + "/");
    // Where nothing is watched the count is 0 before the call too, and the check after it would
    // prove nothing.
    if (watches() <= 0) GTEST_SKIP() << "this file system is not watched here";

    // Drops the watch of the listed directory and that of the one warmed by lookups. Changes made
    // from here on raise no event for this process, so the lookups below must read the directories
    // afresh.
    file_forget_listings();
    EXPECT_EQ(watches(), 0);
    // Nothing that changed afterwards is missed, by this process or another.
    elsewhere([&] {
        FILE* f = std::fopen(at("one/New.PKT").c_str(), "w");
        std::fclose(f);
    });
    unlink(at("one/Old.PKT").c_str());
    write_file("two/Made.BSY", "x");
    EXPECT_EQ(lookup(at("one") + "/", "new.pkt"), "New.PKT");
    EXPECT_EQ(lookup(at("one") + "/", "old.pkt"), "<none>");
    EXPECT_EQ(lookup(at("two") + "/", "MADE.bsy"), "Made.BSY");
    // A directory listed again is kept up to date again.
    ASSERT_EQ(file_list_names(at("one").c_str(), names), 0);
    EXPECT_EQ(names, std::vector<std::string>{"New.PKT"});
    write_file("one/Later.PKT", "x");
    EXPECT_EQ(lookup(at("one") + "/", "LATER.pkt"), "Later.PKT");
    file_forget_listings();
    EXPECT_EQ(watches(), 0);
}

} // namespace
