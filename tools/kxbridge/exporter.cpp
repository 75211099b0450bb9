// exporter.cpp - data frames, births, heartbeats, forwarded writes (see exporter.h).
#include "exporter.h"

#include <chrono>
#include <thread>
#include <unordered_map>

#include "tag_io.h"

namespace kxbridge {

namespace {

// The home of imported tag T, or nullptr.
const ImportConfig* HomeOf(const BridgeConfig& c, TagRef t) {
    for (const ImportConfig& in : c.imports)
        if (SpansHold(in.tags, t)) return &in;
    return nullptr;
}

// Encodes FRAME into x->scratch and publishes it. The buffer is shared, so callers hold x->lock;
// it keeps the encoded bytes after the call, also after a failure, and ExporterBirth copies them
// from there. A failed frame is not sent again.
bool Publish(Exporter* x, const std::string& subject, const Frame& frame) {
    x->scratch.clear();
    EncodeFrame(frame, &x->scratch);
    if (NatsLinkPublish(x->ctx.link, subject, x->scratch)) return true;
    ++x->counters.publish_failures;
    x->ctx.log->Note("publish " + subject, "cannot publish on " + subject +
                                               " (NATS not connected or its buffer full); "
                                               "the peers will ask for a birth");
    return false;
}

// Sends ENTRIES (origins ORIGINS) as frames of KIND on SUBJECT, each at most
// kDataFrameTarget bytes, all but the last marked kFrameMore; SEQ numbers
// them. Holds x->lock.
void SendFrames(Exporter* x, FrameKind kind, const std::string& subject, std::vector<TagEntry>& entries,
                const std::vector<std::string>& origins, uint64_t* seq) {
    if (entries.empty()) return;
    // Every frame repeats the whole origin list, so its size, one byte of length plus the text per
    // name, counts against each frame's target.
    size_t origin_bytes = 0;
    for (const std::string& o : origins) origin_bytes += 1 + o.size();
    Frame f;
    f.envelope = Envelope{kind, x->ctx.config->node, x->ctx.epoch, 0};
    f.origins = origins;
    size_t at = 0;
    while (at < entries.size()) {
        size_t bytes = kEnvelopeMax + 1 + origin_bytes + 4, end = at;
        // The end == at test takes the first entry whatever its size, so an entry larger than the
        // target goes out alone and the outer loop still advances. With room for 1000 bytes after
        // the header and entries of 400, five entries go out as 2, 2 and 1.
        while (end < entries.size() && (end == at || bytes + EntryBytes(entries[end]) <= kDataFrameTarget))
            bytes += EntryBytes(entries[end++]);
        // Moves the entries out of the caller's vector; they must not be read after the call.
        f.entries.assign(std::make_move_iterator(entries.begin() + at), std::make_move_iterator(entries.begin() + end));
        f.flags = end < entries.size() ? kFrameMore : 0;
        // The number goes up before the publish and stays up if that fails, so a lost frame leaves
        // a gap in the sequence.
        f.envelope.seq = ++*seq;
        Publish(x, subject, f);
        if (kind == FrameKind::kData) {
            ++x->counters.data_frames;
            x->counters.entries += f.entries.size();
        } else {
            x->counters.writes_forwarded += f.entries.size();
        }
        at = end;
    }
}

// One tag of a snapshot: every write of it since the last one, forced when
// any was.
struct Item {
    TagRef tag;
    const ImportConfig* home;  // nullptr: exported
    bool forced;
};

// Collects the marks of one turn, one item per tag in order of first appearance. ExporterTurn
// pairs items with the values read by position, so the order must not change between reading and
// sending.
struct Snapshot {
    std::vector<Item> items;
    std::unordered_map<uint32_t, size_t> index;  // tag key -> items position

    void Add(const BridgeConfig& c, const KxChange* changes, int n) {
        for (int i = 0; i < n; ++i) {
            const KxChange& j = changes[i];
            const bool forced = (j.flags & KX_CHANGE_FORCED) != 0;
            // Type in the upper half, index in the lower: tag 2:5 becomes 2 * 65536 + 5 = 131077,
            // so no two tags share a key.
            const uint32_t key = uint32_t{j.tag.type} << 16 | j.tag.index;
            auto found = index.find(key);
            if (found != index.end()) {
                // A repeated tag only adds its forced mark. A plain write followed by a forced one
                // leaves one item with forced set, and a later plain write does not clear it.
                items[found->second].forced |= forced;
                continue;
            }
            const bool exported = SpansHold(c.exports, j.tag);
            const ImportConfig* home = exported ? nullptr : HomeOf(c, j.tag);
            // A tag that is neither exported nor imported has nowhere to go and is dropped.
            if (!exported && home == nullptr) continue;
            index.emplace(key, items.size());
            items.push_back(Item{j.tag, home, forced});
        }
    }
};

}  // namespace

// The bucket key of one part of a birth, for example "AREA1.birth.0" for the first part of node
// AREA1.
std::string BirthKey(const std::string& node, uint16_t part) {
    return node + ".birth." + std::to_string(part);
}

// Gathers the ranges of all exported and imported tags and opens a change reader on them.
// Mailboxes are left out, as they travel through the mailbox link. Must run before the
// subscriptions, whose handlers use the x->ctx set here.
bool ExporterOpen(Exporter* x, const BridgeContext& ctx, std::string* error) {
    x->ctx = ctx;
    std::vector<KxTagRange> ranges;
    auto add = [&](const std::vector<TagSpan>& spans) {
        for (const TagSpan& s : spans)
            if (s.first.type != KX_MAILBOX)
                ranges.push_back(KxTagRange{s.first, static_cast<uint16_t>(s.count)});
    };
    add(ctx.config->exports);
    for (const ImportConfig& in : ctx.config->imports) add(in.tags);
    // With mailboxes only, or an empty section, there is nothing to follow; no reader is
    // registered and ExporterTurn merely waits.
    x->followed = !ranges.empty();
    if (!x->followed) return true;
    x->changes.resize(kChangeBatch);
    const std::string name = ("KXJ_" + ctx.config->node).substr(0, KX_TASK_NAME_CAPACITY);
    // The reader is a kernel task beside the bridge's own. Its name comes from the node, AREA1
    // giving KXJ_AREA1, so a second bridge of that node meets a name already taken.
    x->reader = rt_register(name.c_str(), "kxbridge change reader", nullptr, nullptr, nullptr);
    if (x->reader < 0) {
        const int e = rt_errno(x->reader);
        *error = "cannot register the change reader " + name + ": kernel error " + std::to_string(e) +
                 (e == KX_ENOTASK ? " (another bridge of node " + ctx.config->node + " runs on this kernel)" : "");
        return false;
    }
    if (kx_changes_open(x->reader, ctx.id, ranges.data(), static_cast<int>(ranges.size())) != 0) {
        const int e = rt_errno(x->reader);
        *error = "cannot follow the tags' changes: kernel error " + std::to_string(e) +
                 (e == KX_EBUSY ? " (another bridge of this kernel follows it)" : "");
        return false;
    }
    return true;
}

// Does nothing when no reader was registered or it is already closed. The changes are closed while
// the reader task still exists, then the task exits.
void ExporterClose(Exporter* x) {
    if (x->reader < 0) return;
    kx_changes_close(x->reader);
    rt_exit(x->reader);
    x->reader = -1;
}

// One turn: waits up to timeout_ms for marks, reads the marked tags' values and sends them.
// Returns 0 also when nothing came, otherwise the kernel error, with KX_ESTOP for a stop request.
int ExporterTurn(Exporter* x, int timeout_ms) {
    const int16_t id = x->ctx.id;
    const BridgeConfig& c = *x->ctx.config;
    if (!x->followed) {
        uint32_t index = 0;
        unsigned char value[24];
        // A wait on no tags serves as the turn's pause and still ends early with an error such as
        // a stop request.
        if (rt_change_wait_timeout(id, nullptr, 0, &index, value, timeout_ms) == 0) return 0;
        const int e = rt_errno(id);
        return e == KX_ETIMEOUT ? 0 : e;
    }
    // After a turn that had values, a short pause lets further writes gather, so a busy tag is
    // sent once for several writes. An idle bridge skips it and answers the first change at once.
    if (x->last_turn_tags > 0) std::this_thread::sleep_for(std::chrono::microseconds(kTurnPauseUs));
    x->last_turn_tags = 0;
    // Takes the marked tags into SNAP; false with *ERROR when none came
    // within TIMEOUT (KX_ETIMEOUT) or the kernel failed.
    Snapshot snap;
    // Merges each batch into the same snapshot, so repeated calls widen it and lose no mark
    // already taken.
    auto take = [&](int wait_ms, int* error) {
        int n = 0;
        if (kx_changes_read(x->reader, x->changes.data(), kChangeBatch, &n, wait_ms) != 0) {
            *error = rt_errno(x->reader);
            return false;
        }
        snap.Add(c, x->changes.data(), n);
        return true;
    };
    int e = 0;
    if (!take(timeout_ms, &e)) return e == KX_ETIMEOUT ? 0 : e;
    // Read the values, then look whether a mark came meanwhile.
    std::vector<TagRef> tags;
    std::vector<TagEntry> values;
    const int64_t start = NowNs();
    bool last = false;
    // Each round reads all tags of the snapshot again, then polls for new marks without waiting.
    // No new mark means no followed tag changed during the read, so the values belong together; a
    // new one widens the snapshot and calls for another round.
    for (;;) {
        tags.resize(snap.items.size());
        for (size_t i = 0; i < snap.items.size(); ++i) tags[i] = snap.items[i].tag;
        if (!tags.empty()) {
            const int r = ReadEntries(id, tags, &values);
            if (r != 0) return r;
        } else {
            values.clear();
        }
        if (last) break;
        if (!take(0, &e)) {
            if (e == KX_ETIMEOUT) break;  // still: the snapshot holds
            if (e != KX_ESTOP) return e;
            break;  // a stop request: what was taken still goes out first
        }
        // Under steady writing the marks might never stop. Once the time or size limit is reached,
        // one last round reads the values, covering the marks just taken, and leaves later marks
        // for the next turn.
        last = NowNs() - start >= kBatchNs || snap.items.size() >= kSnapshotMax;
        if (!last) std::this_thread::sleep_for(std::chrono::microseconds(kSettlePauseUs));
    }
    // e may still hold KX_ETIMEOUT from the last poll, which is the normal end of the loop and not
    // a failure.
    const int result = e == KX_ESTOP ? KX_ESTOP : 0;
    if (values.empty()) return result;
    x->last_turn_tags = values.size();
    // Exported tags to the data subject, imported ones to their homes.
    std::vector<TagEntry> data;
    // Keyed by the import entry's address, which holds because the configuration does not change
    // while the bridge runs. Each home gets frames of its own.
    std::unordered_map<const ImportConfig*, std::vector<TagEntry>> writes;
    for (size_t i = 0; i < values.size(); ++i) {
        values[i].flags = snap.items[i].forced ? kEntryForced : 0;
        values[i].origin = 0;
        if (snap.items[i].home == nullptr)
            data.push_back(std::move(values[i]));
        else
            writes[snap.items[i].home].push_back(std::move(values[i]));
    }
    // The lock covers numbering and publishing together, so frames leave in the order of their
    // numbers. Write frames count in write_seq and so leave no gaps in the data sequence.
    std::lock_guard<std::mutex> hold(x->lock);
    const std::vector<std::string> origins{c.node};
    SendFrames(x, FrameKind::kData, Subject(c.node, FrameKind::kData), data, origins, &x->seq);
    for (auto& [home, entries] : writes)
        SendFrames(x, FrameKind::kWrite, Subject(home->node, FrameKind::kWrite), entries, origins, &x->write_seq);
    return result;
}

// Takes a peer's write frame for tags homed here: drops entries this node does not export, writes
// the rest to the kernel and streams them to all importers as data frames naming the peer as
// origin.
void ExporterApplyWrites(Exporter* x, const Frame& frame) {
    const BridgeConfig& c = *x->ctx.config;
    const std::string& from = frame.envelope.node;
    size_t refused = 0;
    TagRef first_refused{};
    std::vector<bool> keep(frame.entries.size());
    for (size_t i = 0; i < frame.entries.size(); ++i) {
        keep[i] = SpansHold(c.exports, frame.entries[i].tag);
        // The count goes up for each refused entry, but the tag is kept only when it was still 0,
        // so one log line can name the first and give the total.
        if (!keep[i] && refused++ == 0) first_refused = frame.entries[i].tag;
    }
    if (refused > 0)
        x->ctx.log->Note("write-refused " + from,
                         "write frame from " + from + " on " + Subject(c.node, FrameKind::kWrite) +
                             ": " + std::to_string(refused) + " entries refused, tag " +
                             std::to_string(first_refused.type) + ":" +
                             std::to_string(first_refused.index) + " first: " + c.node +
                             " does not export it");
    std::vector<TagEntry> entries;
    for (size_t i = 0; i < frame.entries.size(); ++i)
        if (keep[i]) {
            entries.push_back(frame.entries[i]);
            // origin is an index into the frame's origin list. The frame sent below has a list of
            // one, the writing peer, so 0 points to it.
            entries.back().origin = 0;
        }
    std::lock_guard<std::mutex> hold(x->lock);
    // The home orders the writes: applied and streamed under one lock, the
    // plain ones before the forced ones as the importers apply them.
    int r = WriteEntries(x->ctx.id, entries, [&](size_t i) { return !(entries[i].flags & kEntryForced); }, true);
    const int f = WriteEntries(x->ctx.id, entries, [&](size_t i) { return (entries[i].flags & kEntryForced) != 0; }, false);
    // Both passes run even if the plain one fails; the first error is the one logged.
    if (r == 0) r = f;
    if (r != 0)
        x->ctx.log->Note("write-failed", "writing tags from " + from + ": kernel error " + std::to_string(r));
    x->counters.writes_applied += entries.size();
    SendFrames(x, FrameKind::kData, Subject(c.node, FrameKind::kData), entries, {from}, &x->seq);
}

void ExporterBirth(Exporter* x) {
    const BridgeConfig& c = *x->ctx.config;
    std::vector<TagRef> tags;
    for (const TagSpan& s : c.exports)
        if (s.first.type != KX_MAILBOX)
            for (uint32_t i = 0; i < s.count; ++i)
                tags.push_back(TagRef{s.first.type, static_cast<uint16_t>(s.first.index + i)});
    std::vector<std::string> parts;
    {
        // Held from reading the values to publishing the last part, so x->seq cannot move on
        // between the read and the number written into the parts.
        std::lock_guard<std::mutex> hold(x->lock);
        std::vector<TagEntry> entries;
        const int r = ReadEntries(x->ctx.id, tags, &entries);
        if (r != 0) {
            x->ctx.log->Note("birth-read", "cannot read the exported tags for a birth: kernel error " +
                                               std::to_string(r));
            return;
        }
        // Cut into parts of at most kBirthPartTarget bytes.
        std::vector<Frame> frames(1);
        size_t bytes = 0;
        for (TagEntry& e : entries) {
            if (bytes + EntryBytes(e) > kBirthPartTarget) {
                frames.emplace_back();
                bytes = 0;
            }
            bytes += EntryBytes(e);
            frames.back().entries.push_back(std::move(e));
        }
        for (size_t p = 0; p < frames.size(); ++p) {
            Frame& f = frames[p];
            // A birth does not advance the sequence. It carries the number of the last data frame,
            // so after a birth with 41 the next data frame is 42. All parts share that number and
            // are told apart by part and parts.
            f.envelope = Envelope{FrameKind::kBirth, c.node, x->ctx.epoch, x->seq};
            f.part = static_cast<uint16_t>(p);
            f.parts = static_cast<uint16_t>(frames.size());
            Publish(x, Subject(c.node, FrameKind::kBirth), f);
            parts.push_back(x->scratch);
        }
        ++x->counters.births;
    }
    // The lock is released by now, so a slow bucket does not hold up data frames; the copies in
    // parts are used because scratch may already be overwritten.
    if (!NatsLinkHasStore(*x->ctx.link)) return;
    std::string error;
    for (size_t p = 0; p < parts.size(); ++p)
        if (!NatsLinkStorePut(x->ctx.link, BirthKey(c.node, static_cast<uint16_t>(p)), parts[p], &error)) {
            x->ctx.log->Note("store-put", "birth not kept in the bucket: " + error);
            return;
        }
}

// Repeats the current sequence number without advancing it, so a receiver can tell during a quiet
// spell whether it missed the last data frame.
void ExporterHeartbeat(Exporter* x) {
    std::lock_guard<std::mutex> hold(x->lock);
    Frame f;
    f.envelope = Envelope{FrameKind::kHeartbeat, x->ctx.config->node, x->ctx.epoch, x->seq};
    Publish(x, Subject(x->ctx.config->node, FrameKind::kHeartbeat), f);
}

}  // namespace kxbridge
