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

// Copies TEXT into OUT (at most room - 1 characters and a NUL), replacing
// each {NAME} by the process environment variable NAME.
void ExpandEnvironment(const char* text, char* out, std::size_t room);

// Parses a file specification (name split off). RECORD null: a new record.
// A record without the validity mark gives null.
PathSpec* PathParse(PathSpec* record, const char* text);
// Sets the record from a directory text (no name split off).
PathSpec* PathSetDirectory(PathSpec* record, const char* text);
// Adds one level to the directory ("..", "[-]" remove one; ".", "[]" nothing).
void PathAppendDirectory(PathSpec* record, const char* level);
// Resolves SOURCE against TARGET; the result is in TARGET.
void PathJoin(PathSpec* target, const PathSpec* source);
// Renders the record into OUT (at most room - 1 characters); returns OUT.
char* PathToText(const PathSpec* record, char* out, std::size_t room,
                 PathStyle style = PATH_STYLE_HOST);
// The process's current directory.
PathSpec* PathCurrentDirectory(PathSpec* record);
// The full path of FILE relative to DIRECTORY (null: the current directory),
// at most 127 characters, into OUT (128 bytes).
void ResolveFilePath(char* out, const char* directory, const char* file,
                     PathStyle style = PATH_STYLE_HOST);
// Renders the record (room 512) and opens it with MODE; null on failure.
std::FILE* PathOpenFile(const PathSpec* record, const char* mode);
// Releases a record made by the operations above.
void PathFree(PathSpec* record);

}  // namespace duoplot
