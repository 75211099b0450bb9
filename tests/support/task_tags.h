// task_tags.h - the chart server's message and status tags as one text, for
// tests that follow the task's states from another task.
#pragma once

#include <string>

#include "kxkernel.h"

// "text | status": the message tag's text and the status tag's value, read
// by task PROBE; "unreadable" when either read fails.
inline std::string TaskTagState(int16_t probe, TagRef message, TagRef status) {
    char text[256] = {};
    KxMessageValue m{text, sizeof text, 0};
    int32_t value = -1;
    if (rt_read(probe, &message, 1, &m) != 0 || rt_read(probe, &status, 1, &value) != 0)
        return "unreadable";
    return std::string(text, m.length) + " | " + std::to_string(value);
}
