// task_start.h - what a long-running tool task (kxbridge, kxmqtt) does before
// its work: find its platform file and turn SIGINT and SIGTERM into its stop
// request, so a signal ends it as `kxctl stop` does, cleanly; and check the
// task name it is given.
#pragma once

#include <signal.h>

#include <string>

#include "kxkernel.h"

namespace kxtools {

// "" when NAME has 1 .. KX_TASK_NAME_CAPACITY characters, else the fault
// as the --task option's check shows it: "1 .. N characters".
std::string TaskNameFault(const std::string& name);

// *PLATFORM as given (--platform), else $KXPLATFORM. false when neither
// names a file.
bool FindPlatformFile(std::string* platform);

// Blocks SIGINT and SIGTERM in the calling thread and answers the set. Call
// it before any other thread starts: threads started later inherit the
// block, so only the thread of ForwardStopSignals takes them.
sigset_t BlockStopSignals();

// Starts a detached thread that waits for one of SIGNALS and then asks the
// kernel to stop TASK (registered as ID).
void ForwardStopSignals(const sigset_t& signals, int16_t id, const std::string& task);

}  // namespace kxtools
