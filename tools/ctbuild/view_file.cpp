// view_file.cpp - duoplot.view.json with nlohmann-json.
#include "view_file.h"

#include <cstring>
#include <nlohmann/json.hpp>

namespace ctconfig {

namespace {

// A name that fills all 16 bytes has no NUL, so the length is capped at 16. The buffer must reach
// at least 16 bytes past the offset.
std::string Name16(const std::vector<uint8_t>& bytes, std::size_t offset) {
    const char* p = reinterpret_cast<const char*>(bytes.data() + offset);
    return std::string(p, strnlen(p, 16));
}

}  // namespace

std::string ViewFileText(const CompiledConfig& config) {
    // The ordered type keeps keys in the order they are added; the plain json type would sort
    // them.
    nlohmann::ordered_json charts = nlohmann::ordered_json::array();
    for (const ChartSite& chart : config.model.charts) {
        const ChartView& view = chart.view;
        // One plot entry is enough to keep the chart, even if that plot sets neither title nor
        // unit; it is then written as an empty object.
        if (!view.x_title && !view.x_unit && view.plots.empty()) continue;
        nlohmann::ordered_json entry;
        // Three adjoining 16-byte fields of the chart's header: 56 + 16 = 72 and 72 + 16 = 88. The
        // offsets must follow the record's layout.
        entry["chart"] = Name16(chart.header.bytes, 56);
        entry["view"] = Name16(chart.header.bytes, 72);
        entry["object"] = Name16(chart.header.bytes, 88);
        if (view.x_title) entry["x_title"] = *view.x_title;
        if (view.x_unit) entry["x_unit"] = *view.x_unit;
        if (!view.plots.empty()) {
            nlohmann::ordered_json plots = nlohmann::ordered_json::object();
            for (const PlotView& plot : view.plots) {
                nlohmann::ordered_json p = nlohmann::ordered_json::object();
                if (plot.title) p["title"] = *plot.title;
                if (plot.unit) p["unit"] = *plot.unit;
                // Plots are keyed by name, so a repeated name replaces the earlier object.
                plots[plot.plot] = p;
            }
            entry["plots"] = plots;
        }
        charts.push_back(entry);
    }
    nlohmann::ordered_json document;
    document["version"] = 1;
    document["charts"] = charts;
    // Names are raw bytes; a name that is not UTF-8 is written with U+FFFD.
    return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace ctconfig
