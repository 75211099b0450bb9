// ct_file.h - the configuration-table (CT) file reader.
//
// A CtFile is owned by the caller; CtOpen allocates the state behind it and
// CtClose frees it. Every operation returns a CtStatus and prints nothing.
// Both layouts are read (formats/ct_layout.h): 0x0200 (narrow) and
// 0x0201..0x0300 (wide); an index entry is always held in the wide form. Files are read through an 8192-byte
// stream buffer with one seek and one read per header or record.
//
// Caller's buffers: the reads take the room of the caller's buffer. A file
// that declares a longer header or record than that room is read only as far
// as the room goes (the bytes beyond are skipped, never copied), so a file
// from a newer writer with longer records still loads its known part; a
// shorter declared length fills only its own bytes and leaves the rest of
// the caller's buffer as it was. Declared offsets, lengths and counts are
// checked in 64 bits: a truncated file or an entry pointing past the end
// gives CT_SEEK or CT_READ, never an access outside the caller's buffer, and
// nothing is allocated but the fixed-size state.
#pragma once

#include <cstdint>

#include "formats/ct_layout.h"
#include "kxkernel.h"

namespace duoplot {

enum CtStatus : int {
    CT_OK = 0,
    CT_OPEN = 1,       // cannot be opened, or no memory for the state
    CT_CLOSE = 2,      // closing failed
    CT_NOT_OPEN = 3,   // the handle's state is null
    CT_SEEK = 4,       // a seek failed
    CT_READ = 5,       // a read failed or came short
    CT_WRITE = 6,      // a write failed (platform writer only)
    CT_MAGIC = 7,      // not a CT file
    CT_NULL_ARG = 9,   // a required argument is null
    CT_NO_TABLE = 10,  // no such table, none selected, or no data
    CT_BEYOND = 11,    // records beyond the record count
    CT_VERSION = 12,   // version below 0x0200 or above 0x0300
    CT_NO_COPY_MEMORY = -1,
};

constexpr uint16_t CT_MAGIC_WORD = formats::CT_MAGIC;
constexpr uint16_t CT_VERSION_NARROW = formats::CT_VERSION_NARROW;
constexpr uint16_t CT_VERSION_WIDE = formats::CT_VERSION_WIDE;

// type, name[10], offset (0 = no data), header_length, record_length, record_count
using CtIndexEntry = formats::CtEntry;

struct CtFileState;

struct CtFile {
    CtFileState* state = nullptr;
    uint16_t magic = 0;
    uint16_t version = 0;
    uint32_t table_count = 0;
    CtIndexEntry current{};
};

// Opens DIRECTORY (null: the current directory) / RELATIVE_PATH, both with
// names in braces expanded from the process environment, and reads the file
// header. CT_NULL_ARG, CT_OPEN, CT_READ, CT_MAGIC, CT_VERSION; on failure
// nothing stays open or allocated. An open handle is closed first.
CtStatus CtOpen(CtFile* handle, const char* directory, const char* relative_path);
// Makes table INDEX (0-based) current: its entry is copied into handle->current
// on success only. CT_NO_TABLE when INDEX is not below the table count.
CtStatus CtSelectTable(CtFile* handle, uint32_t index);
// Reads the current table's header, at most ROOM bytes of it; a longer
// declared header is cut. Header length 0: CT_OK, BUFFER untouched.
// CT_NO_TABLE before any selection or for a table at offset 0.
CtStatus CtReadHeader(CtFile* handle, void* buffer, uint32_t room);
// Reads COUNT records from FIRST; each record is cut to RECORD_ROOM bytes
// when its declared length is larger, and the records land RECORD_ROOM apart
// (BUFFER holds COUNT x RECORD_ROOM bytes). CT_BEYOND unless records FIRST ..
// FIRST + COUNT - 1 all lie below the record count (a FIRST so large that the
// sum wraps round is refused too).
CtStatus CtReadRecords(CtFile* handle, void* buffer, uint32_t first, uint32_t count,
                       uint32_t record_room);
// Closes the stream and frees the state. CT_CLOSE when the close fails: the
// state then stays attached (the stream is gone; a second CtClose frees it).
CtStatus CtClose(CtFile* handle);

// Looks KEYS up in table 0 of the domain's global table
// ({KXAPP}/<domain lower-cased>/ct/global.ct, or with the domain as given when
// that is not there); the number of keys found, or -1 when a platform
// variable is missing, the table cannot be read or its records are not
// 8 bytes. Every tag starts as no-tag; each record fills the first unfilled
// request for its key, so a key asked for twice takes two records.
int LookupGlobalTags(TagRef* tags, uint32_t count, const uint32_t* keys);

}  // namespace duoplot
