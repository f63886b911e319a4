// A Squish netmail base (the data file and the index, the two parts of the
// input) through scan, packing and rewrite.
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
    const std::string dir = fuzz::fresh_dir("squish");
    auto parts = fuzz::split(data, size, 2);
    fuzz::write_file(dir + "/netmail.sqd", parts[0]);
    fuzz::write_file(dir + "/netmail.sqi", parts[1]);
    fuzz::run_dynamic(AREA_SQUISH, dir + "/netmail", 0);
    return 0;
}
