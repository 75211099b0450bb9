// ct_file.cpp - the configuration-table (CT) file reader.
//
// Every position is computed in 64 bits from the file's 32-bit fields and
// checked before the seek, so no declared offset, length or count can make
// the reader seek or copy outside what it was asked for; nothing is
// allocated beyond the fixed-size state.
#include "config/ct_file.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "formats/chart_records.h"
#include "formats/ct_layout.h"
#include "frame/os_layer.h"
#include "paths/path_spec.h"
#include "paths/platform_kit.h"

namespace duoplot {

namespace {

constexpr std::size_t CT_STREAM_BUFFER = 8192;
constexpr int CT_MODE_READ = 1;
constexpr uint32_t GLOBAL_RECORD_SIZE = formats::GLOBAL_RECORD.size;
constexpr std::size_t GLOBAL_KEY_AT = formats::FieldOffset(formats::GLOBAL_RECORD, "key");
constexpr std::size_t GLOBAL_TAG_AT = formats::FieldOffset(formats::GLOBAL_RECORD, "tag");
constexpr uint16_t NO_TAG = 0xFFFF;

}  // namespace

struct CtFileState {
    std::FILE* stream = nullptr;                        // the main stream
    std::FILE* writer_streams[2] = {nullptr, nullptr};  // the platform writer's; never opened here
    int mode = 0;                                       // CT_MODE_READ
    uint64_t entry_position = 0;    // file position of the current entry; 0 = none
    char path[128] = {};            // resolved path, at most 127 characters
    char buffer[CT_STREAM_BUFFER];  // the stream's buffer
};

namespace {

bool SeekTo(std::FILE* stream, uint64_t position) {
    if (position > static_cast<uint64_t>(LONG_MAX)) return false;
    return std::fseek(stream, static_cast<long>(position), SEEK_SET) == 0;
}

bool ReadExactly(std::FILE* stream, void* buffer, std::size_t length) {
    return length == 0 || std::fread(buffer, 1, length, stream) == length;
}

// Common checks of the read operations: 0 when a table with data is current.
CtStatus CheckCurrentTable(const CtFile* handle) {
    if (handle == nullptr) return CT_NULL_ARG;
    if (handle->state == nullptr) return CT_NOT_OPEN;
    if (handle->state->stream == nullptr) return CT_NOT_OPEN;
    if (handle->state->entry_position == 0 || handle->current.offset == 0) return CT_NO_TABLE;
    return CT_OK;
}

CtStatus ReadFileHeader(std::FILE* stream, CtFile* handle) {
    uint8_t head[formats::CT_MAX_HEADER_SIZE];
    if (!ReadExactly(stream, head, formats::CT_PREFIX_SIZE)) return CT_READ;
    if (std::fseek(stream, 0, SEEK_SET) != 0) return CT_READ;
    const formats::CtPrefix prefix = formats::DecodeCtPrefix(head);
    if (prefix.magic != CT_MAGIC_WORD) return CT_MAGIC;
    if (!formats::CtVersionSupported(prefix.version)) return CT_VERSION;
    const formats::CtLayout layout = formats::CtLayoutOf(prefix.version);
    if (!ReadExactly(stream, head, layout.header_size)) return CT_READ;
    handle->magic = prefix.magic;
    handle->version = prefix.version;
    handle->table_count = formats::DecodeCtTableCount(head, layout);
    return CT_OK;
}

}  // namespace

CtStatus CtOpen(CtFile* handle, const char* directory, const char* relative_path) {
    if (handle == nullptr || relative_path == nullptr) return CT_NULL_ARG;
    if (handle->state != nullptr) CtClose(handle);  // a handle holds one file at a time
    CtFileState* state = new (std::nothrow) CtFileState;
    if (state == nullptr) return CT_OPEN;
    ResolveFilePath(state->path, directory, relative_path);
    std::FILE* stream = std::fopen(state->path, "rb");
    if (stream == nullptr) {
        delete state;
        return CT_OPEN;
    }
    // A directory or device opens for reading on this host but is no CT file:
    // refused like a path that does not open (the global-table lookup then
    // tries its other name).
    if (!g_os.is_regular_stream(stream)) {
        std::fclose(stream);
        delete state;
        return CT_OPEN;
    }
    std::setvbuf(stream, state->buffer, _IOFBF, sizeof state->buffer);
    state->stream = stream;
    state->mode = CT_MODE_READ;
    CtFile opened{};
    CtStatus status = ReadFileHeader(stream, &opened);
    if (status != CT_OK) {
        std::fclose(stream);
        delete state;
        return status;
    }
    handle->magic = opened.magic;
    handle->version = opened.version;
    handle->table_count = opened.table_count;
    handle->current = CtIndexEntry{};
    handle->state = state;
    return CT_OK;
}

CtStatus CtSelectTable(CtFile* handle, uint32_t index) {
    if (handle == nullptr) return CT_NULL_ARG;
    CtFileState* state = handle->state;
    if (state == nullptr || state->stream == nullptr) return CT_NOT_OPEN;
    if (index >= handle->table_count) return CT_NO_TABLE;
    if (!formats::CtVersionSupported(handle->version)) return CT_READ;
    const formats::CtLayout layout = formats::CtLayoutOf(handle->version);
    const uint64_t position = formats::CtEntryPosition(layout, index);
    if (!SeekTo(state->stream, position)) return CT_SEEK;
    uint8_t raw[formats::CT_MAX_ENTRY_SIZE];
    if (!ReadExactly(state->stream, raw, layout.entry_size)) return CT_READ;
    handle->current = formats::DecodeCtEntry(raw, layout);
    state->entry_position = position;
    return CT_OK;
}

CtStatus CtReadHeader(CtFile* handle, void* buffer, uint32_t room) {
    CtStatus status = CheckCurrentTable(handle);
    if (status != CT_OK) return status;
    const CtIndexEntry& entry = handle->current;
    if (entry.header_length == 0) return CT_OK;
    const uint32_t length = entry.header_length < room ? entry.header_length : room;
    if (length == 0) return CT_OK;
    if (buffer == nullptr) return CT_NULL_ARG;
    if (!SeekTo(handle->state->stream, entry.offset)) return CT_SEEK;
    if (!ReadExactly(handle->state->stream, buffer, length)) return CT_READ;
    return CT_OK;
}

CtStatus CtReadRecords(CtFile* handle, void* buffer, uint32_t first, uint32_t count,
                       uint32_t record_room) {
    CtStatus status = CheckCurrentTable(handle);
    if (status != CT_OK) return status;
    const CtIndexEntry& entry = handle->current;
    if (count == 0) {
        // first + count - 1 in 32 bits: record first - 1 must exist.
        if (static_cast<uint32_t>(first - 1) >= entry.record_count) return CT_BEYOND;
        return CT_OK;
    }
    // In 64 bits, so that a large FIRST cannot wrap round into the table.
    if (static_cast<uint64_t>(first) + count - 1 >= entry.record_count) return CT_BEYOND;
    if (entry.record_length == 0) return CT_OK;
    const uint32_t copied = entry.record_length < record_room ? entry.record_length : record_room;
    if (copied == 0) return CT_OK;
    if (buffer == nullptr) return CT_NULL_ARG;
    std::FILE* stream = handle->state->stream;
    const uint64_t start = static_cast<uint64_t>(entry.offset) + entry.header_length +
                           static_cast<uint64_t>(entry.record_length) * first;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    if (copied == entry.record_length && copied == record_room) {
        // Records as long as the caller's: one seek, one read.
        if (!SeekTo(stream, start)) return CT_SEEK;
        if (!ReadExactly(stream, out, static_cast<std::size_t>(copied) * count)) return CT_READ;
        return CT_OK;
    }
    for (uint32_t k = 0; k < count; ++k) {
        if (!SeekTo(stream, start + static_cast<uint64_t>(entry.record_length) * k)) return CT_SEEK;
        if (!ReadExactly(stream, out + static_cast<std::size_t>(record_room) * k, copied))
            return CT_READ;
    }
    return CT_OK;
}

CtStatus CtClose(CtFile* handle) {
    if (handle == nullptr) return CT_NULL_ARG;
    CtFileState* state = handle->state;
    if (state == nullptr) return CT_NOT_OPEN;
    if (state->stream != nullptr) {
        std::FILE* stream = state->stream;
        // The stream is gone whatever fclose answers: never close it twice.
        state->stream = nullptr;
        if (std::fclose(stream) != 0) return CT_CLOSE;
    }
    delete state;
    handle->state = nullptr;
    return CT_OK;
}

namespace {

// Opens the domain's global table under the lower-cased domain; when that is
// not there, under the domain as written, which is where the task's own file
// "{KXDOMAIN}/ct/..." lies on a case-sensitive host, so the two files of a
// domain can sit side by side whatever the domain's case.
CtStatus OpenGlobalTable(CtFile* file, const char* application, const char* domain) {
    char lower[16];
    std::size_t n = 0;
    for (; domain[n] != '\0' && n + 1 < sizeof lower; ++n)
        lower[n] = static_cast<char>(std::tolower(static_cast<unsigned char>(domain[n])));
    lower[n] = '\0';
    char relative[64];
    BoundedPrint(relative, sizeof relative, "%s/ct/global.ct", lower);
    CtStatus status = CtOpen(file, application, relative);
    if (status == CT_OPEN && std::strcmp(lower, domain) != 0) {
        BoundedPrint(relative, sizeof relative, "%s/ct/global.ct", domain);
        status = CtOpen(file, application, relative);
    }
    return status;
}

}  // namespace

int LookupGlobalTags(TagRef* tags, uint32_t count, const uint32_t* keys) {
    if (count > 0 && (tags == nullptr || keys == nullptr)) return -1;
    char domain[16];
    char application[128];
    if (rt_get_env("KXDOMAIN", domain, sizeof domain) == nullptr) return -1;
    if (rt_get_env("KXAPP", application, sizeof application) == nullptr) return -1;
    domain[sizeof domain - 1] = '\0';
    application[sizeof application - 1] = '\0';
    for (uint32_t j = 0; j < count; ++j) tags[j] = TagRef{NO_TAG, NO_TAG};

    CtFile file;
    if (OpenGlobalTable(&file, application, domain) != CT_OK) return -1;
    if (CtSelectTable(&file, 0) != CT_OK || file.current.record_length != GLOBAL_RECORD_SIZE) {
        CtClose(&file);
        return -1;
    }
    uint32_t found = 0;
    for (uint32_t i = 0; i < file.current.record_count && found < count; ++i) {
        uint8_t record[GLOBAL_RECORD_SIZE];
        if (CtReadRecords(&file, record, i, 1, sizeof record) != CT_OK) break;
        const uint32_t key = formats::LoadU32(record + GLOBAL_KEY_AT);
        for (uint32_t j = 0; j < count; ++j) {
            if (tags[j].type == NO_TAG && keys[j] == key) {
                tags[j] = TagRef{formats::LoadU16(record + GLOBAL_TAG_AT),
                                 formats::LoadU16(record + GLOBAL_TAG_AT + 2)};
                ++found;
                break;
            }
        }
    }
    CtClose(&file);
    return static_cast<int>(found);
}

}  // namespace duoplot
