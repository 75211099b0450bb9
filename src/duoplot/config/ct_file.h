// ct_file.h - the configuration-table (CT) file reader.
//
// A CtFile is owned by the caller; CtOpen allocates the state behind it and
// CtClose frees it. Every operation returns a CtStatus and prints nothing.
// Both layouts are read: 0x0200 (narrow) and 0x0201..0x0300 (wide); an index
// entry is always held in the wide form.
#pragma once

#include <cstdint>

#include "kxkernel.h"

namespace duoplot {

enum CtStatus : int {
    CT_OK = 0,
    CT_OPEN = 1,        // cannot be opened, or no memory for the state
    CT_CLOSE = 2,       // closing failed
    CT_NOT_OPEN = 3,    // the handle's state is null
    CT_SEEK = 4,        // a seek failed
    CT_READ = 5,        // a read failed or came short
    CT_WRITE = 6,       // a write failed (platform writer only)
    CT_MAGIC = 7,       // not a CT file
    CT_NULL_ARG = 9,    // a required argument is null
    CT_NO_TABLE = 10,   // no such table, none selected, or no data
    CT_BEYOND = 11,     // records beyond the record count
    CT_VERSION = 12,    // version below 0x0200 or above 0x0300
    CT_NO_COPY_MEMORY = -1,
};

constexpr uint16_t CT_MAGIC_WORD = 0x5443;
constexpr uint16_t CT_VERSION_NARROW = 0x0200;
constexpr uint16_t CT_VERSION_WIDE = 0x0300;

struct CtIndexEntry {
    uint16_t type;
    char name[10];
    uint32_t offset;         // 0 = no data
    uint32_t header_length;
    uint32_t record_length;
    uint32_t record_count;
};

struct CtFileState;

struct CtFile {
    CtFileState* state = nullptr;
    uint16_t magic = 0;
    uint16_t version = 0;
    uint32_t table_count = 0;
    CtIndexEntry current{};
};

CtStatus CtOpen(CtFile* handle, const char* directory, const char* relative_path);
CtStatus CtSelectTable(CtFile* handle, uint32_t index);
// Reads at most ROOM bytes of the header; a longer declared header is cut.
CtStatus CtReadHeader(CtFile* handle, void* buffer, uint32_t room);
// Reads COUNT records from FIRST; each record is cut to RECORD_ROOM bytes
// when its declared length is larger, and the records land RECORD_ROOM apart.
CtStatus CtReadRecords(CtFile* handle, void* buffer, uint32_t first, uint32_t count,
                       uint32_t record_room);
CtStatus CtClose(CtFile* handle);

// Looks KEYS up in table 0 of the domain's global table; the number found, or -1.
int LookupGlobalTags(TagRef* tags, uint32_t count, const uint32_t* keys);

}  // namespace duoplot
