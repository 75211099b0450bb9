// tag_values.cpp - one tag's value as kxctl reads, writes and prints it.
#include "tag_values.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "tag_text.h"

namespace kxctl {
namespace {

bool ParseInteger(const std::string& text, int64_t low, int64_t high, int64_t& out) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (begin != end && *begin == '+') ++begin;
    auto [stop, error] = std::from_chars(begin, end, out);
    return begin != end && error == std::errc() && stop == end && out >= low && out <= high;
}

bool ParseReal(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* stop = nullptr;
    out = std::strtod(text.c_str(), &stop);
    return stop == text.c_str() + text.size() && std::isfinite(out);
}

}  // namespace

std::string DumpJson(const nlohmann::json& json) {
    // Message tags may hold any bytes: invalid UTF-8 is shown replaced.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool ParseTagValue(uint16_t type, const std::string& text, TagValue& value, std::string& error) {
    value = TagValue{};
    value.type = type;
    switch (type) {
        case KX_DIGITAL:
        case KX_ANALOG:
            if (ParseInteger(text, INT16_MIN, INT16_MAX, value.integer)) return true;
            error = "\"" + text + "\" is not an integer from -32768 to 32767";
            return false;
        case KX_LONG:
            if (ParseInteger(text, INT32_MIN, INT32_MAX, value.integer)) return true;
            error = "\"" + text + "\" is not a 32-bit integer";
            return false;
        case KX_FLOAT:
            if (ParseReal(text, value.real)) return true;
            error = "\"" + text + "\" is not a number";
            return false;
        case KX_MESSAGE:
            if (text.size() <= KX_MESSAGE_CAPACITY) {
                value.text = text;
                return true;
            }
            error = "a message tag holds at most " + std::to_string(KX_MESSAGE_CAPACITY) +
                    " characters, this text has " + std::to_string(text.size());
            return false;
        case KX_MAILBOX:
            error = "a mailbox tag cannot be written (use post)";
            return false;
        default:
            error = "unknown tag type " + std::to_string(type);
            return false;
    }
}

std::string FormatTagValue(const TagValue& value) {
    switch (value.type) {
        case KX_FLOAT: {
            // The shortest text that reads back as the same double.
            char buffer[64];
            const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value.real);
            return error == std::errc() ? std::string(buffer, end) : std::to_string(value.real);
        }
        case KX_MESSAGE:
            return DumpJson(value.text);
        default:
            return std::to_string(value.integer);
    }
}

nlohmann::json TagValueJson(const TagValue& value) {
    switch (value.type) {
        case KX_FLOAT:
            return value.real;
        case KX_MESSAGE:
            return value.text;
        default:
            return value.integer;
    }
}

int WriteTagValues(int16_t id, TagRef tag, const std::vector<TagValue>& values, bool forced) {
    const auto count = static_cast<int>(values.size());
    std::vector<TagRef> tags(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        tags[i] = TagRef{tag.type, static_cast<uint16_t>(tag.index + i)};
    }
    std::vector<unsigned char> area;
    std::vector<std::string> texts;  // keeps message texts alive during the call
    texts.reserve(values.size());
    for (const TagValue& value : values) {
        const size_t at = area.size();
        switch (tag.type) {
            case KX_DIGITAL:
            case KX_ANALOG: {
                const auto v = static_cast<int16_t>(value.integer);
                area.resize(at + sizeof v);
                std::memcpy(area.data() + at, &v, sizeof v);
                break;
            }
            case KX_LONG: {
                const auto v = static_cast<int32_t>(value.integer);
                area.resize(at + sizeof v);
                std::memcpy(area.data() + at, &v, sizeof v);
                break;
            }
            case KX_FLOAT: {
                area.resize(at + sizeof value.real);
                std::memcpy(area.data() + at, &value.real, sizeof value.real);
                break;
            }
            case KX_MESSAGE: {
                texts.push_back(value.text);
                KxMessageValue record{texts.back().data(),
                                      static_cast<uint16_t>(texts.back().size() + 1),
                                      static_cast<uint16_t>(texts.back().size())};
                area.resize(at + sizeof record);
                std::memcpy(area.data() + at, &record, sizeof record);
                break;
            }
            default:
                return KX_EBADTAG;
        }
    }
    const int result = forced ? rt_forced_write(id, tags.data(), count, area.data())
                              : rt_write(id, tags.data(), count, area.data());
    return result == 0 ? 0 : rt_errno(id);
}

int ReadTagValue(int16_t id, TagRef tag, TagValue& value) {
    value = TagValue{};
    value.type = tag.type;
    int result = 0;
    switch (tag.type) {
        case KX_DIGITAL:
        case KX_ANALOG:
        case KX_MAILBOX: {
            int16_t v = 0;
            result = rt_read(id, &tag, 1, &v);
            value.integer = v;
            break;
        }
        case KX_LONG: {
            int32_t v = 0;
            result = rt_read(id, &tag, 1, &v);
            value.integer = v;
            break;
        }
        case KX_FLOAT:
            result = rt_read(id, &tag, 1, &value.real);
            break;
        case KX_MESSAGE: {
            char buffer[KX_MESSAGE_CAPACITY + 1] = {};
            KxMessageValue record{buffer, sizeof buffer, 0};
            result = rt_read(id, &tag, 1, &record);
            if (result == 0)
                value.text.assign(buffer, std::min<size_t>(record.length, KX_MESSAGE_CAPACITY));
            break;
        }
        default:
            return KX_EBADTAG;
    }
    return result == 0 ? 0 : rt_errno(id);
}

TagValue TagValueFromArea(TagRef tag, const void* area) {
    TagValue value;
    value.type = tag.type;
    const auto* bytes = static_cast<const unsigned char*>(area);
    switch (tag.type) {
        case KX_FLOAT:
            std::memcpy(&value.real, bytes, sizeof value.real);
            break;
        case KX_LONG: {
            int32_t v;
            std::memcpy(&v, bytes, sizeof v);
            value.integer = v;
            break;
        }
        case KX_MESSAGE: {
            KxMessageValue record;
            std::memcpy(&record, bytes, sizeof record);
            if (record.text) {
                value.text.assign(
                    record.text,
                    strnlen(record.text, std::min<size_t>(record.length, KX_MESSAGE_CAPACITY)));
            }
            break;
        }
        default: {
            int16_t v;
            std::memcpy(&v, bytes, sizeof v);
            value.integer = v;
            break;
        }
    }
    return value;
}

}  // namespace kxctl
