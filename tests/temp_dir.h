// A temporary directory for tests: made under $TMPDIR (or /tmp) when the
// object is made, removed with everything in it when the object goes, and a
// GoogleTest fixture that holds one for each test.
//
// Typical use:
//   class Thing : public TempDirTest {};
//   TEST_F(Thing, Reads) {
//     temp_.write("a/b.txt", "data");
//     EXPECT_EQ(read_thing(temp_.path("a/b.txt")), ...);
//   }
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <stdlib.h>

class TempDir {
  public:
    // Makes "<$TMPDIR or /tmp>/<prefix>-XXXXXX"; the root is canonical, so
    // that it compares equal to the names the system gives back for it.
    explicit TempDir(const std::string& prefix = "tote-test") {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("cannot make a temporary directory " + tmpl + ": " +
                                     std::strerror(errno));
        root_ = std::filesystem::canonical(tmpl);
    }
    // Removes the directory and everything below it, also what a test made
    // unwritable.
    ~TempDir() {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
        for (auto it = fs::recursive_directory_iterator(root_, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& root() const { return root_; }

    // Absolute name of `rel` inside the directory (the directory itself when
    // `rel` is empty).
    std::string path(const std::string& rel = "") const {
        return rel.empty() ? root_.string() : root_.string() + "/" + rel;
    }

    // Writes (replaces) the file `rel` with exactly these bytes, making
    // missing parent directories.
    void write(const std::string& rel, const std::string& data) const {
        std::filesystem::path p = path(rel);
        std::error_code ec;
        std::filesystem::create_directories(p.parent_path(), ec);
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out) ADD_FAILURE() << "cannot write " << p;
    }

    // Whole content of the file `rel` ("" when it cannot be read).
    std::string read(const std::string& rel) const {
        std::ifstream in(path(rel), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

  private:
    std::filesystem::path root_;
};

// A fixture with a fresh temporary directory per test.
class TempDirTest : public ::testing::Test {
  protected:
    explicit TempDirTest(const std::string& prefix = "tote-test") : temp_(prefix) {}

    TempDir temp_;
};
