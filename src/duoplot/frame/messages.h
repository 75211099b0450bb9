// messages.h - the message catalogue and the console, log and debugger outputs.
//
// Catalogue texts are format strings read from files, so they are formatted
// with a checked formatter: each conversion is matched against the arguments
// actually passed (count and kind). A missing, extra or mistyped conversion
// prints a visible marker instead of reading garbage. Callers pass plain
// values; 16-byte name fields go through NameText so that a full field without
// a NUL is never read past.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "frame/task.h"

namespace duoplot {

// One argument of a keyed message, as passed by the caller.
struct FormatArg {
    enum Kind : uint8_t { NONE, SIGNED, UNSIGNED, REAL, TEXT };
    Kind kind = NONE;
    long long i = 0;
    unsigned long long u = 0;
    double d = 0.0;
    std::string_view s;

    FormatArg() = default;
    FormatArg(int v) : kind(SIGNED), i(v) {}
    FormatArg(long v) : kind(SIGNED), i(v) {}
    FormatArg(long long v) : kind(SIGNED), i(v) {}
    FormatArg(short v) : kind(SIGNED), i(v) {}
    FormatArg(unsigned v) : kind(UNSIGNED), u(v) {}
    FormatArg(unsigned long v) : kind(UNSIGNED), u(v) {}
    FormatArg(unsigned long long v) : kind(UNSIGNED), u(v) {}
    FormatArg(unsigned short v) : kind(UNSIGNED), u(v) {}
    FormatArg(double v) : kind(REAL), d(v) {}
    FormatArg(const char* v)
        : kind(TEXT), s(v ? std::string_view(v) : std::string_view("(null)")) {}
    FormatArg(std::string_view v) : kind(TEXT), s(v) {}
};

// The text of a fixed-width name field: up to its first NUL, at most WIDTH bytes.
inline std::string_view NameText(const char* field, std::size_t width = 16) {
    std::size_t n = 0;
    while (n < width && field[n] != '\0') ++n;
    return std::string_view(field, n);
}

// A name field shown safely: at most WIDTH bytes, cut at the first NUL, every
// byte outside printable ASCII shown as '?'. For client ids (16 raw bytes)
// and any name that arrives from outside (the view and object names of a
// mailbox command). Pass the result straight to PrintMessage/DebugPrint:
//   PrintMessage(ctx, "MBX_ACTIVE", STATUS_ERROR, rc + SHOWN_CODE_OFFSET,
//                NameText(chart.chart_name), ClientIdText(cmd.client_id));
struct ShownName {
    char text[17] = {};
    std::size_t length = 0;
    operator std::string_view() const { return std::string_view(text, length); }
};
inline ShownName ClientIdText(const void* field, std::size_t width = 16) {
    ShownName n;
    const unsigned char* b = static_cast<const unsigned char*>(field);
    if (width > 16) width = 16;
    while (n.length < width && b[n.length] != 0) {
        const unsigned char c = b[n.length];
        n.text[n.length++] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    return n;
}

// Formats FORMAT with ARGS into OUT (room bytes, always NUL-terminated, cut
// when longer). Returns the length written. Conversions keep their standard
// flags, widths, precisions and length modifiers; each is matched with the
// next argument: any integer conversion (d i o u x X c) takes a SIGNED or
// UNSIGNED argument, f F e E g G a A take REAL, s takes TEXT, '*' takes an
// integer. A conversion without an argument prints FORMAT_MARK_MISSING, the
// conversion and '>' ("<?%d>"); an argument of the wrong kind, an unknown
// conversion, %n and %p print FORMAT_MARK_BAD the same way ("<!%s>").
// Arguments beyond the conversions are ignored.
std::size_t FormatChecked(char* out, std::size_t room, const char* format, const FormatArg* args,
                          std::size_t count);
constexpr const char* FORMAT_MARK_MISSING = "<?";
constexpr const char* FORMAT_MARK_BAD = "<!";

// Sets the console code page, empties the tree, loads "master" then TASK's own
// catalogue. -1 when the task's own catalogue failed, else entries added.
int LoadMessageCatalogues(const char* task_name);

// Adds a catalogue file's entries; number of new keys, or -1.
int LoadCatalogue(const char* name);

// The text for KEY (case-insensitive), or KEY itself when unknown.
const char* LookupMessage(const char* key);

// Opens the outputs from the option text (-v, -d, -x, -l). 0, or -1 when the
// log file could not be opened.
int OpenTaskLog(TaskContext& ctx);

void PrintMessageArgs(TaskContext& ctx, const char* key, int status, const FormatArg* args,
                      std::size_t count);
int DebugPrintArgs(TaskContext& ctx, const char* key, int level, const FormatArg* args,
                   std::size_t count);

// How each argument of PrintMessage and DebugPrint becomes a FormatArg. A
// char array (a 16-byte name field, a literal) is read within its size even
// without a NUL. Byte arrays (client ids) go through ClientIdText.
template <class T>
FormatArg ToFormatArg(const T& v) {
    return FormatArg(v);
}
template <std::size_t N>
FormatArg ToFormatArg(const char (&v)[N]) {
    return FormatArg(NameText(v, N));
}

// Keyed message: text to the message tag, STATUS to the status tag, copy at level 1.
template <class... A>
void PrintMessage(TaskContext& ctx, const char* key, int status, const A&... a) {
    const FormatArg args[] = {ToFormatArg(a)..., FormatArg()};
    PrintMessageArgs(ctx, key, status, args, sizeof...(A));
}

// Debug trace at LEVEL (1..4): 0 when printed, -1 otherwise.
template <class... A>
int DebugPrint(TaskContext& ctx, const char* key, int level, const A&... a) {
    const FormatArg args[] = {ToFormatArg(a)..., FormatArg()};
    return DebugPrintArgs(ctx, key, level, args, sizeof...(A));
}

// Status values written by PrintMessage.
constexpr int STATUS_STOPPED = 0;
constexpr int STATUS_RUNNING = 1;
constexpr int STATUS_ERROR = 2;
constexpr int STATUS_STARTING = 3;

}  // namespace duoplot
