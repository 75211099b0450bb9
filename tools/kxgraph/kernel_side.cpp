// kernel_side.cpp - the graphics task's kernel loop (see kernel_side.h).
#include "kernel_side.h"

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <thread>

#include "displays.h"
#include "formats/draw_protocol.h"
#include "frame_json.h"
#include "log.h"
#include "tag_text.h"
#include "tag_value.h"
#include "task_report.h"
#include "table_paths.h"
#include "axis_titles.h"

namespace kxgraph {

namespace {

// Type of the command messages the graphics task posts; the chart server
// takes the fields at their offsets and does not look at the type.
using formats::MSG_GRAPH_COMMAND;
constexpr size_t READ_BUFFER_SIZE = 8192;
constexpr auto TICK = std::chrono::milliseconds(100);
// A reset the mailbox refused is posted again after 100 ms, then after twice
// the wait of the last failed attempt, at most 5 s apart, until it is taken.
constexpr auto RESET_RETRY_FIRST = std::chrono::milliseconds(100);
constexpr auto RESET_RETRY_MAX = std::chrono::seconds(5);
// Resets kept for a retry; beyond them the oldest is given up (and logged).
constexpr size_t FAILED_RESETS_KEPT = 65536;

std::string PlatformVariable(const char* name) {
    char buffer[256] = {};
    if (rt_get_env(name, buffer, sizeof buffer) == nullptr) return {};
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

// False with ERROR naming the cause and the fix when no kernel answers.
bool KernelReachable(std::string& error) {
    char probe[8];
    if (rt_get_env("KXDOMAIN", probe, sizeof probe) != nullptr || rt_errno(-1) != KX_EUNREACHABLE) return true;
    const char* socket = std::getenv("KXKERNEL_SOCKET");
    if (socket == nullptr || *socket == '\0') {
        error = "no kernel to register with: KXKERNEL_SOCKET is not set (start kxgraph through "
                "kxplatform, or set KXKERNEL_SOCKET to the socket of a running kxkernel)";
    } else {
        error = std::string("the kernel at ") + socket + " does not answer (is kxkernel running "
                "on that socket? start the platform with kxplatform)";
    }
    return false;
}

// The task's status tag: 1 while running, 0 once stopped.
void WriteTaskStatus(int16_t id, int status) { kxtools::WriteTaskStatus(id, kxtools::OwnTaskInfo(id), status); }

// Posts one command into the chart server's mailbox. false when the chart
// server is not running or the mailbox refused it; *REFUSED then tells
// whether the mailbox refused it (the chart server runs: worth a retry).
bool PostCommand(GraphState& s, const Name16& view, const Name16& object, const ClientId& client,
                 uint32_t command, int32_t parameter, TagRef configured_mailbox, bool* refused = nullptr) {
    if (refused) *refused = false;
    formats::MailboxCommand message{};
    std::memcpy(message.view_name, view.data(), 16);
    std::memcpy(message.object_name, object.data(), 16);
    std::memcpy(message.client_id, client.data(), 16);
    message.command = command;
    message.parameter = parameter;
    int16_t receiver = s.server_id;
    TagRef mailbox = s.server_mailbox;
    if (receiver < 0) receiver = rt_find_task(s.task_id, s.options.server_task.c_str());
    if (IsNoTag(mailbox)) mailbox = IsNoTag(configured_mailbox) ? s.config.command_mailbox : configured_mailbox;
    if (receiver < 0) {
        Log("command %u for %s/%s not posted: the chart server %s is not running (open displays "
            "are activated when it announces itself)",
            command, NameText(view).c_str(), NameText(object).c_str(), s.options.server_task.c_str());
        s.command_failures++;
        return false;
    }
    MailboxHeader h{};
    h.data = &message;
    h.buffer_size = sizeof message;
    h.data_length = sizeof message;
    h.reply = s.own_mailbox;
    h.type = MSG_GRAPH_COMMAND;
    h.sender = uint16_t(s.task_id);
    if (rt_write_mailbox(s.task_id, receiver, mailbox, &h) != 0) {
        const int err = rt_errno(s.task_id);
        if (LogAllowed()) {
            Log("command %u for %s/%s: posting into mailbox %s failed (kernel error %d)", command,
                NameText(view).c_str(), NameText(object).c_str(), kxtools::FormatTagRef(mailbox).c_str(), err);
        }
        s.command_failures++;
        if (refused) *refused = true;
        return false;
    }
    s.commands_posted++;
    if (s.options.verbose) {
        Log("posted command %u (%d) for %s/%s", command, parameter, NameText(view).c_str(),
            NameText(object).c_str());
    }
    return true;
}

// Posts a reset, or queues it behind the resets that wait for a retry (so
// none overtakes another); a reset the mailbox refuses waits for a retry.
bool PostReset(GraphState& s, const FailedReset& r) {
    bool refused = false;
    if (s.failed_resets.empty() &&
        PostCommand(s, r.view, r.object, r.client, formats::MBXCMD_RESET, 0, r.mailbox, &refused)) {
        return true;
    }
    if (!s.failed_resets.empty() || refused) {
        if (s.failed_resets.empty()) {
            s.reset_backoff = RESET_RETRY_FIRST;
            s.next_reset_retry = Clock::now() + s.reset_backoff;
        }
        if (s.failed_resets.size() >= FAILED_RESETS_KEPT) {
            const FailedReset& oldest = s.failed_resets.front();
            Log("reset of a client of %s/%s given up: %zu resets wait for the chart server's mailbox",
                NameText(oldest.view).c_str(), NameText(oldest.object).c_str(), s.failed_resets.size());
            s.failed_resets.pop_front();
        }
        s.failed_resets.push_back(r);
    }
    return false;
}

// Posts the resets that wait, oldest first, until the mailbox refuses one.
void RetryResets(GraphState& s) {
    if (s.failed_resets.empty() || Clock::now() < s.next_reset_retry) return;
    while (!s.failed_resets.empty()) {
        const FailedReset& r = s.failed_resets.front();
        bool refused = false;
        const bool taken = PostCommand(s, r.view, r.object, r.client, formats::MBXCMD_RESET, 0, r.mailbox, &refused);
        if (!taken && refused) {
            s.reset_backoff = std::min<Clock::duration>(s.reset_backoff * 2, RESET_RETRY_MAX);
            s.next_reset_retry = Clock::now() + s.reset_backoff;
            return;
        }
        // Taken, or the chart server is gone (a new one has no such client).
        if (taken) s.resets_retried++;
        s.failed_resets.pop_front();
    }
    Log("every reset the chart server's mailbox refused is taken now (%llu in all)",
        static_cast<unsigned long long>(s.resets_retried));
}

void PostPending(GraphState& s) {
    std::vector<PendingCommand> todo;
    todo.swap(s.pending);
    for (const PendingCommand& c : todo) {
        if (c.graph >= s.config.graphs.size()) continue;
        const GraphObject& g = s.config.graphs[c.graph];
        if (c.command == formats::MBXCMD_RESET) {
            PostReset(s, {g.view, g.object, c.client, g.mailbox});
            continue;
        }
        if (PostCommand(s, g.view, g.object, c.client, c.command, c.parameter, g.mailbox)) {
            for (auto& [id, d] : s.displays) {
                if (d->client == c.client) d->commands_posted++;
            }
            // What the chart server does with its mode: an activation takes the
            // mode tag's value (when it can be read), a mode command its parameter.
            double mode = 0;
            if (c.command == formats::MBXCMD_ACTIVATE && kxtools::ReadTagNumber(s.task_id, g.mode_tag, mode) == 0) {
                SetChartMode(s, c.graph, mode != 0.0);
            } else if (c.command == formats::MBXCMD_MODE) {
                SetChartMode(s, c.graph, c.parameter != 0);
            }
        }
    }
}

// Reads the X window tags and the band tags of D's chart; true when what D
// shows of them changed. The chart server writes the window tags after the
// end of the points, so they are read again on every tick as well.
bool ReadDisplayTags(GraphState& s, Display& d) {
    GraphObject& g = s.config.graphs[d.graph];
    double lo = 0, hi = 0;
    bool has_x = kxtools::ReadTagNumber(s.task_id, g.xwin_min, lo) == 0 &&
                 kxtools::ReadTagNumber(s.task_id, g.xwin_max, hi) == 0 &&
                 std::isfinite(lo) && std::isfinite(hi);
    bool changed = has_x != d.has_x || (has_x && (lo != d.x_min || hi != d.x_max));
    d.has_x = has_x;
    d.x_min = has_x ? lo : 0.0;
    d.x_max = has_x ? hi : 0.0;
    std::vector<std::pair<double, uint16_t>> bands;
    for (PlotInfo& p : g.chart.plots) {
        for (ColorBand& b : p.bands) {
            double v;
            if (kxtools::ReadTagNumber(s.task_id, b.limit_tag, v) == 0 && std::isfinite(v)) b.limit = v;
            if (kxtools::ReadTagNumber(s.task_id, b.color_tag, v) == 0 && v >= 0 && v <= 65535) b.color = uint16_t(v);
            bands.emplace_back(b.limit, b.color);
        }
    }
    if (bands != d.bands_shown) {
        d.bands_shown = std::move(bands);
        changed = true;
    }
    return changed;
}

void Republish(GraphState& s, Display& d) {
    d.frame_json = FrameJson(s, d);
    d.frame_version++;
    s.changed.notify_all();
}

void PublishFrame(GraphState& s, Display& d, const Frame& f) {
    d.frame = f;
    d.frame_time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
    // A chart that draws once is held after each complete draw.
    const GraphObject& g = s.config.graphs[d.graph];
    if (f.sequence > 0 && !f.cleared && g.has_chart && g.chart.draw_once == 1) SetChartMode(s, d.graph, false);
    ReadDisplayTags(s, d);
    Republish(s, d);
}

void RefreshDisplayTags(GraphState& s) {
    for (auto& [id, d] : s.displays) {
        if (d->frame.sequence > 0 && ReadDisplayTags(s, *d)) Republish(s, *d);
    }
}

void LogDropped(const DrawMessage& m, size_t length, DrawStatus status) {
    if (!LogAllowed()) return;
    if (length < 52) {
        Log("draw message of %zu bytes dropped: %s", length, DrawStatusText(status));
        return;
    }
    Log("draw message of %zu bytes (command %u, %s/%s) dropped: %s", length, m.command,
        NameText(m.key.view).c_str(), NameText(m.key.object).c_str(), DrawStatusText(status));
}

void HandleDraw(GraphState& s, const uint8_t* data, size_t length) {
    s.draw_messages++;
    DrawMessage m;
    DrawStatus status = DecodeDrawMessage(data, length, m);
    if (status != DRAW_OK) {
        s.store.dropped++;
        LogDropped(m, length, status);
        return;
    }
    Display* d = DisplayOfClient(s, m.key.client);
    if (d == nullptr || s.config.graphs[d->graph].view != m.key.view ||
        s.config.graphs[d->graph].object != m.key.object) {
        // A client that is no open display of this chart (a page closed, or a
        // display of an earlier run): reset it once so the chart server stops.
        s.stale_messages++;
        for (auto& closed : s.closed_displays) {
            if (closed->client == m.key.client) closed->messages_after_close++;
        }
        if (d == nullptr && s.reset_clients.insert(m.key.client).second) {
            Log("draw messages for %s/%s to a client that is not an open display: resetting it",
                NameText(m.key.view).c_str(), NameText(m.key.object).c_str());
            PostReset(s, {m.key.view, m.key.object, m.key.client, s.config.command_mailbox});
        }
        return;
    }
    FeedResult r = ApplyDrawMessage(s.store, m);
    if (r.status != DRAW_OK) {
        LogDropped(m, length, r.status);
        return;
    }
    if (r.event == EVENT_FRAME || r.event == EVENT_CLEAR) {
        PublishFrame(s, *d, s.store.displays.at(r.key).complete);
    }
}

// Reads the chart tables again (the chart server that announced itself may
// have started on a new configuration). Open displays, queued commands and
// chart modes follow their graph object by view and object name; a display
// whose graph object is gone is closed (the new chart server never had it).
// A table that cannot be read keeps the tables read before.
void ReloadTables(GraphState& s) {
    CtContents ct;
    ChartServerConfig fresh;
    std::string error;
    if (!ReadCtFile(s.ct_path, ct, error) || !ExtractChartServerConfig(ct, s.ct_path, fresh, error)) {
        Log("%s: the chart tables read before stay in use", error.c_str());
        return;
    }
    std::vector<size_t> moved(s.config.graphs.size(), SIZE_MAX);  // old position -> new, SIZE_MAX: gone
    for (size_t i = 0; i < s.config.graphs.size(); ++i) {
        for (size_t j = 0; j < fresh.graphs.size(); ++j) {
            if (fresh.graphs[j].view == s.config.graphs[i].view && fresh.graphs[j].object == s.config.graphs[i].object) {
                moved[i] = j;
                break;
            }
        }
    }
    std::vector<std::string> gone;
    for (auto& [id, d] : s.displays) {
        if (moved[d->graph] == SIZE_MAX) gone.push_back(id);
        else d->graph = moved[d->graph];
    }
    for (const std::string& id : gone) {
        auto it = s.displays.find(id);
        std::shared_ptr<Display> d = it->second;
        Log("display %s closed: %s/%s is no longer in %s", id.c_str(), NameText(d->view).c_str(),
            NameText(d->object).c_str(), s.ct_path.c_str());
        d->counters = CountersOf(s, *d);
        d->closed = true;
        ForgetClient(s.store, d->client);
        s.displays.erase(it);
        s.closed_displays.push_back(d);
    }
    std::vector<PendingCommand> pending;
    for (PendingCommand c : s.pending) {
        if (c.graph < moved.size() && moved[c.graph] != SIZE_MAX) {
            c.graph = moved[c.graph];
            pending.push_back(c);
        }
    }
    s.pending.swap(pending);
    std::map<size_t, ChartMode> modes;
    for (const auto& [graph, mode] : s.modes) {
        if (graph < moved.size() && moved[graph] != SIZE_MAX) modes[moved[graph]] = mode;
    }
    s.modes.swap(modes);
    s.config = std::move(fresh);
    std::vector<std::string> warnings;
    s.view_axes.clear();
    ReadViewFile(ViewFilePath(s.ct_path), s.config, s.view_axes, warnings);
    for (const std::string& w : warnings) Log("%s", w.c_str());
    s.table_reloads++;
    Log("chart tables read again from %s: %zu graph object(s)", s.ct_path.c_str(), s.config.graphs.size());
    s.changed.notify_all();
}

void HandleAnnounce(GraphState& s, const MailboxHeader& h) {
    bool again = s.announces > 0 || s.server_id >= 0;
    if (again) ReloadTables(s);
    s.announces++;
    s.server_id = int16_t(h.sender);
    s.server_mailbox = h.reply;
    Log("chart server announced itself: task %d, command mailbox %s", s.server_id,
        kxtools::FormatTagRef(h.reply).c_str());
    if (s.displays.empty()) return;
    Log("activating %zu open display(s) %s", s.displays.size(), again ? "again" : "");
    for (auto& [id, d] : s.displays) {
        s.pending.push_back({d->graph, d->client, formats::MBXCMD_ACTIVATE, 0});
        if (d->has_zoom) s.pending.push_back({d->graph, d->client, formats::MBXCMD_ZOOM, d->zoom});
        if (d->has_pan) s.pending.push_back({d->graph, d->client, formats::MBXCMD_PAN, d->pan});
        if (!d->live) s.pending.push_back({d->graph, d->client, formats::MBXCMD_MODE, 0});
    }
}

// Ends the loop after a failed kernel call that means the task must stop.
void StopOnKernelError(GraphState& s, int err) {
    if (err == KX_EUNREACHABLE) s.kernel_lost = true;
    if (err == KX_EUNREACHABLE || err == KX_EUNREGISTERED || err == KX_ESTOP) s.stopping = true;
}

// Drains the mailbox.
void DrainMailbox(GraphState& s, uint8_t* buffer) {
    for (;;) {
        MailboxHeader h{};
        h.data = buffer;
        h.buffer_size = READ_BUFFER_SIZE;
        if (rt_read_mailbox(s.task_id, s.task_id, s.own_mailbox, &h, 0) != 0) {
            int err = rt_errno(s.task_id);
            if (err == KX_ECUT) {
                std::lock_guard<std::mutex> g(s.lock);
                s.other_messages++;
                if (LogAllowed()) Log("a message longer than %zu bytes was dropped", READ_BUFFER_SIZE);
                continue;
            }
            if (err != KX_ENOMSG && LogAllowed()) Log("reading the mailbox failed: kernel error %d", err);
            StopOnKernelError(s, err);
            return;
        }
        size_t length = std::min<size_t>(h.data_length, READ_BUFFER_SIZE);
        std::lock_guard<std::mutex> g(s.lock);
        if (h.type == formats::MSG_DRAW) {
            if (s.record) {
                uint16_t n = uint16_t(length);
                std::fwrite(&n, 2, 1, s.record);
                std::fwrite(buffer, 1, length, s.record);
            }
            HandleDraw(s, buffer, length);
        } else if (h.type == formats::MSG_LINK_ANNOUNCE) {
            HandleAnnounce(s, h);
        } else {
            s.other_messages++;
            if (LogAllowed()) Log("message of type 0x%04X from task %u ignored", h.type, h.sender);
        }
    }
}

// Blocks until the mailbox holds a message or the task's own change flag on
// it is set (WakeKernelThread), a stop is requested or the kernel is lost.
void WaitForWork(GraphState& s) {
    uint32_t index = 0;
    if (rt_change_wait(s.task_id, &s.own_mailbox, 1, &index, nullptr) == 0) return;
    int err = rt_errno(s.task_id);
    if (err == KX_EUNREACHABLE) {
        Log("the kernel is gone");
    } else if (err == KX_ESTOP || err == KX_EUNREGISTERED) {
        Log("stop requested");
    } else {
        // Not a reason to stop: go on, but never spin on it.
        if (LogAllowed()) Log("waiting for the mailbox failed: kernel error %d", err);
        std::this_thread::sleep_for(TICK);
        return;
    }
    StopOnKernelError(s, err);
}

// Wakes the kernel thread every tick while displays are open, so it follows
// their window and band tags and notices pages that went away, and while
// resets wait for a retry.
class Ticker {
public:
    explicit Ticker(GraphState& s) : s_(s), thread_([this] { Run(); }) {}
    ~Ticker() {
        {
            std::lock_guard<std::mutex> g(lock_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> g(lock_);
        while (!wake_.wait_for(g, TICK, [this] { return done_; })) {
            std::lock_guard<std::mutex> sg(s_.lock);
            if (!s_.displays.empty() || !s_.failed_resets.empty()) WakeKernelThread(s_);
        }
    }
    GraphState& s_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

void WriteTaskMessage(GraphState& s, const std::string& text) {
    if (s.task_id >= 0) kxtools::WriteTaskMessage(s.task_id, kxtools::OwnTaskInfo(s.task_id), text);
}

bool StartGraphTask(GraphState& s, std::string& error) {
    if (!KernelReachable(error)) return false;
    std::string app = PlatformVariable("KXAPP");
    std::string domain = PlatformVariable("KXDOMAIN");
    std::string name = PlatformVariable("KXNAME");
    std::string user = PlatformVariable("KXUSER");
    if ((s.options.global_path.empty() || s.options.ct_path.empty()) && (app.empty() || domain.empty())) {
        error = "the platform variables KXAPP and KXDOMAIN are not set, so the chart server's tables "
                "cannot be found (set them in the platform file's [variables], or give --ct and --global)";
        return false;
    }

    std::string global_path = s.options.global_path;
    if (global_path.empty()) global_path = GlobalTablePath(app, domain);
    CtContents global;
    if (!ReadCtFile(global_path, global, error)) {
        error += " (ctbuild writes global.ct from the [global] table of the chart configuration)";
        return false;
    }
    if (!FindGlobalTag(global, formats::GLOBAL_KEY_GRAPH_MAILBOX, s.own_mailbox, error)) {
        error = global_path + ": " + error;
        return false;
    }

    s.ct_path = s.options.ct_path.empty() ? ChartTablePath(app, domain) : s.options.ct_path;
    CtContents ct;
    if (!ReadCtFile(s.ct_path, ct, error)) return false;
    if (!ExtractChartServerConfig(ct, s.ct_path, s.config, error)) return false;
    std::vector<std::string> warnings;
    ReadViewFile(ViewFilePath(s.ct_path), s.config, s.view_axes, warnings);
    for (const std::string& w : warnings) Log("%s", w.c_str());

    const int16_t id = rt_register("GRAPH", "Graphics task", name.c_str(), domain.c_str(), user.c_str());
    {
        std::lock_guard<std::mutex> g(s.lock);  // RequestGraphStop may read it from another thread
        s.task_id = id;
    }
    if (s.task_id < 0) {
        error = "cannot register as GRAPH with the kernel (is kxkernel running and "
                "KXKERNEL_SOCKET set? is another GRAPH running?)";
        return false;
    }
    uint16_t type = 0;
    if (rt_get_tag_types(&s.own_mailbox, 1, &type, nullptr) != 0 || type != KX_MAILBOX) {
        error = global_path + ": key 42 names " + kxtools::FormatTagRef(s.own_mailbox) + ", which is not a mailbox tag";
        rt_exit(s.task_id);
        s.task_id = -1;
        return false;
    }
    if (!s.options.record_path.empty()) {
        s.record = std::fopen(s.options.record_path.c_str(), "ab");
        if (s.record == nullptr) {
            error = s.options.record_path + ": cannot open for recording";
            rt_exit(s.task_id);
            s.task_id = -1;
            return false;
        }
    }
    WriteTaskStatus(s.task_id, 1);
    Log("registered as GRAPH (task %d), mailbox %s, %zu graph object(s) from %s", s.task_id,
        kxtools::FormatTagRef(s.own_mailbox).c_str(), s.config.graphs.size(), s.ct_path.c_str());
    return true;
}

void RunGraphTask(GraphState& s) {
    std::vector<uint8_t> buffer(READ_BUFFER_SIZE);
    Ticker ticker(s);
    Clock::time_point next_tick = Clock::now();
    while (!s.stopping) {
        DrainMailbox(s, buffer.data());
        {
            std::lock_guard<std::mutex> g(s.lock);
            PostPending(s);
            if (Clock::now() >= next_tick) {
                next_tick = Clock::now() + TICK;
                CloseLostDisplays(s);
                RefreshDisplayTags(s);
                PostPending(s);
                RetryResets(s);
            }
        }
        if (s.stopping) break;
        WaitForWork(s);
    }
}

void RequestGraphStop(GraphState& s) {
    s.stopping = true;
    std::lock_guard<std::mutex> g(s.lock);
    WakeKernelThread(s);
    s.changed.notify_all();
}

void WakeKernelThread(GraphState& s) {
    if (s.task_id >= 0) rt_set_change(s.task_id, &s.own_mailbox, 1);
}

void StopGraphTask(GraphState& s) {
    std::lock_guard<std::mutex> g(s.lock);
    std::vector<std::string> ids;
    for (auto& [id, d] : s.displays) ids.push_back(id);
    for (const std::string& id : ids) CloseDisplay(s, id);
    if (s.task_id >= 0) {
        PostPending(s);
        s.next_reset_retry = Clock::now();
        RetryResets(s);
        if (!s.failed_resets.empty()) Log("%zu reset(s) not taken by the chart server's mailbox at the stop", s.failed_resets.size());
        WriteTaskStatus(s.task_id, 0);
        rt_exit(s.task_id);
        s.task_id = -1;
    }
    s.stopping = true;
    s.changed.notify_all();
    if (s.record) {
        std::fclose(s.record);
        s.record = nullptr;
    }
}

}  // namespace kxgraph
