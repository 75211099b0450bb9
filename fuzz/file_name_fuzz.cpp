// Fuzz target: data file names from arbitrary templates and file tag values.
//
// Input: byte 0 selects the file tag, the next 8 bytes are its value, the
// rest is the template (up to 128 bytes, possibly without a NUL) followed
// after a NUL by the text of the message tag. Checks: no crash or undefined
// behaviour, a NUL inside the 128-byte output, only documented codes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "datafiles/data_file_name.h"
#include "frame/result_codes.h"
#include "frame/task.h"
#include "kxkernel.h"
#include "kxkernel_inproc.h"

using namespace duoplot;

namespace {

// Filled once by LLVMFuzzerInitialize and then used by every input; the values rt_write puts into
// its tags carry over from one input to the next.
TaskContext g_ctx;

bool Known(int rc) {
    return rc == RC_OK || rc == RC_NO_MEMORY || (rc >= RC_NAME_TOO_LONG && rc <= RC_NAME_UNSAFE_TEXT) ||
           rc == KX_EBADTAG || rc == KX_EBADARG;
}

// The search stops at 128 bytes, so an unterminated name aborts here instead of being read past
// its end. Callers fill the buffer with 'Z' first, so a NUL found here was written by the call
// under test.
void CheckName(const char* out) {
    const void* nul = std::memchr(out, '\0', 128);
    if (!nul) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const uint32_t counts[6] = {4, 4, 4, 4, 4, 2};
    if (kx_inproc_start(counts, 0) != 0) std::abort();
    kx_inproc_set_variable("SITE", "north");
    // Values that themselves hold brace names or percent conversions: LOOP names itself, so
    // expanding its result again and again would never end, and PCT would do harm if it were used
    // as a format string.
    kx_inproc_set_variable("LOOP", "{LOOP}");
    kx_inproc_set_variable("NEST", "{KXNAME}/{SITE}");
    kx_inproc_set_variable("PCT", "%d%s%n");
    kx_inproc_set_variable("WIDE", "wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww");
    g_ctx.task_id = rt_register("DUOPLOT", "Duo-Plot", nullptr, nullptr, nullptr);
    if (g_ctx.task_id < 0) std::abort();
    std::strcpy(g_ctx.task_name, "DUOPLOT");
    std::strcpy(g_ctx.info.app_directory, "C:/srv/plant");
    std::strcpy(g_ctx.info.program_directory, "/opt/kx/bin");
    std::strcpy(g_ctx.platform_name, "LINE1");
    std::strcpy(g_ctx.domain, "D2");
    std::strcpy(g_ctx.user, "op");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 9) return 0;
    // The last two entries name no existing tag: analog 99 lies beyond the 4 analog tags set up at
    // start, and the 0xFFFF pair matches no case of the switch below. A first byte of 14 gives 14
    // % 8 = 6, the analog 99 entry.
    static const TagRef kTags[] = {{KX_DIGITAL, 0}, {KX_ANALOG, 0}, {KX_FLOAT, 0}, {KX_MESSAGE, 0},
                                   {KX_LONG, 0},    {KX_MAILBOX, 0}, {KX_ANALOG, 99}, {0xFFFF, 0xFFFF}};
    const TagRef tag = kTags[data[0] % 8];
    const uint8_t* value = data + 1;
    const uint8_t* rest = data + 9;
    const std::size_t rest_size = size - 9;

    char tmpl[128];
    std::memset(tmpl, 0, sizeof tmpl);
    std::size_t tmpl_size = 0;
    while (tmpl_size < rest_size && tmpl_size < sizeof tmpl && rest[tmpl_size] != 0) ++tmpl_size;
    std::memcpy(tmpl, rest, tmpl_size);  // a full field keeps no NUL
    char text[300] = {};
    // Without this test the subtraction below would wrap when the template uses up the input. For
    // the rest "AB", NUL, "xy" the template size is 2 and n = 5 - 2 - 1 = 2, so text becomes "xy".
    // The limit of 299 keeps the last NUL that strlen needs.
    if (tmpl_size < rest_size) {
        const std::size_t n = std::min(rest_size - tmpl_size - 1, sizeof text - 1);
        std::memcpy(text, rest + tmpl_size + 1, n);
    }

    // Each case copies the leading bytes of the value with memcpy, as the input has no alignment
    // to rely on. Any bit pattern may result, for a float tag also NaN or infinity.
    switch (tag.type) {
        case KX_DIGITAL: case KX_ANALOG: {
            int16_t v;
            std::memcpy(&v, value, sizeof v);
            rt_write(g_ctx.task_id, &tag, 1, &v);
            break;
        }
        case KX_LONG: {
            int32_t v;
            std::memcpy(&v, value, sizeof v);
            rt_write(g_ctx.task_id, &tag, 1, &v);
            break;
        }
        case KX_FLOAT: {
            double v;
            std::memcpy(&v, value, sizeof v);
            rt_write(g_ctx.task_id, &tag, 1, &v);
            break;
        }
        case KX_MESSAGE: {
            KxMessageValue m{text, static_cast<uint16_t>(sizeof text), static_cast<uint16_t>(std::strlen(text))};
            rt_write(g_ctx.task_id, &tag, 1, &m);
            break;
        }
        default:
            break;
    }

    char out[128];
    for (PathStyle style : {PATH_STYLE_HOST, PATH_STYLE_BACKSLASH}) {
        // Filled again for each style, so that a NUL left by the previous call cannot satisfy
        // CheckName.
        std::memset(out, 'Z', sizeof out);
        const int rc = BuildDataFileName(g_ctx, out, tmpl, tag, style);
        if (!Known(rc)) {
            std::fprintf(stderr, "unexpected result %d\n", rc);
            std::abort();
        }
        CheckName(out);
    }
    std::memset(out, 'Z', sizeof out);
    const int rc = ExpandPlatformNames(g_ctx, out, tmpl);
    // Narrower than Known: expansion alone may only succeed or run out of room.
    if (rc != RC_OK && rc != RC_NAME_TOO_LONG) std::abort();
    CheckName(out);
    char letter = 0;
    ParseConversion(&letter, tmpl, tag);
    return 0;
}
