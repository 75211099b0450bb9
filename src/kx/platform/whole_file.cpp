// whole_file.cpp - reading a configuration file whole (see whole_file.h).
#include "platform/whole_file.h"

#include <fstream>
#include <sstream>

namespace kx {

bool ReadWholeFile(const std::string& path, std::string* text, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot be read";
        return false;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    *text = bytes.str();
    return true;
}

}  // namespace kx
