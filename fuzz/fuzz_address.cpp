// The address parser on the input as a text: every reading of an address
// text, its written forms, and the look-ups in a list of own addresses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "address/address.h"
#include "container/record_list.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = fuzz::text(data, size);
    static RecordList* own = nullptr;
    if (!own) {
        own = list_create(sizeof(NodeAddress), 4);
        for (const char* a : {"2:280/5@fidonet", "1:105/42.1@fidonet", "21:1/100@fsxnet"}) {
            NodeAddress addr{};
            addr_parse(a, addr);
            list_insert(own, &addr, LIST_END);
        }
    }

    NodeAddress addr{};
    addr.domain = NO_DOMAIN;
    const int parsed = addr_parse(text.c_str(), addr);
    const bool whole = addr_is_whole(text.c_str());
    // A text that is one whole address is always read as one.
    if (whole && parsed != 0) std::abort();

    char buf[ADDR_TEXT_SIZE];
    addr_format(buf, addr);
    addr_format_numbers(buf, addr);
    char domain[DOMAIN_TEXT_SIZE];
    domain_text(domain, addr.domain);
    uint8_t field[8];
    domain_field(field, addr.domain);
    const std::string written = addr_string(addr);
    if (parsed == 0 && (addr.net != 0 || addr.node != 0)) {
        // The written form (empty for net and node 0) reads back as the
        // same address.
        NodeAddress again{};
        again.domain = NO_DOMAIN;
        if (addr_parse(written.c_str(), again) != 0 || !addr_match(addr, again)) std::abort();
    }

    NodeAddress numbers{};
    addr_parse_numbers(text.c_str(), numbers);
    // The raw bytes read with their length (no NUL after them) read as the
    // same bytes ended by a NUL do (a NUL among them ends both).
    NodeAddress bounded{};
    const int boundedStatus =
        addr_parse_numbers_in(reinterpret_cast<const char*>(data), size, bounded);
    NodeAddress ended{};
    const int endedStatus =
        addr_parse_numbers(std::string(reinterpret_cast<const char*>(data), size).c_str(), ended);
    if (boundedStatus != endedStatus || bounded.zone != ended.zone || bounded.net != ended.net ||
        bounded.node != ended.node || bounded.point != ended.point)
        std::abort();
    domain_lookup(text.c_str());

    NodeAddress scratch{}, key = addr, picked{};
    addr_find(own, scratch, key);
    key = addr;
    addr_complete(own, scratch, key);
    addr_pick_own(own, picked, addr);
    return 0;
}
