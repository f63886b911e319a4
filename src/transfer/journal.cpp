// The journal of a queue update: the sent files still to be deleted or
// emptied, kept on disk across the step that makes the queue forget them.
#include "transfer/journal.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "address/address.h"
#include "config/config.h"
#include "container/record_list.h"
#include "container/string_table.h"
#include "outbound/outbound.h"
#include "queue/queue.h"
#include "report/report.h"
#include "sys/error.h"
#include "sys/file.h"
#include "sys/path.h"

namespace {

// Keeps a list of files as text records under a path of the node's own and replays it on a later
// run. journal_apply finds the path through journal_path, has read_journal parse the whole list
// before any listed file is touched, and then deletes or empties the files whose identity still
// matches. journal_write and parse_line share one line format, so a change to one needs the same
// change in the other. The queue must be loaded before a replay, and the journal goes last, so a
// replay cut short can be repeated.
constexpr const char* HEADER = "tote-done 1\n";
constexpr const char* TEMP_SUFFIX = ".tmp";
// More than any journal of a node's update holds; a larger file is none.
constexpr int64_t MAX_JOURNAL_BYTES = int64_t(1) << 20;

// "name" gives ".", "/name" gives "/", and "/a/b" gives "/a", without a closing slash.
std::string dir_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The netmail area's own directory.
std::string area_dir(const Config& config) {
    const char* written =
        config.netmail.path != -1 ? strtab_text(config.paths, config.netmail.path) : "";
    char full[PATH_BUF_SIZE];
    // A path that cannot be made absolute is used as it was written.
    if (path_full(full, written) != 0) std::snprintf(full, sizeof full, "%s", written);
    std::string dir = full;
    if (config.netmail.kind == AREA_SQUISH) {
        // A Squish base is named by its data file without extension.
        path_strip_slash(dir);
        return dir_of(dir) + "/";
    }
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
}

// A line break in a name would split its record in two. The length 3 is passed because the NUL in
// the set would otherwise end it.
bool writable_name(const std::string& path) {
    return !path.empty() && path.find_first_of(std::string("\n\r\0", 3)) == std::string::npos;
}

// A decimal number of at most 20 digits, no sign, no leading zero.
bool parse_number(const std::string& text, size_t& at, uint64_t& value) {
    size_t start = at;
    value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        uint64_t digit = uint64_t(text[at] - '0');
        // Tested before the multiplication, which could wrap: after 1844674407370955161 a digit 5
        // still fits (it gives UINT64_MAX), a 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
        ++at;
    }
    size_t n = at - start;
    if (n == 0 || (n > 1 && text[start] == '0')) return false;
    // Steps over the space too, so the next field, or after the fifth number the path, starts at
    // `at`.
    return at < text.size() && text[at++] == ' ';
}

// One line "D|T device inode size seconds nanoseconds path".
bool parse_line(const std::string& line, DoneFile& file) {
    if (line.size() < 2 || (line[0] != 'D' && line[0] != 'T') || line[1] != ' ') return false;
    file.disposition = line[0] == 'D' ? DISP_DELETE : DISP_TRUNCATE;
    size_t at = 2;
    uint64_t n[5];
    for (uint64_t& v : n)
        if (!parse_number(line, at, v)) return false;
    // The last three become signed, so values above INT64_MAX are refused before the casts.
    if (n[2] > uint64_t(INT64_MAX) || n[3] > uint64_t(INT64_MAX) || n[4] > 999999999) return false;
    file.identity.device = n[0];
    file.identity.inode = n[1];
    file.identity.size = int64_t(n[2]);
    file.identity.modified_sec = int64_t(n[3]);
    file.identity.modified_nsec = int64_t(n[4]);
    // The path is the rest of the line, so it may hold spaces; this is why it comes last.
    file.path = line.substr(at);
    return writable_name(file.path) && file.path.size() <= PATH_MAX_CHARS;
}

// The journal's records: 0; -1 when it is no journal.
int read_journal(const std::string& path, std::vector<DoneFile>& files) {
    SysFile file;
    if (file_open(file, path.c_str(), FILE_READ, FILE_DENY_NONE, FILE_OPEN_EXISTING) != 0)
        return -1;
    int64_t size = file_size(file);
    // Checked before the buffer is allocated; the limit also keeps the size within the 32-bit
    // count of file_read.
    if (size < 0 || size > MAX_JOURNAL_BYTES) {
        file_close(file);
        return -1;
    }
    std::string text(size_t(size), '\0');
    int32_t got = size > 0 ? file_read(file, text.data(), uint32_t(size)) : 0;
    file_close(file);
    if (got != int32_t(size)) return -1;
    size_t header = std::strlen(HEADER);
    // An empty file fails the header comparison, so back() is not reached on an empty string. The
    // closing line break is required because the loop below relies on find() to succeed for each
    // record.
    if (text.compare(0, header, HEADER) != 0 || text.back() != '\n') return -1;
    for (size_t at = header; at < text.size();) {
        size_t end = text.find('\n', at);
        DoneFile done;
        // One bad line refuses the whole journal; the caller must then ignore the records already
        // put into `files`.
        if (!parse_line(text.substr(at, end - at), done)) return -1;
        files.push_back(done);
        at = end + 1;
    }
    return 0;
}

bool exists(const std::string& path) {
    return file_exists_as_named(path.c_str());
}

void report_file(bool ok, const char* path, const char* done, const char* failed) {
    // last_error is read here, so no other system call may come between the failed operation and
    // this report.
    if (ok)
        out_report(CLASS_DONE, "File %s %s", path, done);
    else
        out_report(CLASS_FAILED, "File %s %s %s", path, failed, sys_error_text(last_error));
}

} // namespace

// Returns an empty string when the outbound gives no base name for the node; callers must test for
// that before they add a suffix or open the file. In the Dynamic model zone 2, net 5020, node
// 1042, point 0 gives ".tote-done.0002139c04120000".
std::string journal_path(const Config& config, const NodeAddress& node) {
    if (config.mode == MODE_DYNAMIC) {
        char name[48];
        std::snprintf(name, sizeof name, ".tote-done.%04x%04x%04x%04x", unsigned(node.zone),
                      unsigned(node.net), unsigned(node.node), unsigned(node.point));
        return area_dir(config) + name;
    }
    std::string base;
    if (outb_base_name(config, node, base, false) != 0) return "";
    return base + ".tote-done";
}

int journal_write(const std::string& path, const std::vector<DoneFile>& files) {
    std::string text = HEADER;
    for (const DoneFile& f : files) {
        if (!writable_name(f.path)) continue;
        char head[128];
        std::snprintf(head, sizeof head, "%c %llu %llu %lld %lld %lld ",
                      f.disposition == DISP_DELETE ? 'D' : 'T',
                      static_cast<unsigned long long>(f.identity.device),
                      static_cast<unsigned long long>(f.identity.inode),
                      static_cast<long long>(f.identity.size),
                      static_cast<long long>(f.identity.modified_sec),
                      static_cast<long long>(f.identity.modified_nsec));
        text += head + f.path + "\n";
    }
    // Keeps to the limit read_journal sets, since a larger journal would be refused on the next
    // run.
    if (path.empty() || int64_t(text.size()) > MAX_JOURNAL_BYTES) return -1;
    // A journal still there is one the next run could not read: it is kept
    // for the sysop to look at, and this update goes without one.
    if (exists(path)) return -1;
    return file_write_durably(path.c_str(), text);
}

void journal_remove(const std::string& path) {
    file_delete(path.c_str());
}

bool journal_left(const Config& config, const NodeAddress& node) {
    std::string path = journal_path(config, node);
    // A lone temporary file counts as well, so that journal_apply gets called to clear it.
    return !path.empty() && (exists(path) || exists(path + TEMP_SUFFIX));
}

void journal_apply(Config& config, const NodeAddress& node) {
    std::string path = journal_path(config, node);
    if (path.empty()) return;
    std::string temp = path + TEMP_SUFFIX;
    // Done before the journal itself is looked for, so a temporary file goes even when there is no
    // journal beside it.
    if (exists(temp) && file_delete(temp.c_str()) == 0)
        out_report(CLASS_DONE, "Removed temporary journal %s", temp.c_str());
    if (!exists(path)) return;
    std::vector<DoneFile> files;
    if (read_journal(path, files) != 0) {
        out_report(CLASS_FAILED, "Journal %s is broken, left as it is", path.c_str());
        return;
    }
    // A file the queue names again goes again: it stays as it is.
    std::set<std::string> queued;
    QueueEntry entry;
    for (int how = LIST_FIRST; list_move(config.queue, &entry, how) == 0; how = LIST_NEXT)
        if (entry.kind == QK_FILE && entry.name != 0)
            queued.insert(strtab_text(config.names, entry.name));
    for (const DoneFile& f : files) {
        // Names are compared as text, so only the same spelling as in the queue holds a file back.
        if (queued.count(f.path)) continue;
        if (f.disposition == DISP_TRUNCATE) {
            std::vector<std::string> removed;
            // Runs before the identity check, so the hidden files go even if the file itself has
            // changed or is gone.
            file_truncate_leftovers(f.path.c_str(), removed);
            for (const std::string& r : removed)
                out_report(CLASS_DONE, "Removed unfinished empty file %s", r.c_str());
        }
        FileIdentity now;
        // This also makes a repeated replay harmless for a file already deleted: it has no
        // identity to match.
        if (file_identity(f.path.c_str(), now) != 0 || !(now == f.identity)) continue;
        if (f.disposition == DISP_DELETE)
            report_file(file_delete(f.path.c_str()) == 0, f.path.c_str(), "Deleted",
                        "not deleted!");
        else
            report_file(file_truncate_name(f.path.c_str()) == 0, f.path.c_str(), "Truncated",
                        "not truncated!");
    }
    // Reached after failed deletions too: those were reported and are not tried again from this
    // journal.
    journal_remove(path);
}
