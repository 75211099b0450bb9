// table_paths.h - where the graphics task finds the chart server's tables.
//
// The same files the chart server opens, by the same rules: KXAPP cut to
// 127 characters and KXDOMAIN to 15 (the chart server's buffers), rendered
// with the chart server's own path operations (a device is dropped, a
// relative KXAPP is taken from the current directory). The chart file lies
// under the domain as written, with no other choice; the global table under
// the lower-cased domain, and under the domain as written when that is not
// a regular file that can be opened.
#pragma once

#include <string>

namespace kxgraph {

// "APP/DOMAIN/ct/duoplot.ct".
std::string ChartTablePath(const std::string& app, const std::string& domain);
// "APP/domain/ct/global.ct", or "APP/DOMAIN/ct/global.ct" as its fallback.
std::string GlobalTablePath(const std::string& app, const std::string& domain);

}  // namespace kxgraph
