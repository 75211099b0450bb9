// Fuzz target: path texts in every notation, environment expansion, joins,
// levels and rendering with small rooms.
//
// Input: byte 0 picks the room of the outputs (1..64), byte 1 splits the
// rest into a file text and a directory or level text. Checks: no crash, no
// write beyond a room (guard bytes), every output NUL-terminated, every
// record part within its field.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "paths/path_spec.h"

using namespace duoplot;

namespace {

constexpr uint8_t kGuard = 0x5A;

// Null passes as "no record". Each strnlen is bounded by its own field, so a part without a NUL is
// caught without reading into the next field.
void CheckRecord(const PathSpec* p) {
    if (p == nullptr) return;
    if (strnlen(p->node, sizeof p->node) >= sizeof p->node) std::abort();
    if (strnlen(p->device, sizeof p->device) >= sizeof p->device) std::abort();
    if (strnlen(p->directory, sizeof p->directory) >= sizeof p->directory) std::abort();
    if (strnlen(p->name, sizeof p->name) >= sizeof p->name) std::abort();
    if (strnlen(p->pattern, sizeof p->pattern) >= sizeof p->pattern) std::abort();
    if (p->mark != PATH_VALID_MARK) std::abort();
}

// The caller must have filled all size bytes with kGuard. With a room of 8 in a 600-byte buffer, a
// NUL must lie in bytes 0 to 7 and bytes 8 to 599 must be untouched.
void CheckOutput(const char* out, std::size_t room, std::size_t size) {
    if (strnlen(out, room) >= room) std::abort();
    for (std::size_t i = room; i < size; ++i)
        if (static_cast<uint8_t>(out[i]) != kGuard) std::abort();
}

void Render(const PathSpec* p, std::size_t room) {
    for (PathStyle style : {PATH_STYLE_HOST, PATH_STYLE_BACKSLASH}) {
        char out[600];
        std::memset(out, kGuard, sizeof out);
        PathToText(p, out, room, style);
        CheckOutput(out, room, sizeof out);
        std::memset(out, kGuard, sizeof out);
        // The same record again with a large room, which leaves 88 guard bytes behind it.
        PathToText(p, out, 512, style);
        CheckOutput(out, 512, sizeof out);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The environment outlives an input, so it is set once. FZLONG, at 300 characters, is longer
    // than any room used for expansion here.
    static bool environment_set = false;
    if (!environment_set) {
        ::setenv("FZ", "C:/fuzz/dir", 1);
        ::setenv("FZLONG", std::string(300, 'L').c_str(), 1);
        environment_set = true;
    }
    const std::size_t room = 1 + data[0] % 64;
    const std::size_t body = size - 2;
    // The + 1 lets either text be empty and avoids a division by zero when body is 0. With body 5
    // and a second byte of 9, cut is 9 % 6 = 3: three bytes for file, two for other.
    const std::size_t cut = data[1] % (body + 1);
    const std::string file(reinterpret_cast<const char*>(data + 2), cut);
    const std::string other(reinterpret_cast<const char*>(data + 2 + cut), body - cut);

    char expanded[600];
    std::memset(expanded, kGuard, sizeof expanded);
    ExpandEnvironment(file.c_str(), expanded, room);
    CheckOutput(expanded, room, sizeof expanded);

    PathSpec* parsed = PathParse(nullptr, file.c_str());
    CheckRecord(parsed);
    Render(parsed, room);
    PathSpec* directory = PathSetDirectory(nullptr, other.c_str());
    CheckRecord(directory);
    Render(directory, room);
    // The same record is changed in two steps and checked after each, so a part that outgrows its
    // field is caught at the step that caused it.
    PathAppendDirectory(directory, file.c_str());
    CheckRecord(directory);
    PathJoin(directory, parsed);
    CheckRecord(directory);
    Render(directory, room);
    // A record owned by the caller: it is initialised before parsing and not given to PathFree,
    // unlike the two obtained by passing nullptr.
    PathSpec stack;
    PathInit(&stack);
    PathParse(&stack, other.c_str());
    CheckRecord(&stack);
    PathFree(parsed);
    PathFree(directory);

    // ResolveFilePath is given no room, so its output is held to 128 bytes, with 16 guard bytes
    // behind. The top bit of byte 0 picks the style without affecting room, since 128 is a
    // multiple of 64.
    char resolved[128 + 16];
    std::memset(resolved, kGuard, sizeof resolved);
    ResolveFilePath(resolved, other.empty() ? nullptr : other.c_str(), file.c_str(),
                    (data[0] & 0x80) ? PATH_STYLE_BACKSLASH : PATH_STYLE_HOST);
    CheckOutput(resolved, 128, sizeof resolved);
    return 0;
}
