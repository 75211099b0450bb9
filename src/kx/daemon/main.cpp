// main.cpp - kxkernel: the kernel daemon.
//
//   kxkernel --config FILE --socket PATH
//
// Reads the platform file, builds the database region in shared memory
// with the initial tag values of [values],
// serves the socket until SIGTERM or SIGINT. Exit 0 after such a stop, 1
// when the platform file or the socket is refused (the message names the
// file and line).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "core/kernel_core.h"
#include "daemon/server.h"
#include "os/process.h"
#include "os/shared_memory.h"
#include "platform/platform_file.h"
#include "duoplot_version.h"

namespace {

// Builds the region for FILE in shared memory; false with *error.
bool BuildRegion(const kx::PlatformFile& file, int* fd, kx::Region* region, uint64_t* size,
                 std::string* error) {
    kx::RegionConfig config{};
    for (int t = 0; t < kx::KX_TYPE_COUNT; ++t) config.counts[t] = file.counts[t];
    config.mailbox_limit = file.mailbox_limit;
    if (kx::RegionConfigCheck(config) != 0) {
        *error = "tag counts out of range";
        return false;
    }
    *size = kx::RegionSize(config);
    void* memory = nullptr;
    if (!kx::SharedCreate(*size, fd, &memory) || kx::RegionFormat(memory, config) != 0) {
        *error = "cannot create the shared database region";
        return false;
    }
    *region = kx::RegionAt(memory);
    for (const auto& [name, value] : file.variables) {
        if (kx::CoreSetVariable(*region, name.c_str(), value.c_str()) != 0) {
            *error = "too many platform variables";
            return false;
        }
    }
    for (const kx::PlatformTask& t : file.tasks) {
        if (kx::CoreSetTaskEntry(*region, t.name.c_str(), t.options.c_str(), t.status_tag,
                                 t.message_tag) != 0) {
            *error = "too many task entries";
            return false;
        }
    }
    // Initial tag values, before any task can register: nobody is marked
    // changed, the tags simply start with them.
    for (const kx::PlatformValue& v : file.values) {
        unsigned char area[24];
        kx::PlatformValueArea(v, area);
        if (kx::CoreWrite(*region, -1, &v.tag, 1, area, false) != 0) {
            *error = "line " + std::to_string(v.line) + ": cannot set tag " +
                     kx::TagRefText(v.tag);
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "kxkernel: the kernel daemon; holds the real-time database and serves tasks "
        "on a Unix-domain socket"};
    std::string config_path, socket_path;
    int shutdown_ms = 3000;
    int frame_timeout_ms = 5000;
    app.add_option("--config", config_path, "platform file (TOML)")->required();
    app.add_option("--socket", socket_path, "socket to serve (created mode 0600)")->required();
    app.add_option("--shutdown-wait", shutdown_ms,
                   "milliseconds tasks get to exit after SIGTERM/SIGINT")
        ->check(CLI::Range(0, 600000));
    app.add_option("--frame-timeout", frame_timeout_ms,
                   "milliseconds a connection gets to greet, and to complete a request it began")
        ->check(CLI::Range(1, 600000));
    app.set_version_flag("--version", std::string("kxkernel ") + DUOPLOT_VERSION_TEXT);
    CLI11_PARSE(app, argc, argv);

    kx::PlatformFile file;
    std::string error;
    if (!kx::ReadPlatformFile(config_path, &file, &error)) {
        std::fprintf(stderr, "kxkernel: %s\n", error.c_str());
        return 1;
    }
    kx::ServerConfig server;
    kx::Region region;
    if (!BuildRegion(file, &server.region_fd, &region, &server.region_size, &error)) {
        std::fprintf(stderr, "kxkernel: %s: %s\n", config_path.c_str(), error.c_str());
        return 1;
    }
    server.socket_path = socket_path;
    server.program_directory = kx::ProgramDirectory();
    server.shutdown_wait_ms = shutdown_ms;
    server.frame_timeout_ms = frame_timeout_ms;
    int rc = kx::RunServer(region, server, &error);
    if (rc != 0) std::fprintf(stderr, "kxkernel: %s\n", error.c_str());
    return rc;
}
