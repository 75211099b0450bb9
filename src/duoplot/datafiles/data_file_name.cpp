// data_file_name.cpp - data file names: conversion, platform names, data directory.
#include "datafiles/data_file_name.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "frame/result_codes.h"
#include "paths/platform_kit.h"

namespace duoplot {

namespace {

constexpr std::size_t NAME_ROOM = 128;   // bytes of a template, a value and a name
constexpr const char* CONVERSION_LETTERS = "EGXdefgiosux";
constexpr const char* CONVERSION_FLAGS = "-+ #0";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True when TEXT (LENGTH characters between '%' and LETTER) is flags, width
// and precision in printf's order and nothing else, each defined for the
// letter: a '*' would take a second argument, a misplaced flag is no
// conversion at all, '#' suits only o, x and the floating letters, '0' no s.
bool IsPlainConversion(const char* text, std::size_t length, char letter) {
    std::size_t i = 0;
    while (i < length && std::strchr(CONVERSION_FLAGS, text[i])) {
        if (text[i] == '#' && std::strchr("dilsu", letter)) return false;
        if (text[i] == '0' && letter == 's') return false;
        ++i;
    }
    while (i < length && IsDigit(text[i])) ++i;
    if (i < length && text[i] == '.') {
        ++i;
        while (i < length && IsDigit(text[i])) ++i;
    }
    return i == length;
}

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Bounds the width and precision of SPEC ('%', flags, width, precision, the
// letter(s); checked by IsPlainConversion) before printf sees them: printf
// would pad, or allocate, character by character for them, so a template
// such as "%.2000000000f" would cost gigabytes and seconds. A width, or a
// precision of an integer, f, e or E conversion, of NAME_ROOM or more gives
// at least that many characters: false (the name is too long anyway). A
// precision of s is a maximum and stays. A precision of g or G beyond 800
// is cut to 800: a double has at most 767 significant digits and g drops
// trailing zeros, so the text is the same (with '#' the zeros stay: false).
bool BoundConversion(char* spec, char letter) {
    std::size_t i = 1;
    bool keep_zeros = false;
    for (; spec[i] != '\0' && std::strchr(CONVERSION_FLAGS, spec[i]); ++i) keep_zeros = keep_zeros || spec[i] == '#';
    std::size_t width = 0;
    for (; IsDigit(spec[i]); ++i)
        if (width < NAME_ROOM) width = width * 10 + std::size_t(spec[i] - '0');
    if (width >= NAME_ROOM) return false;
    if (spec[i] != '.') return true;
    const std::size_t dot = ++i;
    std::size_t precision = 0;
    for (; IsDigit(spec[i]); ++i)
        if (precision < 1000) precision = precision * 10 + std::size_t(spec[i] - '0');
    if (letter == 's' || precision < NAME_ROOM) return true;
    if ((letter != 'g' && letter != 'G') || keep_zeros) return false;
    if (precision > 800) {  // at least three digits: the text only shrinks
        std::memmove(spec + dot + 3, spec + i, std::strlen(spec + i) + 1);
        std::memcpy(spec + dot, "800", 3);
    }
    return true;
}

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Copies a fixed-width field (NUL-terminated or full) into OUT of WIDTH + 1 bytes.
void CopyField(char* out, const char* field, std::size_t width) {
    std::size_t n = strnlen(field, width);
    std::memcpy(out, field, n);
    out[n] = '\0';
}

// The value of the brace name NAME (LENGTH characters) into VALUE (128 bytes).
void LookupPlatformName(TaskContext& ctx, const char* name, std::size_t length, char* value) {
    struct Known {
        const char* name;
        const char* field;
        std::size_t width;
    };
    const Known known[] = {
        {"KXROOT", ctx.info.program_directory, sizeof ctx.info.program_directory},
        {"KXAPP", ctx.info.app_directory, sizeof ctx.info.app_directory},
        {"KXNAME", ctx.platform_name, sizeof ctx.platform_name},
        {"KXUSER", ctx.user, sizeof ctx.user},
        {"KXDOMAIN", ctx.domain, sizeof ctx.domain},
    };
    for (const Known& k : known) {
        if (std::strlen(k.name) != length) continue;
        std::size_t i = 0;
        while (i < length && AsciiUpper(name[i]) == k.name[i]) ++i;
        if (i == length) {
            CopyField(value, k.field, k.width);  // every width is below NAME_ROOM
            return;
        }
    }
    char variable[NAME_ROOM];
    std::memcpy(variable, name, length);  // length < NAME_ROOM: the name lies inside a template
    variable[length] = '\0';
    value[0] = '\0';
    if (!rt_get_env(variable, value, static_cast<int>(NAME_ROOM))) value[0] = '\0';
    value[NAME_ROOM - 1] = '\0';
}

// Expands the names in braces of TEMPLATE into OUT (128 bytes). *marker is
// the offset of a character of the template to follow through the
// expansion (-1: none); it becomes -1 when that character was part of a
// replaced name.
int ExpandTracked(TaskContext& ctx, char* out, const char* file_template, long* marker) {
    out[0] = '\0';
    std::size_t len = strnlen(file_template, NAME_ROOM);
    if (len >= NAME_ROOM) return RC_NAME_TOO_LONG;
    std::memcpy(out, file_template, len);
    out[len] = '\0';
    std::size_t pos = 0;
    int expansions = 0;
    for (;;) {
        const char* open = std::strchr(out + pos, '{');
        if (!open) return RC_OK;
        const char* close = std::strchr(open + 1, '}');
        if (!close) return RC_OK;  // unclosed: the rest stays as it is
        const std::size_t at = static_cast<std::size_t>(open - out);
        const std::size_t name_length = static_cast<std::size_t>(close - open) - 1;
        if (++expansions > MAX_NAME_EXPANSIONS) return RC_NAME_TOO_LONG;
        char value[NAME_ROOM];
        LookupPlatformName(ctx, open + 1, name_length, value);
        const std::size_t value_length = std::strlen(value);
        if (len + value_length - name_length - 2 >= NAME_ROOM) return RC_NAME_TOO_LONG;
        const std::size_t tail = at + name_length + 2;  // first character behind the '}'
        std::memmove(out + at + value_length, out + tail, len - tail + 1);
        std::memcpy(out + at, value, value_length);
        if (*marker >= 0) {
            const auto m = static_cast<std::size_t>(*marker);
            if (m >= tail)
                *marker = static_cast<long>(m + value_length - (name_length + 2));
            else if (m >= at)
                *marker = -1;
        }
        len = len + value_length - (name_length + 2);
        pos = at;
    }
}

// The file tag's value as read from the kernel.
union FileTagValue {
    int16_t i16;
    int32_t i32;
    double f64;
    KxMessageValue text;
};

// Formats the conversion SPEC (a NUL-terminated "%...x") with the value into
// OUT of ROOM bytes. Returns the full length, or -1.
int FormatValue(char* out, std::size_t room, const char* spec, char letter, uint16_t type,
                const FileTagValue& v) {
    switch (letter) {
        case 'E': case 'G': case 'e': case 'f': case 'g':
            return std::snprintf(out, room, spec, v.f64);
        case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': {
            const int32_t raw = (type == KX_LONG) ? v.i32 : v.i16;
            const int low = static_cast<int16_t>(static_cast<uint16_t>(raw & 0xFFFF));
            if (letter == 'd' || letter == 'i') return std::snprintf(out, room, spec, low);
            return std::snprintf(out, room, spec, static_cast<unsigned>(low));
        }
        case 'l': {
            const long wide = (type == KX_LONG) ? static_cast<long>(v.i32) : static_cast<long>(v.i16);
            return std::snprintf(out, room, spec, wide);
        }
        case 's':
            return std::snprintf(out, room, spec, v.text.text);
        default:
            return -1;
    }
}

bool TypeSuitsLetter(char letter, uint16_t type) {
    switch (letter) {
        case 'E': case 'G': case 'e': case 'f': case 'g':
            return type == KX_FLOAT;
        case 's':
            return type == KX_MESSAGE;
        default:  // X d i o u x and ld
            return type == KX_DIGITAL || type == KX_ANALOG || type == KX_LONG;
    }
}

int KernelError(TaskContext& ctx) {
    const int e = rt_errno(ctx.task_id);
    return e != 0 ? e : RC_BAD_TAG;
}

// True when the level of NAME that holds the characters FROM .. TO - 1 is
// "..": a text may not complete a parent reference with dots of the
// template around it ('.' in ".%s/x").
bool CompletesParentLevel(const char* name, std::size_t from, std::size_t to) {
    std::size_t begin = from;
    while (begin > 0 && name[begin - 1] != '/' && name[begin - 1] != '\\') --begin;
    std::size_t end = to;
    while (name[end] != '\0' && name[end] != '/' && name[end] != '\\') ++end;
    return end - begin == 2 && name[begin] == '.' && name[begin + 1] == '.';
}

// The characters of a name that a %s text filled: TEXT_AT, TEXT_LENGTH.
struct TextSpan {
    std::size_t at = 0;
    std::size_t length = 0;  // 0: no text in the name
};

// Formats WORK (its own conversion at MARKER) with the file tag's value into
// NAME; where a %s text went into *span.
int FormatName(TaskContext& ctx, char* name, const char* work, long marker, char letter,
               TagRef file_tag, TextSpan* span) {
    uint16_t type = 0;
    if (rt_get_tag_types(&file_tag, 1, &type, nullptr) != 0) return KernelError(ctx);
    FileTagValue value;
    std::memset(&value, 0, sizeof value);
    char text[NAME_ROOM] = {};
    if (type == KX_MESSAGE) {
        value.text.text = text;
        value.text.size = static_cast<uint16_t>(sizeof text);
        value.text.length = 0;
    }
    if (rt_read(ctx.task_id, &file_tag, 1, &value) != 0) return KernelError(ctx);
    text[NAME_ROOM - 1] = '\0';
    if (!TypeSuitsLetter(letter, type)) return RC_NAME_TAG_TYPE;

    const std::size_t len = std::strlen(work);
    if (marker < 0) {  // the conversion was part of a name in braces
        std::memcpy(name, work, len + 1);
        return RC_OK;
    }
    // The conversion as it stands in WORK: '%', flags, then the letter(s).
    const auto start = static_cast<std::size_t>(marker);
    std::size_t end = start + 1;
    while (end < len && !IsAsciiLetter(work[end])) ++end;
    end += (letter == 'l') ? 2 : 1;
    if (end > len) return RC_NAME_BAD_CONVERSION;  // cannot happen: the template was checked
    char spec[NAME_ROOM];
    std::memcpy(spec, work + start, end - start);
    spec[end - start] = '\0';

    if (!BoundConversion(spec, letter)) return RC_NAME_TOO_LONG;
    char formatted[2 * NAME_ROOM];
    const int n = FormatValue(formatted, sizeof formatted, spec, letter, type, value);
    if (n < 0 || start + static_cast<std::size_t>(n) + (len - end) >= NAME_ROOM)
        return RC_NAME_TOO_LONG;
    if (letter == 's' && !IsSafeNameText(formatted, static_cast<std::size_t>(n)))
        return RC_NAME_UNSAFE_TEXT;
    std::memcpy(name, work, start);
    std::memcpy(name + start, formatted, static_cast<std::size_t>(n));
    std::memcpy(name + start + n, work + end, len - end + 1);
    if (letter == 's' && n > 0 && CompletesParentLevel(name, start, start + n))
        return RC_NAME_UNSAFE_TEXT;
    if (letter == 's') *span = TextSpan{start, static_cast<std::size_t>(n)};
    return RC_OK;
}

// A byte that neither NAME nor OTHER holds and that the path syntax gives
// no meaning.
char StandInByte(const char* name, const char* other = "") {
    for (int c = 1; c < 0x100; ++c) {
        if (c == 0x20) c = 0x80;  // control bytes first, then the upper half
        if (std::strchr(name, c) == nullptr && std::strchr(other, c) == nullptr)
            return static_cast<char>(c);
    }
    return '\0';  // unreachable: the two hold at most 127 + 511 bytes
}

void ReplaceByte(char* field, char from, char to) {
    for (char* p = field; *p != '\0'; ++p)
        if (*p == from) *p = to;
}

// PathParse expands names in braces from the process environment. Every '{'
// still in NAME is an unclosed one, whose rest belongs to the name as it
// stands, so the '{' passes the parse as a stand-in byte.
PathSpec* ParseNameKeepingBraces(const char* name) {
    const char stand_in = std::strchr(name, '{') != nullptr ? StandInByte(name) : '\0';
    if (stand_in == '\0') return PathParse(nullptr, name);
    char text[NAME_ROOM];
    std::snprintf(text, sizeof text, "%s", name);
    ReplaceByte(text, '{', stand_in);
    PathSpec* file = PathParse(nullptr, text);
    if (file != nullptr) {
        for (char* field : {file->node, file->device, file->directory, file->name, file->pattern})
            ReplaceByte(field, stand_in, '{');
    }
    return file;
}

// Renders NAME inside the task's data directory into OUT (128 bytes).
int PlaceInDataDirectory(TaskContext& ctx, char* out, const char* name, PathStyle style) {
    PathSpec* directory = DataDirectoryRecord(ctx);
    if (!directory) return RC_NO_MEMORY;
    PathSpec* file = ParseNameKeepingBraces(name);
    if (!file) {
        PathFree(directory);
        return RC_NO_MEMORY;
    }
    PathJoin(directory, file);
    char text[512];
    PathToText(directory, text, sizeof text, style);
    PathFree(file);
    PathFree(directory);
    const std::size_t len = strnlen(text, sizeof text);
    if (len >= NAME_ROOM) return RC_NAME_TOO_LONG;  // a cut path would name another file
    std::memcpy(out, text, len + 1);
    return RC_OK;
}

// The final check of a name that holds a %s text (SPAN of NAME): PATH, its
// rendering, must be the rendering of NAME with the text replaced by a run
// of a byte without meaning, with the text put back in that run. So a text
// never adds, removes or moves a level, nor sets a node, device or root,
// whatever notation the template around it uses: the file lands in the
// directory the template gives it. RC_OK or RC_NAME_UNSAFE_TEXT.
int CheckTextStaysInPlace(TaskContext& ctx, const char* path, const char* name, TextSpan span,
                          PathStyle style) {
    const char inert = StandInByte(name, path);
    if (inert == '\0') return RC_NAME_UNSAFE_TEXT;
    char plain[NAME_ROOM];
    std::memcpy(plain, name, std::strlen(name) + 1);
    std::memset(plain + span.at, inert, span.length);
    char rendered[NAME_ROOM];
    if (PlaceInDataDirectory(ctx, rendered, plain, style) != RC_OK) return RC_NAME_UNSAFE_TEXT;
    const char* run = std::strchr(rendered, inert);
    if (run == nullptr) return RC_NAME_UNSAFE_TEXT;
    const auto at = static_cast<std::size_t>(run - rendered);
    const std::size_t length = std::strlen(rendered);
    std::size_t end = at;
    while (end < length && rendered[end] == inert) ++end;
    if (end - at != span.length || std::strchr(rendered + end, inert) != nullptr)
        return RC_NAME_UNSAFE_TEXT;
    // Same rendering around the run, and the text itself in it.
    if (std::strlen(path) != length || std::memcmp(path, rendered, at) != 0 ||
        std::memcmp(path + at, name + span.at, span.length) != 0 ||
        std::strcmp(path + end, rendered + end) != 0)
        return RC_NAME_UNSAFE_TEXT;
    return RC_OK;
}

}  // namespace

PathSpec* DataDirectoryRecord(const TaskContext& ctx) {
    char app[sizeof ctx.info.app_directory + 1];
    char platform[sizeof ctx.platform_name + 1];
    char domain[sizeof ctx.domain + 1];
    char user[sizeof ctx.user + 1];
    char task[sizeof ctx.task_name + 1];
    CopyField(app, ctx.info.app_directory, sizeof ctx.info.app_directory);
    CopyField(platform, ctx.platform_name, sizeof ctx.platform_name);
    CopyField(domain, ctx.domain, sizeof ctx.domain);
    CopyField(user, ctx.user, sizeof ctx.user);
    CopyField(task, ctx.task_name, sizeof ctx.task_name);
    if (task[0] == '\0') std::snprintf(task, sizeof task, "%s", TASK_NAME);

    PathSpec* directory = PathSetDirectory(nullptr, app);
    if (!directory) return nullptr;
    PathAppendDirectory(directory, platform);
    PathAppendDirectory(directory, domain);
    PathAppendDirectory(directory, user);
    PathAppendDirectory(directory, task);
    // A relative application directory is taken from the current directory:
    // otherwise a join would let a relative file name replace the whole
    // data directory.
    if (directory->directory[0] != '/' && directory->device[0] == '\0' &&
        directory->node[0] == '\0') {
        PathSpec* base = PathCurrentDirectory(nullptr);
        if (base) PathJoin(base, directory);
        PathFree(directory);
        directory = base;
    }
    return directory;
}

int MakeDataDirectory(const TaskContext& ctx) {
    PathSpec* directory = DataDirectoryRecord(ctx);
    if (!directory) return -1;
    char text[512];
    PathToText(directory, text, sizeof text, PATH_STYLE_HOST);
    PathFree(directory);
    if (strnlen(text, sizeof text) >= NAME_ROOM) return -1;  // no data file fits in it
    return MakeDirectoryPath(text);
}

int IsSafeNameText(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return 0;
        if (std::strchr("/\\{[<>!@:", c)) return 0;  // '<' '>' open a directory like '[' ']'
        if (c == '.' && i + 1 < length && text[i + 1] == '.') return 0;
    }
    return 1;
}

int ParseConversion(char* letter, const char* file_template, TagRef file_tag) {
    *letter = 0;
    const std::size_t len = strnlen(file_template, NAME_ROOM);
    std::size_t percent = len;
    int count = 0;
    for (std::size_t i = 0; i < len; ++i) {
        if (file_template[i] == '%') {
            if (++count == 1) percent = i;
        }
    }
    if (count > 1) return RC_NAME_MANY_PERCENT;
    if (count == 0) return RC_OK;
    std::size_t i = percent + 1;
    while (i < len && !IsAsciiLetter(file_template[i])) ++i;
    if (i >= len) return RC_NAME_BAD_CONVERSION;
    char found = file_template[i];
    if (!IsPlainConversion(file_template + percent + 1, i - percent - 1, found))
        return RC_NAME_BAD_CONVERSION;
    if (found == 'l') {
        if (i + 1 >= len || file_template[i + 1] != 'd') return RC_NAME_BAD_CONVERSION;
    } else if (!std::strchr(CONVERSION_LETTERS, found)) {
        return RC_NAME_BAD_CONVERSION;
    }
    uint16_t type = 0;
    if (rt_get_tag_types(&file_tag, 1, &type, nullptr) != 0) return RC_NAME_NO_TAG;
    *letter = found;
    return RC_OK;
}

int ExpandPlatformNames(TaskContext& ctx, char* out, const char* file_template) {
    long marker = -1;
    return ExpandTracked(ctx, out, file_template, &marker);
}

int BuildDataFileName(TaskContext& ctx, char* out, const char* file_template, TagRef file_tag,
                      PathStyle style) {
    out[0] = '\0';
    char letter = 0;
    int rc = ParseConversion(&letter, file_template, file_tag);
    if (rc != RC_OK) return rc;

    long marker = -1;
    if (letter != 0) marker = static_cast<long>(std::strchr(file_template, '%') - file_template);
    char work[NAME_ROOM];
    rc = ExpandTracked(ctx, work, file_template, &marker);
    if (rc != RC_OK) return rc;

    char name[NAME_ROOM];
    TextSpan text;
    if (letter == 0) {
        std::memcpy(name, work, std::strlen(work) + 1);
    } else {
        rc = FormatName(ctx, name, work, marker, letter, file_tag, &text);
        if (rc != RC_OK) return rc;
    }
    for (char* p = name; *p; ++p)
        if (*p == '\\') *p = '/';
    rc = PlaceInDataDirectory(ctx, out, name, style);
    if (rc == RC_OK && text.length > 0) rc = CheckTextStaysInPlace(ctx, out, name, text, style);
    if (rc != RC_OK) out[0] = '\0';
    return rc;
}

}  // namespace duoplot
