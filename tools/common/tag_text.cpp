// tag_text.cpp - tag references as text.
#include "tag_text.h"

#include <array>
#include <charconv>

#include "platform/platform_file.h"

namespace kxtools {
namespace {

// Reads and writes tag references. The position of a name in this table is its type number, so the
// order must not change: ParseTagRefText turns a position into a type, and TagTypeName goes the
// other way.
constexpr std::array<std::string_view, 6> kTypeNames = {"digital", "analog", "float",
                                                        "message", "long",   "mailbox"};

// from_chars takes no leading space or sign and reports overflow, and the end check refuses
// trailing text such as "5x". LIMIT must not exceed 65535, or the cast would cut the value.
std::optional<uint16_t> ParseNumber(std::string_view text, unsigned limit) {
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > limit) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

}  // namespace

// The type is tried as a number first, then as a name, so "2:15" and "float:15" both give type 2,
// index 15.
std::optional<TagRef> ParseTagRefText(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view type_text = text.substr(0, colon);
    std::optional<uint16_t> type = ParseNumber(type_text, KX_MAILBOX);
    for (size_t i = 0; !type && i < kTypeNames.size(); ++i) {
        if (type_text == kTypeNames[i]) type = static_cast<uint16_t>(i);
    }
    const std::optional<uint16_t> index = ParseNumber(text.substr(colon + 1), 0xFFFF);
    if (!type || !index) return std::nullopt;
    return TagRef{*type, *index};
}

std::string FormatTagRef(TagRef tag) { return kx::TagRefText(tag); }

std::string TagTypeName(uint16_t type) {
    if (type < kTypeNames.size()) return std::string(kTypeNames[type]);
    return "type " + std::to_string(type);
}

}  // namespace kxtools
