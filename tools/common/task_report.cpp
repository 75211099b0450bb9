// task_report.cpp - a task's status tag and message tag.
#include "task_report.h"

#include <string>

#include "tag_value.h"

namespace kxtools {

TaskInfo OwnTaskInfo(int16_t id) {
    TaskInfo info{};
    if (rt_get_task_info(id, &info) < 0) {
        info = TaskInfo{};
        // A zeroed reference would mean tag 0:0, a real digital tag, so both tags are marked as no
        // tag and the writers below pass over them.
        info.status_tag = info.message_tag = TagRef{KX_NO_TAG, KX_NO_TAG};
    }
    return info;
}

int WriteTaskStatus(int16_t id, const TaskInfo& info, double status) {
    const TagRef tag = info.status_tag;
    // This one comparison passes over the mailbox type as well as no tag.
    if (tag.type > KX_LONG) return 0;
    return WriteTagNumber(id, tag, status);
}

int WriteTaskMessage(int16_t id, const TaskInfo& info, std::string_view text) {
    if (info.message_tag.type != KX_MESSAGE) return 0;
    TagValue value;
    value.type = KX_MESSAGE;
    value.text = std::string(text.substr(0, KX_MESSAGE_CAPACITY));
    return WriteTagValues(id, info.message_tag, {value}, false);
}

// The status is written even when the message fails; the message's error is then the one returned.
int ReportTask(int16_t id, const TaskInfo& info, double status, std::string_view text) {
    const int message = WriteTaskMessage(id, info, text);
    const int written = WriteTaskStatus(id, info, status);
    return message != 0 ? message : written;
}

}  // namespace kxtools
