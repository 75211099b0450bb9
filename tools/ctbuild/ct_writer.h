// ct_writer.h - builds configuration-table (CT) files in memory and on disk.
//
// A CtTable lists one table: its type, its 10-byte name, its header bytes and
// its records. BuildCtImage lays the tables out the way the platform's table
// writer does: the file header, the index entries in table order, then the
// data blocks of the tables one after another in the same order. Version
// 0x0200 gives the narrow layout (6-byte header, 22-byte entries, u16
// lengths and counts); 0x0201..0x0300 the wide layout (8-byte header,
// 28-byte entries). The data of table 0 thus starts at 8 + 28 x table count
// in a 0x0300 file. The container layout is formats/ct_layout.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "formats/ct_layout.h"

namespace ctwriter {

constexpr uint16_t CT_FILE_MAGIC = formats::CT_MAGIC;
constexpr uint16_t CT_LAYOUT_NARROW = formats::CT_VERSION_NARROW;  // the narrow layout
constexpr uint16_t CT_LAYOUT_WIDE = formats::CT_VERSION_WIDE;      // the version the platform writes
constexpr std::size_t CT_TABLE_NAME_SIZE = formats::CT_TABLE_NAME_SIZE;

struct CtTable {
    uint16_t type = 0;
    uint8_t name[CT_TABLE_NAME_SIZE] = {};  // not necessarily NUL-terminated
    std::vector<uint8_t> header;            // header block, possibly empty
    uint32_t record_length = 0;             // bytes of each record
    std::vector<uint8_t> records;           // record_count x record_length bytes
    // Declared record count. Unset: records.size() / record_length (0 when
    // record_length is 0). Set, it must match records.size() unless
    // record_length is 0 (a count of empty records).
    std::optional<uint32_t> record_count;
    // true: the index entry gets offset 0 (the table has no data); header
    // and records must then be empty. Such an entry may still declare
    // lengths: header_length, record_length and record_count go into the
    // index as given.
    bool no_data = false;
    std::optional<uint32_t> header_length;  // no_data only; default 0

    uint32_t HeaderLength() const;

    uint32_t RecordCount() const;
};

// Convenience: a table with NAME (cut to 10 bytes, NUL-padded).
CtTable MakeTable(uint16_t type, std::string_view name, std::vector<uint8_t> header,
                  uint32_t record_length, std::vector<uint8_t> records);

// Lays TABLES out as a CT file of VERSION (0x0200 narrow, 0x0201..0x0300
// wide) into IMAGE. Returns an empty string on success, else the reason
// (a length or count that the layout cannot hold, records that do not match
// the declared count, a version outside 0x0200..0x0300); IMAGE is then
// unspecified.
std::string BuildCtImage(const std::vector<CtTable>& tables, uint16_t version,
                         std::vector<uint8_t>& image);

// The same, throwing std::invalid_argument with the reason; for tests.
std::vector<uint8_t> CtImage(const std::vector<CtTable>& tables, uint16_t version = CT_LAYOUT_WIDE);

// Writes BYTES to PATH (created or truncated). Empty string on success,
// else a message naming the path and the system's reason.
std::string WriteBytesFile(const std::string& path, const std::vector<uint8_t>& bytes);

// BuildCtImage and WriteBytesFile in one step.
std::string WriteCtFile(const std::string& path, const std::vector<CtTable>& tables,
                        uint16_t version = CT_LAYOUT_WIDE);

// Little-endian field access at byte position POS of a buffer; the buffer
// grows (zero-filled) when a store lies beyond its end.
void StoreU16(std::vector<uint8_t>& bytes, std::size_t pos, uint16_t value);
void StoreU32(std::vector<uint8_t>& bytes, std::size_t pos, uint32_t value);
void StoreF64(std::vector<uint8_t>& bytes, std::size_t pos, double value);
// A tag reference: u16 type, then u16 index.
void StoreTag(std::vector<uint8_t>& bytes, std::size_t pos, uint16_t type, uint16_t index);
// TEXT cut to WIDTH bytes and NUL-padded to WIDTH.
void StoreText(std::vector<uint8_t>& bytes, std::size_t pos, std::string_view text,
               std::size_t width);

// Reads; the field must lie inside the buffer.
using formats::LoadF64;
using formats::LoadU16;
using formats::LoadU32;

}  // namespace ctwriter
