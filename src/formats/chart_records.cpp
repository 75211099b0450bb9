// chart_records.cpp - typed field access through the record field table.
#include "formats/chart_records.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "formats/ct_layout.h"

namespace formats {

const FieldSpec& Field(const RecordSpec& spec, std::string_view name) {
    const FieldSpec* f = FindField(spec, name);
    if (f == nullptr)
        throw std::logic_error(std::string("record ") + spec.what + " has no field " +
                               std::string(name));
    // A field may end exactly at the record's end: "color" of the band record, 24 + 2 = 26, passes
    // against size 26.
    if (static_cast<std::size_t>(f->offset) + f->width > spec.size)
        throw std::logic_error(std::string("field ") + f->name + " lies outside the " + spec.what +
                               " record");
    return *f;
}

// Checks name and bounds, but neither kind nor width.
const uint8_t* FieldBytes(const RecordSpec& spec, const uint8_t* record, std::string_view name) {
    return record + Field(spec, name).offset;
}

namespace {

// The width check keeps a load from running into the neighbouring field. The kind is not compared:
// FieldU16 also reads FIELD_I16 fields, as raw unsigned bits, so a stored -1 comes back as 65535.
const uint8_t* Typed(const RecordSpec& spec, const uint8_t* record, std::string_view name,
                     uint16_t width) {
    const FieldSpec& f = Field(spec, name);
    if (f.width != width)
        throw std::logic_error(std::string("field ") + f.name + " of the " + spec.what +
                               " record is " + std::to_string(f.width) + " bytes wide, not " +
                               std::to_string(width));
    return record + f.offset;
}

}  // namespace

double FieldF64(const RecordSpec& spec, const uint8_t* record, std::string_view name) {
    return LoadF64(Typed(spec, record, name, 8));
}

uint16_t FieldU16(const RecordSpec& spec, const uint8_t* record, std::string_view name) {
    return LoadU16(Typed(spec, record, name, 2));
}

uint32_t FieldU32(const RecordSpec& spec, const uint8_t* record, std::string_view name) {
    return LoadU32(Typed(spec, record, name, 4));
}

TagRef FieldTag(const RecordSpec& spec, const uint8_t* record, std::string_view name) {
    const uint8_t* p = Typed(spec, record, name, 4);
    return TagRef{LoadU16(p), LoadU16(p + 2)};
}

// The view points into RECORD and copies nothing, so it must not outlive those bytes. strnlen
// stops at the width because a 16-character name fills its field and leaves no NUL.
std::string_view FieldText(const RecordSpec& spec, const uint8_t* record, std::string_view name) {
    const FieldSpec& f = Field(spec, name);
    if (f.kind != FIELD_TEXT)
        throw std::logic_error(std::string("field ") + f.name + " of the " + spec.what +
                               " record is no text");
    const char* text = reinterpret_cast<const char*>(record + f.offset);
    return std::string_view(text, strnlen(text, f.width));
}

std::vector<uint8_t> DefaultRecord(const RecordSpec& spec) {
    std::vector<uint8_t> bytes(spec.size, 0);
    // Offsets are used here without the bounds check of Field, so SPEC must keep its fields inside
    // size. A band record gets 0xFF in bytes 8 to 15 and zeros elsewhere.
    for (const FieldSpec& f : spec.fields)
        if (f.kind == FIELD_TAG) std::memset(bytes.data() + f.offset, 0xFF, f.width);
    return bytes;
}

// BYTES starts at the field, not at the record. The fill must match DefaultRecord's. The
// comparison is bytewise, so an f64 of -0.0 counts as changed.
bool IsDefault(const FieldSpec& field, const uint8_t* bytes) {
    const uint8_t fill = field.kind == FIELD_TAG ? 0xFF : 0x00;
    for (uint16_t i = 0; i < field.width; ++i)
        if (bytes[i] != fill) return false;
    return true;
}

}  // namespace formats
