// Shared fixture for the host layer tests: a fresh temporary directory that
// is also the current directory while a test runs.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "temp_dir.h"

class SysTempDir : public TempDirTest {
  protected:
    SysTempDir() : TempDirTest("tote-sys") {}

    void SetUp() override {
        dir = temp_.path();
        old_cwd = std::filesystem::current_path().string();
        std::filesystem::current_path(dir);
    }
    void TearDown() override { std::filesystem::current_path(old_cwd); }

    // Absolute name of `rel` inside the temporary directory.
    std::string at(const std::string& rel) const { return temp_.path(rel); }

    void write_file(const std::string& rel, const std::string& data) const {
        temp_.write(rel, data);
    }

    std::string read_file(const std::string& rel) const { return temp_.read(rel); }

    bool exists(const std::string& rel) const {
        struct stat st;
        return lstat(at(rel).c_str(), &st) == 0;
    }

    std::string dir;
    std::string old_cwd;
};
