// bridge.cpp - the task loop of kxmqtt.
#include "bridge.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_map>

#include "edge_node.h"
#include "event_log.h"
#include "json_topics.h"
#include "mqtt_transport.h"
#include "sparkplug_codec.h"
#include "sparkplug_host.h"
#include "sparkplug_topic.h"
#include "tag_output.h"
#include "tag_value.h"
#include "tag_window.h"
#include "task_report.h"

namespace kxmqtt {

namespace {

// Milliseconds on a clock that never jumps back. Waits, deadlines and log pauses use it; its zero
// point is arbitrary, so the values must not go into a message.
int64_t SteadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Milliseconds since the Unix epoch, for the timestamps inside payloads. A clock adjustment can
// move it in either direction, so no deadline may be built on it.
uint64_t WallMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Packs type and index into one map key, type in the upper 16 bits: type 2, index 5 gives 2 *
// 65536 + 5 = 131077. Tags of different types with the same index stay apart.
uint32_t Key(TagRef t) { return static_cast<uint32_t>(t.type) << 16 | t.index; }

// The number a tag holds after UPDATE is written.
double Stored(const TagUpdate& u) {
    kxtools::TagValue v;
    if (u.is_text) {
        v.type = KX_MESSAGE;
        // Messages and KX_FLOAT return the number unchanged, and so does a number the tag's type
        // cannot take. Other types go through the tag's type and back, so the caller sees the
        // value after that conversion.
        v.text = CutText(u.text, KX_MESSAGE_CAPACITY);
    } else if (u.tag.type == KX_MESSAGE || u.tag.type == KX_FLOAT ||
               kxtools::TagValueFromDouble(u.tag.type, u.number, v) != 0) {
        return u.number;
    }
    // Preset because the result of the next call is not checked: if it leaves the variable alone,
    // the original number is returned.
    double back = u.number;
    kxtools::TagValueToDouble(v, back);
    return back;
}

// State of one running task. The links and the watcher thread only push events into the queue; the
// loop thread in Run takes them out and alone changes nodes, windows, edges and output, which is
// why these need no lock. The exceptions are the will counters, which are atomic. Edges, windows
// and links refer to each other by vector index, so their order must stay fixed after Setup.
struct Bridge {
    // Held by reference: the configuration must outlive the bridge.
    const MqttConfig& config;
    int16_t id;
    TaskInfo info;

    EventQueue queue;
    std::vector<std::unique_ptr<MqttLink>> links;
    int host_link = -1;                 // index in links, -1 without host session
    // Grows in step with links; both get one entry per session, so a link number is valid in
    // either.
    std::vector<int> edge_of_link;      // link -> edge index, -1 for the host link
    std::vector<NodeState> nodes;
    std::vector<JsonMapState> json;
    std::vector<Window> windows;
    std::vector<EdgeNode> edges;
    // Steady time of the oldest change not yet sent. Later changes leave it alone, otherwise a
    // busy tag could postpone its own message forever.
    std::vector<int64_t> dirty_since;  // per edge, -1 when nothing waits
    // A plain array, since atomics cannot be moved and the will makers keep pointers to single
    // elements. Setup enforces its size as the limit on edge nodes.
    std::atomic<uint64_t> next_bd_seq[64];

    // The kernel reports a change as an index into this list, so it must not be altered once the
    // watcher runs.
    std::vector<TagRef> watched;       // the kernel watcher's tags
    std::unordered_map<uint32_t, std::vector<int>> window_of_tag;
    // Each entry is an edge index and a metric index within that edge; one tag may be published by
    // several edges.
    std::unordered_map<uint32_t, std::vector<std::pair<int, size_t>>> edge_of_tag;

    TagOutput out;
    SpPayload payload_scratch;         // reused from message to message
    HostOutput output_scratch;
    // Filled by Take and emptied by FlushKernel, which copies the values into the metrics.
    std::vector<TagUpdate> batch;      // this batch's updates of published tags
    MqttCounters counters, counters_shown;
    EventLog log;
    bool state_published = false;
    // -1 differs from both 0 and 1, so the first UpdateLink always reports.
    int link_status = -1;
    // Doubles as the loop condition and the return value: 0 after a stop request, 1 after losing
    // the kernel.
    int result = -1;                   // set when the loop must end
    std::thread watcher;

    Bridge(const MqttConfig& c, int16_t task, const TaskInfo& i) : config(c), id(task), info(i) {}

    void Note(const Notice& n) { log.Note(n.key, n.text, SteadyMs()); }


    bool Setup(std::string* error);
    void Watch();
    void Handle(MqttEvent& e);
    void HostMessage(const MqttEvent& e);
    void EdgeMessage(int edge, const MqttEvent& e);
    void EdgeBorn(int edge);
    void Take(HostOutput& o);
    void FlushKernel();
    // Node traffic goes out with QoS 0 and not retained, unlike the host's state message, which is
    // sent with QoS 1 and retained.
    void Publish(int link, const std::string& topic, const SpPayload& p) {
        links[link]->Publish(topic, EncodePayload(p), 0, false);
    }
    // Sends the node a rebirth command over the host session. It does not record the time of the
    // request; the connect handling in Handle does that itself.
    void AskRebirth(const NodeState& n) {
        ++counters.rebirths;
        if (host_link >= 0)
            Publish(host_link, SparkplugTopic(n.config.group, "NCMD", n.config.node),
                    RebirthRequest(WallMs()));
    }
    void UpdateLink();
    int Run();
};

// Builds the state and the tag lookup tables, then starts the links. On false, links started
// earlier are still running and the caller has to stop them.
bool Bridge::Setup(std::string* error) {
    for (const SparkplugNodeConfig& n : config.sparkplug) {
        nodes.emplace_back();
        NodeInit(&nodes.back(), n);
    }
    for (const JsonMapConfig& j : config.json) json.push_back({j, false});
    for (const WindowConfig& w : config.windows) {
        windows.emplace_back();
        WindowInit(&windows.back(), w);
    }
    // Must stand before the links are set up, as each edge index is used in next_bd_seq without
    // another check.
    if (config.publish.size() > 64) {
        *error = config.source + ": at most 64 [[mqtt.publish]] nodes";
        return false;
    }
    for (const PublishConfig& p : config.publish) {
        edges.emplace_back();
        EdgeInit(&edges.back(), p);
        dirty_since.push_back(-1);
    }
    // What other tasks write and we carry: published tags and window inputs.
    auto watch = [&](TagRef t) {
        // A tag used by several metrics or windows takes one slot, so one change gives one event;
        // the two maps then spread it to all users.
        for (const TagRef& w : watched)
            if (Key(w) == Key(t)) return;
        watched.push_back(t);
    };
    for (size_t e = 0; e < edges.size(); ++e)
        for (size_t m = 0; m < edges[e].metrics.size(); ++m) {
            watch(edges[e].metrics[m].tag);
            edge_of_tag[Key(edges[e].metrics[m].tag)].push_back({static_cast<int>(e), m});
        }
    for (size_t w = 0; w < windows.size(); ++w) {
        for (TagRef t : {windows[w].config.x, windows[w].config.y}) {
            watch(t);
            auto& list = window_of_tag[Key(t)];
            // A window whose x and y are the same tag must be listed once, or each change would be
            // fed to it twice. Checking the last entry is enough because windows are visited in
            // ascending order: for window 3, x appends 3 and y finds 3 at the end.
            if (list.empty() || list.back() != static_cast<int>(w)) list.push_back(static_cast<int>(w));
        }
    }

    // The broker settings common to all sessions; client id, subscriptions and will are added per
    // link.
    LinkOptions base;
    base.host = config.host;
    base.port = config.port;
    base.tls = config.tls;
    base.ca = config.ca;
    base.cert = config.cert;
    base.key = config.key;
    base.username = config.username;
    base.password = config.password;
    base.has_password = config.has_password;
    base.keepalive = config.keepalive;
    // A configuration that only publishes tags needs no host session; host_link then stays -1.
    if (!nodes.empty() || !json.empty() || !config.host_id.empty()) {
        LinkOptions o = base;
        o.client_id = config.client_id;
        for (const NodeState& n : nodes)
            for (const char* type : {"NBIRTH", "NDATA", "NDEATH"})
                o.subscriptions.push_back(SparkplugTopic(n.config.group, type, n.config.node));
        // Device messages carry one more topic level, and "+" matches any single device name
        // there.
        for (const NodeState& n : nodes)
            for (const char* type : {"DBIRTH", "DDATA", "DDEATH"})
                o.subscriptions.push_back(SparkplugTopic(n.config.group, type, n.config.node, "+"));
        for (const JsonMapState& j : json) o.subscriptions.push_back(j.config.topic);
        if (!config.host_id.empty()) {
            o.will_topic = SparkplugStateTopic(config.host_id);
            o.will_retain = true;
            // The maker hands its timestamp out through value as well as putting it in the
            // payload. Handle uses the number from the connect event for the online message, so
            // that will and online state can carry the same timestamp.
            o.will_maker = [](uint64_t* value) {
                *value = WallMs();
                return SparkplugStatePayload(false, *value);
            };
        }
        host_link = static_cast<int>(links.size());
        links.push_back(std::make_unique<MqttLink>());
        edge_of_link.push_back(-1);
        if (!links.back()->Start(o, host_link, &queue, error)) return false;
    }
    // MQTT allows one will per connection, and each edge node needs its own NDEATH, hence a
    // session per edge.
    for (size_t e = 0; e < edges.size(); ++e) {
        LinkOptions o = base;
        const EdgeNode& edge = edges[e];
        // A broker drops the older of two sessions with the same client id, so the names must
        // differ. With client id "kx", group "A" and node "n1" this gives "kx-A-n1".
        o.client_id = config.client_id + "-" + edge.config.group + "-" + edge.config.node;
        o.subscriptions.push_back(SparkplugTopic(edge.config.group, "NCMD", edge.config.node));
        o.will_topic = SparkplugTopic(edge.config.group, "NDEATH", edge.config.node);
        // Set before Start, since the link may ask for a will from then on.
        next_bd_seq[e] = 0;
        std::atomic<uint64_t>* counter = &next_bd_seq[e];
        // Each will takes the next number, wrapped to 0..255: a counter at 255 gives 255, and the
        // next one, 256, gives 0. The captured pointer requires the bridge to stay at its address
        // while the link runs.
        o.will_maker = [counter](uint64_t* value) {
            *value = counter->fetch_add(1) % 256;
            return EncodePayload(EdgeDeath(*value));
        };
        const int index = static_cast<int>(links.size());
        links.push_back(std::make_unique<MqttLink>());
        edge_of_link.push_back(static_cast<int>(e));
        if (!links.back()->Start(o, index, &queue, error)) return false;
    }
    return true;
}

// The kernel watcher: other tasks' changes of the watched tags, and the
// end of the task (stop request, lost kernel), as events.
void Bridge::Watch() {
    for (;;) {
        uint32_t index = 0;
        alignas(8) unsigned char value[24];
        // Called even with nothing to watch, because the stop request and the loss of the kernel
        // arrive through the same call.
        const int rc = rt_change_wait(id, watched.empty() ? nullptr : watched.data(),
                                      static_cast<uint32_t>(watched.size()), &index, value);
        MqttEvent e;
        // Any error ends the thread after exactly one final event; the loop thread decides from
        // the error number whether it was a normal stop.
        if (rc != 0) {
            e.kind = MqttEvent::kKernelEnd;
            e.value = static_cast<uint64_t>(rt_errno(id));
            queue.Push(std::move(e));
            return;
        }
        if (index >= watched.size()) continue;
        e.kind = MqttEvent::kTag;
        // Carries the position in watched, not the tag itself; Handle looks the tag up again.
        e.value = index;
        const kxtools::TagValue v = kxtools::TagValueFromArea(watched[index].type, value);
        kxtools::TagValueToDouble(v, e.number);
        e.text = v.text;
        queue.Push(std::move(e));
    }
}

// Takes a mapping's output: counts, log lines, tag updates, window inputs.
void Bridge::Take(HostOutput& o) {
    counters.dropped += o.dropped;
    for (const Notice& n : o.notices) Note(n);
    // Nobody in this task listens to tags, so the whole list can be handed over without looking at
    // each update.
    if (window_of_tag.empty() && edge_of_tag.empty()) {
        out.AddAll(o.updates);
        return;
    }
    for (TagUpdate& u : o.updates) {
        if (!window_of_tag.empty()) {
            auto w = window_of_tag.find(Key(u.tag));
            if (w != window_of_tag.end()) {
                // The kernel does not report our own writes back to us, so windows are fed here,
                // with the number the tag will hold rather than the one received.
                const double stored = Stored(u);
                for (int i : w->second) WindowInput(&windows[i], u.tag, stored);
            }
        }
        // The copy has to be made before the next line moves the update away.
        if (!edge_of_tag.empty() && edge_of_tag.count(Key(u.tag))) batch.push_back(u);
        out.Add(std::move(u));
    }
    // Sampling waits until the whole list is fed, so x and y arriving in one message are both in
    // place.
    for (Window& w : windows) WindowSample(&w);
}

// Messages of a configured Sparkplug node go to that node. Everything else, including Sparkplug
// topics of nodes not configured, is offered to the JSON mappings.
void Bridge::HostMessage(const MqttEvent& e) {
    SpTopic topic;
    if (ParseSparkplugTopic(e.topic, &topic)) {
        for (NodeState& n : nodes) {
            if (n.config.group != topic.group || n.config.node != topic.node) continue;
            SpPayload& payload = payload_scratch;
            std::string why;
            HostOutput& o = output_scratch;
            // The scratch output still holds the previous message's results; without clearing they
            // would be taken twice.
            o.Clear();
            // An undecodable payload counts as one dropped message and never reaches NodeHandle.
            if (!DecodePayload(e.payload.data(), e.payload.size(), &payload, &why)) {
                o.dropped = 1;
                o.notices.push_back({"decode " + topic.group + "/" + topic.node,
                                     "topic " + e.topic + ": " + why + "; dropped"});
            } else {
                NodeHandle(&n, topic, payload, e.retained, SteadyMs(), &o);
            }
            if (o.rebirth) AskRebirth(n);
            Take(o);
            return;
        }
    }
    HostOutput o;
    JsonHandle(&json, e.topic, e.payload, e.retained, &o);
    Take(o);
}

// Refreshes every metric from the kernel and publishes NBIRTH. Runs after each connect and when a
// command asks for a rebirth.
void Bridge::EdgeBorn(int index) {
    EdgeNode& edge = edges[index];
    // The birth carries the tags' current values.
    for (size_t m = 0; m < edge.metrics.size(); ++m) {
        EdgeMetric& metric = edge.metrics[m];
        kxtools::TagValue v;
        // A tag that cannot be read keeps its last known number and text in the birth.
        if (kxtools::ReadTagValue(id, metric.tag, v) != 0) continue;
        kxtools::TagValueToDouble(v, metric.number);
        metric.text = v.text;
    }
    // Finds the link of this edge. With a host session and two edges edge_of_link is {-1, 0, 1},
    // so edge 1 uses link 2. Setup gives every edge a link, so the search succeeds.
    const int link = static_cast<int>(std::find(edge_of_link.begin(), edge_of_link.end(), index) -
                                      edge_of_link.begin());
    Publish(link, SparkplugTopic(edge.config.group, "NBIRTH", edge.config.node),
            EdgeBirth(&edge, WallMs()));
    // The birth already holds the pending changes, so no NDATA is due for them.
    dirty_since[index] = -1;
}

void Bridge::EdgeMessage(int index, const MqttEvent& e) {
    EdgeNode& edge = edges[index];
    SpPayload payload;
    std::string why;
    if (e.topic != SparkplugTopic(edge.config.group, "NCMD", edge.config.node)) return;
    if (!DecodePayload(e.payload.data(), e.payload.size(), &payload, &why)) {
        ++counters.refused;
        Note({"ncmd decode", "topic " + e.topic + ": " + why + "; command refused"});
        return;
    }
    EdgeCommandResult r;
    EdgeCommand(&edge, payload, &r);
    counters.refused += r.refused;
    for (const Notice& n : r.notices) Note(n);
    HostOutput o;
    // Command writes take the same path as host data, so windows and published metrics see them
    // too.
    o.updates = std::move(r.writes);
    Take(o);
    // The writes above are only queued at this point, so the birth shows the values from before
    // them. FlushKernel then updates the metrics and marks the edge, and the new values follow as
    // NDATA.
    if (r.rebirth) EdgeBorn(index);
}

void Bridge::Handle(MqttEvent& e) {
    const int64_t now = SteadyMs();
    switch (e.kind) {
        case MqttEvent::kConnected:
            EventLog::Always("connected to " + config.host + ":" + std::to_string(config.port) +
                             (e.link == host_link
                                  ? ""
                                  : " as edge node " + edges[edge_of_link[e.link]].config.group +
                                        "/" + edges[edge_of_link[e.link]].config.node));
            if (e.link == host_link) {
                if (!config.host_id.empty()) {
                    links[e.link]->Publish(SparkplugStateTopic(config.host_id),
                                           SparkplugStatePayload(true, e.value), 1, true);
                    state_published = true;
                }
                // A new session: every node is born anew.
                for (NodeState& n : nodes) {
                    // What was known of the node belongs to the old session and may be outdated,
                    // so it is discarded before asking for a new birth.
                    NodeForget(&n);
                    AskRebirth(n);
                    n.last_rebirth_ms = now;
                }
            } else {
                const int index = edge_of_link[e.link];
                // Has to precede the birth, which is built from the edge. The NDEATH at the end of
                // Run uses the same number, so that host applications can match death to birth.
                edges[index].bd_seq = e.value;
                EdgeBorn(index);
            }
            break;
        case MqttEvent::kRefused:
        case MqttEvent::kDisconnected:
            // The same failure again and again is shown once per pause.
            log.Note("link " + std::to_string(e.link) + " " + e.text, e.text + "; retrying", now);
            if (e.link == host_link) {
                // Makes UpdateLink report stale until the online state has been published again.
                state_published = false;
                for (NodeState& n : nodes) NodeForget(&n);
            } else {
                edges[edge_of_link[e.link]].born = false;
            }
            break;
        case MqttEvent::kLog:
            log.Note("library " + std::to_string(e.link), e.text, now);
            break;
        case MqttEvent::kTooLarge:
            ++counters.dropped;
            log.Note("too large", "message of " + e.text + " on " + e.topic + " dropped (limit " +
                                      std::to_string(kMaxMessage) + " bytes)",
                     now);
            break;
        case MqttEvent::kMessage:
            if (e.link == host_link) HostMessage(e);
            else EdgeMessage(edge_of_link[e.link], e);
            break;
        case MqttEvent::kTag: {
            const TagRef tag = watched[e.value];
            auto w = window_of_tag.find(Key(tag));
            if (w != window_of_tag.end())
                for (int i : w->second) WindowInput(&windows[i], tag, e.number);
            auto p = edge_of_tag.find(Key(tag));
            if (p != edge_of_tag.end())
                for (const auto& [edge, metric] : p->second) {
                    EdgeSetValue(&edges[edge], metric, tag.type == KX_MESSAGE, e.number, e.text);
                    // Only the first change starts the clock. With batch_ms 100, changes at 1000
                    // and 1040 go out together from 1100 on.
                    if (dirty_since[edge] < 0) dirty_since[edge] = now;
                }
            break;
        }
        case MqttEvent::kKernelEnd:
            // Only KX_ESTOP counts as a normal end. The current pass of the loop still runs to its
            // end before result is looked at.
            result = e.value == KX_ESTOP ? 0 : 1;
            if (result) EventLog::Always("the kernel is lost (error " + std::to_string(e.value) + ")");
            break;
    }
}

void Bridge::FlushKernel() {
    // Our own writes of published tags reach their metrics here (the
    // kernel tells other tasks, not the writer).
    const int64_t now = SteadyMs();
    for (const TagUpdate& u : batch) {
        auto p = edge_of_tag.find(Key(u.tag));
        if (p == edge_of_tag.end()) continue;
        for (const auto& [edge, metric] : p->second) {
            // The metric gets the stored form, so subscribers see what the tag holds, not what was
            // asked for.
            EdgeSetValue(&edges[edge], metric, u.tag.type == KX_MESSAGE, Stored(u),
                         u.is_text ? CutText(u.text, KX_MESSAGE_CAPACITY) : "");
            if (dirty_since[edge] < 0) dirty_since[edge] = now;
        }
    }
    batch.clear();
    if (out.empty()) return;
    const int rc = out.Flush(id, &counters);
    // These two errors mean the task can no longer work with the kernel, so the loop ends. Other
    // errors are logged and the task carries on.
    if (rc == KX_EUNREACHABLE || rc == KX_EUNREGISTERED) {
        EventLog::Always("the kernel is lost (error " + std::to_string(rc) + ")");
        result = 1;
    } else if (rc != 0) {
        log.Note("write", "writing tags failed with kernel error " + std::to_string(rc), now);
    }
}

// Live requires every link connected, the online state published if there is a host id, and every
// node live. The tag is only queued here, so each call must be followed by FlushKernel.
void Bridge::UpdateLink() {
    bool live = true;
    for (const auto& l : links) live = live && l->connected();
    if (host_link >= 0 && !config.host_id.empty()) live = live && state_published;
    for (const NodeState& n : nodes) live = live && NodeLive(n);
    const int status = live ? 1 : 0;
    if (status == link_status) return;
    link_status = status;
    if (IsTag(config.link_status_tag)) out.Add({config.link_status_tag, false, 1.0 * status, "", false});
    kxtools::ReportTask(id, info, 1, live ? "MQTT link live" : "MQTT link stale");
}

int Bridge::Run() {
    std::string error;
    if (!Setup(&error)) {
        EventLog::Always(error);
        // The watcher has not been started yet, so stopping the links is all there is to undo.
        for (auto& l : links) l->Stop();
        return 1;
    }
    // Started after Setup because it reads watched without a lock.
    watcher = std::thread(&Bridge::Watch, this);
    UpdateLink();
    FlushKernel();
    std::vector<MqttEvent> events;
    int64_t counters_at = 0;
    while (result < 0) {
        int64_t now = SteadyMs();
        // Upper bound of the sleep: even with no events the loop comes round every half second and
        // checks the link status again.
        int64_t wait = 500;
        for (const Window& w : windows) {
            // A negative result means this window has no deadline.
            const int64_t due = WindowWait(w, now);
            if (due >= 0 && due < wait) wait = due;
        }
        // Wakes in time for the earliest batch. Dirty since 1000 with batch_ms 250 at time 1100
        // leaves 150 ms; an overdue batch gives 0, not a negative wait.
        for (size_t e = 0; e < edges.size(); ++e)
            if (dirty_since[e] >= 0)
                wait = std::min(wait, std::max<int64_t>(0, dirty_since[e] + edges[e].config.batch_ms - now));
        if (IsTag(config.counters_tag) &&
            std::memcmp(&counters, &counters_shown, sizeof counters) != 0)
            wait = std::min(wait, std::max<int64_t>(0, counters_at + 200 - now));
        events.clear();
        queue.PopAll(&events, static_cast<int>(wait));
        for (MqttEvent& e : events) Handle(e);
        for (Window& w : windows) WindowSample(&w);  // other tasks' changes of this batch
        // Runs before the batches are checked, so our own writes are already in the metrics when
        // NDATA is built.
        FlushKernel();
        // Read again, since waiting and handling the events have taken time.
        now = SteadyMs();
        for (Window& w : windows) WindowUpdate(&w, now, &out);
        for (size_t e = 0; e < edges.size(); ++e) {
            if (dirty_since[e] < 0 || now < dirty_since[e] + edges[e].config.batch_ms) continue;
            SpPayload data;
            if (EdgeData(&edges[e], WallMs(), &data)) {
                const int link = static_cast<int>(
                    std::find(edge_of_link.begin(), edge_of_link.end(), static_cast<int>(e)) -
                    edge_of_link.begin());
                Publish(link, SparkplugTopic(edges[e].config.group, "NDATA", edges[e].config.node),
                        data);
            }
            // Cleared even when EdgeData had nothing to send. Otherwise the deadline would stay in
            // the past and the loop would spin with a zero wait.
            dirty_since[e] = -1;
        }
        UpdateLink();
        if (IsTag(config.counters_tag) && now - counters_at >= 200 &&
            std::memcmp(&counters, &counters_shown, sizeof counters) != 0) {
            // The counters fill four KX_LONG tags in a row: with the configured index 10, dropped
            // goes to 10, clamped to 11, refused to 12 and rebirths to 13.
            const int64_t values[4] = {counters.dropped, counters.clamped, counters.refused,
                                       counters.rebirths};
            for (int i = 0; i < 4; ++i)
                out.Add({TagRef{KX_LONG, static_cast<uint16_t>(config.counters_tag.index + i)},
                         false, static_cast<double>(values[i]), "", false});
            // Copied before the flush below, which may itself raise counters; such a change then
            // still differs and is shown in a later pass.
            counters_shown = counters;
            counters_at = now;
        }
        // Writes what this pass added after the first flush: window results, link status and
        // counters.
        FlushKernel();
    }
    // A clean end: the host goes offline, the edge nodes die, then the
    // sessions end (a clean disconnect fires no will).
    if (host_link >= 0 && !config.host_id.empty() && links[host_link]->connected())
        links[host_link]->Publish(SparkplugStateTopic(config.host_id),
                                  SparkplugStatePayload(false, WallMs()), 1, true);
    // The edge test comes first, as the host link's -1 must not be used as an index.
    for (size_t l = 0; l < links.size(); ++l)
        if (edge_of_link[l] >= 0 && links[l]->connected())
            Publish(static_cast<int>(l),
                    SparkplugTopic(edges[edge_of_link[l]].config.group, "NDEATH",
                                   edges[edge_of_link[l]].config.node),
                    EdgeDeath(edges[edge_of_link[l]].bd_seq));
    for (auto& l : links) l->Stop();
    queue.Close();
    // The watcher returns only when rt_change_wait fails, so this blocks until the kernel has
    // given it the stop or an error.
    if (watcher.joinable()) watcher.join();
    // After a stop request the kernel is still there, so the status tag is set to 0 and queued
    // writes go out. With the kernel lost this is skipped.
    if (result == 0) {
        link_status = -1;
        if (IsTag(config.link_status_tag)) out.Add({config.link_status_tag, false, 0, "", false});
        out.Flush(id, &counters);
    }
    EventLog::Always("ended; " + std::to_string(counters.dropped) + " dropped, " +
                     std::to_string(counters.clamped) + " clamped, " +
                     std::to_string(counters.refused) + " refused, " +
                     std::to_string(counters.rebirths) + " rebirth requests");
    return result;
}

}  // namespace

// Runs the whole task and returns only when it ends: 0 after a stop request, 1 if setup failed or
// the kernel was lost.
int RunBridge(const MqttConfig& config, int16_t task_id, const TaskInfo& info) {
    auto bridge = std::make_unique<Bridge>(config, task_id, info);
    return bridge->Run();
}

}  // namespace kxmqtt
