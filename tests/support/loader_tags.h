// loader_tags.h - the tags and tag counts that the loader fixtures and the
// load benchmark agree on. No dependency beyond the kernel header.
#pragma once

#include <cstdint>

#include "kxkernel.h"

namespace duoplot::test {

constexpr TagRef TASK_MAILBOX = {5, 0};    // the command mailbox used by the fixtures
constexpr TagRef GRAPH_MAILBOX = {5, 1};   // the graphics task's mailbox (global key 42)
constexpr TagRef TASK_STATUS_TAG = {4, 1000};
constexpr TagRef TASK_MESSAGE_TAG = {3, 60};
constexpr uint32_t TAG_COUNTS[6] = {1024, 1024, 1024, 64, 1024, 16};

}  // namespace duoplot::test
