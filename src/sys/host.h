// Process, environment, memory and console services of the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The value of an environment variable, or nullptr when it is not set.
const char* sys_getenv(const char* name);

// The process id.
uint32_t sys_process_id();

// The current directory into `out`; 0, or -1 with last_error.
int sys_current_dir(std::string& out);

// Changes the current directory; 0 or -1 with last_error.
int sys_set_current_dir(const char* path);

// Bytes of memory available for new allocations (MemAvailable, else sysinfo).
uint64_t sys_free_memory();

// Writes bytes to standard output / standard error, all of them (retrying
// short writes); 0, or -1 when the stream refuses.
// Once sys_console_init has found standard output to be no terminal, its
// text is held and written in larger pieces: when the room is full, before
// anything goes to standard error, at sys_stdout_flush and when the
// program ends.
int sys_stdout_write(const char* text, size_t length);
int sys_stderr_write(const char* text, size_t length);

// Writes out the standard output text held; 0, or -1 when the stream
// refuses.
int sys_stdout_flush();

// Prepares the console streams: a closed pipe on standard output or error
// makes writes fail (EPIPE, -1) instead of ending the program mid-run. A
// write past the file size limit fails too (EFBIG) instead of ending it.
// A closed standard stream is opened on /dev/null, so that no file the
// program opens later takes its number.
void sys_console_init();

// True when standard output is a terminal.
bool sys_stdout_is_terminal();

// The host's name (gethostname), every byte that is not printable ASCII or
// is a blank replaced by '_'; "" when it cannot be had.
std::string sys_host_name();

// What tells this boot of the system from others (the kernel's boot id);
// "" when it cannot be had.
std::string sys_boot_id();

// What tells this process's id space from others' (the kernel's number of
// its pid namespace), as decimal digits; "" when it cannot be had.
std::string sys_pid_space();

// When process `pid` started, in clock ticks since boot, as decimal digits;
// "" when it cannot be had (no such process, or no process information).
std::string sys_process_start(uint32_t pid);

// True when no process `pid` exists (kill(pid, 0) fails with ESRCH), or it
// has ended and only waits to be reaped. A process of another user counts
// as existing.
bool sys_process_gone(uint32_t pid);

// True when `pid` can be a process id, is not this process's, and that
// process is gone (sys_process_gone): what it left behind may be removed.
bool sys_other_process_gone(uint64_t pid);
