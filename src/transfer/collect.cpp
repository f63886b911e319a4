#include "transfer/collect.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "address/address.h"
#include "config/config.h"
#include "container/memory.h"
#include "container/record_list.h"
#include "container/string_table.h"
#include "message/header.h"
#include "message/packet.h"
#include "msgbase/msgbase.h"
#include "queue/queue.h"
#include "report/report.h"
#include "sys/ascii.h"
#include "sys/error.h"
#include "sys/file.h"
#include "sys/host.h"
#include "sys/path.h"
#include "transfer/transfer.h"

namespace {

// The subject reduced to the base names of its words, for the packed copy of
// a file attach or request: the receiving system has no use for our paths.
void subject_base_names(char* subject, size_t size) {
    std::string out;
    std::string word;
    auto flush = [&] {
        if (word.empty()) return;
        size_t cut = word.find_last_of("\\/");
        if (cut != std::string::npos) word.erase(0, cut + 1);
        if (!word.empty()) {
            if (!out.empty()) out += ' ';
            out += word;
        }
        word.clear();
    };
    for (size_t i = 0; i < size && subject[i] != '\0'; ++i) {
        if (subject[i] == ' ' || subject[i] == '\t')
            flush();
        else
            word += subject[i];
    }
    flush();
    // Never longer than the subject it came from, which may fill its field.
    size_t n = out.size() < size ? out.size() : size;
    std::memcpy(subject, out.data(), n);
    std::memset(subject + n, 0, size - n);
}

bool same_locator(const MsgLocator& a, const MsgLocator& b) {
    return a.number == b.number && a.umsgid == b.umsgid && a.offset == b.offset;
}

// ---- The collected packet as its own journal ----------------------------------
//
// The packet the collection makes for a node holds exactly the messages the
// queue update is to mark sent or kill. It is made in the working directory
// under "XXXXXXXX.PKT" (hexadecimal), given a second name "xxxxxxxx.PKT" for
// its copy into the destination, and, once that copy is made and durable,
// renamed ".xxxxxxxx.PKT.tote-sent": from then on the packet is known to have
// been handed over, whatever the mailer does with the destination. That
// name goes only when every message it holds is marked or killed. A run
// after a killed one finds the packets Tote made for the node (the packet
// header as Tote writes it for the node, all but its moment):
// - ".*.tote-sent", or a packet whose copy stands in the destination with the
//   same bytes: handed over. Its messages still pending in the area are not
//   packed again; they are taken as sent and marked or killed by this run's
//   update, after which the packet goes ("Removed sent packet %s").
// - any other: never handed over; it goes at once ("Removed unsent packet %s")
//   and its messages are collected anew.
// Packets of the node in the destination count as handed over too, so that a
// run from another working directory packs none of their messages again.

constexpr char JOURNAL_SUFFIX[] = ".tote-sent";
constexpr size_t PACKET_NAME_LENGTH = 12; // "XXXXXXXX.PKT"

struct Journal {
    std::string path;
    bool earlier; // left by a killed run
};

// The packets being finished by the node at hand, and the packed bytes
// (dates left out) of the messages handed over in packets and not yet
// matched with a pending message.
std::vector<Journal> journals;
std::multiset<std::string> delivered;
std::string journaled_name; // the second name this run's packet had
// Directories of journal names given and not yet made durable.
std::vector<std::string> unsynced_dirs;

bool is_hex8(const char* s) {
    for (int i = 0; i < 8; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

bool is_packet_name(const char* name) {
    return std::strlen(name) == PACKET_NAME_LENGTH && is_hex8(name) &&
           ascii_casecmp(name + 8, ".PKT") == 0;
}

bool is_journal_name(const char* name) {
    size_t n = std::strlen(name);
    return n == 1 + PACKET_NAME_LENGTH + std::strlen(JOURNAL_SUFFIX) && name[0] == '.' &&
           is_hex8(name + 1) && ascii_casecmp(std::string(name + 9, 4).c_str(), ".PKT") == 0 &&
           std::strcmp(name + 1 + PACKET_NAME_LENGTH, JOURNAL_SUFFIX) == 0;
}

// The whole file, when it can be read and is not too large to be a packet
// Tote made.
bool read_whole(const char* path, std::string& out) {
    out.clear();
    SysFile file;
    if (file_open(file, path, FILE_READ, FILE_DENY_NONE, FILE_OPEN_EXISTING) != 0) return false;
    int64_t size = file_size(file);
    bool ok = size >= 0 && size <= 0x7FFFFFFF && uint64_t(size) / 16 + 1 < mem_avail_paragraphs();
    if (ok) {
        out.resize(static_cast<size_t>(size));
        size_t got = 0;
        while (got < out.size()) {
            int32_t n = file_read(file, out.data() + got, static_cast<uint32_t>(out.size() - got));
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        ok = got == out.size();
    }
    file_close(file);
    return ok;
}

// The first PKT_HEADER_SIZE bytes of a file (fewer when it is shorter).
bool read_header(const char* path, std::string& out) {
    out.assign(PKT_HEADER_SIZE, '\0');
    SysFile file;
    if (file_open(file, path, FILE_READ, FILE_DENY_NONE, FILE_OPEN_EXISTING) != 0) return false;
    int32_t n = file_read(file, out.data(), PKT_HEADER_SIZE);
    file_close(file);
    out.resize(n > 0 ? size_t(n) : 0);
    return n >= 0;
}

// The header Tote writes in a packet for the node, but for its moment (the
// year to the second, bytes 4 to 15).
std::string header_for(Config& config, const NodeAddress& node) {
    NodeAddress own;
    addr_pick_own(config.addresses, own, node);
    NodePassword password{};
    const bool has_password = cfg_password(config, node, password);
    PacketHeader ph;
    pkt_build_header(ph, own, node, has_password ? password.text : nullptr);
    uint8_t bytes[PKT_HEADER_SIZE];
    pkt_header_encode(ph, bytes);
    std::string h(reinterpret_cast<const char*>(bytes), PKT_HEADER_SIZE);
    h.replace(4, 12, 12, '\0');
    return h;
}

bool is_for(const std::string& packet, const std::string& header) {
    if (packet.size() < PKT_HEADER_SIZE) return false;
    std::string h = packet.substr(0, PKT_HEADER_SIZE);
    h.replace(4, 12, 12, '\0');
    return h == header;
}

// A packed message without its date, which a message without one of its own
// gets from the clock of the run that packs it.
std::string without_date(const uint8_t* p, size_t n) {
    std::string m(reinterpret_cast<const char*>(p), n);
    if (m.size() >= PKT_MESSAGE_FIXED_SIZE) m.replace(14, 20, 20, '\0');
    return m;
}

// Notes the messages of a handed-over packet; a packet that is not whole
// (it never is, once handed over) gives those up to where it breaks.
void note_delivered(const std::string& packet) {
    const auto* data = reinterpret_cast<const uint8_t*>(packet.data());
    size_t at = PKT_HEADER_SIZE;
    for (;;) {
        int32_t next = pkt_next_message(data, packet.size(), at);
        if (next <= 0) return;
        delivered.insert(without_date(data + at, static_cast<size_t>(next) - at));
        at = static_cast<size_t>(next);
    }
}

struct Found {
    std::string path, name, bytes;
};

// The packets of `dir` (with journals when `journals_too`) made for the node.
std::vector<Found> packets_for(const char* dir, const std::string& header, bool journals_too) {
    std::vector<Found> found;
    char pattern[PATH_BUF_SIZE];
    if (!path_join(pattern, dir, "*")[0]) return found;
    FindData find;
    for (int rc = file_find_first(pattern, FIND_FILES | ATTR_HIDDEN, find); rc == 0;
         rc = file_find_next(find)) {
        if (!is_packet_name(find.name) && !(journals_too && is_journal_name(find.name))) continue;
        char full[PATH_BUF_SIZE];
        if (!path_join(full, dir, find.name)[0]) continue;
        // The header first: only the node's packets are read whole.
        Found f{full, find.name, ""};
        if (read_header(full, f.bytes) && is_for(f.bytes, header) && read_whole(full, f.bytes) &&
            is_for(f.bytes, header))
            found.push_back(f);
    }
    return found;
}

// Packets that killed runs were making under their own names, before they
// were named: never handed over, whoever they were for. Those of processes
// still running (another task making its packet) stay.
void remove_unnamed_packets(const char* work) {
    std::vector<std::string> gone;
    file_remove_leftovers(work, PKT_NEW_PREFIX, gone);
    for (const std::string& path : gone)
        out_report(CLASS_DONE, "Removed unsent packet %s", path.c_str());
}

// Before the node's messages are collected: what killed runs left of their
// packets in the working directory, and the packets of the node handed over
// already (there and in the destination).
void find_journals(Config& config, const NodeAddress& node, const char* work,
                   const char* destination) {
    journals.clear();
    delivered.clear();
    journaled_name.clear();
    remove_unnamed_packets(work);
    const std::string header = header_for(config, node);
    std::vector<Found> here = packets_for(work, header, true);
    std::set<std::string> noted; // contents whose messages are noted
    std::vector<Found> there;
    char dest_dir[PATH_BUF_SIZE];
    bool dest_apart = destination && path_full(dest_dir, destination) == 0;
    if (dest_apart) {
        char a[PATH_BUF_SIZE], b[PATH_BUF_SIZE];
        std::snprintf(a, sizeof a, "%s", dest_dir);
        std::snprintf(b, sizeof b, "%s", work);
        path_strip_slash(a);
        path_strip_slash(b);
        dest_apart = std::strcmp(a, b) != 0;
    }
    if (dest_apart) there = packets_for(dest_dir, header, false);
    auto handed_over = [&](const Found& f) {
        if (is_journal_name(f.name.c_str())) return true;
        for (const Found& d : there)
            if (d.bytes == f.bytes && ascii_casecmp(d.name.c_str(), f.name.c_str()) == 0)
                return true;
        return false;
    };
    // Two names of one packet (its second one made for the copy) share
    // its fate.
    std::set<std::string> sent_contents;
    for (const Found& f : here)
        if (handed_over(f)) sent_contents.insert(f.bytes);
    for (const Found& f : here) {
        if (sent_contents.count(f.bytes)) {
            journals.push_back({f.path, true});
            if (noted.insert(f.bytes).second) note_delivered(f.bytes);
        } else if (file_delete(f.path.c_str()) == 0) {
            out_report(CLASS_DONE, "Removed unsent packet %s", f.path.c_str());
        }
    }
    for (const Found& d : there)
        if (noted.insert(d.bytes).second) note_delivered(d.bytes);
}

} // namespace

bool collect_leftovers(Config& config, const NodeAddress& node) {
    if (config.mode != MODE_DYNAMIC || opt_dry_run) return false;
    char work[PATH_BUF_SIZE];
    if (path_full(work, "") != 0) return false;
    return !packets_for(work, header_for(config, node), true).empty();
}

void collect_handed_over(Config& config, const char* packet, const char* flushed) {
    if (config.mode != MODE_DYNAMIC || opt_dry_run) return;
    const char* base = std::strrchr(packet, '/');
    if (!base) return;
    std::string journal =
        std::string(packet, size_t(base - packet)) + "/." + (base + 1) + JOURNAL_SUFFIX;
    if (journal.size() > PATH_MAX_CHARS) return;
    // The journal name stands for a whole packet, also after a crash of the
    // system: the packet is on disk first. The flush of the file system that
    // made its copy in the destination durable did that when the packet is
    // on the same one. A packet that cannot be flushed is no journal: its
    // messages are still marked, as its copy is on disk.
    FileIdentity of_packet, of_flushed;
    bool durable = flushed && file_identity(packet, of_packet) == 0 &&
                   file_identity(flushed, of_flushed) == 0 && of_packet.device == of_flushed.device;
    if (!durable) {
        SysFile file;
        if (file_open(file, packet, FILE_READ, FILE_DENY_NONE, FILE_OPEN_EXISTING) != 0) return;
        durable = file_commit_bytes(file) == 0;
        file_close(file);
    }
    if (!durable || file_move(packet, journal.c_str()) != 0) return;
    // The new name is made durable by collect_commit_handed_over, with the
    // log, before the queue is updated.
    char dir[PATH_BUF_SIZE];
    path_split(dir, journal.c_str());
    if (std::find(unsynced_dirs.begin(), unsynced_dirs.end(), dir) == unsynced_dirs.end())
        unsynced_dirs.emplace_back(dir);
    journals.push_back({journal, false});
    journaled_name = packet;
}

void collect_commit_handed_over() {
    out_log_sync_with_dir(unsynced_dirs.empty() ? nullptr : unsynced_dirs.front().c_str());
    for (size_t i = 1; i < unsynced_dirs.size(); ++i)
        dir_commit(unsynced_dirs[i].c_str());
    unsynced_dirs.clear();
}

bool collect_journaled(const char* packet) {
    return !journaled_name.empty() && journaled_name == packet;
}

void collect_finish(bool all_done) {
    if (all_done && !opt_dry_run)
        for (const Journal& j : journals)
            if (file_delete(j.path.c_str()) == 0 && j.earlier)
                out_report(CLASS_DONE, "Removed sent packet %s", j.path.c_str());
    journals.clear();
    delivered.clear();
    journaled_name.clear();
}

int16_t collect_netmail(Config& config, const char* destination, const NodeAddress* node) {
    char packet_path[PATH_BUF_SIZE];
    if (path_full(packet_path, "") != 0) packet_path[0] = '\0';
    if (config.mode != MODE_DYNAMIC) return 0;
    journals.clear();
    delivered.clear();
    journaled_name.clear();
    if (node && !opt_dry_run && packet_path[0]) {
        char work[PATH_BUF_SIZE];
        std::snprintf(work, sizeof work, "%s", packet_path);
        find_journals(config, *node, work, destination);
    }

    MsgArea& area = config.netmail;
    int16_t result = 0;
    bool area_checked = false;
    bool opened_area = false;
    PacketFile* packet = nullptr;
    uint32_t would_pack = 0; // dry run: the messages the packet would hold
    bool packet_failed = false;

    // A message that is not packed keeps the files attached to it: they are
    // sent with it by a later run, not now without it, and not queued again
    // in a message of their own while it still names them.
    QueueEntry& cur = config.current;
    bool holding = false;
    MsgLocator held{};
    auto hold = [&] {
        holding = true;
        held = cur.locator;
    };

    for (int moved = list_move(config.queue, &cur, LIST_FIRST); moved == 0;
         moved = list_move(config.queue, &cur, LIST_NEXT)) {
        if (cur.kind != QK_NETMAIL) {
            if (holding && cur.kind == QK_FILE && same_locator(cur.locator, held)) {
                cur.kind = QK_NONE;
                list_replace(config.queue, &cur);
            }
            continue;
        }
        holding = false;
        if (!area_checked) {
            area_checked = true;
            if (!(area.openBits & MB_AREA_OPEN)) {
                char path[PATH_BUF_SIZE];
                std::strncpy(path, strtab_text(config.paths, area.path), PATH_MAX_CHARS);
                path[PATH_MAX_CHARS] = '\0';
                if (mb_open_area(area, path) != 0) {
                    out_report(CLASS_FATAL, "Can't access netmail area!");
                    result = -1;
                    break;
                }
                opened_area = true;
            }
            // Nothing is written to the area while the messages are
            // packed: they are read in large blocks.
            mb_read_ahead(area, 1);
        }

        MsgHandle handle;
        mb_init_msg(area, handle);
        if (mb_open_msg(handle, cur.locator) != 0 || mb_read_text(handle) != 0) {
            mb_close_msg(handle);
            list_replace(config.queue, &cur);
            hold();
            continue;
        }
        MsgHeader& h = handle.header;
        if (ascii_casecmp(h.fromName, "ARCmail") == 0 && ascii_casecmp(h.toName, "SysOp") == 0) {
            // An ARCmail announcement: the bundle travels as a file of its own.
            cur.flavour = FLAVOUR_DONE;
            mb_close_msg(handle);
            list_replace(config.queue, &cur);
            continue;
        }
        mb_read_header(handle);
        NodeAddress scratch;
        // The area is shared: a message deleted since the scan may have left
        // its number to a new one for another node, which stays unpacked.
        NodeAddress dest = h.dest;
        addr_complete(config.addresses, scratch, dest);
        if (!addr_match(cur.node, dest) || (h.attr & ATTR_SENT)) {
            mb_close_msg(handle);
            list_replace(config.queue, &cur);
            hold();
            continue;
        }
        addr_find(config.addresses, scratch, h.orig);
        addr_find(config.addresses, scratch, h.dest);
        if (h.attr & (ATTR_FILE | ATTR_FREQ | ATTR_UPDATE))
            subject_base_names(h.subject, sizeof h.subject);
        if (!delivered.empty()) {
            // Handed over already in a packet of a killed run: sent, to be
            // marked or killed, not packed again.
            std::vector<uint8_t> bytes;
            pkt_message_bytes(h, bytes);
            auto it = delivered.find(without_date(bytes.data(), bytes.size()));
            if (it != delivered.end()) {
                delivered.erase(it);
                cur.flavour = FLAVOUR_DONE;
                mb_close_msg(handle);
                list_replace(config.queue, &cur);
                continue;
            }
        }

        bool stop = false;
        if (opt_dry_run) {
            // It would be packed; no packet is made.
            cur.flavour = FLAVOUR_DONE;
            ++would_pack;
        } else if (!packet) {
            // The packet goes to the node as the scan completed its address:
            // the message's own destination may lack the zone.
            NodeAddress own;
            addr_pick_own(config.addresses, own, cur.node);
            PacketHeader ph;
            NodePassword password{};
            const bool has_password = cfg_password(config, cur.node, password);
            packet =
                pkt_create(ph, own, cur.node, packet_path, has_password ? password.text : nullptr);
            if (!packet) {
                out_report(CLASS_FAILED, "Can't create packet %s (%s)", packet_path,
                           sys_error_text(last_error));
                result = -1;
                stop = true;
            }
        }
        if (packet) {
            if (pkt_write_message(packet, h) == 0) {
                cur.flavour = FLAVOUR_DONE;
            } else {
                result = -1;
                packet_failed = true;
                stop = true;
            }
        }
        mb_close_msg(handle);
        list_replace(config.queue, &cur);
        if (stop) break;
    }

    if (area_checked) mb_read_ahead(area, 0);
    if (opened_area) mb_close_area(area);
    if (would_pack != 0)
        out_report(CLASS_PROGRESS, "Would pack %u %s into a packet", unsigned(would_pack),
                   would_pack == 1 ? "message" : "messages");
    if (!packet) return result;

    // A packet that was not written whole is not handed over. It is not
    // flushed to disk here: a name without the bytes on disk, after a crash
    // of the system, is a packet whose copy is not in the destination,
    // removed as unsent by the next run. It is flushed before it takes its
    // journal name, mostly by the flush of its copy.
    if (pkt_finish(packet, false) != 0) packet_failed = true;
    if (packet_failed)
        out_report(CLASS_FAILED, "Can't create packet %s (%s)", packet_path,
                   sys_error_text(last_error));
    FindData find;
    if (!packet_failed && file_stat(packet_path, find) == 0) {
        cur.locator = MsgLocator{};
        cur.kind = QK_PACKET;
        cur.flavour = FLAVOUR_NORMAL;
        cur.disposition = DISP_DELETE;
        cur.name = strtab_add(config.names, packet_path);
        cur.date = find.write_date;
        cur.time = find.write_time;
        cur.size = find.size;
        if (list_insert(config.queue, &cur, LIST_FRONT) == 0) return result;
    }
    // A packet that is not handed over must not leave its messages marked
    // as done: the node stops here and the area stays as it was. A packet
    // that failed took no name.
    if (!packet_failed) file_delete(packet_path);
    return -1;
}
