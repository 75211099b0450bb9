// sparkplug_codec.h - Sparkplug B payloads as plain records: decoding the
// protobuf bytes of any sender, encoding our own, and reading a metric's
// value by its data type.
//
// Decoding is bounded: a payload of more than kMaxMetrics metrics, or an
// array of more than kMaxArray elements, is refused; malformed protobuf is
// refused with a reason. Nothing of the input is trusted beyond its length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kxmqtt {

// Sparkplug B data type numbers.
enum SpDataType : uint32_t {
    SP_UNKNOWN = 0,
    SP_INT8 = 1,
    SP_INT16 = 2,
    SP_INT32 = 3,
    SP_INT64 = 4,
    SP_UINT8 = 5,
    SP_UINT16 = 6,
    SP_UINT32 = 7,
    SP_UINT64 = 8,
    SP_FLOAT = 9,
    SP_DOUBLE = 10,
    SP_BOOLEAN = 11,
    SP_STRING = 12,
    SP_DATETIME = 13,
    SP_TEXT = 14,
    SP_UUID = 15,
    SP_DATASET = 16,
    SP_BYTES = 17,
    SP_FILE = 18,
    SP_TEMPLATE = 19,
    SP_INT8_ARRAY = 22,
    SP_INT16_ARRAY = 23,
    SP_INT32_ARRAY = 24,
    SP_INT64_ARRAY = 25,
    SP_UINT8_ARRAY = 26,
    SP_UINT16_ARRAY = 27,
    SP_UINT32_ARRAY = 28,
    SP_UINT64_ARRAY = 29,
    SP_FLOAT_ARRAY = 30,
    SP_DOUBLE_ARRAY = 31,
    SP_BOOLEAN_ARRAY = 32,
    SP_STRING_ARRAY = 33,
    SP_DATETIME_ARRAY = 34,
};

constexpr size_t kMaxMetrics = 65535;  // metrics of one payload
constexpr size_t kMaxArray = 65535;    // elements of one array metric

// The wire field that carries a metric's value.
enum class SpField { kNone, kInt, kLong, kFloat, kDouble, kBoolean, kString, kBytes };

// One metric as it came: which fields were present, the value as sent.
struct SpMetric {
    std::string name;
    bool has_name = false;
    uint64_t alias = 0;
    bool has_alias = false;
    uint64_t timestamp = 0;  // ms since the epoch
    bool has_timestamp = false;
    uint32_t datatype = SP_UNKNOWN;
    bool has_datatype = false;
    bool is_null = false;
    SpField field = SpField::kNone;
    uint64_t integer = 0;  // kInt (32 bits), kLong, kBoolean (0/1)
    double real = 0;       // kFloat, kDouble
    std::string bytes;     // kString, kBytes
};

struct SpPayload {
    uint64_t timestamp = 0;  // ms since the epoch
    bool has_timestamp = false;
    uint64_t seq = 0;
    bool has_seq = false;
    std::vector<SpMetric> metrics;
};

// A metric's value read by its data type.
struct SpValue {
    enum Kind { kNull, kNumber, kBoolean, kText, kNumbers, kTexts } kind = kNull;
    double number = 0;                 // kNumber; kBoolean as 0/1
    std::string text;                  // kText
    std::vector<double> numbers;       // kNumbers (numeric and boolean arrays)
    std::vector<std::string> texts;    // kTexts (string arrays)
};

// Decodes SIZE bytes at DATA. false with *error set when they are not a
// payload or exceed the bounds above.
bool DecodePayload(const void* data, size_t size, SpPayload* out, std::string* error);

// The protobuf bytes of PAYLOAD.
std::string EncodePayload(const SpPayload& payload);

// Reads M's value as a metric of DATATYPE. false with *error set when the
// type is one this bridge does not carry (data sets, templates, bytes,
// files) or the value's field does not fit the type.
bool ReadMetricValue(const SpMetric& m, uint32_t datatype, SpValue* out, std::string* error);

// Whether DATATYPE is one ReadMetricValue can read.
bool SupportedDataType(uint32_t datatype);

// The data type's name ("Double", "Int16Array"), for messages.
std::string DataTypeName(uint32_t datatype);

}  // namespace kxmqtt
