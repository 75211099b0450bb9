// platform_tags.cpp - [tags] counts and [names] of a platform file.
#include "platform_tags.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "toml_include.h"

namespace ctconfig {

const char* const TAG_TYPE_NAMES[TAG_TYPE_COUNT] = {"digital", "analog", "float",
                                                    "message", "long",   "mailbox"};

namespace {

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

std::string Where(const std::string& source, const toml::source_region& region) {
    return source + ":" + std::to_string(region.begin.line) + ": ";
}

bool ReadNames(const toml::table& table, const std::string& prefix, const std::string& source,
               PlatformTags& out, std::string& error) {
    for (auto&& [key, node] : table) {
        const std::string name =
            prefix.empty() ? std::string(key.str()) : prefix + "." + std::string(key.str());
        if (const toml::table* nested = node.as_table()) {
            if (!ReadNames(*nested, name, source, out, error)) return false;
            continue;
        }
        const toml::value<std::string>* text = node.as_string();
        std::optional<TagValue> tag = text ? ParseTagReference(text->get()) : std::nullopt;
        if (!tag) {
            error =
                Where(source, node.source()) + "names." + name + ": expected a tag \"TYPE:INDEX\"";
            return false;
        }
        out.names[name] = *tag;
    }
    return true;
}

}  // namespace

std::optional<TagValue> ParseTagReference(std::string_view text) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view type_text = text.substr(0, colon);
    std::optional<uint32_t> type = ParseDecimal(type_text, TAG_TYPE_COUNT - 1);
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
    out = PlatformTags{};
    out.path = source;
    toml::table root;
    try {
        root = toml::parse(text, source);
    } catch (const toml::parse_error& e) {
        error = Where(source, e.source()) + std::string(e.description());
        return false;
    }
    if (toml::node* tags = root.get("tags")) {
        const toml::table* table = tags->as_table();
        if (table == nullptr) {
            error = Where(source, tags->source()) + "tags: expected a table [tags]";
            return false;
        }
        for (auto&& [key, node] : *table) {
            int type = -1;
            for (int t = 0; t < TAG_TYPE_COUNT; ++t)
                if (key.str() == TAG_TYPE_NAMES[t]) type = t;
            const toml::value<int64_t>* count = node.as_integer();
            if (type < 0) {
                error = Where(source, key.source()) + "tags." + std::string(key.str()) +
                        ": unknown tag type";
                return false;
            }
            if (count == nullptr || count->get() < 0 || count->get() > 65536) {
                error = Where(source, node.source()) + "tags." + std::string(key.str()) +
                        ": expected a count 0..65536";
                return false;
            }
            out.counts[type] = static_cast<uint32_t>(count->get());
        }
    }
    if (toml::node* names = root.get("names")) {
        const toml::table* table = names->as_table();
        if (table == nullptr) {
            error = Where(source, names->source()) + "names: expected a table [names]";
            return false;
        }
        if (!ReadNames(*table, "", source, out, error)) return false;
    }
    return true;
}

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

}  // namespace ctconfig
