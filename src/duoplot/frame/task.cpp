// task.cpp - the task record, registration, options, the stop test and the exits.
#include "frame/task.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "frame/messages.h"
#include "frame/os_layer.h"
#include "frame/outputs.h"
#include "frame/tag_values.h"

namespace duoplot {

// Carries the task from registration to process exit, with option reading, the stop test and
// pauses in between. TaskInit comes first, because it fills task_id and info, which the other
// operations on the context use. Options are searched in the text the kernel delivered in info,
// not on the command line. TaskExit is the counterpart: it sets the last status, leaves the kernel
// and ends the process.
TaskContext g_task;
int32_t pan_zoom_divisor = 1;

namespace {

// rt_get_env into FIELD: the field's address, or null (field emptied) when
// the variable is not defined.
template <std::size_t N>
const char* ReadPlatformVariable(const char* name, char (&field)[N]) {
    const char* value = rt_get_env(name, field, static_cast<int>(N));
    // Guarantees a terminated text whatever the call left in the last byte; KXDOMAIN, for one, has
    // room for 7 characters.
    field[N - 1] = '\0';
    if (value == nullptr) {
        std::memset(field, 0, N);
        return nullptr;
    }
    return field;
}

}  // namespace

// The caller has to fill task_name and description beforehand, as both go into the registration.
int TaskInit(TaskContext& ctx) {
    if (g_os.get_env("TZ") == nullptr) g_os.set_env_default("TZ", "GMT0");
    // Comes after the default is set and before the first time stamp is printed, so that the
    // stamps use the zone chosen here.
    g_os.reload_time_zone();

    const char* user = ReadPlatformVariable("KXUSER", ctx.user);
    const char* domain = ReadPlatformVariable("KXDOMAIN", ctx.domain);
    const char* name = ReadPlatformVariable("KXNAME", ctx.platform_name);

    ctx.task_id = rt_register(ctx.task_name, ctx.description, name, domain, user);
    if (ctx.task_id < 0) return -1;
    if (rt_get_task_info(ctx.task_id, &ctx.info) < 0) return -2;
    // Has to follow rt_get_task_info, which supplies the options and the application directory.
    // The result is dropped: the task also runs without a log.
    OpenTaskLog(ctx);
    PrintStartBanner(ctx);
    return 0;
}

// Blanks and one sign may stand before the digits: "-p 250" and "-p+250" give 250, "-p-5" gives
// -5. In "-p -d2" the second dash is read as a sign with no digits behind it, so the value is 0
// and the result still 1.
int TaskOption(TaskContext& ctx, const char* option, int* value) {
    const std::string_view options = OptionText(ctx.info.options);
    const std::size_t at = options.find(option);
    if (at == std::string_view::npos) {
        *value = 0;
        return 0;
    }
    std::size_t p = at + std::strlen(option);
    while (p < options.size() && (options[p] == ' ' || options[p] == '\t')) ++p;
    bool negative = false;
    if (p < options.size() && (options[p] == '+' || options[p] == '-'))
        negative = options[p++] == '-';
    long long v = 0;
    while (p < options.size() && options[p] >= '0' && options[p] <= '9') {
        // v is at most INT_MAX here, so ten times that plus 9 still fits a long long.
        v = v * 10 + (options[p++] - '0');
        if (v > INT_MAX) v = INT_MAX;  // saturates: a huge number is simply out of range
    }
    *value = static_cast<int>(negative ? -v : v);
    if (*value == 0)
        DebugPrint(ctx, "DBG_OPTION", 1, option);
    else
        DebugPrint(ctx, "DBG_OPTIONX", 1, option, *value);
    return 1;
}

void ReadPanZoomOption(TaskContext& ctx) {
    int value = 0;
    // The default is set first, so a value out of range falls back to 1 and is not clamped:
    // "-p20000" and a bare "-p" both leave 1.
    pan_zoom_divisor = 1;
    if (TaskOption(ctx, "-p", &value) == 1 && value >= 1 && value <= 10000)
        pan_zoom_divisor = value;
}

int TaskShouldStop(TaskContext& ctx) {
    // Only the answer 1 counts as a stop; with any other the caller carries on after the pause.
    if (rt_test_stop(ctx.task_id) == 1) return 1;
    PauseMs(1);
    return 0;
}

void TaskExit(TaskContext& ctx, int code) {
    if (code == 0) {
        PrintMessage(ctx, "STOP", STATUS_STOPPED);
    } else {
        PauseMs(1000);
        // Written directly and not through PrintMessage, so the message tag keeps its last text.
        // Tag writes use the task id and therefore stand before rt_exit.
        WriteDoubleToTag(ctx.task_id, ctx.info.status_tag, 0.0);
    }
    rt_exit(ctx.task_id);
    std::exit(code);  // flushes and closes the open files, the log among them
}

void PauseMs(uint32_t ms) {
    g_os.sleep_ms(ms);
}

void PrintStartBanner(TaskContext& ctx) {
    // The version is unpacked by bytes: 0x0701 prints as 7.1.
    DebugPrint(
        ctx, "START of %s: %s Version %d.%d\n\n", 1, NameText(ctx.task_name, sizeof ctx.task_name),
        NameText(ctx.description, sizeof ctx.description), ctx.version >> 8, ctx.version & 0xFF);
    DebugPrint(
        ctx,
        "\r KXDOMAIN\t<%s>\n KXNAME\t\t<%s>\n KXUSER\t\t<%s>\n KXAPP\t\t<%s>\n KXBIN\t\t<%s>\n", 1,
        NameText(ctx.domain, sizeof ctx.domain),
        NameText(ctx.platform_name, sizeof ctx.platform_name), NameText(ctx.user, sizeof ctx.user),
        NameText(ctx.info.app_directory, sizeof ctx.info.app_directory),
        NameText(ctx.info.program_directory, sizeof ctx.info.program_directory));
}

}  // namespace duoplot
