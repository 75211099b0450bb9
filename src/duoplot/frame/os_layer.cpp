// os_layer.cpp - POSIX implementation of the task's operating-system layer.
#include "frame/os_layer.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace duoplot {
namespace {

// Supplies the default table of operating-system calls, mostly thin wrappers over POSIX functions.
// Callers go through g_os, a writable copy whose entries can be swapped, and OsRestoreDefaults
// puts the host functions back. The console code page is only remembered for reading back, and
// restoring the table does not reset it.
unsigned g_console_code_page = 0;

// Sleeps until a deadline MS milliseconds from now on the monotonic clock,
// so a signal that interrupts the sleep never lengthens it and the clock
// being set never changes it.
void HostSleepMs(uint32_t ms) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

bool HostLocalTime(std::tm* out) {
    const time_t now = time(nullptr);
    return now != static_cast<time_t>(-1) && localtime_r(&now, out) != nullptr;
}

const char* HostGetEnv(const char* name) {
    return std::getenv(name);
}

int HostSetEnvDefault(const char* name, const char* value) {
    // The 0 forbids overwriting: a variable that is already set keeps its value, and the call
    // still returns 0.
    return setenv(name, value, 0) == 0 ? 0 : -1;
}

void HostReloadTimeZone() {
    tzset();
}

int HostMakeDirectory(const char* path, unsigned mode) {
    if (mkdir(path, static_cast<mode_t>(mode)) == 0) return 0;
    const int error = errno;
    struct stat st;
    if (error == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 1;
    return -1;
}

bool HostFileExists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

void HostSetConsoleCodePages(unsigned page) {
    g_console_code_page = page;
}

// syslog keeps the ident pointer: hold a copy that outlives every call.
void HostDebuggerOutput(const char* ident, const char* text) {
    static char opened_ident[32] = {};
    // Only the first 31 characters count, as many as the copy holds, so a longer ident does not
    // reopen the log on every call. The last byte is never written and stays NUL.
    if (std::strncmp(opened_ident, ident, sizeof opened_ident - 1) != 0 ||
        opened_ident[0] == '\0') {
        std::strncpy(opened_ident, ident, sizeof opened_ident - 1);
        openlog(opened_ident, LOG_PID, LOG_USER);
    }
    syslog(LOG_DEBUG, "%s", text);
}

bool HostIsRegularStream(std::FILE* stream) {
    struct stat st;
    return fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Constant-initialised, so the table is usable before any dynamic initialiser runs.
constexpr OsLayer HOST_LAYER = {HostSleepMs,       HostLocalTime,           HostGetEnv,
                                HostSetEnvDefault, HostReloadTimeZone,      HostMakeDirectory,
                                HostFileExists,    HostSetConsoleCodePages, HostDebuggerOutput,
                                HostIsRegularStream};

OsLayer OsDefaults() {
    return HOST_LAYER;
}

OsLayer g_os = HOST_LAYER;

void OsRestoreDefaults() {
    g_os = OsDefaults();
}

void OsUseFineTimers() {
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

unsigned OsConsoleCodePage() {
    return g_console_code_page;
}
void OsResetConsoleCodePage() {
    g_console_code_page = 0;
}

}  // namespace duoplot
