// ct_layout.cpp - CT container headers and index entries (see ct_layout.h).
#include "formats/ct_layout.h"

namespace formats {

// Converts CT file headers and index entries between bytes and structs in both layouts, and
// indexes a whole file image. The codecs check no bounds themselves; DecodeCtImage tests the size
// before each step that reads further: prefix, header, index, then each table's data. The tables
// it returns point into the image rather than holding copies.
uint32_t DecodeCtTableCount(const uint8_t* header, const CtLayout& layout) {
    return layout.narrow ? LoadU16(header + 4) : LoadU32(header + 4);
}

void EncodeCtFileHeader(uint8_t* out, uint16_t version, uint32_t count) {
    const CtLayout layout = CtLayoutOf(version);
    StoreU16(out, CT_MAGIC);
    StoreU16(out + 2, version);
    if (layout.narrow)
        StoreU16(out + 4, static_cast<uint16_t>(count));
    else
        StoreU32(out + 4, count);
}

CtEntry DecodeCtEntry(const uint8_t* raw, const CtLayout& layout) {
    CtEntry entry{};
    entry.type = LoadU16(raw);
    // The name fills bytes 2 to 11 and gets no terminator, so readers must stop at
    // CT_TABLE_NAME_SIZE.
    std::memcpy(entry.name, raw + 2, CT_TABLE_NAME_SIZE);
    entry.offset = LoadU32(raw + 12);
    if (layout.narrow) {
        entry.header_length = LoadU16(raw + 16);
        entry.record_length = LoadU16(raw + 18);
        entry.record_count = LoadU16(raw + 20);
    } else {
        entry.header_length = LoadU32(raw + 16);
        entry.record_length = LoadU32(raw + 20);
        entry.record_count = LoadU32(raw + 24);
    }
    return entry;
}

void EncodeCtEntry(uint8_t* out, const CtEntry& entry, const CtLayout& layout) {
    StoreU16(out, entry.type);
    std::memcpy(out + 2, entry.name, CT_TABLE_NAME_SIZE);
    StoreU32(out + 12, entry.offset);
    // The narrow casts keep the low 16 bits: a count of 65536 would be stored as 0, hence the
    // limit in layout.field_max.
    if (layout.narrow) {
        StoreU16(out + 16, static_cast<uint16_t>(entry.header_length));
        StoreU16(out + 18, static_cast<uint16_t>(entry.record_length));
        StoreU16(out + 20, static_cast<uint16_t>(entry.record_count));
    } else {
        StoreU32(out + 16, entry.header_length);
        StoreU32(out + 20, entry.record_length);
        StoreU32(out + 24, entry.record_count);
    }
}

CtImageStatus DecodeCtImage(std::span<const uint8_t> image, CtImageIndex& out) {
    out = CtImageIndex{};
    const uint64_t size = image.size();
    const uint8_t* base = image.data();
    if (size < CT_PREFIX_SIZE) return CT_IMAGE_SHORT;
    const CtPrefix prefix = DecodeCtPrefix(base);
    if (prefix.magic != CT_MAGIC) return CT_IMAGE_MAGIC;
    out.version = prefix.version;
    if (!CtVersionSupported(prefix.version)) return CT_IMAGE_VERSION;
    const CtLayout layout = CtLayoutOf(prefix.version);
    if (size < layout.header_size) return CT_IMAGE_HEADER_SHORT;
    out.table_count = DecodeCtTableCount(base, layout);
    out.index_end = CtEntryPosition(layout, out.table_count);
    // Three narrow tables end at 6 + 3 * 22 = 72. Testing this before the reserve keeps a huge
    // count from asking for more entries than the image can hold.
    if (out.index_end > size) return CT_IMAGE_INDEX_PAST_END;
    out.tables.reserve(out.table_count);
    for (uint32_t i = 0; i < out.table_count; ++i) {
        CtImageTable table;
        table.entry = DecodeCtEntry(base + CtEntryPosition(layout, i), layout);
        const CtEntry& e = table.entry;
        // An entry with offset 0 passes whatever its lengths say, and both its pointers stay null.
        if (e.offset != 0) {
            const uint64_t records = static_cast<uint64_t>(e.record_length) * e.record_count;
            // Each subtraction runs only once the test before it has passed, so none can wrap.
            // With size 100, offset 80 and an 8-byte header, the records may take 12 bytes.
            if (e.offset > size || e.header_length > size - e.offset ||
                records > size - e.offset - e.header_length) {
                // Tables before this one stay in out.tables; the failing one is not added.
                out.bad_table = i;
                return CT_IMAGE_DATA_PAST_END;
            }
            table.header = base + e.offset;
            table.records = table.header + e.header_length;
        }
        out.tables.push_back(table);
    }
    return CT_IMAGE_OK;
}

}  // namespace formats
