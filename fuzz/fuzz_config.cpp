// The configuration reader on a configuration file holding the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "fuzz_util.h"
#include "report/report.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string name = fuzz::scratch() + "/tote.ctl";
    fuzz::write_file(name, std::string_view(reinterpret_cast<const char*>(data), size));
    // Relative names met while reading resolve in the scratch directory.
    fuzz::InDir in_scratch(fuzz::scratch());
    Config config{};
    cfg_read(config, name.c_str());
    cfg_free(config);
    // The log path is a global outside the Config, so it is emptied here; a value left in it would
    // carry over to the next input.
    log_path.clear();
    return 0;
}
