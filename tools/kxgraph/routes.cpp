// routes.cpp - the web viewer's routes, one handler each (see routes.h).
#include "routes.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "formats/draw_protocol.h"
#include "displays.h"
#include "frame_json.h"
#include "log.h"
#include "log_line.h"
#include "status_json.h"

extern const char kWeb_index_html[];
extern const std::size_t kWeb_index_html_size;
extern const char kWeb_viewer_js[];
extern const std::size_t kWeb_viewer_js_size;
extern const char kWeb_viewer_css[];
extern const std::size_t kWeb_viewer_css_size;

namespace kxgraph {

namespace {

using nlohmann::json;
using httplib::Request;
using httplib::Response;
constexpr const char* DISPLAY_ROUTE = "/api/displays/([A-Za-z0-9]{16})";

void Error(Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(json{{"error", message}}.dump(), "application/json");
}

bool ParseBody(const Request& req, Response& res, json& body) {
    body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        Error(res, 400, "the body must be a JSON object");
        return false;
    }
    return true;
}

// The display's secret of a request: the query parameter "secret", else the
// header X-Display-Secret.
std::string SecretOf(const Request& req) {
    if (req.has_param("secret")) return req.get_param_value("secret");
    return req.get_header_value("X-Display-Secret");
}

// The open display of the request's path when the request carries its
// secret; else a 404 (no such display) or 403 answer and null. Under the lock.
std::shared_ptr<Display> FindDisplay(GraphState& s, const Request& req, Response& res) {
    auto it = s.displays.find(req.matches[1].str());
    if (it == s.displays.end()) {
        Error(res, 404, "no open display " + req.matches[1].str());
        return nullptr;
    }
    if (!SecretMatches(*it->second, SecretOf(req))) {
        Error(res, 403, "display " + req.matches[1].str() +
                            ": its secret is missing or wrong (only the page that opened it may use it)");
        return nullptr;
    }
    return it->second;
}

// The percent field of BODY times the divisor, or a 400 answer.
bool PercentParameter(const GraphState& s, const json& body, Response& res, int32_t& out) {
    auto it = body.find("percent");
    if (it == body.end() || !it->is_number()) {
        Error(res, 400, "\"percent\" must be a number");
        return false;
    }
    double p = it->get<double>();
    if (!std::isfinite(p) || p < 0.0 || p > 100.0) {
        Error(res, 400, "\"percent\" must lie between 0 and 100");
        return false;
    }
    double v = std::round(p * s.options.divisor);
    if (v > std::numeric_limits<int32_t>::max()) {
        Error(res, 400, "\"percent\" times the divisor is out of range");
        return false;
    }
    out = int32_t(v);
    return true;
}

// The host part of a Host header or of an origin's authority.
std::string HostName(std::string authority) {
    if (!authority.empty() && authority[0] == '[') return authority.substr(0, authority.find(']') + 1);
    return authority.substr(0, authority.rfind(':') == std::string::npos ? authority.size() : authority.rfind(':'));
}

// TEXT for a log line: at most 120 characters, each outside printable ASCII as '?'.
std::string Printable(const std::string& text) {
    std::string out = text.substr(0, 120);
    for (char& c : out) {
        if (c < 0x20 || c > 0x7E) c = '?';
    }
    return out;
}

// The operator token of a request: the header X-Operator-Token, else the
// query parameter token.
std::string TokenOf(const Request& req) {
    if (req.has_header("X-Operator-Token")) return req.get_header_value("X-Operator-Token");
    return req.has_param("token") ? req.get_param_value("token") : std::string();
}

// On a viewer that is not on loopback, what a watcher sees needs the token
// (a display's own routes need its secret, and only the token opens one).
bool NeedsTokenToWatch(const GraphState& s, const Request& req) {
    if (s.access.loopback) return false;
    return req.path == "/api/charts" || req.path == "/api/status" || req.path == "/status" ||
           req.path == "/api/displays";
}

// Before every route: a viewer on the loopback address answers only requests
// addressed to it by a loopback name (no DNS rebinding), and takes commands
// only from its own pages (no cross-site requests from other pages); on
// another address the chart list, the status and opening need the token.
httplib::Server::HandlerResponse GuardRequest(GraphState& s, const Request& req, Response& res) {
    const std::string host = req.get_header_value("Host");
    if (IsLoopbackName(s.options.bind) && !IsLoopbackName(HostName(host))) {
        Error(res, 403, "requests must address the viewer as 127.0.0.1 or localhost");
        return httplib::Server::HandlerResponse::Handled;
    }
    const std::string origin = req.get_header_value("Origin");
    const char* scheme = s.options.tls_cert.empty() ? "http://" : "https://";
    if (req.method != "GET" && !origin.empty() && origin != scheme + host) {
        Error(res, 403, "cross-origin request refused");
        return httplib::Server::HandlerResponse::Handled;
    }
    if (NeedsTokenToWatch(s, req) && !TokenMatches(s.access, TokenOf(req))) {
        Error(res, 401, "this viewer needs the operator token (kxgraph printed the path of its file at its start)");
        return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

// GET /, /viewer.js, /viewer.css: the page, compiled into the program.
void HandleAsset(const char* data, size_t size, const char* type, Response& res) {
    res.set_content(data, size, type);
    res.set_header("Cache-Control", "no-cache");
}

// GET /api/charts: the graph objects of the configuration.
void HandleCharts(GraphState& s, const Request&, Response& res) {
    std::lock_guard<std::mutex> g(s.lock);  // the tables are read again when the chart server comes back
    res.set_content(ChartsJson(s), "application/json");
}

// GET /api/status: counters of the task and of every display.
void HandleStatus(GraphState& s, const Request&, Response& res) {
    std::lock_guard<std::mutex> g(s.lock);
    res.set_content(StatusJson(s).dump(), "application/json");
}

// GET /status: the same as an HTML page.
void HandleStatusPage(GraphState& s, const Request&, Response& res) {
    json st;
    {
        std::lock_guard<std::mutex> g(s.lock);
        st = StatusJson(s);
    }
    res.set_content(StatusPage(st), "text/html; charset=utf-8");
}

// POST /api/displays {"chart":N}: opens a display of chart N (201). The
// answer's secret is required by every route of the display.
void HandleOpenDisplay(GraphState& s, const Request& req, Response& res) {
    json body;
    if (!ParseBody(req, res, body)) return;
    auto it = body.find("chart");
    if (it == body.end() || !it->is_number_unsigned()) {
        Error(res, 400, "\"chart\" must be the number of a chart");
        return;
    }
    uint64_t chart = it->get<uint64_t>();
    std::string token = TokenOf(req);
    auto given = body.find("token");
    if (given != body.end() && given->is_string()) token = given->get<std::string>();
    if (!token.empty() && !TokenMatches(s.access, token)) {
        Error(res, 403, "wrong operator token");
        return;
    }
    std::lock_guard<std::mutex> g(s.lock);
    if (chart >= s.config.graphs.size()) {
        Error(res, 404, "no chart " + std::to_string(chart));
        return;
    }
    if (s.displays.size() >= MAX_OPEN_DISPLAYS) {
        Error(res, 503, "too many open displays (" + std::to_string(MAX_OPEN_DISPLAYS) + ")");
        return;
    }
    auto d = OpenDisplay(s, size_t(chart));
    d->operate = !token.empty() && !s.access.read_only;
    res.status = 201;
    const ChartMode mode = ChartModeOf(s, d->graph);
    res.set_content(json{{"display", d->id},
                         {"secret", d->secret},
                         {"operate", d->operate},
                         {"chart", chart},
                         {"divisor", s.options.divisor},
                         {"mode", {{"live", mode.live}, {"version", mode.version}}}}
                        .dump(),
                    "application/json");
}

// GET /api/displays/ID/events: the display's frames as server-sent events
// ("frame" with the frame JSON, "closed" when the display or kxgraph ends,
// a comment every second to keep the stream alive).
void HandleEvents(GraphState& s, const Request& req, Response& res) {
    std::shared_ptr<Display> d;
    {
        std::lock_guard<std::mutex> g(s.lock);
        d = FindDisplay(s, req, res);
        if (!d) return;
        size_t open = 0;
        for (const auto& [id, other] : s.displays) open += size_t(other->streams);
        if (size_t(d->streams) >= MAX_STREAMS_PER_DISPLAY || open >= MAX_STREAMS) {
            Error(res, 503, size_t(d->streams) >= MAX_STREAMS_PER_DISPLAY
                                ? "display " + d->id + " has " + std::to_string(MAX_STREAMS_PER_DISPLAY) + " event streams open"
                                : "the viewer has " + std::to_string(MAX_STREAMS) + " event streams open");
            return;
        }
        d->streams++;
        d->stream_seen = Clock::now();
    }
    auto sent = std::make_shared<uint64_t>(std::numeric_limits<uint64_t>::max());
    auto mode_sent = std::make_shared<uint64_t>(0);
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [&s, d, sent, mode_sent](size_t, httplib::DataSink& sink) {
            std::string chunk;
            {
                std::unique_lock<std::mutex> g(s.lock);
                s.changed.wait_for(g, std::chrono::seconds(1), [&] {
                    return s.stopping || d->closed || d->frame_version != *sent ||
                           ChartModeOf(s, d->graph).version != *mode_sent;
                });
                if (s.stopping || d->closed) {
                    chunk = "event: closed\ndata: {}\n\n";
                    sink.write(chunk.data(), chunk.size());
                    sink.done();
                    return true;
                }
                // A change of the chart's mode made elsewhere (another display,
                // the chart's draw-once hold) comes as a "state" event.
                const ChartMode mode = ChartModeOf(s, d->graph);
                if (mode.version != *mode_sent) {
                    *mode_sent = mode.version;
                    chunk = "event: state\ndata: {\"mode\":" + ModeJson(mode) + "}\n\n";
                }
                if (d->frame_version != *sent) {
                    *sent = d->frame_version;
                    chunk += "event: frame\ndata: " + d->frame_json + "\n\n";
                    if (d->frame_version > 0) d->frames_pushed++;
                } else if (chunk.empty()) {
                    chunk = ": alive\n\n";
                }
                d->stream_seen = Clock::now();
            }
            return sink.write(chunk.data(), chunk.size());
        },
        [&s, d](bool) {
            std::lock_guard<std::mutex> g(s.lock);
            d->streams--;
            d->stream_seen = Clock::now();
        });
}

// GET /api/displays/ID/frame: the last frame (or the waiting answer).
void HandleFrame(GraphState& s, const Request& req, Response& res) {
    std::lock_guard<std::mutex> g(s.lock);
    if (auto d = FindDisplay(s, req, res)) res.set_content(d->frame_json, "application/json");
}

// GET /api/displays/ID/frame.csv: the displayed frame as a CSV download.
void HandleFrameCsv(GraphState& s, const Request& req, Response& res) {
    std::lock_guard<std::mutex> g(s.lock);
    auto d = FindDisplay(s, req, res);
    if (!d) return;
    res.set_header("Content-Disposition", "attachment; filename=\"" + CsvFileName(s, d->graph) + "\"");
    res.set_content(FrameCsv(s, *d), "text/csv; charset=utf-8");
}

// POST /api/displays/ID/mode {"live":B}, .../pan and .../zoom {"percent":P}:
// queues the command; answers the command code and parameter posted.
void HandleCommand(GraphState& s, const Request& req, Response& res) {
    json body;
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
        command = formats::MBXCMD_MODE;
        parameter = it->get<bool>() ? 1 : 0;
    } else {
        command = what == "pan" ? formats::MBXCMD_PAN : formats::MBXCMD_ZOOM;
        if (!PercentParameter(s, body, res, parameter)) return;
    }
    std::lock_guard<std::mutex> g(s.lock);
    auto d = FindDisplay(s, req, res);
    if (!d) return;
    const std::string chart = NameText(d->view) + "/" + NameText(d->object);
    if (!d->operate) {
        if (LogAllowed()) {
            Log("operator command refused: display %s, chart %s, action %s, from %s:%d at %s: %s", d->id.c_str(),
                chart.c_str(), what.c_str(), req.remote_addr.c_str(), req.remote_port, kxtools::IsoTimestampUtc().c_str(),
                s.access.read_only ? "the viewer is read-only" : "opened without the operator token");
        }
        Error(res, 403, s.access.read_only ? "this viewer is read-only"
                                           : "operating needs a display opened with the operator token");
        return;
    }
    // The audit line of every operator command.
    Log("operator command: display %s, client %s, chart %s, action %s %d, from %s:%d at %s", d->id.c_str(),
        Printable(req.get_header_value("User-Agent")).c_str(), chart.c_str(), what.c_str(), parameter,
        req.remote_addr.c_str(), req.remote_port, kxtools::IsoTimestampUtc().c_str());
    QueueCommand(s, *d, command, parameter);
    const ChartMode mode = ChartModeOf(s, d->graph);
    res.set_content(json{{"command", command},
                         {"parameter", parameter},
                         {"mode", {{"live", mode.live}, {"version", mode.version}}}}
                        .dump(),
                    "application/json");
}

// POST /api/displays/ID/close: resets and closes the display (204).
void HandleClose(GraphState& s, const Request& req, Response& res) {
    std::lock_guard<std::mutex> g(s.lock);
    if (!FindDisplay(s, req, res)) return;
    CloseDisplay(s, req.matches[1].str());
    res.status = 204;
}

// Any answer >= 400 without a body gets a JSON error.
void HandleError(const Request&, Response& res) {
    if (!res.body.empty()) return;
    const char* text = res.status == 404   ? "not found"
                       : res.status == 413 ? "request body too large"
                       : res.status == 400 ? "bad request"
                                           : "request refused";
    res.set_content(json{{"error", text}}.dump(), "application/json");
}

}  // namespace

GateLimits ViewerGateLimits() {
    GateLimits l;
    l.body_bytes = MAX_REQUEST_BODY;
    l.workers = HTTP_THREADS;
    return l;
}

void SetUpViewer(httplib::Server& server, GraphState& s) {
    server.set_payload_max_length(MAX_REQUEST_BODY);
    server.set_pre_routing_handler([&s](const Request& req, Response& res) { return GuardRequest(s, req, res); });
    auto asset = [&server](const char* path, const char* data, size_t size, const char* type) {
        server.Get(path, [data, size, type](const Request&, Response& res) { HandleAsset(data, size, type, res); });
    };
    asset("/", kWeb_index_html, kWeb_index_html_size, "text/html; charset=utf-8");
    asset("/viewer.js", kWeb_viewer_js, kWeb_viewer_js_size, "text/javascript; charset=utf-8");
    asset("/viewer.css", kWeb_viewer_css, kWeb_viewer_css_size, "text/css; charset=utf-8");
    server.Get("/favicon.ico", [](const Request&, Response& res) { res.status = 204; });

    auto route = [&s](void (*handler)(GraphState&, const Request&, Response&)) {
        return [&s, handler](const Request& req, Response& res) { handler(s, req, res); };
    };
    const std::string display = DISPLAY_ROUTE;
    server.Get("/api/charts", route(HandleCharts));
    server.Get("/api/status", route(HandleStatus));
    server.Get("/status", route(HandleStatusPage));
    server.Post("/api/displays", route(HandleOpenDisplay));
    server.Get(display + "/events", route(HandleEvents));
    server.Get(display + "/frame", route(HandleFrame));
    server.Get(display + "/frame.csv", route(HandleFrameCsv));
    server.Post(display + "/(mode|pan|zoom)", route(HandleCommand));
    server.Post(display + "/close", route(HandleClose));
    server.set_error_handler(HandleError);
}

}  // namespace kxgraph
