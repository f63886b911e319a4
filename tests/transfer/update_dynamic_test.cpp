// The Dynamic queue update when a message is held by another program between
// the collection and the update: it stays as it was, and what it carries
// stays queued by it alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "address/address.h"
#include "config/config.h"
#include "container/record_list.h"
#include "container/string_table.h"
#include "e2e/netmail_util.h"
#include "outbound/dyn_scan.h"
#include "queue/queue.h"
#include "transfer/collect.h"
#include "transfer/transfer.h"
#include "transfer_fixture.h"

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class UpdateDynamic : public TransferFixture {
  protected:
    void SetUp() override {
        TransferFixture::SetUp();
        for (const char* d : {"netmail", "files", "dest"})
            fs::create_directories(root / d);
        config.mode = MODE_DYNAMIC;
        config.netmail.path = strtab_add(config.paths, (root / "netmail").c_str());
    }
};

TEST_F(UpdateDynamic, MessageThatCannotBeMarkedKeepsItsFilesQueued) {
    std::ofstream(root / "files/a.zip") << "a";
    netmail::Msg m;
    m.attr = netmail::PVT | netmail::LOCAL | netmail::FILE_ATT;
    m.subject = "^files/a.zip files/none.zip";
    std::ofstream(root / "netmail/2.msg", std::ios::binary) << netmail::msg_image(m);
    NodeAddress node{};
    ASSERT_EQ(addr_parse("2:280/1@fidonet", node), 0);
    ASSERT_EQ(dyn_scan(config, node), 0);
    ASSERT_EQ(list_count(config.queue), 3u);

    testing::internal::CaptureStdout();
    EXPECT_EQ(collect_netmail(config), 0);
    EXPECT_EQ(transfer_files(config, (root / "dest").c_str()), 0);
    // Another program takes the message for writing.
    int fd = open((root / "netmail/2.msg").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    std::string before = read_all(root / "netmail/2.msg");
    EXPECT_EQ(update_queue(config), 0);
    close(fd);
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_NE(out.find("? Msg #2 not updated!\n"), std::string::npos) << out;
    EXPECT_EQ(read_all(root / "netmail/2.msg"), before);
    // The file that went over is dealt with; the one that did not stays
    // queued by the message, with no second message for it.
    EXPECT_EQ(read_all(root / "dest/a.zip"), "a");
    EXPECT_FALSE(fs::exists(root / "files/a.zip"));
    std::vector<std::string> left;
    for (const auto& f : fs::directory_iterator(root / "netmail"))
        left.push_back(f.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"2.msg"}) << out;
}

} // namespace
