// homes.h - one home per tag across the plant: each bridge keeps the list
// of its exported tags in the bucket under "NODE.homes", and refuses to
// start when another node's list holds one of its tags.
#pragma once

#include <string>

#include "bridge_context.h"

namespace kxbridge {

// false with *ERROR naming the tag, this node and the other home when a tag
// exported here is exported by another node as its bucket entry says; else
// keeps this node's list there and answers true (also without a bucket:
// nothing to compare with).
bool CheckHomes(const BridgeContext& ctx, std::string* error);

// The text form kept in the bucket: SpanText of each span, comma-separated.
std::string HomesText(const std::vector<TagSpan>& exports);

}  // namespace kxbridge
