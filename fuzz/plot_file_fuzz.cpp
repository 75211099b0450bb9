// Fuzz target: restoring a plot from an arbitrary data file.
//
// Input: byte 0 selects the element type and X range, byte 1 the number of
// divisions, the rest is the file, served from memory through the file
// operations table. Checks: no crash or undefined behaviour, only the
// documented result codes, every point empty or sampled, and for double
// files a restored plot saved and restored again comes back unchanged.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/chart_model.h"
#include "datafiles/data_file_ops.h"
#include "datafiles/plot_file.h"
#include "frame/result_codes.h"
#include "frame/task.h"

using namespace duoplot;

namespace {

const uint8_t* g_input = nullptr;
std::size_t g_input_size = 0;
std::vector<uint8_t> g_saved;  // the bytes of the last save
char* g_stream_buffer = nullptr;
std::size_t g_stream_size = 0;
bool g_serve_saved = false;

std::FILE* MemoryOpen(const char*, const char* mode) {
    if (mode[0] == 'w') {
        std::free(g_stream_buffer);
        g_stream_buffer = nullptr;
        return open_memstream(&g_stream_buffer, &g_stream_size);
    }
    const uint8_t* data = g_serve_saved ? g_saved.data() : g_input;
    const std::size_t size = g_serve_saved ? g_saved.size() : g_input_size;
    if (size == 0) return std::fopen("/dev/null", "rb");
    return fmemopen(const_cast<uint8_t*>(data), size, "rb");
}

int MemoryClose(std::FILE* file) { return std::fclose(file); }
int MemorySync(std::FILE* file) { return std::fflush(file); }
int MemoryRename(const char*, const char*) {
    g_saved.assign(g_stream_buffer, g_stream_buffer + g_stream_size);
    return 0;
}
int MemoryRemove(const char*) { return 0; }
// Every save replaces the file in memory (renamed in place by MemoryRename).
SaveWay MemoryOpenReplacement(const char* path, SaveTarget* target, std::FILE** file) {
    std::snprintf(target->file, sizeof target->file, "%s", path);
    std::snprintf(target->temp, sizeof target->temp, "%s.new", path);
    *file = MemoryOpen(target->temp, "wb");
    return *file != nullptr ? SAVE_REPLACE : SAVE_REFUSED;
}

DataFileOps MemoryOps() {
    DataFileOps ops = HostDataFileOps();
    ops.open = MemoryOpen;
    ops.close = MemoryClose;
    ops.sync = MemorySync;
    ops.rename = MemoryRename;
    ops.remove = MemoryRemove;
    ops.open_replacement = MemoryOpenReplacement;
    return ops;
}

struct Plot {
    PlotDef def;
    std::vector<double> values, curve;
    std::vector<uint16_t> states;
    Plot(uint16_t divisions, double x_min, double x_max, uint16_t file_type)
        : values(divisions + 3u, -1.0), curve(divisions + 3u, -1.0), states(divisions + 3u, POINT_EMPTY) {
        std::memset(&def, 0, sizeof def);
        def.x_min = x_min;
        def.x_max = x_max;
        def.y_min = 0.0;
        def.divisions = divisions;
        def.file_type = file_type;
        def.file_set_only = 1;
        def.file_tag = {0xFFFF, 0xFFFF};
        def.values = values.data();
        def.curve = curve.data();
        def.point_state = states.data();
        std::snprintf(def.file_template, sizeof def.file_template, "/fuzz/plot.dat");
    }
};

bool Known(int rc) {
    return rc == RC_OK || rc == RC_X_BELOW_RANGE || rc == RC_X_ABOVE_RANGE || rc == RC_FILE_READ ||
           rc == RC_FILE_LENGTH;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static const DataFileOps ops = MemoryOps();
    SetDataFileOps(&ops);
    static TaskContext ctx;

    static const uint16_t kTypes[] = {0, 1, 2, 4, 3};
    static const double kRanges[][2] = {{0, 100}, {-1e6, 1e6}, {5, 5}, {100, 0}, {0, 1e-300}};
    const uint16_t file_type = kTypes[data[0] % 5];
    const double* range = kRanges[(data[0] / 5) % 5];
    const uint16_t divisions = data[1];
    g_input = data + 2;
    g_input_size = size - 2;
    g_serve_saved = false;

    Plot plot(divisions, range[0], range[1], file_type);
    const int rc = ReadPlotFile(ctx, plot.def);
    if (!Known(rc)) std::abort();
    for (uint32_t i = 0; i <= divisions; ++i)
        if (plot.states[i] != POINT_EMPTY && plot.states[i] != POINT_SAMPLED) std::abort();
    if (plot.states[divisions + 1] != POINT_EMPTY || plot.states[divisions + 2] != POINT_EMPTY) std::abort();

    // Doubles make an exact round trip through a set-only save.
    if (rc == RC_OK && file_type == 2 && divisions > 0 && std::isfinite(range[1] - range[0]) &&
        range[1] - range[0] > 1e-6) {
        g_saved.clear();
        if (WritePlotFile(ctx, plot.def) != RC_OK) std::abort();
        if (g_saved.empty()) {  // nothing sampled: nothing saved
            for (uint32_t i = 0; i <= divisions; ++i)
                if (plot.states[i] == POINT_SAMPLED) std::abort();
            return 0;
        }
        Plot again(divisions, range[0], range[1], file_type);
        g_serve_saved = true;
        if (ReadPlotFile(ctx, again.def) != RC_OK) std::abort();
        for (uint32_t i = 0; i <= divisions; ++i) {
            if (again.states[i] != plot.states[i]) std::abort();
            const double a = again.values[i], b = plot.values[i];
            if (!(a == b || (std::isnan(a) && std::isnan(b)))) std::abort();
        }
    }
    return 0;
}
