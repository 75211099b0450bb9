// task.h - the task record, start-up, options, the stop test and every way out.
//
// TaskContext is one process-wide record (g_task), zeroed before the entry
// runs. Operations here print through messages.h and talk to the kernel only
// through kxkernel.h. TaskExit never returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "kxkernel.h"

namespace duoplot {

struct TaskContext {
    int16_t task_id = -1;           // kernel task id; negative while not registered
    uint16_t version = 0;           // major in the high byte, minor in the low byte
    TaskInfo info{};                // filled by rt_get_task_info
    char platform_name[32]{};       // KXNAME
    char domain[8]{};               // KXDOMAIN
    char user[16]{};                // KXUSER
    char task_name[32]{};           // "DUOPLOT"
    char description[80]{};         // "Duo-Plot"
    char log_path[128]{};           // full name of the log file
    std::FILE* log_file = nullptr;  // open log file, or none
    std::mutex output_lock;         // guards each DebugPrint
    uint8_t console_level = 0;      // option -d; 0 = off
    uint8_t log_level = 0;          // option -l; 0 = off
    uint8_t exact_levels = 0;       // option -x
    uint8_t debugger_level = 0;     // option -v; 0 = off
};

static_assert(sizeof(TaskInfo) == 268, "TaskInfo is fixed by the kernel");
static_assert(offsetof(TaskInfo, status_tag) == 4);
static_assert(offsetof(TaskInfo, message_tag) == 8);
static_assert(offsetof(TaskInfo, app_directory) == 12);
static_assert(offsetof(TaskInfo, program_directory) == 76);
static_assert(offsetof(TaskInfo, options) == 140);

constexpr uint16_t TASK_VERSION = 0x0701;
constexpr const char* TASK_NAME = "DUOPLOT";
constexpr const char* TASK_DESCRIPTION = "Duo-Plot";

// The process-wide task record and the -p setting (1 .. 10000, initially 1).
extern TaskContext g_task;
extern int32_t pan_zoom_divisor;

// Registers and prepares the task: 0 ready, -1 rt_register failed,
// -2 rt_get_task_info failed.
int TaskInit(TaskContext& ctx);

// 1 when the option text holds OPTION (such as "-p"), else 0; *value gets the
// number behind it (0 when absent). Prints DBG_OPTION / DBG_OPTIONX when found.
int TaskOption(TaskContext& ctx, const char* option, int* value);

// 1 when the task must stop; otherwise pauses 1 ms and returns 0.
int TaskShouldStop(TaskContext& ctx);

// Ends the process with CODE: code 0 prints "STOP" with status 0; any other
// code pauses 1 s and writes status 0. Then rt_exit and process exit.
[[noreturn]] void TaskExit(TaskContext& ctx, int code);

// Suspends the task for MS milliseconds (a real sleep).
void PauseMs(uint32_t ms);

// The two-line start banner on the debug outputs.
void PrintStartBanner(TaskContext& ctx);

// Reads option -p into pan_zoom_divisor (start-up step 6).
void ReadPanZoomOption(TaskContext& ctx);

// The process entry: start-up, the command loop, shutdown. Never returns.
[[noreturn]] void TaskMain();

}  // namespace duoplot
