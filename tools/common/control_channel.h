// control_channel.h - kxplatform's control channel, both ends.
//
// kxplatform listens on the Unix socket kxplatform.sock in its run folder,
// beside the kernel's socket, owner-only (mode 0600, and a peer of another
// user is refused). A request is one line, at most kControlLineMax bytes:
//   restart TASK       stop the process of TASK (or named TASK) and start it again
// The answer is one line: "ok TEXT" or "error TEXT".
#pragma once

#include <string>

namespace kxtools {

constexpr size_t kControlLineMax = 256;

// The control socket of the platform whose kernel socket is KERNEL_SOCKET.
std::string ControlSocketFor(const std::string& kernel_socket);

// Sends REQUEST (without its newline) and reads the answer line, waiting at
// most TIMEOUT seconds. True with the answer in ANSWER, or false with the
// reason in ERROR (no platform on that socket, no answer).
bool SendControlRequest(const std::string& socket, const std::string& request, double timeout, std::string& answer,
                        std::string& error);

}  // namespace kxtools
