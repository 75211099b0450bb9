// log_file.cpp - a log file that lasts: appended, size-capped, rotated.
#include "log_file.h"

#include <cstdio>
#include <utility>

#include "log_line.h"

namespace kxplatform {

// Appends time-stamped lines to one file and moves it aside when the next line would pass the cap.
// Open must come first: it takes the size from the file's end, Line adds to that count and calls
// Rotate when needed, and a failed write closes the file, after which Line does nothing.
LogFile::~LogFile() { Close(); }

LogFile::LogFile(LogFile&& other) noexcept { *this = std::move(other); }

LogFile& LogFile::operator=(LogFile&& other) noexcept {
    if (this != &other) {
        Close();
        path_ = std::move(other.path_);
        limits_ = other.limits_;
        file_ = std::exchange(other.file_, nullptr);
        size_ = other.size_;
    }
    return *this;
}

bool LogFile::Open(const std::string& path, const LogLimits& limits) {
    Close();
    path_ = path;
    limits_ = limits;
    file_ = std::fopen(path.c_str(), "a");
    if (file_ == nullptr) return false;
    std::fseek(file_, 0, SEEK_END);
    size_ = std::ftell(file_);
    return true;
}

void LogFile::Close() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
}

void LogFile::Rotate() {
    Close();
    const auto name = [&](int n) { return n == 0 ? path_ : path_ + "." + std::to_string(n); };
    std::remove(name(limits_.keep).c_str());
    // Goes from the oldest down so that no rename lands on a file still needed: with keep 2, .1
    // becomes .2, then the log becomes .1.
    for (int n = limits_.keep - 1; n >= 0; --n) std::rename(name(n).c_str(), name(n + 1).c_str());
    if (limits_.keep <= 0) std::remove(path_.c_str());
    file_ = std::fopen(path_.c_str(), "a");
    size_ = 0;
}

void LogFile::Line(const std::string& text) {
    if (file_ == nullptr) return;
    const std::string line = kxtools::IsoTimestamp() + " " + text + "\n";
    // An empty file takes even a line longer than the cap.
    if (size_ > 0 && size_ + static_cast<long>(line.size()) > limits_.max_bytes) {
        Rotate();
        if (file_ == nullptr) return;
    }
    if (std::fputs(line.c_str(), file_) < 0 || std::fflush(file_) != 0) {
        Close();
        return;
    }
    size_ += static_cast<long>(line.size());
}

}  // namespace kxplatform
