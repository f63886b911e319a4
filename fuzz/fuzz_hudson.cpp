// A Hudson base (its five files, the five parts of the input) whose board 2
// is the netmail area, through scan, packing and rewrite.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dynamic_run.h"
#include "fuzz_util.h"
#include "msgbase/msgbase.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const names[] = {"MSGINFO.BBS", "MSGIDX.BBS", "MSGHDR.BBS", "MSGTXT.BBS",
                                        "MSGTOIDX.BBS"};
    const std::string dir = fuzz::fresh_dir("hudson");
    auto parts = fuzz::split(data, size, 5);
    for (size_t i = 0; i < parts.size(); ++i)
        fuzz::write_file(dir + "/" + names[i], parts[i]);
    fuzz::run_dynamic(AREA_HUDSON, dir, 2);
    return 0;
}
