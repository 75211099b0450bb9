// log_line.h - the one time stamp of the tools' log lines.
//
// IsoTimestamp is local time in ISO 8601 with milliseconds and the UTC
// offset, "2026-12-18T22:31:24.123+0000": the lines of kxplatform's log
// files and the own lines of kxgraph, kxmqtt, kxbridge and demofeeder start
// with it. IsoTimestampUtc is the same instant in UTC with a "Z",
// "2026-12-18T22:31:24.123Z", for kxgraph's audit lines.
// LogLine writes one such line, "STAMP PROGRAM: TEXT", and flushes it (the
// output is usually a pipe to kxplatform, which relays it at once).
#pragma once

#include <cstdio>
#include <string>

namespace kxtools {

// The local time now as "YYYY-MM-DDThh:mm:ss.mmm+hhmm".
std::string IsoTimestamp();

// The UTC time now as "YYYY-MM-DDThh:mm:ss.mmmZ".
std::string IsoTimestampUtc();

// "STAMP PROGRAM: TEXT\n" on OUT, flushed.
void LogLine(std::FILE* out, const char* program, const std::string& text);

}  // namespace kxtools
