// mailbox_link.h - the mailboxes' path across kernels, as the bridge loop
// sees it: started once the NATS link and the tag path are up, given a turn
// on every pass of the loop, stopped before the link closes. It subscribes
// to its own subjects (kx.NODE.mbx.*) through the context's link and uses
// frame kinds from FrameKind::kMailboxFirst on.
#pragma once

#include <cstdint>
#include <string>

#include "bridge_context.h"

namespace kxbridge {

struct MailboxLink;

// Starts the link for the mailboxes of CTX's configuration (none: a link
// that does nothing). false with *ERROR when it cannot start.
bool MailboxLinkStart(MailboxLink** out, const BridgeContext& ctx, std::string* error);

// One turn of the bridge loop at NOW_NS. LINKED: every imported node is
// live. Returns the milliseconds it may wait until its next turn at most.
int MailboxLinkTurn(MailboxLink* link, int64_t now_ns, bool linked);

void MailboxLinkStop(MailboxLink* link);

}  // namespace kxbridge
