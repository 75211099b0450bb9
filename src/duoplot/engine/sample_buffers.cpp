// sample_buffers.cpp - setting plot values from tag arrays and retrieving them.
//
// X values become point positions either by the plot's X range or, when the
// X tags cannot be read as numbers or the first X lies below x_min, simply
// by their order. A position is refused (103/104) rather than clamped, and
// the refused entry is skipped; an X range of zero width, a NaN or an
// infinite position is refused the same way, so no index outside 0 .. n is
// ever formed. A NaN Y value is not above the empty value and so stores the
// point as POINT_EMPTY with the empty value.
#include "engine/sample_buffers.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "frame/result_codes.h"
#include "frame/tag_values.h"

namespace duoplot {

namespace {

template <class T>
std::unique_ptr<T[]> Allocate(uint32_t count) {
    return std::unique_ptr<T[]>(new (std::nothrow) T[count]());
}

void FillTagArray(TagRef* tags, TagRef first, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        tags[i].type = first.type;
        tags[i].index = static_cast<uint16_t>(first.index + i);
    }
}

// How X values turn into positions.
struct Positions {
    bool by_order;  // positions 0, 1, 2, ... in input order
    bool usable;    // the X range has a width
    double x_min;
    double factor;  // n / (x_max - x_min)
};

Positions MakePositions(const PlotDef& plot, int x_result, const double* x, uint32_t count) {
    Positions pos{};
    pos.by_order = x_result == RC_BAD_TAG || (count > 0 && x[0] < plot.x_min);
    pos.x_min = plot.x_min;
    const double width = plot.x_max - plot.x_min;
    pos.factor = static_cast<double>(plot.divisions) / width;
    pos.usable = width != 0.0 && std::isfinite(pos.factor);
    return pos;
}

// The point of entry I: 0 and *k, or the refusal code.
int PointOf(const Positions& pos, const double* x, uint32_t i, uint16_t n, uint32_t* k) {
    if (pos.by_order) return PositionToPoint(static_cast<double>(i), n, k);
    if (!pos.usable) return RC_X_ABOVE_RANGE;
    return PositionToPoint((x[i] - pos.x_min) * pos.factor, n, k);
}

}  // namespace

int PositionToPoint(double p, uint16_t n, uint32_t* index) {
    if (std::isnan(p)) return RC_X_ABOVE_RANGE;
    double k = std::trunc(p);
    if (p >= k && p - k >= 0.5) {
        k += 1.0;
    } else if (p < k && k - p >= 0.5 && k != 0.0) {
        k -= 1.0;
    }
    if (k > static_cast<double>(n)) return RC_X_ABOVE_RANGE;
    if (p < -0.5) return RC_X_BELOW_RANGE;
    *index = static_cast<uint32_t>(k);  // 0 .. n here
    return RC_OK;
}

int SetPlotValues(GraphicsLink& link, PlotDef& plot) {
    if (plot.values == nullptr || plot.point_state == nullptr) return RC_OK;
    const int16_t task = static_cast<int16_t>(link.own_task_id);

    int16_t raw = 0;
    const int count_signed = ReadTagAsInt16(task, plot.set_count_tag, &raw) == RC_OK ? raw : plot.set_count;
    if (count_signed <= 0) return RC_BAD_COUNT;
    const uint32_t count = static_cast<uint32_t>(count_signed);

    auto x_tags = Allocate<TagRef>(count);
    if (!x_tags) return RC_NO_MEMORY;
    auto y_tags = Allocate<TagRef>(count);
    if (!y_tags) return RC_NO_MEMORY;
    auto x = Allocate<double>(count);
    if (!x) return RC_NO_MEMORY;
    auto y = Allocate<double>(count);
    if (!y) return RC_NO_MEMORY;
    FillTagArray(x_tags.get(), plot.set_x_tag, count);
    FillTagArray(y_tags.get(), plot.set_y_tag, count);

    const int x_result = ReadTagsAsDouble(task, x_tags.get(), x.get(), count);
    if (x_result != RC_OK && x_result != RC_BAD_TAG) return x_result;
    const Positions pos = MakePositions(plot, x_result, x.get(), count);

    const int y_result = ReadTagsAsDouble(task, y_tags.get(), y.get(), count);
    if (y_result != RC_OK) return y_result;

    const double empty = EmptyValue(plot);
    int result = RC_OK;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t k = 0;
        const int rc = PointOf(pos, x.get(), i, plot.divisions, &k);
        if (rc != RC_OK) {
            result = rc;
            continue;
        }
        plot.values[k] = y[i];
        if (plot.values[k] > empty) {
            plot.point_state[k] = POINT_SAMPLED;
        } else {
            plot.point_state[k] = POINT_EMPTY;
            plot.values[k] = empty;
        }
    }
    return result;
}

int RetrievePlotValues(GraphicsLink& link, PlotDef& plot) {
    if (plot.values == nullptr) return RC_OK;
    const int16_t task = static_cast<int16_t>(link.own_task_id);

    uint16_t raw = 0;
    const uint32_t count =
        ReadTagAsUint16(task, plot.retrieve_count_tag, &raw) == RC_OK ? raw : plot.retrieve_count;
    if (count == 0) return RC_BAD_COUNT;

    auto x_tags = Allocate<TagRef>(count);
    if (!x_tags) return RC_NO_MEMORY;
    auto out_tags = Allocate<TagRef>(count);
    if (!out_tags) return RC_NO_MEMORY;
    FillTagArray(x_tags.get(), plot.retrieve_x_tag, count);
    FillTagArray(out_tags.get(), plot.retrieve_y_tag, count);
    auto x = Allocate<double>(count);
    if (!x) return RC_NO_MEMORY;

    const int x_result = ReadTagsAsDouble(task, x_tags.get(), x.get(), count);
    if (x_result != RC_OK && x_result != RC_BAD_TAG) return x_result;
    const Positions pos = MakePositions(plot, x_result, x.get(), count);

    auto out = Allocate<double>(count);
    if (!out) return RC_NO_MEMORY;

    // A refused entry keeps its place in the output array with the empty value.
    const double empty = EmptyValue(plot);
    int refusal = RC_OK;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t k = 0;
        const int rc = PointOf(pos, x.get(), i, plot.divisions, &k);
        if (rc != RC_OK) {
            refusal = rc;
            out[i] = empty;
        } else {
            out[i] = plot.values[k];
        }
    }
    const int written = WriteDoublesToTags(task, out_tags.get(), out.get(), count);
    if (written != RC_OK) return written;
    return refusal;
}

}  // namespace duoplot
