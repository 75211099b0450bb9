// commands.h - the commands of kxctl, one function each.
//
// Every command prints its result on standard output (plain text, or one JSON
// document with --json; watch prints one JSON object per line) and its errors
// on standard error, and returns the process exit code: 0 success, 1 failure.
#pragma once

#include <string>
#include <vector>

#include "kernel_session.h"
#include "platform_setup.h"

namespace kxctl {

struct CommandContext {
    kxtools::KernelSession session;       // the tool's registration
    const kxtools::PlatformSetup* setup;  // tag and task names; may be null
    bool json = false;                    // --json
};

int RunTasks(CommandContext& context, const std::vector<std::string>& names);
int RunVars(CommandContext& context, const std::vector<std::string>& names);
int RunRead(CommandContext& context, const std::vector<std::string>& tags);
int RunWrite(CommandContext& context, const std::string& tag,
             const std::vector<std::string>& values, bool forced);
// Blocks Ctrl-C and SIGTERM in the calling thread and every thread started
// after it, for RunWatch. Call before the first kernel call.
void BlockStopSignals();

// Prints every change of TAGS (the current values first) until Ctrl-C, or
// until COUNT changes were printed when COUNT > 0.
int RunWatch(CommandContext& context, const std::vector<std::string>& tags, long count);
int RunPost(CommandContext& context, const std::string& mailbox, const std::string& type,
            const std::string& hex, const std::string& to_task, const std::string& reply);
// Asks TASK to stop; with WAIT_SECONDS > 0 waits that long for it to end.
int RunStop(CommandContext& context, const std::string& task, double wait_seconds);

// Bytes of a hex text ("01a0ff", separators ' ', ':', '-' allowed, "0x"
// prefix allowed). False with a message in ERROR on an odd or bad digit.
bool ParseHexData(const std::string& text, std::vector<unsigned char>& bytes, std::string& error);

}  // namespace kxctl
