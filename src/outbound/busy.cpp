// Node busy flags: the Static model's flag beside the node's outbound files,
// and the Dynamic model's flag in the netmail area's directory (or the
// configured Lockpath).
//
// A lock is taken by creating the own flag first (an exclusive create, the
// flag whole with the line of this run's process) and only then looking for another
// program's flag of the node; when one is there the own flag is removed again
// and the node is busy. Two runs locking at once may so both give up, but
// never both go on.
//
// A flag this program wrote holds one line:
//   "<pid> <host> Tote <boot id> <pid space> <start>\r\n"
// the process id, the host name, the word Tote, the kernel's boot id, the
// number of the process's pid namespace and its start time in clock ticks
// since boot ("-" for any of the last three that cannot be had). A flag of
// this host in that layout whose process is gone is stale: it is removed and
// the node taken. Gone is a process of another boot, or, in the same id
// space, no process of that id or one with another start time (which reuses
// the id). Every other flag (empty, written by another program, of another
// host or id space) is never touched.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "config/config.h"
#include "container/record_list.h"
#include "container/string_table.h"
#include "outbound/outbound.h"
#include "report/report.h"
#include "sys/error.h"
#include "sys/file.h"
#include "sys/host.h"
#include "sys/path.h"

namespace {

// The flags this run holds now: a flag of this process id under another
// name is one an earlier process of the same id left.
std::vector<std::string> held_flags;

bool holds(const std::string& path) {
    for (const std::string& flag : held_flags)
        if (flag == path) return true;
    return false;
}

// Records the own flag after a lock (it is held) or an unlock.
void record_flag(const std::string& path, bool held) {
    for (auto it = held_flags.begin(); it != held_flags.end(); ++it)
        if (*it == path) {
            held_flags.erase(it);
            break;
        }
    if (held) held_flags.push_back(path);
}

// The word that tells this program's flags from others'.
constexpr const char* FLAG_MARK = "Tote";

// Longest flag content that is looked at; a longer one is not this program's.
constexpr uint32_t FLAG_TEXT_MAX = 512;

std::string or_dash(const std::string& text) {
    return text.empty() ? "-" : text;
}

// The line this run writes into its flags.
std::string flag_text() {
    return std::to_string(sys_process_id()) + " " + or_dash(sys_host_name()) + " " + FLAG_MARK +
           " " + or_dash(sys_boot_id()) + " " + or_dash(sys_pid_space()) + " " +
           or_dash(sys_process_start(sys_process_id())) + "\r\n";
}

// Creates the flag only when no file of that name (in any case) exists,
// holding this run's line from the first moment on. A line that cannot be
// written (a full disk) leaves the flag empty: it holds the node all the
// same, only a run that finds it left behind cannot tell it for this
// program's.
int16_t create_flag(const std::string& path) {
    std::string text = flag_text();
    return file_create_whole(path.c_str(), text.data(), uint32_t(text.size())) == 0 ? 0 : -1;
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

// The fields of a flag line split at single blanks; empty when the text is
// not exactly one line ending in CR LF.
std::vector<std::string> flag_fields(const std::string& text) {
    std::vector<std::string> fields;
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) return fields;
    std::string line = text.substr(0, text.size() - 2);
    size_t start = 0;
    for (;;) {
        size_t end = line.find(' ', start);
        fields.push_back(line.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    for (const std::string& field : fields) {
        if (field.empty()) return {};
        for (char c : field)
            if (c <= ' ' || c > '~') return {};
    }
    return fields;
}

// Whether `text` is the line of a flag this program wrote on this host for a
// process that no longer runs.
bool stale_text(const std::string& text) {
    std::vector<std::string> f = flag_fields(text);
    if (f.size() != 6 || f[2] != FLAG_MARK) return false;
    const std::string& digits = f[0];
    if (digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos ||
        digits[0] == '0')
        return false;
    unsigned long long pid = std::stoull(digits);
    if (pid > 0x7FFFFFFF) return false;
    std::string host = sys_host_name();
    if (host.empty() || f[1] != host) return false;
    // No process of another boot runs any more, whatever its id space.
    std::string boot = sys_boot_id();
    bool same_boot = !boot.empty() && f[3] == boot;
    if (!boot.empty() && f[3] != "-" && !same_boot) return true;
    // The ids of another id space (a container's) cannot be looked at here.
    std::string space = sys_pid_space();
    if (f[4] != "-" && !space.empty() && f[4] != space) return false;
    // This run itself holds no flag under another name: an earlier process
    // of the same id wrote it.
    if (pid == sys_process_id()) return true;
    if (sys_process_gone(uint32_t(pid))) return true;
    if (same_boot && f[5] != "-") {
        std::string start = sys_process_start(uint32_t(pid));
        if (!start.empty() && start != f[5]) return true;
    }
    return false;
}

// What became of another program's flag when it was looked at.
enum FlagState {
    FLAG_GONE,    // it is not there (any more)
    FLAG_REMOVED, // it was stale and has been removed
    FLAG_STALE,   // it is stale (only looked at, dry run)
    FLAG_HELD,    // it holds the node
};

// Looks at the flag `path` of another program. A stale one is removed (dry
// run: only told) under an exclusive lock of the file, once it is sure that
// the name still names the file examined, so that a run never removes a flag
// another run made in its place meanwhile; while another run examines it
// the flag holds the node.
FlagState examine_flag(const std::string& path, bool remove) {
    if (holds(path)) return FLAG_HELD;
    SysFile file;
    if (file_open(file, path.c_str(), FILE_READ, FILE_DENY_NONE, FILE_OPEN_EXISTING) != 0)
        return last_error == SYS_ERR_FILE_NOT_FOUND || last_error == SYS_ERR_PATH_NOT_FOUND
                   ? FLAG_GONE
                   : FLAG_HELD;
    if (remove && (file_try_lock_whole(file) != 0 || !file_is_at(file, path.c_str())))
        return FLAG_HELD;
    std::string text(FLAG_TEXT_MAX + 1, '\0');
    int32_t got = file_read(file, text.data(), FLAG_TEXT_MAX + 1);
    if (got < 0 || got > int32_t(FLAG_TEXT_MAX)) return FLAG_HELD;
    text.resize(size_t(got));
    if (!stale_text(text)) return FLAG_HELD;
    if (!remove) {
        out_report(CLASS_PROGRESS, "Would remove stale busy flag %s", path.c_str());
        return FLAG_STALE;
    }
    if (file_delete(path.c_str()) != 0) return FLAG_HELD;
    out_report(CLASS_DONE, "Removed stale busy flag %s", path.c_str());
    return FLAG_REMOVED;
}

// The path of the file that has `path`'s name in another case, or `path`.
std::string found_name(const std::string& path) {
    std::string real;
    return path_resolve(path.c_str(), real) == 0 ? real : path;
}

// Creates the own flag; a stale flag under its name (in any case) is
// removed first. 0, or -1 with last_error (80 when the node is busy).
int16_t take_flag(const std::string& flag) {
    if (create_flag(flag) == 0) return 0;
    if (last_error != SYS_ERR_FILE_EXISTS) return -1;
    if (examine_flag(found_name(flag), true) == FLAG_HELD) return sys_fail(SYS_ERR_FILE_EXISTS);
    return create_flag(flag);
}

// The directory part of `path` with its trailing slash, "" when none.
std::string dir_part(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// The paths of the files matching `pattern` (names in any case), except
// `own`.
std::vector<std::string> others_matching(const std::string& pattern, const std::string& own) {
    std::vector<std::string> paths;
    std::string dir = dir_part(pattern);
    FindData found;
    for (int rc = file_find_first(pattern.c_str(), FIND_ALL, found); rc == 0;
         rc = file_find_next(found)) {
        std::string path = dir + found.name;
        if (path != own) paths.push_back(path);
    }
    return paths;
}

// The busy flags the scan found for the node (in any of its trees), except
// `own`.
std::vector<std::string> queued_flags(const Config& config, const std::string& own) {
    std::vector<std::string> paths;
    QueueEntry entry;
    for (int how = LIST_FIRST; list_move(config.queue, &entry, how) == 0; how = LIST_NEXT) {
        if (entry.kind != QK_BUSY) continue;
        std::string path = strtab_text(config.names, entry.name);
        if (path != own) paths.push_back(path);
    }
    return paths;
}

// Whether any of `flags` holds the node; stale ones are removed (dry run:
// told).
bool any_held(const std::vector<std::string>& flags, bool remove) {
    bool held = false;
    for (const std::string& flag : flags)
        if (examine_flag(flag, remove) == FLAG_HELD) held = true;
    return held;
}

// Removes the own flag again after another's was found: the node is busy.
int16_t give_up(const std::string& flag) {
    file_delete(flag.c_str());
    return sys_fail(SYS_ERR_FILE_EXISTS);
}

// Unlock: deletes the own flag. 0 or -1.
int16_t release_flag(const std::string& flag) {
    record_flag(flag, false);
    return file_delete(flag.c_str()) == 0 ? 0 : -1;
}

// Static flags of the node other than `flag`: those the scan found in the
// node's trees, and one of its name in another case.
std::vector<std::string> other_static_flags(const Config& config, const std::string& flag) {
    std::vector<std::string> flags = queued_flags(config, flag);
    for (const std::string& path : others_matching(flag, flag))
        flags.push_back(path);
    return flags;
}

} // namespace

int16_t busy_static(Config& config, const NodeAddress& node, int on) {
    std::string base;
    outb_base_name(config, node, base);
    std::string flag = base + outb_ext(config, "BSY");
    if (!on) return release_flag(flag);
    if (take_flag(flag) != 0) return -1;
    if (any_held(other_static_flags(config, flag), true)) return give_up(flag);
    // Linux mailers also mark a node they are calling with a ".csy" flag.
    if (config.names_lower && exists(base + outb_ext(config, "CSY"))) return give_up(flag);
    record_flag(flag, true);
    return 0;
}

int16_t busy_static_check(Config& config, const NodeAddress& node) {
    std::string base;
    outb_base_name(config, node, base, false);
    std::string flag = base + outb_ext(config, "BSY");
    // The scan's flags and the flag's name in any case: each file once.
    std::vector<std::string> flags = queued_flags(config, "");
    for (const std::string& path : others_matching(flag, ""))
        if (std::find(flags.begin(), flags.end(), path) == flags.end()) flags.push_back(path);
    if (any_held(flags, false) || (config.names_lower && exists(base + outb_ext(config, "CSY"))))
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

std::string busy_dynamic_dir(const Config& config) {
    const char* written = config.lock_path != -1 ? strtab_text(config.paths, config.lock_path)
                          : config.netmail.path != -1
                              ? strtab_text(config.paths, config.netmail.path)
                              : "";
    char full[PATH_BUF_SIZE];
    if (path_full(full, written) != 0) std::snprintf(full, sizeof full, "%s", written);
    std::string dir = full;
    if (config.lock_path == -1 && config.netmail.kind == AREA_SQUISH) {
        // A Squish base is named by its data file without extension.
        path_strip_slash(dir);
        return dir_part(dir);
    }
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
}

namespace {

unsigned dynamic_task(const Config& config) {
    return config.task == -1 ? 0u : unsigned(uint16_t(config.task));
}

// The pattern of the node's flags of every task, from the flag's path.
std::string dynamic_pattern(const std::string& flag) {
    return flag.substr(0, flag.rfind('`') + 1) + "*";
}

} // namespace

int16_t busy_dynamic(Config& config, const NodeAddress& node, int on) {
    std::string flag = busy_dynamic_dir(config) + busy_dynamic_name(node, dynamic_task(config));
    if (!on) return release_flag(flag);
    if (take_flag(flag) != 0) return -1;
    if (any_held(others_matching(dynamic_pattern(flag), flag), true)) return give_up(flag);
    record_flag(flag, true);
    return 0;
}

int16_t busy_dynamic_check(Config& config, const NodeAddress& node) {
    std::string flag = busy_dynamic_dir(config) + busy_dynamic_name(node, dynamic_task(config));
    if (any_held(others_matching(dynamic_pattern(flag), ""), false))
        return sys_fail(SYS_ERR_FILE_EXISTS);
    return 0;
}
