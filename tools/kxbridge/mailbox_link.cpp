// mailbox_link.cpp - the mailboxes' path across kernels (see mailbox_link.h).
#include "mailbox_link.h"

namespace kxbridge {

struct MailboxLink {
    BridgeContext ctx;
};

bool MailboxLinkStart(MailboxLink** out, const BridgeContext& ctx, std::string*) {
    *out = new MailboxLink{ctx};
    return true;
}

int MailboxLinkTurn(MailboxLink*, int64_t, bool) { return 50; }

void MailboxLinkStop(MailboxLink* link) { delete link; }

}  // namespace kxbridge
