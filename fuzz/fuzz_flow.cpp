// The flow file reader (the first input byte even) or the request file
// reader (odd) on a file holding the rest of the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "address/address.h"
#include "config/config.h"
#include "container/record_list.h"
#include "container/string_table.h"
#include "fuzz_util.h"
#include "outbound/outbound.h"
#include "queue/queue.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setup();
    // Files a flow file of the seeds names, relative to the current directory.
    const std::string dir = fuzz::fresh_dir("files");
    fuzz::write_file(dir + "/report.txt", "The weekly report.\n");
    fuzz::write_file(dir + "/nodelist.z26", "nodelist");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool request = (data[0] & 1) != 0;
    const std::string name = fuzz::scratch() + (request ? "/01180001.REQ" : "/01180001.FLO");
    fuzz::write_file(name, std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));

    fuzz::InDir in_scratch(fuzz::scratch());
    Config config{};
    cfg_init(config);
    config.mode = MODE_STATIC;
    QueueEntry& entry = config.current;
    entry = QueueEntry{};
    addr_parse("2:280/1", entry.node);
    entry.kind = request ? QK_REQFILE : QK_FLOW;
    entry.name = strtab_intern(config.names, name.c_str());
    list_insert(config.queue, &entry, LIST_END);
    flow_read(config, name.c_str());
    // Every line read stands for the line written back for it.
    QueueEntry line;
    for (int how = LIST_FIRST; list_move(config.queue, &line, how) == 0; how = LIST_NEXT)
        if (line.kind == QK_FILE) flow_line(line, strtab_text(config.names, line.name));
    cfg_free(config);
    return 0;
}
