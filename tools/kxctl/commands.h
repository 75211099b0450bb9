// commands.h - the commands of kxctl, one function each.
//
// Every command prints its result on standard output (plain text, or one JSON
// document with --json; watch prints one JSON object per line) and its errors
// on standard error, and returns the process exit code: 0 success, 1 failure.
#pragma once

#include <string>
#include <vector>

#include "kernel_session.h"
#include "platform_setup.h"

namespace kxctl {

struct CommandContext {
    kxtools::KernelSession session;       // the tool's registration
    const kxtools::PlatformSetup* setup;  // tag and task names; may be null
    bool json = false;                    // --json
};

int RunTasks(CommandContext& context, const std::vector<std::string>& names);
// NAMED: the names were asked for, so one that is not defined is an error.
int RunVars(CommandContext& context, const std::vector<std::string>& names, bool named);
// Lists the platform file's tag names (those containing one of PATTERNS,
// all when empty) with tag, type and current value.
int RunNames(CommandContext& context, const std::vector<std::string>& patterns);
int RunRead(CommandContext& context, const std::vector<std::string>& tags);
int RunWrite(CommandContext& context, const std::string& tag,
             const std::vector<std::string>& values, bool forced);
// Blocks Ctrl-C and SIGTERM in the calling thread and every thread started
// after it, for RunWatch. Call before the first kernel call.
void BlockStopSignals();

// Prints every change of TAGS (the current values first) until Ctrl-C, or
// until COUNT changes were printed when COUNT > 0.
int RunWatch(CommandContext& context, const std::vector<std::string>& tags, long count);
int RunPost(CommandContext& context, const std::string& mailbox, const std::string& type,
            const std::string& hex, const std::string& to_task, const std::string& reply);
// Asks TASK to stop; with WAIT_SECONDS > 0 waits that long for it to end.
int RunStop(CommandContext& context, const std::string& task, double wait_seconds);

// set-plot: the tags of one plot of the chart configuration and the values.
struct SetPlotRequest {
    std::string x_tag;  // may be empty: the Y values go to points 0, 1, 2 ...
    std::string y_tag;
    std::vector<std::string> x;
    std::vector<std::string> y;
    std::string count_tag;  // may be empty
    std::string trigger;    // may be empty: the Y tags are forced instead
    std::string done;
    std::string status;  // may be empty
    double timeout_seconds = 5.0;
};

// Fills the tags of REQUEST that it leaves empty from plot PLOT of chart
// CHART of the chart configuration CHARTS (compiled as ctbuild compiles it,
// with the platform file PLATFORM when not empty). false with WHY.
bool PlotTagsFromCharts(const std::string& charts, const std::string& platform,
                        const std::string& chart, const std::string& plot, SetPlotRequest& request,
                        std::string& why);

// Writes the X array, the count, the Y array, clears the done tag, forces
// the trigger, then waits (bounded) until the done tag reads 1 and prints the
// chart's status. 0 when done with status 0; 1 on a timeout, a status other
// than 0 or any failure.
int RunSetPlot(CommandContext& context, const SetPlotRequest& request);

// Bytes of a hex text ("01a0ff", separators ' ', ':', '-' allowed, "0x"
// prefix allowed). False with a message in ERROR on an odd or bad digit.
bool ParseHexData(const std::string& text, std::vector<unsigned char>& bytes, std::string& error);

}  // namespace kxctl
