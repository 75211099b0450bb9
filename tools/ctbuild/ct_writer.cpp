// ct_writer.cpp - CT file layout in memory and on disk.
#include "ct_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace ctwriter {

// An explicit count wins. Otherwise the division rounds down: 10 bytes of 4-byte records give 2,
// and BuildCtImage then refuses the table because 2 x 4 is not 10.
uint32_t CtTable::RecordCount() const {
    if (record_count) return *record_count;
    return record_length == 0 ? 0 : static_cast<uint32_t>(records.size() / record_length);
}

// Only a table without data reports its declared length, or 0 if none was given. For the others
// the header bytes decide, and BuildCtImage rejects a declared length that differs from them.
uint32_t CtTable::HeaderLength() const {
    if (no_data) return header_length.value_or(0);
    return static_cast<uint32_t>(header.size());
}

CtTable MakeTable(uint16_t type, std::string_view name, std::vector<uint8_t> header,
                  uint32_t record_length, std::vector<uint8_t> records) {
    CtTable table;
    table.type = type;
    // A longer name is cut to CT_TABLE_NAME_SIZE without an error.
    std::memcpy(table.name, name.data(), std::min(name.size(), CT_TABLE_NAME_SIZE));
    table.header = std::move(header);
    table.record_length = record_length;
    table.records = std::move(records);
    return table;
}

// Like the other Store functions, grows the buffer with zeros when the value would not fit and
// never shrinks it, so fields can be stored in any order.
void StoreU16(std::vector<uint8_t>& bytes, std::size_t pos, uint16_t value) {
    if (bytes.size() < pos + 2) bytes.resize(pos + 2, 0);
    formats::StoreU16(bytes.data() + pos, value);
}

void StoreU32(std::vector<uint8_t>& bytes, std::size_t pos, uint32_t value) {
    if (bytes.size() < pos + 4) bytes.resize(pos + 4, 0);
    formats::StoreU32(bytes.data() + pos, value);
}

void StoreF64(std::vector<uint8_t>& bytes, std::size_t pos, double value) {
    if (bytes.size() < pos + 8) bytes.resize(pos + 8, 0);
    formats::StoreF64(bytes.data() + pos, value);
}

// Type first, index two bytes later: four bytes, the width of a FIELD_TAG field.
void StoreTag(std::vector<uint8_t>& bytes, std::size_t pos, uint16_t type, uint16_t index) {
    StoreU16(bytes, pos, type);
    StoreU16(bytes, pos + 2, index);
}

// Fills the whole width: "abc" in 16 bytes is followed by 13 zeros, which also wipe any longer
// text stored there before. Text as long as the width gets no terminating zero, and anything
// beyond it is dropped.
void StoreText(std::vector<uint8_t>& bytes, std::size_t pos, std::string_view text,
               std::size_t width) {
    if (bytes.size() < pos + width) bytes.resize(pos + width, 0);
    std::size_t n = std::min(text.size(), width);
    std::memcpy(bytes.data() + pos, text.data(), n);
    std::memset(bytes.data() + pos + n, 0, width - n);
}

// Works in two passes: the first checks every table and fixes its data offset, the second writes
// entries and data. IMAGE is not touched until all checks have passed, so after an error it still
// holds its old content. An empty string means success.
std::string BuildCtImage(const std::vector<CtTable>& tables, uint16_t version,
                         std::vector<uint8_t>& image) {
    if (!formats::CtVersionSupported(version)) return "version must lie in 0x0200..0x0300";
    const formats::CtLayout layout = formats::CtLayoutOf(version);
    const uint64_t header_size = layout.header_size;
    const uint64_t entry_size = layout.entry_size;
    const uint64_t field_max = layout.field_max;
    if (tables.size() > field_max) return "too many tables for the layout";

    // Data begins right behind the entries. If table 0 has a 104-byte header and two 284-byte
    // records, table 1 starts 104 + 568 = 672 bytes after it.
    uint64_t position = header_size + entry_size * tables.size();
    std::vector<uint64_t> offsets;
    offsets.reserve(tables.size());
    for (std::size_t i = 0; i < tables.size(); ++i) {
        const CtTable& t = tables[i];
        const std::string which = "table " + std::to_string(i) + ": ";
        const uint64_t count = t.RecordCount();
        if (t.header.size() > field_max || t.HeaderLength() > field_max ||
            t.record_length > field_max || count > field_max)
            return which + "header length, record length or record count too large for the layout";
        // Such a table gets offset 0 and does not advance the position, yet its entry still
        // carries the declared lengths and count.
        if (t.no_data) {
            if (!t.header.empty() || !t.records.empty())
                return which + "a table without data cannot hold a header or records";
            offsets.push_back(0);
            continue;
        }
        if (t.header_length && *t.header_length != t.header.size())
            return which + "header length differs from the header bytes";
        if (t.record_length != 0 &&
            t.records.size() != count * static_cast<uint64_t>(t.record_length))
            return which + "record bytes do not match record count x record length";
        if (t.record_length == 0 && !t.records.empty())
            return which + "records given with record length 0";
        // Offsets are added up in 64 bits so that this test sees the true value before the entry
        // narrows it to 32.
        if (position > std::numeric_limits<uint32_t>::max())
            return which + "data offset beyond 4 GiB";
        offsets.push_back(position);
        position += t.header.size() + t.records.size();
    }

    image.assign(header_size + entry_size * tables.size(), 0);
    formats::EncodeCtFileHeader(image.data(), version, static_cast<uint32_t>(tables.size()));
    for (std::size_t i = 0; i < tables.size(); ++i) {
        const CtTable& t = tables[i];
        formats::CtEntry entry{};
        entry.type = t.type;
        std::memcpy(entry.name, t.name, CT_TABLE_NAME_SIZE);
        entry.offset = static_cast<uint32_t>(offsets[i]);
        entry.header_length = t.HeaderLength();
        entry.record_length = t.record_length;
        entry.record_count = t.RecordCount();
        formats::EncodeCtEntry(image.data() + formats::CtEntryPosition(layout, i), entry, layout);
    }
    image.reserve(position);
    // The order must match the first pass, header before records and table by table, or the stored
    // offsets would point at the wrong bytes. Tables without data append nothing, as both their
    // vectors were checked to be empty.
    for (const CtTable& t : tables) {
        image.insert(image.end(), t.header.begin(), t.header.end());
        image.insert(image.end(), t.records.begin(), t.records.end());
    }
    return {};
}

// For callers that prefer an exception: the error text of BuildCtImage is thrown as
// std::invalid_argument.
std::vector<uint8_t> CtImage(const std::vector<CtTable>& tables, uint16_t version) {
    std::vector<uint8_t> image;
    std::string error = BuildCtImage(tables, version, image);
    if (!error.empty()) throw std::invalid_argument(error);
    return image;
}

std::string WriteBytesFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return path + ": cannot create: " + std::strerror(errno);
    std::size_t written = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), file);
    // Saved before fclose, which may overwrite errno.
    int write_errno = errno;
    bool ok = written == bytes.size();
    // fclose flushes what is still buffered, so a full disk may show up only here. It runs in
    // every case, but its own error is reported only if the write had succeeded; otherwise the
    // earlier error is returned below.
    if (std::fclose(file) != 0 && ok) {
        return path + ": cannot write: " + std::strerror(errno);
    }
    if (!ok) return path + ": cannot write: " + std::strerror(write_errno);
    return {};
}

// The image is built before the file is opened, so tables that fail the checks leave an existing
// file at PATH as it was.
std::string WriteCtFile(const std::string& path, const std::vector<CtTable>& tables,
                        uint16_t version) {
    std::vector<uint8_t> image;
    std::string error = BuildCtImage(tables, version, image);
    if (!error.empty()) return path + ": " + error;
    return WriteBytesFile(path, image);
}

}  // namespace ctwriter
