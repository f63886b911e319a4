// Static outbound scan: every file queued for one node, found in the zone and
// point directories of the configured outbound trees.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "container/record_list.h"
#include "container/string_table.h"
#include "outbound/outbound.h"
#include "report/report.h"
#include "sys/ascii.h"
#include "sys/file.h"
#include "sys/path.h"

namespace {

// Zone of a directory found beside the base directory: its name is the base
// followed by one character (normally a full stop) and the zone in
// hexadecimal. 0 when the rest is not a zone.
uint32_t zone_of_suffix(const std::string& rest) {
    if (rest.empty()) return 0;
    uint32_t zone = 0;
    for (char c : rest) {
        int v = ascii_hex_value(c);
        if (v < 0) return 0;
        zone = zone * 16 + uint32_t(v);
        if (zone > 0xFFFF) return 0;
    }
    return zone;
}

// Appends the kept file as config.current to the queue, then the lines of a
// flow or request file.
void keep_file(Config& config, const std::string& dir, const FindData& found) {
    std::string path = dir + "/" + found.name;
    config.current.date = found.write_date;
    config.current.time = found.write_time;
    config.current.size = found.size;
    config.current.found = found.identity;
    config.current.name = strtab_intern(config.names, path.c_str());
    list_insert(config.queue, &config.current, LIST_END);
    if (config.current.kind == QK_FLOW || config.current.kind == QK_REQFILE)
        flow_read(config, path.c_str());
}

// Whether a name that is an outbound file with flavour letters and day codes
// in either case is one only in lower case, found while the configuration
// says Names Upper and not yet reported this run: its mailer writes
// lower-case names and would not see Tote's upper-case flags.
bool lower_case_due(const Config& config, const std::string& found) {
    if (config.names_lower || config.lower_case_reported) return false;
    std::string strict = found;
    int16_t flavour = 0;
    uint16_t disposition = 0, h = 0, l = 0;
    return outb_classify(strict, flavour, disposition, h, l, false) == 0;
}

// Reports an outbound written in lower case, once per run.
void report_lower_case(Config& config, const std::string& tree) {
    config.lower_case_reported = true;
    out_report(CLASS_FAILED,
               "Outbound %s is written in lower case: set Names Lower so that its mailer sees "
               "Tote's busy flags",
               tree.c_str());
}

bool is_directory(const std::string& path) {
    FindData found;
    return file_stat(path.c_str(), found) == 0 && (found.attributes & ATTR_DIRECTORY) != 0;
}

// True when a configured tree is missing: the directory that would hold it is
// not there, or, for the tree of the main address's domain, no directory of
// it exists (neither the base directory nor a zone directory beside it). The
// zone directories of other domains are made by their mailer on demand.
bool tree_missing(const std::string& parent, const std::string& base, bool main_domain) {
    if (!is_directory(parent)) return true;
    if (!main_domain || is_directory(base)) return false;
    FindData found;
    for (int rc = file_find_first((base + ".*").c_str(), FIND_DIRS | ATTR_HIDDEN, found); rc == 0;
         rc = file_find_next(found))
        if (found.attributes & ATTR_DIRECTORY) return false;
    return true;
}

QueueEntry fresh_entry(uint16_t zone, uint16_t domain) {
    QueueEntry entry{};
    entry.node.zone = zone;
    entry.node.domain = domain;
    return entry;
}

// The names of a directory, read without asking about any entry, in no
// particular order; empty when it cannot be read, or when the directory's
// path with `pattern` (the names searched for, as "/*") after it would be too
// long to be one.
std::vector<std::string> listed_names(const std::string& dir, const char* pattern) {
    std::vector<std::string> names;
    if (dir.size() + std::strlen(pattern) <= PATH_MAX_CHARS)
        file_list_names_unordered(dir.c_str(), names);
    return names;
}

// The names of `names` for which `matters` holds, in byte order: the only
// ones a scan looks at further, in the order it takes them.
template <class Matters>
std::vector<const std::string*> picked_in_order(const std::vector<std::string>& names,
                                                Matters matters) {
    std::vector<const std::string*> picked;
    for (const std::string& name : names)
        if (name[0] != '.' && matters(name)) picked.push_back(&name); // '.': hidden
    std::sort(picked.begin(), picked.end(),
              [](const std::string* a, const std::string* b) { return *a < *b; });
    return picked;
}

// What the name of an entry of a point directory says: `current` is the
// entry it would queue, and the result whether it is the node's.
bool point_entry(const std::string& entry, const NodeAddress& node, uint16_t zone, uint16_t domain,
                 QueueEntry& current) {
    current = fresh_entry(zone, domain);
    current.node.net = node.net;
    current.node.node = node.node;
    std::string name = entry;
    uint16_t high = 0, low = 0;
    uint16_t kind = outb_classify(name, current.flavour, current.disposition, high, low, true);
    if (kind == 0) return false;
    current.kind = kind;
    current.node.point = kind == QK_ARCMAIL ? uint16_t(0 - low) : low;
    return current.node.point == node.point;
}

// The files of the node's point directory whose point is the node's point.
// Each name is classified first; only the names that can be the node's (or
// that are due for the lower-case report) are looked up.
void scan_point_dir(Config& config, const std::string& tree, const NodeAddress& node,
                    const std::string& dir, uint16_t zone, uint16_t domain) {
    FindData found;
    const std::vector<std::string> names = listed_names(dir, "/*.*");
    QueueEntry scratch;
    // As in a zone directory, the report due after the loop began was due
    // before it.
    auto matters = [&](const std::string& entry) {
        bool wanted = point_entry(entry, node, zone, domain, scratch);
        return wanted || (scratch.kind != 0 && lower_case_due(config, entry));
    };
    for (const std::string* picked : picked_in_order(names, matters)) {
        const std::string& entry = *picked;
        bool wanted = point_entry(entry, node, zone, domain, config.current);
        bool report = config.current.kind != 0 && lower_case_due(config, entry);
        if (!wanted && !report) continue;
        if (file_find_entry(dir.c_str(), entry.c_str(), FIND_FILES, found) != 0) continue;
        if (report) report_lower_case(config, tree);
        if (!wanted) continue;
        keep_file(config, dir, found);
    }
}

// What the name of an entry of a zone directory says: `kind` its kind (0
// for none), `current` the entry it would queue, `point_dir` whether it can
// be the node's point directory, and the result whether it is one of the
// node's files.
bool zone_entry(const std::string& entry, const NodeAddress& node, const NodeAddress& main,
                uint16_t zone, uint16_t domain, QueueEntry& current, uint16_t& kind,
                bool& point_dir) {
    uint16_t high = 0, low = 0;
    point_dir = outb_is_point_dir(entry.c_str()) && outb_hex_name(entry.c_str(), high, low) == 0 &&
                high == node.net && low == node.node;
    current = fresh_entry(zone, domain);
    std::string name = entry;
    kind = outb_classify(name, current.flavour, current.disposition, high, low, true);
    // A PKT file names no node; in a zone directory it is nobody's.
    if (kind == 0 || kind == QK_PKT) return false;
    current.kind = kind;
    if (kind == QK_ARCMAIL) {
        current.node.net = uint16_t(main.net - high);
        current.node.node = uint16_t(main.node - low);
    } else {
        current.node.net = high;
        current.node.node = low;
    }
    return addr_match(current.node, node);
}

// Everything of the node in one zone directory. Each name is classified
// first; only the names that can be the node's point directory or the node's
// files (or that are due for the lower-case report) are looked up, in byte
// order.
void scan_zone_dir(Config& config, const std::string& tree, const NodeAddress& node,
                   const NodeAddress& main, const std::string& dir, uint16_t zone,
                   uint16_t domain) {
    FindData found;
    const std::vector<std::string> names = listed_names(dir, "/*");
    QueueEntry scratch;
    uint16_t kind = 0;
    bool point_dir = false;
    // The report is due at most once a run: a name it is not due for before
    // the loop cannot become due in it.
    auto matters = [&](const std::string& entry) {
        bool wanted = zone_entry(entry, node, main, zone, domain, scratch, kind, point_dir);
        return wanted || point_dir || (kind != 0 && lower_case_due(config, entry));
    };
    for (const std::string* picked : picked_in_order(names, matters)) {
        const std::string& entry = *picked;
        bool wanted = zone_entry(entry, node, main, zone, domain, config.current, kind, point_dir);
        bool report = kind != 0 && lower_case_due(config, entry);
        if (!point_dir && !wanted && !report) continue;
        if (file_find_entry(dir.c_str(), entry.c_str(), FIND_DIRS, found) != 0) continue;
        if (found.attributes & ATTR_DIRECTORY) {
            if (point_dir) scan_point_dir(config, tree, node, dir + "/" + entry, zone, domain);
            continue;
        }
        if (report) report_lower_case(config, tree);
        if (wanted) keep_file(config, dir, found);
    }
}

} // namespace

int16_t outb_scan(Config& config, const NodeAddress& node) {
    NodeAddress main = outb_main_address(config);
    // A tree configured twice (or two trees sharing a directory) would queue
    // every item of a directory twice: sent once, it would be queued again.
    std::set<std::string> scanned;
    bool missing = false;
    OutboundDir entry{};
    for (int how = LIST_FIRST; list_move(config.outbound, &entry, how) == 0; how = LIST_NEXT) {
        char full[PATH_BUF_SIZE];
        if (path_full(full, strtab_text(config.paths, entry.path)) != 0) continue;
        std::string path = full;
        path_strip_slash(path);
        size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash + 1 >= path.size()) continue;
        std::string parent = path.substr(0, slash);
        std::string base = path.substr(slash + 1);
        std::string parent_dir = parent.empty() ? "/" : parent;
        if (node.domain != NO_DOMAIN && node.domain != entry.domain) continue;
        if (tree_missing(parent_dir, path, entry.domain == main.domain)) {
            out_report(CLASS_FAILED, "Outbound %s not found", path.c_str());
            missing = true;
            continue;
        }

        // A base directory whose name begins with a full stop is hidden
        // from a search unless the search asks for hidden names.
        uint16_t mask = base[0] == '.' ? uint16_t(FIND_DIRS | ATTR_HIDDEN) : FIND_DIRS;
        FindData found;
        for (int rc = file_find_first((parent + "/" + base + "*").c_str(), mask, found); rc == 0;
             rc = file_find_next(found)) {
            if (!(found.attributes & ATTR_DIRECTORY)) continue;
            std::string name = found.name;
            // The search pattern matched the base; a "?" or "*" in the base
            // itself must not let other directories pass for it.
            if (name.size() < base.size() ||
                ascii_casecmp(name.substr(0, base.size()).c_str(), base.c_str()) != 0)
                continue;
            uint32_t zone;
            if (name.size() == base.size()) {
                if (entry.domain != main.domain) continue;
                zone = main.zone;
            } else {
                zone = zone_of_suffix(name.substr(base.size() + 1));
                if (zone == 0) continue;
                if (entry.domain == main.domain && zone == main.zone) continue;
            }
            if (node.zone != zone) continue;
            std::string dir = (parent_dir == "/" ? "" : parent) + "/" + name;
            std::string on_disk;
            if (!scanned.insert(path_resolve(dir.c_str(), on_disk) == 0 ? on_disk : dir).second)
                continue;
            scan_zone_dir(config, path, node, main, dir, uint16_t(zone), entry.domain);
        }
    }
    return missing && list_count(config.queue) == 0 ? OUTB_NOT_FOUND : 0;
}

namespace {

// True when every outbound file of the queue is still the file the scan
// found, unchanged. Looks up each by its name; no directory is read.
bool queue_unchanged(const Config& config) {
    QueueEntry entry;
    for (int how = LIST_FIRST; list_move(config.queue, &entry, how) == 0; how = LIST_NEXT) {
        if (entry.found.size < 0) continue;
        FileIdentity now;
        if (file_identity(strtab_text(config.names, entry.name), now) != 0 || !(now == entry.found))
            return false;
    }
    return true;
}

} // namespace

int16_t outb_rescan_changed(Config& config, const NodeAddress& node) {
    if (queue_unchanged(config)) return 0;
    while (list_move(config.queue, nullptr, LIST_LAST) == 0)
        list_remove(config.queue);
    return outb_scan(config, node);
}

namespace {

// The directory part of an absolute path, and its last component.
void split_last(const std::string& path, std::string& dir, std::string& name) {
    size_t slash = path.rfind('/');
    dir = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
}

// Two forms of an existing directory's name: as on disk (case resolved) and
// with every link on the way followed; empty texts where it cannot be found.
struct DirForms {
    std::string on_disk, real;
};

DirForms dir_forms(const std::string& path) {
    DirForms forms;
    if (path_resolve(path.c_str(), forms.on_disk) != 0) forms.on_disk.clear();
    if (path_real(path.c_str(), forms.real) != 0) forms.real.clear();
    return forms;
}

// True when `name` is the base name of a tree or the base followed by a full
// stop and a zone in hexadecimal.
bool is_zone_name(const std::string& name, const std::string& base) {
    if (name.size() < base.size() ||
        ascii_casecmp(name.substr(0, base.size()).c_str(), base.c_str()) != 0)
        return false;
    return name.size() == base.size() ||
           (name[base.size()] == '.' && zone_of_suffix(name.substr(base.size() + 1)) != 0);
}

// True when the directory `dir` (absolute) is a zone directory of a
// configured tree, under any of its names: the tree's base directory, or the
// base followed by a full stop and a zone in hexadecimal, beside it.
bool is_zone_dir(const Config& config, const std::string& dir) {
    DirForms forms = dir_forms(dir);
    if (forms.on_disk.empty() && forms.real.empty()) return false;
    OutboundDir entry{};
    for (int how = LIST_FIRST; list_move(config.outbound, &entry, how) == 0; how = LIST_NEXT) {
        char full[PATH_BUF_SIZE];
        if (path_full(full, strtab_text(config.paths, entry.path)) != 0) continue;
        std::string tree = full;
        path_strip_slash(tree);
        if (tree == "/") continue;
        std::string tree_parent, base;
        split_last(tree, tree_parent, base);
        DirForms parents = dir_forms(tree_parent);
        DirForms trees = dir_forms(tree);
        if (!forms.real.empty() && forms.real == trees.real) return true;
        for (const std::string* form : {&forms.on_disk, &forms.real}) {
            if (form->empty() || *form == "/") continue;
            std::string parent, name;
            split_last(*form, parent, name);
            if (!is_zone_name(name, base)) continue;
            if ((!parents.on_disk.empty() && parent == parents.on_disk) ||
                (!parents.real.empty() && parent == parents.real))
                return true;
        }
    }
    return false;
}

// True when `dir` is a point directory in a zone directory of a tree.
bool is_point_dir_of_tree(const Config& config, const std::string& dir) {
    DirForms forms = dir_forms(dir);
    for (const std::string* form : {&forms.on_disk, &forms.real}) {
        if (form->empty() || *form == "/") continue;
        std::string parent, name;
        split_last(*form, parent, name);
        if (outb_is_point_dir(name.c_str()) && is_zone_dir(config, parent)) return true;
    }
    return false;
}

} // namespace

bool outb_is_control_file(const Config& config, const char* path) {
    char full[PATH_BUF_SIZE];
    if (path_full(full, path) != 0) return false;
    std::string dir, name;
    split_last(full, dir, name);
    int16_t flavour = 0;
    uint16_t disposition = 0, high = 0, low = 0;
    uint16_t kind = outb_classify(name, flavour, disposition, high, low, true);
    if (kind != QK_FLOW && kind != QK_REQFILE && kind != QK_BUSY) return false;
    // The directory is compared under its names with links followed too, so
    // that no other name of an outbound directory lets a line reach its
    // control files.
    return is_zone_dir(config, dir) || is_point_dir_of_tree(config, dir);
}
