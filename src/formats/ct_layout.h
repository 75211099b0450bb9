// ct_layout.h - the configuration-table (CT) container, in both layouts.
//
// A CT file is a file header, an index of one entry per table, then the
// tables' data blocks (header bytes, then the records) at the offsets the
// entries give; offset 0 means the table has no data. Every field is
// little-endian. Version 0x0200 is the narrow layout (6-byte file header
// with a u16 table count; 22-byte entries with u16 lengths and count);
// 0x0201..0x0300 the wide layout (8-byte file header with a u32 count;
// 28-byte entries with u32 lengths and count). Other versions are refused.
//
// This is the one home of the container: the chart server's reader, ctbuild,
// ctdump and kxgraph load and store headers and entries only through it.
// The entry and header codecs take exactly the bytes of one header or entry;
// DecodeCtImage checks a whole file image against its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace formats {

constexpr uint16_t CT_MAGIC = 0x5443;           // "CT"
constexpr uint16_t CT_VERSION_NARROW = 0x0200;  // the narrow layout
constexpr uint16_t CT_VERSION_WIDE = 0x0300;    // the newest version; writers give it
constexpr std::size_t CT_PREFIX_SIZE = 4;       // magic and version, alike in both layouts
constexpr std::size_t CT_TABLE_NAME_SIZE = 10;
constexpr std::size_t CT_MAX_HEADER_SIZE = 8;
constexpr std::size_t CT_MAX_ENTRY_SIZE = 28;

// Sizes and field width of one layout.
struct CtLayout {
    bool narrow;
    uint32_t header_size;  // file header: 6 or 8
    uint32_t entry_size;   // index entry: 22 or 28
    uint32_t field_max;    // largest count or length an entry can hold
};

constexpr bool CtVersionSupported(uint16_t version) {
    return version >= CT_VERSION_NARROW && version <= CT_VERSION_WIDE;
}

// The layout of a supported VERSION (0x0200 narrow, every other wide).
constexpr CtLayout CtLayoutOf(uint16_t version) {
    return version == CT_VERSION_NARROW ? CtLayout{true, 6, 22, 0xFFFFu}
                                        : CtLayout{false, 8, 28, 0xFFFFFFFFu};
}

// File position of index entry INDEX.
constexpr uint64_t CtEntryPosition(const CtLayout& layout, uint64_t index) {
    return layout.header_size + index * layout.entry_size;
}

// One index entry, always in the wide form.
struct CtEntry {
    uint16_t type;
    char name[CT_TABLE_NAME_SIZE];  // NUL-padded, not necessarily NUL-terminated
    uint32_t offset;                // 0 = no data
    uint32_t header_length;
    uint32_t record_length;
    uint32_t record_count;
};

// Little-endian loads and stores at a byte pointer.
inline uint16_t LoadU16(const uint8_t* b) {
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint32_t LoadU32(const uint8_t* b) {
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}
inline uint64_t LoadU64(const uint8_t* b) {
    return static_cast<uint64_t>(LoadU32(b)) | (static_cast<uint64_t>(LoadU32(b + 4)) << 32);
}
inline double LoadF64(const uint8_t* b) {
    const uint64_t bits = LoadU64(b);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}
inline void StoreU16(uint8_t* b, uint16_t v) {
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreU32(uint8_t* b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreF64(uint8_t* b, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(bits >> (8 * i));
}

// Magic and version from the first CT_PREFIX_SIZE bytes.
struct CtPrefix {
    uint16_t magic;
    uint16_t version;
};
inline CtPrefix DecodeCtPrefix(const uint8_t* bytes) {
    return CtPrefix{LoadU16(bytes), LoadU16(bytes + 2)};
}

// The table count of a file header of LAYOUT (header_size bytes).
uint32_t DecodeCtTableCount(const uint8_t* header, const CtLayout& layout);
// Writes the file header of VERSION (supported) with COUNT tables:
// CtLayoutOf(version).header_size bytes; COUNT must fit the layout.
void EncodeCtFileHeader(uint8_t* out, uint16_t version, uint32_t count);

// An index entry of LAYOUT (entry_size bytes).
CtEntry DecodeCtEntry(const uint8_t* bytes, const CtLayout& layout);
// Writes ENTRY in LAYOUT (entry_size bytes); lengths and count must fit it.
void EncodeCtEntry(uint8_t* out, const CtEntry& entry, const CtLayout& layout);

// A whole file image, checked against its size.
enum CtImageStatus {
    CT_IMAGE_OK = 0,
    CT_IMAGE_SHORT,           // fewer than 4 bytes
    CT_IMAGE_MAGIC,           // not "CT"
    CT_IMAGE_VERSION,         // below 0x0200 or above 0x0300
    CT_IMAGE_HEADER_SHORT,    // the file header is cut
    CT_IMAGE_INDEX_PAST_END,  // the index runs past the end
    CT_IMAGE_DATA_PAST_END,   // a table's data runs past the end (bad_table says which)
};

struct CtImageTable {
    CtEntry entry;
    const uint8_t* header = nullptr;   // into the image; null when the entry has no data
    const uint8_t* records = nullptr;  // right after the header
};

struct CtImageIndex {
    uint16_t version = 0;
    uint32_t table_count = 0;
    uint64_t index_end = 0;  // first byte after the index
    uint32_t bad_table = 0;  // CT_IMAGE_DATA_PAST_END: the table
    std::vector<CtImageTable> tables;
};

// Decodes the header and every entry of IMAGE, checking (in 64 bits) that
// the index and each table's header and records lie inside it. OUT holds
// what was decoded up to a failure; its pointers stay valid while IMAGE does.
CtImageStatus DecodeCtImage(std::span<const uint8_t> image, CtImageIndex& out);

}  // namespace formats
