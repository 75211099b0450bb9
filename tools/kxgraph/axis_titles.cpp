// axis_titles.cpp - the viewer's side file with nlohmann-json (see axis_titles.h).
#include "axis_titles.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace kxgraph {

namespace {

using nlohmann::json;

// "line L, column C" of byte offset POS (1-based) of TEXT.
std::string LineColumn(const std::string& text, size_t pos) {
    size_t line = 1, column = 1;
    for (size_t i = 0; i + 1 < pos && i < text.size(); ++i) {
        if (text[i] == '\n') {
            line++;
            column = 1;
        } else {
            column++;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Copies the text KEY of FROM into TO; false (with WHY) when it is there but not a text.
bool TakeText(const json& from, const char* key, json& to, std::string& why) {
    auto it = from.find(key);
    // A missing key is no error and adds nothing to TO, so the page's JSON has only the keys that
    // were given.
    if (it == from.end()) return true;
    if (!it->is_string()) {
        why = std::string("\"") + key + "\" must be a text";
        return false;
    }
    std::string v = it->get<std::string>();
    // The cut may fall inside a multi-byte UTF-8 letter. ParseViewFile dumps with the replace
    // handler, so the broken rest does not make it throw.
    if (v.size() > MAX_VIEW_TEXT) v.resize(MAX_VIEW_TEXT);
    to[key] = v;
    return true;
}

// The checked axes of ENTRY, or false with WHY.
bool EntryAxes(const json& entry, json& axes, std::string& why) {
    // Starting from an object makes an entry without titles come out as {} and not as null.
    axes = json::object();
    if (!TakeText(entry, "x_title", axes, why) || !TakeText(entry, "x_unit", axes, why)) return false;
    auto plots = entry.find("plots");
    if (plots == entry.end()) return true;
    if (!plots->is_object()) {
        why = "\"plots\" must be an object of plot names";
        return false;
    }
    // The plots are collected apart and attached after the last one has passed. One bad plot
    // rejects the whole entry, its x title included.
    json out = json::object();
    for (const auto& [name, plot] : plots->items()) {
        if (!plot.is_object()) {
            why = "plot \"" + name + "\" must be an object with \"title\" and \"unit\"";
            return false;
        }
        json p = json::object();
        if (!TakeText(plot, "title", p, why) || !TakeText(plot, "unit", p, why)) {
            // Puts the plot in front of TakeText's cause, giving for example: plot "HEAD": "unit"
            // must be a text.
            why = "plot \"" + name + "\": " + why;
            return false;
        }
        out[name] = p;
    }
    axes["plots"] = out;
    return true;
}

}  // namespace

// The slash stays with the folder: "/etc/kx/a.ct" gives "/etc/kx/duoplot.view.json". A path
// without a slash gives the bare name, looked up in the current folder like the CT file itself.
std::string ViewFilePath(const std::string& ct_path) {
    size_t slash = ct_path.rfind('/');
    return slash == std::string::npos ? VIEW_FILE_NAME : ct_path.substr(0, slash + 1) + VIEW_FILE_NAME;
}

// Faults of the file as a whole end the parse with one warning; faults of an entry skip only that
// entry. OUT is not cleared first, so positions already in it stay unless an entry matches them.
void ParseViewFile(const std::string& text, const std::string& path, const ChartServerConfig& config,
                   std::map<size_t, std::string>& out, std::vector<std::string>& warnings) {
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::parse_error& e) {
        warnings.push_back(path + ": " + LineColumn(text, e.byte) + ": not JSON (" + e.what() +
                           "); no axis titles (fix: rebuild it with ctbuild)");
        return;
    }
    if (!doc.is_object() || !doc.contains("charts") || !doc["charts"].is_array()) {
        warnings.push_back(path + ": no \"charts\" list; no axis titles (fix: rebuild it with ctbuild)");
        return;
    }
    // A missing version reads as null and fails like a wrong one. This has to come after the
    // is_object test, because value() throws on anything but an object.
    if (doc.value("version", json()) != json(1)) {
        warnings.push_back(path + ": \"version\" must be 1; no axis titles (fix: rebuild it with this ctbuild)");
        return;
    }
    const json& charts = doc["charts"];
    for (size_t k = 0; k < charts.size(); ++k) {
        const json& entry = charts[k];
        std::string where = path + ": chart entry " + std::to_string(k + 1);
        // The contains tests must come before the [] lookups: on a const json, [] with a missing
        // key is undefined behaviour. Such entries have to be dropped here, since the conversions
        // to string below throw on other types.
        if (!entry.is_object() || !entry.contains("view") || !entry.contains("object") ||
            !entry["view"].is_string() || !entry["object"].is_string()) {
            warnings.push_back(where + ": \"view\" and \"object\" must be texts; entry left out");
            continue;
        }
        json axes;
        std::string why;
        if (!EntryAxes(entry, axes, why)) {
            warnings.push_back(where + ": " + why + "; entry left out");
            continue;
        }
        const std::string view = entry["view"], object = entry["object"];
        bool found = false;
        // The search does not stop at the first match, so every graph object with this view and
        // object gets the titles. If two entries name the same graph object, the later one
        // replaces the earlier.
        for (size_t g = 0; g < config.graphs.size(); ++g) {
            if (NameText(config.graphs[g].view) == view && NameText(config.graphs[g].object) == object) {
                out[g] = axes.dump(-1, ' ', false, json::error_handler_t::replace);
                found = true;
            }
        }
        if (!found) warnings.push_back(where + ": no graph object " + view + " / " + object + " in the CT file");
    }
}

void ReadViewFile(const std::string& path, const ChartServerConfig& config,
                  std::map<size_t, std::string>& out, std::vector<std::string>& warnings) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return;  // no side file: no titles
    // One byte more than the limit is asked for, so a file of exactly 1048576 bytes passes and a
    // longer one shows itself by filling the buffer. Without the extra byte a long file would be
    // cut and reported as broken JSON.
    std::string text(MAX_VIEW_FILE + 1, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    // Reading a shorter file ends in a failed stream state, which is expected here; gcount tells
    // how much arrived. An empty file goes on to the parser and is warned about as not JSON.
    text.resize(size_t(in.gcount()));
    if (text.size() > MAX_VIEW_FILE) {
        warnings.push_back(path + ": larger than " + std::to_string(MAX_VIEW_FILE) + " bytes; no axis titles");
        return;
    }
    ParseViewFile(text, path, config, out, warnings);
}

}  // namespace kxgraph
