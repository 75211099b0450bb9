// engine_plot.h - a plot with its own point buffers, for the engine tests.
//
// The buffers are exactly divisions + 3 entries long, so that any access
// beyond them shows under the address sanitizer.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>

#include "config/chart_model.h"

namespace duoplot::test {

struct TestPlot {
    PlotDef plot{};
    std::unique_ptr<double[]> values;
    std::unique_ptr<double[]> curve;
    std::unique_ptr<uint16_t[]> states;

    // A reset plot: every point holds the empty value and is POINT_EMPTY.
    explicit TestPlot(uint16_t divisions, double y_min = 0.0, double y_max = 100.0) {
        const std::size_t size = static_cast<std::size_t>(divisions) + 3;
        values.reset(new double[size]);
        curve.reset(new double[size]);
        states.reset(new uint16_t[size]);
        plot.x_min = 0.0;
        plot.x_max = divisions;
        plot.y_min = y_min;
        plot.y_max = y_max;
        plot.divisions = divisions;
        plot.values = values.get();
        plot.curve = curve.get();
        plot.point_state = states.get();
        plot.set_x_tag = plot.set_y_tag = plot.set_count_tag = {0xFFFF, 0xFFFF};
        plot.retrieve_x_tag = plot.retrieve_y_tag = plot.retrieve_count_tag = {0xFFFF, 0xFFFF};
        plot.display_tag = {0xFFFF, 0xFFFF};
        for (std::size_t i = 0; i < size; ++i) {
            values[i] = y_min - 1.0;
            curve[i] = y_min - 1.0;
            states[i] = POINT_EMPTY;
        }
    }
    TestPlot(const TestPlot&) = delete;
    TestPlot& operator=(const TestPlot&) = delete;

    void Sample(uint32_t index, double value) {
        values[index] = value;
        states[index] = POINT_SAMPLED;
    }
    void Samples(std::initializer_list<std::pair<uint32_t, double>> samples) {
        for (const auto& s : samples) Sample(s.first, s.second);
    }
};

}  // namespace duoplot::test
