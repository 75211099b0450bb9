// toml_text.h - parsing TOML text, the one way the platform file reader and
// the tools' section readers turn a file's text into a table.
//
// A syntax fault is refused as "SOURCE:LINE: what toml++ says".
#pragma once

#include <string>
#include <string_view>

#include "toml_include.h"

namespace kx {

// *ROOT from TEXT (read from SOURCE); false with *ERROR set on a fault.
inline bool ParseTomlText(std::string_view text, const std::string& source, toml::table* root,
                          std::string* error) {
    try {
        *root = toml::parse(text, source);
    } catch (const toml::parse_error& e) {
        *error = source + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
        return false;
    }
    return true;
}

}  // namespace kx
