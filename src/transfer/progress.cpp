// Progress of a long copy on a terminal.
#include "transfer/progress.h"

#include <cinttypes>
#include <cstdio>

#include "report/report.h"
#include "sys/clock.h"

namespace {

// Turns the byte counts of a running copy into one status line that is rewritten in place.
// progress_begin must come first, as it sets the start time and forgets the old line;
// progress_step then formats and shows the text through `output`, and progress_end blanks it. The
// state is shared by all calls, so one copy can be watched at a time.
void (*output)(const char*) = out_progress;

// The copy under watch.
uint32_t started = 0;
uint32_t last_shown = 0;
size_t shown_width = 0; // 0 while no line is shown

} // namespace

std::string progress_line(uint64_t copied, uint64_t total, uint32_t elapsed_centis) {
    unsigned percent = total == 0 ? 100u : unsigned(copied >= total ? 100 : copied * 100 / total);
    uint64_t rate = elapsed_centis == 0 ? 0 : copied * 100 / elapsed_centis; // bytes a second
    bool mega = rate >= 1000000;
    // The rate in tenths of the unit, rounded down: 2345678 gives 23, shown as 2.3 MB/s; 45678
    // gives 456, shown as 45.6 kB/s.
    uint64_t tenths = rate / (mega ? 100000 : 100);
    char text[128];
    std::snprintf(text, sizeof text, "  %3u%%  %" PRIu64 " of %" PRIu64 " bytes  %" PRIu64 ".%u %s",
                  percent, copied, total, tenths / 10, unsigned(tenths % 10),
                  mega ? "MB/s" : "kB/s");
    return text;
}

void progress_begin() {
    started = sys_monotonic_centis();
    shown_width = 0;
}

void progress_step(uint64_t copied, uint64_t total) {
    uint32_t now = sys_monotonic_centis();
    // Unsigned subtraction stays right when the clock wraps past its 32-bit end once.
    uint32_t elapsed = now - started;
    if (elapsed < PROGRESS_DELAY_CENTIS) return;
    if (shown_width != 0 && now - last_shown < PROGRESS_REFRESH_CENTIS) return;
    std::string line = progress_line(copied, total, elapsed);
    // A shorter line than the one before leaves no remains of it.
    std::string shown = line;
    if (shown.size() < shown_width) shown.append(shown_width - shown.size(), ' ');
    output(shown.c_str());
    shown_width = shown.size();
    last_shown = now;
}

void progress_end() {
    if (shown_width != 0) output(std::string(shown_width, ' ').c_str());
    shown_width = 0;
}

void progress_set_output(void (*fn)(const char* text)) {
    output = fn ? fn : out_progress;
}
