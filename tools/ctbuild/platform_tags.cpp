// platform_tags.cpp - the platform file as ctbuild needs it, read by the
// kernel's reader.
#include "platform_tags.h"

#include <fstream>
#include <sstream>

namespace ctconfig {

// The position in the list is the type number: ParseTagReference turns "float" into 2 by its
// place, so the order must not change.
const char* const TAG_TYPE_NAMES[TAG_TYPE_COUNT] = {"digital", "analog", "float",
                                                    "message", "long",   "mailbox"};

namespace {

// Ten digits make at most 9999999999, which fits 64 bits, so the sum cannot wrap before it is
// compared with the maximum. Signs, spaces and an empty text are refused; leading zeros pass.
std::optional<uint32_t> ParseDecimal(std::string_view text, uint32_t max) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > max) return std::nullopt;
    return static_cast<uint32_t>(value);
}

}  // namespace

// "analog:12" and "1:12" both give type 1, index 12. "1:2:3" splits at the first colon and fails
// because "2:3" is no number.
std::optional<TagValue> ParseTagReference(std::string_view text) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view type_text = text.substr(0, colon);
    std::optional<uint32_t> type = ParseDecimal(type_text, TAG_TYPE_COUNT - 1);
    // Tried only when the type is no number from 0 to 5; the name must match exactly, in lower
    // case.
    if (!type) {
        for (int t = 0; t < TAG_TYPE_COUNT; ++t)
            if (type_text == TAG_TYPE_NAMES[t]) type = static_cast<uint32_t>(t);
    }
    std::optional<uint32_t> index = ParseDecimal(text.substr(colon + 1), 0xFFFF);
    if (!type || !index) return std::nullopt;
    return TagValue{static_cast<uint16_t>(*type), static_cast<uint16_t>(*index)};
}

bool ParsePlatformTags(std::string_view text, const std::string& source, PlatformTags& out,
                       std::string& error) {
    // Cleared first, so a refused file leaves nothing of an earlier one in OUT, only the path.
    out = PlatformTags{};
    out.path = source;
    kx::PlatformFile file;
    if (!kx::ParsePlatformText(text, source, &file, &error)) return false;
    for (int t = 0; t < TAG_TYPE_COUNT; ++t) out.counts[t] = file.counts[t];
    for (const kx::PlatformName& n : file.names) out.names[n.name] = {n.tag.type, n.tag.index};
    // The lists are moved out, so file must not be read for them after this point.
    out.values = std::move(file.values);
    out.variables = std::move(file.variables);
    return true;
}

// When the file cannot be opened, OUT keeps its former content, unlike after a parse error.
bool LoadPlatformTags(const std::string& path, PlatformTags& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot read the platform file";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return ParsePlatformTags(text.str(), path, out, error);
}

// The first match wins. The pointer leads into platform.values and lasts only while that list is
// neither changed nor destroyed.
const kx::PlatformValue* InitialValue(const PlatformTags& platform, TagValue tag) {
    for (const kx::PlatformValue& v : platform.values)
        if (v.tag.type == tag.type && v.tag.index == tag.index) return &v;
    return nullptr;
}

// The pointer leads into platform.variables. A variable with an empty value gives a pointer to an
// empty string, not null.
const std::string* Variable(const PlatformTags& platform, const std::string& name) {
    for (const auto& [key, value] : platform.variables)
        if (key == name) return &value;
    return nullptr;
}

}  // namespace ctconfig
