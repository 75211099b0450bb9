// mailbox_link.h - the mailboxes' path across kernels.
//
// A mailbox has one home, the kernel whose bridge exports it (its reader
// runs there); a kernel that imports it holds a stand-in of it. On the
// sender's side the link drains each stand-in under a stand-in task named
// after the home's reader (kx_mailbox_forward; for no reader while the home
// has none), within a credit window the
// home grants (kMailboxWindow messages, kMailboxWindowBytes bytes in flight
// per mailbox), and keeps the stand-in's backlog = in flight + unread at the
// home, so rt_mailbox_count, "queue full" and the wait for an empty mailbox
// mean there what they mean on the home. Messages are numbered per mailbox
// and resent until the home acknowledges them; the home delivers them in
// order, once, stamped with a stand-in of the sending task. The home reports
// its mailboxes (reader, unread, delivered, credit) and the tasks other
// nodes stand in for on kx.NODE.mbx.state: at once after a delivery or a
// drain, else every kMailboxReportMs. A home reader that ends ends its
// stand-in task on the other kernels, which empties their stand-ins as a
// local reader's end does. Refused and logged, the rest going on: a frame
// that does not decode, a message for a mailbox this node does not export,
// a report on another node's subject; of a node that is neither imported
// from nor a sender here only the names it wants are taken (its tasks get
// no stand-ins). At most 64 other nodes are kept track of, and at most
// kStandInMax stand-ins registered (mailbox_standins.h).
//
// Started once the NATS link and the tag path are up, given a turn on every
// pass of the bridge loop, stopped before the link closes. It runs its own
// threads (forwarding, home watch) so messages never wait for a turn.
#pragma once

#include <cstdint>
#include <string>

#include "bridge_context.h"

namespace kxbridge {

constexpr int kMailboxWindow = 256;                     // messages in flight per mailbox
constexpr int kMailboxWindowBytes = KX_MAILBOX_BYTES;   // their storage bytes
constexpr int kMailboxReportMs = 250;
constexpr int kMailboxResendMs = 250;  // in flight without progress this long: sent again

struct MailboxLink;

// Starts the link for the mailboxes of CTX's configuration (none: a link
// that only reports). false with *ERROR when it cannot subscribe.
bool MailboxLinkStart(MailboxLink** out, const BridgeContext& ctx, std::string* error);

// One turn of the bridge loop at NOW_NS. LINKED: every imported node is
// live. Returns the milliseconds it may wait until its next turn at most.
int MailboxLinkTurn(MailboxLink* link, int64_t now_ns, bool linked);

// Stops the threads and ends the stand-in tasks.
void MailboxLinkStop(MailboxLink* link);

}  // namespace kxbridge
