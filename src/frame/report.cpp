// Console and log output.
#include "frame/report.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::string log_path;

namespace {

// Console state.
uint16_t current_colour = COLOUR_NORMAL;
bool colour_enabled = false;

// ANSI SGR sequence of a colour index.
const char* colour_sequence(uint16_t index) {
    switch (index) {
        case COLOUR_BRIGHT: return "\x1b[0;1m";
        case COLOUR_ALERT: return "\x1b[0;1;31m";
        default: return "\x1b[0m";
    }
}

void console_write(const char* text, size_t length) {
    std::fwrite(text, 1, length, stdout);
    // Flushed at once, so text without a line end shows up before the next output.
    std::fflush(stdout);
}

}  // namespace

void out_init() {
    colour_enabled = false;
    current_colour = COLOUR_NORMAL;
}

// The old colour comes back so that a caller can restore it afterwards, as out_report does.
uint16_t out_colour(uint16_t index) {
    uint16_t previous = current_colour;
    current_colour = index;
    return previous;
}

void out_text(const char* text) {
    size_t length = std::strlen(text);
    if (length == 0) return;
    if (colour_enabled && current_colour != COLOUR_NORMAL) {
        std::string s = colour_sequence(current_colour);
        s.append(text, length);
        s += colour_sequence(COLOUR_NORMAL);
        console_write(s.data(), s.size());
    } else {
        console_write(text, length);
    }
}

int out_printf(const char* format, ...) {
    char buffer[2048];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return 0;
    out_text(buffer);
    // vsnprintf gives the length the whole text would have had, so a cut text counts as what
    // fitted: 3000 characters return 2047.
    return n < static_cast<int>(sizeof buffer) ? n : static_cast<int>(sizeof buffer) - 1;
}

int out_report(char cls, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // After a failed format the text is emptied, so the line still goes out with its class and
    // strlen below has a terminated string.
    if (n < 0) text[0] = '\0';
    uint16_t previous = out_colour(cls == CLASS_FATAL || cls == CLASS_FAILED ? COLOUR_ALERT
                                                                             : COLOUR_NORMAL);
    // The CR puts the line over whatever stands on the current console line. A zero class becomes
    // a space, since a NUL in the buffer would end the text for out_text right after the CR.
    out_printf("\r%c %s\n", cls ? cls : ' ', text);
    if (cls != CLASS_NONE) log_write(cls, text);
    out_colour(previous);
    return static_cast<int>(std::strlen(text));
}

int log_write(char, const char*) {
    return 0;
}

void log_day_header(int32_t) {}

void log_close() {}
