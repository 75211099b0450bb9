// kxbridge - carries chosen tags (and mailboxes) between kernels on several
// machines over NATS: a task like any other, one per kernel, configured by
// the [bridge] section of the platform file ($KXPLATFORM or --platform).
// Ends with 0 on a stop request (SIGINT and SIGTERM make one), 1 on a
// configuration fault or when the kernel is lost.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "bridge_config.h"
#include "bridge_log.h"
#include "bridge_loop.h"
#include "duoplot_version.h"
#include "task_start.h"
#include "kxkernel.h"

int main(int argc, char** argv) {
    CLI::App app{"kxbridge: carries tags and mailboxes between kernels over NATS"};
    std::string platform;
    std::string task = "KXBRIDGE";
    bool check = false;
    app.add_option("--platform", platform, "platform file with the [bridge] section (default: $KXPLATFORM)");
    app.add_option("--task", task, "task name to register")->check(kxtools::TaskNameFault);
    app.add_flag("--check", check, "check the [bridge] section and end (no kernel, no NATS)");
    app.set_version_flag("--version", std::string("kxbridge ") + DUOPLOT_VERSION_TEXT);
    CLI11_PARSE(app, argc, argv);

    if (!kxtools::FindPlatformFile(&platform)) {
        kxbridge::BridgeLog::Always("no platform file: give --platform or set KXPLATFORM");
        return 1;
    }
    kxbridge::BridgeConfig config;
    std::string error;
    if (!kxbridge::LoadBridgeConfig(platform, &config, &error)) {
        kxbridge::BridgeLog::Always(error);
        return 1;
    }
    if (check) {
        std::printf("kxbridge: %s: [bridge] is valid (node %s, %zu export, %zu import entries)\n",
                    platform.c_str(), config.node.c_str(), config.exports.size(), config.imports.size());
        return 0;
    }
    const sigset_t signals = kxtools::BlockStopSignals();
    const int16_t id = rt_register(task.c_str(), "NATS bridge", nullptr, nullptr, nullptr);
    if (id < 0) {
        kxbridge::BridgeLog::Always("cannot register as " + task + ": kernel error " + std::to_string(rt_errno(id)));
        return 1;
    }
    kxtools::ForwardStopSignals(signals, id, task);
    const int result = kxbridge::RunBridge(config, id);
    rt_exit(id);
    return result;
}
