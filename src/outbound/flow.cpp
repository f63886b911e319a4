// Flow and request files: their lines read into queue entries, the line form
// in which a flow file lists a file, and a flow file rewritten with the lines
// that are left.
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "container/record_list.h"
#include "container/string_table.h"
#include "outbound/outbound.h"
#include "report/report.h"
#include "sys/clock.h"
#include "sys/error.h"
#include "sys/file.h"
#include "sys/path.h"

namespace {

// One flow file line: an optional "#" (truncate after sending) or "^" (delete
// after sending), the path up to the first blank, anything after it ignored.
void read_flow_line(Config& config, char* line) {
    QueueEntry& entry = config.current;
    entry.kind = QK_FILE;
    if (line[0] == '^') {
        entry.disposition = DISP_DELETE;
        ++line;
    } else if (line[0] == '#') {
        entry.disposition = DISP_TRUNCATE;
        ++line;
    }
    line[std::strcspn(line, " ")] = '\0';
    // A path that cannot be made absolute is kept as written, so that it is
    // written back unchanged when it cannot be sent.
    char full[PATH_BUF_SIZE];
    const char* path = (*line && path_full(full, line) == 0) ? full : line;
    entry.name = strtab_intern(config.names, path);
    FindData found;
    if (file_stat(path, found) == 0) {
        entry.size = found.size;
        entry.date = found.write_date;
        entry.time = found.write_time;
    } else {
        entry.size = QUEUE_NO_SIZE;
        entry.date = entry.time = 0;
    }
}

// One request file line: the file name, an optional "!password", an optional
// "+time" (update request) or "-time" mark. The whole line is the request.
void read_request_line(Config& config, const char* line) {
    QueueEntry& entry = config.current;
    entry.kind = QK_REQUEST;
    const char* word = std::strchr(line, ' ');
    if (word) {
        while (*word == ' ')
            ++word;
        if (*word == '!') {
            word = std::strchr(word, ' ');
            while (word && *word == ' ')
                ++word;
        }
        if (word && *word == '+')
            entry.kind = QK_UPDATE;
        else if (word && *word == '-')
            entry.kind = QK_REQ_MINUS;
    }
    entry.name = strtab_intern(config.names, line);
}

// Longest flow file line: 255 characters, which the line reader takes whole
// with a buffer of 256; a longer one would come back as two lines, the second
// read as a path of its own.
constexpr uint32_t FLOW_LINE_MAX = 255;

// Why a flow file cannot be read line by line as written.
constexpr const char* LINE_TOO_LONG = "a line is longer than 255 characters";
constexpr const char* LINE_WITH_NUL = "a line holds a NUL byte";

// Whether every line up to the end of the file (or a Ctrl-Z) can be read
// whole: nullptr when it can; else why not (no line may be longer than
// FLOW_LINE_MAX, none may hold a NUL byte, which would cut it short), or ""
// for a read error. Leaves the file at its start.
const char* lines_unreadable(SysFile& file, bool& eof_mark) {
    char buffer[4096];
    uint32_t length = 0;
    eof_mark = false;
    for (;;) {
        int32_t got = file_read(file, buffer, sizeof buffer);
        if (got < 0) return "";
        if (got == 0) break;
        for (int32_t i = 0; i < got; ++i) {
            char c = buffer[i];
            if (c == 0x1A) {
                eof_mark = true;
                return file_seek(file, 0, FILE_SEEK_SET) == 0 ? nullptr : "";
            }
            if (c == '\r' || c == '\n') {
                length = 0;
                continue;
            }
            if (c == '\0') return LINE_WITH_NUL;
            if (++length > FLOW_LINE_MAX) return LINE_TOO_LONG;
        }
    }
    return file_seek(file, 0, FILE_SEEK_SET) == 0 ? nullptr : "";
}

// Marks the entry under the queue's last position as a list that could not be
// read, and removes the `lines` entries read from it before the failure.
void mark_unread(Config& config, uint32_t lines) {
    QueueEntry entry;
    for (; lines > 0; --lines)
        if (list_move(config.queue, nullptr, LIST_LAST) == 0) list_remove(config.queue);
    if (list_move(config.queue, &entry, LIST_LAST) == 0) {
        entry.size = QUEUE_NO_SIZE;
        list_replace(config.queue, &entry);
    }
}

// True when two paths name files in the same directory.
bool same_directory(const char* a, const char* b) {
    char dir_a[PATH_BUF_SIZE], dir_b[PATH_BUF_SIZE];
    path_split(dir_a, a);
    path_split(dir_b, b);
    std::string on_disk_a, on_disk_b;
    return path_resolve(dir_a, on_disk_a) == 0 && path_resolve(dir_b, on_disk_b) == 0 &&
           on_disk_a == on_disk_b;
}

// Writes `text` to a new file `path` and makes it durable; the file stays
// open in `file`, locked against writers. A leftover of an earlier run is
// deleted first and the file is made afresh, so that whatever stood under
// that name (a link included) is never written through. 0 or -1.
int write_new_file(const std::string& path, const std::string& text, SysFile& file) {
    std::string on_disk;
    if (path_resolve(path.c_str(), on_disk) == 0 && file_delete(path.c_str()) != 0) return -1;
    if (file_open(file, path.c_str(), FILE_READ_WRITE, FILE_DENY_WRITE, FILE_CREATE_EXCLUSIVE) != 0)
        return -1;
    if (file_write(file, text.data(), uint32_t(text.size())) != int32_t(text.size()) ||
        file_commit(file) != 0) {
        uint16_t error = last_error;
        file_close(file);
        file_delete(path.c_str());
        last_error = error;
        return -1;
    }
    return 0;
}

// Opens the flow file `path` and takes its exclusive lock, so that no
// program that appends to it under that lock can write until the lock is let
// go. 0 with the file in `file`; 1 when there is no such file (or it cannot
// be read: then nothing of it is known); -1 when it stays locked.
int open_locked(const char* path, SysFile& file) {
    // A file that took the name while the lock was waited for is opened
    // again: the lock must be held on the file the name leads to.
    for (int round = 0; round < 8; ++round) {
        if (file_open(file, path, FILE_READ, FILE_DENY_NONE, FILE_OPEN_EXISTING) != 0) return 1;
        if (file_lock_whole(file) != 0) return -1;
        FileIdentity locked, named;
        if (file_identity(file, locked) != 0) return -1;
        if (file_identity(path, named) == 0 && named.device == locked.device &&
            named.inode == locked.inode)
            return 0;
        file_close(file);
    }
    return sys_fail(SYS_ERR_SHARING_VIOLATION);
}

// The bytes of the open file from `from` to its end, into `tail`. 0, or -1
// with last_error when the file is shorter than `from` or cannot be read.
int read_from(SysFile& file, uint64_t from, std::string& tail) {
    tail.clear();
    int64_t end = file_size(file);
    if (end < 0) return -1;
    if (uint64_t(end) < from) return sys_fail(SYS_ERR_SHARING_VIOLATION);
    if (uint64_t(end) == from) return 0;
    if (file_seek(file, int64_t(from), FILE_SEEK_SET) != int64_t(from)) return -1;
    char buffer[4096];
    int32_t got;
    while (tail.size() < uint64_t(end) - from && (got = file_read(file, buffer, sizeof buffer)) > 0)
        tail.append(buffer, size_t(got));
    if (tail.size() < uint64_t(end) - from) return -1;
    tail.resize(size_t(uint64_t(end) - from));
    return 0;
}

// Appends `text` to the file `path`, created when missing, while no other
// program writes to it; waits while one does, at most 8 seconds.
void append_to(const char* path, const std::string& text) {
    for (int round = 0; round <= 80; ++round) {
        SysFile file;
        if (file_open(file, path, FILE_READ_WRITE, FILE_DENY_WRITE, FILE_OPEN_OR_CREATE) == 0) {
            if (file_append(file, text.data(), uint32_t(text.size())) == 0) file_commit(file);
            return;
        }
        if (last_error != SYS_ERR_SHARING_VIOLATION) return;
        sys_sleep_ms(100);
    }
}

// After the flow file's name has left the old file (`old`, locked, read up to
// `done`), a program that opened it before may still write to it once the
// lock is let go. Until no one else has the old file open, whatever comes
// into it is moved on: appended to the new file `fresh` (held locked, so
// that the lines keep their order), or, when the flow file was deleted, to a
// flow file made anew under `path`. Gives up after 8 seconds of waiting.
void move_late_lines(SysFile& old, uint64_t done, SysFile* fresh, const char* path) {
    bool clear = false; // the last look saw no writer
    for (int round = 0;; ++round) {
        std::string late;
        if (read_from(old, done, late) == 0 && !late.empty()) {
            done += late.size();
            if (fresh) {
                if (file_append(*fresh, late.data(), uint32_t(late.size())) == 0)
                    file_commit(*fresh);
            } else {
                append_to(path, late);
            }
        }
        int open = file_open_elsewhere(old);
        if (open < 0 || round >= 80) return;
        // A writer that found the old file by its name just before the
        // rename may still be opening it: only a second look, a moment
        // after one that saw no writer, ends the watch.
        if (open == 0 && clear) return;
        clear = open == 0;
        file_unlock_whole(old);
        sys_sleep_ms(clear ? 10 : 100);
        if (file_lock_whole(old) != 0) return;
    }
}

} // namespace

void flow_read(Config& config, const char* path) {
    QueueEntry& entry = config.current;
    bool flow = entry.kind == QK_FLOW;
    entry.size = QUEUE_NO_SIZE;
    entry.date = entry.time = 0;

    SysFile file;
    if (file_open(file, path, FILE_READ, FILE_DENY_NONE, FILE_OPEN_EXISTING) != 0) {
        mark_unread(config, 0);
        return;
    }
    // A flow file whose lines cannot all be read as written is left as it is,
    // like one that cannot be read: rewritten, it would lose or change them.
    bool eof_mark = false;
    if (const char* why = flow ? lines_unreadable(file, eof_mark) : nullptr) {
        if (*why) out_report(CLASS_FAILED, "Skipped flow file %s (%s)", path, why);
        mark_unread(config, 0);
        return;
    }
    char line[FLOW_LINE_MAX + 2];
    uint16_t counter = 0;
    uint32_t lines = 0;
    for (;;) {
        last_error = 0;
        if (line_read(file, line, int(FLOW_LINE_MAX + 1), counter) < 0) break;
        entry.disposition = DISP_NONE;
        entry.size = QUEUE_NO_SIZE;
        entry.date = entry.time = 0;
        // A line is no outbound file: it is checked through its list.
        entry.found = FileIdentity{};
        if (flow)
            read_flow_line(config, line);
        else
            read_request_line(config, line);
        list_insert(config.queue, &entry, LIST_END);
        ++lines;
    }
    // A read error leaves the rest of the file unknown: the file is then
    // treated as one that could not be read at all, so that it is neither sent
    // in part nor rewritten without its unread lines.
    if (last_error != 0) {
        mark_unread(config, lines);
    } else if (flow) {
        // The flow file's own entry keeps the length that was read, all of
        // it up to the end then (or up to an end mark, after which nothing
        // counts): whatever another program appends before the node is
        // locked lies beyond it and is kept when the file is rewritten.
        int64_t length = eof_mark ? file_seek(file, 0, FILE_SEEK_END) : file_tell(file);
        QueueEntry own;
        int how = LIST_LAST;
        for (uint32_t back = 0; back < lines; ++back, how = LIST_PREV)
            list_move(config.queue, nullptr, how);
        if (length >= 0 && length < int64_t(QUEUE_NO_SIZE) &&
            list_move(config.queue, &own, lines == 0 ? LIST_LAST : LIST_PREV) == 0) {
            own.size = uint32_t(length);
            list_replace(config.queue, &own);
        }
    }
    file_close(file);
}

std::string flow_line(const QueueEntry& entry, const char* path) {
    std::string line;
    if (entry.disposition == DISP_TRUNCATE)
        line = "#";
    else if (entry.disposition == DISP_DELETE)
        line = "^";
    return line + path;
}

int flow_rewrite(const Config& config, const QueueEntry& flow, const char* path,
                 const std::vector<QueueEntry>& lines) {
    std::string text;
    int16_t flavour = FLAVOUR_NORMAL;
    bool any = false;
    for (const QueueEntry& line : lines) {
        if (line.flavour == FLAVOUR_DONE) continue;
        flavour = line.flavour;
        any = true;
        text += flow_line(line, strtab_text(config.names, line.name)) + "\r\n";
    }
    // Lines another program appended after the scan read the file (before
    // the node was locked) lie beyond the length read; they go into the new
    // file as they are. A file that has become shorter was changed in a way
    // that cannot be followed: it is left as it is. The file stays locked
    // from this read until its name has left it, so that no line appended
    // under its lock goes into it unseen.
    SysFile old;
    int opened = open_locked(path, old);
    if (opened < 0) return -1;
    std::string tail;
    if (opened == 0 && read_from(old, flow.size, tail) != 0) return -1;
    uint64_t done = uint64_t(flow.size) + tail.size();
    if (!tail.empty()) {
        text += tail;
        any = true;
    }
    std::string temp = std::string(path) + ".tmp";
    if (!any) {
        // A new file a killed run left half-made goes with the flow file.
        FindData found;
        if (file_stat(temp.c_str(), found) == 0) file_delete(temp.c_str());
        if (file_delete(path) != 0) return -1;
        if (opened == 0) move_late_lines(old, done, nullptr, path);
        return 0;
    }

    SysFile fresh;
    if (write_new_file(temp, text, fresh) != 0) return -1;
    if (file_replace(temp.c_str(), path) != 0) {
        uint16_t error = last_error;
        file_close(fresh);
        file_delete(temp.c_str());
        last_error = error;
        return -1;
    }
    if (opened == 0) move_late_lines(old, done, &fresh, path);
    file_close(old);
    if (file_close(fresh) != 0) return -1;
    // The lines are safe under the old name; now the file takes the name of
    // the node's flow file of its flavour, unless another file has that name
    // already or the name lies in another directory (the lines stay in their
    // own tree).
    std::string designed;
    outb_base_name(config, flow.node, designed);
    designed += outb_flow_ext(config, flavour);
    std::string old_on_disk, new_on_disk;
    if (designed != path && same_directory(designed.c_str(), path) &&
        path_resolve(path, old_on_disk) == 0) {
        int found = path_resolve(designed.c_str(), new_on_disk);
        if (found != 0 || new_on_disk == old_on_disk) file_replace(path, designed.c_str());
    }
    return 0;
}
