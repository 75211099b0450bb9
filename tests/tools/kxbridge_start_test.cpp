// kxbridge started while no NATS server answers: it logs why, keeps trying,
// ends with 0 on a stop request in the meantime, and links once a server
// comes up.
// test-link: kxbridge_core kxtools kxplatformfile PkgConfig::NATS PkgConfig::HTTPLIB
#include <gtest/gtest.h>

#include <csignal>

#include "kxbridge_stations.h"

namespace {

using namespace bridge_test;
using namespace std::chrono_literals;

TEST(KxbridgeStart, WaitsForNatsAndStillStopsOnRequest) {
    TempDir nats_dir;
    testsupport::NatsCluster nats(nats_dir.path(), 1);  // ports chosen, not started yet
    TempDir kernel_dir;
    const std::string platform = kTagCounts + "[bridge]\nservers = " + nats.toml_servers() +
                                 "\nnode = \"A\"\nexport = [\"2:0-9\"]\n";
    Daemon kernel(kernel_dir, platform);
    ASSERT_TRUE(kernel.ready()) << kernel.output();
    const std::vector<std::string> argv{platform_test::BinaryPath("kxbridge"), "--platform",
                                        kernel_dir / "platform.toml"};
    const std::vector<std::string> env{"KXKERNEL_SOCKET=" + kernel.socket()};

    // Stopped while it waits for a server.
    {
        Process bridge(argv, env);
        ASSERT_TRUE(bridge.WaitForOutput("NATS refuses or cannot be reached: ", 5s)) << bridge.output();
        std::this_thread::sleep_for(500ms);
        bridge.Signal(SIGTERM);
        EXPECT_EQ(bridge.Wait(5s), std::optional<int>(0)) << bridge.output();
        EXPECT_NE(bridge.output().find("stopped before a NATS server accepted it"), std::string::npos)
            << bridge.output();
    }
    // Linked once the server comes up after it.
    Process bridge(argv, env);
    ASSERT_TRUE(bridge.WaitForOutput("NATS refuses or cannot be reached: ", 5s)) << bridge.output();
    ASSERT_TRUE(nats.Start()) << nats.log(0);
    EXPECT_TRUE(bridge.WaitForOutput("A running: ", 10s)) << bridge.output();
    bridge.Signal(SIGTERM);
    EXPECT_EQ(bridge.Wait(5s), std::optional<int>(0)) << bridge.output();
}

}  // namespace
