// kxbridge_stations.h - two kernels bridged through real NATS for the
// kxbridge tests: a nats-server (tests/support/nats_cluster.h), kernel
// daemons A and B each in a folder of its own, and a kxbridge process on
// each, started with the platform texts given and waited for (bounded)
// until both are linked. The test process itself is a task of kernel B
// (KXKERNEL_SOCKET points there once Start() returns); writes on A go
// through kxctl. Everything is stopped by its pid when the fixture goes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "kxkernel.h"
#include "kxkernel_inproc.h"
#include "kxplatform_fixture.h"
#include "nats_cluster.h"

namespace bridge_test {

using namespace std::chrono_literals;
using platform_test::BinaryPath;
using platform_test::Clock;
using platform_test::Daemon;
using platform_test::Process;
using platform_test::Result;
using platform_test::RunProgram;
using platform_test::TempDir;

// The tag counts both kernels share.
inline const std::string kTagCounts = R"([tags]
digital = 16
analog = 200
float = 4096
message = 4
long = 8
mailbox = 2
)";

struct Station {
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<Daemon> kernel;
    std::unique_ptr<Process> bridge;
    std::string platform;  // its platform file
};

class Stations {
  public:
    // NATS_EXTRA is added to the server's configuration (see NatsCluster).
    explicit Stations(const std::string& nats_extra = "") : nats_(dir_.path(), 1, nats_extra) {}
    ~Stations() { kx_client_reset(); }

    // Starts NATS, both kernels and both bridges with the [bridge] texts A
    // and B (the servers key is added); true once both bridges are linked.
    bool Start(const std::string& bridge_a, const std::string& bridge_b) {
        if (!nats_.Start()) return false;
        if (!StartStation(&a_, bridge_a) || !StartStation(&b_, bridge_b)) return false;
        if (!StartBridge(&a_) || !StartBridge(&b_)) return false;
        setenv("KXKERNEL_SOCKET", b_.kernel->socket().c_str(), 1);
        kx_client_reset();
        return a_.bridge->WaitForOutput("linked", 10s) && b_.bridge->WaitForOutput("linked", 10s);
    }

    bool StartBridge(Station* s) {
        s->bridge = std::make_unique<Process>(
            std::vector<std::string>{BinaryPath("kxbridge"), "--platform", s->platform},
            std::vector<std::string>{"KXKERNEL_SOCKET=" + s->kernel->socket()});
        return s->bridge->pid() > 0;
    }

    // kxctl on kernel A: "write TAG V..." or "force TAG V..." or "read TAG...".
    Result OnA(const std::vector<std::string>& args) { return Ctl(a_, args); }
    Result OnB(const std::vector<std::string>& args) { return Ctl(b_, args); }

    Station& a() { return a_; }
    Station& b() { return b_; }
    testsupport::NatsCluster& nats() { return nats_; }
    const TempDir& dir() const { return dir_; }

  private:
    bool StartStation(Station* s, const std::string& bridge) {
        s->dir = std::make_unique<TempDir>();
        const std::string text = kTagCounts + "[bridge]\nservers = " + nats_.toml_servers() + "\n" + bridge;
        s->kernel = std::make_unique<Daemon>(*s->dir, text);
        s->platform = *s->dir / "platform.toml";
        return s->kernel->ready();
    }

    static Result Ctl(Station& s, const std::vector<std::string>& args) {
        std::vector<std::string> argv{BinaryPath("kxctl"), "--socket", s.kernel->socket()};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv);
    }

    TempDir dir_;
    testsupport::NatsCluster nats_;
    Station a_, b_;
};

// Clears ID's change flags of TAGS.
inline void DrainChanges(int16_t id, const TagRef* tags, uint32_t count) {
    unsigned char value[24];
    for (uint32_t index = 0; rt_change_read(id, tags, count, &index, value) == 0 && index < count;) ++index;
}

// Waits at most TIMEOUT_MS for a change of one of TAGS; true and *INDEX when one came.
inline bool WaitChange(int16_t id, const TagRef* tags, uint32_t count, int timeout_ms, uint32_t* index = nullptr) {
    uint32_t i = 0;
    unsigned char value[24];
    const bool changed = rt_change_wait_timeout(id, tags, count, &i, value, timeout_ms) == 0;
    if (index) *index = i;
    return changed;
}

}  // namespace bridge_test
