// log_line.cpp - the one time stamp of the tools' log lines (see log_line.h).
#include "log_line.h"

#include <sys/time.h>

#include <ctime>

namespace kxtools {

std::string IsoTimestamp() {
    timeval now{};
    gettimeofday(&now, nullptr);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    char date[40], zone[8];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local);
    char text[64];
    std::snprintf(text, sizeof text, "%s.%03d%s", date, static_cast<int>(now.tv_usec / 1000), zone);
    return text;
}

void LogLine(std::FILE* out, const char* program, const std::string& text) {
    std::fprintf(out, "%s %s: %s\n", IsoTimestamp().c_str(), program, text.c_str());
    std::fflush(out);
}

}  // namespace kxtools
