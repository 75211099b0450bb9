// log.h - kxgraph's log lines on standard error.
//
// Every line is "STAMP kxgraph: TEXT" with the tools' time stamp
// (log_line.h: ISO 8601 local time with milliseconds), the text cut to
// 1023 characters. LogAllowed limits lines about bad messages to bursts of
// 20 per 10 seconds and then reports how many it held back.
#pragma once

namespace kxgraph {

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// True when one more line about a message problem may be logged now.
bool LogAllowed();

}  // namespace kxgraph
