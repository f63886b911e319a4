/*
 * Checks the path functions against tables of input and expected text, then at the length limit,
 * then with random texts. The rules for tidying are set first, since joining and making
 * directories are expected to give tidied results too. Tests that depend on the current directory
 * or touch the disk use a fixture that gives each of them a fresh temporary directory and makes it
 * current; those on splitting, joining and final slashes work on text alone. A refusal has to show
 * in the return value and, for tidying, in an output buffer left as it was.
 */
#include "random_text.h"
#include "sys/error.h"
#include "sys/path.h"
#include "sys_test_util.h"

#include <cstring>
#include <string>

namespace {

class PathTest : public SysTempDir {};

// "@" in an expected result stands for the current directory.
TEST_F(PathTest, FullTidiesAgainstTheCurrentDirectory) {
    struct Row {
        const char* name;
        const char* path;
        const char* expected; // nullptr: invalid
    } rows[] = {
        {"relative", "out/PKT", "@/out/PKT"},
        {"backslashes", "\\OUT", "/OUT"},
        {"mixed separators", "out\\sub/x", "@/out/sub/x"},
        {"empty is current", "", "@"},
        {"dot is current", ".", "@"},
        {"drive-like component", "C:/X", "@/C:/X"},
        {"dot-dot drops one", "/A/B/../C", "/A/C"},
        {"dot dropped", "/A/./B", "/A/B"},
        {"final dot", "/A/.", "/A"},
        {"root dot", "/.", "/"},
        {"back to root", "/A/..", "/"},
        {"trailing slash kept", "/OUT/", "/OUT/"},
        {"trailing slash after dot-dot", "/A/B/../", "/A/"},
        {"dot then slash", "/A/./", "/A/"},
        {"repeated slashes", "//OUT//x///y", "/OUT/x/y"},
        {"root", "/", "/"},
        {"above root", "/..", nullptr},
        {"above root later", "/A/../..", nullptr},
        {"name beginning with a full stop", "/A/.x", "/A/.x"},
        {"three dots are a name", "/A/...", "/A/..."},
        {"dot-dot-x is a name", "/A/..x/B", "/A/..x/B"},
        {"relative name beginning with a full stop", ".profile", "@/.profile"},
        {"below a directory beginning with a full stop", "~/.fido/outb", "@/~/.fido/outb"},
    };
    for (const Row& row : rows) {
        // Filled beforehand so that a refused path such as "/.." can be seen to leave the caller's
        // buffer untouched.
        char out[PATH_BUF_SIZE] = "unchanged";
        int rc = path_full(out, row.path);
        if (row.expected == nullptr) {
            EXPECT_EQ(rc, -1) << row.name;
            EXPECT_STREQ(out, "unchanged") << row.name;
            continue;
        }
        std::string expected = row.expected;
        // `dir` is the canonical name of the current directory, so "@/out/PKT" becomes that name
        // followed by "/out/PKT", and "@" alone becomes just the name.
        if (expected[0] == '@') expected = dir + expected.substr(1);
        EXPECT_EQ(rc, 0) << row.name;
        EXPECT_EQ(std::string(out), expected) << row.name;
    }
}

// Source and destination may be the same buffer: the backslash turns into a slash, ".." takes B
// away, and the final slash stays.
TEST_F(PathTest, FullWorksInPlace) {
    char buf[PATH_BUF_SIZE] = "/A\\B/../C/";
    ASSERT_EQ(path_full(buf, buf), 0);
    EXPECT_STREQ(buf, "/A/C/");
}

TEST_F(PathTest, FullLengthLimit) {
    char out[PATH_BUF_SIZE];
    // The leading slash and PATH_MAX_CHARS - 1 letters make exactly the longest path accepted; one
    // more character, even a final slash, is refused.
    std::string longest = "/" + std::string(PATH_MAX_CHARS - 1, 'a');
    ASSERT_EQ(path_full(out, longest.c_str()), 0);
    EXPECT_EQ(std::strlen(out), PATH_MAX_CHARS);
    std::string too_long = longest + "b";
    EXPECT_EQ(path_full(out, too_long.c_str()), -1);
    std::string slash_too_long = longest + "/";
    EXPECT_EQ(path_full(out, slash_too_long.c_str()), -1);
    // Only the result counts: a long input that tidies short is fine.
    std::string winding = "/x";
    // Each round adds 7 characters that cancel out, so the text grows to 2 + 100 * 7 = 702
    // characters and still tidies to "/x".
    for (int i = 0; i < 100; ++i)
        winding += "/abc/..";
    ASSERT_GT(winding.size(), PATH_MAX_CHARS);
    ASSERT_EQ(path_full(out, winding.c_str()), 0);
    EXPECT_STREQ(out, "/x");
    std::string huge(100000, 'x');
    EXPECT_EQ(path_full(out, huge.c_str()), -1);
}

// A final slash gives an empty name, and the root keeps its slash as the directory. Without a
// separator, the directory and the name are the same text.
TEST(PathSplit, Cases) {
    struct Row {
        const char* path;
        const char* dir;
        const char* name;
    } rows[] = {
        {"/OUT/ABC.PKT", "/OUT", "ABC.PKT"},
        {"/ABC.PKT", "/", "ABC.PKT"},
        {"/OUT/", "/OUT", ""},
        {"/A/B/C", "/A/B", "C"},
        {"ABC.PKT", "ABC.PKT", "ABC.PKT"},
    };
    for (const Row& row : rows) {
        char buf[PATH_BUF_SIZE];
        char* name = path_split(buf, row.path);
        EXPECT_STREQ(buf, row.dir) << row.path;
        EXPECT_STREQ(name, row.name) << row.path;
    }
    char buf[PATH_BUF_SIZE];
    // With no separator the returned name is the start of the buffer itself, so a caller that
    // changes one changes the other.
    EXPECT_EQ(path_split(buf, "NAME"), buf);
    std::string overlong = "/d/" + std::string(400, 'n');
    char* name = path_split(buf, overlong.c_str());
    EXPECT_STREQ(buf, "/d");
    // "/d" and its terminator take 3 places of the buffer, so the name is cut to PATH_MAX_CHARS -
    // 3 characters and not refused.
    EXPECT_EQ(std::strlen(name), PATH_MAX_CHARS - 3);
}

TEST(PathJoin, Cases) {
    struct Row {
        const char* dir;
        const char* name;
        const char* expected;
    } rows[] = {
        {"/OUT", "ABC.PKT", "/OUT/ABC.PKT"},
        {"/OUT/", "ABC.PKT", "/OUT/ABC.PKT"},
        {"\\OUT\\", "ABC.PKT", "/OUT/ABC.PKT"},
        {"/OUT", "../X", "/X"},
        {"/", "X", "/X"},
        {"/OUT", ".bad", "/OUT/.bad"}, // refused by path_full: joined as it is
    };
    // The joined text is tidied as well: "/OUT" with "../X" passes through "/OUT/../X" and ends as
    // "/X", so a name can lead out of its directory.
    for (const Row& row : rows) {
        char buf[PATH_BUF_SIZE];
        EXPECT_EQ(path_join(buf, row.dir, row.name), buf);
        EXPECT_STREQ(buf, row.expected) << row.dir << " + " << row.name;
    }
    // A joined text over the limit gives the empty text, never a cut-off name.
    char buf[PATH_BUF_SIZE];
    // The directory has 251 characters; a slash and the 12 of the name bring it to 264, over the
    // limit of 259.
    std::string dir = "/" + std::string(250, 'd');
    path_join(buf, dir.c_str(), "ABCDEFGH.PKT");
    EXPECT_STREQ(buf, "");
}

// A final backslash already counts as a separator here, and the empty text stays empty, as a slash
// would turn it into the root.
TEST(PathEndSlash, Cases) {
    struct Row {
        const char* in;
        const char* out;
    } rows[] = {
        {"", ""}, {"/OUT", "/OUT/"}, {"/OUT/", "/OUT/"}, {"/OUT\\", "/OUT\\"}, {"/", "/"},
    };
    for (const Row& row : rows) {
        char buf[PATH_BUF_SIZE];
        std::strcpy(buf, row.in);
        path_end_slash(buf);
        EXPECT_STREQ(buf, row.out) << row.in;
    }
    char full[PATH_BUF_SIZE];
    std::string longest = "/" + std::string(PATH_MAX_CHARS - 1, 'a');
    std::strcpy(full, longest.c_str());
    // At the full length there is no room for another slash, so the text stays as it is.
    path_end_slash(full);
    EXPECT_EQ(std::string(full), longest);
}

// One slash at most is taken off, so "/OUT//" keeps one; the root keeps its own. Unlike
// path_end_slash, this does not treat a backslash as a separator.
TEST(PathStripSlash, Cases) {
    struct Row {
        const char* in;
        const char* out;
    } rows[] = {
        {"", ""},
        {"/", "/"},
        {"/OUT/", "/OUT"},
        {"/OUT", "/OUT"},
        {"/OUT//", "/OUT/"},
        {"OUT/", "OUT"},
        {"/OUT\\", "/OUT\\"},
        {"//", "/"},
    };
    for (const Row& row : rows) {
        char buf[PATH_BUF_SIZE];
        std::strcpy(buf, row.in);
        path_strip_slash(buf);
        EXPECT_STREQ(buf, row.out) << row.in;
        std::string text = row.in;
        // The overload for std::string must agree with the one for a character buffer on every
        // row.
        path_strip_slash(text);
        EXPECT_EQ(text, row.out) << row.in;
    }
}

TEST_F(PathTest, MakeDirsCreatesWhatIsMissing) {
    ASSERT_EQ(mkdir(at("A").c_str(), 0755), 0);
    // The result is the number of directories made: A is there already, so only B and C count. The
    // same call again gives 0.
    EXPECT_EQ(path_make_dirs(at("A/B/C/").c_str()), 2);
    struct stat st;
    ASSERT_EQ(stat(at("A/B/C").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(path_make_dirs(at("A/B/C").c_str()), 0);
    EXPECT_EQ(path_make_dirs("A/B/D"), 1); // relative to the current directory
    EXPECT_TRUE(exists("A/B/D"));
    EXPECT_EQ(path_make_dirs(""), 0);
    EXPECT_EQ(path_make_dirs("/"), 0);
}

TEST_F(PathTest, MakeDirsUsesExistingDirectoriesInAnyCase) {
    ASSERT_EQ(mkdir(at("Out").c_str(), 0755), 0);
    EXPECT_EQ(path_make_dirs(at("OUT/zone").c_str()), 1);
    EXPECT_TRUE(exists("Out/zone"));
    // Holds only where the file system tells upper from lower case; there it shows that "Out" was
    // used and no second directory made beside it.
    EXPECT_FALSE(exists("OUT"));
}

TEST_F(PathTest, MakeDirsStopsAtAFile) {
    ASSERT_EQ(mkdir(at("A").c_str(), 0755), 0);
    write_file("A/B", "x");
    // Overwritten first, so that an error left by an earlier call cannot satisfy the check below.
    last_error = 87;
    EXPECT_EQ(path_make_dirs(at("A/B/C/").c_str()), -1);
    EXPECT_EQ(last_error, SYS_ERR_PATH_NOT_FOUND);
    EXPECT_FALSE(exists("A/B/C"));
    write_file("F", "x");
    last_error = 0;
    EXPECT_EQ(path_make_dirs(at("F").c_str()), -1);
    EXPECT_EQ(last_error, SYS_ERR_PATH_NOT_FOUND);
}

TEST_F(PathTest, MakeDirsRefusesInvalidAndOverlongPaths) {
    EXPECT_EQ(path_make_dirs("/../A"), -1);
    EXPECT_EQ(last_error, SYS_ERR_PATH_NOT_FOUND);
    EXPECT_EQ(path_make_dirs(at("A/.x/B").c_str()), 3);
    EXPECT_TRUE(exists("A/.x/B"));
    std::string deep = at(std::string(300, 'd'));
    EXPECT_EQ(path_make_dirs(deep.c_str()), -1);
}

// Whatever a configuration or flow file holds, the result is a tidy absolute
// path of at most 259 characters, or a refusal that leaves the buffer alone;
// splitting and joining never write past their buffers.
TEST_F(PathTest, RandomTextsGiveTidyPathsOrRefusals) {
    RandomTexts texts("/\\\\..ab", 99);
    int accepted = 0;
    for (int i = 0; i < 20000; i++) {
        std::unique_ptr<char[]> text = texts.next(i % 10 == 0 ? 400 : 30);
        char out[PATH_BUF_SIZE] = "unchanged";
        if (path_full(out, text.get()) != 0) {
            ASSERT_STREQ(out, "unchanged") << text.get();
            continue;
        }
        std::string path = out;
        ASSERT_LE(path.size(), PATH_MAX_CHARS) << text.get();
        ASSERT_EQ(path[0], '/') << text.get();
        EXPECT_EQ(path.find("//"), std::string::npos) << text.get();
        // The slash added for the search lets one pattern also find a final component: "/A/.."
        // would be missed without it.
        EXPECT_EQ((path + "/").find("/./"), std::string::npos) << text.get();
        EXPECT_EQ((path + "/").find("/../"), std::string::npos) << text.get();
        EXPECT_EQ(path.find('\\'), std::string::npos) << text.get();
        size_t length = std::strlen(text.get());
        bool trailing = length > 0 && (text[length - 1] == '/' || text[length - 1] == '\\');
        // The root is left out because it ends in a slash whatever the input did: "/A/.." has no
        // final slash but tidies to "/".
        if (path != "/") {
            EXPECT_EQ(path.back() == '/', trailing) << text.get();
        }
        ++accepted;

        // Heap blocks of exactly this size let a memory checker notice a write even one byte past
        // the end.
        auto split = std::make_unique<char[]>(PATH_BUF_SIZE);
        char* name = path_split(split.get(), text.get());
        ASSERT_GE(name, split.get());
        ASSERT_LE(std::strlen(split.get()), PATH_MAX_CHARS);
        auto joined = std::make_unique<char[]>(PATH_BUF_SIZE);
        path_join(joined.get(), path.c_str(), text.get());
        ASSERT_LE(std::strlen(joined.get()), PATH_MAX_CHARS);
    }
    // The checks on tidied text run only for accepted inputs, so a run that refused nearly
    // everything would otherwise pass while testing little.
    EXPECT_GT(accepted, 2000) << "the texts should mostly be paths";
}

} // namespace
