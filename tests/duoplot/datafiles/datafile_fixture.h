// datafile_fixture.h - an in-process kernel, a registered task and a temp dir
// for the data file tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "frame/task.h"
#include "kxkernel.h"
#include "kxkernel_inproc.h"
#include "temp_dir.h"

namespace duoplot::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& path, const Bytes& bytes) {
    // An existing file is replaced. The directory must exist, and a failed open or write is not
    // reported.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Little-endian integers of SIZE bytes each, back to back.
inline Bytes LittleEndian(std::initializer_list<int64_t> values, int size) {
    // Shifting the value as unsigned makes negative numbers come out in two's complement: with
    // size 2, 258 gives 02 01 and -2 gives FE FF. The size must not exceed 8.
    Bytes out;
    for (int64_t v : values)
        for (int i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
    return out;
}

inline void AppendDouble(Bytes& out, double v) {
    uint64_t bits;
    // Copying the bits and shifting them out gives the same bytes on any host order; 1.0 ends in
    // F0 3F.
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

// The two arguments must be different vectors, as insert may not take its range from its own
// target.
inline void AppendBytes(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

class DataFileFixture : public ::testing::Test {
protected:
    // Tags of each type the tests use: index 0 .. 15 of every type.
    static constexpr TagRef kDigital = {KX_DIGITAL, 1};
    static constexpr TagRef kAnalog = {KX_ANALOG, 1};
    static constexpr TagRef kFloat = {KX_FLOAT, 1};
    static constexpr TagRef kMessage = {KX_MESSAGE, 1};
    static constexpr TagRef kLong = {KX_LONG, 1};
    static constexpr TagRef kMailbox = {KX_MAILBOX, 1};
    static constexpr TagRef kInvalid = {KX_ANALOG, 999};

    void SetUp() override {
        const uint32_t counts[6] = {16, 16, 16, 16, 16, 4};
        // A failed assertion here skips the test body, but TearDown still runs.
        ASSERT_EQ(kx_inproc_start(counts, 0), 0);
        ctx.task_id = rt_register("DUOPLOT", "Duo-Plot", nullptr, nullptr, nullptr);
        ASSERT_GE(ctx.task_id, 0);
        std::strcpy(ctx.task_name, "DUOPLOT");
        dir = tmp_.path();
    }

    void TearDown() override {
        kx_inproc_stop();
    }
    testsupport::TempDir tmp_{"df-"};

    void SetPlatform(const char* app, const char* name, const char* domain, const char* user,
                     const char* root = "/opt/kx/bin") {
        // Longer strings are cut to the field without notice.
        std::snprintf(ctx.info.app_directory, sizeof ctx.info.app_directory, "%s", app);
        std::snprintf(ctx.info.program_directory, sizeof ctx.info.program_directory, "%s", root);
        std::snprintf(ctx.platform_name, sizeof ctx.platform_name, "%s", name);
        std::snprintf(ctx.domain, sizeof ctx.domain, "%s", domain);
        std::snprintf(ctx.user, sizeof ctx.user, "%s", user);
    }

    // A failed assertion ends only this helper; the calling test is marked as failed and carries
    // on.
    void WriteInt16(TagRef tag, int16_t v) { ASSERT_EQ(rt_write(ctx.task_id, &tag, 1, &v), 0); }
    void WriteInt32(TagRef tag, int32_t v) { ASSERT_EQ(rt_write(ctx.task_id, &tag, 1, &v), 0); }
    void WriteFloat(TagRef tag, double v) { ASSERT_EQ(rt_write(ctx.task_id, &tag, 1, &v), 0); }
    void WriteText(TagRef tag, const char* text) {
        // The first number counts the NUL and the second does not: "batch7" gives 7 and 6.
        KxMessageValue m{const_cast<char*>(text), static_cast<uint16_t>(std::strlen(text) + 1),
                         static_cast<uint16_t>(std::strlen(text))};
        ASSERT_EQ(rt_write(ctx.task_id, &tag, 1, &m), 0);
    }

    TaskContext ctx;
    std::string dir;  // a fresh temporary directory
};

}  // namespace duoplot::testing
