// soak_feeder - a data task for the fault and load tests: feeds the demo
// platform's five plots (pump head, efficiency, power, measured point;
// furnace profile) as fast as the chart server answers, and accounts for
// every set trigger.
//
//   soak_feeder [--platform FILE] [--task NAME] [--seconds N] [--drain S]
//               [--resend-after S]
//
// Each plot has at most one set outstanding: the feeder writes 0 to the
// plot's done tag, writes new Y values, forces the set trigger, and sends
// the plot's next set as soon as the done tag turns 1. No pause anywhere:
// the rate is what the chart server sustains. After --seconds (0: until a
// stop request) no new sets go out and the feeder waits up to --drain
// seconds for the outstanding ones. With --resend-after, a set without its
// done tag after that many seconds is sent again and counted as resent
// (for runs in which the chart server is killed and restarted).
//
// Every second a line "soak_feeder: sent S acknowledged A" goes to stdout;
// at the end one line of JSON:
//   {"sent":S,"acknowledged":A,"lost":L,"resent":R,"max_latency_ms":M,
//    "mean_latency_ms":X,"plots":[{"name":..,"sent":..,"acknowledged":..},..]}
// Exit 0 when no set was lost or the feeder was asked to stop, 2 when sets
// were lost, 1 when the kernel was lost or the platform file is unusable.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "kxkernel.h"
#include "platform_setup.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Plot {
    const char* name;
    const char* x;       // X array (written once)
    const char* y;       // Y array
    const char* count;   // count tag
    const char* trigger;
    const char* done;
    int points;
    TagRef x_tag{}, y_tag{}, count_tag{}, trigger_tag{}, done_tag{};
    bool outstanding = false;
    Clock::time_point sent_at{};
    long sent = 0, acknowledged = 0;
};

struct Feeder {
    int16_t id = -1;
    std::vector<Plot> plots;
    long resent = 0;
    double max_latency_ms = 0, total_latency_ms = 0;
    bool lost_kernel = false;
};

bool Resolve(const kxtools::PlatformSetup& setup, const char* name, TagRef* out) {
    const auto found = setup.names.find(name);
    if (found == setup.names.end()) {
        std::fprintf(stderr, "soak_feeder: %s: [names] has no tag \"%s\"\n", setup.path.c_str(), name);
        return false;
    }
    *out = found->second;
    return true;
}

std::vector<TagRef> Consecutive(TagRef first, int n) {
    std::vector<TagRef> refs;
    for (int i = 0; i < n; ++i) refs.push_back({first.type, static_cast<uint16_t>(first.index + i)});
    return refs;
}

bool Ok(Feeder& f, int rc) {
    if (rc == 0) return true;
    const int e = rt_errno(f.id);
    if (e == KX_EUNREACHABLE || e == KX_EUNREGISTERED || e == KX_ESTOP) f.lost_kernel = e != KX_ESTOP;
    return false;
}

// Values that change every set, within the plot's Y range.
std::vector<double> Values(const Plot& p, long round) {
    std::vector<double> v(p.points);
    for (int i = 0; i < p.points; ++i) {
        const double phase = 0.05 * static_cast<double>(round) + 0.3 * i;
        v[i] = std::string(p.name) == "TEMPERATURE" ? 1100.0 + 150.0 * std::sin(phase)
                                                     : 30.0 + 20.0 * std::sin(phase);
    }
    return v;
}

bool Send(Feeder& f, Plot& p) {
    const int16_t zero = 0, one = 1;
    const std::vector<double> y = Values(p, p.sent);
    const std::vector<TagRef> refs = Consecutive(p.y_tag, p.points);
    if (!Ok(f, rt_write(f.id, &p.done_tag, 1, &zero)) ||
        !Ok(f, rt_write(f.id, refs.data(), static_cast<int>(refs.size()), y.data())) ||
        !Ok(f, rt_forced_write(f.id, &p.trigger_tag, 1, &one)))
        return false;
    p.outstanding = true;
    p.sent_at = Clock::now();
    ++p.sent;
    return true;
}

// Takes every changed done tag without waiting; false when the kernel failed.
bool TakeDone(Feeder& f, const std::vector<TagRef>& done_tags, bool send_next) {
    for (;;) {
        uint32_t index = 0;
        int16_t value[12] = {};  // room for any value form
        if (rt_change_read(f.id, done_tags.data(), static_cast<uint32_t>(done_tags.size()), &index, value) != 0) {
            return rt_errno(f.id) == KX_ENOMSG || Ok(f, 1);
        }
        if (index >= f.plots.size()) continue;
        Plot& p = f.plots[index];
        if (value[0] != 1 || !p.outstanding) continue;
        p.outstanding = false;
        ++p.acknowledged;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - p.sent_at).count();
        f.max_latency_ms = std::max(f.max_latency_ms, ms);
        f.total_latency_ms += ms;
        if (send_next && !Send(f, p)) return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"soak_feeder: feeds the demo platform's plots at full speed and accounts for every set"};
    std::string platform;
    std::string task = "SOAKFEED";
    double seconds = 20, drain = 5, resend_after = 0;
    app.add_option("--platform", platform, "platform file (default: $KXPLATFORM)");
    app.add_option("--task", task, "task name to register");
    app.add_option("--seconds", seconds, "how long to send sets (0: until a stop request)")->check(CLI::NonNegativeNumber);
    app.add_option("--drain", drain, "seconds to wait for the outstanding sets at the end")->check(CLI::NonNegativeNumber);
    app.add_option("--resend-after", resend_after, "send a set again after this many seconds without its done tag")
        ->check(CLI::NonNegativeNumber);
    CLI11_PARSE(app, argc, argv);
    if (platform.empty() && std::getenv("KXPLATFORM")) platform = std::getenv("KXPLATFORM");
    if (platform.empty()) {
        std::fprintf(stderr, "soak_feeder: no platform file: give --platform or set KXPLATFORM\n");
        return 1;
    }
    kxtools::PlatformSetup setup;
    std::string error;
    if (!kxtools::LoadPlatformSetup(platform, setup, error)) {
        std::fprintf(stderr, "soak_feeder: %s\n", error.c_str());
        return 1;
    }
    Feeder f;
    f.plots = {
        {"HEAD", "pump.curve_q", "pump.head", "pump.curve_count", "pump.head_set", "pump.head_done", 13},
        {"EFFICIENCY", "pump.curve_q", "pump.efficiency", "pump.curve_count", "pump.efficiency_set",
         "pump.efficiency_done", 13},
        {"POWER", "pump.curve_q", "pump.power", "pump.curve_count", "pump.power_set", "pump.power_done", 13},
        {"MEASURED", "pump.meas_q", "pump.meas_head", "pump.meas_count", "pump.meas_set", "pump.meas_done", 1},
        {"TEMPERATURE", "furnace.position", "furnace.temperature", "furnace.count", "furnace.set", "furnace.done",
         25},
    };
    for (Plot& p : f.plots) {
        if (!Resolve(setup, p.x, &p.x_tag) || !Resolve(setup, p.y, &p.y_tag) || !Resolve(setup, p.count, &p.count_tag) ||
            !Resolve(setup, p.trigger, &p.trigger_tag) || !Resolve(setup, p.done, &p.done_tag))
            return 1;
    }
    f.id = rt_register(task.c_str(), "Soak feeder", nullptr, nullptr, nullptr);
    if (f.id < 0) {
        std::fprintf(stderr, "soak_feeder: cannot register as %s (error %d)\n", task.c_str(), rt_errno(f.id));
        return 1;
    }
    // X positions and counts, once: evenly over each plot's X range.
    for (Plot& p : f.plots) {
        const double span = std::string(p.name) == "TEMPERATURE" ? 24.0 : 120.0;
        std::vector<double> x(p.points);
        for (int i = 0; i < p.points; ++i) x[i] = p.points == 1 ? span / 2 : span * i / (p.points - 1);
        const std::vector<TagRef> refs = Consecutive(p.x_tag, p.points);
        const int16_t count = static_cast<int16_t>(p.points);
        if (!Ok(f, rt_write(f.id, refs.data(), static_cast<int>(refs.size()), x.data())) ||
            !Ok(f, rt_write(f.id, &p.count_tag, 1, &count))) {
            std::fprintf(stderr, "soak_feeder: cannot write the X values (error %d)\n", rt_errno(f.id));
            return 1;
        }
    }
    std::vector<TagRef> done_tags;
    for (const Plot& p : f.plots) done_tags.push_back(p.done_tag);
    std::printf("soak_feeder: registered as %s, feeding %zu plots\n", task.c_str(), f.plots.size());
    std::fflush(stdout);

    const auto start = Clock::now();
    auto next_report = start + std::chrono::seconds(1);
    bool stopped = false;
    for (Plot& p : f.plots)
        if (!Send(f, p)) break;
    while (!f.lost_kernel) {
        const auto now = Clock::now();
        if (seconds > 0 && now - start >= std::chrono::duration<double>(seconds)) break;
        if (rt_test_stop(f.id) == 1) {
            stopped = true;
            break;
        }
        if (!TakeDone(f, done_tags, true)) break;
        if (resend_after > 0) {
            for (Plot& p : f.plots) {
                if (p.outstanding && now - p.sent_at >= std::chrono::duration<double>(resend_after)) {
                    --p.sent;  // the set is repeated, not a new one
                    ++f.resent;
                    if (!Send(f, p)) break;
                }
            }
        }
        if (now >= next_report) {
            long sent = 0, acked = 0;
            for (const Plot& p : f.plots) sent += p.sent, acked += p.acknowledged;
            std::printf("soak_feeder: sent %ld acknowledged %ld\n", sent, acked);
            std::fflush(stdout);
            next_report += std::chrono::seconds(1);
        }
        std::this_thread::yield();
    }
    // The outstanding sets get their time to be answered.
    const auto drain_end = Clock::now() + std::chrono::duration<double>(drain);
    while (!f.lost_kernel && Clock::now() < drain_end) {
        bool any = false;
        for (const Plot& p : f.plots) any = any || p.outstanding;
        if (!any || !TakeDone(f, done_tags, false)) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    long sent = 0, acked = 0;
    std::string plots;
    for (const Plot& p : f.plots) {
        sent += p.sent;
        acked += p.acknowledged;
        plots += std::string(plots.empty() ? "" : ",") + "{\"name\":\"" + p.name + "\",\"sent\":" +
                 std::to_string(p.sent) + ",\"acknowledged\":" + std::to_string(p.acknowledged) + "}";
    }
    std::printf("{\"sent\":%ld,\"acknowledged\":%ld,\"lost\":%ld,\"resent\":%ld,\"max_latency_ms\":%.3f,"
                "\"mean_latency_ms\":%.3f,\"stopped\":%s,\"kernel_lost\":%s,\"plots\":[%s]}\n",
                sent, acked, sent - acked, f.resent, f.max_latency_ms, acked ? f.total_latency_ms / acked : 0.0,
                stopped ? "true" : "false", f.lost_kernel ? "true" : "false", plots.c_str());
    std::fflush(stdout);
    if (f.lost_kernel) return 1;
    rt_exit(f.id);
    // A stop request may come while sets are outstanding (the platform stops
    // the chart server at the same time): not a loss.
    return sent == acked || stopped ? 0 : 2;
}
