// Console and log output: colour selection, text output, the report routine
// every step reports through, and the log file with its day headers.
#pragma once

#include <cstdint>
#include <string>

// Colour indexes of the console.
constexpr uint16_t COLOUR_NORMAL = 0; // the terminal's default
constexpr uint16_t COLOUR_BRIGHT = 1; // bold
constexpr uint16_t COLOUR_ALERT = 3;  // bright red

// Report classes: the character that heads a reported line. CLASS_NONE lines
// are shown on the console only.
constexpr char CLASS_NONE = 0;
constexpr char CLASS_FATAL = '!';  // stops the node's processing
constexpr char CLASS_FAILED = '?'; // one item failed, or a node skipped
constexpr char CLASS_PROGRESS = '-';
constexpr char CLASS_DONE = '>';
constexpr char CLASS_DROPPED = '#';

// Absolute path of the log file; empty when nothing is logged.
extern std::string log_path;

// Looks at the console (whether colours can be shown). Called once at start.
void out_init();

// Selects the colour of later console output. Returns the previous index.
uint16_t out_colour(uint16_t index);

// Writes text to the console in the current colour.
void out_text(const char* text);

// Formats (printf conventions, at most 2047 characters) and writes with
// out_text. Returns the number of characters.
int out_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Reports one event: the text (cut at 511 characters) is shown as
// "\r%c %s\n" with the class (a blank for CLASS_NONE), in the alert colour
// for CLASS_FATAL and CLASS_FAILED, and logged unless the class is
// CLASS_NONE. The colour selected before is selected again. Returns the
// length of the text.
int out_report(char cls, const char* format, ...) __attribute__((format(printf, 2, 3)));

// out_report of a text made already: out_report(cls, "%s", text).
int out_report_text(char cls, const char* text);

// Shows a transient line on a terminal: "\r" and the text, without a line
// end, so that the CR of the next report (or of the next such line) writes
// over it. Nothing is written when standard output is not a terminal or the
// console is quiet, and nothing is logged.
void out_progress(const char* text);

// Quiet console (-q): reports other than CLASS_FATAL and CLASS_FAILED are no
// longer shown on the console; the log is not changed.
void out_set_quiet(bool quiet);

// The number of reports of class CLASS_FATAL or CLASS_FAILED made so far in
// this run.
uint32_t out_failure_count();

// Appends one line "%c %2d:%02d:%02d  %s\n" to the log, opening the log on
// the first call and writing a day header first when the date is new to this
// run. The line is written to the file at once (it survives the program being
// killed) but not flushed to the disk: out_log_sync does that. Returns the characters written, 0
// without a log path. When the log cannot be opened, writes the header and line to standard error,
// then the reason, and ends the program with status 249.
int log_write(char cls, const char* text);

// Writes the day header of `day` (a day number) to the open log.
void log_day_header(int32_t day);

// Flushes the lines logged so far to the disk (nothing when no log is open or
// nothing was written to it since the last flush).
// Called at the points where the run's other changes are made durable: the
// end of each node and the end of the run.
void out_log_sync();

// As out_log_sync, and makes the entries of the directory `dir` (when not
// null) durable with the log (one flush when both lie on one file system;
// the directory alone when the log has nothing to flush).
void out_log_sync_with_dir(const char* dir);

// Closes the log and forgets the last day header, as at the start of a run.
void log_close();
