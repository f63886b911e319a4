// A Msg netmail area of up to four message files (2.msg to 5.msg, each a
// part of the input) through scan, packing and rewrite.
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
    const std::string area = fuzz::fresh_dir("netmail");
    auto parts = fuzz::split(data, size, 4);
    for (size_t i = 0; i < parts.size(); ++i)
        if (!parts[i].empty())
            fuzz::write_file(area + "/" + std::to_string(i + 2) + ".msg", parts[i]);
    fuzz::run_dynamic(AREA_MSG, area, 0);
    return 0;
}
