// graph_state.h - the records the graphics task's threads share.
//
// GraphState is the one shared record: the kernel thread (kernel_side.h)
// writes its kernel fields and feeds the frame store, the HTTP threads
// (routes.h) open, operate and close displays (displays.h). Every field
// below `lock` is read and written under it; `changed` is notified on every
// new frame, clear or closed display.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "access.h"
#include "ct_tables.h"
#include "frames.h"
#include "kxkernel.h"

namespace kxgraph {

using Clock = std::chrono::steady_clock;

struct GraphOptions {
    std::string bind = "127.0.0.1";
    int port = 8080;
    std::string ct_path;        // the chart server's CT file; empty: from KXAPP and KXDOMAIN
    std::string global_path;    // the global table; empty: from KXAPP and KXDOMAIN
    int divisor = 1;            // the chart server's pan and zoom divisor
    double stream_grace = 3.0;  // seconds without an event stream before a display is reset
    std::string server_task = "DUOPLOT";
    bool verbose = false;
    std::string record_path;    // appends every draw message: u16 length, then the bytes
    std::string token_file;     // the operator token's file; empty: DefaultTokenFile(port)
    bool read_only = false;     // no display may operate (kiosks)
    std::string tls_cert;       // with tls_key: the viewer speaks HTTPS only
    std::string tls_key;
};

// A command waiting for the kernel thread to post it into the chart server's mailbox.
struct PendingCommand {
    size_t graph = 0;
    ClientId client{};
    uint32_t command = 0;
    int32_t parameter = 0;
};

// A reset the chart server's mailbox did not take, posted again later.
struct FailedReset {
    Name16 view{};
    Name16 object{};
    ClientId client{};
    TagRef mailbox{0xFFFF, 0xFFFF};  // the graph object's configured mailbox
};

// Live or held, as the chart server has it for a chart: from the mode tag at
// each activation, every mode command posted, and the hold after each
// complete draw of a chart that draws once. VERSION grows with every change
// (one counter for all charts), so a page can tell a newer report from an older.
struct ChartMode {
    bool live = true;
    uint64_t version = 0;
};

// A browser display: one client id showing one graph object.
struct Display {
    std::string id;          // the client id as text (16 characters); public
    std::string secret;      // 32 hex digits only the page that opened it knows
    bool operate = false;    // opened with the operator token on a viewer that is not read-only
    ClientId client{};
    size_t graph = 0;        // position of its graph object in the configuration
    Name16 view{}, object{}; // the graph object's names (they outlive a reload of the tables)
    bool live = true;
    bool has_pan = false, has_zoom = false;
    int32_t pan = 0, zoom = 0;  // last parameters posted, re-posted after a re-announce
    int streams = 0;         // event streams open
    Clock::time_point stream_seen;  // last moment a stream was open (or the creation)
    std::string frame_json;  // the last complete frame, as pushed to the page
    uint64_t frame_version = 0; // grows with every frame or clear
    uint64_t frames_pushed = 0; // frames sent to an event stream
    uint64_t commands_posted = 0;
    Frame frame;             // the last complete frame (for CSV)
    int64_t frame_time_ms = 0;  // when it was complete, milliseconds since 1970 (UTC)
    double x_min = 0.0, x_max = 0.0;
    bool has_x = false;
    std::vector<std::pair<double, uint16_t>> bands_shown;  // limit and colour of every band
    bool closed = false;
    DisplayCounters counters;      // taken from the frame store when the display closes
    uint64_t messages_after_close = 0; // draw messages that still came for it
};

struct GraphState {
    GraphOptions options;
    Access access;           // set before the viewer serves; read-only afterwards
    ChartServerConfig config;
    std::string ct_path;
    std::mutex lock;
    std::condition_variable changed;  // a frame, a clear or a closed display
    std::atomic<bool> stopping{false};
    std::atomic<bool> kernel_lost{false};  // the stop came from a lost kernel connection

    // kernel side (written by the kernel thread, read under the lock)
    int16_t task_id = -1;
    TagRef own_mailbox{0xFFFF, 0xFFFF};
    int16_t server_id = -1;
    TagRef server_mailbox{0xFFFF, 0xFFFF};
    uint64_t announces = 0;
    uint64_t table_reloads = 0;  // chart tables read again when the chart server came back
    uint64_t draw_messages = 0;
    uint64_t other_messages = 0;
    uint64_t stale_messages = 0;   // draw messages for clients that are not open displays
    uint64_t commands_posted = 0;
    uint64_t command_failures = 0;
    FrameStore store;
    std::FILE* record = nullptr;

    std::map<size_t, ChartMode> modes;  // per graph object, once known (see ChartModeOf)
    uint64_t mode_version = 0;
    std::map<size_t, std::string> view_axes;  // per graph object: its axis titles and units (JSON), from the view file

    std::map<std::string, std::shared_ptr<Display>> displays;
    std::vector<std::shared_ptr<Display>> closed_displays;  // the latest 256, for the status page
    std::vector<PendingCommand> pending;
    std::set<ClientId> reset_clients;  // clients reset in this run: never reset twice
    std::deque<FailedReset> failed_resets;  // oldest first, retried until taken
    Clock::duration reset_backoff{};        // wait before the next retry; grows while they fail
    Clock::time_point next_reset_retry;
    uint64_t resets_retried = 0;            // resets taken on a later attempt
};

}  // namespace kxgraph
