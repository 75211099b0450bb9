// kxmqtt - plant data in and out over MQTT: a task that takes Sparkplug B
// and JSON topics into tags, turns live pairs into chart arrays, and
// publishes tags as a Sparkplug B edge node. Configured by the [mqtt]
// section of the platform file ($KXPLATFORM or --platform). Ends with 0 on
// a stop request, 1 on a configuration fault or when the kernel is lost.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "bridge.h"
#include "event_log.h"
#include "kxkernel.h"
#include "mqtt_config.h"
#include "duoplot_version.h"
#include "task_start.h"

int main(int argc, char** argv) {
    CLI::App app{"kxmqtt: MQTT bridge task (Sparkplug B host and edge node, JSON topics)"};
    std::string platform;
    std::string task = "KXMQTT";
    bool check = false;
    app.add_option("--platform", platform, "platform file with the [mqtt] section (default: $KXPLATFORM)");
    app.add_option("--task", task, "task name to register")->check(kxtools::TaskNameFault);
    app.add_flag("--check", check, "check the [mqtt] section and end (no kernel, no broker)");
    app.set_version_flag("--version", std::string("kxmqtt ") + DUOPLOT_VERSION_TEXT);
    CLI11_PARSE(app, argc, argv);

    if (!kxtools::FindPlatformFile(&platform)) {
        kxmqtt::EventLog::Always("no platform file: give --platform or set KXPLATFORM");
        return 1;
    }
    kxmqtt::MqttConfig config;
    std::string error;
    if (!kxmqtt::LoadMqttConfig(platform, &config, &error)) {
        kxmqtt::EventLog::Always(error);
        return 1;
    }
    if (check) {
        std::printf("kxmqtt: %s: [mqtt] is valid (%zu sparkplug, %zu json, %zu window, %zu publish)\n",
                    platform.c_str(), config.sparkplug.size(), config.json.size(),
                    config.windows.size(), config.publish.size());
        return 0;
    }
    // SIGINT and SIGTERM end the task as a stop request does: cleanly, with
    // the offline STATE and NDEATH sent. A thread of its own takes them.
    const sigset_t signals = kxtools::BlockStopSignals();
    const int16_t id = rt_register(task.c_str(), "MQTT bridge", nullptr, nullptr, nullptr);
    if (id < 0) {
        kxmqtt::EventLog::Always("cannot register as " + task + ": kernel error " +
                                 std::to_string(rt_errno(id)));
        return 1;
    }
    TaskInfo info{};
    if (rt_get_task_info(id, &info) != 0) {
        info.status_tag = {KX_NO_TAG, KX_NO_TAG};
        info.message_tag = {KX_NO_TAG, KX_NO_TAG};
    }
    kxtools::ForwardStopSignals(signals, id, task);
    const int result = kxmqtt::RunBridge(config, id, info);
    rt_exit(id);
    return result;
}
