// ct_config.h - compiles a chart configuration written in TOML (the format
// of docs/configuration.md) into the tables of duoplot.ct and global.ct.
//
// Tables come out in the order in which their sections appear in the text;
// records in the order of their entries. Nothing is written here: the caller
// lays the tables out with ctwriter. The first error stops the compile and
// is reported as "SOURCE:LINE: FIELD: reason".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ct_writer.h"
#include "platform_tags.h"

namespace ctconfig {

struct CompiledConfig {
    bool has_task = false;                       // any table for duoplot.ct
    std::vector<ctwriter::CtTable> task_tables;  // in order
    bool has_global = false;                     // a [global] section
    std::vector<ctwriter::CtTable> global_tables;
    std::vector<std::string> warnings;  // the file will not load as it is
};

// PLATFORM (may be null) supplies tag names and the tag counts to check
// references against.
bool CompileConfig(std::string_view text, const std::string& source, const PlatformTags* platform,
                   CompiledConfig& out, std::string& error);

}  // namespace ctconfig
