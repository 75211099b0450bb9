// file_platform.h - a one-chart, one-plot platform whose plot saves and
// restores data files, shared by the end-to-end and system tests that run
// the chart server against a real kernel daemon: its tags, its chart
// configuration (ctbuild's TOML) and its platform file.
#pragma once

#include <string>

#include "kxkernel.h"

namespace file_platform {

inline constexpr TagRef TASK_MAILBOX = {KX_MAILBOX, 0};
inline constexpr TagRef GRAPH_MAILBOX = {KX_MAILBOX, 1};
inline constexpr TagRef TASK_STATUS = {KX_LONG, 50};
inline constexpr TagRef SET_X = {KX_FLOAT, 0};
inline constexpr TagRef SET_Y = {KX_FLOAT, 20};
inline constexpr TagRef SET_COUNT = {KX_ANALOG, 0};
inline constexpr TagRef FILE_TAG = {KX_ANALOG, 1};
inline constexpr TagRef DRAWN = {KX_DIGITAL, 3};
inline constexpr TagRef SET_TRIGGER = {KX_DIGITAL, 5};
inline constexpr TagRef SET_DONE = {KX_DIGITAL, 6};
inline constexpr TagRef YRESET = {KX_DIGITAL, 7};
inline constexpr TagRef READ = {KX_DIGITAL, 8};
inline constexpr TagRef WRITE = {KX_DIGITAL, 9};
inline constexpr TagRef FILE_DONE = {KX_DIGITAL, 10};
inline constexpr TagRef CHART_STATUS = {KX_LONG, 10};

// Chart FILES (view PLANT, object TREND1, 10 divisions) with plot TEMP: its
// data file "temp%d.dat" (file tag 1:1, sampled points only) in elements of
// FILE_TYPE; global key 42 names the graphics mailbox 5:1.
inline std::string ChartConfig(int file_type) {
    return R"(
[mailbox]
tag = "5:0"

[[graphs]]
[[graphs.graph]]
division_value = 10.0
mailbox_tag = "5:0"
graph_kind = 2
division_type = 5
xpos_tag = "0xFFFF:0x0FFF"
view_name = "PLANT"
object_name = "TREND1"

[[chart]]
chart_name = "FILES"
view_name = "PLANT"
object_name = "TREND1"
status_tag = "4:10"
drawn_tag = "0:3"

[[chart.plot]]
plot_name = "TEMP"
x_min = 0.0
x_max = 100.0
y_min = 0.0
y_max = 100.0
pen = 1
intpol = 0x0101
visible = 1
set_x_tag = "2:0"
set_y_tag = "2:20"
set_count_tag = "1:0"
set_trigger_tag = "0:5"
set_done_tag = "0:6"
yreset_tag = "0:7"
file_template = "temp%d.dat"
file_tag = "1:1"
file_set_only = 1
file_type = )" + std::to_string(file_type) + R"(
read_tag = "0:8"
write_tag = "0:9"
file_done_tag = "0:10"

[[limits]]
plot_name = "TEMP"
[[limits.band]]
limit = 0.0
color = 2

[global]
keys = [{ key = 42, tag = "5:1" }]
)";
}

// Platform LINE1, domain D2, user op, application directory APP; the chart
// server runs with OPTIONS.
inline std::string PlatformConfig(const std::string& app, const std::string& options) {
    return "[variables]\nKXAPP = \"" + app +
           "\"\nKXDOMAIN = \"D2\"\nKXNAME = \"LINE1\"\nKXUSER = \"op\"\n"
           "[tags]\ndigital = 64\nanalog = 64\nfloat = 64\nmessage = 8\nlong = 64\nmailbox = 4\n"
           "[tasks.DUOPLOT]\noptions = \"" + options +
           "\"\nstatus_tag = \"4:50\"\nmessage_tag = \"3:5\"\n";
}

}  // namespace file_platform
