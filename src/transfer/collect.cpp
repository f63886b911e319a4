#include "transfer/collect.h"

#include <cstring>
#include <string>

#include "address/address.h"
#include "config/config.h"
#include "container/record_list.h"
#include "container/string_table.h"
#include "message/header.h"
#include "message/packet.h"
#include "msgbase/msgbase.h"
#include "queue/queue.h"
#include "report/report.h"
#include "sys/ascii.h"
#include "sys/file.h"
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

} // namespace

int16_t collect_netmail(Config& config) {
    char packet_path[PATH_BUF_SIZE];
    if (path_full(packet_path, "") != 0) packet_path[0] = '\0';
    if (config.mode != MODE_DYNAMIC) return 0;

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
                result = -1;
                stop = true;
            }
        }
        if (packet) {
            if (h.attr & (ATTR_FILE | ATTR_FREQ | ATTR_UPDATE))
                subject_base_names(h.subject, sizeof h.subject);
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

    if (opened_area) mb_close_area(area);
    if (would_pack != 0)
        out_report(CLASS_PROGRESS, "Would pack %u %s into a packet", unsigned(would_pack),
                   would_pack == 1 ? "message" : "messages");
    if (!packet) return result;

    // A packet whose end did not reach the disk is not handed over.
    if (pkt_finish(packet) != 0) packet_failed = true;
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
    // as done: the node stops here and the area stays as it was.
    file_delete(packet_path);
    return -1;
}
