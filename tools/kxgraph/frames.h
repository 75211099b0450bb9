// frames.h - decoding the chart server's draw messages and assembling frames.
//
// A display client (16-byte id) that shows a chart (view and object name)
// receives, per redraw, an optional set-up (begin, plot attributes), an
// optional clear, an optional X range and a points pass: one CMD_POINT
// message per X position from the highest point of the view down, closed by
// CMD_POINTS_END. FrameStore keeps, for every (client, view, object), the
// pass being built and the last complete frame. A frame is complete at
// CMD_POINTS_END; a set-up (begin or attributes) or a clear arriving in the
// middle of a pass discards the partial pass. Every message is checked
// against its length before a byte of it is used; a bad message changes
// nothing and is reported through its DrawStatus.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kxkernel.h"

namespace kxgraph {

using Name16 = std::array<char, 16>;
using ClientId = std::array<uint8_t, 16>;

// Outcome of decoding or feeding one draw message.
enum DrawStatus : int {
    DRAW_OK = 0,
    DRAW_SHORT = 1,             // shorter than its fixed part
    DRAW_UNKNOWN_COMMAND = 2,   // command code outside the draw commands
    DRAW_BAD_LENGTH = 3,        // a chart message whose length is not 60
    DRAW_BAD_PLOT_COUNT = 4,    // plot count 0, above the link's limit, or not matching the length
    DRAW_PLOTS_CHANGED = 5,     // an end-of-points whose plot count differs from its pass
    DRAW_END_WITHOUT_POINTS = 6,// CMD_POINTS_END with no points pass in progress
    DRAW_TOO_MANY_POINTS = 7,   // a pass longer than any chart's grid
    DRAW_TOO_MANY_DISPLAYS = 8, // the store holds its limit of (client, chart) entries
    DRAW_BAD_VALUE = 9,         // an X range that is not a finite, non-negative number
};
const char* DrawStatusText(int status);

// What a fed message did to its (client, chart) entry.
enum DrawEvent : int {
    EVENT_NONE = 0,      // nothing visible changed (a point of a pass in progress)
    EVENT_SETUP = 1,     // begin or plot attributes taken
    EVENT_CLEAR = 2,     // the display was cleared
    EVENT_X_RANGE = 3,   // the view width changed
    EVENT_FRAME = 4,     // a frame is complete
};

// The longest points pass kept: the grid of a chart has at most 65536 points.
constexpr uint32_t MAX_PASS_POINTS = 65536;
// Entries kept by a store; messages for further (client, chart) pairs are dropped.
constexpr size_t MAX_DISPLAY_ENTRIES = 4096;

struct DisplayKey {
    ClientId client{};
    Name16 view{};
    Name16 object{};
    auto operator<=>(const DisplayKey&) const = default;
};

// One plot record as received.
struct PointRecord {
    uint8_t pen = 0;
    uint8_t marker = 0;
    uint16_t color = 0;
    uint32_t plot_index = 0;
    double yview_max = 0.0;
    double yview_min = 0.0;
    double value = 0.0;
    TagRef display_tag{0xFFFF, 0xFFFF};
};

// A decoded draw message.
struct DrawMessage {
    DisplayKey key;
    uint32_t command = 0;
    double argument = 0.0;            // the X range commands
    std::vector<PointRecord> records; // the plot-list commands
};

// Decodes LENGTH bytes at DATA. Never reads beyond LENGTH.
DrawStatus DecodeDrawMessage(const uint8_t* data, size_t length, DrawMessage& out);

// A point is empty when it carries neither a line nor a marker.
inline bool PointEmpty(const PointRecord& r) { return r.pen == 0 && (r.marker & 0x0F) == 0; }

// A complete frame: points[k][p] is plot p at the k-th point of the view,
// counted from its lowest point (k = 0) up.
struct Frame {
    uint64_t sequence = 0;              // counts the entry's complete frames from 1
    double view_width = 0.0;            // from the last X range message; 0 when none came
    std::vector<PointRecord> attributes;// from the last CMD_PLOT_ATTRIBUTES; may be empty
    std::vector<std::vector<PointRecord>> points;
    bool cleared = false;               // a clear came after the last complete pass
    size_t plot_count() const { return points.empty() ? attributes.size() : points[0].size(); }
};

struct DisplayCounters {
    uint64_t messages = 0;  // draw messages accepted for this entry
    uint64_t points = 0;    // CMD_POINT messages
    uint64_t frames = 0;    // complete frames
    uint64_t setups = 0;    // begin and attribute messages
    uint64_t clears = 0;
    uint64_t interrupted = 0; // partial passes discarded
};

struct DisplayFrames {
    std::vector<PointRecord> attributes;
    double view_width = 0.0;
    std::vector<std::vector<PointRecord>> building; // highest point first, as received
    bool cleared = false;
    Frame complete;
    DisplayCounters counters;
};

struct FrameStore {
    std::map<DisplayKey, DisplayFrames> displays;
    uint64_t dropped = 0;  // messages refused
};

struct FeedResult {
    DrawStatus status = DRAW_OK;
    DrawEvent event = EVENT_NONE;
    DisplayKey key;
    uint32_t command = 0;
};

// Decodes and applies one draw message.
FeedResult FeedDrawMessage(FrameStore& store, const uint8_t* data, size_t length);
// Applies a decoded message.
FeedResult ApplyDrawMessage(FrameStore& store, DrawMessage& message);

// Removes every entry of CLIENT.
void ForgetClient(FrameStore& store, const ClientId& client);

// Names are NUL-padded 16-byte fields: text up to the first NUL, at most 16 characters.
std::string NameText(const Name16& name);
Name16 MakeName(const std::string& text);

// Builds a draw message the way the chart server lays it out (tests, fuzz seeds, replay).
std::vector<uint8_t> EncodeChartMessage(const DisplayKey& key, uint32_t command, double argument);
std::vector<uint8_t> EncodePlotList(const DisplayKey& key, uint32_t command,
                                    const std::vector<PointRecord>& records);

}  // namespace kxgraph
