#include "message/header.h"

#include <cstring>

#include "container/memory.h"

void hdr_init(MsgHeader& h) {
  std::memset(&h, 0, sizeof h);
  h.orig.domain = NO_DOMAIN;
  h.dest.domain = NO_DOMAIN;
  h.domOrig.domain = NO_DOMAIN;
  h.domDest.domain = NO_DOMAIN;
}

void hdr_release(MsgHeader& h) {
  text_free(h.domOrigText);
  text_free(h.domDestText);
  text_free(h.text);
  h.domOrigText = nullptr;
  h.domDestText = nullptr;
  h.text = nullptr;
}

void hdr_from_image(MsgHeader& h) {
  h.orig.net = h.origNet;
  h.orig.node = h.origNode;
  h.dest.net = h.destNet;
  h.dest.node = h.destNode;
}

uint32_t text_find_line(const MsgHeader&, const char*) { return TEXT_NONE; }

uint32_t text_copy_line(char* buffer, const char*, uint32_t) {
  buffer[0] = 0;
  return 0;
}

int hdr_parse_netmail(MsgHeader&) { return 0; }

void hdr_match_domains(MsgHeader&) {}

char* text_alloc(uint32_t size) { return static_cast<char*>(mem_alloc(size ? size : 1)); }

char* text_realloc(char* buffer, uint32_t size) {
  if (!buffer) return text_alloc(size);
  return static_cast<char*>(mem_resize(buffer, size ? size : 1));
}

void text_free(char* buffer) {
  if (buffer) mem_free(buffer);
}

int text_insert(MsgHeader&, const char*, uint32_t) { return 0; }

int text_delete(MsgHeader&, uint32_t, uint32_t) { return 0; }

int text_remove_lines(MsgHeader&, const char*) { return 0; }

uint32_t text_normalise(char*&, uint32_t) { return 1; }

void hdr_write_control(MsgHeader&, const NodeAddress&) {}
