// task_report.h - a task's status tag and message tag, written through the
// TaskInfo the kernel gave it.
//
// The message goes first, then the status, as the chart server writes them,
// so a watcher of the status tag finds the matching text already there. The
// status is written in the status tag's own form (any number tag type, as
// the chart server does); the message is cut to KX_MESSAGE_CAPACITY
// characters. A tag that is no tag
// (KX_NO_TAG) or of a type that cannot take the value is passed over.
// Results: 0, or the kernel's error number of the first write that failed.
#pragma once

#include <cstdint>
#include <string_view>

#include "kxkernel.h"

namespace kxtools {

// The task's own TaskInfo (rt_get_task_info); both tags no-tag when the
// kernel gives none.
TaskInfo OwnTaskInfo(int16_t id);

int WriteTaskStatus(int16_t id, const TaskInfo& info, double status);
int WriteTaskMessage(int16_t id, const TaskInfo& info, std::string_view text);

// Message, then status.
int ReportTask(int16_t id, const TaskInfo& info, double status, std::string_view text);

}  // namespace kxtools
