// Console and log output.
#include "report/report.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "message/date.h"
#include "message/version.h"
#include "sys/ascii.h"
#include "sys/clock.h"
#include "sys/error.h"
#include "sys/file.h"
#include "sys/host.h"

std::string log_path;

namespace {

// Exit status when the log cannot be opened.
constexpr int LOG_FAILURE_STATUS = 249;

// Console state.
uint16_t current_colour = COLOUR_NORMAL;
bool colour_enabled = false;
bool console_is_terminal = false;
uint32_t failure_reports = 0;
bool console_quiet = false;

// Log state: the open log and the day of the last header of this run.
SysFile log_file;
bool log_unsynced = false; // bytes went to the log since its last flush to disk
bool header_written = false;
int32_t header_day = 0;

// ANSI SGR sequence that starts a colour index; output in any colour other
// than the normal one is followed by the reset sequence.
const char* colour_start(uint16_t index) {
    switch (index) {
    case COLOUR_BRIGHT:
        return "\x1b[1m";
    case COLOUR_ALERT:
        return "\x1b[1;31m";
    default:
        return "";
    }
}
const char* const COLOUR_RESET = "\x1b[0m";

// printf into a std::string.
std::string vformat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string s = vformat(format, args);
    va_end(args);
    return s;
}

// The day header line of a day number.
std::string day_header_text(int32_t day) {
    CalDate date{};
    day_to_date(day, date);
    const char* month = date.month >= 1 && date.month <= 12 ? MonthNames[date.month] : "";
    return format_text("\n----------  %-3s %02d %-3s %02d%s%s%s%s\n", DayNames[weekday(day)],
                       date.day, month, date.year % 100, *TOTE_NAME ? ", " : "", TOTE_NAME,
                       *TOTE_VERSION ? " " : "", TOTE_VERSION);
}

// Room for a report line: the text (at most REPORT_TEXT_MAX bytes) and what
// the console or the log puts around it.
constexpr size_t REPORT_TEXT_MAX = 511;
constexpr size_t LINE_ROOM = REPORT_TEXT_MAX + 16;

// One log line, "%c %2d:%02d:%02d  %s\n", of the text's `length` bytes into
// out, which holds length + 16 bytes; the bytes written.
size_t log_line_into(char* out, char cls, const SysDateTime& now, const char* text, size_t length) {
    char* p = out;
    *p++ = cls ? cls : ' ';
    *p++ = ' ';
    if (now.hour < 10) *p++ = ' ';
    p = ascii_put_decimal(p, now.hour);
    *p++ = ':';
    p = ascii_put_decimal(p, now.minute, 2);
    *p++ = ':';
    p = ascii_put_decimal(p, now.second, 2);
    *p++ = ' ';
    *p++ = ' ';
    std::memcpy(p, text, length);
    p += length;
    *p++ = '\n';
    return static_cast<size_t>(p - out);
}

// Writes text to the console in the current colour.
void console_write(const char* text, size_t length) {
    if (length == 0) return;
    const char* start = colour_enabled ? colour_start(current_colour) : "";
    if (*start) {
        std::string s = start;
        s.append(text, length);
        s += COLOUR_RESET;
        sys_stdout_write(s.data(), s.size());
    } else {
        sys_stdout_write(text, length);
    }
}

// log_write of a text of `length` bytes.
int log_text(char cls, const char* text, size_t length);

void stderr_text(const std::string& s) {
    sys_stderr_write(s.data(), s.size());
}

// Opens the log, creating it when missing. On failure the header and line
// go to standard error with the reason, and the program ends.
void log_open(const std::string& header, const char* line, size_t lineLength) {
    if (file_open(log_file, log_path.c_str(), FILE_READ_WRITE, FILE_DENY_WRITE,
                  FILE_OPEN_OR_CREATE) == 0) {
        log_unsynced = true;
        // Lines only ever go to the end, where the host puts them without
        // being told (a file that cannot append is moved to its end per line).
        file_set_appending(log_file);
        return;
    }
    uint16_t code = last_error;
    FindData find;
    bool existed = file_stat(log_path.c_str(), find) == 0;
    stderr_text(header);
    sys_stderr_write(line, lineLength);
    stderr_text(format_text("! Can't %s log file (error %u: %s)\n", existed ? "open" : "create",
                            static_cast<unsigned>(code), sys_error_text(code)));
    std::exit(LOG_FAILURE_STATUS);
}

} // namespace

void out_init() {
    sys_console_init();
    current_colour = COLOUR_NORMAL;
    const char* term = sys_getenv("TERM");
    console_is_terminal = sys_stdout_is_terminal();
    colour_enabled = console_is_terminal && !(term && std::strcmp(term, "dumb") == 0) &&
                     sys_getenv("NO_COLOR") == nullptr;
}

uint16_t out_colour(uint16_t index) {
    uint16_t previous = current_colour;
    current_colour = index;
    return previous;
}

void out_text(const char* text) {
    console_write(text, std::strlen(text));
}

int out_printf(const char* format, ...) {
    char buffer[2048];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return 0;
    out_text(buffer);
    return n < static_cast<int>(sizeof buffer) ? n : static_cast<int>(sizeof buffer) - 1;
}

namespace {

// Room before a report's text for what the console puts before it, so that
// the console line is made around the text in place.
constexpr size_t LEAD = 3;

// Reports the text of `length` bytes at line + LEAD (line has room for
// LEAD + REPORT_TEXT_MAX + 2 bytes).
int report_line(char cls, char* line, size_t length) {
    char* text = line + LEAD;
    bool failure = cls == CLASS_FATAL || cls == CLASS_FAILED;
    if (failure) ++failure_reports;
    uint16_t previous = out_colour(failure ? COLOUR_ALERT : COLOUR_NORMAL);
    // The CR brings a terminal's cursor back to the start of its line (over a
    // progress line); in a file or a pipe each line starts with its class.
    if (failure || !console_quiet) {
        char* start = text - 2;
        start[0] = cls ? cls : ' ';
        start[1] = ' ';
        if (console_is_terminal) *--start = '\r';
        text[length] = '\n';
        console_write(start, static_cast<size_t>(text + length + 1 - start));
        text[length] = '\0';
    }
    if (cls != CLASS_NONE) log_text(cls, text, length);
    out_colour(previous);
    return static_cast<int>(length);
}

} // namespace

int out_report(char cls, const char* format, ...) {
    // The text is formatted once.
    char line[LEAD + REPORT_TEXT_MAX + 2];
    char* text = line + LEAD;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, REPORT_TEXT_MAX + 1, format, args);
    va_end(args);
    if (n < 0) text[0] = '\0';
    // Up to the first NUL, as a string.
    return report_line(cls, line, n < 0 ? 0 : std::strlen(text));
}

int out_report_text(char cls, const char* text) {
    char line[LEAD + REPORT_TEXT_MAX + 2];
    const size_t length = strnlen(text, REPORT_TEXT_MAX);
    std::memcpy(line + LEAD, text, length);
    line[LEAD + length] = '\0';
    return report_line(cls, line, length);
}

void out_progress(const char* text) {
    if (!console_is_terminal || console_quiet) return;
    std::string line = "\r";
    line += text;
    sys_stdout_write(line.data(), line.size());
}

void out_set_quiet(bool quiet) {
    console_quiet = quiet;
}

uint32_t out_failure_count() {
    return failure_reports;
}

int log_write(char cls, const char* text) {
    return log_text(cls, text, std::strlen(text));
}

namespace {

int log_text(char cls, const char* text, size_t length) {
    if (log_path.empty()) return 0;
    // Day and time from one reading of the clock, so that a line logged as
    // midnight passes carries the date of its own header.
    SysDateTime now{};
    sys_local_now(now);
    CalDate date{now.day, now.month, now.year};
    int32_t day = date_to_day(date);
    bool header_due = !header_written || day != header_day;
    // A report's line on the stack; a longer text's in a block of its own.
    char room[LINE_ROOM];
    std::string big;
    char* line = room;
    if (length > REPORT_TEXT_MAX) {
        big.resize(length + LINE_ROOM);
        line = big.data();
    }
    const size_t size = log_line_into(line, cls, now, text, length);
    if (!log_file.is_open())
        log_open(header_due ? day_header_text(day) : std::string(), line, size);
    if (header_due) {
        header_written = true;
        header_day = day;
        log_day_header(day);
    }
    // Written at once, so the line survives the program being killed; made
    // durable with the node's other changes by out_log_sync.
    log_unsynced = true;
    if (file_append(log_file, line, static_cast<uint32_t>(size)) != 0) return 0;
    return static_cast<int>(size);
}

} // namespace

void log_day_header(int32_t day) {
    if (!log_file.is_open()) return;
    std::string header = day_header_text(day);
    log_unsynced = true;
    file_append(log_file, header.data(), static_cast<uint32_t>(header.size()));
}

void out_log_sync() {
    out_log_sync_with_dir(nullptr);
}

void out_log_sync_with_dir(const char* dir) {
    // The console shows what the log holds by now.
    sys_stdout_flush();
    // A flush with nothing written since the last one has nothing to add.
    if (log_file.is_open() && log_unsynced) {
        if ((dir ? dir_commit_with_file(dir, log_file) : file_commit(log_file)) == 0)
            log_unsynced = false;
    } else if (dir) {
        dir_commit(dir);
    }
}

void log_close() {
    file_close(log_file);
    header_written = false;
    header_day = 0;
}
