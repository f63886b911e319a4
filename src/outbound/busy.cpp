// Node busy flags: the Static model's flag beside the node's outbound files,
// and the Dynamic model's flag in the current directory.
#include <cstdio>
#include <string>

#include "config/config.h"
#include "container/record_list.h"
#include "outbound/outbound.h"
#include "sys/error.h"
#include "sys/file.h"

namespace {

// Creates the empty flag only when no file of that name (in any case) exists.
int16_t create_flag(const std::string& path) {
    SysFile file;
    if (file_open(file, path.c_str(), FILE_READ_WRITE, FILE_DENY_NONE, FILE_CREATE_EXCLUSIVE) != 0)
        return -1;
    file_close(file);
    return 0;
}

bool exists(const std::string& path) {
    FindData found;
    return file_stat(path.c_str(), found) == 0;
}

// CRC-32 (reflected, polynomial 0xEDB88320, preset 0xFFFFFFFF) without the
// final inversion.
uint32_t crc32_raw(const char* text) {
    uint32_t crc = 0xFFFFFFFF;
    for (; *text; ++text) {
        crc ^= uint8_t(*text);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return crc;
}

// True when the scan found a busy flag of the node in its queue. A node given
// without a domain is looked for in every tree, but its own flag goes into one
// of them; a flag another program holds in another tree counts all the same.
bool flag_queued(const Config& config) {
    QueueEntry entry;
    for (int how = LIST_FIRST; list_move(config.queue, &entry, how) == 0; how = LIST_NEXT)
        if (entry.kind == QK_BUSY) return true;
    return false;
}

} // namespace

int16_t busy_static(Config& config, const NodeAddress& node, int on) {
    std::string base;
    outb_base_name(config, node, base);
    std::string flag = base + outb_ext(config, "BSY");
    if (!on) return file_delete(flag.c_str()) == 0 ? 0 : -1;
    if (flag_queued(config)) return sys_fail(SYS_ERR_FILE_EXISTS);
    if (create_flag(flag) != 0) return -1;
    // Linux mailers also mark a node they are calling with a ".csy" flag.
    if (config.names_lower && exists(base + outb_ext(config, "CSY"))) {
        file_delete(flag.c_str());
        return sys_fail(SYS_ERR_FILE_EXISTS);
    }
    return 0;
}

int16_t busy_static_check(Config& config, const NodeAddress& node) {
    std::string base;
    outb_base_name(config, node, base, false);
    if (flag_queued(config) || exists(base + outb_ext(config, "BSY")) ||
        (config.names_lower && exists(base + outb_ext(config, "CSY"))))
        return sys_fail(SYS_ERR_FILE_EXISTS);
    return 0;
}

std::string busy_dynamic_name(const NodeAddress& node, unsigned task) {
    char address[ADDR_TEXT_SIZE];
    char name[48];
    std::snprintf(name, sizeof name, "%08lx.`%02u",
                  static_cast<unsigned long>(crc32_raw(addr_format_numbers(address, node))), task);
    return name;
}

namespace {

unsigned dynamic_task(const Config& config) {
    return config.task == -1 ? 0u : unsigned(uint16_t(config.task));
}

// True when a flag of the node exists, of any task.
bool dynamic_flag_exists(const std::string& flag) {
    std::string pattern = flag.substr(0, flag.find('`') + 1) + "*";
    FindData found;
    return file_find_first(pattern.c_str(), FIND_ALL, found) == 0;
}

} // namespace

int16_t busy_dynamic(Config& config, const NodeAddress& node, int on) {
    std::string flag = busy_dynamic_name(node, dynamic_task(config));
    if (!on) return file_delete(flag.c_str()) == 0 ? 0 : -1;
    if (dynamic_flag_exists(flag)) return sys_fail(SYS_ERR_FILE_EXISTS);
    return create_flag(flag);
}

int16_t busy_dynamic_check(Config& config, const NodeAddress& node) {
    if (dynamic_flag_exists(busy_dynamic_name(node, dynamic_task(config))))
        return sys_fail(SYS_ERR_FILE_EXISTS);
    return 0;
}
