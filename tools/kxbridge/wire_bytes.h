// wire_bytes.h - the byte helpers of kxbridge's wire format: little-endian
// writers and a bounds-checked reader that remembers its first fault with
// the byte offset. Every frame body is written and read with these only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kxbridge::wire {

inline void Put8(std::string* out, uint8_t v) { out->push_back(static_cast<char>(v)); }

inline void Put16(std::string* out, uint16_t v) {
    Put8(out, static_cast<uint8_t>(v));
    Put8(out, static_cast<uint8_t>(v >> 8));
}

inline void Put32(std::string* out, uint32_t v) {
    Put16(out, static_cast<uint16_t>(v));
    Put16(out, static_cast<uint16_t>(v >> 16));
}

inline void Put64(std::string* out, uint64_t v) {
    Put32(out, static_cast<uint32_t>(v));
    Put32(out, static_cast<uint32_t>(v >> 32));
}

inline void PutName(std::string* out, const std::string& name) {
    Put8(out, static_cast<uint8_t>(name.size()));
    out->append(name);
}

// Reads from the front of BYTES; every read checks the bytes left and
// remembers the first fault with its offset.
struct Cursor {
    std::string_view bytes;
    size_t at = 0;
    std::string fault;

    bool Need(size_t n, const char* what) {
        if (!fault.empty()) return false;
        if (bytes.size() - at < n) {
            fault = std::string("truncated at byte ") + std::to_string(at) + ": " + what +
                    " needs " + std::to_string(n) + " bytes, " + std::to_string(bytes.size() - at) +
                    " left";
            return false;
        }
        return true;
    }
    uint64_t Get(size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i)
            v |= uint64_t{static_cast<uint8_t>(bytes[at + i])} << (8 * i);
        at += n;
        return v;
    }
    bool U8(uint8_t* v, const char* what) {
        if (!Need(1, what)) return false;
        *v = static_cast<uint8_t>(Get(1));
        return true;
    }
    bool U16(uint16_t* v, const char* what) {
        if (!Need(2, what)) return false;
        *v = static_cast<uint16_t>(Get(2));
        return true;
    }
    bool U32(uint32_t* v, const char* what) {
        if (!Need(4, what)) return false;
        *v = static_cast<uint32_t>(Get(4));
        return true;
    }
    bool U64(uint64_t* v, const char* what) {
        if (!Need(8, what)) return false;
        *v = Get(8);
        return true;
    }
    bool Bytes(size_t n, std::string* out, const char* what) {
        if (!Need(n, what)) return false;
        out->assign(bytes.substr(at, n));
        at += n;
        return true;
    }
    bool Fail(const std::string& what) {
        if (fault.empty()) fault = "at byte " + std::to_string(at) + ": " + what;
        return false;
    }
};

}  // namespace kxbridge::wire
