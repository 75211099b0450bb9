// log_file.h - a log file that lasts: appended, size-capped, rotated.
//
// Every line gets the tools' time stamp (log_line.h: ISO 8601 with
// milliseconds in local time, "2026-12-18T22:31:24.123+0000 "). When a
// write takes the file past its cap, the file is rotated: NAME.log becomes
// NAME.log.1, NAME.log.1 becomes NAME.log.2, ... and the oldest beyond KEEP
// is removed; writing goes on in a fresh NAME.log. A file that cannot be written is given up silently (the
// console still shows the lines).
#pragma once

#include <cstdio>
#include <string>

namespace kxplatform {

struct LogLimits {
    long max_bytes = 10L * 1024 * 1024;  // cap of one file
    int keep = 5;                        // rotated files kept
};

class LogFile {
  public:
    LogFile() = default;
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    LogFile(LogFile&& other) noexcept;
    LogFile& operator=(LogFile&& other) noexcept;

    // Opens PATH for appending; false when it cannot be opened.
    bool Open(const std::string& path, const LogLimits& limits);
    void Line(const std::string& text);
    void Close();
    bool is_open() const { return file_ != nullptr; }

  private:
    void Rotate();

    std::string path_;
    LogLimits limits_;
    std::FILE* file_ = nullptr;
    long size_ = 0;
};

}  // namespace kxplatform
