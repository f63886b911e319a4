// The configuration file reader.
#include "config/config.h"

#include <cstring>
#include <string>

#include "address/address.h"
#include "container/record_list.h"
#include "container/string_table.h"
#include "report/report.h"
#include "sys/ascii.h"
#include "sys/error.h"
#include "sys/file.h"
#include "sys/host.h"
#include "sys/path.h"

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Whether `text` equals `word` without regard to the case of A to Z.
bool same_word(const char* text, const char* word) {
    return ascii_casecmp(text, word) == 0;
}

// Whether `text` begins with `word` without regard to case.
bool begins_with(const char* text, const char* word) {
    return ascii_ncasecmp(text, word, std::strlen(word)) == 0;
}

// Reads one physical line (or a piece of size - 1 characters) into buffer and
// leaves the file just after it, its line end (CR, LF or CR LF) included.
// The length read, -1 at the end of the file.
int read_piece(SysFile& file, char* buffer, int size) {
    int64_t start = file_tell(file);
    if (start < 0 || size < 2) return -1;
    int32_t got = file_read(file, buffer, static_cast<uint32_t>(size - 1));
    if (got <= 0) return -1;
    int end = got;      // characters of the piece
    int consumed = got; // bytes taken from the file
    bool line_end = false;
    for (int i = 0; i < got && !line_end; ++i) {
        if (buffer[i] != '\n' && buffer[i] != '\r') continue;
        line_end = true;
        end = consumed = i + 1;
        if (buffer[i] == '\r') {
            char next;
            if (i + 1 < got) {
                if (buffer[i + 1] == '\n') consumed = i + 2;
            } else if (file_read(file, &next, 1) == 1 && next == '\n') {
                consumed = i + 2;
            }
        }
    }
    if (!line_end && got == size - 1) {
        // A full piece: a line end right after it belongs to this line.
        char next[2];
        int32_t more = file_read(file, next, 2);
        if (more >= 1 && next[0] == '\n')
            consumed = got + 1;
        else if (more >= 1 && next[0] == '\r')
            consumed = got + (more == 2 && next[1] == '\n' ? 2 : 1);
    }
    file_seek(file, start + consumed, FILE_SEEK_SET);
    buffer[end] = '\0';
    return end;
}

// Removes comments: ";" ends the text unless written "\;", which stands for
// a ";" (the backslash is dropped). A ";" after two backslashes ends it.
void cut_comment(char* text) {
    char* p = text;
    while ((p = std::strchr(p, ';')) != nullptr) {
        bool escaped = p > text && p[-1] == '\\' && !(p - 1 > text && p[-2] == '\\');
        if (!escaped) {
            *p = '\0';
            return;
        }
        std::memmove(p - 1, p, std::strlen(p) + 1);
        // p - 1 now holds the ";"; go on after it.
    }
}

// Keywords of the configuration file, in the order they are looked up.
enum Keyword {
    KW_ADDRESS,
    KW_MODE,
    KW_OUTPATH,
    KW_LOG,
    KW_NAMES,
    KW_BOARD,
    KW_PASSWORD,
    KW_LOCKPATH,
    KW_NONE
};

struct KeywordRow {
    const char* word;
    Keyword keyword;
};

const KeywordRow keyword_table[] = {
    {"Address", KW_ADDRESS},   {"Mode", KW_MODE},         {"Outpath", KW_OUTPATH},
    {"Log", KW_LOG},           {"Names", KW_NAMES},       {"Board", KW_BOARD},
    {"Password", KW_PASSWORD}, {"Lockpath", KW_LOCKPATH},
};

// Boards of a Hudson base.
constexpr unsigned BOARD_FIRST = 1;
constexpr unsigned BOARD_LAST = 200;

// Message base formats of the netmail area (Dynamic model).
struct AreaRow {
    const char* word;
    uint8_t type;
};

const AreaRow area_table[] = {
    {"Msg", AREA_MSG},
    {"Squish", AREA_SQUISH},
    {"Hudson", AREA_HUDSON},
};

Keyword find_keyword(const char* word) {
    for (const KeywordRow& row : keyword_table)
        if (same_word(word, row.word)) return row.keyword;
    return KW_NONE;
}

// TASK: the number formed by the leading digits of the value, else -1.
int16_t read_task() {
    const char* value = sys_getenv("TASK");
    if (value == nullptr || *value < '0' || *value > '9') return -1;
    uint16_t task = 0;
    for (; *value >= '0' && *value <= '9'; ++value)
        task = static_cast<uint16_t>(task * 10 + (*value - '0'));
    return static_cast<int16_t>(task);
}

// Backslashes of a path as written become the host's separator.
void host_separators(char* path) {
    for (; *path; ++path)
        if (*path == '\\') *path = '/';
}

// The absolute form of `value`, or the value as written (with the host's
// separators) when it cannot be made absolute.
void full_or_as_written(char* out, const char* value) {
    if (path_full(out, value) != 0) {
        std::strncpy(out, value, PATH_BUF_SIZE - 1);
        out[PATH_BUF_SIZE - 1] = '\0';
        host_separators(out);
    }
}

// Handles one line "keyword value". CFG_OK, CFG_BAD_KEYWORD or CFG_BAD_SYNTAX.
int read_line(Config& config, char* line) {
    char* value = line;
    while (*value && !is_blank(*value))
        ++value;
    if (*value) *value++ = '\0';
    while (is_blank(*value))
        ++value;

    switch (find_keyword(line)) {
    case KW_NONE:
        return CFG_BAD_KEYWORD;
    case KW_ADDRESS: {
        NodeAddress addr{};
        if (*value == '\0' || addr_parse(value, addr) != 0 || addr.net == 0) return CFG_BAD_SYNTAX;
        list_insert(config.addresses, &addr, LIST_END);
        return CFG_OK;
    }
    case KW_MODE:
        if (begins_with(value, "Static"))
            config.mode = MODE_STATIC;
        else if (begins_with(value, "Dynamic"))
            config.mode = MODE_DYNAMIC;
        else
            return CFG_BAD_SYNTAX;
        return CFG_OK;
    case KW_OUTPATH: {
        char* rest = value;
        while (*rest && !is_blank(*rest))
            ++rest;
        if (*rest == '\0') return CFG_BAD_SYNTAX;
        *rest++ = '\0';
        while (is_blank(*rest))
            ++rest;
        if (config.mode == MODE_DYNAMIC) {
            for (const AreaRow& row : area_table) {
                if (same_word(value, row.word)) {
                    config.netmail.kind = row.type;
                    config.netmail.path = strtab_intern(config.paths, rest);
                    return CFG_OK;
                }
            }
            return CFG_BAD_SYNTAX;
        }
        if (config.mode == MODE_STATIC) {
            OutboundDir dir{};
            dir.domain = domain_lookup(value);
            char full[PATH_BUF_SIZE];
            full_or_as_written(full, rest);
            dir.path = strtab_intern(config.paths, full);
            list_insert(config.outbound, &dir, LIST_END);
            return CFG_OK;
        }
        return CFG_BAD_SYNTAX;
    }
    case KW_LOG: {
        if (*value == '\0') return CFG_BAD_SYNTAX;
        char full[PATH_BUF_SIZE];
        full_or_as_written(full, value);
        log_path = full;
        return CFG_OK;
    }
    case KW_LOCKPATH: {
        // The directory of the Dynamic model's busy flags.
        if (*value == '\0') return CFG_BAD_SYNTAX;
        char full[PATH_BUF_SIZE];
        full_or_as_written(full, value);
        config.lock_path = strtab_intern(config.paths, full);
        return CFG_OK;
    }
    case KW_PASSWORD: {
        // Password ADDRESS TEXT: the packet password of a node.
        char* text = value;
        while (*text && !is_blank(*text))
            ++text;
        if (*text == '\0') return CFG_BAD_SYNTAX;
        *text++ = '\0';
        while (is_blank(*text))
            ++text;
        NodePassword entry{};
        size_t length = std::strlen(text);
        if (!addr_is_whole(value) || addr_parse(value, entry.node) != 0 || length == 0 ||
            length > sizeof entry.text || std::strchr(text, ' ') != nullptr)
            return CFG_BAD_SYNTAX;
        std::memcpy(entry.text, text, length);
        list_insert(config.passwords, &entry, LIST_END);
        return CFG_OK;
    }
    case KW_NAMES:
        if (same_word(value, "Upper"))
            config.names_lower = false;
        else if (same_word(value, "Lower"))
            config.names_lower = true;
        else
            return CFG_BAD_SYNTAX;
        return CFG_OK;
    case KW_BOARD: {
        // Decimal digits only, 1 to 200.
        unsigned board = 0;
        const char* p = value;
        for (; *p >= '0' && *p <= '9' && board <= BOARD_LAST; ++p)
            board = board * 10 + static_cast<unsigned>(*p - '0');
        if (p == value || *p != '\0' || board < BOARD_FIRST || board > BOARD_LAST)
            return CFG_BAD_SYNTAX;
        config.netmail.board = static_cast<uint8_t>(board);
        return CFG_OK;
    }
    }
    return CFG_BAD_KEYWORD;
}

// Largest configuration file read: a configuration is a few lines of text.
constexpr uint32_t CFG_FILE_MAX = 1024 * 1024;

// Whether the open file can be a configuration: a regular file of at most
// CFG_FILE_MAX bytes without a NUL byte (a device or pipe may never end, and
// a NUL would cut its line short unseen). Leaves the file at its start. On
// false, last_error says why: SYS_ERR_INVALID_FORMAT, or the reason a read
// failed.
bool is_text_file(SysFile& file) {
    int regular = file_is_regular(file);
    if (regular != 1) {
        if (regular == 0) last_error = SYS_ERR_INVALID_FORMAT;
        return false;
    }
    // The bytes are counted as read, not taken from the size the host
    // reports, which is not always what a read gives.
    char buffer[4096];
    uint32_t total = 0;
    for (;;) {
        int32_t got = file_read(file, buffer, sizeof buffer);
        if (got < 0) return false;
        if (got == 0) break;
        total += static_cast<uint32_t>(got);
        if (total > CFG_FILE_MAX ||
            std::memchr(buffer, '\0', static_cast<size_t>(got)) != nullptr) {
            last_error = SYS_ERR_INVALID_FORMAT;
            return false;
        }
    }
    return file_seek(file, 0, FILE_SEEK_SET) == 0;
}

} // namespace

void cfg_init(Config& config) {
    config = Config{};
    config.addresses = list_create(sizeof(NodeAddress), 10);
    config.outbound = list_create(sizeof(OutboundDir), 5);
    config.paths = strtab_create(512);
    config.queue = list_create(sizeof(QueueEntry), 20);
    config.names = strtab_create(128);
    config.passwords = list_create(sizeof(NodePassword), 4);
    config.mode = MODE_UNSET;
    config.task = -1;
    config.netmail.kind = AREA_MSG;
    config.netmail.kindFlags = MB_KIND_FLAGS;
    config.netmail.areaTag = strtab_add(config.paths, "NETMAIL");
    config.netmail.secondTag = config.netmail.areaTag;
    config.netmail.path = -1;
}

void cfg_free(Config& config) {
    if (config.netmail.openBits & MB_AREA_OPEN) mb_close_area(config.netmail);
    list_free(config.addresses);
    list_free(config.outbound);
    list_free(config.queue);
    list_free(config.passwords);
    config.passwords = nullptr;
    strtab_free(config.paths);
    strtab_free(config.names);
    config.addresses = config.outbound = config.queue = nullptr;
    config.paths = config.names = nullptr;
}

bool cfg_password(const Config& config, const NodeAddress& node, NodePassword& found) {
    for (int how = LIST_FIRST; list_move(config.passwords, &found, how) == 0; how = LIST_NEXT)
        if (addr_match(found.node, node)) return true;
    return false;
}

int cfg_read(Config& config, const char* name) {
    cfg_init(config);
    config.task = read_task();
    out_colour(COLOUR_ALERT);

    // The name is used as given, relative or not, but with the host's separators.
    std::string host_name(name);
    host_separators(host_name.data());
    SysFile file;
    if (file_open(file, host_name.c_str(), FILE_READ, FILE_DENY_NONE, FILE_OPEN_EXISTING) != 0) {
        out_printf("Ctl file '%s' - %s\n", name, sys_error_text(last_error));
        return CFG_NO_FILE;
    }
    if (!is_text_file(file)) {
        out_printf("Ctl file '%s' - %s\n", name, sys_error_text(last_error));
        return CFG_NO_FILE;
    }

    char line[256];
    uint16_t counter = 0;
    while (line_read(file, line, 255, counter) >= 0) {
        int result = read_line(config, line);
        if (result == CFG_BAD_KEYWORD) {
            out_printf("Ctl file error (%u): '%s'\n", counter, line);
            return result;
        }
        if (result == CFG_BAD_SYNTAX) {
            out_printf("Ctl file error (%u), invalid syntax\n", counter);
            return result;
        }
    }
    file_close(file);

    if (config.mode == MODE_UNSET) {
        out_text("Error - no mailer format specified\n");
        return CFG_INCOMPLETE;
    }
    if ((config.mode == MODE_STATIC && list_count(config.outbound) == 0) ||
        (config.mode == MODE_DYNAMIC && config.netmail.path == -1)) {
        out_text("Outbound/netmail directory not specified\n");
        return CFG_INCOMPLETE;
    }
    if (list_count(config.addresses) == 0) {
        out_text("No node addresses specified\n");
        return CFG_INCOMPLETE;
    }
    return CFG_OK;
}

int line_read(SysFile& file, char* buffer, int size, uint16_t& counter) {
    for (;;) {
        int length = read_piece(file, buffer, size);
        if (length < 0) return -1;
        if (char* z = static_cast<char*>(std::memchr(buffer, 0x1A, static_cast<size_t>(length)))) {
            *z = '\0';
            if (z == buffer) return -1;
        }
        ++counter;
        buffer[std::strcspn(buffer, "\r\n")] = '\0';
        cut_comment(buffer);
        size_t end = std::strlen(buffer);
        while (end > 0 && is_blank(buffer[end - 1]))
            --end;
        buffer[end] = '\0';
        size_t start = 0;
        while (is_blank(buffer[start]))
            ++start;
        if (buffer[start] == '\0') continue;
        std::memmove(buffer, buffer + start, end - start + 1);
        for (char* p = buffer; *p; ++p)
            if (*p == '\t') *p = ' ';
        return static_cast<int>(end - start);
    }
}
