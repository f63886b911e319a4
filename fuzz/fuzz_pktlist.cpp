// The packet lister on a packet (the first input byte even) or a stored
// message (odd) holding the rest of the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "pktlist.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string name = fuzz::scratch() + ((data[0] & 1) ? "/2.msg" : "/in.pkt");
    fuzz::write_file(name, std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    pktlist_list_file(name.c_str());
    return 0;
}
