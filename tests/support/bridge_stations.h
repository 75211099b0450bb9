// bridge_stations.h - kernels with their bridges on one NATS cluster, for
// the bridge's fault, soak and benchmark runs (header only, no test
// framework needed).
//
// A Station is one kernel daemon (build/bin/kxkernel on DIR/kxkernel.sock)
// and its bridge (build/bin/kxbridge on DIR/platform.toml with
// KXKERNEL_SOCKET set), each a child process of the caller that can be
// started, stopped, killed (kill -9) and started again by its pid. Its log
// files are DIR/kernel.log and DIR/bridge.log (appended across restarts).
// Tag values are read and written through build/bin/kxctl, so one test
// process reaches several kernels (the kernel library serves one kernel per
// process). Every wait is bounded.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "wait_for.h"

#ifndef DUOPLOT_BINARY_DIR
#error "DUOPLOT_BINARY_DIR names the build directory"
#endif

namespace testsupport {

inline std::string BuiltProgram(const std::string& name) {
    return std::string(DUOPLOT_BINARY_DIR) + "/bin/" + name;
}

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The [tags] section of the stations: counts large enough for the benches.
inline constexpr const char* kStationTags =
    "[tags]\ndigital = 64\nanalog = 64\nfloat = 4096\nmessage = 16\nlong = 64\nmailbox = 8\n";

// A [bridge] section. EXPORTS is a TOML array ("[\"2:0-99\"]"), IMPORTS a
// TOML array of inline tables; EXTRA more lines of the section.
inline std::string BridgeSection(const std::string& node, const std::string& servers,
                                 const std::string& exports, const std::string& imports,
                                 const std::string& extra = "") {
    return "[bridge]\nnode = \"" + node + "\"\nservers = " + servers + "\nexport = " + exports +
           "\nimport = " + imports + "\n" + extra;
}

class Station {
  public:
    // DIR exists; PLATFORM_TEXT is the whole platform file (tags + bridge).
    Station(std::string dir, std::string node, const std::string& platform_text)
        : dir_(std::move(dir)), node_(std::move(node)) {
        std::ofstream(platform()) << platform_text;
    }
    ~Station() {
        bridge_.Kill();
        kernel_.Kill();
    }
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    const std::string& node() const { return node_; }
    const std::string& dir() const { return dir_; }
    std::string platform() const { return dir_ + "/platform.toml"; }
    std::string socket() const { return dir_ + "/kxkernel.sock"; }
    ChildProcess& kernel() { return kernel_; }
    ChildProcess& bridge() { return bridge_; }
    std::string kernel_log() const { return ReadWholeFile(dir_ + "/kernel.log"); }
    std::string bridge_log() const { return ReadWholeFile(dir_ + "/bridge.log"); }

    // Starts the kernel (a fresh database) and waits until its socket is there.
    bool StartKernel(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::error_code ignored;
        std::filesystem::remove(socket(), ignored);
        if (!kernel_.Start({BuiltProgram("kxkernel"), "--config", platform(), "--socket", socket()},
                           {}, dir_ + "/kernel.log"))
            return false;
        return WaitFor([&] { return std::filesystem::exists(socket()) || !kernel_.running(); },
                       timeout) &&
               kernel_.running();
    }
    void KillKernel() { kernel_.Kill(); }
    std::optional<int> StopKernel() { return kernel_.Stop(); }

    // Starts the bridge on this kernel (it registers as task KXBRIDGE).
    bool StartBridge(const std::vector<std::string>& options = {}) {
        std::vector<std::string> argv{BuiltProgram("kxbridge"), "--platform", platform()};
        argv.insert(argv.end(), options.begin(), options.end());
        return bridge_.Start(argv, {"KXKERNEL_SOCKET=" + socket()}, dir_ + "/bridge.log");
    }
    void KillBridge() { bridge_.Kill(); }
    std::optional<int> StopBridge() { return bridge_.Stop(); }

    // kxctl ARGS on this kernel: its stdout, or nothing when it failed or
    // did not end within 5 s.
    std::optional<std::string> Kxctl(const std::vector<std::string>& args) {
        const std::string out = dir_ + "/kxctl.out";
        std::error_code ignored;
        std::filesystem::remove(out, ignored);
        std::vector<std::string> argv{BuiltProgram("kxctl"), "--socket", socket(), "--json"};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess run;
        if (!run.Start(argv, {}, out)) return std::nullopt;
        const std::optional<int> code = run.Wait(std::chrono::seconds(5));
        if (!code) run.Kill();
        if (!code || *code != 0) return std::nullopt;
        return ReadWholeFile(out);
    }

    // Writes VALUES to consecutive tags from TAG ("2:10") on; FORCE marks
    // them changed even when a value stays.
    bool Write(const std::string& tag, const std::vector<double>& values, bool force = false) {
        std::vector<std::string> args{force ? "force" : "write", tag};
        for (double v : values) {
            std::ostringstream text;
            text.precision(17);
            text << v;
            args.push_back(text.str());
        }
        return Kxctl(args).has_value();
    }

    // The values of TAGS as numbers (messages: their text parsed), or
    // nothing when the kernel does not answer.
    std::optional<std::vector<double>> Read(const std::vector<std::string>& tags) {
        std::vector<std::string> args{"read"};
        args.insert(args.end(), tags.begin(), tags.end());
        const std::optional<std::string> text = Kxctl(args);
        if (!text) return std::nullopt;
        const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
        if (!doc.is_array() || doc.size() != tags.size()) return std::nullopt;
        std::vector<double> values;
        for (const nlohmann::json& entry : doc) {
            const nlohmann::json& v = entry["value"];
            values.push_back(v.is_number() ? v.get<double>()
                             : v.is_string() ? std::atof(v.get<std::string>().c_str())
                                             : 0.0);
        }
        return values;
    }
    std::optional<double> Read(const std::string& tag) {
        const auto values = Read(std::vector<std::string>{tag});
        if (!values) return std::nullopt;
        return (*values)[0];
    }

    // Waits until TAG reads WANT; false after TIMEOUT.
    bool WaitValue(const std::string& tag, double want,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return WaitFor([&] { return Read(tag) == want; }, timeout, std::chrono::milliseconds(20));
    }

  private:
    std::string dir_, node_;
    ChildProcess kernel_, bridge_;
};

// TYPE:FIRST .. TYPE:FIRST+COUNT-1 as separate tag texts (kxctl read takes a list).
inline std::vector<std::string> TagList(int type, int first, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back(std::to_string(type) + ":" + std::to_string(first + i));
    return out;
}

}  // namespace testsupport
