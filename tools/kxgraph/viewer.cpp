// viewer.cpp - the web viewer's routes (see viewer.h).
#include "viewer.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "commands/mailbox_commands.h"

// Serves the viewer over HTTP: fixed page assets, JSON lists, an event stream for each browser
// connection and the operator's commands, all installed by SetUpViewer. A request first passes the
// check of its Host and Origin headers, then its handler finds the display named in the path and
// works on the shared GraphState under its lock. Helpers that fail fill in the error answer
// themselves, so the handler just returns. An event stream sleeps on the state's condition
// variable and sends the display's frame when its version has changed.
extern const char kWeb_index_html[];
// The size is passed separately because sizeof cannot be applied to an array declared without a
// length.
extern const std::size_t kWeb_index_html_size;
extern const char kWeb_viewer_js[];
extern const std::size_t kWeb_viewer_js_size;
extern const char kWeb_viewer_css[];
extern const std::size_t kWeb_viewer_css_size;

namespace kxgraph {

namespace {

using nlohmann::json;
// The id is capture group 1, so a group that a route appends, such as the action of a command, is
// group 2. An id of another length or with other characters matches no route and never reaches
// FindDisplay.
constexpr const char* DISPLAY_ROUTE = "/api/displays/([A-Za-z0-9]{16})";

// The body set here also keeps the error handler at the end of SetUpViewer from putting its
// general text in place of the message.
void Error(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(json{{"error", message}}.dump(), "application/json");
}

// Parsing runs without exceptions, so bad or empty text yields a discarded value instead of a
// throw. An array or a bare number is valid JSON but is refused too, because the handlers look
// fields up by key.
bool ParseBody(const httplib::Request& req, httplib::Response& res, json& body) {
    body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        Error(res, 400, "the body must be a JSON object");
        return false;
    }
    return true;
}

// The id is the index in config.graphs, which POST /api/displays takes back as its chart number.
std::string ChartsJson(const GraphState& s) {
    json list = json::array();
    for (size_t i = 0; i < s.config.graphs.size(); ++i) {
        const GraphObject& g = s.config.graphs[i];
        json plots = json::array();
        for (const PlotInfo& p : g.chart.plots) plots.push_back(p.name);
        // A graph without a chart gets an empty name. A division value that is not finite becomes
        // 0, as JSON has no way to write it.
        list.push_back({{"id", i},
                        {"view", NameText(g.view)},
                        {"object", NameText(g.object)},
                        {"name", g.has_chart ? g.chart.name : std::string()},
                        {"divisions", std::isfinite(g.division_value) ? std::floor(g.division_value) : 0.0},
                        {"plots", plots}});
    }
    return list.dump();
}

json DisplayStatus(const GraphState& s, const Display& d) {
    DisplayCounters c = CountersOf(s, d);
    // The index is used unchecked, so config.graphs must keep an entry for every display still
    // reported, closed ones included.
    const GraphObject& g = s.config.graphs[d.graph];
    return {{"display", d.id},
            {"chart", d.graph},
            {"view", NameText(g.view)},
            {"object", NameText(g.object)},
            {"state", d.closed ? "closed" : "open"},
            {"live", d.live},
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

// Reads counters that other threads change, so the caller holds the state's lock for the whole
// call.
json StatusJson(const GraphState& s) {
    json displays = json::array();
    for (const auto& [id, d] : s.displays) displays.push_back(DisplayStatus(s, *d));
    for (const auto& d : s.closed_displays) displays.push_back(DisplayStatus(s, *d));
    return {{"task", s.task_id},
            {"chartServer", s.server_id},
            {"announces", s.announces},
            {"drawMessages", s.draw_messages},
            {"dropped", s.store.dropped},
            {"staleMessages", s.stale_messages},
            {"otherMessages", s.other_messages},
            {"commandsPosted", s.commands_posted},
            {"commandFailures", s.command_failures},
            {"displays", displays}};
}

// Works on one character at a time, so entities it has added are not escaped a second time.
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

// Takes the finished JSON instead of the state, so it needs no lock. Each key read here must exist
// in StatusJson's result, because operator[] on a const object does not allow a missing one.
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
        html += "<tr><td>" + Escape(d["display"].get<std::string>()) + "</td><td>" +
                Escape(d["view"].get<std::string>() + " / " + d["object"].get<std::string>()) +
                "</td><td>" + d["state"].get<std::string>() + "</td><td>" +
                (d["live"].get<bool>() ? "live" : "held") + "</td>";
        // The cells follow the header's columns by position, from Streams to After close; a new
        // counter needs its place in both lists.
        for (const char* k : {"streams", "messages", "points", "frames", "setups", "clears",
                              "interrupted", "framesPushed", "commandsPosted", "messagesAfterClose"}) {
            html += "<td>" + d[k].dump() + "</td>";
        }
        html += "</tr>";
    }
    html += "</table></main></body></html>";
    return html;
}

// A display of the request's path, or a 404 answer.
std::shared_ptr<Display> FindDisplay(GraphState& s, const httplib::Request& req, httplib::Response& res) {
    // Called under the state's lock. Only s.displays is searched, so a display kept in
    // closed_displays gets the 404 as well.
    auto it = s.displays.find(req.matches[1].str());
    if (it == s.displays.end()) {
        Error(res, 404, "no open display " + req.matches[1].str());
        return nullptr;
    }
    // The shared pointer keeps the display alive after the lock is released, which the event
    // stream relies on.
    return it->second;
}

// The percent field of BODY times the divisor, or a 400 answer.
bool PercentParameter(const GraphState& s, const json& body, httplib::Response& res, int32_t& out) {
    auto it = body.find("percent");
    if (it == body.end() || !it->is_number()) {
        Error(res, 400, "\"percent\" must be a number");
        return false;
    }
    double p = it->get<double>();
    // NaN would pass both comparisons, hence the separate test for a finite number.
    if (!std::isfinite(p) || p < 0.0 || p > 100.0) {
        Error(res, 400, "\"percent\" must lie between 0 and 100");
        return false;
    }
    // With a divisor of 100, 12.5 percent becomes 1250 and 0.126 percent becomes 13.
    double v = std::round(p * s.options.divisor);
    // Checked before the conversion, because converting a double that does not fit an int32_t is
    // undefined. At 100 percent a divisor of 21474836 still fits and 21474837 does not.
    if (v > std::numeric_limits<int32_t>::max()) {
        Error(res, 400, "\"percent\" times the divisor is out of range");
        return false;
    }
    out = int32_t(v);
    return true;
}

// Compares exact text. Both spellings of the IPv6 address are needed: HostName keeps the brackets
// of a Host header, while a bind address may be written without them.
bool IsLoopbackName(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

// The host part of a Host header or of an origin's authority.
std::string HostName(std::string authority) {
    // An IPv6 address has colons of its own, so it is cut after the bracket: [::1]:8080 gives
    // [::1]. Without a closing bracket, npos + 1 wraps to 0 and the result is empty, which is no
    // loopback name.
    if (!authority.empty() && authority[0] == '[') return authority.substr(0, authority.find(']') + 1);
    // Cuts at the last colon, so localhost:8080 gives localhost; a name without a port is returned
    // whole.
    return authority.substr(0, authority.rfind(':') == std::string::npos ? authority.size() : authority.rfind(':'));
}

}  // namespace

// The handlers keep a reference to the state, so it must outlive the server.
void SetUpViewer(httplib::Server& server, GraphState& s) {
    // A longer body is answered with 413, which the error handler below gives its JSON text.
    server.set_payload_max_length(MAX_REQUEST_BODY);
    // A viewer on the loopback address answers only requests addressed to it
    // by a loopback name (no DNS rebinding), and takes commands only from its
    // own pages (no cross-site requests from other pages in the browser).
    server.set_pre_routing_handler([&s](const httplib::Request& req, httplib::Response& res) {
        const std::string host = req.get_header_value("Host");
        if (IsLoopbackName(s.options.bind) && !IsLoopbackName(HostName(host))) {
            Error(res, 403, "requests must address the viewer as 127.0.0.1 or localhost");
            return httplib::Server::HandlerResponse::Handled;
        }
        const std::string origin = req.get_header_value("Origin");
        if (req.method != "GET" && !origin.empty() && origin != "http://" + host) {
            Error(res, 403, "cross-origin request refused");
            return httplib::Server::HandlerResponse::Handled;
        }
        // Unhandled lets the routing go on to the handlers below; Handled above ends the request
        // with the answer already set.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    auto asset = [&server](const char* path, const char* data, size_t size, const char* type) {
        // Only the pointer is captured, so the data must live as long as the server, as the global
        // arrays do.
        server.Get(path, [data, size, type](const httplib::Request&, httplib::Response& res) {
            res.set_content(data, size, type);
            // no-cache lets a browser store the file but makes it ask again before using it, so a
            // rebuilt program does not run with an old script.
            res.set_header("Cache-Control", "no-cache");
        });
    };
    asset("/", kWeb_index_html, kWeb_index_html_size, "text/html; charset=utf-8");
    asset("/viewer.js", kWeb_viewer_js, kWeb_viewer_js_size, "text/javascript; charset=utf-8");
    asset("/viewer.css", kWeb_viewer_css, kWeb_viewer_css_size, "text/css; charset=utf-8");

    // Browsers ask for this icon on their own; an empty 204 spares them a 404.
    server.Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

    server.Get("/api/charts", [&s](const httplib::Request&, httplib::Response& res) {
        res.set_content(ChartsJson(s), "application/json");
    });

    server.Get("/api/status", [&s](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> g(s.lock);
        res.set_content(StatusJson(s).dump(), "application/json");
    });
    server.Get("/status", [&s](const httplib::Request&, httplib::Response& res) {
        // The counters are copied under the lock and the HTML is built after its release, so
        // rendering does not hold up other users of the state.
        json st;
        {
            std::lock_guard<std::mutex> g(s.lock);
            st = StatusJson(s);
        }
        res.set_content(StatusPage(st), "text/html; charset=utf-8");
    });

    server.Post("/api/displays", [&s](const httplib::Request& req, httplib::Response& res) {
        json body;
        if (!ParseBody(req, res, body)) return;
        auto it = body.find("chart");
        // Refuses -1, 1.5 and the string "1"; a non-negative JSON integer is parsed as unsigned
        // and passes.
        if (it == body.end() || !it->is_number_unsigned()) {
            Error(res, 400, "\"chart\" must be the number of a chart");
            return;
        }
        uint64_t chart = it->get<uint64_t>();
        if (chart >= s.config.graphs.size()) {
            Error(res, 404, "no chart " + std::to_string(chart));
            return;
        }
        // Held from the count to the opening, so two requests cannot both take the last free
        // place.
        std::lock_guard<std::mutex> g(s.lock);
        if (s.displays.size() >= MAX_OPEN_DISPLAYS) {
            Error(res, 503, "too many open displays (" + std::to_string(MAX_OPEN_DISPLAYS) + ")");
            return;
        }
        auto d = OpenDisplay(s, size_t(chart));
        res.status = 201;
        res.set_content(json{{"display", d->id}, {"chart", chart}, {"divisor", s.options.divisor}}.dump(),
                        "application/json");
    });

    server.Get(std::string(DISPLAY_ROUTE) + "/events",
               [&s](const httplib::Request& req, httplib::Response& res) {
        std::shared_ptr<Display> d;
        {
            std::lock_guard<std::mutex> g(s.lock);
            d = FindDisplay(s, req, res);
            if (!d) return;
            // Paired with the decrement in the release callback below; a return between here and
            // the provider's installation would leave the count too high.
            d->streams++;
            d->stream_seen = Clock::now();
        }
        // The highest value stands for nothing sent yet, so the first pass sends the current frame
        // at once, even at version 0. It is shared because the provider runs many times and must
        // remember it between calls.
        auto sent = std::make_shared<uint64_t>(std::numeric_limits<uint64_t>::max());
        res.set_header("Cache-Control", "no-cache");
        // Asks a proxy such as nginx to pass events on at once instead of collecting them.
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider(
            "text/event-stream",
            [&s, d, sent](size_t, httplib::DataSink& sink) {
                std::string chunk;
                {
                    std::unique_lock<std::mutex> g(s.lock);
                    // The wait gives up the lock while it sleeps, so handlers and other streams
                    // can run. It ends on a change or after one second, and the code below finds
                    // out which by testing again.
                    s.changed.wait_for(g, std::chrono::seconds(1), [&] {
                        return s.stopping || d->closed || d->frame_version != *sent;
                    });
                    // Tested before the frame, so a closed display ends its stream even when a
                    // newer frame is waiting.
                    if (s.stopping || d->closed) {
                        chunk = "event: closed\ndata: {}\n\n";
                        sink.write(chunk.data(), chunk.size());
                        sink.done();
                        return true;
                    }
                    if (d->frame_version != *sent) {
                        *sent = d->frame_version;
                        // The blank line ends the event, so frame_json must hold no line break of
                        // its own.
                        chunk = "event: frame\ndata: " + d->frame_json + "\n\n";
                        // Version 0 is sent like any other but does not count as a pushed frame.
                        if (d->frame_version > 0) d->frames_pushed++;
                    } else {
                        // A line that starts with a colon is a comment in an event stream and
                        // raises no event in the browser. Writing it regularly also lets a
                        // vanished client be noticed on a quiet display.
                        chunk = ": alive\n\n";
                    }
                    d->stream_seen = Clock::now();
                }
                // Written after the lock is released, so a slow client does not block the state. A
                // false result ends the stream.
                return sink.write(chunk.data(), chunk.size());
            },
            [&s, d](bool) {
                // Runs once the response is over, whether it ended normally or the client went
                // away, and so balances the count taken at the start.
                std::lock_guard<std::mutex> g(s.lock);
                d->streams--;
                d->stream_seen = Clock::now();
            });
    });

    server.Get(std::string(DISPLAY_ROUTE) + "/frame", [&s](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> g(s.lock);
        if (auto d = FindDisplay(s, req, res)) res.set_content(d->frame_json, "application/json");
    });

    server.Get(std::string(DISPLAY_ROUTE) + "/frame.csv",
               [&s](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> g(s.lock);
        auto d = FindDisplay(s, req, res);
        if (!d) return;
        const GraphObject& graph = s.config.graphs[d->graph];
        std::string name = NameText(graph.view) + "-" + NameText(graph.object);
        for (char& c : name) {
            // Quotes, line breaks and path separators would upset the header or the file name, so
            // they become underscores: view "Pump 1" and object "Trend" give Pump_1-Trend.csv.
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
        }
        res.set_header("Content-Disposition", "attachment; filename=\"" + name + ".csv\"");
        res.set_content(FrameCsv(s, *d), "text/csv; charset=utf-8");
    });

    server.Post(std::string(DISPLAY_ROUTE) + "/(mode|pan|zoom)",
                [&s](const httplib::Request& req, httplib::Response& res) {
        json body;
        // The body is checked before the display, so a bad body sent to an unknown display gets
        // 400, not 404.
        if (!ParseBody(req, res, body)) return;
        std::string what = req.matches[2].str();
        uint32_t command = 0;
        int32_t parameter = 0;
        if (what == "mode") {
            auto it = body.find("live");
            if (it == body.end() || !it->is_boolean()) {
                Error(res, 400, "\"live\" must be true or false");
                return;
            }
            command = duoplot::MBXCMD_MODE;
            parameter = it->get<bool>() ? 1 : 0;
        } else {
            // The route admits only mode, pan and zoom, so whatever is not pan here is zoom.
            command = what == "pan" ? duoplot::MBXCMD_PAN : duoplot::MBXCMD_ZOOM;
            if (!PercentParameter(s, body, res, parameter)) return;
        }
        std::lock_guard<std::mutex> g(s.lock);
        auto d = FindDisplay(s, req, res);
        if (!d) return;
        QueueCommand(s, *d, command, parameter);
        // Echoes the scaled value: 50 percent with a divisor of 100 is answered as 5000.
        res.set_content(json{{"command", command}, {"parameter", parameter}}.dump(), "application/json");
    });

    server.Post(std::string(DISPLAY_ROUTE) + "/close", [&s](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> g(s.lock);
        // The pointer is needed only as a test. The lock stays held until CloseDisplay, so no
        // other request can close the display in between.
        if (!FindDisplay(s, req, res)) return;
        CloseDisplay(s, req.matches[1].str());
        res.status = 204;
    });

    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // Answers that already carry a message are left alone; this fills in those the server
        // library makes itself, such as for an unknown path or an oversized body.
        if (res.body.empty()) {
            const char* text = res.status == 404   ? "not found"
                               : res.status == 413 ? "request body too large"
                               : res.status == 400 ? "bad request"
                                                   : "request refused";
            res.set_content(json{{"error", text}}.dump(), "application/json");
        }
    });
}

}  // namespace kxgraph
