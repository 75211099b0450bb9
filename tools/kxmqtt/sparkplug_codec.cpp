// sparkplug_codec.cpp - Sparkplug B payloads through protobuf-c.
#include "sparkplug_codec.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "sparkplug_b.pb-c.h"
#include "utf8_text.h"

namespace kxmqtt {

namespace {

using PbPayload = Kxmqtt__Sparkplug__Payload;
using PbMetric = Kxmqtt__Sparkplug__Payload__Metric;

// Assembles N bytes at P as a little-endian integer, so the result does not depend on the byte
// order of the host. The bytes 34 12 give 0x34 | 0x12 << 8 = 0x1234. N may be at most 8, or the
// shift would pass the 64 bits; the caller must have checked that N bytes are there.
uint64_t Little(const unsigned char* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

// Element size of an array type (0 for the two of their own layout).
size_t ElementSize(uint32_t t) {
    switch (t) {
        case SP_INT8_ARRAY: case SP_UINT8_ARRAY: return 1;
        case SP_INT16_ARRAY: case SP_UINT16_ARRAY: return 2;
        case SP_INT32_ARRAY: case SP_UINT32_ARRAY: case SP_FLOAT_ARRAY: return 4;
        case SP_INT64_ARRAY: case SP_UINT64_ARRAY: case SP_DOUBLE_ARRAY: case SP_DATETIME_ARRAY:
            return 8;
        // BooleanArray and StringArray end up here. ReadArray must finish with both before it
        // divides by this size.
        default: return 0;
    }
}

// Reads one element of ElementSize(t) bytes. P needs no alignment, since the bytes are picked up
// one at a time. Every result becomes a double, so 64-bit integers beyond 2^53 can lose their
// lowest digits.
double ArrayElement(uint32_t t, const unsigned char* p) {
    switch (t) {
        case SP_INT8_ARRAY: return static_cast<int8_t>(p[0]);
        case SP_UINT8_ARRAY: return p[0];
        // Little returns an unsigned value, and the narrowing cast brings the sign back: the bytes
        // FE FF make 65534, which as int16_t is -2.
        case SP_INT16_ARRAY: return static_cast<int16_t>(Little(p, 2));
        case SP_UINT16_ARRAY: return static_cast<uint16_t>(Little(p, 2));
        case SP_INT32_ARRAY: return static_cast<int32_t>(Little(p, 4));
        case SP_UINT32_ARRAY: return static_cast<uint32_t>(Little(p, 4));
        case SP_FLOAT_ARRAY: {
            uint32_t bits = static_cast<uint32_t>(Little(p, 4));
            float f;
            std::memcpy(&f, &bits, 4);
            return f;
        }
        case SP_INT64_ARRAY: return static_cast<double>(static_cast<int64_t>(Little(p, 8)));
        case SP_DOUBLE_ARRAY: {
            uint64_t bits = Little(p, 8);
            double d;
            std::memcpy(&d, &bits, 8);
            return d;
        }
        default: return static_cast<double>(Little(p, 8));  // UInt64, DateTime
    }
}

// Fills OUT from an array metric, whose elements are all packed into the one bytes field. Elements
// are appended, so OUT must come in freshly reset. After false it may already hold a kind and some
// elements and must not be used. An empty field is an empty array, except for BooleanArray, which
// still needs its count.
bool ReadArray(const SpMetric& m, uint32_t t, SpValue* out, std::string* error) {
    if (m.field != SpField::kBytes) {
        *error = DataTypeName(t) + " metric without its bytes";
        return false;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(m.bytes.data());
    const size_t n = m.bytes.size();
    if (t == SP_STRING_ARRAY) {
        out->kind = SpValue::kTexts;
        size_t start = 0;
        while (start < n) {
            // Every element ends in NUL, the last one too, so "a", NUL, NUL, "b", NUL reads as
            // "a", "" and "b". After the last NUL start equals n and the loop ends.
            size_t end = m.bytes.find('\0', start);
            if (end == std::string::npos) {
                *error = "StringArray element without its terminating NUL";
                return false;
            }
            // Checked before the element is added, so exactly kMaxArray elements still pass.
            if (out->texts.size() >= kMaxArray) {
                *error = "array of more than " + std::to_string(kMaxArray) + " elements";
                return false;
            }
            out->texts.push_back(m.bytes.substr(start, end - start));
            if (!kx::ValidUtf8(out->texts.back())) {
                *error = "StringArray element is not valid UTF-8";
                return false;
            }
            start = end + 1;
        }
        return true;
    }
    out->kind = SpValue::kNumbers;
    if (t == SP_BOOLEAN_ARRAY) {
        // A 4-byte little-endian count, then the values as bits, first
        // value in the high bit of the first byte.
        if (n < 4) {
            *error = "BooleanArray shorter than its count";
            return false;
        }
        const uint64_t count = Little(p, 4);
        if (count > kMaxArray) {
            *error = "array of more than " + std::to_string(kMaxArray) + " elements";
            return false;
        }
        // Rounds the bits up to whole bytes: 9 values need (9 + 7) / 8 = 2 bytes after the count.
        // The n < 4 test above keeps n - 4 from wrapping around. Bytes beyond those needed are
        // accepted and ignored.
        if ((count + 7) / 8 > n - 4) {
            *error = "BooleanArray of " + std::to_string(count) + " values in " +
                     std::to_string(n - 4) + " bytes";
            return false;
        }
        for (uint64_t i = 0; i < count; ++i)
            out->numbers.push_back((p[4 + i / 8] >> (7 - i % 8)) & 1);
        return true;
    }
    const size_t size = ElementSize(t);
    // The size cannot be 0 here, because the two types without one have returned above and
    // ReadMetricValue lets no unsupported type through. A whole multiple also means that the last
    // ArrayElement call stays inside the bytes.
    if (n % size != 0) {
        *error = DataTypeName(t) + " of " + std::to_string(n) + " bytes, not a multiple of " +
                 std::to_string(size);
        return false;
    }
    if (n / size > kMaxArray) {
        *error = "array of more than " + std::to_string(kMaxArray) + " elements";
        return false;
    }
    // Reserved only after the limit check, so the length of a payload cannot ask for more than
    // kMaxArray doubles.
    out->numbers.reserve(n / size);
    for (size_t i = 0; i < n; i += size) out->numbers.push_back(ArrayElement(t, p + i));
    return true;
}

// Guards the reads of m.integer, m.real and m.bytes. A member that the sent field did not fill
// still has its default, so without this test a Double metric sent in the int field would read as
// 0.
bool Needs(const SpMetric& m, SpField f, uint32_t t, std::string* error) {
    if (m.field == f) return true;
    *error = "value field does not fit the data type " + DataTypeName(t);
    return false;
}

}  // namespace

bool SupportedDataType(uint32_t t) {
    // Relies on the numbering of SpDataType: 1 to 15 are the single values and 22 to 34 the
    // arrays. A type added to either range also needs its case in ReadMetricValue or in the array
    // functions.
    return (t >= SP_INT8 && t <= SP_UUID) || (t >= SP_INT8_ARRAY && t <= SP_DATETIME_ARRAY);
}

std::string DataTypeName(uint32_t t) {
    // Indexed by the type number, so the order must follow SpDataType. PropertySet and
    // PropertySetList hold places 20 and 21, which the enum leaves out; without them Int8Array
    // would not sit at 22.
    static const char* const kNames[] = {
        "Unknown", "Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32", "UInt64",
        "Float", "Double", "Boolean", "String", "DateTime", "Text", "UUID", "DataSet", "Bytes",
        "File", "Template", "PropertySet", "PropertySetList", "Int8Array", "Int16Array",
        "Int32Array", "Int64Array", "UInt8Array", "UInt16Array", "UInt32Array", "UInt64Array",
        "FloatArray", "DoubleArray", "BooleanArray", "StringArray", "DateTimeArray"};
    if (t < sizeof kNames / sizeof kNames[0]) return kNames[t];
    return "type " + std::to_string(t);
}

// Goes by T and not by m.datatype, because a data message may leave its type out and the host then
// passes the one from the birth. OUT is reset first, so nothing of an earlier value stays in it.
bool ReadMetricValue(const SpMetric& m, uint32_t t, SpValue* out, std::string* error) {
    *out = SpValue{};
    if (!SupportedDataType(t)) {
        *error = "data type " + DataTypeName(t) + " is not carried into tags";
        return false;
    }
    // Comes after the type check, so a null of an unsupported type is still refused, and before
    // the field checks, so a null needs no value field.
    if (m.is_null) return true;  // kNull
    // The small integer types share one 32-bit field. Each cast below keeps the low bits of its
    // type and applies the sign, so an Int8 of -1 reads the same whether it was sent as 0xFF or
    // 0xFFFFFFFF. Values too large for the type wrap: 300 as UInt8 gives 44.
    const uint32_t low = static_cast<uint32_t>(m.integer);
    switch (t) {
        case SP_INT8: case SP_INT16: case SP_INT32: case SP_UINT8: case SP_UINT16:
        case SP_UINT32:
            if (!Needs(m, SpField::kInt, t, error)) return false;
            out->kind = SpValue::kNumber;
            if (t == SP_INT8) out->number = static_cast<int8_t>(low);
            else if (t == SP_INT16) out->number = static_cast<int16_t>(low);
            else if (t == SP_INT32) out->number = static_cast<int32_t>(low);
            else if (t == SP_UINT8) out->number = static_cast<uint8_t>(low);
            else if (t == SP_UINT16) out->number = static_cast<uint16_t>(low);
            else out->number = low;
            return true;
        case SP_INT64: case SP_UINT64: case SP_DATETIME:
            if (!Needs(m, SpField::kLong, t, error)) return false;
            out->kind = SpValue::kNumber;
            // The field is unsigned, so Int64 must pass through int64_t first: all bits set is -1
            // for Int64, but about 1.8e19 for UInt64.
            out->number = t == SP_INT64 ? static_cast<double>(static_cast<int64_t>(m.integer))
                                        : static_cast<double>(m.integer);
            return true;
        case SP_FLOAT:
            if (!Needs(m, SpField::kFloat, t, error)) return false;
            out->kind = SpValue::kNumber;
            out->number = m.real;
            return true;
        case SP_DOUBLE:
            if (!Needs(m, SpField::kDouble, t, error)) return false;
            out->kind = SpValue::kNumber;
            out->number = m.real;
            return true;
        case SP_BOOLEAN:
            if (!Needs(m, SpField::kBoolean, t, error)) return false;
            out->kind = SpValue::kBoolean;
            out->number = m.integer ? 1 : 0;
            return true;
        case SP_STRING: case SP_TEXT: case SP_UUID:
            if (!Needs(m, SpField::kString, t, error)) return false;
            if (!kx::ValidUtf8(m.bytes)) {
                *error = "text is not valid UTF-8";
                return false;
            }
            out->kind = SpValue::kText;
            out->text = m.bytes;
            return true;
        default:
            // Only array types get this far, since SupportedDataType has turned away the others
            // that have no case above.
            return ReadArray(m, t, out, error);
    }
}

// protobuf-c's allocations for one decode come from a block that is reused
// from payload to payload (one per thread); what does not fit goes to
// malloc. Freeing is a no-op within the block.
struct Arena {
    // Resized only between decodes. Growing it during one would move the memory that protobuf-c
    // already points into.
    std::vector<unsigned char> block;
    size_t used = 0;
    std::vector<void*> spilled;
};

void* ArenaAlloc(void* data, size_t size) {
    auto* a = static_cast<Arena*>(data);
    // Rounds up to a multiple of 16, so 20 bytes take 32. Each allocation then starts at a
    // multiple of 16 from the start of the block, which keeps the structs placed there aligned.
    const size_t aligned = (size + 15) & ~static_cast<size_t>(15);
    if (a->used + aligned <= a->block.size()) {
        void* p = a->block.data() + a->used;
        a->used += aligned;
        return p;
    }
    // A payload that outgrows the block still decodes this way. A failed malloc is not recorded,
    // and the null goes back to protobuf-c.
    void* p = std::malloc(size);
    if (p) a->spilled.push_back(p);
    return p;
}

void ArenaFree(void*, void*) {}

// Unpacks into the arena and then copies what is kept, so OUT holds no pointer into it. OUT is
// cleared first, and on false it has no metrics and no timestamp or seq.
bool DecodePayload(const void* data, size_t size, SpPayload* out, std::string* error) {
    out->has_timestamp = out->has_seq = false;
    out->timestamp = out->seq = 0;
    out->metrics.clear();
    thread_local Arena arena;
    // Room for what a payload of this size unpacks to, kept for the next one.
    const size_t want = std::min<size_t>(size * 8 + 4096, 16u << 20);
    // The block only grows. A payload of 1000 bytes wants 1000 * 8 + 4096 = 12096, and the cap of
    // 16 MiB is reached at about 2 MB of input.
    if (arena.block.size() < want) arena.block.resize(want);
    arena.used = 0;
    ProtobufCAllocator allocator{&ArenaAlloc, &ArenaFree, &arena};
    PbPayload* pb = kxmqtt__sparkplug__payload__unpack(&allocator, size,
                                                       static_cast<const uint8_t*>(data));
    // Set up before the null check, so the early return also frees what a failed decode had
    // spilled. Nothing reached through pb may be used once this has run.
    struct Release {
        Arena& a;
        ~Release() {
            for (void* p : a.spilled) std::free(p);
            a.spilled.clear();
            a.used = 0;
        }
    } release{arena};
    if (pb == nullptr) {
        *error = "not a Sparkplug B payload (protobuf of " + std::to_string(size) +
                 " bytes does not decode)";
        return false;
    }
    bool ok = true;
    if (pb->n_metrics > kMaxMetrics) {
        *error = "payload of " + std::to_string(pb->n_metrics) + " metrics, more than " +
                 std::to_string(kMaxMetrics);
        ok = false;
    }
    if (ok) {
        out->has_timestamp = pb->has_timestamp;
        out->timestamp = pb->timestamp;
        out->has_seq = pb->has_seq;
        out->seq = pb->seq;
        out->metrics.resize(pb->n_metrics);
        for (size_t i = 0; i < pb->n_metrics; ++i) {
            const PbMetric& p = *pb->metrics[i];
            SpMetric& m = out->metrics[i];
            // A null name means that the field was absent, as in a metric sent by alias alone.
            if (p.name) {
                m.has_name = true;
                m.name = p.name;
            }
            m.has_alias = p.has_alias;
            m.alias = p.alias;
            m.has_timestamp = p.has_timestamp;
            m.timestamp = p.timestamp;
            m.has_datatype = p.has_datatype;
            m.datatype = p.datatype;
            // An explicit false counts the same as an absent flag.
            m.is_null = p.has_is_null && p.is_null;
            switch (p.value_case) {
                case KXMQTT__SPARKPLUG__PAYLOAD__METRIC__VALUE_INT_VALUE:
                    m.field = SpField::kInt;
                    m.integer = p.int_value;
                    break;
                case KXMQTT__SPARKPLUG__PAYLOAD__METRIC__VALUE_LONG_VALUE:
                    m.field = SpField::kLong;
                    m.integer = p.long_value;
                    break;
                case KXMQTT__SPARKPLUG__PAYLOAD__METRIC__VALUE_FLOAT_VALUE:
                    m.field = SpField::kFloat;
                    m.real = p.float_value;
                    break;
                case KXMQTT__SPARKPLUG__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE:
                    m.field = SpField::kDouble;
                    m.real = p.double_value;
                    break;
                case KXMQTT__SPARKPLUG__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE:
                    m.field = SpField::kBoolean;
                    m.integer = p.boolean_value ? 1 : 0;
                    break;
                case KXMQTT__SPARKPLUG__PAYLOAD__METRIC__VALUE_STRING_VALUE:
                    m.field = SpField::kString;
                    // protobuf-c hands strings over without a length, so the copy ends at the
                    // first NUL. A bytes value has its own length and keeps its NULs.
                    if (p.string_value) m.bytes = p.string_value;
                    break;
                case KXMQTT__SPARKPLUG__PAYLOAD__METRIC__VALUE_BYTES_VALUE:
                    m.field = SpField::kBytes;
                    m.bytes.assign(reinterpret_cast<const char*>(p.bytes_value.data),
                                   p.bytes_value.len);
                    break;
                // The field stays kNone, which ReadMetricValue refuses for any metric that is not
                // null.
                default:
                    break;
            }
        }
    }
    return ok;  // the arena goes with `release`
}

// Builds protobuf-c structs that borrow the strings and bytes of IN instead of copying them. IN
// must therefore stay unchanged until the packing is done, and the structs need no freeing.
std::string EncodePayload(const SpPayload& in) {
    PbPayload pb = KXMQTT__SPARKPLUG__PAYLOAD__INIT;
    pb.has_timestamp = in.has_timestamp;
    pb.timestamp = in.timestamp;
    pb.has_seq = in.has_seq;
    pb.seq = in.seq;
    // Both vectors get their full size up front, because pointers holds addresses of elements of
    // metrics; a vector that grew would leave them dangling.
    std::vector<PbMetric> metrics(in.metrics.size());
    std::vector<PbMetric*> pointers(in.metrics.size());
    for (size_t i = 0; i < in.metrics.size(); ++i) {
        const SpMetric& m = in.metrics[i];
        PbMetric& p = metrics[i];
        kxmqtt__sparkplug__payload__metric__init(&p);
        pointers[i] = &p;
        // The struct wants a non-const pointer, but packing only reads through it.
        p.name = m.has_name ? const_cast<char*>(m.name.c_str()) : nullptr;
        p.has_alias = m.has_alias;
        p.alias = m.alias;
        p.has_timestamp = m.has_timestamp;
        p.timestamp = m.timestamp;
        p.has_datatype = m.has_datatype;
        p.datatype = m.datatype;
        // The flag is sent only when it is true, which DecodePayload reads back the same way.
        p.has_is_null = m.is_null;
        p.is_null = m.is_null;
        switch (m.field) {
            case SpField::kInt:
                p.value_case = KXMQTT__SPARKPLUG__PAYLOAD__METRIC__VALUE_INT_VALUE;
                p.int_value = static_cast<uint32_t>(m.integer);
                break;
            case SpField::kLong:
                p.value_case = KXMQTT__SPARKPLUG__PAYLOAD__METRIC__VALUE_LONG_VALUE;
                p.long_value = m.integer;
                break;
            case SpField::kFloat:
                p.value_case = KXMQTT__SPARKPLUG__PAYLOAD__METRIC__VALUE_FLOAT_VALUE;
                p.float_value = static_cast<float>(m.real);
                break;
            case SpField::kDouble:
                p.value_case = KXMQTT__SPARKPLUG__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE;
                p.double_value = m.real;
                break;
            case SpField::kBoolean:
                p.value_case = KXMQTT__SPARKPLUG__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
                p.boolean_value = m.integer != 0;
                break;
            case SpField::kString:
                p.value_case = KXMQTT__SPARKPLUG__PAYLOAD__METRIC__VALUE_STRING_VALUE;
                p.string_value = const_cast<char*>(m.bytes.c_str());
                break;
            case SpField::kBytes:
                p.value_case = KXMQTT__SPARKPLUG__PAYLOAD__METRIC__VALUE_BYTES_VALUE;
                p.bytes_value.data =
                    reinterpret_cast<uint8_t*>(const_cast<char*>(m.bytes.data()));
                p.bytes_value.len = m.bytes.size();
                break;
            // The init call has left value_case unset, so no value field is written.
            case SpField::kNone:
                break;
        }
    }
    pb.n_metrics = pointers.size();
    pb.metrics = pointers.data();
    // The pack call takes no buffer size, so the string must have exactly the packed size of this
    // same pb; nothing in it may change between the two calls.
    std::string bytes(kxmqtt__sparkplug__payload__get_packed_size(&pb), '\0');
    kxmqtt__sparkplug__payload__pack(&pb, reinterpret_cast<uint8_t*>(bytes.data()));
    return bytes;
}

}  // namespace kxmqtt
