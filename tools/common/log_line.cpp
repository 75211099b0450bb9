// log_line.cpp - the one time stamp of the tools' log lines (see log_line.h).
#include "log_line.h"

#include <sys/time.h>

#include <ctime>

namespace kxtools {

namespace {

// Now as "YYYY-MM-DDThh:mm:ss.mmm" and the zone: the local offset, or "Z".
std::string Stamp(bool utc) {
    timeval now{};
    gettimeofday(&now, nullptr);
    std::tm tm{};
    if (utc)
        gmtime_r(&now.tv_sec, &tm);
    else
        localtime_r(&now.tv_sec, &tm);
    char date[40], zone[8] = "Z";
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    if (!utc) std::strftime(zone, sizeof zone, "%z", &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%s.%03d%s", date, static_cast<int>(now.tv_usec / 1000), zone);
    return text;
}

}  // namespace

std::string IsoTimestamp() {
    return Stamp(false);
}

std::string IsoTimestampUtc() {
    return Stamp(true);
}

void LogLine(std::FILE* out, const char* program, const std::string& text) {
    std::fprintf(out, "%s %s: %s\n", IsoTimestamp().c_str(), program, text.c_str());
    std::fflush(out);
}

}  // namespace kxtools
