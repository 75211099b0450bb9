// demofeeder - the demo platform's data source.
//
// Registers as a task (FEEDER by default), finds its tags by name in the
// platform file ($KXPLATFORM or --platform) and feeds the demo's charts the
// way a plant's data tasks do: it writes the X and Y arrays into consecutive
// tags, then forces the plot's set trigger. The furnace profile is written
// every period (option -tN of the task's option text, or --period, default
// 100 ms), the pump curves and the measured operating point every tenth
// period; every three minutes a new pump test run clears the pump chart.
// It ends with code 0 on a stop request, with 1 when the kernel is lost.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "kernel_session.h"
#include "log_line.h"
#include "platform_setup.h"
#include "process_models.h"
#include "tag_value.h"
#include "task_start.h"
#include "task_report.h"
#include "duoplot_version.h"

namespace {

using namespace demofeeder;

struct Options {
    std::string platform;
    std::string task = "FEEDER";
    int period = 0;           // ms; 0: from the task's option text
    double run_seconds = 0;   // 0: until stopped
};

struct Feeder {
    int16_t id = -1;
    kxtools::PlatformSetup setup;
    std::map<std::string, TagRef> tags;  // every name the feeder uses
    TaskInfo info{};
    int failures = 0;
    bool lost = false;
};

constexpr const char* kNames[] = {"pump.curve_q",     "pump.head",
                                  "pump.efficiency",  "pump.power",
                                  "pump.curve_count", "pump.meas_q",
                                  "pump.meas_head",   "pump.meas_count",
                                  "pump.head_set",    "pump.efficiency_set",
                                  "pump.power_set",   "pump.meas_set",
                                  "pump.clear",       "pump.efficiency_good",
                                  "pump.speed",       "pump.meas_visible",
                                  "pump.head_intpol", "pump.retrieve_count",
                                  "furnace.position", "furnace.temperature",
                                  "furnace.count",    "furnace.set",
                                  "furnace.overheat", "furnace.intpol"};

// The feeder's own lines, with the tools' time stamp: progress on standard
// output, faults on standard error.
void Say(const std::string& text) {
    kxtools::LogLine(stdout, "demofeeder", text);
}
void Complain(const std::string& text) {
    kxtools::LogLine(stderr, "demofeeder", text);
}

// A kernel error number (0: none); the first ten are shown.
void Check(Feeder& feeder, int error, const char* what) {
    if (error == 0) return;
    if (error == KX_EUNREACHABLE || error == KX_EUNREGISTERED) feeder.lost = true;
    if (++feeder.failures <= 10) {
        Complain(std::string(what) + ": " + kxtools::KernelErrorText(error));
    }
}

// Numbers into the consecutive tags from NAME on, each in its tag's own form.
void WriteNumbers(Feeder& feeder, const char* name, const std::vector<double>& values) {
    Check(feeder, kxtools::WriteTagNumbers(feeder.id, feeder.tags[name], values), name);
}

// Forcing marks the trigger changed even when it already holds 1.
void Trigger(Feeder& feeder, const char* name) {
    Check(feeder, kxtools::WriteTagNumber(feeder.id, feeder.tags[name], 1, true), name);
}

void Report(Feeder& feeder, int status, const std::string& text) {
    kxtools::ReportTask(feeder.id, feeder.info, status, text);
}

// The number behind "-t" in the option text, or 0.
int PeriodOption(const char* options) {
    const char* at = std::strstr(options, "-t");
    return at ? std::atoi(at + 2) : 0;
}

// The platform file's tags of kNames into FEEDER; false with the error shown.
bool LoadTags(const std::string& platform, Feeder& feeder) {
    std::string error;
    if (!kxtools::LoadPlatformSetup(platform, feeder.setup, error)) {
        Complain(error);
        return false;
    }
    for (const char* name : kNames) {
        const auto found = feeder.setup.names.find(name);
        if (found == feeder.setup.names.end()) {
            Complain(platform + ": [names] has no tag \"" + name + "\"");
            return false;
        }
        feeder.tags[name] = found->second;
    }
    return true;
}

// The settings the charts take at start; the chart server applies them
// when they change, whenever it started.
void WriteSettings(Feeder& feeder) {
    WriteNumbers(feeder, "pump.meas_visible", {1});
    WriteNumbers(feeder, "pump.head_intpol", {31});  // parabolic, not extended
    WriteNumbers(feeder, "furnace.intpol", {14});    // linear, extended at both ends
    WriteNumbers(feeder, "pump.efficiency_good", {70.0});
    WriteNumbers(feeder, "furnace.overheat", {1280.0});
    WriteNumbers(feeder, "pump.curve_count", {double(kPumpCurvePoints)});
    WriteNumbers(feeder, "pump.meas_count", {1});
    WriteNumbers(feeder, "pump.retrieve_count", {1});
    WriteNumbers(feeder, "furnace.count", {double(kFurnacePoints)});
    WriteNumbers(feeder, "furnace.position", FurnacePositions());
}

// The pump's curves at the speed of time T and one measured operating point.
void FeedPump(Feeder& feeder, double t, std::mt19937& random) {
    const PumpCurves curves = ComputePumpCurves(PumpSpeed(t));
    WriteNumbers(feeder, "pump.speed", {curves.speed});
    WriteNumbers(feeder, "pump.curve_q", curves.flow);
    WriteNumbers(feeder, "pump.head", curves.head);
    WriteNumbers(feeder, "pump.efficiency", curves.efficiency);
    WriteNumbers(feeder, "pump.power", curves.power);
    Trigger(feeder, "pump.head_set");
    Trigger(feeder, "pump.efficiency_set");
    Trigger(feeder, "pump.power_set");
    const OperatingPoint point = MeasureOperatingPoint(t, curves.speed, random);
    WriteNumbers(feeder, "pump.meas_q", {point.flow});
    WriteNumbers(feeder, "pump.meas_head", {point.head});
    Trigger(feeder, "pump.meas_set");
}

// Feeds every PERIOD ms until a stop request, a lost kernel or the end of
// RUN_SECONDS; every three minutes a new pump test run clears the pump chart.
void Run(Feeder& feeder, int period, double run_seconds) {
    std::mt19937 random(20261218);
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    long tick = 0;
    int run = 1;
    while (!feeder.lost && rt_test_stop(feeder.id) != 1) {
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (run_seconds > 0 && t >= run_seconds) break;
        WriteNumbers(feeder, "furnace.temperature", FurnaceProfile(t, random));
        Trigger(feeder, "furnace.set");
        if (tick % 10 == 0) {
            if (t >= 180.0 * run) {
                ++run;
                Trigger(feeder, "pump.clear");
                Report(feeder, 1, "pump test run " + std::to_string(run));
            }
            FeedPump(feeder, t, random);
        }
        ++tick;
        next += std::chrono::milliseconds(period);
        // Sleep in short steps so that a stop request is answered at once.
        while (std::chrono::steady_clock::now() < next && rt_test_stop(feeder.id) != 1) {
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                next - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
        }
    }
    // rt_test_stop also answers 1 when the kernel is gone: tell the two apart.
    TaskInfo probe{};
    if (rt_get_task_info(feeder.id, &probe) < 0 && rt_errno(feeder.id) == KX_EUNREACHABLE) feeder.lost = true;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"demofeeder: feeds the demo platform's pump and furnace charts"};
    Options options;
    app.add_option("--platform", options.platform, "platform file (default: $KXPLATFORM)");
    app.add_option("--task", options.task, "task name to register");
    app.add_option("--period", options.period, "furnace period in ms (default: option -t of the task, else 100)")
        ->check(CLI::Range(10, 60000));
    app.add_option("--seconds", options.run_seconds, "end after this many seconds (default: run until stopped)");
    app.set_version_flag("--version", std::string("demofeeder ") + DUOPLOT_VERSION_TEXT);
    CLI11_PARSE(app, argc, argv);

    if (!kxtools::FindPlatformFile(&options.platform)) {
        Complain("no platform file: give --platform or set KXPLATFORM");
        return 1;
    }
    Feeder feeder;
    if (!LoadTags(options.platform, feeder)) return 1;

    feeder.id = rt_register(options.task.c_str(), "Demo feeder", nullptr, nullptr, nullptr);
    if (feeder.id < 0) {
        Complain("cannot register as " + options.task + ": " +
                 kxtools::KernelErrorText(rt_errno(feeder.id)));
        return 1;
    }
    feeder.info = kxtools::OwnTaskInfo(feeder.id);
    int period = options.period != 0 ? options.period : PeriodOption(feeder.info.options);
    if (period < 10) period = 100;
    Say("registered as " + options.task + ", furnace every " + std::to_string(period) + " ms, pump every " +
        std::to_string(period * 10) + " ms");

    WriteSettings(feeder);
    Report(feeder, 1, "feeding the pump and furnace charts");
    Run(feeder, period, options.run_seconds);
    if (feeder.lost) {
        Complain("the kernel is gone");
        return 1;
    }
    Report(feeder, 0, "stopped");
    rt_exit(feeder.id);
    Say("stopped");
    return 0;
}
