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

// A leading plus is skipped here because from_chars does not accept one. The whole text must be
// used up, so "12x" fails, as do " 12", "" and "+". The range is checked after the parse: 40000
// for an int16 tag is stored in OUT and still gives false.
bool ParseInteger(const std::string& text, int64_t low, int64_t high, int64_t& out) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (begin != end && *begin == '+') ++begin;
    auto [stop, error] = std::from_chars(begin, end, out);
    return begin != end && error == std::errc() && stop == end && out >= low && out <= high;
}

// strtod alone would take "nan", "inf" and a number with text behind it. Comparing the stop
// position with the end refuses "1.5x"; isfinite refuses the other two, and also "1e999", which
// overflows to infinity.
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
    // Clears what an earlier parse left in VALUE, so one object can be reused. The type stays set
    // even when the text is refused.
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
            // The size is in bytes, so a letter that takes two bytes in UTF-8 counts twice. A text
            // of exactly the capacity fits.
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
        // Types without a case of their own print the integer field, the one ParseTagValue fills
        // for digital, analog and long tags.
        default:
            return std::to_string(value.integer);
    }
}

nlohmann::json TagValueJson(const TagValue& value) {
    switch (value.type) {
        case KX_FLOAT:
            // A NaN or infinity becomes null once this is dumped, while FormatTagValue prints it
            // as text.
            return value.real;
        case KX_MESSAGE:
            return value.text;
        default:
            return value.integer;
    }
}

}  // namespace kxctl
