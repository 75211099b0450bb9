// frame_json.cpp - frame JSON and CSV (see frame_json.h).
#include "frame_json.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "displays.h"
#include "formats/draw_protocol.h"
#include "tag_text.h"

namespace kxgraph {

namespace {

// Appends the shortest decimal text that reads back as the same double, with '.' whatever the
// locale. JSON has no literal for NaN or infinity, hence the null. The longest such text is 24
// characters, so 32 bytes always suffice and the to_chars error code needs no test.
void AppendNumber(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// A per-point byte array, or one number when every point has the same value.
template <typename Get>
void AppendColumn(std::string& out, const Frame& f, size_t plot, Get get) {
    // Compares every point with the first, so pens 2,2,2 come out as 2 and pens 2,0,2 as [2,0,2].
    // A reader has to accept both forms. With no points the loop finds no difference and the
    // column is 0.
    bool same = true;
    for (const auto& point : f.points) {
        if (get(point[plot]) != get(f.points[0][plot])) {
            same = false;
            break;
        }
    }
    if (same) {
        out += std::to_string(f.points.empty() ? 0 : get(f.points[0][plot]));
        return;
    }
    out += '[';
    for (size_t k = 0; k < f.points.size(); ++k) {
        if (k) out += ',';
        out += std::to_string(get(f.points[k][plot]));
    }
    out += ']';
}

// Null when the graph index is out of range, the graph has no chart, or the plot is beyond the
// configured ones. A frame's plot count comes from its messages, not from the configuration, so
// callers must handle null.
const PlotInfo* PlotOf(const GraphState& s, size_t graph, size_t plot) {
    if (graph >= s.config.graphs.size()) return nullptr;
    const GraphObject& g = s.config.graphs[graph];
    if (!g.has_chart || plot >= g.chart.plots.size()) return nullptr;
    return &g.chart.plots[plot];
}

// X of the k-th point of a frame of N points: from the window outputs, else the index.
double PointX(const Display& d, size_t k, size_t n) {
    // With fewer than two points there is no span to divide, and n - 1 would be 0 for a single
    // point. Otherwise point 0 lies on x_min and point n - 1 on x_max: for 10 to 20 with 5 points,
    // k = 1 gives 12.5.
    if (!d.has_x || n < 2) return double(k);
    return d.x_min + (d.x_max - d.x_min) * double(k) / double(n - 1);
}

void AppendPlot(std::string& out, const GraphState& s, const Display& d, size_t p) {
    const Frame& f = d.frame;
    // P must be below plot_count(). That count is the number of attributes when there are no
    // points, so this fallback stays in range.
    const PointRecord* head = !f.points.empty() ? &f.points[0][p] : &f.attributes[p];
    // The attribute list may be shorter than the points' records, or empty; the lowest point's
    // record then stands in for pen and marker.
    const PointRecord* attr = p < f.attributes.size() ? &f.attributes[p] : head;
    // The hold flag counts if it is set in either the attributes or the lowest point's record.
    bool hold = (attr->marker & formats::MARKER_HOLD_FLAG) != 0;
    if (!f.points.empty()) hold = hold || (f.points[0][p].marker & formats::MARKER_HOLD_FLAG) != 0;
    out += "{\"index\":" + std::to_string(head->plot_index) + ",\"name\":";
    AppendJsonString(out, PlotName(s, d.graph, p));
    out += ",\"pen\":" + std::to_string(attr->pen) + ",\"marker\":" + std::to_string(attr->marker);
    out += ",\"hold\":";
    out += hold ? "true" : "false";
    out += ",\"yMin\":";
    AppendNumber(out, head->yview_min);
    out += ",\"yMax\":";
    AppendNumber(out, head->yview_max);
    out += ",\"displayTag\":\"" + kxtools::FormatTagRef(head->display_tag) + "\"";
    out += ",\"bands\":[";
    if (const PlotInfo* info = PlotOf(s, d.graph, p)) {
        for (size_t b = 0; b < info->bands.size(); ++b) {
            if (b) out += ',';
            out += "{\"limit\":";
            AppendNumber(out, info->bands[b].limit);
            out += ",\"color\":" + std::to_string(info->bands[b].color) + "}";
        }
    }
    out += "],\"values\":[";
    for (size_t k = 0; k < f.points.size(); ++k) {
        if (k) out += ',';
        const PointRecord& r = f.points[k][p];
        // An empty point still takes its place as null, so position k in this array matches
        // position k in the pens, markers and colors arrays.
        if (PointEmpty(r)) {
            out += "null";
        } else {
            AppendNumber(out, r.value);
        }
    }
    out += "],\"pens\":";
    AppendColumn(out, f, p, [](const PointRecord& r) { return int(r.pen); });
    out += ",\"markers\":";
    AppendColumn(out, f, p, [](const PointRecord& r) { return int(r.marker); });
    out += ",\"colors\":";
    AppendColumn(out, f, p, [](const PointRecord& r) { return int(r.color); });
    out += '}';
}

}  // namespace

void AppendJsonString(std::string& out, const std::string& s) {
    out += '"';
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    out += '"';
}

std::string ModeJson(const ChartMode& m) {
    return std::string("{\"live\":") + (m.live ? "true" : "false") + ",\"version\":" + std::to_string(m.version) + "}";
}

std::string PlotName(const GraphState& s, size_t graph, size_t plot) {
    const PlotInfo* p = PlotOf(s, graph, plot);
    // Unnamed or unconfigured plots are numbered from 1, so plot 0 reads "plot 1".
    if (p && !p->name.empty()) return p->name;
    return "plot " + std::to_string(plot + 1);
}

std::string FrameJson(const GraphState& s, const Display& d) {
    const Frame& f = d.frame;
    // The display's graph index is used unchecked here and must be a valid position in the
    // configuration.
    const GraphObject& g = s.config.graphs[d.graph];
    std::string out;
    // Only an estimate to save reallocations: 100 points of 2 plots reserve 2464 bytes, and the
    // string grows if it needs more.
    out.reserve(64 + f.points.size() * f.plot_count() * 12);
    out += "{\"seq\":" + std::to_string(f.sequence) + ",\"chart\":" + std::to_string(d.graph);
    out += ",\"view\":";
    AppendJsonString(out, NameText(g.view));
    out += ",\"object\":";
    AppendJsonString(out, NameText(g.object));
    out += ",\"cleared\":";
    out += f.cleared ? "true" : "false";
    out += ",\"viewWidth\":";
    AppendNumber(out, f.view_width);
    out += ",\"points\":" + std::to_string(f.points.size());
    out += ",\"x\":";
    if (d.has_x) {
        out += "{\"min\":";
        AppendNumber(out, d.x_min);
        out += ",\"max\":";
        AppendNumber(out, d.x_max);
        out += "}";
    } else {
        out += "null";
    }
    out += ",\"live\":";
    out += d.live ? "true" : "false";
    out += ",\"mode\":" + ModeJson(ChartModeOf(s, d.graph));
    out += ",\"time\":" + std::to_string(d.frame_time_ms);
    out += ",\"plots\":[";
    for (size_t p = 0; p < f.plot_count(); ++p) {
        if (p) out += ',';
        AppendPlot(out, s, d, p);
    }
    out += "]}";
    return out;
}

std::string WaitingFrameJson(const GraphState& s, size_t graph) {
    const GraphObject& g = s.config.graphs[graph];
    // Complete frames are counted from 1, so seq 0 sorts before any of them.
    std::string out = "{\"seq\":0,\"chart\":" + std::to_string(graph) + ",\"waiting\":true,\"view\":";
    AppendJsonString(out, NameText(g.view));
    out += ",\"object\":";
    AppendJsonString(out, NameText(g.object));
    out += ",\"mode\":" + ModeJson(ChartModeOf(s, graph));
    out += ",\"plots\":[]}";
    return out;
}

std::string FrameCsv(const GraphState& s, const Display& d) {
    const Frame& f = d.frame;
    // Quotes a name only when it holds a comma, quote or line break, doubling inner quotes: a"b
    // becomes "a""b".
    auto field = [](const std::string& text) {
        if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
        std::string q = "\"";
        for (char c : text) {
            if (c == '"') q += '"';
            q += c;
        }
        return q + "\"";
    };
    // The decimal point does not follow the locale, so a number never contains the comma that
    // separates fields.
    auto number = [](double v) {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        return std::string(buf, r.ptr);
    };
    std::string out = "x";
    size_t plots = f.plot_count();
    for (size_t p = 0; p < plots; ++p) out.append(",").append(field(PlotName(s, d.graph, p)));
    out += "\r\n";
    for (size_t k = 0; k < f.points.size(); ++k) {
        out += number(PointX(d, k, f.points.size()));
        for (size_t p = 0; p < plots; ++p) {
            out += ',';
            const PointRecord& r = f.points[k][p];
            // The comma is already written, so a skipped value keeps later plots in their columns,
            // as in 0,1.5,,2. Non-finite values are left empty too.
            if (!PointEmpty(r) && std::isfinite(r.value)) out += number(r.value);
        }
        out += "\r\n";
    }
    return out;
}

std::string CsvFileName(const GraphState& s, size_t graph) {
    const GraphObject& g = s.config.graphs[graph];
    std::string name = NameText(g.view) + "-" + NameText(g.object);
    for (char& c : name) {
        // The cast is needed because isalnum is undefined for negative values. Dots and slashes
        // are replaced as well: view "A 1" with object "B/2" gives A_1-B_2.csv.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
    }
    return name + ".csv";
}

}  // namespace kxgraph
