// File transfer: every queued file and packet of the node copied to the
// destination directory; packets get a unique name first.
#include "transfer/transfer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "container/record_list.h"
#include "container/string_table.h"
#include "message/packet.h"
#include "outbound/outbound.h"
#include "report/report.h"
#include "sys/ascii.h"
#include "sys/error.h"
#include "sys/file.h"
#include "sys/host.h"
#include "sys/path.h"
#include "transfer/collect.h"
#include "transfer/journal.h"
#include "transfer/progress.h"

bool opt_drop_missing = false;
bool opt_dry_run = false;

namespace {

// Why a flow line naming a control file of the outbound is not sent.
constexpr const char* CONTROL_FILE_REASON = "control file of the outbound";

bool is_copied_kind(uint16_t kind) {
    // Request lines name requests, not files; they are never offered to the copy.
    return kind == QK_FILE || kind == QK_PACKET || kind > QK_UPDATE;
}

// Extension of the names packets are given: names Tote makes in the Static
// outbound follow the configured case; the collected packet of the Dynamic
// model lives outside it.
std::string packet_ext(const Config& config) {
    return config.mode == MODE_STATIC ? outb_ext(config, "PKT") : ".PKT";
}

// Whether `name` is one Tote gives a packet: eight lower-case hexadecimal
// digits and the packet extension `ext` (its letters in any case).
bool is_packet_name(const char* name, const std::string& ext) {
    for (int i = 0; i < 8; ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f')))
            return false;
    return ascii_casecmp(name + 8, ext.c_str()) == 0;
}

// The second name an earlier run gave the packet at `source` before it was
// killed: the same file under a packet name in the same directory. 0 with
// its path in `found`, -1 when it has none.
int find_second_name(const Config& config, const char* dir, const char* source,
                     std::string& found) {
    if (file_name_count(source) < 2) return -1;
    std::string ext = packet_ext(config);
    FindData find;
    std::string pattern = std::string(dir) + "*" + ext;
    for (int rc = file_find_first(pattern.c_str(), FIND_FILES, find); rc == 0;
         rc = file_find_next(find)) {
        if (!is_packet_name(find.name, ext)) continue;
        std::string candidate = std::string(dir) + find.name;
        if (file_same_entry(candidate.c_str(), source) == 1) {
            found = candidate;
            return 0;
        }
    }
    return -1;
}

// How many unique numbers a packet's new name is looked for among.
constexpr int NAME_TRIES = 64;

// A packet in the destination, under a name Tote gives packets, that holds
// the same bytes as the packet at `source`: its copy, made by an earlier run
// that was killed before it could move the packet to that name. 0 with the
// name in `name`, else -1.
int find_copy_of(const Config& config, const char* source, const char* destination,
                 std::string& name) {
    FindData own;
    if (file_stat(source, own) != 0) return -1;
    std::string ext = packet_ext(config), dir = destination;
    if (dir.empty() || dir.back() != '/') dir += '/';
    FindData find;
    std::string pattern = dir + "*" + ext;
    for (int rc = file_find_first(pattern.c_str(), FIND_FILES, find); rc == 0;
         rc = file_find_next(find)) {
        if (find.size != own.size || !is_packet_name(find.name, ext)) continue;
        if (file_same_bytes(source, (dir + find.name).c_str()) == 1) {
            name = find.name;
            return 0;
        }
    }
    return -1;
}

// How a packet takes its new name.
enum class NewName {
    LINKED,     // a second name of the file, made now; the old one goes after the copy
    MOVE_AFTER, // the file is moved to it once its copy is durable
};

// Gives a packet a fresh unique name in its own directory, one that the
// destination does not hold either (an earlier run may have left a packet of
// that name there). The new name is a second name of the file where the file
// system allows it, so that the packet stays queued under its old name until
// its copy is whole. Where the file system has no second names the packet is
// copied from its old name and moved to the new one only once the copy is
// durable. A packet that has a second name already, made by a run that was
// killed before it was done, keeps that one, and so does a packet whose copy
// such a run left in the destination: it reaches the destination under one
// name only. 0 with the new path in `renamed`; -1 when it cannot be renamed,
// -2 when no free name was found among the numbers tried.
int rename_packet(const Config& config, const char* source, const char* destination,
                  std::string& renamed, NewName& how) {
    char dir[PATH_BUF_SIZE];
    path_split(dir, source);
    path_end_slash(dir);
    how = NewName::LINKED;
    if (find_second_name(config, dir, source, renamed) == 0) return 0;
    std::string ext = packet_ext(config);
    for (int tries = 0; tries < NAME_TRIES; ++tries) {
        char name[32];
        std::snprintf(name, sizeof name, "%08lx%s", static_cast<unsigned long>(unique_number()),
                      ext.c_str());
        char target[PATH_BUF_SIZE];
        FindData found;
        if (file_stat(path_join(target, destination, name), found) == 0) continue;
        renamed = std::string(dir) + name;
        if (file_link(source, renamed.c_str()) == 0) return 0;
        if (last_error == SYS_ERR_FILE_EXISTS) continue;
        // No second names here: the move waits for the copy. A directory
        // in which no name can be made keeps the packet as it is.
        if (dir_can_create_in(dir) != 0) return -1;
        how = NewName::MOVE_AFTER;
        std::string copy;
        if (find_copy_of(config, source, destination, copy) == 0) {
            renamed = std::string(dir) + copy;
            if (file_stat(renamed.c_str(), found) == 0) return -1;
        }
        return 0;
    }
    return -2;
}

// After its copy, a packet renamed by a second name loses its old one (or,
// where there are none, is moved to the new name). When that cannot be done
// the packet would go over twice, so the copy is taken back and fails with
// the error. 0 or -1.
int finish_rename(const char* old_path, const char* renamed, bool move, const char* target) {
    if (move ? file_move(old_path, renamed) == 0 : file_delete(old_path) == 0) return 0;
    uint16_t error = last_error;
    file_delete(target);
    last_error = error;
    return -1;
}

// The packet of the Dynamic model holds the node's netmail collected for this
// run. When it cannot be sent, the node stops: the packet goes and the
// messages stay queued in the area, unchanged. -1.
int16_t drop_collected_packet(const char* path) {
    file_delete(path);
    return -1;
}

// Dry run: what file_copy would find, without copying. 0 with the source's
// size; -1 with last_error when the source is missing or not a file, or when
// `target` is given and exists already.
int would_copy(const char* source, const char* target, unsigned long& size) {
    FindData found;
    if (file_stat(source, found) != 0) return -1;
    if (found.attributes & ATTR_DIRECTORY) return sys_fail(SYS_ERR_ACCESS_DENIED);
    size = found.size;
    FindData there;
    if (target && file_stat(target, there) == 0) return sys_fail(SYS_ERR_FILE_EXISTS);
    return 0;
}

// file_copy_stage_in, showing the progress of a long copy on a terminal.
int stage_with_progress(CopyDir& dir, const char* source, const char* target,
                        FileCopyStage& stage) {
    progress_begin();
    int rc = file_copy_stage_in(dir, source, target, stage, progress_step);
    progress_end();
    return rc;
}

// Copies of one node are made durable in batches of at most this many files
// and bytes: every copy of a batch written under its hidden name, all of them
// flushed at once, then given their names, then the destination directory
// synced once. Only then does a copy count as made.
constexpr size_t BATCH_FILES = 256;
constexpr uint64_t BATCH_BYTES = uint64_t(1) << 30;

// Where an entry of a batch stands.
enum class Step {
    STAGED,   // its data lies under the hidden name
    SAME,     // the target holds the same bytes already
    FAILED,   // its copy failed with `error`
    REPORTED, // nothing to commit: its report (if any) is in `notice`
};

// One queue entry on its way through a batch.
struct Pending {
    size_t index = 0; // in the node's entries
    QueueEntry entry;
    Step step = Step::FAILED;
    std::string source, old_path, target, shown;
    std::string copy_from; // what is copied, when not `source`
    bool valid = true;
    bool linked = false;     // `source` is a second name of `old_path`
    bool move_after = false; // `old_path` is moved to `source` after the copy
    uint16_t error = 0;
    FileCopyStage stage;
    std::string notice; // Step::REPORTED: a "?" report, or empty
};

// The batch of a node's copies under way.
struct Batch {
    std::vector<Pending> items;
    size_t files = 0;
    uint64_t bytes = 0;
    CopyDir dir; // the destination, looked up once per batch
};

// Brings a failed entry back as it came, after its failure was reported:
// with -k a vanished source is dropped; a packet's new name is undone.
void settle_failure(Config& config, Pending& p) {
    QueueEntry& entry = p.entry;
    bool collected = entry.kind == QK_PACKET && config.mode == MODE_DYNAMIC;
    FindData found;
    // Where the packet is moved only after its copy, it is still under its
    // old name.
    const std::string& there = p.copy_from.empty() ? p.source : p.copy_from;
    if (opt_drop_missing && !collected && (!p.valid || file_stat(there.c_str(), found) != 0)) {
        out_report(CLASS_DROPPED, "File %s removed from queue", p.source.c_str());
        // Dropped, not sent: the update step removes it without applying
        // its disposition.
        entry.flavour = FLAVOUR_DONE;
        entry.disposition = DISP_NONE;
    }
    if (p.linked) file_delete(p.source.c_str());
}

// Makes the copies of the batch durable under their names, then reports
// every entry of it in queue order and writes it back into `entries`. 0; -1
// when the packet made by the netmail collection did not go over (the node
// then stops).
int16_t commit_batch(Config& config, const char* destination, Batch& batch,
                     std::vector<QueueEntry>& entries) {
    bool any = false;
    for (const Pending& p : batch.items)
        any = any || p.step == Step::STAGED || p.step == Step::SAME;
    // Whether the destination's whole file system was flushed.
    const bool flushed = any && copy_dir_commit_all(batch.dir, destination) == 0;
    if (any && !flushed) {
        // The file system could not flush as a whole: each copy is flushed
        // on its own, and those that fail, fail.
        for (Pending& p : batch.items)
            if (p.step == Step::STAGED && file_copy_commit_data(p.stage) != 0) {
                p.error = last_error;
                file_copy_abandon(p.stage);
                p.step = Step::FAILED;
            }
    }
    for (Pending& p : batch.items)
        if (p.step == Step::STAGED && file_copy_finish_in(batch.dir, p.stage) != 0) {
            p.error = last_error;
            p.step = Step::FAILED;
        }
    if (any) copy_dir_commit(batch.dir, destination);
    copy_dir_close(batch.dir);
    // The copies of the batch are durable under their names from here on;
    // only now are they reported and may their sources change.

    int16_t result = 0;
    for (size_t k = 0; k < batch.items.size(); ++k) {
        Pending& p = batch.items[k];
        QueueEntry& entry = p.entry;
        if (p.step == Step::REPORTED) {
            if (!p.notice.empty()) out_report(CLASS_FAILED, "%s", p.notice.c_str());
        } else {
            if (p.step != Step::FAILED && (p.linked || p.move_after) &&
                finish_rename(p.old_path.c_str(), p.source.c_str(), p.move_after,
                              p.target.c_str()) != 0) {
                p.error = last_error;
                p.step = Step::FAILED;
            }
            if (p.step != Step::FAILED) {
                // The size of the target: what was copied into it, or what
                // stood there already.
                FindData found;
                // (as a directory search shows it: 0xFFFFFFFF for more).
                unsigned long size = 0;
                if (p.step == Step::STAGED)
                    size = (unsigned long)std::min<uint64_t>(p.stage.size, 0xFFFFFFFFu);
                else if (file_stat(p.target.c_str(), found) == 0)
                    size = found.size;
                entry.flavour = FLAVOUR_DONE;
                out_report(CLASS_DONE, "Copied %s => %s (%lu bytes)", p.source.c_str(),
                           p.target.c_str(), size);
                // The collected packet is handed over: it keeps the record of that.
                if (entry.kind == QK_PACKET && config.mode == MODE_DYNAMIC)
                    collect_handed_over(config, p.source.c_str(), flushed ? destination : nullptr);
            } else {
                out_report(CLASS_FAILED, "Failed copy %s => %s (%s)", p.source.c_str(),
                           p.shown.c_str(), sys_error_text(p.error));
                settle_failure(config, p);
                if (entry.kind == QK_PACKET && config.mode == MODE_DYNAMIC) {
                    if (p.valid) drop_collected_packet(p.old_path.c_str());
                    result = -1;
                }
            }
        }
        entries[p.index] = entry;
        if (result != 0) break;
    }
    // The batch's copies are durable and reported; so is the log, once per
    // batch, with the journal names the batch gave.
    if (!batch.items.empty()) collect_commit_handed_over();
    batch = Batch{};
    return result;
}

// The names of an entry's source and target, as copy and reports use them.
struct CopyNames {
    std::string source;   // the source as queued (or as renamed)
    std::string old_path; // its absolute form before any rename
    bool valid = true;    // a valid path (".." above the root is none)
    std::string target;   // the target path, empty when it would be too long
    std::string shown;    // the target as reported
};

void source_names(const Config& config, const QueueEntry& entry, CopyNames& n) {
    n.source = strtab_text(config.names, entry.name);
    char old_path[PATH_BUF_SIZE];
    // A name that is no valid path (".." above the root) names no file:
    // it is never read, only reported.
    n.valid = path_full(old_path, n.source.c_str()) == 0;
    if (!n.valid) std::snprintf(old_path, sizeof old_path, "%s", n.source.c_str());
    n.old_path = old_path;
}

void target_names(const char* destination, const char* base, CopyNames& n) {
    char target[PATH_BUF_SIZE];
    path_join(target, destination, base);
    n.target = target;
    // A target longer than a path may be is no name to copy to; the report
    // still shows what it would have been.
    n.shown = target;
    if (n.target.empty()) {
        n.shown = destination;
        if (n.shown.empty() || n.shown.back() != '/') n.shown += '/';
        n.shown += base;
    }
}

const char* base_name(const std::string& path) {
    const char* base = std::strrchr(path.c_str(), '/');
    return base ? base + 1 : path.c_str();
}

// A flow line naming a control file of the outbound (a flow file, the list
// itself among them, a request file, a busy flag) would be deleted or cut by
// its own line: it is never sent and stays queued.
bool is_control_line(const Config& config, const QueueEntry& entry, const CopyNames& n) {
    return entry.kind == QK_FILE && config.mode == MODE_STATIC && n.valid &&
           outb_is_control_file(config, n.old_path.c_str());
}

// A flow file is never copied; the update step rewrites it with the lines
// that did not go over. One that could not be read is left as it is. True
// when the entry is no copy.
bool pass_over(QueueEntry& entry) {
    if (entry.flavour == FLAVOUR_DONE) return true;
    if (entry.kind == QK_FLOW) {
        if (entry.size != QUEUE_NO_SIZE) {
            entry.flavour = FLAVOUR_DONE;
            entry.disposition = DISP_DELETE;
        }
        return true;
    }
    return !is_copied_kind(entry.kind);
}

// Dry run: each copy reported as it would go, nothing changed.
int16_t dry_run_files(Config& config, const char* destination, std::vector<QueueEntry>& entries) {
    for (QueueEntry& entry : entries) {
        if (pass_over(entry)) continue;
        CopyNames n;
        source_names(config, entry, n);
        // A packet keeps its name; the name it would be given is chosen only
        // when it is copied.
        bool unnamed = entry.kind == QK_PACKET && n.valid;
        std::string base = unnamed ? "????????" + packet_ext(config) : base_name(n.source);
        target_names(destination, base.c_str(), n);
        if (is_control_line(config, entry, n)) {
            out_report(CLASS_FAILED, "Copy %s => %s would fail (%s)", n.source.c_str(),
                       n.shown.c_str(), CONTROL_FILE_REASON);
            continue;
        }
        unsigned long size = 0;
        if (n.target.empty() || !n.valid) {
            last_error = SYS_ERR_PATH_NOT_FOUND;
        } else if (would_copy(n.source.c_str(), unnamed ? nullptr : n.target.c_str(), size) == 0) {
            entry.flavour = FLAVOUR_DONE;
            out_report(CLASS_PROGRESS, "Would copy %s => %s (%lu bytes)", n.source.c_str(),
                       n.target.c_str(), size);
            continue;
        }
        out_report(CLASS_FAILED, "Copy %s => %s would fail (%s)", n.source.c_str(), n.shown.c_str(),
                   sys_error_text(last_error));
        // The collected packet holds netmail that is still in the area: it
        // is never dropped, whatever -k says.
        bool collected = entry.kind == QK_PACKET && config.mode == MODE_DYNAMIC;
        FindData found;
        if (opt_drop_missing && !collected &&
            (!n.valid || file_stat(n.source.c_str(), found) != 0)) {
            out_report(CLASS_PROGRESS, "File %s would be removed from queue", n.source.c_str());
            entry.flavour = FLAVOUR_DONE;
            entry.disposition = DISP_NONE;
        }
        if (collected) return -1;
    }
    return 0;
}

// Copies the node's entries in batches.
int16_t copy_files(Config& config, const char* destination, std::vector<QueueEntry>& entries) {
    Batch batch;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (pass_over(entries[i])) continue;
        Pending p;
        p.index = i;
        p.entry = entries[i];
        CopyNames n;
        source_names(config, p.entry, n);
        p.valid = n.valid;
        p.old_path = n.old_path;
        bool collected = p.entry.kind == QK_PACKET && config.mode == MODE_DYNAMIC;
        if (p.entry.kind == QK_PACKET && n.valid) {
            std::string renamed;
            NewName how = NewName::LINKED;
            int rc = rename_packet(config, n.old_path.c_str(), destination, renamed, how);
            if (rc != 0 && collected) {
                if (commit_batch(config, destination, batch, entries) != 0) return -1;
                return drop_collected_packet(n.old_path.c_str());
            }
            if (rc != 0) {
                // The packet stays queued under its name. Only when every
                // number tried was taken is that worth a word.
                if (rc == -2) {
                    p.step = Step::REPORTED;
                    p.notice = "Packet " + n.old_path + " stays queued (no free name found)";
                    batch.items.push_back(std::move(p));
                }
                continue;
            }
            n.source = renamed;
            p.entry.name = strtab_add(config.names, renamed.c_str());
            p.linked = how == NewName::LINKED;
            p.move_after = how == NewName::MOVE_AFTER;
            if (p.move_after) p.copy_from = n.old_path;
        }
        target_names(destination, base_name(n.source), n);
        p.source = n.source;
        p.target = n.target;
        p.shown = n.shown;
        if (is_control_line(config, p.entry, n)) {
            // Never sent, never dropped: it stays queued with its report.
            p.step = Step::REPORTED;
            p.notice =
                "Failed copy " + p.source + " => " + p.shown + " (" + CONTROL_FILE_REASON + ")";
            batch.items.push_back(std::move(p));
            continue;
        }
        const char* from = p.copy_from.empty() ? p.source.c_str() : p.copy_from.c_str();
        if (n.target.empty() || !n.valid) {
            p.error = SYS_ERR_PATH_NOT_FOUND;
        } else if (stage_with_progress(batch.dir, from, p.target.c_str(), p.stage) == 0) {
            p.step = Step::STAGED;
            batch.bytes += p.stage.size;
        } else {
            p.error = last_error;
            // A target that holds the same bytes is this copy, made by an
            // earlier run that was killed before it could take the item from
            // the queue, or made by hand: the item went over.
            if (p.error == SYS_ERR_FILE_EXISTS && file_same_bytes(from, p.target.c_str()) == 1)
                p.step = Step::SAME;
        }
        batch.items.push_back(std::move(p));
        ++batch.files;
        // The collected packet goes over on its own: when it does not, the
        // node stops before anything else is sent.
        if (batch.files >= BATCH_FILES || batch.bytes >= BATCH_BYTES || collected)
            if (commit_batch(config, destination, batch, entries) != 0) return -1;
    }
    return commit_batch(config, destination, batch, entries);
}

// ------------------------------------------------------ a killed run's leftovers

// The names of the destinations looked at for leftovers, each read once per
// run and by name only (leftovers are rare, the directories may be large).
std::map<std::string, std::vector<std::string>> listed;

std::vector<std::string>& names_in(const std::string& dir) {
    auto it = listed.find(dir);
    if (it != listed.end()) return it->second;
    std::vector<std::string>& names = listed[dir];
    if (file_list_names(dir.c_str(), names) != 0) names.clear();
    return names;
}

std::string with_slash(const char* dir) {
    std::string text = dir;
    if (text.empty() || text.back() != '/') text += '/';
    return text;
}

// A leftover found: removed and reported, or only counted.
int take_leftover(bool remove, const std::string& path, const char* text) {
    if (!remove) return 1;
    if (file_delete(path.c_str()) != 0) return 0;
    out_report(CLASS_DONE, text, path.c_str());
    return 1;
}

// Hidden copies in the destination that a run killed while copying left
// (named after the process that made them, which no longer exists).
int partial_copies(const char* destination, bool remove) {
    int found = 0;
    std::string dir = with_slash(destination);
    std::vector<std::string>& names = names_in(dir);
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        std::string target;
        int pid = file_copy_temporary_owner(name.c_str(), target);
        if (pid <= 0 || !sys_other_process_gone(uint64_t(pid))) continue;
        found += take_leftover(remove, dir + name, "Removed partial copy %s");
        if (remove) names.erase(names.begin() + long(i--));
    }
    return found;
}

// In the node's own directory of a Static outbound: new flow files of the
// node that a run killed while rewriting them left beside them (its flow
// files keep every line), and second names of packets that a killed run
// had sent whole (the destination holds the same bytes under that name)
// but not yet removed. Both are looked up by name: the node's directory,
// which may hold the files of many nodes, is not read again.
int static_leftovers(const Config& config, const NodeAddress& node, const char* destination,
                     bool remove) {
    std::string base;
    if (outb_base_name(config, node, base, false) != 0) return 0;
    size_t slash = base.rfind('/');
    if (slash == std::string::npos) return 0;
    std::string dir = base.substr(0, slash + 1);
    int found = 0;
    FindData find;
    // "<node>.?LO.tmp", as the rewrite of a flow file names its new one.
    for (int16_t flavour = FLAVOUR_NORMAL; flavour <= FLAVOUR_IMMEDIATE; ++flavour) {
        std::string temp = base + outb_flow_ext(config, flavour) + ".tmp";
        if (file_stat(temp.c_str(), find) != 0 || (find.attributes & ATTR_DIRECTORY)) continue;
        found += take_leftover(remove, dir + find.name, "Removed temporary flow file %s");
    }
    std::string ext = packet_ext(config), dest = with_slash(destination);
    for (const std::string& name : names_in(dest)) {
        if (!is_packet_name(name.c_str(), ext)) continue;
        std::string path = dir + name, twin = dest + name;
        if (file_stat(path.c_str(), find) != 0 || (find.attributes & ATTR_DIRECTORY)) continue;
        // One that still has its queued name is the transfer's to finish.
        if (file_name_count(path.c_str()) != 1) continue;
        if (file_same_bytes(path.c_str(), twin.c_str()) != 1) continue;
        found += take_leftover(remove, path, "Removed second name %s of a sent packet");
    }
    return found;
}

} // namespace

int16_t transfer_files(Config& config, const char* destination) {
    std::vector<QueueEntry> entries;
    QueueEntry read;
    for (int how = LIST_FIRST; list_move(config.queue, &read, how) == 0; how = LIST_NEXT)
        entries.push_back(read);
    int16_t result = opt_dry_run ? dry_run_files(config, destination, entries)
                                 : copy_files(config, destination, entries);
    // The queue takes the entries back, in their order.
    size_t i = 0;
    for (int how = LIST_FIRST; i < entries.size() && list_move(config.queue, nullptr, how) == 0;
         how = LIST_NEXT)
        list_replace(config.queue, &entries[i++]);
    return result;
}

int transfer_leftovers(Config& config, const NodeAddress& node, const char* destination,
                       bool remove) {
    int found = partial_copies(destination, remove);
    if (config.mode == MODE_STATIC) found += static_leftovers(config, node, destination, remove);
    if (journal_left(config, node)) {
        ++found;
        if (remove) journal_apply(config, node);
    }
    return found;
}
