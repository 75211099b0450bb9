// section_reader.cpp - reading a tool's section of the platform file.
#include "section_reader.h"

#include "toml_text.h"

namespace kxtools {

// Gives the readers of a tool's section their common start and their fault messages. The caller
// sets source and error first, since each fault is written through them; Section then fills
// platform and finds the table, and String and Resolve treat the values read from it. The Fail
// forms return false, so a check can report and leave in one statement.
bool SectionReader::Fail(int line, const std::string& what) {
    *error = source + ":" + std::to_string(line) + ": " + what;
    return false;
}

bool SectionReader::Fail(const toml::node& where, const std::string& what) {
    return Fail(static_cast<int>(where.source().begin.line), what);
}

bool SectionReader::Fail(const toml::key& where, const std::string& what) {
    return Fail(static_cast<int>(where.source().begin.line), what);
}

bool SectionReader::String(const toml::node& n, const std::string& what, std::string* out,
                           bool allow_empty) {
    const auto* s = n.as_string();
    if (s == nullptr) return Fail(n, what + " must be a string");
    if (!allow_empty && s->get().empty()) return Fail(n, what + " must not be empty");
    *out = s->get();
    return true;
}

// With source "/etc/kx/platform.toml", "certs/ca.pem" becomes "/etc/kx/certs/ca.pem". An empty
// path stays empty, so it does not turn into the folder itself.
std::string SectionReader::Resolve(const std::string& path) const {
    if (path.empty() || path[0] == '/') return path;
    const size_t slash = source.rfind('/');
    return slash == std::string::npos ? path : source.substr(0, slash + 1) + path;
}

// The table returned lives inside *ROOT, so ROOT must outlive its use.
const toml::table* SectionReader::Section(const std::string& text, const std::string& name,
                                          toml::table* root) {
    if (!kx::ParsePlatformText(text, source, &platform, error)) return nullptr;
    if (!kx::ParseTomlText(text, source, root, error)) return nullptr;
    const toml::node* section = root->get(name);
    if (section == nullptr) {
        *error = source + ": has no [" + name + "] section";
        return nullptr;
    }
    const toml::table* t = section->as_table();
    if (t == nullptr) Fail(*section, "[" + name + "] must be a table");
    return t;
}

}  // namespace kxtools
