// section_reader.h - what the readers of a tool's section of the platform
// file ([bridge], [mqtt]) share: the file read as the kernel reads it (tag
// counts and names), the section found, faults as "FILE:LINE: what", strings
// and file paths as the section gives them.
#pragma once

#include <string>

#include "platform/platform_file.h"
#include "toml_include.h"

namespace kxtools {

struct SectionReader {
    std::string source;  // the platform file, as messages name it
    std::string* error;
    kx::PlatformFile platform;

    // Sets *error "SOURCE:LINE: WHAT" and returns false.
    bool Fail(int line, const std::string& what);
    bool Fail(const toml::node& where, const std::string& what);
    bool Fail(const toml::key& where, const std::string& what);

    // The string N into *OUT; WHAT names the key in the fault. An empty one
    // is refused unless ALLOW_EMPTY.
    bool String(const toml::node& n, const std::string& what, std::string* out,
                bool allow_empty = false);

    // PATH from the platform file's folder unless absolute.
    std::string Resolve(const std::string& path) const;

    // Reads TEXT as the platform file (into platform) and as TOML (into
    // *ROOT), and answers the table [NAME] of it; nullptr with the fault set
    // when either fails, or when there is no such table.
    const toml::table* Section(const std::string& text, const std::string& name, toml::table* root);
};

}  // namespace kxtools
