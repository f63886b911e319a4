// Names in the Static outbound: how a file name is classified and how the
// names of a node's files are built. Every rule about the case of those names
// (upper case as the mailers of the original host wrote them, or lower case
// with Names Lower) lives here.
#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "container/record_list.h"
#include "container/string_table.h"
#include "outbound/outbound.h"
#include "sys/ascii.h"
#include "sys/path.h"

namespace {

// Equal without regard to the case of the letters A to Z.
bool same_word(const char* a, const char* b) {
    return ascii_casecmp(a, b) == 0;
}

// Position of the letter in letters (upper case); lower case counts too when
// any_case is set. -1 when it is not there.
int letter_index(char c, const char* letters, bool any_case) {
    for (int i = 0; letters[i]; ++i)
        if (c == letters[i] || (any_case && c == ascii_lower(letters[i]))) return i;
    return -1;
}

// Day codes of ARCmail bundles, in the order they are looked up.
const char* const DAY_CODES[] = {"SA", "SU", "MO", "TU", "WE", "TH", "FR"};

bool is_day_code(const char* ext, bool any_case) {
    if (std::strlen(ext) < 2) return false;
    for (const char* code : DAY_CODES) {
        if (ext[0] == code[0] && ext[1] == code[1]) return true;
        if (any_case && ascii_lower(ext[0]) == ascii_lower(code[0]) &&
            ascii_lower(ext[1]) == ascii_lower(code[1]))
            return true;
    }
    return false;
}

// Flavour letters of packets ("?UT") and flow files ("?LO"), by flavour.
constexpr const char* PACKET_LETTERS = "OCHDI";
constexpr const char* FLOW_LETTERS = "FCHDI";

std::string in_case(const Config& config, std::string text) {
    if (config.names_lower)
        for (char& c : text)
            c = ascii_lower(c);
    return text;
}

} // namespace

int outb_hex_name(const char* name, uint16_t& high, uint16_t& low) {
    uint32_t value = 0;
    int digits = 0;
    for (; name[digits] && name[digits] != '.'; ++digits) {
        int v = ascii_hex_value(name[digits]);
        if (v < 0 || digits >= 8) return -1;
        value = value * 16 + uint32_t(v);
    }
    if (digits != 8) return -1;
    high = uint16_t(value >> 16);
    low = uint16_t(value & 0xFFFF);
    return 0;
}

uint16_t outb_classify(std::string& name, int16_t& flavour, uint16_t& disposition, uint16_t& high,
                       uint16_t& low, bool any_case) {
    size_t dot = name.find('.');
    if (dot == std::string::npos) return 0;
    std::string ext = name.substr(dot + 1);
    name.resize(dot);

    uint16_t kind;
    if (ext.size() >= 1 && same_word(ext.c_str() + 1, "UT")) {
        int f = letter_index(ext[0], PACKET_LETTERS, any_case);
        if (f < 0) return 0;
        flavour = int16_t(f);
        disposition = DISP_DELETE;
        kind = QK_PACKET;
    } else if (ext.size() >= 1 && same_word(ext.c_str() + 1, "LO")) {
        int f = letter_index(ext[0], FLOW_LETTERS, any_case);
        if (f < 0) return 0;
        flavour = int16_t(f);
        disposition = DISP_SENT;
        kind = QK_FLOW;
    } else if (same_word(ext.c_str(), "REQ")) {
        flavour = FLAVOUR_NORMAL;
        disposition = DISP_DELETE;
        kind = QK_REQFILE;
    } else if (same_word(ext.c_str(), "PKT")) {
        return QK_PKT;
    } else if (same_word(ext.c_str(), "BSY")) {
        flavour = FLAVOUR_NORMAL;
        disposition = DISP_DELETE;
        kind = QK_BUSY;
    } else if (is_day_code(ext.c_str(), any_case)) {
        flavour = FLAVOUR_NORMAL;
        disposition = DISP_TRUNCATE;
        kind = QK_ARCMAIL;
    } else {
        return 0;
    }
    if (outb_hex_name(name.c_str(), high, low) != 0) return 0;
    return kind;
}

bool outb_is_point_dir(const char* name) {
    size_t length = std::strlen(name);
    return length > 4 && same_word(name + length - 4, ".PNT");
}

NodeAddress outb_main_address(const Config& config) {
    NodeAddress main{};
    if (list_move(config.addresses, &main, LIST_FIRST) != 0)
        main = NodeAddress{0, 0, 0, 0, NO_DOMAIN};
    return main;
}

int outb_base_name(const Config& config, const NodeAddress& node, std::string& out,
                   bool make_dirs) {
    NodeAddress main = outb_main_address(config);
    uint16_t sought = node.domain != NO_DOMAIN ? node.domain : main.domain;

    // The tree of the node's domain, else "UNKNOWN" beside the main tree (or
    // beside the first tree when no tree is the main address's).
    OutboundDir entry{NO_DOMAIN, 0}, dir{};
    bool found = false, main_found = false, first_found = false;
    OutboundDir main_entry{}, first_entry{};
    for (int how = LIST_FIRST; list_move(config.outbound, &dir, how) == 0; how = LIST_NEXT) {
        if (!first_found) first_entry = dir, first_found = true;
        if (!main_found && dir.domain == main.domain) main_entry = dir, main_found = true;
        if (dir.domain == sought) {
            entry = dir;
            found = true;
            break;
        }
    }
    std::string path;
    if (found) {
        path = strtab_text(config.paths, entry.path);
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
    } else {
        if (main_found)
            entry = main_entry;
        else if (first_found)
            entry = first_entry;
        char parent[PATH_BUF_SIZE];
        std::string base = strtab_text(config.paths, entry.path);
        while (base.size() > 1 && base.back() == '/')
            base.pop_back();
        path_split(parent, base.c_str());
        path = parent;
        if (path != "/") path += '/';
        path += in_case(config, "UNKNOWN");
    }
    char buffer[64];
    if (entry.domain != main.domain || node.zone != main.zone) {
        std::snprintf(buffer, sizeof buffer, ".%03x", unsigned(node.zone));
        path += buffer;
    }
    if (make_dirs) path_make_dirs(path.c_str());
    if (path != "/") path += '/';

    const char* hex = config.names_lower ? "%04x%04x" : "%04X%04X";
    std::snprintf(buffer, sizeof buffer, hex, unsigned(node.net), unsigned(node.node));
    path += buffer;
    if (node.point != 0) {
        path += in_case(config, ".PNT");
        if (make_dirs) path_make_dirs(path.c_str());
        std::snprintf(buffer, sizeof buffer, config.names_lower ? "/0000%04x" : "/0000%04X",
                      unsigned(node.point));
        path += buffer;
    }
    out = path;
    return 0;
}

std::string outb_flow_ext(const Config& config, int16_t flavour) {
    char letter = 'F';
    if (flavour >= FLAVOUR_CRASH && flavour <= FLAVOUR_IMMEDIATE) letter = FLOW_LETTERS[flavour];
    return in_case(config, std::string(".") + letter + "LO");
}

std::string outb_ext(const Config& config, const char* upper) {
    return in_case(config, std::string(".") + upper);
}
