// chart_model.cpp - the process-wide chart table and its release.
#include "config/chart_model.h"

#include <cstdlib>
#include <unordered_set>

namespace duoplot {

ChartTable g_charts;

void FreeChartTable(ChartTable& table) {
    // Colour-limit arrays may be shared by plots of several charts: free each once.
    std::unordered_set<ColorLimit*> limits;
    for (uint32_t c = 0; c < table.count; ++c) {
        ChartDef& chart = table.charts[c];
        if (chart.plots != nullptr) {
            for (uint32_t p = 0; p < chart.plot_count; ++p) {
                PlotDef& plot = chart.plots[p];
                std::free(plot.values);
                std::free(plot.curve);
                std::free(plot.point_state);
                if (plot.limits != nullptr) limits.insert(plot.limits);
            }
        }
        std::free(chart.plots);
        std::free(chart.clients);
    }
    for (ColorLimit* l : limits) std::free(l);
    std::free(table.charts);
    table = ChartTable{};
}

}  // namespace duoplot
