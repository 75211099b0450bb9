// protocol.h - frames between the client library and the kernel daemon.
//
// Control requests only; the data path runs in the shared region. A frame is
//   u32 length   bytes that follow, 4 .. KX_MAX_FRAME
//   u16 version  KX_PROTOCOL_VERSION
//   u16 opcode   OP_*
//   body         fields little-endian; a string is u16 length + bytes
// An answer repeats the opcode and starts its body with an i32 status (0 or a
// KX_E* error number). HELLO's answer carries the region's file descriptor
// (SCM_RIGHTS) and the region size. A frame that lies about its length, has
// another version, an unknown opcode or a malformed body ends the connection.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

constexpr uint16_t KX_PROTOCOL_VERSION = 1;
constexpr uint32_t KX_MAX_FRAME = 4096;
constexpr uint32_t KX_MAX_STRING = 1024;

enum Opcode : uint16_t {
    OP_HELLO = 1,         // -> u64 region size (+ fd)
    OP_REGISTER = 2,      // str task, description, kxname, kxdomain, kxuser -> i32 id
    OP_EXIT = 3,          // i32 id
    OP_FIND_TASK = 4,     // str name -> i32 id
    OP_REQUEST_STOP = 5,  // str name
    OP_TASK_INFO = 6,     // i32 id -> 268 bytes TaskInfo
    OP_OPTIONS = 7,       // i32 id -> str options
    OP_GET_ENV = 8,       // str name -> str value
    OP_LAST = OP_GET_ENV
};

// Appends N bytes at P to V.
inline void Append(std::vector<uint8_t>& v, const void* p, size_t n) {
    if (n == 0) return;
    const size_t at = v.size();
    v.resize(at + n);
    std::memcpy(v.data() + at, p, n);
}

// Builds a frame: the length word is filled by Finish().
class FrameWriter {
  public:
    // The header made at its full size at once: length word, version, opcode.
    explicit FrameWriter(uint16_t opcode) : bytes_(8) {
        const uint16_t version = KX_PROTOCOL_VERSION;
        std::memcpy(bytes_.data() + 4, &version, 2);
        std::memcpy(bytes_.data() + 6, &opcode, 2);
    }
    void U16(uint16_t v) { Raw(&v, 2); }
    void U32(uint32_t v) { Raw(&v, 4); }
    void I32(int32_t v) { Raw(&v, 4); }
    void U64(uint64_t v) { Raw(&v, 8); }
    void Str(std::string_view s) {
        if (s.size() > KX_MAX_STRING) s = s.substr(0, KX_MAX_STRING);
        U16(static_cast<uint16_t>(s.size()));
        Raw(s.data(), s.size());
    }
    void Raw(const void* p, size_t n) { Append(bytes_, p, n); }
    const std::vector<uint8_t>& Finish() {
        uint32_t len = static_cast<uint32_t>(bytes_.size() - 4);
        std::memcpy(bytes_.data(), &len, 4);
        return bytes_;
    }

  private:
    std::vector<uint8_t> bytes_;
};

// Reads the body of one frame; every read is bounds-checked and a failed
// read leaves ok() false.
class FrameReader {
  public:
    FrameReader(const uint8_t* body, size_t size) : p_(body), end_(body + size) {}
    bool U16(uint16_t* v) { return Raw(v, 2); }
    bool U32(uint32_t* v) { return Raw(v, 4); }
    bool I32(int32_t* v) { return Raw(v, 4); }
    bool U64(uint64_t* v) { return Raw(v, 8); }
    bool Str(std::string* s) {
        uint16_t n = 0;
        if (!U16(&n) || n > KX_MAX_STRING || static_cast<size_t>(end_ - p_) < n) return Bad();
        s->assign(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return true;
    }
    bool Raw(void* out, size_t n) {
        if (!ok_ || static_cast<size_t>(end_ - p_) < n) return Bad();
        std::memcpy(out, p_, n);
        p_ += n;
        return true;
    }
    bool ok() const { return ok_; }
    bool AtEnd() const { return ok_ && p_ == end_; }

  private:
    bool Bad() {
        ok_ = false;
        return false;
    }
    const uint8_t* p_;
    const uint8_t* end_;
    bool ok_ = true;
};

// Header of a frame held in BYTES (at least 8 bytes): false when the length
// is out of range or the version differs.
inline bool FrameHeader(const uint8_t* bytes, uint32_t* length, uint16_t* opcode) {
    uint16_t version = 0;
    std::memcpy(length, bytes, 4);
    std::memcpy(&version, bytes + 4, 2);
    std::memcpy(opcode, bytes + 6, 2);
    return *length >= 4 && *length <= KX_MAX_FRAME && version == KX_PROTOCOL_VERSION;
}

}  // namespace kx
