// kxgraph started without --bind: its viewer listens on the loopback address
// only. The real program runs on a kernel daemon of its own with the demo's
// charts; the listening sockets of its port are read from /proc/net/tcp and
// /proc/net/tcp6, so no connection to any address is made. Its operator
// token lies in a file of its own user only, never in its output.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include "std_regex.h"  // before any other inclusion of <regex>
#include <sstream>

#include "kxplatform_fixture.h"

namespace {

using namespace platform_test;

struct Listener {
    std::string file;      // tcp or tcp6
    std::string address;   // as the kernel shows it (hex)
};

constexpr const char* TCP_LISTEN = "0A";

// The sockets in the listening state on PORT, from /proc/net/FILE.
std::vector<Listener> ListenersOn(int port) {
    std::vector<Listener> found;
    for (const std::string file : {"tcp", "tcp6"}) {
        std::ifstream in("/proc/net/" + file);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const size_t colon = local.find(':');
            if (colon == std::string::npos || state != TCP_LISTEN) continue;
            if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
            found.push_back({file, local.substr(0, colon)});
        }
    }
    return found;
}

TEST(KxgraphBind, TheViewerListensOnLoopbackOnlyByDefault) {
    TempDir dir;
    std::filesystem::create_directories(dir / "app/demo/ct");
    // The demo's platform with its application folder in DIR.
    std::string platform = ReadFile(SourcePath("examples/demo/platform.toml"));
    const std::string app_variable = "KXAPP = \"app\"";
    ASSERT_NE(platform.find(app_variable), std::string::npos);
    platform.replace(platform.find(app_variable), app_variable.size(), "KXAPP = \"" + (dir / "app") + "\"");
    Daemon daemon(dir, platform);
    ASSERT_TRUE(daemon.ready()) << daemon.output();
    std::filesystem::copy_file(SourcePath("examples/demo/charts.toml"), dir / "charts.toml");
    const Result build = RunProgram({BinaryPath("ctbuild"), dir / "charts.toml", dir / "app/demo/ct",
                                     "--platform", dir / "platform.toml"});
    ASSERT_EQ(build.code, 0) << build.output << build.errors;

    // Only the port is given (any free one, so no other viewer is in the way).
    Process graph({BinaryPath("kxgraph"), "--port", "0"},
                  {"KXKERNEL_SOCKET=" + daemon.socket()});
    ASSERT_TRUE(graph.WaitForOutput("viewer: http://")) << graph.output();
    std::smatch url;
    const std::string output = graph.output();
    ASSERT_TRUE(std::regex_search(output, url, std::regex("viewer: http://([^/]+):(\\d+)/"))) << output;
    EXPECT_EQ(url[1].str(), "127.0.0.1");
    const int port = std::stoi(url[2]);

    // The address field is the 32-bit address as stored, printed as a number.
    std::ostringstream loopback;
    loopback << std::uppercase << std::hex;
    loopback.width(8);
    loopback.fill('0');
    loopback << htonl(INADDR_LOOPBACK);
    const std::vector<Listener> listeners = ListenersOn(port);
    ASSERT_EQ(listeners.size(), 1u) << "listening sockets on port " << port;
    EXPECT_EQ(listeners[0].file, "tcp");
    EXPECT_EQ(listeners[0].address, loopback.str());

    // The operator token's file: named in the output, readable by this user
    // only, the token itself never printed; removed at the stop.
    std::smatch file;
    ASSERT_TRUE(std::regex_search(output, file, std::regex("operator token file: (\\S+)"))) << output;
    struct stat st {};
    ASSERT_EQ(stat(file[1].str().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string token = ReadFile(file[1].str());
    ASSERT_EQ(token.size(), 33u) << token;
    EXPECT_EQ(output.find(token.substr(0, 32)), std::string::npos);

    graph.Signal(SIGTERM);
    EXPECT_EQ(graph.Wait(10s), 0) << graph.output();
    EXPECT_FALSE(std::filesystem::exists(file[1].str()));
    EXPECT_EQ(graph.output().find(token.substr(0, 32)), std::string::npos);
}

}  // namespace
