// Progress of a long copy, shown on a terminal: a line of per cent, bytes and
// rate that the next report writes over.
#pragma once

#include <cstdint>
#include <string>

// A copy shows its progress once it has taken this long (hundredths of a
// second of the monotonic clock), and refreshes the line at most this often.
constexpr uint32_t PROGRESS_DELAY_CENTIS = 100;
constexpr uint32_t PROGRESS_REFRESH_CENTIS = 25;

// The progress line of a copy (without its CR): "  42%  1234567 of 2939999
// bytes  2.3 MB/s". The per cent is rounded down (100 for an empty source);
// the rate is the bytes copied per second of `elapsed_centis`, in MB/s (10^6
// bytes) with one decimal, or in kB/s (10^3 bytes) below 1 MB/s.
std::string progress_line(uint64_t copied, uint64_t total, uint32_t elapsed_centis);

// Starts watching one copy at the monotonic clock's time now.
void progress_begin();

// The file_copy callback: after PROGRESS_DELAY_CENTIS shows the line, then
// refreshes it every PROGRESS_REFRESH_CENTIS.
void progress_step(uint64_t copied, uint64_t total);

// Ends the copy: a line that was shown is written over with blanks; the CR
// of the next report returns to the start of the line.
void progress_end();

// Tests take the lines shown ("\r" not included) instead of the console;
// nullptr restores the console (out_progress).
void progress_set_output(void (*fn)(const char* text));
