// task_main.cpp - the process entry: start-up in its fixed order, the loop, shutdown.
//
// Kept apart from task.cpp so that programs using the frame without the
// configuration loader and the command loop do not pull them in.
#include <cstdlib>
#include <cstring>

#include "commands/command_loop.h"
#include "config/loader.h"
#include "frame/messages.h"
#include "frame/os_layer.h"
#include "frame/task.h"

namespace duoplot {

void TaskMain() {
    TaskContext& ctx = g_task;
    std::strncpy(ctx.task_name, TASK_NAME, sizeof ctx.task_name - 1);
    std::strncpy(ctx.description, TASK_DESCRIPTION, sizeof ctx.description - 1);
    ctx.version = TASK_VERSION;
    OsUseFineTimers();  // every pause ends as near its deadline as the host allows

    if (TaskInit(ctx) != 0) std::exit(1);  // not registered: nothing printed, kernel not told
    LoadMessageCatalogues(ctx.task_name);  // missing keys print as themselves
    PrintMessage(ctx, "START", STATUS_STARTING);
    PauseMs(100);
    ReadPanZoomOption(ctx);
    LoadChartConfiguration(ctx);  // returns only when loaded; exits 1 otherwise
    DebugPrint(ctx, "DBG_CTLOAD", 1);
    PrintMessage(ctx, "RUN", STATUS_RUNNING);
    while (RunCommandLoop(ctx) == 0) {
    }
    PrintMessage(ctx, "CLOSE", STATUS_RUNNING);
    // A lost kernel is a failure, not a requested stop: there is nobody left
    // to deregister from or to show a status to, so the process ends at once
    // with code 1 (its outputs flushed by the exit).
    (void)rt_test_stop(ctx.task_id);
    if (rt_errno(ctx.task_id) == KX_EUNREACHABLE) std::exit(1);
    TaskExit(ctx, 0);
}

}  // namespace duoplot
