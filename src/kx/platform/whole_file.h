// whole_file.h - reading a configuration file whole, the one way the
// platform file reader and the tools' own readers open their files.
//
// On failure the error is "PATH: cannot be read" and TEXT is left as it was.
#pragma once

#include <string>

namespace kx {

// The bytes of the file at PATH in *TEXT; false with *ERROR set when it
// cannot be opened.
bool ReadWholeFile(const std::string& path, std::string* text, std::string* error);

}  // namespace kx
