// tag_names.cpp - tag names as comments in ctdump's text.
#include "tag_names.h"

#include <optional>
#include <string_view>

namespace ctdump {

namespace {

// "T:I" at the start of TEXT (T 0..5, I 0..65535), with the quote after it.
std::optional<std::pair<uint16_t, uint16_t>> QuotedTag(std::string_view text) {
    // Both calls of number advance this one position, so the index is read from where the type and
    // its colon ended.
    std::size_t at = 0;
    auto number = [&](uint32_t max) -> std::optional<uint32_t> {
        uint32_t value = 0;
        const std::size_t start = at;
        // Six digits at most keep the value within 999999, so it can't overflow; 65535 needs only
        // five, and "3:70000" is read whole, then refused by the range check.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 6)
            value = value * 10 + static_cast<uint32_t>(text[at++] - '0');
        if (at == start || value > max) return std::nullopt;
        return value;
    };
    const auto type = number(5);
    if (!type || at >= text.size() || text[at++] != ':') return std::nullopt;
    const auto index = number(0xFFFF);
    // The closing quote must follow at once, so a longer string that merely begins like a tag
    // doesn't count.
    if (!index || at >= text.size() || text[at] != '"') return std::nullopt;
    return std::make_pair(static_cast<uint16_t>(*type), static_cast<uint16_t>(*index));
}

}  // namespace

std::string AnnotateTagNames(const std::string& text, const TagNames& names) {
    std::string out;
    out.reserve(text.size());
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + begin, end - begin);
        out.append(line);
        // Comments and hex strings hold no references.
        std::string found;
        if (!line.empty() && line[0] != '#') {
            // Closing quotes are tried too; one at the line's end leaves an empty rest, which
            // yields no tag.
            for (std::size_t q = line.find('"'); q != std::string_view::npos;
                 q = line.find('"', q + 1)) {
                const auto tag = QuotedTag(line.substr(q + 1));
                if (!tag) continue;
                const auto name = names.find(*tag);
                // A tag referenced twice on a line has its names listed twice.
                if (name != names.end()) found += (found.empty() ? "" : ", ") + name->second;
            }
        }
        if (!found.empty()) out += "  # " + found;
        // A last line without a newline stays without one.
        if (end < text.size()) out += '\n';
        begin = end + 1;
    }
    return out;
}

}  // namespace ctdump
