// os_layer.h - the task's thin layer over the operating system.
//
// Every operating-system service the frame needs goes through the table
// g_os: sleeping, the local date and time, the process environment, the
// time-zone setting, directory creation, file existence, the console code
// page and the debugger output. The defaults call the host (POSIX); tests may
// replace single entries (a sleep that only counts, a captured debugger
// output) and put the defaults back with OsRestoreDefaults().
//
// Host mapping: the debugger output is the system log (LOG_DEBUG, ident =
// the task name); setting the console code page changes nothing on this host,
// the last page asked for is only remembered (OsConsoleCodePage()).
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace duoplot {

struct OsLayer {
    void (*sleep_ms)(uint32_t ms);                                // suspends the thread
    bool (*local_time)(std::tm* out);                             // false when the clock fails
    const char* (*get_env)(const char* name);                     // null when not set
    int (*set_env_default)(const char* name, const char* value);  // sets NAME only when absent
    void (*reload_time_zone)();                                   // re-reads TZ
    // One directory with MODE (less the umask): 0 created, 1 it exists already
    // as a directory, -1 failed or something else is in the way.
    int (*make_directory)(const char* path, unsigned mode);
    bool (*file_exists)(const char* path);                        // a regular file or more at PATH
    void (*set_console_code_pages)(unsigned page);                // output and input code page
    void (*debugger_output)(const char* ident, const char* text);
    bool (*is_regular_stream)(std::FILE* stream);                 // the open file is a regular file
};

extern OsLayer g_os;

// The host implementation of every entry.
OsLayer OsDefaults();
void OsRestoreDefaults();

// Asks the host for the least timer slack (1 ns) for the calling thread and
// the threads it starts later, so a sleep ends as close to its deadline as
// the machine allows. Nothing changes when the host refuses.
void OsUseFineTimers();

// The code page last given to set_console_code_pages by the default entry;
// 0 while none was set.
unsigned OsConsoleCodePage();
void OsResetConsoleCodePage();

}  // namespace duoplot
