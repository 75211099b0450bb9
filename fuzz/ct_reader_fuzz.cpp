// Fuzz target: the CT reader on arbitrary file contents.
//
// The input is written to a file and read through CtOpen, CtSelectTable,
// CtReadHeader and CtReadRecords with buffers of fixed rooms; the record
// numbers asked for come from the file's own counts. Checks: no crash, no
// access outside a buffer (ASan), only documented status codes, and no byte
// written beyond the room given.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/ct_file.h"
#include "scratch_folder.h"

using namespace duoplot;

namespace {

std::string g_path;

bool Known(CtStatus s) {
    return s == CT_OK || s == CT_OPEN || s == CT_NOT_OPEN || s == CT_SEEK || s == CT_READ ||
           s == CT_MAGIC || s == CT_NO_TABLE || s == CT_BEYOND || s == CT_VERSION;
}

void Check(CtStatus s) {
    if (!Known(s)) std::abort();
}

constexpr uint32_t kRoom = 300;
constexpr uint8_t kGuard = 0xA5;

// Reads into a buffer with guard bytes behind the room.
void ReadTable(CtFile* file, uint32_t room) {
    uint8_t buffer[kRoom * 2 + 16];
    std::memset(buffer, kGuard, sizeof buffer);
    Check(CtReadHeader(file, buffer, room));
    for (uint32_t i = room; i < sizeof buffer; ++i)
        if (buffer[i] != kGuard) std::abort();
    const uint32_t count = file->current.record_count;
    const uint32_t picks[] = {0, 1, count - 1, count, count / 2, 0xFFFFFFFF};
    for (uint32_t first : picks) {
        std::memset(buffer, kGuard, sizeof buffer);
        Check(CtReadRecords(file, buffer, first, 2, room));
        for (uint32_t i = 2 * room; i < sizeof buffer; ++i)
            if (buffer[i] != kGuard) std::abort();
        Check(CtReadRecords(file, buffer, first, 1, room));
        Check(CtReadRecords(file, buffer, first, 0, room));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (g_path.empty()) g_path = fuzzsupport::ScratchFolder("ct_reader_fuzz") + "/input.ct";
    std::FILE* out = std::fopen(g_path.c_str(), "wb");
    if (out == nullptr) return 0;
    if (size > 0) std::fwrite(data, 1, size, out);
    std::fclose(out);

    CtFile file;
    CtStatus status = CtOpen(&file, nullptr, g_path.c_str());
    Check(status);
    if (status != CT_OK) {
        if (file.state != nullptr) std::abort();
        return 0;
    }
    const uint32_t rooms[] = {4, 26, 104, 284, kRoom};
    const uint32_t tables = file.table_count < 64 ? file.table_count : 64;
    for (uint32_t t = 0; t < tables; ++t) {
        Check(CtSelectTable(&file, t));
        ReadTable(&file, rooms[t % 5]);
    }
    Check(CtSelectTable(&file, file.table_count));
    Check(CtSelectTable(&file, file.table_count - 1));
    ReadTable(&file, kRoom);
    if (CtClose(&file) != CT_OK || file.state != nullptr) std::abort();
    return 0;
}
