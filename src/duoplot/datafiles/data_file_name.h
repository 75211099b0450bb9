// data_file_name.h - data file names from a plot's template.
//
// A template (at most 127 characters) may hold platform names in braces and
// at most one printf-style conversion that takes the file tag's value. A
// relative name lands in the task's data directory
// <KXAPP>/<KXNAME>/<KXDOMAIN>/<KXUSER>/DUOPLOT. Results: 0, or a code of
// result_codes.h (155 .. 160), or the kernel's error number after a failed
// read of the file tag. Nothing is printed and no file is touched. OUT never
// receives more than 127 characters and a NUL; a name that would not fit is
// refused (155), never cut.
//
// Guarantees beyond the plain template rules:
// - a message text formatted in through %s may not steer the name out of
//   its place: text with "..", a control character or a character that the
//   path syntax reads as a separator, node, device or name in braces
//   ('/', '\', ':', '!', '@', '[', '<', '>', '{') is refused with RC_NAME_UNSAFE_TEXT (160);
//   so is a text that makes a level ".." with the template's dots around it;
// - the number of name expansions is bounded (MAX_NAME_EXPANSIONS), so a
//   variable whose value names itself is refused with 155;
// - a '{' without a '}' ends the expansion; the rest of the text stays in the
//   file name as it is (the path parse does not read it as a variable);
// - between '%' and the letter only flags "-+ #0", a decimal width and a
//   '.' precision may stand, in that order (anything else, '*' among them,
//   is 157).
#pragma once

#include "frame/task.h"
#include "kxkernel.h"
#include "paths/path_spec.h"

namespace duoplot {

constexpr int MAX_NAME_EXPANSIONS = 128;

// Full path of the data file into OUT (128 bytes, at most 127 characters).
int BuildDataFileName(TaskContext& ctx, char* out, const char* file_template, TagRef file_tag,
                      PathStyle style = PATH_STYLE_HOST);
// The conversion letter of TEMPLATE into *letter (0 when it has no '%'):
// 0, 156, 157 or 159. 'l' stands for "ld". The file tag is examined only
// when there is a conversion.
int ParseConversion(char* letter, const char* file_template, TagRef file_tag);
// Expands {NAME}s into OUT (128 bytes): 0 or 155.
int ExpandPlatformNames(TaskContext& ctx, char* out, const char* file_template);

// The task's data directory as a path record (released with PathFree): the
// application directory set as a directory, then the platform, domain, user
// and task name appended as levels; a relative one is taken from the current
// directory. Every notation of the application directory (device, node,
// bracket, relative) gives the directory the data file names land in. Null
// when memory runs out.
PathSpec* DataDirectoryRecord(const TaskContext& ctx);
// Creates the data directory (host rendering) and every missing level above
// it: 0 when it exists afterwards, -1 otherwise (also when it renders to 128
// characters or more, as no data file would fit in it).
int MakeDataDirectory(const TaskContext& ctx);

// 1 when TEXT (LENGTH bytes) may be formatted into a file name, else 0.
int IsSafeNameText(const char* text, std::size_t length);

}  // namespace duoplot
