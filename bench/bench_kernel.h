// bench_kernel.h - the in-process kernel of the chart-server benches.
//
// BenchKernel starts a fresh in-process kernel with FLOATS float tags and 64
// of every other type, registers DUOPLOT, GRAPH and a feeder, and fills the
// process-wide link g_link by hand (the task's mailbox 5:0, the graphics
// mailbox 5:1, a long buffer of LINK_BUFFER_SIZE bytes). The destructor
// frees the buffer, clears g_link and discards the kernel.
//
// SetInputs points PLOT's set at float tags 0 .. PAIRS - 1 (X, the values 0,
// 1, 2, ...) and PAIRS .. 2 PAIRS - 1 (Y, 10 .. 59 over and over), writes
// them as the feeder, and answers the 2 PAIRS tags in that order.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "config/chart_model.h"
#include "engine/graphics_link.h"
#include "kxkernel.h"
#include "kxkernel_inproc.h"

namespace duoplot::bench {

struct BenchKernel {
    int16_t task = -1, graph = -1, feeder = -1;
    explicit BenchKernel(uint32_t floats) {
        const uint32_t counts[6] = {64, 64, floats, 64, 64, 64};
        kx_inproc_start(counts, 0);
        task = rt_register("DUOPLOT", "Duo-Plot", "LINE1", "D2", "op");
        graph = rt_register("GRAPH", "graphics", "LINE1", "D2", "op");
        feeder = rt_register("FEEDER", "feeder", "LINE1", "D2", "op");
        g_link = GraphicsLink{};
        g_link.own_task_id = static_cast<uint16_t>(task);
        g_link.graphics_task_id = static_cast<uint16_t>(graph);
        g_link.own_mailbox = TagRef{KX_MAILBOX, 0};
        g_link.graphics_mailbox = TagRef{KX_MAILBOX, 1};
        g_link.long_buffer = static_cast<uint8_t*>(std::calloc(LINK_BUFFER_SIZE, 1));
        g_link.header.buffer_size = LINK_BUFFER_SIZE;
        g_link.header.reply = g_link.own_mailbox;
        g_link.header.sender = static_cast<uint16_t>(task);
    }
    ~BenchKernel() {
        std::free(g_link.long_buffer);
        g_link = GraphicsLink{};
        kx_inproc_stop();
    }
    BenchKernel(const BenchKernel&) = delete;
    BenchKernel& operator=(const BenchKernel&) = delete;
};

inline std::vector<TagRef> SetInputs(const BenchKernel& k, PlotDef& plot, uint32_t pairs) {
    plot.set_x_tag = TagRef{KX_FLOAT, 0};
    plot.set_y_tag = TagRef{KX_FLOAT, static_cast<uint16_t>(pairs)};
    plot.set_count_tag = TagRef{0xFFFF, 0xFFFF};
    plot.set_count = static_cast<int16_t>(pairs);
    std::vector<TagRef> tags(2 * pairs);
    std::vector<double> v(2 * pairs);
    for (uint32_t i = 0; i < 2 * pairs; ++i) {
        tags[i] = TagRef{KX_FLOAT, static_cast<uint16_t>(i)};
        v[i] = i < pairs ? i : 10.0 + (i % 50);
    }
    rt_write(k.feeder, tags.data(), static_cast<int>(tags.size()), v.data());
    return tags;
}

}  // namespace duoplot::bench
