// importer.cpp - applying imported nodes' frames (see importer.h).
#include "importer.h"

#include "exporter.h"
#include "tag_io.h"

namespace kxbridge {

namespace {

// Bounds the memory a peer's set of logged tags can take; beyond it, further outside tags are
// still refused and counted, but not named.
constexpr size_t kOutsideLogged = 1024;

std::string TagText(TagRef t) { return std::to_string(t.type) + ":" + std::to_string(t.index); }

// Holds p->lock.
void Request(Importer* m, Peer* p, int64_t now) {
    // From here until a birth is complete, data frames are passed over. The half-gathered snapshot
    // goes too, because its remaining frames would not be taken in.
    p->synced = false;
    p->snapshot.clear();
    p->snapshot_echo.clear();
    // Set whether or not the publish gets through, so a lost request is repeated by ImporterTick
    // or a heartbeat once kRequestMs has passed.
    p->requested_ns = now;
    Frame f;
    f.envelope = Envelope{FrameKind::kBirthRequest, m->ctx.config->node, m->ctx.epoch, 0};
    std::string bytes;
    EncodeFrame(f, &bytes);
    NatsLinkPublish(m->ctx.link, Subject(p->config->node, FrameKind::kBirthRequest), bytes);
    ++m->counters.requests;
}

// Writes ENTRIES of P's node, refusing those outside its import list:
// plain values first, then the forced ones (an entry of ECHO, this node's
// own write coming back, is plain: its writer's watchers were told when it
// was written here, and the value is usually there already). Holds p->lock.
void Apply(Importer* m, Peer* p, const std::vector<TagEntry>& entries, const std::vector<bool>& echo,
           std::string_view subject) {
    // Decided once for all entries, so that both writing passes below agree on what is refused.
    std::vector<bool> keep(entries.size());
    size_t refused = 0;
    std::string fresh;  // outside tags not logged before
    for (size_t i = 0; i < entries.size(); ++i) {
        const TagEntry& e = entries[i];
        keep[i] = e.tag.type != KX_MAILBOX && SpansHold(p->config->tags, e.tag);
        if (!keep[i]) {
            ++refused;
            // Type in the upper 16 bits and index in the lower: tag 2:5 becomes 131077, so no two
            // tags share a key.
            const uint32_t key = uint32_t{e.tag.type} << 16 | e.tag.index;
            if (p->outside_logged.size() < kOutsideLogged && p->outside_logged.insert(key).second)
                fresh += (fresh.empty() ? "" : ", ") + TagText(e.tag);
        }
    }
    if (refused > 0) m->counters.refused_entries += refused;
    if (!fresh.empty())
        m->ctx.log->Note("outside " + p->config->node + " " + fresh,
                         "frame from " + p->config->node + " on " + std::string(subject) + ": tag " + fresh +
                             " not in the import list of " + p->config->node + ": passed over");
    auto forced = [&](size_t i) { return (entries[i].flags & kEntryForced) != 0 && !(i < echo.size() && echo[i]); };
    // The two passes run over the whole snapshot, so a watcher told of a forced trigger finds the
    // plain values that came with it already written. The forced pass runs even when this one
    // fails, and the first error is the one logged.
    int r = WriteEntries(m->ctx.id, entries, [&](size_t i) { return keep[i] && !forced(i); }, true);
    const int f = WriteEntries(m->ctx.id, entries, [&](size_t i) { return keep[i] && forced(i); }, false);
    if (r == 0) r = f;
    // Counts what passed the import list, including entries the kernel then failed to write.
    m->counters.entries += entries.size() - refused;
    if (r != 0)
        m->ctx.log->Note("apply " + p->config->node, "writing tags from " + p->config->node +
                                                         ": kernel error " + std::to_string(r));
}

// Holds p->lock.
void OnBirth(Importer* m, Peer* p, Frame& f, std::string_view subject, int64_t now) {
    const Envelope& v = f.envelope;
    // A birth no newer than what is applied (asked for by another bridge) changes nothing.
    if (p->synced && v.epoch == p->epoch && v.seq <= p->seq && p->status.live) return;
    // Parts may come in any order, but all must share epoch, seq and part count; one that differs
    // starts a new gathering and drops the old. A birth_parts of 0 means that nothing is being
    // gathered.
    if (p->birth_parts == 0 || p->birth_epoch != v.epoch || p->birth_seq != v.seq ||
        p->birth_parts != f.parts) {
        p->birth_epoch = v.epoch;
        p->birth_seq = v.seq;
        p->birth_parts = f.parts;
        p->birth_got = 0;
        p->birth_have.assign(f.parts, false);
        p->birth_entries.clear();
    }
    // A part that comes twice must not count twice, or birth_got would reach the total with
    // another part still missing.
    if (p->birth_have[f.part]) return;
    if (p->birth_entries.size() + f.entries.size() > kBirthEntriesMax) {
        // More than every tag once: no birth of a node; what it gathered goes.
        m->ctx.log->Note("birth size " + p->config->node,
                         p->config->node + ": a birth beyond " + std::to_string(kBirthEntriesMax) +
                             " entries: dropped");
        p->birth_parts = 0;
        p->birth_have.clear();
        p->birth_entries.clear();
        p->birth_entries.shrink_to_fit();
        return;
    }
    p->birth_have[f.part] = true;
    ++p->birth_got;
    for (TagEntry& e : f.entries) p->birth_entries.push_back(std::move(e));
    // Nothing is written before the last part is in: of 3 parts, the first two are only kept.
    if (p->birth_got < p->birth_parts) return;
    p->snapshot.clear();  // the birth covers what was gathered
    p->snapshot_echo.clear();
    // Marking every entry as echo makes Apply write them all as plain: a birth restates values,
    // and a forced flag in it must not fire watchers again.
    Apply(m, p, p->birth_entries, std::vector<bool>(p->birth_entries.size(), true), subject);
    // Data frames go on from the birth's seq: after a birth at 40, frame 40 is old, 41 is applied
    // and 42 shows a gap.
    p->epoch = v.epoch;
    p->seq = v.seq;
    p->synced = true;
    p->requested_ns = 0;
    p->birth_parts = 0;
    p->birth_entries.clear();
    ++m->counters.births;
    // Read before the call below updates the status, so that the line is logged on the change to
    // live and not at each birth.
    const bool was_live = p->status.live;
    LinkStatusBirth(m->ctx.id, &p->status, now);
    if (!was_live) BridgeLog::Always(p->config->node + " is live (birth at seq " + std::to_string(v.seq) + ")");
}

}  // namespace

bool ImporterStart(Importer* m, const BridgeContext& ctx, std::string* error) {
    m->ctx = ctx;
    for (const ImportConfig& in : ctx.config->imports) {
        auto p = std::make_unique<Peer>();
        // Points into the configuration, whose list of imports must therefore stay in place as
        // long as the peers do.
        p->config = &in;
        p->status.tag = in.link_status_tag;
        LinkStatusStart(ctx.id, &p->status);
        m->peers.push_back(std::move(p));
    }
    // Subscribing waits until all peers exist, as a frame may arrive at once. The callback keeps a
    // bare pointer to its peer, which stays valid because each peer is allocated on its own. On
    // false, subscriptions made earlier in the loop remain.
    for (auto& p : m->peers) {
        Peer* peer = p.get();
        if (!NatsLinkSubscribe(ctx.link, "kx." + peer->config->node + ".*",
                               [m, peer](std::string_view subject, std::string_view payload) {
                                   ImporterHandle(m, peer, subject, payload);
                               },
                               error))
            return false;
    }
    return true;
}

// Needs the peers that ImporterStart made. A birth kept in the bucket gives the tags early values,
// but synced stays false, so data frames are taken only after a live birth. The peer's lock is
// held throughout, so its incoming frames wait.
void ImporterSeed(Importer* m) {
    const int64_t now = NowNs();
    for (auto& p : m->peers) {
        std::string error, bytes;
        std::lock_guard<std::mutex> hold(p->lock);
        // A node whose birth came since the subscription is in step already:
        // an older kept birth or a new request would only set it back.
        if (p->synced) continue;
        for (uint16_t part = 0;; ++part) {
            if (!NatsLinkStoreGet(m->ctx.link, BirthKey(p->config->node, part), &bytes, &error)) {
                // An empty error means that there is no such key, the ordinary case for a node
                // without a kept birth.
                if (!error.empty()) m->ctx.log->Note("store-get", "kept birth not read: " + error);
                break;
            }
            Frame f;
            if (!DecodeFrame(bytes, &f, &error) || f.envelope.kind != FrameKind::kBirth ||
                f.envelope.node != p->config->node) {
                m->ctx.log->Note("store-bad", "kept birth of " + p->config->node + " refused: " + error);
                break;
            }
            // The bucket can hold parts of different births, for instance a new part 0 beside an
            // old part 1. Mixing them would give values that never stood together, so the
            // gathering ends unapplied.
            if (part > 0 && (f.envelope.epoch != p->birth_epoch || f.envelope.seq != p->birth_seq)) break;
            if (p->birth_entries.size() + f.entries.size() > kBirthEntriesMax) {
                m->ctx.log->Note("store-size " + p->config->node,
                                 "kept birth of " + p->config->node + " beyond " +
                                     std::to_string(kBirthEntriesMax) + " entries: dropped");
                break;
            }
            p->birth_epoch = f.envelope.epoch;
            p->birth_seq = f.envelope.seq;
            for (TagEntry& e : f.entries) p->birth_entries.push_back(std::move(e));
            // Only a complete birth is applied; leaving the loop at any earlier break writes
            // nothing.
            if (part + 1 == f.parts) {
                Apply(m, p.get(), p->birth_entries, std::vector<bool>(p->birth_entries.size(), true), "bucket");
                break;
            }
        }
        p->birth_entries.clear();
        p->birth_entries.shrink_to_fit();
        // These fields are shared with OnBirth. Zero makes the next live part start afresh, even
        // when it has the same epoch and seq as the kept birth.
        p->birth_parts = 0;
        // Asked for even after a kept birth was applied, since the node may have written its tags
        // since then.
        Request(m, p.get(), now);
    }
}

// The checks up to the lock use only the decoded frame and the configuration. All that follows,
// kernel writes included, holds the peer's lock, so a snapshot is not mixed with ImporterTick's
// changes.
void ImporterHandle(Importer* m, Peer* p, std::string_view subject, std::string_view payload) {
    const std::string& node = p->config->node;
    // A subject without a dot is taken whole, because npos + 1 wraps to 0.
    const std::string_view leaf = subject.substr(subject.rfind('.') + 1);
    if (leaf == "req" || leaf == "write") return;  // addressed to that node
    Frame f;
    std::string error;
    if (!DecodeFrame(payload, &f, &error)) {
        ++m->counters.refused_frames;
        m->ctx.log->Note("malformed " + node + error, "frame from " + node + " on " + std::string(subject) +
                                                  " refused: " + error);
        return;
    }
    const Envelope& v = f.envelope;
    if (v.node != node) {
        ++m->counters.refused_frames;
        m->ctx.log->Note("unknown " + v.node, "frame on " + std::string(subject) + " from node \"" + v.node +
                                                  "\" ignored: not the node " + node + " imported on it");
        return;
    }
    // For an unknown leaf this expects kMailboxFirst, a kind that the switch below then ignores.
    const FrameKind expected = leaf == "data"    ? FrameKind::kData
                               : leaf == "birth" ? FrameKind::kBirth
                               : leaf == "hb"    ? FrameKind::kHeartbeat
                                                 : FrameKind::kMailboxFirst;
    if (v.kind != expected) {
        ++m->counters.refused_frames;
        m->ctx.log->Note("kind " + node, "frame from " + node + " on " + std::string(subject) +
                                             " refused: kind " + std::to_string(static_cast<int>(v.kind)) +
                                             " does not belong on it");
        return;
    }
    const int64_t now = NowNs();
    std::lock_guard<std::mutex> hold(p->lock);
    // Comes before the seq checks, so a frame that is then passed over as old or unsynced still
    // shows that the node is there.
    LinkStatusHeard(&p->status, now);
    switch (v.kind) {
        case FrameKind::kData:
            // If a frame dropped here is newer than the birth that follows, the next data frame or
            // heartbeat shows the gap and a new birth is asked for.
            if (!p->synced) return;  // the birth asked for covers it
            // With seq at 40, frame 41 is next and 43 means that 41 and 42 were lost. A new epoch
            // means that the sender restarted and its old numbers say nothing.
            if (v.epoch != p->epoch || v.seq > p->seq + 1) {
                m->ctx.log->Note("gap " + node, node + ": " +
                                                    (v.epoch != p->epoch ? std::string("new epoch")
                                                                         : "frames " + std::to_string(p->seq + 1) + ".." +
                                                                               std::to_string(v.seq - 1) + " lost") +
                                                    ": asking for a birth");
                Request(m, p, now);
                return;
            }
            if (v.seq <= p->seq) return;  // seen already
            p->seq = v.seq;
            ++m->counters.data_frames;
            for (TagEntry& e : f.entries) {
                // snapshot_echo runs parallel to snapshot, one flag per entry, and the two must be
                // filled and cleared together. Origins are resolved now because each frame has its
                // own origin list.
                p->snapshot_echo.push_back(e.origin < f.origins.size() && f.origins[e.origin] == m->ctx.config->node);
                p->snapshot.push_back(std::move(e));
            }
            if (f.flags & kFrameMore) {
                // More frames follow, so nothing is written yet; applying early could fire a
                // trigger before its values. The limit keeps a snapshot that never ends from
                // growing without bound.
                if (p->snapshot.size() <= kSnapshotEntriesMax) return;
                m->ctx.log->Note("snapshot " + node, node + ": a snapshot beyond " +
                                                         std::to_string(kSnapshotEntriesMax) +
                                                         " entries: asking for a birth");
                p->snapshot.clear();
                p->snapshot_echo.clear();
                Request(m, p, now);
                return;
            }
            Apply(m, p, p->snapshot, p->snapshot_echo, subject);
            p->snapshot.clear();
            p->snapshot_echo.clear();
            return;
        case FrameKind::kBirth:
            OnBirth(m, p, f, subject, now);
            return;
        case FrameKind::kHeartbeat:
            // A data frame lost at the end of a stream leaves no later one to show the gap; the
            // heartbeat's seq does. When a birth is already awaited, the request is repeated only
            // after kRequestMs, so heartbeats do not cause a flood of births.
            if (p->synced && (v.epoch != p->epoch || v.seq > p->seq)) {
                m->ctx.log->Note("gap " + node, node + ": heartbeat at seq " + std::to_string(v.seq) +
                                                    " ahead of " + std::to_string(p->seq) + ": asking for a birth");
                Request(m, p, now);
            } else if (!p->synced && (p->requested_ns == 0 || now - p->requested_ns > kRequestMs * 1000000)) {
                Request(m, p, now);
            }
            return;
        default:
            return;
    }
}

void ImporterTick(Importer* m, int64_t now_ns) {
    for (auto& p : m->peers) {
        std::lock_guard<std::mutex> hold(p->lock);
        if (LinkStatusCheck(m->ctx.id, &p->status, now_ns)) {
            // A peer that was in step has requested_ns at 0, so nothing is sent to the silent
            // node; its next heartbeat brings the new request.
            p->synced = false;  // live again only after a fresh birth
            BridgeLog::Always(p->config->node + " is stale: no heartbeat for " +
                              std::to_string(kStaleAfterMs) + " ms");
        }
        // Repeats a request that got no complete birth within kRequestMs, turned from milliseconds
        // into nanoseconds. While the link is down it waits and keeps the old time, so the request
        // goes out on the first tick after reconnecting.
        if (!p->synced && p->requested_ns != 0 && now_ns - p->requested_ns > kRequestMs * 1000000 &&
            NatsLinkConnected(*m->ctx.link))
            Request(m, p.get(), now_ns);
    }
}

// True when there are no imports. The locks are taken one after another, so the answer is not a
// picture of all peers at one instant.
bool ImporterLinked(Importer* m) {
    for (auto& p : m->peers) {
        std::lock_guard<std::mutex> hold(p->lock);
        if (!p->status.live) return false;
    }
    return true;
}

}  // namespace kxbridge
