#include "message/packet.h"

#include <cstring>

uint32_t unique_number() {
  static uint32_t counter = 0;
  return counter++;
}

void pkt_build_header(PacketHeader& ph, const NodeAddress&, const NodeAddress&, const uint8_t*) {
  std::memset(&ph, 0, sizeof ph);
}

void pkt_header_encode(const PacketHeader&, uint8_t out[PKT_HEADER_SIZE]) {
  std::memset(out, 0, PKT_HEADER_SIZE);
}

void pkt_header_decode(const uint8_t*, PacketHeader& ph) { std::memset(&ph, 0, sizeof ph); }

void pkt_message_encode(const PackedMessage&, uint8_t out[PKT_MESSAGE_FIXED_SIZE]) {
  std::memset(out, 0, PKT_MESSAGE_FIXED_SIZE);
}

void pkt_message_decode(const uint8_t*, PackedMessage& pm) { std::memset(&pm, 0, sizeof pm); }

PacketFile* pkt_create(PacketHeader&, const NodeAddress&, const NodeAddress&, char*, const uint8_t*) {
  return nullptr;
}

int pkt_write_message(PacketFile*, MsgHeader&) { return -1; }

void pkt_finish(PacketFile*) {}
