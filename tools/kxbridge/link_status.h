// link_status.h - the liveness of one imported node and its status tag.
//
// A node is live (tag 1) from a fresh birth on, and stale (tag 0) once it was
// silent (no frame, no heartbeat) for kStaleAfterMs: three heartbeat periods
// (kHeartbeatMs) without a heartbeat. A stale node is live again only after
// its next birth; hearing from it alone does not make it live. The tag is
// written only when the state changes, and 0 at the start.
#pragma once

#include <cstdint>

#include "kxkernel.h"

namespace kxbridge {

constexpr int64_t kHeartbeatMs = 1000;
constexpr int64_t kStaleAfterMs = 2800;

struct LinkStatus {
    TagRef tag{KX_NO_TAG, KX_NO_TAG};  // the status tag, or none
    bool live = false;
    int64_t last_heard_ns = 0;
};

// Writes 0 to the tag (the start state).
void LinkStatusStart(int16_t id, LinkStatus* s);
// A frame came from the node at NOW_NS.
inline void LinkStatusHeard(LinkStatus* s, int64_t now_ns) { s->last_heard_ns = now_ns; }
// A fresh birth was applied: live, tag 1.
void LinkStatusBirth(int16_t id, LinkStatus* s, int64_t now_ns);
// True (and the tag set to 0) when the node just became stale at NOW_NS.
bool LinkStatusCheck(int16_t id, LinkStatus* s, int64_t now_ns);

}  // namespace kxbridge
