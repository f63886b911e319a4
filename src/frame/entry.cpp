// The program's entry and command line.
#include "frame/entry.h"

#include <string>

#include "address/address.h"
#include "config/config.h"
#include "container/record_list.h"
#include "frame/driver.h"
#include "message/date.h"
#include "message/version.h"
#include "report/report.h"
#include "sys/ascii.h"
#include "sys/host.h"
#include "sys/path.h"
#include "transfer/transfer.h"

namespace {

// Exit statuses of the entry.
constexpr int STATUS_USAGE = 1;
constexpr int STATUS_CONFIG = 2;

// The banner: name and version, then the copyright and a blank line.
std::string banner() {
    return std::string(TOTE_NAME) + "; Version " + TOTE_VERSION +
           "\n"
           "Copyright (c) 2026 The Tote developers\n"
           "\n";
}

const char* const USAGE =
    "Usage:  Tote [-c config] z:n/n.p@dom [z:n.n.p@dom ...] destdir\n"
    "Moves all mail/attaches for the given addresses to a nominated directory.\n";

// What the command line gives.
struct CommandLine {
    RecordListPtr addresses; // NodeAddress records in command-line order
    char destination[PATH_BUF_SIZE] = {};
    const char* config_name = nullptr;
};

// Says why a destination argument is refused (before the usage).
void invalid_destination(const char* arg, const char* reason) {
    out_colour(COLOUR_ALERT);
    out_printf("Invalid destination %s: %s\n", arg, reason);
}

// Takes the destination argument into line. false, having said why, when it
// is a second destination or cannot serve as the destination directory.
bool read_destination(const char* arg, CommandLine& line) {
    if (line.destination[0] != '\0') {
        invalid_destination(arg, "only one destination can be given");
        return false;
    }
    switch (path_full_why(line.destination, arg)) {
    case 0:
        break;
    case PATH_TOO_LONG:
        invalid_destination(arg, "path too long");
        return false;
    default:
        invalid_destination(arg, "above the root directory");
        return false;
    }
    switch (path_dir_usable(line.destination)) {
    case DIR_NOT_A_DIRECTORY:
        invalid_destination(arg, "not a directory");
        return false;
    case DIR_CANNOT_CREATE:
        invalid_destination(arg, "cannot be created");
        return false;
    default:
        return true;
    }
}

// Reads the arguments into line. false when the usage is to be shown.
bool read_arguments(int argc, char** argv, CommandLine& line) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] == '-') {
            char letter = ascii_lower(arg[1]);
            if (letter == 'c') {
                if (arg[2] != '\0')
                    line.config_name = arg + 2;
                else if (i + 1 < argc)
                    line.config_name = argv[++i];
            } else if (letter == 'k') {
                opt_drop_missing = true;
            }
        } else if (arg[0] == '.' || (arg[0] >= '0' && arg[0] <= '9')) {
            NodeAddress addr{};
            if (addr_parse(arg, addr) != 0) return false;
            if (!line.addresses) line.addresses.reset(list_create(sizeof(NodeAddress), 5));
            list_insert(line.addresses.get(), &addr, LIST_END);
        } else if (!read_destination(arg, line)) {
            return false;
        }
    }
    return line.destination[0] != '\0' && list_count(line.addresses.get()) > 0;
}

// Frees the configuration when the entry returns.
struct ConfigGuard {
    Config& config;
    ~ConfigGuard() { cfg_free(config); }
};

} // namespace

int tote_main(int argc, char** argv) {
    out_init();
    tz_init();
    out_colour(COLOUR_BRIGHT);
    out_text(banner().c_str());

    CommandLine line;
    Config config{};
    ConfigGuard guard{config};
    if (!read_arguments(argc, argv, line)) {
        out_colour(COLOUR_NORMAL);
        out_text(USAGE);
        return STATUS_USAGE;
    }

    const char* name = line.config_name;
    if (name == nullptr) {
        const char* env = sys_getenv("TOTECTL");
        name = env != nullptr && *env != '\0' ? env : "tote.ctl";
    }
    if (cfg_read(config, name) != CFG_OK) return STATUS_CONFIG;

    out_colour(COLOUR_NORMAL);
    return run_nodes(config, line.destination, line.addresses.get());
}
