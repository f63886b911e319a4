// Shared fixture for the host layer tests: a fresh temporary directory that
// is also the current directory while a test runs.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

class SysTempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tote-sys-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        old_cwd = std::filesystem::current_path().string();
        std::filesystem::current_path(dir);
    }
    void TearDown() override {
        std::filesystem::current_path(old_cwd);
        std::error_code ec;
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(dir, ec);
    }

    // Absolute name of `rel` inside the temporary directory.
    std::string at(const std::string& rel) const { return dir + "/" + rel; }

    void write_file(const std::string& rel, const std::string& data) const {
        std::ofstream out(at(rel), std::ios::binary);
        out << data;
    }

    std::string read_file(const std::string& rel) const {
        std::ifstream in(at(rel), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    bool exists(const std::string& rel) const {
        struct stat st;
        return lstat(at(rel).c_str(), &st) == 0;
    }

    std::string dir;
    std::string old_cwd;
};
