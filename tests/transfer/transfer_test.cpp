// The file transfer of a Static node when a packet finds no free name and
// when a copy cannot be made durable.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "address/address.h"
#include "config/config.h"
#include "container/record_list.h"
#include "container/string_table.h"
#include "message/packet.h"
#include "outbound/outbound.h"
#include "queue/queue.h"
#include "transfer/transfer.h"
#include "transfer_fixture.h"

namespace {

namespace fs = std::filesystem;

class TransferStatic : public TransferFixture {
  protected:
    void SetUp() override {
        TransferFixture::SetUp();
        for (const char* d : {"outbound", "dest"})
            fs::create_directories(root / d);
        config.mode = MODE_STATIC;
    }
    // Queues the packet at `path` for 2:280/1.
    void queue_packet(const fs::path& path) {
        QueueEntry entry{};
        ASSERT_EQ(addr_parse("2:280/1@fidonet", entry.node), 0);
        entry.kind = QK_PACKET;
        entry.flavour = FLAVOUR_CRASH;
        entry.disposition = DISP_DELETE;
        entry.name = strtab_add(config.names, path.c_str());
        list_insert(config.queue, &entry, LIST_END);
    }
};

// When every name tried for a packet is taken in the destination, the packet
// stays queued under its name, and a report says why.
TEST_F(TransferStatic, PacketWithNoFreeNameIsReported) {
    const fs::path packet = root / "outbound/01180001.CUT";
    std::ofstream(packet) << "crash packet";
    queue_packet(packet);
    // The numbers the transfer will try next are all taken.
    uint32_t next = unique_number() + 1;
    for (uint32_t i = 0; i < 64; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%08lx.PKT", static_cast<unsigned long>(next + i));
        std::ofstream(root / "dest" / name) << "taken";
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(transfer_files(config, (root / "dest").c_str()), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "? Packet " + packet.string() + " stays queued (no free name found)\n");
    QueueEntry entry{};
    ASSERT_EQ(list_move(config.queue, &entry, LIST_FIRST), 0);
    EXPECT_EQ(entry.flavour, FLAVOUR_CRASH);
    EXPECT_EQ(strtab_text(config.names, entry.name), packet.string());
    EXPECT_TRUE(fs::exists(packet));
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "outbound"), {}), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "dest"), {}), 64);
}

} // namespace
