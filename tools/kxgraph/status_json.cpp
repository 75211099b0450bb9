// status_json.cpp - chart list and status answers (see status_json.h).
#include "status_json.h"

#include <cmath>

#include "displays.h"

namespace kxgraph {

namespace {

using nlohmann::json;

// Turns the graph state into the JSON behind the chart list and the status answers, and the status
// JSON into an HTML page. StatusJson makes one object per display through DisplayStatus, and
// StatusPage reads the same keys back by name, so a key renamed on one side must be renamed on the
// other. StatusPage needs nothing but that JSON, so a caller can build it under the state's lock
// and render the page after releasing the lock.
json DisplayStatus(const GraphState& s, const Display& d) {
    DisplayCounters c = CountersOf(s, d);
    return {{"display", d.id},
            {"chart", d.graph},
            {"view", NameText(d.view)},
            {"object", NameText(d.object)},
            {"state", d.closed ? "closed" : "open"},
            {"live", d.live},
            {"operate", d.operate},
            {"streams", d.streams},
            {"messages", c.messages},
            {"points", c.points},
            {"frames", c.frames},
            {"setups", c.setups},
            {"clears", c.clears},
            {"interrupted", c.interrupted},
            {"framesPushed", d.frames_pushed},
            {"commandsPosted", d.commands_posted},
            {"messagesAfterClose", d.messages_after_close}};
}

// Each input character is replaced once, so the ampersand of an added entity is never escaped
// again. The apostrophe passes unchanged: the result fits element text and double-quoted
// attributes.
std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

// The id is the index in config.graphs, the number a client sends back to open a display. Numbers
// that are not finite are kept out because JSON cannot express them: such a division value becomes
// 0, while 4.7 becomes 4.
std::string ChartsJson(const GraphState& s) {
    json list = json::array();
    for (size_t i = 0; i < s.config.graphs.size(); ++i) {
        const GraphObject& g = s.config.graphs[i];
        json plots = json::array();
        for (const PlotInfo& p : g.chart.plots) plots.push_back(p.name);
        json entry = {{"id", i},
                      {"view", NameText(g.view)},
                      {"object", NameText(g.object)},
                      {"name", g.has_chart ? g.chart.name : std::string()},
                      {"divisions", std::isfinite(g.division_value) ? std::floor(g.division_value) : 0.0},
                      {"plots", plots},
                      {"modeTag", !IsNoTag(g.mode_tag)}};
        // The configured X of the axis' ends, so the page can place the window on it.
        if (g.has_chart && std::isfinite(g.chart.xaxis_min) && std::isfinite(g.chart.xaxis_max) &&
            g.chart.xaxis_min != g.chart.xaxis_max) {
            // A chart without usable ends gets no xAxis at all, so readers must treat the key as
            // optional. Only equal ends are refused; a minimum above the maximum goes through as
            // configured.
            entry["xAxis"] = {{"min", g.chart.xaxis_min}, {"max", g.chart.xaxis_max}};
        }
        auto axes = s.view_axes.find(i);
        // view_axes holds JSON text by graph index. Parsing it first nests it as a value; pushed
        // as it stands it would arrive as one quoted string.
        if (axes != s.view_axes.end()) entry["axes"] = json::parse(axes->second, nullptr, false);
        list.push_back(std::move(entry));
    }
    return list.dump();
}

json StatusJson(const GraphState& s) {
    json displays = json::array();
    // Open displays come first, then the closed ones still remembered; the state field tells them
    // apart.
    for (const auto& [id, d] : s.displays) displays.push_back(DisplayStatus(s, *d));
    for (const auto& d : s.closed_displays) displays.push_back(DisplayStatus(s, *d));
    return {{"task", s.task_id},
            {"chartServer", s.server_id},
            {"announces", s.announces},
            {"tableReloads", s.table_reloads},
            {"drawMessages", s.draw_messages},
            {"dropped", s.store.dropped},
            {"staleMessages", s.stale_messages},
            {"otherMessages", s.other_messages},
            {"commandsPosted", s.commands_posted},
            {"commandFailures", s.command_failures},
            {"resetsWaiting", s.failed_resets.size()},
            {"resetsRetried", s.resets_retried},
            {"displays", displays}};
}

// The JSON is const here, and operator[] on a const object must not be given a missing key, so
// every key read below has to be present in StatusJson's result.
std::string StatusPage(const json& st) {
    std::string html =
        "<!doctype html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"2\">"
        "<title>kxgraph status</title><link rel=\"stylesheet\" href=\"/viewer.css\"></head><body>"
        "<header><a href=\"/\">Charts</a> <h1>Status</h1></header><main><p>";
    html += "Task " + st["task"].dump() + ", chart server task " + st["chartServer"].dump() +
            ", announcements " + st["announces"].dump() + ", draw messages " +
            st["drawMessages"].dump() + ", dropped " + st["dropped"].dump() +
            ", for closed or unknown displays " + st["staleMessages"].dump() + ", commands posted " +
            st["commandsPosted"].dump() + ", failed " + st["commandFailures"].dump() + ".</p>";
    html += "<table id=\"displays\"><tr><th>Display</th><th>Chart</th><th>State</th><th>Mode</th>"
            "<th>Streams</th><th>Messages</th><th>Points</th><th>Frames</th><th>Set-ups</th>"
            "<th>Clears</th><th>Interrupted</th><th>Pushed</th><th>Commands</th>"
            "<th>After close</th></tr>";
    for (const json& d : st["displays"]) {
        // The names come from the configuration and are escaped; the state is one of two fixed
        // words and the mode is chosen here.
        html += "<tr><td>" + Escape(d["display"].get<std::string>()) + "</td><td>" +
                Escape(d["view"].get<std::string>() + " / " + d["object"].get<std::string>()) +
                "</td><td>" + d["state"].get<std::string>() + "</td><td>" +
                (d["live"].get<bool>() ? "live" : "held") + "</td>";
        // The order of these keys must follow the table header from Streams to After close, since
        // cells are matched to columns by position alone.
        for (const char* k : {"streams", "messages", "points", "frames", "setups", "clears",
                              "interrupted", "framesPushed", "commandsPosted", "messagesAfterClose"}) {
            html += "<td>" + d[k].dump() + "</td>";
        }
        html += "</tr>";
    }
    html += "</table></main></body></html>";
    return html;
}

}  // namespace kxgraph
