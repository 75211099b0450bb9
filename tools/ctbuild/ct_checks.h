// ct_checks.h - what a compiled chart configuration needs to work in the
// chart server, checked with the place of every finding.
//
// Errors are configurations that cannot work: the chart server refuses to
// load them, or a part of them can never act (a trigger tag of a type whose
// value the chart server cannot take, a count that refuses every set, an X
// range of zero width, names it never matches). Warnings are what is
// suspicious: setting tags whose value at start overrides the configured
// record, point buffers beyond a memory bound. PLATFORM (may be null) adds
// the checks that need the tag counts and the initial values.
#pragma once

#include <string>
#include <vector>

#include "ct_config.h"
#include "platform_tags.h"

namespace ctconfig {

// Bytes of point buffers above which a configuration draws a warning.
constexpr double POINT_MEMORY_BOUND = 64.0 * 1024 * 1024;

std::vector<Diagnostic> CheckConfig(const CompiledConfig& config, const PlatformTags* platform);

// A line for [values] that makes a setting tag start at the configured value.
struct ValueLine {
    TagValue tag;
    std::string value;    // TOML text of the value, e.g. 2, 0.0 or "12.5"
    std::string comment;  // which setting, e.g. "REACTOR TEMP pen = 2"
    bool replaces = false;  // [values] gives the tag another value now
};

// The [values] lines that make the setting tags of CONFIG agree with the
// configured record (only tags whose start value differs from it).
std::vector<ValueLine> SettingValueLines(const CompiledConfig& config,
                                         const PlatformTags* platform);

}  // namespace ctconfig
