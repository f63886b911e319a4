// Process, environment, memory and console services of the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The value of an environment variable, or nullptr when it is not set.
const char* sys_getenv(const char* name);

// The process id.
uint32_t sys_process_id();

// Whether a process with this id runs on this host.
bool sys_process_exists(uint32_t pid);

// The current directory into `out`; 0, or -1 with last_error.
int sys_current_dir(std::string& out);

// Changes the current directory; 0 or -1 with last_error.
int sys_set_current_dir(const char* path);

// Bytes of memory available for new allocations (MemAvailable, else sysinfo).
uint64_t sys_free_memory();

// Writes bytes to standard output / standard error, all of them (retrying
// short writes); 0, or -1 when the stream refuses.
int sys_stdout_write(const char* text, size_t length);
int sys_stderr_write(const char* text, size_t length);

// Prepares the console streams: a closed pipe on standard output or error
// makes writes fail (EPIPE, -1) instead of ending the program mid-run. A
// write past the file size limit fails too (EFBIG) instead of ending it.
// A closed standard stream is opened on /dev/null, so that no file the
// program opens later takes its number.
void sys_console_init();

// True when standard output is a terminal.
bool sys_stdout_is_terminal();
