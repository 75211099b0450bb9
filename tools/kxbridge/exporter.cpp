// exporter.cpp - data frames, births, heartbeats, forwarded writes (see exporter.h).
#include "exporter.h"

#include "tag_io.h"

namespace kxbridge {

namespace {

// The home of imported tag T, or nullptr.
const ImportConfig* HomeOf(const BridgeConfig& c, TagRef t) {
    for (const ImportConfig& in : c.imports)
        if (SpansHold(in.tags, t)) return &in;
    return nullptr;
}

void StartFrame(Exporter* x, OutFrame* f, FrameKind kind) {
    f->frame = Frame{};
    f->frame.envelope = Envelope{kind, x->ctx.config->node, x->ctx.epoch, 0};
    f->frame.origins.push_back(x->ctx.config->node);
    f->bytes = kEnvelopeMax + 1 + 1 + kNodeNameMax + 4;
    f->started_ns = 0;
}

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

// Holds x->lock.
void SendData(Exporter* x) {
    OutFrame& d = x->data;
    if (d.frame.entries.empty()) return;
    d.frame.envelope.seq = ++x->seq;
    Publish(x, Subject(x->ctx.config->node, FrameKind::kData), d.frame);
    ++x->counters.data_frames;
    x->counters.entries += d.frame.entries.size();
    StartFrame(x, &d, FrameKind::kData);
}

void SendWrite(Exporter* x, const std::string& home, OutFrame* f) {
    if (f->frame.entries.empty()) return;
    f->frame.envelope.seq = ++x->write_seq;
    Publish(x, Subject(home, FrameKind::kWrite), f->frame);
    x->counters.writes_forwarded += f->frame.entries.size();
    StartFrame(x, f, FrameKind::kWrite);
}

// Adds E (origin ORIGIN) to F, sending F first when it would grow beyond
// its target or its origins are used up.
template <typename Send>
void Add(OutFrame* f, TagEntry&& e, const std::string& origin, int64_t now, Send send) {
    size_t o = 0;
    while (o < f->frame.origins.size() && f->frame.origins[o] != origin) ++o;
    const size_t extra = EntryBytes(e) + (o == f->frame.origins.size() ? 1 + origin.size() : 0);
    if (!f->frame.entries.empty() &&
        (f->bytes + extra > kDataFrameTarget ||
         (o == f->frame.origins.size() && o >= kOriginsMax))) {
        send();
        o = 0;
        while (o < f->frame.origins.size() && f->frame.origins[o] != origin) ++o;
    }
    if (o == f->frame.origins.size()) {
        f->frame.origins.push_back(origin);
        f->bytes += 1 + origin.size();
    }
    e.origin = static_cast<uint8_t>(o);
    f->bytes += EntryBytes(e);
    if (f->started_ns == 0) f->started_ns = now;
    f->frame.entries.push_back(std::move(e));
}

}  // namespace

std::string BirthKey(const std::string& node, uint16_t part) {
    return node + ".birth." + std::to_string(part);
}

bool ExporterOpen(Exporter* x, const BridgeContext& ctx, std::string* error) {
    x->ctx = ctx;
    StartFrame(x, &x->data, FrameKind::kData);
    std::vector<KxTagRange> ranges;
    auto add = [&](const std::vector<TagSpan>& spans) {
        for (const TagSpan& s : spans)
            if (s.first.type != KX_MAILBOX)
                ranges.push_back(KxTagRange{s.first, static_cast<uint16_t>(s.count)});
    };
    add(ctx.config->exports);
    for (const ImportConfig& in : ctx.config->imports) add(in.tags);
    x->journaled = !ranges.empty();
    if (!x->journaled) return true;
    x->journal.resize(kJournalBatch);
    if (kx_journal_open(ctx.id, ranges.data(), static_cast<int>(ranges.size()), &x->cursor) != 0) {
        const int e = rt_errno(ctx.id);
        *error = "cannot follow the change journal: kernel error " + std::to_string(e) +
                 (e == KX_EBUSY ? " (another bridge of this kernel follows it)" : "");
        return false;
    }
    return true;
}

int ExporterTurn(Exporter* x, int timeout_ms) {
    const int16_t id = x->ctx.id;
    const BridgeConfig& c = *x->ctx.config;
    if (!x->journaled) {
        uint32_t index = 0;
        unsigned char value[24];
        if (rt_change_wait_timeout(id, nullptr, 0, &index, value, timeout_ms) == 0) return 0;
        const int e = rt_errno(id);
        return e == KX_ETIMEOUT ? 0 : e;
    }
    {
        std::lock_guard<std::mutex> hold(x->lock);
        if (x->data.started_ns != 0) {
            const int64_t left_ms = (x->data.started_ns + kBatchNs - NowNs()) / 1000000;
            timeout_ms = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(timeout_ms, left_ms)));
        }
    }
    int n = 0;
    if (kx_journal_read(id, &x->cursor, x->journal.data(), kJournalBatch, &n, timeout_ms) != 0) {
        const int e = rt_errno(id);
        if (e == KX_ETIMEOUT) {
            ExporterFlush(x);
            return 0;
        }
        if (e != KX_EOVERRUN) return e;
        x->ctx.log->Note("overrun", "the change journal ran over (writes came faster than NATS took "
                                    "them): sending a birth; local writes to imported tags in "
                                    "that time are lost");
        {
            std::lock_guard<std::mutex> hold(x->lock);
            ++x->counters.overruns;
        }
        ExporterBirth(x);
        return 0;
    }
    // Sort the entries, then read their values: each at least as new as its write.
    std::vector<TagRef> tags;
    std::vector<const ImportConfig*> homes;  // nullptr: exported
    std::vector<uint16_t> flags;
    tags.reserve(n);
    for (int i = 0; i < n; ++i) {
        const KxJournalEntry& j = x->journal[i];
        if (j.writer == static_cast<uint16_t>(id)) continue;
        const ImportConfig* home = SpansHold(c.exports, j.tag) ? nullptr : HomeOf(c, j.tag);
        if (home == nullptr && !SpansHold(c.exports, j.tag)) continue;
        tags.push_back(j.tag);
        homes.push_back(home);
        flags.push_back(j.flags);
    }
    std::vector<TagEntry> entries;
    if (!tags.empty()) {
        const int r = ReadEntries(id, tags, &entries);
        if (r != 0) return r;
    }
    std::lock_guard<std::mutex> hold(x->lock);
    const int64_t now = NowNs();
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].flags = (flags[i] & KX_JOURNAL_FORCED) ? kEntryForced : 0;
        if (homes[i] == nullptr) {
            Add(&x->data, std::move(entries[i]), c.node, now, [&] { SendData(x); });
        } else {
            auto [it, fresh] = x->writes.try_emplace(homes[i]->node);
            if (fresh) StartFrame(x, &it->second, FrameKind::kWrite);
            OutFrame* f = &it->second;
            const std::string& home = homes[i]->node;
            Add(f, std::move(entries[i]), c.node, now, [&] { SendWrite(x, home, f); });
        }
    }
    // Drained: the link is idle enough to send now; else fill up to the batch time.
    if (n < kJournalBatch || (x->data.started_ns != 0 && now - x->data.started_ns >= kBatchNs)) {
        SendData(x);
        for (auto& [home, f] : x->writes) SendWrite(x, home, &f);
    }
    return 0;
}

void ExporterFlush(Exporter* x) {
    std::lock_guard<std::mutex> hold(x->lock);
    SendData(x);
    for (auto& [home, f] : x->writes) SendWrite(x, home, &f);
}

void ExporterApplyWrites(Exporter* x, const Frame& frame) {
    const BridgeConfig& c = *x->ctx.config;
    const std::string& from = frame.envelope.node;
    size_t refused = 0;
    TagRef first_refused{};
    std::vector<bool> keep(frame.entries.size());
    for (size_t i = 0; i < frame.entries.size(); ++i) {
        keep[i] = SpansHold(c.exports, frame.entries[i].tag);
        if (!keep[i] && refused++ == 0) first_refused = frame.entries[i].tag;
    }
    if (refused > 0)
        x->ctx.log->Note("write-refused " + from,
                         "write frame from " + from + " on " + Subject(c.node, FrameKind::kWrite) +
                             ": " + std::to_string(refused) + " entries refused, tag " +
                             std::to_string(first_refused.type) + ":" +
                             std::to_string(first_refused.index) + " first: " + c.node +
                             " does not export it");
    std::lock_guard<std::mutex> hold(x->lock);
    const int r = WriteEntries(x->ctx.id, frame.entries, [&](size_t i) { return keep[i]; }, false);
    if (r != 0)
        x->ctx.log->Note("write-failed", "writing tags from " + from + ": kernel error " + std::to_string(r));
    const int64_t now = NowNs();
    for (size_t i = 0; i < frame.entries.size(); ++i) {
        if (!keep[i]) continue;
        TagEntry e = frame.entries[i];
        Add(&x->data, std::move(e), from, now, [&] { SendData(x); });
        ++x->counters.writes_applied;
    }
    SendData(x);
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
        std::lock_guard<std::mutex> hold(x->lock);
        SendData(x);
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
            f.envelope = Envelope{FrameKind::kBirth, c.node, x->ctx.epoch, x->seq};
            f.part = static_cast<uint16_t>(p);
            f.parts = static_cast<uint16_t>(frames.size());
            Publish(x, Subject(c.node, FrameKind::kBirth), f);
            parts.push_back(x->scratch);
        }
        ++x->counters.births;
    }
    if (!NatsLinkHasStore(*x->ctx.link)) return;
    std::string error;
    for (size_t p = 0; p < parts.size(); ++p)
        if (!NatsLinkStorePut(x->ctx.link, BirthKey(c.node, static_cast<uint16_t>(p)), parts[p], &error)) {
            x->ctx.log->Note("store-put", "birth not kept in the bucket: " + error);
            return;
        }
}

void ExporterHeartbeat(Exporter* x) {
    std::lock_guard<std::mutex> hold(x->lock);
    Frame f;
    f.envelope = Envelope{FrameKind::kHeartbeat, x->ctx.config->node, x->ctx.epoch, x->seq};
    Publish(x, Subject(x->ctx.config->node, FrameKind::kHeartbeat), f);
}

}  // namespace kxbridge
