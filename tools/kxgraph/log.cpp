// log.cpp - kxgraph's log lines (see log.h).
#include "log.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "log_line.h"

namespace kxgraph {

void Log(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    // Longer text is cut here and still ends in a null.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    kxtools::LogLine(stderr, "kxgraph", text);
}

bool LogAllowed() {
    using Clock = std::chrono::steady_clock;
    static std::mutex lock;
    static Clock::time_point window;
    static int lines = 0;
    static long suppressed = 0;
    std::lock_guard<std::mutex> g(lock);
    Clock::time_point now = Clock::now();
    // No timer ends a window: the held-back count is logged only when a later call arrives, over
    // 10 seconds after the window began.
    if (now - window > std::chrono::seconds(10)) {
        if (suppressed > 0) Log("%ld further message problems not shown", suppressed);
        window = now;
        lines = 0;
        suppressed = 0;
    }
    if (lines < 20) {
        ++lines;
        return true;
    }
    // With 25 calls in one window, 20 return true and 5 are counted here.
    ++suppressed;
    return false;
}

}  // namespace kxgraph
