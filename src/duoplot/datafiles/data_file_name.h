// data_file_name.h - data file names from a plot's template.
#pragma once

#include "frame/task.h"
#include "kxkernel.h"
#include "paths/path_spec.h"

namespace duoplot {

// Full path of the data file into OUT (128 bytes, at most 127 characters).
int BuildDataFileName(TaskContext& ctx, char* out, const char* file_template, TagRef file_tag,
                      PathStyle style = PATH_STYLE_HOST);
// The conversion letter of TEMPLATE into *letter (0 when it has no '%').
int ParseConversion(char* letter, const char* file_template, TagRef file_tag);
// Expands {NAME}s into OUT (128 bytes).
int ExpandPlatformNames(TaskContext& ctx, char* out, const char* file_template);

}  // namespace duoplot
