// frame.h - the one wire format of kxbridge: every frame that crosses NATS
// between two bridges, encoded and decoded here only.
//
// A frame is an envelope and a body, little-endian throughout:
//   envelope  u8 version (kFrameVersion), u8 kind, u8 node length, node
//             (1..31 characters: the sending kernel), u64 epoch (the
//             sender's start), u64 seq (see each kind)
//   data      u8 flags (kFrameMore), u8 origin count, origins (u8 length +
//             name each), u32 entry count, entries. The entries of data
//             frames up to one without kFrameMore are one snapshot: the
//             importer applies them together, plain values before forced.
//   write     the same body as data: writes to the receiving home's tags
//   birth     u16 part, u16 parts, u32 entry count, entries: a full snapshot
//             of the sender's exported tags as of data frame seq
//   birth request, heartbeat: no body (a heartbeat's seq is the latest data
//             frame sent; a request's node is the asking kernel)
//   entry     u16 type, u16 index, u8 flags (kEntryForced), u8 origin (index
//             into the frame's origins; births: 0 = the sender), u16 value
//             length, value in the tag's own form (int16 digital and analog,
//             double float, int32 long, the text of a message, at most 255
//             bytes)
// Kinds 16 and up are the mailbox link's (mailbox_frame.h); their bodies are
// opaque here.
//
// Decoding checks every length against the bytes left and every value
// length against its tag type; a frame that fails is refused whole with a
// text naming what is wrong, and nothing of it is applied.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kxkernel.h"

namespace kxbridge {

constexpr uint8_t kFrameVersion = 1;
constexpr size_t kNodeNameMax = 31;
constexpr size_t kFrameMax = 1024 * 1024;        // NATS's default payload limit
constexpr size_t kDataFrameTarget = 32 * 1024;   // a data frame is sent at this size
constexpr size_t kBirthPartTarget = 512 * 1024;  // a birth part is cut at this size
constexpr size_t kEnvelopeMax = 3 + kNodeNameMax + 16 + 1;  // with a data frame's flags
constexpr size_t kEntryHeader = 8;
constexpr size_t kOriginsMax = 255;

enum class FrameKind : uint8_t {
    kData = 1,
    kBirthRequest = 2,
    kBirth = 3,
    kHeartbeat = 4,
    kWrite = 5,
    kMailboxFirst = 16,  // 16..255: the mailbox link's kinds
};

constexpr uint8_t kEntryForced = 1;  // the home wrote it with rt_forced_write
constexpr uint8_t kFrameMore = 1;    // the snapshot goes on in the next data frame

struct Envelope {
    FrameKind kind = FrameKind::kData;
    std::string node;  // the sending kernel
    uint64_t epoch = 0;
    uint64_t seq = 0;
};

// One tag's value in its own form (at most 255 bytes: a message's text).
struct TagEntry {
    TagRef tag{KX_NO_TAG, KX_NO_TAG};
    uint8_t flags = 0;
    uint8_t origin = 0;  // index into Frame::origins
    std::string value;   // the bytes of the value
};

struct Frame {
    Envelope envelope;
    uint8_t flags = 0;                 // data and write frames: kFrameMore
    std::vector<std::string> origins;  // data and write frames
    uint16_t part = 0, parts = 1;      // birth frames
    std::vector<TagEntry> entries;
    std::string opaque;                // the body of a mailbox kind
};

// Bytes of a value of TYPE in its own form: 2, 8 or 4; -1 for a message
// (0..255 bytes) and for a type that carries no value (mailbox).
int ValueSize(uint16_t type);

// True when NAME may name a node: 1..31 of A-Z a-z 0-9 _ -.
bool ValidNodeName(std::string_view name);

// Bytes the entry adds to a frame.
inline size_t EntryBytes(const TagEntry& e) { return kEntryHeader + e.value.size(); }

// Appends the encoded FRAME to OUT. The caller keeps within kFrameMax
// (EntryBytes); entries are written as given.
void EncodeFrame(const Frame& frame, std::string* out);

// Decodes BYTES into OUT. false with *ERROR naming what is wrong (and at
// which byte) on any fault: short input, a bad version or kind, a length
// beyond the bytes left, a value length that does not fit its tag type, an
// origin beyond the origins, trailing bytes.
bool DecodeFrame(std::string_view bytes, Frame* out, std::string* error);

// Bytes of one tag's value area as rt_read and rt_write take it: 2, 8,
// sizeof(KxMessageValue), 4; 0 for a mailbox.
size_t AreaSize(uint16_t type);

// The entry bytes of the value rt_read left in AREA for a tag of TYPE (a
// message: its text, at most 255 bytes).
void EntryValueFromArea(uint16_t type, const void* area, std::string* value);

// Fills AREA (AreaSize(type) bytes) for rt_write from entry bytes that
// DecodeFrame accepted for TYPE. A message's record points into VALUE, which
// must outlive the write.
void EntryValueToArea(uint16_t type, const std::string& value, void* area);

// The subjects: kx.NODE.data, .birth, .req, .hb, .write.
std::string Subject(std::string_view node, FrameKind kind);

}  // namespace kxbridge
