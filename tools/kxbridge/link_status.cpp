// link_status.cpp - liveness of an imported node (see link_status.h).
#include "link_status.h"

#include <cstring>


namespace kxbridge {

namespace {

// Writes the value in the width of the tag's own type, four bytes for KX_LONG and two for every
// other type; a node configured without a status tag is passed over.
void WriteStatus(int16_t id, TagRef tag, int value) {
    if (tag.type == KX_NO_TAG) return;
    unsigned char area[8] = {};
    if (tag.type == KX_LONG) {
        const int32_t v = value;
        std::memcpy(area, &v, sizeof v);
    } else {
        const int16_t v = static_cast<int16_t>(value);
        std::memcpy(area, &v, sizeof v);
    }
    rt_write(id, &tag, 1, area);
}

}  // namespace

void LinkStatusStart(int16_t id, LinkStatus* s) {
    s->live = false;
    WriteStatus(id, s->tag, 0);
}

void LinkStatusBirth(int16_t id, LinkStatus* s, int64_t now_ns) {
    s->last_heard_ns = now_ns;
    if (s->live) return;
    s->live = true;
    WriteStatus(id, s->tag, 1);
}

bool LinkStatusCheck(int16_t id, LinkStatus* s, int64_t now_ns) {
    // The limit itself still counts as live: a silence of exactly 2,800,000,000 ns returns false,
    // one nanosecond more makes the node stale.
    if (!s->live || now_ns - s->last_heard_ns <= kStaleAfterMs * 1000000) return false;
    s->live = false;
    WriteStatus(id, s->tag, 0);
    return true;
}

}  // namespace kxbridge
