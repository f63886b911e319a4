#include "outbound/dyn_scan.h"

#include <cstring>
#include <string>
#include <vector>

#include "address/address.h"
#include "config/config.h"
#include "container/record_list.h"
#include "container/string_table.h"
#include "message/header.h"
#include "msgbase/msgbase.h"
#include "queue/queue.h"
#include "sys/file.h"
#include "sys/path.h"

namespace {

// The words of a subject: runs of characters other than spaces and tabs.
std::vector<std::string> subject_words(const char* subject, size_t size) {
    std::vector<std::string> words;
    std::string word;
    for (size_t i = 0; i < size && subject[i] != '\0'; ++i) {
        char c = subject[i];
        if (c == ' ' || c == '\t') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

void copy_path(char* dest, const std::string& text) {
    size_t n = text.size() < PATH_MAX_CHARS ? text.size() : PATH_MAX_CHARS;
    std::memcpy(dest, text.data(), n);
    dest[n] = '\0';
}

bool has_wildcard(const char* path) {
    const char* name = std::strrchr(path, '/');
    name = name ? name + 1 : path;
    return std::strpbrk(name, "*?") != nullptr;
}

void append(Config& config) {
    list_insert(config.queue, &config.current, LIST_END);
}

// One entry per file a subject word of a file-attach message names.
void scan_attached(Config& config, const MsgHeader& h) {
    uint16_t default_disp = DISP_NONE;
    if (h.status & MSG_TFS)
        default_disp = DISP_TRUNCATE;
    else if (h.status & MSG_KFS)
        default_disp = DISP_DELETE;

    QueueEntry& cur = config.current;
    cur.kind = QK_FILE;
    for (std::string word : subject_words(h.subject, sizeof h.subject)) {
        cur.disposition = default_disp;
        if (word[0] == '#' || word[0] == '^') {
            cur.disposition = word[0] == '#' ? DISP_TRUNCATE : DISP_DELETE;
            word.erase(0, 1);
        }
        // A bare prefix names no file; taken as the empty path it would
        // stand for the current directory.
        if (word.empty()) continue;
        cur.date = cur.time = 0;
        cur.size = QUEUE_NO_SIZE;

        char path[PATH_BUF_SIZE];
        char raw[PATH_BUF_SIZE];
        copy_path(raw, word);
        if (path_full(path, raw) != 0) {
            // Not a usable path: one entry under the word as written (with
            // the separator every written path has), whose failed copy
            // reports it.
            for (char* c = raw; *c; ++c)
                if (*c == '\\') *c = '/';
            cur.name = strtab_intern(config.names, raw);
            append(config);
            continue;
        }

        path_strip_slash(path);

        // dir: the directory the matches are in.
        FindData find;
        char dir[PATH_BUF_SIZE];
        path_split(dir, path);
        int found = file_find_first(path, FIND_DIRS, find);
        if (found != 0 && std::strcmp(path, "/") == 0) {
            // The root directory: everything in it.
            std::strcpy(dir, "/");
            found = file_find_first("/*", FIND_DIRS, find);
        } else if (found == 0 && (find.attributes & ATTR_DIRECTORY) && !has_wildcard(path)) {
            // A directory: the files in it; an empty one gives nothing. One
            // too deep to be searched gives one entry, whose failed copy
            // reports it.
            std::strcpy(dir, path);
            std::string pattern = std::string(path) + "/*";
            if (pattern.size() > PATH_MAX_CHARS) {
                cur.name = strtab_intern(config.names, path);
                append(config);
                continue;
            }
            if (file_find_first(pattern.c_str(), FIND_DIRS, find) != 0) continue;
        }
        if (found != 0) {
            // Missing: one entry, whose failed copy reports it.
            cur.name = strtab_intern(config.names, path);
            append(config);
            continue;
        }
        do {
            if (find.attributes & ATTR_DIRECTORY) continue;
            char file[PATH_BUF_SIZE];
            path_join(file, dir, find.name);
            // A name too long for a path is kept as it is, so that its
            // failed copy reports it.
            std::string joined =
                file[0] != '\0' ? std::string(file) : std::string(dir) + "/" + find.name;
            cur.name = strtab_intern(config.names, joined.c_str());
            cur.date = find.write_date;
            cur.time = find.write_time;
            cur.size = find.size;
            append(config);
        } while (file_find_next(find) == 0);
        file_find_close(find);
    }
}

// The newest write date and time of the files matching a request text, taken
// relative to the current directory. False when nothing matches.
bool newest_match(const std::string& text, uint16_t& date, uint16_t& time) {
    char path[PATH_BUF_SIZE];
    char raw[PATH_BUF_SIZE];
    copy_path(raw, text);
    if (path_full(path, raw) != 0) return false;
    FindData find;
    if (file_find_first(path, FIND_FILES, find) != 0) return false;
    date = time = 0;
    bool any = false;
    do {
        if (!any || find.write_date > date || (find.write_date == date && find.write_time > time)) {
            date = find.write_date;
            time = find.write_time;
        }
        any = true;
    } while (file_find_next(find) == 0);
    file_find_close(find);
    return any;
}

// One entry per request word of a file request or update request message.
void scan_requests(Config& config, const MsgHeader& h) {
    QueueEntry& cur = config.current;
    cur.disposition = DISP_NONE;
    cur.size = QUEUE_NO_SIZE;
    std::vector<std::string> words = subject_words(h.subject, sizeof h.subject);
    for (size_t i = 0; i < words.size(); ++i) {
        cur.kind = QK_REQUEST;
        cur.date = cur.time = 0;
        std::string text = words[i];
        std::string password;
        bool has_password = false;
        size_t comma = text.find(',');
        if (comma != std::string::npos) {
            password = text.substr(comma + 1);
            text.erase(comma);
            has_password = true;
        }
        if (text.size() > PATH_MAX_CHARS) text.resize(PATH_MAX_CHARS);

        if (h.attr & ATTR_UPDATE) {
            if (newest_match(text, cur.date, cur.time)) cur.kind = QK_UPDATE;
            size_t cut = text.find_last_of("/\\");
            if (cut != std::string::npos) text.erase(0, cut + 1);
        }
        if (!has_password && i + 1 < words.size() && words[i + 1][0] == '!') {
            password = words[i + 1].substr(1);
            has_password = true;
            ++i;
        }
        if (has_password) {
            text += " !";
            text += password;
            if (text.size() > PATH_MAX_CHARS) text.resize(PATH_MAX_CHARS);
        }
        if (text.empty()) continue;
        cur.name = strtab_intern(config.names, text.c_str());
        append(config);
    }
}

int16_t message_flavour(const MsgHeader& h) {
    if (h.status & MSG_IMM) return FLAVOUR_IMMEDIATE;
    if (h.attr & ATTR_HOLD) return FLAVOUR_HOLD;
    if (h.attr & ATTR_CRASH) return FLAVOUR_CRASH;
    if ((h.attr & ATTR_UNUSED) || (h.status & MSG_DIR)) return FLAVOUR_DIRECT;
    return FLAVOUR_NORMAL;
}

// Records one message of the area if it is for the node. handle: made for
// the area and closed, opened and closed again here; text: lent to the text;
// look: the area's first look (mb_first_look), taken once for the scan.
void scan_message(Config& config, const NodeAddress& node, const MsgLocator& loc, MsgHandle& handle,
                  MsgTextBuffer& text, MbFirstLook look) {
    // Most messages for other nodes are passed over by a look at their
    // bytes as stored, before they are opened.
    if (look && !look(config.netmail, loc, node)) return;
    if (mb_open_msg(handle, loc) != 0 || mb_read_text_lent(handle, text) != 0) {
        mb_close_msg(handle);
        return;
    }
    // A first look at the numbers of the destination passes over the
    // messages for other nodes before their control lines are read whole:
    // only a message for the node's net, node and point can be for it.
    NodeAddress first;
    hdr_peek_destination(handle.header, first);
    if (first.net != node.net || first.node != node.node || first.point != node.point) {
        mb_close_msg(handle);
        return;
    }
    mb_read_header(handle);
    const MsgHeader& h = handle.header;

    NodeAddress scratch;
    NodeAddress orig = h.orig;
    NodeAddress dest = h.dest;
    addr_complete(config.addresses, scratch, orig);
    addr_complete(config.addresses, scratch, dest);
    if (!addr_match(node, dest)) {
        mb_close_msg(handle);
        return;
    }

    QueueEntry& cur = config.current;
    cur = QueueEntry{};
    cur.orig = orig;
    cur.node = dest;
    cur.locator = loc;
    cur.flavour = message_flavour(h);
    cur.disposition = DISP_NONE;

    NodeAddress own_dest = dest;
    NodeAddress own_orig = orig;
    bool local = (h.attr & ATTR_LOCAL) != 0;
    if (addr_find(config.addresses, scratch, own_dest) >= 0 ||
        (addr_find(config.addresses, scratch, own_orig) >= 0 && !local) || (h.attr & ATTR_SENT) ||
        (h.status & MSG_LOK)) {
        cur.kind = QK_NONE;
        cur.size = 0;
        append(config);
        mb_close_msg(handle);
        return;
    }

    cur.kind = QK_NETMAIL;
    cur.disposition = (h.attr & ATTR_KILLSENT) ? DISP_DELETE : DISP_SENT;
    cur.size = QUEUE_NO_SIZE;
    append(config);

    // Files and requests are honoured only in messages written on this
    // system: a message in transit must not make us send or remove files.
    if (local) {
        if (h.attr & ATTR_FILE)
            scan_attached(config, h);
        else if (h.attr & (ATTR_FREQ | ATTR_UPDATE))
            scan_requests(config, h);
    }
    mb_close_msg(handle);
}

} // namespace

int16_t dyn_scan(Config& config, const NodeAddress& node) {
    MsgArea& area = config.netmail;
    bool was_open = (area.openBits & MB_AREA_OPEN) != 0;
    if (!was_open) {
        char path[PATH_BUF_SIZE];
        copy_path(path, strtab_text(config.paths, area.path));
        if (mb_open_area(area, path) != 0) return -5;
    }

    int16_t result = 0;
    if (mb_list_area(area) != 0) {
        // The message list (Squish, Hudson: its index) cannot be had.
        result = -3;
    } else if (list_count(area.messages) > 0) {
        uint32_t count = list_count(area.messages);
        RecordList* fresh = list_create(sizeof(QueueEntry), count);
        if (fresh) {
            list_free(config.queue);
            config.queue = fresh;
        }
        // The scan only reads: the base is read in large blocks, every
        // message through one handle, every text in one buffer.
        MsgHandle handle;
        mb_init_msg(area, handle);
        MsgTextBuffer text;
        mb_read_ahead(area, 1);
        // The area stays open through the scan: its first look is the same
        // for every message.
        const MbFirstLook look = mb_first_look(area);
        // Reading messages leaves the message list alone: each locator is
        // taken from where it lies in the list's block, found once.
        const uint8_t* block = list_at(area.messages, 0, sizeof(MsgLocator));
        for (uint32_t i = 0; i < count; ++i) {
            MsgLocator loc;
            if (block)
                std::memcpy(&loc, block + size_t{i} * sizeof loc, sizeof loc);
            else
                list_get(area.messages, i, &loc);
            scan_message(config, node, loc, handle, text, look);
        }
        mb_read_ahead(area, 0);
        mb_free_text_buffer(text);
    }

    if (!was_open) mb_close_area(area);
    return result;
}
