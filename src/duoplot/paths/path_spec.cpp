// path_spec.cpp - parsing, joining and rendering of platform path texts.
//
// Every part is cut to its field; every output respects its room. Texts are
// expanded into a bounded buffer first (512 bytes for texts, 256 for levels),
// so nothing here grows without bound.
#include "paths/path_spec.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "paths/host_dirs.h"

namespace duoplot {

namespace {

// Takes platform path texts apart into the fixed fields of a PathSpec, joins such records and
// renders them back to text. A text first passes ExpandEnvironment; ParseInto then has the bracket
// or the plain reader take off node and device and splits the rest into directory and name. Parsed
// directories use '/', and the other separator appears only when PathToText renders. PathParse,
// PathSetDirectory and PathCurrentDirectory create a record when given null, and the caller then
// has to release it with PathFree.
constexpr std::size_t EXPAND_ROOM = 512;
constexpr std::size_t LEVEL_ROOM = 256;
constexpr std::size_t ENV_NAME_MAX = 128;

// SIZE must be at least 1, because size - 1 would wrap at 0. TEXT must not overlap the field, as
// memcpy does not allow it; AppendLevel therefore builds its result in a string first.
void CopyCut(char* field, std::size_t size, std::string_view text) {
    std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

template <std::size_t N>
void SetField(char (&field)[N], std::string_view text) {
    CopyCut(field, N, text);
}

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

void ClearParts(PathSpec* record) {
    std::memset(record, 0, sizeof *record);
    // Set after the memset, which wipes the mark too. PathParse refuses a record that lacks it.
    record->mark = PATH_VALID_MARK;
}

PathSpec* NewRecord() {
    PathSpec* record = new (std::nothrow) PathSpec;
    if (record != nullptr) ClearParts(record);
    return record;
}

// Bracket notation: [node::][device:]rest, where '[' / '<' open a directory
// part and ']' / '>' close it. Returns the rest with '/' separators.
std::string ReadBracketNotation(std::string_view text, PathSpec* record) {
    std::size_t open = text.find_first_of("[<");
    // Node and device are looked for only before the first bracket, so a colon further on stays in
    // the rest. "N::D:[a.b]f.txt" gives node N, device D and the rest "/a/b/f.txt".
    std::string_view head = text.substr(0, open);
    std::size_t node_end = head.find("::");
    std::size_t start = 0;
    if (node_end != std::string_view::npos) {
        SetField(record->node, text.substr(0, node_end));
        start = node_end + 2;
    }
    std::size_t colon = head.find(':', start);
    if (colon != std::string_view::npos) {
        SetField(record->device, text.substr(start, colon - start));
        start = colon + 1;
    }
    std::string rest;
    auto separate = [&rest]() {
        // Adds no second separator in a row: "[a][b]" becomes "/a/b/".
        if (rest.empty() || rest.back() != '/') rest.push_back('/');
    };
    bool inside = false;
    for (std::size_t i = start; i < text.size(); ++i) {
        char c = text[i];
        char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (!inside && (c == '[' || c == '<')) {
            if (next == ']' || next == '>') {  // "[]": the current level, nothing
                ++i;
                continue;
            }
            inside = true;
            // A dot right behind the bracket marks a relative part and is skipped: "[.a]f" gives
            // "a/f", while "[a]f" gives "/a/f".
            if (next == '.')
                ++i;  // relative part
            else
                separate();  // absolute part
        } else if (inside && (c == ']' || c == '>')) {
            inside = false;
            separate();
        } else if ((inside && c == '.') || IsSeparator(c)) {
            separate();
        } else {
            rest.push_back(c);
        }
    }
    return rest;
}

// Fills node and device by the first three notations; returns the rest.
std::string ReadPlainNotation(std::string_view text, PathSpec* record) {
    if (text.size() >= 2 && IsSeparator(text[0]) && IsSeparator(text[1])) {
        std::size_t end = 2;
        while (end < text.size() && !IsSeparator(text[end])) ++end;
        SetField(record->node, text.substr(2, end - 2));
        std::string_view rest = text.substr(end);
        // "//N/C:/d" leaves "/C:/d" here; dropping the first separator gives "C:/d". The colon
        // guarantees that there is a character to remove.
        if (rest.find(':') != std::string_view::npos) rest.remove_prefix(1);
        return std::string(rest);
    }
    // The last mark ends the node, and earlier ones turn into dots: "a!b!d/f" gives node "a.b" and
    // the rest "d/f".
    std::size_t bang = text.rfind('!');
    if (bang != std::string_view::npos) {
        std::string node(text.substr(0, bang));
        for (char& c : node)
            if (c == '!') c = '.';
        SetField(record->node, node);
        return std::string(text.substr(bang + 1));
    }
    std::size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
        SetField(record->device, text.substr(0, colon));
        return std::string(text.substr(colon + 1));
    }
    return std::string(text);
}

// An at sign ends TEXT; what follows it becomes the node.
void SplitAtSign(std::string& text, PathSpec* record) {
    std::size_t at = text.find('@');
    if (at == std::string::npos) return;
    SetField(record->node, std::string_view(text).substr(at + 1));
    text.resize(at);
}

// Parses an expanded text into RECORD (already cleared).
void ParseInto(PathSpec* record, std::string_view text, bool split_name) {
    // Only '[' selects the bracket reader; a text with '<' alone is read as plain notation.
    const bool bracket = text.find('[') != std::string_view::npos;
    std::string rest =
        bracket ? ReadBracketNotation(text, record) : ReadPlainNotation(text, record);
    for (char& c : rest)
        if (c == '\\') c = '/';
    if (!split_name) {
        // All of it is directory, a separator left by a closing bracket included.
        SplitAtSign(rest, record);
        SetField(record->directory, rest);
        return;
    }
    std::string name;
    std::size_t slash = rest.rfind('/');
    if (slash == std::string::npos) {
        name = rest;
        rest.clear();
    } else {
        name = rest.substr(slash + 1);
        // For "/f" the slash is kept as the directory, since an empty one would make the path
        // relative; "/a/f" gives "/a".
        rest.resize(slash == 0 ? 1 : slash);
    }
    // Only the name is searched, so an at sign in the directory stays there. A node found here
    // replaces one set by the notation before it.
    SplitAtSign(name, record);
    SetField(record->directory, rest);
    SetField(record->name, name);
    // The wildcard text is stored twice, in name and in pattern.
    if (name.find_first_of("*?") != std::string::npos) SetField(record->pattern, name);
}

std::size_t Length(const char* field) {
    return std::strlen(field);
}

// Appending "a" to the root gives "//a"; PathToText drops the doubled separator when it renders.
void AppendLevel(PathSpec* record, std::string_view level) {
    std::string directory(record->directory);
    if (!directory.empty()) directory.push_back('/');
    directory.append(level);
    SetField(record->directory, directory);
}

// Output of at most room - 1 characters.
struct Bounded {
    char* out;
    std::size_t room;
    std::size_t length = 0;
    char last = '\0';
    void Put(char c) {
        // Characters beyond the room are dropped silently. One byte stays free for the terminator,
        // which PathToText writes at the end.
        if (length + 1 >= room) return;
        out[length++] = c;
        last = c;
    }
    void Put(const char* text) {
        while (*text != '\0') Put(*text++);
    }
};

}  // namespace

void PathInit(PathSpec* record) {
    if (record != nullptr) ClearParts(record);
}

// Replaces each {NAME} by the variable's value: with A set to "/app", "{A}/x" becomes "/app/x". An
// undefined or empty name yields nothing, and a missing closing brace makes the rest of the text
// the name. Values are copied as they are, so braces inside them are not expanded again.
void ExpandEnvironment(const char* text, char* out, std::size_t room) {
    if (out == nullptr || room == 0) return;
    std::size_t length = 0;
    if (text == nullptr) {
        out[0] = '\0';
        return;
    }
    for (const char* p = text; *p != '\0' && length + 1 < room;) {
        if (*p != '{') {
            out[length++] = *p++;
            continue;
        }
        ++p;
        char name[ENV_NAME_MAX + 1];
        std::size_t name_length = 0;
        while (*p != '\0' && *p != '}') {
            // A name that is too long is cut, but reading goes on to the brace so that its tail
            // does not land in the output.
            if (name_length < ENV_NAME_MAX) name[name_length++] = *p;
            ++p;
        }
        if (*p == '}') ++p;
        name[name_length] = '\0';
        if (name_length == 0) continue;
        const char* value = std::getenv(name);
        if (value == nullptr) continue;
        while (*value != '\0' && length + 1 < room) out[length++] = *value++;
    }
    out[length] = '\0';
}

PathSpec* PathParse(PathSpec* record, const char* text) {
    // A record passed in must have been through PathInit or come from one of the creating
    // functions; otherwise it is left untouched and null is returned.
    if (record != nullptr && record->mark != PATH_VALID_MARK) return nullptr;
    if (record == nullptr) {
        record = NewRecord();
        if (record == nullptr) return nullptr;
    }
    ClearParts(record);
    char expanded[EXPAND_ROOM];
    ExpandEnvironment(text == nullptr ? "" : text, expanded, sizeof expanded);
    ParseInto(record, expanded, true);
    return record;
}

PathSpec* PathSetDirectory(PathSpec* record, const char* text) {
    const char* t = text == nullptr ? "" : text;
    // The special forms are compared before expansion, so a variable whose value is ".." is not
    // taken as the parent directory here.
    if (std::strcmp(t, ".") == 0 || std::strcmp(t, "[]") == 0) return PathCurrentDirectory(record);
    if (std::strcmp(t, "..") == 0 || std::strcmp(t, "[-]") == 0) {
        record = PathCurrentDirectory(record);
        if (record != nullptr) PathAppendDirectory(record, "..");
        return record;
    }
    if (record == nullptr) {
        record = NewRecord();
        if (record == nullptr) return nullptr;
    }
    ClearParts(record);
    char expanded[EXPAND_ROOM];
    ExpandEnvironment(t, expanded, sizeof expanded);
    // Without the name split, "/a/b" goes into the directory whole and the name stays empty.
    ParseInto(record, expanded, false);
    return record;
}

// Expands first, so a variable holding ".." does remove a level here. Going up from "/a/b" gives
// "/a", from "/a" gives "/", and from "a" an empty directory.
void PathAppendDirectory(PathSpec* record, const char* level) {
    if (record == nullptr) return;
    char expanded[LEVEL_ROOM];
    ExpandEnvironment(level == nullptr ? "" : level, expanded, sizeof expanded);
    if (std::strcmp(expanded, "..") == 0 || std::strcmp(expanded, "[-]") == 0) {
        char* slash = std::strrchr(record->directory, '/');
        if (slash == nullptr)
            record->directory[0] = '\0';  // no level left to remove
        else if (slash == record->directory)
            record->directory[1] = '\0';  // the root stays
        else
            *slash = '\0';
        return;
    }
    if (std::strcmp(expanded, ".") == 0 || std::strcmp(expanded, "[]") == 0) return;
    if (record->directory[0] == '\0') {
        // A level added to an empty (relative) directory stays relative.
        SetField(record->directory, expanded);
        return;
    }
    AppendLevel(record, expanded);
}

// Lays SOURCE over TARGET: "/data" joined with "sub/f" gives directory "/data/sub" and name "f".
// Node and device change only where the source has them, but name and pattern are always taken
// over, even when empty.
void PathJoin(PathSpec* target, const PathSpec* source) {
    if (target == nullptr || source == nullptr) return;
    if (source->node[0] != '\0') SetField(target->node, source->node);
    if (source->device[0] != '\0') SetField(target->device, source->device);
    const bool source_absolute = source->directory[0] == '/';
    const bool target_absolute = target->directory[0] == '/';
    // A relative target is replaced and not extended, so "data" joined with an empty directory
    // ends up empty.
    if (source_absolute || !target_absolute)
        SetField(target->directory, source->directory);
    else if (source->directory[0] != '\0')
        AppendLevel(target, source->directory);
    SetField(target->name, source->name);
    SetField(target->pattern, source->pattern);
}

char* PathToText(const PathSpec* record, char* out, std::size_t room, PathStyle style) {
    if (out == nullptr || room == 0) return out;
    Bounded text{out, room};
    if (record != nullptr) {
        const char separator = style == PATH_STYLE_BACKSLASH ? '\\' : '/';
        // A node takes precedence over a device. The device shows only in backslash style and only
        // by its first character.
        if (record->node[0] != '\0') {
            text.Put(separator);
            text.Put(separator);
            text.Put(record->node);
            // The node and a relative directory stay apart.
            if (record->directory[0] != '\0' && record->directory[0] != '/') text.Put(separator);
        } else if (record->device[0] != '\0' && style == PATH_STYLE_BACKSLASH) {
            text.Put(record->device[0]);
            text.Put(':');
        }
        for (const char* p = record->directory; *p != '\0'; ++p) {
            if (*p != '/')
                text.Put(*p);
            else if (p == record->directory || p[-1] != '/')
                text.Put(separator);
        }
        if (record->name[0] != '\0') {
            const std::size_t dir_length = Length(record->directory);
            // A directory that already ends in a separator gets no second one: root and name "f"
            // give "/f".
            const bool dir_ends_open = dir_length > 0 && record->directory[dir_length - 1] == '/';
            // Nothing before the name: it stays relative.
            if (!dir_ends_open && text.length > 0) text.Put(separator);
            text.Put(record->name);
        }
    }
    out[text.length] = '\0';
    return out;
}

PathSpec* PathCurrentDirectory(PathSpec* record) {
    if (record == nullptr) {
        record = NewRecord();
        if (record == nullptr) return nullptr;
    }
    ClearParts(record);
    char current[EXPAND_ROOM];
    // When the host gives no answer, the record comes back with an empty directory, which counts
    // as relative; null is returned only when memory for a new record is short.
    if (!HostCurrentDirectory(current, sizeof current)) current[0] = '\0';
    for (char* p = current; *p != '\0'; ++p)
        if (*p == '\\') *p = '/';
    SetField(record->directory, current);
    return record;
}

// OUT needs 128 bytes. With the current directory "/home/t", the directory "data" and the file
// "x.txt" give "/home/t/data/x.txt".
void ResolveFilePath(char* out, const char* directory, const char* file, PathStyle style) {
    constexpr std::size_t OUT_ROOM = 128;
    if (out == nullptr) return;
    const char* file_text = file == nullptr ? "" : file;
    PathSpec* spec = PathParse(nullptr, file_text);
    if (spec == nullptr) {
        // Without memory for a record the file text is passed on as given, neither expanded nor
        // joined.
        CopyCut(out, OUT_ROOM, file_text);
        return;
    }
    // A file with an absolute directory or a device stands alone, so DIRECTORY is ignored.
    if (spec->directory[0] == '/' || spec->device[0] != '\0') {
        PathToText(spec, out, OUT_ROOM, style);
        PathFree(spec);
        return;
    }
    PathSpec* base = nullptr;
    if (directory != nullptr) {
        base = PathSetDirectory(nullptr, directory);
        if (base != nullptr && base->directory[0] != '/' && base->device[0] == '\0') {
            PathSpec* current = PathCurrentDirectory(nullptr);
            if (current != nullptr) {
                PathJoin(current, base);
                // PathJoin copied the fields, so the old base can go, and the joined record takes
                // its place for the final release.
                PathFree(base);
                base = current;
            }
        }
    } else {
        base = PathCurrentDirectory(nullptr);
    }
    if (base == nullptr) {
        PathToText(spec, out, OUT_ROOM, style);
    } else {
        PathJoin(base, spec);
        PathToText(base, out, OUT_ROOM, style);
    }
    // May be null here, which delete accepts.
    PathFree(base);
    PathFree(spec);
}

std::FILE* PathOpenFile(const PathSpec* record, const char* mode) {
    constexpr std::size_t OPEN_ROOM = 512;
    if (record == nullptr || mode == nullptr) return nullptr;
    // One byte more than the limit, so that a path cut by PathToText shows as 512 characters and
    // is refused below; the longest path opened has 511.
    char text[OPEN_ROOM + 1];
    PathToText(record, text, sizeof text, PATH_STYLE_HOST);
    // A rendering longer than the room would be cut and name another file.
    if (std::strlen(text) >= OPEN_ROOM) return nullptr;
    return std::fopen(text, mode);
}

void PathFree(PathSpec* record) {
    delete record;
}

}  // namespace duoplot
