// frames.cpp - draw message decoding and frame assembly (see frames.h).
#include "frames.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "formats/draw_protocol.h"

namespace kxgraph {

namespace {

using formats::ChartMessage;
using formats::PlotListMessage;

// View, object and client lie alike in both message kinds, then the command word.
constexpr size_t VIEW_AT = offsetof(ChartMessage, view_name);
constexpr size_t OBJECT_AT = offsetof(ChartMessage, object_name);
constexpr size_t CLIENT_AT = offsetof(ChartMessage, client_id);
constexpr size_t COMMAND_AT = offsetof(ChartMessage, command);
constexpr size_t COMMAND_END = COMMAND_AT + 4;  // names and the command word
// DecodeDrawMessage reads the client and the command before it knows which of the two layouts it
// has, so these offsets must agree. The build stops here if one struct is changed without the
// other.
static_assert(offsetof(PlotListMessage, client_id) == CLIENT_AT &&
              offsetof(PlotListMessage, command) == COMMAND_AT &&
              offsetof(PlotListMessage, plot_count) == COMMAND_END);
constexpr size_t ARGUMENT_AT = offsetof(ChartMessage, argument);
constexpr size_t PLOT_COUNT_AT = offsetof(PlotListMessage, plot_count);
constexpr size_t CHART_MESSAGE_SIZE = formats::CHART_MESSAGE_SIZE;
constexpr size_t PLOT_LIST_HEAD = formats::PLOT_LIST_HEAD_SIZE;
constexpr size_t RECORD_SIZE = formats::PLOT_RECORD_SIZE;

// Copies the bytes because a message buffer need not be aligned for a 32-bit load; the value is
// taken in the host's byte order.
uint32_t LoadU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// These commands use the fixed-size layout, those of IsPlotListCommand the variable one. A new
// command must be added to one of the two and to the switch in ApplyDrawMessage, or it is rejected
// as unknown.
bool IsChartCommand(uint32_t c) {
    return c == formats::CMD_CHART_BEGIN || c == formats::CMD_CHART_CLEAR ||
           c == formats::CMD_X_RANGE || c == formats::CMD_X_RANGE_SMALL;
}

bool IsPlotListCommand(uint32_t c) {
    return c == formats::CMD_PLOT_ATTRIBUTES || c == formats::CMD_POINT ||
           c == formats::CMD_POINTS_END;
}

// Throws away the unfinished points pass. Only a pass that already holds points counts as
// interrupted, so a begin followed by attributes adds at most one.
void DropPass(DisplayFrames& d) {
    if (!d.building.empty()) {
        d.counters.interrupted++;
        d.building.clear();
    }
}

}  // namespace

const char* DrawStatusText(int status) {
    switch (status) {
        case DRAW_OK: return "ok";
        case DRAW_SHORT: return "message too short";
        case DRAW_UNKNOWN_COMMAND: return "unknown draw command";
        case DRAW_BAD_LENGTH: return "chart message length is not 60";
        case DRAW_BAD_PLOT_COUNT: return "plot count does not match the message length";
        case DRAW_PLOTS_CHANGED: return "end of points with another plot count than its pass";
        case DRAW_END_WITHOUT_POINTS: return "end of points without a points pass";
        case DRAW_TOO_MANY_POINTS: return "points pass longer than any grid";
        case DRAW_TOO_MANY_DISPLAYS: return "too many displays";
        case DRAW_BAD_VALUE: return "X range is not a finite non-negative number";
    }
    return "unknown status";
}

// Fills the key and command as soon as the length covers them, even if a later check fails, and
// FeedDrawMessage uses them to report what was rejected. The argument and records are reset, so
// OUT can be used again for the next message.
DrawStatus DecodeDrawMessage(const uint8_t* data, size_t length, DrawMessage& out) {
    if (data == nullptr || length < COMMAND_END) return DRAW_SHORT;
    std::memcpy(out.key.view.data(), data + VIEW_AT, 16);
    std::memcpy(out.key.object.data(), data + OBJECT_AT, 16);
    std::memcpy(out.key.client.data(), data + CLIENT_AT, 16);
    out.command = LoadU32(data + COMMAND_AT);
    out.argument = 0.0;
    out.records.clear();
    if (IsChartCommand(out.command)) {
        // A short chart message and an overlong one get different statuses.
        if (length < CHART_MESSAGE_SIZE) return DRAW_SHORT;
        if (length != CHART_MESSAGE_SIZE) return DRAW_BAD_LENGTH;
        if (out.command == formats::CMD_X_RANGE || out.command == formats::CMD_X_RANGE_SMALL) {
            std::memcpy(&out.argument, data + ARGUMENT_AT, 8);
            if (!std::isfinite(out.argument) || out.argument < 0.0) return DRAW_BAD_VALUE;
        }
        return DRAW_OK;
    }
    if (!IsPlotListCommand(out.command)) return DRAW_UNKNOWN_COMMAND;
    if (length < PLOT_LIST_HEAD) return DRAW_SHORT;
    uint32_t plots = LoadU32(data + PLOT_COUNT_AT);
    // The count is bounded before the length is compared and before the records are allocated, so
    // a wild count can't cause a huge allocation. Refusing zero means every decoded plot list has
    // at least one record.
    if (plots == 0 || plots > formats::MAX_LINK_PLOTS ||
        length != PLOT_LIST_HEAD + RECORD_SIZE * plots) {
        return DRAW_BAD_PLOT_COUNT;
    }
    out.records.resize(plots);
    for (uint32_t i = 0; i < plots; ++i) {
        formats::PlotRecord wire;
        // The record is copied into a local struct first, since its place in the buffer may be
        // unaligned, and then field by field, so PointRecord need not share the wire layout.
        std::memcpy(&wire, data + PLOT_LIST_HEAD + RECORD_SIZE * i, RECORD_SIZE);
        PointRecord& r = out.records[i];
        r.pen = wire.pen;
        r.marker = wire.marker;
        r.color = wire.color;
        r.plot_index = wire.plot_index;
        r.yview_max = wire.yview_max;
        r.yview_min = wire.yview_min;
        r.value = wire.value;
        r.display_tag = wire.display_tag;
    }
    return DRAW_OK;
}

FeedResult FeedDrawMessage(FrameStore& store, const uint8_t* data, size_t length) {
    DrawMessage message;
    DrawStatus status = DecodeDrawMessage(data, length, message);
    if (status != DRAW_OK) {
        store.dropped++;
        FeedResult r;
        r.status = status;
        // Below this length nothing was decoded, so the result keeps its default key and command.
        if (length >= COMMAND_END) {
            r.key = message.key;
            r.command = message.command;
        }
        return r;
    }
    return ApplyDrawMessage(store, message);
}

// Applies one decoded message to its display. The records are moved out of M, so the caller must
// not use them afterwards. Messages that are refused raise store.dropped and return early, which
// keeps them out of the display's message count.
FeedResult ApplyDrawMessage(FrameStore& store, DrawMessage& m) {
    FeedResult result;
    result.key = m.key;
    result.command = m.command;
    auto it = store.displays.find(m.key);
    if (it == store.displays.end()) {
        // The limit stops new keys only; displays already known go on being served when the store
        // is full. Room comes back through ForgetClient.
        if (store.displays.size() >= MAX_DISPLAY_ENTRIES) {
            store.dropped++;
            result.status = DRAW_TOO_MANY_DISPLAYS;
            return result;
        }
        it = store.displays.emplace(m.key, DisplayFrames{}).first;
    }
    DisplayFrames& d = it->second;
    switch (m.command) {
        case formats::CMD_CHART_BEGIN:
            DropPass(d);
            d.counters.setups++;
            result.event = EVENT_SETUP;
            break;
        case formats::CMD_PLOT_ATTRIBUTES:
            DropPass(d);
            // The attributes stay until the next such message, so every frame completed in the
            // meantime gets a copy of them.
            d.attributes = std::move(m.records);
            d.counters.setups++;
            result.event = EVENT_SETUP;
            break;
        case formats::CMD_CHART_CLEAR:
            DropPass(d);
            // Empties the displayed frame at once, but its attributes, width and sequence number
            // stay. The cleared marks last until the next completed pass.
            d.cleared = true;
            d.complete.points.clear();
            d.complete.cleared = true;
            d.counters.clears++;
            result.event = EVENT_CLEAR;
            break;
        case formats::CMD_X_RANGE:
        case formats::CMD_X_RANGE_SMALL:
            // The width is only kept here and reaches the displayed frame when the next pass ends.
            // A pass being built goes on undisturbed.
            d.view_width = m.argument;
            result.event = EVENT_X_RANGE;
            break;
        case formats::CMD_POINT:
            // Keeps all rows of a pass the same length, which code indexing rows by plot relies
            // on. After 3-plot points, a 4-plot point drops the pass and becomes the first row of
            // the next.
            if (!d.building.empty() && d.building.front().size() != m.records.size()) {
                DropPass(d);  // the chart's layout changed: a new pass starts here
            }
            // Bounds the memory of a pass that never ends. The point that hits the limit is lost
            // along with the pass, and the next point starts a new one.
            if (d.building.size() >= MAX_PASS_POINTS) {
                DropPass(d);
                store.dropped++;
                result.status = DRAW_TOO_MANY_POINTS;
                return result;
            }
            d.building.push_back(std::move(m.records));
            d.counters.points++;
            break;
        case formats::CMD_POINTS_END: {
            if (d.building.empty()) {
                store.dropped++;
                result.status = DRAW_END_WITHOUT_POINTS;
                return result;
            }
            // Only the number of records in the end message matters; their contents are not used.
            if (d.building.front().size() != m.records.size()) {
                DropPass(d);
                store.dropped++;
                result.status = DRAW_PLOTS_CHANGED;
                return result;
            }
            Frame& f = d.complete;
            // Rows are stored in reverse order of arrival: points received as A, B, C end up as C,
            // B, A, so points[0] is the last one received. The rows are moved, not copied, and the
            // emptied ones are cleared away next.
            f.points.assign(std::make_move_iterator(d.building.rbegin()),
                            std::make_move_iterator(d.building.rend()));
            d.building.clear();
            f.attributes = d.attributes;
            f.view_width = d.view_width;
            f.cleared = false;
            d.cleared = false;
            d.counters.frames++;
            // Taken after the count is raised, so the number equals the frames completed so far,
            // this one included.
            f.sequence = d.counters.frames;
            result.event = EVENT_FRAME;
            break;
        }
        default:
            store.dropped++;
            result.status = DRAW_UNKNOWN_COMMAND;
            return result;
    }
    d.counters.messages++;
    return result;
}

// One client can own several entries, one for each view and object, so the whole map is walked.
// Erase returns the next entry, as the old iterator is no longer valid.
void ForgetClient(FrameStore& store, const ClientId& client) {
    for (auto it = store.displays.begin(); it != store.displays.end();) {
        if (it->first.client == client) {
            it = store.displays.erase(it);
        } else {
            ++it;
        }
    }
}

std::string NameText(const Name16& name) {
    // A name that fills all 16 bytes has no closing NUL, so the search must stop at the array's
    // size.
    size_t n = 0;
    while (n < name.size() && name[n] != '\0') ++n;
    return std::string(name.data(), n);
}

Name16 MakeName(const std::string& text) {
    Name16 n{};
    // Text longer than 16 bytes is cut and shorter text is padded with zeros; "ABC" gives three
    // letters and 13 zero bytes.
    std::memcpy(n.data(), text.data(), std::min(text.size(), n.size()));
    return n;
}

// Builds the form DecodeDrawMessage accepts for chart commands. ARGUMENT is written for the two X
// range commands only and stays zero bytes for the others.
std::vector<uint8_t> EncodeChartMessage(const DisplayKey& key, uint32_t command, double argument) {
    formats::ChartMessage m{};
    std::memcpy(m.view_name, key.view.data(), 16);
    std::memcpy(m.object_name, key.object.data(), 16);
    std::memcpy(m.client_id, key.client.data(), 16);
    m.command = command;
    if (command == formats::CMD_X_RANGE || command == formats::CMD_X_RANGE_SMALL) {
        std::memcpy(m.argument, &argument, 8);
    }
    std::vector<uint8_t> out(sizeof m);
    std::memcpy(out.data(), &m, sizeof m);
    return out;
}

// The counterpart of the plot list branch in DecodeDrawMessage. The number of records is not
// checked here: none at all, or more than MAX_LINK_PLOTS, gives a message the decoder refuses.
std::vector<uint8_t> EncodePlotList(const DisplayKey& key, uint32_t command,
                                    const std::vector<PointRecord>& records) {
    std::vector<uint8_t> out(PLOT_LIST_HEAD + RECORD_SIZE * records.size(), 0);
    std::memcpy(out.data() + VIEW_AT, key.view.data(), 16);
    std::memcpy(out.data() + OBJECT_AT, key.object.data(), 16);
    std::memcpy(out.data() + CLIENT_AT, key.client.data(), 16);
    uint32_t count = static_cast<uint32_t>(records.size());
    std::memcpy(out.data() + COMMAND_AT, &command, 4);
    std::memcpy(out.data() + PLOT_COUNT_AT, &count, 4);
    for (size_t i = 0; i < records.size(); ++i) {
        // Zeroed first, so that bytes no field below sets go out as zero.
        formats::PlotRecord w{};
        w.pen = records[i].pen;
        w.marker = records[i].marker;
        w.color = records[i].color;
        w.plot_index = records[i].plot_index;
        w.yview_max = records[i].yview_max;
        w.yview_min = records[i].yview_min;
        w.value = records[i].value;
        w.display_tag = records[i].display_tag;
        std::memcpy(out.data() + PLOT_LIST_HEAD + RECORD_SIZE * i, &w, RECORD_SIZE);
    }
    return out;
}

}  // namespace kxgraph
