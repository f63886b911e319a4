// The program's entry and command line.
#include "frame/entry.h"

#include <cstring>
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

// The help (-h, --help): the usage, then every option.
const char* const OPTIONS =
    "\n"
    "  -c config      read the configuration from config (else $TOTECTL, else tote.ctl)\n"
    "  -k             drop from the queue the files that no longer exist\n"
    "  -n             dry run: report what a run would do, change nothing\n"
    "  -q             quiet: no banner, only the \"?\" and \"!\" reports on the console\n"
    "  -h, --help     show this help and end\n"
    "  -V, --version  show the version and end\n";

// What the command line gives.
struct CommandLine {
    RecordListPtr addresses; // NodeAddress records in command-line order
    char destination[PATH_BUF_SIZE] = {};
    const char* config_name = nullptr;
};

// Says why an argument is refused (before the usage).
void refuse(const char* format, const char* arg) {
    out_colour(COLOUR_ALERT);
    out_printf(format, arg);
}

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

// What the first pass over the arguments finds: the options that act
// before the banner.
enum class EarlyAction { RUN, HELP, VERSION };

struct EarlyOptions {
    EarlyAction action = EarlyAction::RUN;
    bool quiet = false;
};

// Looks for -h/--help, -V/--version and -q before anything is shown, passing
// over the argument that -c takes. The first of help or version wins.
EarlyOptions read_early_options(int argc, char** argv) {
    EarlyOptions early;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-') continue;
        if (std::strcmp(arg, "--help") == 0) {
            early.action = EarlyAction::HELP;
            return early;
        }
        if (std::strcmp(arg, "--version") == 0) {
            early.action = EarlyAction::VERSION;
            return early;
        }
        if (arg[1] == '-') continue;
        char letter = ascii_lower(arg[1]);
        if (letter == 'c' && arg[2] == '\0') {
            ++i;
        } else if (letter == 'h') {
            early.action = EarlyAction::HELP;
            return early;
        } else if (letter == 'v') {
            early.action = EarlyAction::VERSION;
            return early;
        } else if (letter == 'q') {
            early.quiet = true;
        }
    }
    return early;
}

// Reads the arguments into line. false when the usage is to be shown.
bool read_arguments(int argc, char** argv, CommandLine& line) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] == '-') {
            // Only the letter after "-" counts; "-" alone is passed over.
            char letter = arg[1] == '-' ? '\0' : ascii_lower(arg[1]);
            if (arg[1] == '\0') continue;
            if (letter == 'c') {
                if (arg[2] != '\0')
                    line.config_name = arg + 2;
                else if (i + 1 < argc)
                    line.config_name = argv[++i];
            } else if (letter == 'k') {
                opt_drop_missing = true;
            } else if (letter == 'n') {
                opt_dry_run = true;
            } else if (letter != 'q') {
                refuse("Unknown option %s\n", arg);
                return false;
            }
        } else if (arg[0] == '.' || (arg[0] >= '0' && arg[0] <= '9')) {
            NodeAddress addr{};
            if (!addr_is_whole(arg) || addr_parse(arg, addr) != 0) {
                refuse("Invalid address %s\n", arg);
                return false;
            }
            if (!line.addresses) line.addresses.reset(list_create(sizeof(NodeAddress), 5));
            list_insert(line.addresses.get(), &addr, LIST_END);
        } else if (!read_destination(arg, line)) {
            return false;
        }
    }
    return line.destination[0] != '\0' && list_count(line.addresses.get()) > 0;
}

// An address given without a zone takes the zone of the first own address of
// its domain (of any domain when it has none), as FidoNet tools read such
// addresses. The list's cursor is moved.
void complete_zones(RecordList* addresses, RecordList* own) {
    NodeAddress addr{};
    for (int how = LIST_FIRST; list_move(addresses, &addr, how) == 0; how = LIST_NEXT) {
        if (addr.zone != 0) continue;
        NodeAddress mine{};
        for (int at = LIST_FIRST; list_move(own, &mine, at) == 0; at = LIST_NEXT) {
            if (addr.domain != NO_DOMAIN && mine.domain != addr.domain) continue;
            addr.zone = mine.zone;
            list_replace(addresses, &addr);
            break;
        }
    }
}

// Frees the configuration when the entry returns.
struct ConfigGuard {
    Config& config;
    // The end of the run, however it ends: what was logged goes to the disk.
    ~ConfigGuard() {
        out_log_sync();
        cfg_free(config);
    }
};

} // namespace

int tote_main(int argc, char** argv) {
    out_init();
    EarlyOptions early = read_early_options(argc, argv);
    if (early.action == EarlyAction::HELP) {
        out_text(USAGE);
        out_text(OPTIONS);
        return 0;
    }
    if (early.action == EarlyAction::VERSION) {
        out_printf("%s %s\n", TOTE_NAME, TOTE_VERSION_NUMBER);
        return 0;
    }
    tz_init();
    out_set_quiet(early.quiet);
    if (!early.quiet) {
        out_colour(COLOUR_BRIGHT);
        out_text(banner().c_str());
    }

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
    // A dry run leaves the log alone: it is neither written nor created.
    if (opt_dry_run) log_path.clear();
    complete_zones(line.addresses.get(), config.addresses);

    out_colour(COLOUR_NORMAL);
    return run_nodes(config, line.destination, line.addresses.get());
}
