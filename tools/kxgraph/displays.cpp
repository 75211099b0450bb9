// displays.cpp - the registry of browser displays (see displays.h).
#include "displays.h"

#include "access.h"

#include <sys/random.h>

#include <cstring>
#include <random>

#include "formats/draw_protocol.h"
#include "frame_json.h"
#include "kernel_side.h"
#include "log.h"

namespace kxgraph {

namespace {

constexpr size_t CLOSED_KEPT = 256;

// Gives "web" followed by random letters and digits, so the id has no NUL byte in it. The
// generator is a function static, seeded once per process and used by every later call, so calls
// must not run at the same time; the state's lock sees to that. The modulus leaves out the
// alphabet's closing NUL.
ClientId NewClientId() {
    static std::mt19937_64 random{std::random_device{}()};
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    ClientId c{};
    std::memcpy(c.data(), "web", 3);
    for (size_t i = 3; i < c.size(); ++i) c[i] = uint8_t(alphabet[random() % (sizeof alphabet - 1)]);
    return c;
}


void Queue(GraphState& s, PendingCommand c) {
    s.pending.push_back(c);
    WakeKernelThread(s);
}

}  // namespace

std::shared_ptr<Display> OpenDisplay(GraphState& s, size_t graph) {
    auto d = std::make_shared<Display>();
    // Draws again until no open display has the id, because the id is the key of s.displays and a
    // repeat would replace another page's display.
    do {
        d->client = NewClientId();
        d->id.assign(reinterpret_cast<const char*>(d->client.data()), d->client.size());
    } while (s.displays.count(d->id));
    d->secret = NewSecret();
    d->graph = graph;
    d->view = s.config.graphs[graph].view;
    d->object = s.config.graphs[graph].object;
    d->live = ChartModeOf(s, graph).live;
    d->stream_seen = Clock::now();
    d->frame_json = WaitingFrameJson(s, graph);
    s.displays[d->id] = d;
    Queue(s, {graph, d->client, formats::MBXCMD_ACTIVATE, 0});
    return d;
}

// A stored entry wins. Without one, a graph index beyond the configuration counts as live, and
// that test comes first so that the mode tag is not read out of bounds.
ChartMode ChartModeOf(const GraphState& s, size_t graph) {
    auto it = s.modes.find(graph);
    if (it != s.modes.end()) return it->second;
    ChartMode m;
    m.live = graph >= s.config.graphs.size() || IsNoTag(s.config.graphs[graph].mode_tag);
    return m;
}

// Setting the mode already stored returns early, with no new version and no wake-up. The
// comparison is with a stored entry only, so the first call for a graph stores one even when it
// equals the default. The version counter is shared by all graphs: if graph 0 gets 5, a change of
// graph 1 next gets 6.
void SetChartMode(GraphState& s, size_t graph, bool live) {
    auto it = s.modes.find(graph);
    if (it != s.modes.end() && it->second.live == live) return;
    s.modes[graph] = ChartMode{live, ++s.mode_version};
    for (auto& [id, d] : s.displays) {
        if (d->graph == graph) d->live = live;
    }
    s.changed.notify_all();
}

void QueueCommand(GraphState& s, Display& d, uint32_t command, int32_t parameter) {
    // The mode is recorded here, before the command is posted; any parameter but zero means live.
    if (command == formats::MBXCMD_MODE) SetChartMode(s, d.graph, parameter != 0);
    if (command == formats::MBXCMD_PAN) {
        d.has_pan = true;
        d.pan = parameter;
    }
    if (command == formats::MBXCMD_ZOOM) {
        d.has_zoom = true;
        d.zoom = parameter;
    }
    Queue(s, {d.graph, d.client, command, parameter});
}

void CloseDisplay(GraphState& s, const std::string& id) {
    auto it = s.displays.find(id);
    if (it == s.displays.end()) return;
    // This copy keeps the display alive after its map entry is erased below.
    std::shared_ptr<Display> d = it->second;
    s.reset_clients.insert(d->client);
    // The counters must be taken before closed is set, since CountersOf then answers from
    // d->counters, and before ForgetClient erases the store entries they come from.
    d->counters = CountersOf(s, *d);
    d->closed = true;
    ForgetClient(s.store, d->client);
    s.displays.erase(it);
    s.closed_displays.push_back(d);
    if (s.closed_displays.size() > CLOSED_KEPT) s.closed_displays.erase(s.closed_displays.begin());
    Queue(s, {d->graph, d->client, formats::MBXCMD_RESET, 0});
    s.changed.notify_all();
}

void CloseLostDisplays(GraphState& s) {
    Clock::time_point now = Clock::now();
    auto grace = std::chrono::duration<double>(s.options.stream_grace);
    // The ids are collected first because CloseDisplay erases from the map this loop walks.
    // OpenDisplay sets stream_seen, so a new display has the full grace time to get its first
    // stream.
    std::vector<std::string> lost;
    for (auto& [id, d] : s.displays) {
        if (d->streams == 0 && now - d->stream_seen > grace) lost.push_back(id);
    }
    for (const std::string& id : lost) {
        Log("display %s lost its page: resetting it", id.c_str());
        CloseDisplay(s, id);
    }
}

bool SecretMatches(const Display& d, const std::string& text) {
    if (text.size() != d.secret.size()) return false;
    unsigned char differ = 0;
    for (size_t i = 0; i < text.size(); ++i) differ |= static_cast<unsigned char>(text[i] ^ d.secret[i]);
    return differ == 0;
}

Display* DisplayOfClient(GraphState& s, const ClientId& client) {
    for (auto& [id, d] : s.displays) {
        if (d->client == client) return d.get();
    }
    return nullptr;
}

DisplayCounters CountersOf(const GraphState& s, const Display& d) {
    if (d.closed) return d.counters;
    // A display for which no draw message has been stored yet has no entry and reports default
    // counters.
    auto it = s.store.displays.find(DisplayKey{d.client, d.view, d.object});
    return it == s.store.displays.end() ? DisplayCounters{} : it->second.counters;
}

}  // namespace kxgraph
