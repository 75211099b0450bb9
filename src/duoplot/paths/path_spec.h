// path_spec.h - the platform's path records and path syntax.
//
// A PathSpec holds a file name split into node, device, directory and name.
// Parts longer than their fields are cut. Rendering has two styles: HOST
// ('/' separators; a device is dropped and a node renders as "//node") for
// file access, and BACKSLASH (the platform's own '\' style with "X:" devices
// and "\\node"), kept so platform path texts can be shown as written.
// Nothing here prints; operations that create a record return null when
// memory runs out.
#pragma once

#include <cstddef>
#include <cstdio>

namespace duoplot {

constexpr unsigned short PATH_VALID_MARK = 0x4E50;

struct PathSpec {
    char node[63];        // network node, up to 62 characters
    char device[64];      // device or drive, up to 63 characters
    char directory[256];  // levels separated by '/'; a leading '/' makes it absolute
    char name[128];       // file name
    char pattern[128];    // copy of name when it holds '*' or '?'
    unsigned short mark;  // PATH_VALID_MARK while in use
};

enum PathStyle { PATH_STYLE_HOST = 0, PATH_STYLE_BACKSLASH = 1 };

// Clears RECORD (all parts empty) and gives it the validity mark, so that a
// record on the caller's stack can be handed to PathParse.
void PathInit(PathSpec* record);

// Copies TEXT into OUT (at most room - 1 characters and a NUL), replacing
// each {NAME} by the process environment variable NAME.
void ExpandEnvironment(const char* text, char* out, std::size_t room);

// Parses a file specification (name split off). RECORD null: a new record.
// A record without the validity mark gives null.
PathSpec* PathParse(PathSpec* record, const char* text);
// Sets the record from a directory text (no name split off).
PathSpec* PathSetDirectory(PathSpec* record, const char* text);
// Adds one level to the directory ("..", "[-]" remove one; ".", "[]" nothing).
// "..": the directory is cut at its last '/' ("/" stays; without any '/' it
// becomes empty). Any other level, the empty one included, is appended after
// a '/'; on an empty directory the level becomes the directory, so a
// relative directory never turns absolute.
void PathAppendDirectory(PathSpec* record, const char* level);
// Resolves SOURCE against TARGET; the result is in TARGET.
void PathJoin(PathSpec* target, const PathSpec* source);
// Renders the record into OUT (at most room - 1 characters); returns OUT.
// Node first ("//node", "\\node", with a separator before a relative
// directory), else in BACKSLASH style the device as "X:"; then the directory
// with each run of '/' as one separator; then the name, after a separator
// unless the directory ends with '/' or nothing precedes the name (a bare
// name stays relative).
char* PathToText(const PathSpec* record, char* out, std::size_t room,
                 PathStyle style = PATH_STYLE_HOST);
// The process's current directory.
PathSpec* PathCurrentDirectory(PathSpec* record);
// The full path of FILE relative to DIRECTORY (null: the current directory),
// at most 127 characters, into OUT (128 bytes).
void ResolveFilePath(char* out, const char* directory, const char* file,
                     PathStyle style = PATH_STYLE_HOST);
// Renders the record in HOST style (room 512) and opens it with MODE; null on
// failure, and null when the rendering would not fit the room (a cut path
// would name another file).
std::FILE* PathOpenFile(const PathSpec* record, const char* mode);
// Releases a record made by the operations above.
void PathFree(PathSpec* record);

}  // namespace duoplot
