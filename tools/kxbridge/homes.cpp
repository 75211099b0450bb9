// homes.cpp - one home per tag across the plant (see homes.h).
#include "homes.h"

#include "platform/platform_file.h"

namespace kxbridge {

namespace {

// A node name cannot hold a dot, so cutting this ending off a key gives the node back
// unambiguously.
const std::string kHomesLeaf = ".homes";

// Spans of TEXT ("1:0-99,5:3"); unreadable parts are passed over.
std::vector<TagSpan> ParseHomes(const std::string& text) {
    std::vector<TagSpan> spans;
    size_t at = 0;
    while (at < text.size()) {
        // For "1:0-99,5:3" the first part ends at 6 and the next starts at 7; the last ends at the
        // text's size, 10, and at becomes 11, which ends the loop.
        size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(at, end - at);
        at = end + 1;
        TagSpan s;
        if (!ParseSpan(part, &s)) continue;
        spans.push_back(s);
    }
    return spans;
}

}  // namespace

std::string HomesText(const std::vector<TagSpan>& exports) {
    std::string text;
    for (const TagSpan& s : exports) text.append(text.empty() ? "" : ",").append(SpanText(s));
    return text;
}

// Only a proven clash stops the start: trouble with the bucket is noted or passed over. The own
// list is put last, so a node refused here does not claim its tags against the others.
bool CheckHomes(const BridgeContext& ctx, std::string* error) {
    const BridgeConfig& c = *ctx.config;
    if (!NatsLinkHasStore(*ctx.link)) return true;
    std::vector<std::string> keys;
    std::string why;
    if (!NatsLinkStoreKeys(ctx.link, &keys, &why)) {
        ctx.log->Note("homes", "exported tags not compared with the other nodes': " + why);
        return true;
    }
    for (const std::string& key : keys) {
        if (key.size() <= kHomesLeaf.size() || key.compare(key.size() - kHomesLeaf.size(), kHomesLeaf.size(), kHomesLeaf) != 0)
            continue;
        const std::string node = key.substr(0, key.size() - kHomesLeaf.size());
        // The entry from this node's earlier start would overlap its own exports.
        if (node == c.node) continue;
        std::string text;
        if (!NatsLinkStoreGet(ctx.link, key, &text, &why)) continue;
        for (const TagSpan& theirs : ParseHomes(text))
            for (const TagSpan& ours : c.exports) {
                if (!SpansOverlap(ours, theirs)) continue;
                // The first tag both spans hold starts at the larger first index: for 0-99 here
                // and 50-120 there, the text names index 50.
                const TagRef t{ours.first.type, std::max(ours.first.index, theirs.first.index)};
                *error = c.source + ":" + std::to_string(ours.line) + ": tag " + kx::TagRefText(t) +
                         " has two homes: " + c.node + " exports it here and " + node +
                         " exports it (" + SpanText(theirs) + ", as its bridge keeps it in the bucket "
                         "key " + key + "); give each tag one home (or, if " + node +
                         " no longer exports it, start its bridge with its new file first)";
                return false;
            }
    }
    if (!NatsLinkStorePut(ctx.link, c.node + kHomesLeaf, HomesText(c.exports), &why))
        ctx.log->Note("homes", "exported tags not kept in the bucket: " + why);
    return true;
}

}  // namespace kxbridge
