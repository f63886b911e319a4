// A configuration of this system (2:280/5@fidonet) for the transfer steps,
// run in a temporary directory of its own that is also the current one.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "address/address.h"
#include "config/config.h"
#include "container/record_list.h"
#include "temp_dir.h"

class TransferFixture : public TempDirTest {
  protected:
    TransferFixture() : TempDirTest("tote-transfer") {}

    void SetUp() override {
        root = temp_.root();
        old_cwd = std::filesystem::current_path();
        std::filesystem::current_path(root);
        cfg_init(config);
        NodeAddress own{};
        ASSERT_EQ(addr_parse("2:280/5@fidonet", own), 0);
        list_insert(config.addresses, &own, LIST_END);
    }
    void TearDown() override {
        cfg_free(config);
        std::filesystem::current_path(old_cwd);
    }
    std::filesystem::path root, old_cwd;
    Config config;
};
