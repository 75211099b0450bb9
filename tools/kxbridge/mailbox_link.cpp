// mailbox_link.cpp - the mailboxes' path across kernels (see mailbox_link.h).
#include "mailbox_link.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kxkernel_private.h"
#include "mailbox_frame.h"
#include "mailbox_standins.h"

namespace kxbridge {

namespace {

constexpr size_t kPublishTarget = 512 * 1024;  // a messages frame is sent at this size
constexpr int kWaitMs = 20;                    // longest sleep of the threads
constexpr size_t kPeersMax = 64;               // other nodes kept track of (wanted names, senders per mailbox)

uint32_t RecordBytes(size_t length) {
    return static_cast<uint32_t>((16 + length + 7) & ~size_t{7});
}

struct Outgoing {
    MailboxMessage message;
    uint32_t bytes = 0;  // its storage at the home
};

// A mailbox homed elsewhere: the local stand-in drained towards its home.
struct StandInBox {
    TagRef tag{};
    std::string home;
    std::string reader;       // the home's reader, as it reports it
    int16_t reader_id = -1;   // its stand-in task here
    uint64_t next_seq = 1;
    uint64_t delivered = 0;   // acknowledged by the home
    uint64_t credit = kMailboxWindow;
    uint32_t home_unread = 0;
    std::deque<Outgoing> in_flight;
    uint64_t in_flight_bytes = 0;
    int64_t progress_ns = 0;  // last send or acknowledgement
};

// What the home keeps of one sending node's messages to one mailbox.
struct Incoming {
    uint64_t epoch = 0;
    uint64_t delivered = 0;            // the highest seq written, in order
    std::deque<MailboxMessage> held;   // next in order, refused "queue full" by the home for now
};

// A mailbox homed here.
struct HomeBox {
    TagRef tag{};
    std::map<std::string, Incoming> from;  // by sending node
    std::string reported_reader;
    int reported_unread = -1;
};

struct State {
    BridgeContext ctx;
    std::mutex lock;  // everything below
    std::condition_variable wake;
    std::vector<StandInBox> out;
    std::vector<HomeBox> home;
    StandIns stand_ins;
    std::map<std::string, std::set<std::string>> wanted_by;  // node -> names it wants live
    std::map<int16_t, std::string> senders;  // local tasks whose messages went across
    std::vector<std::string> wanted;          // tasks of other nodes named by the imports
    std::set<std::string> wanted_live;        // of the names other nodes want, those live here
    bool report_due = true;
    std::atomic<bool> stopping{false};
    std::thread forwarder, watcher;
};

bool IsMailbox(TagRef t) { return t.type == KX_MAILBOX; }

// ---- reports ----

// The name of live task ID of this kernel that is not a stand-in, or "".
std::string LocalName(State& s, int16_t id) {
    if (id <= 0 || IsStandIn(s.stand_ins, id)) return "";
    char name[KX_TASK_NAME_CAPACITY + 1] = "";
    if (kx_task_name(s.ctx.id, id, name, sizeof name) != 0) return "";
    return name;
}

// This node's report; the caller holds the lock.
MailboxReport BuildReport(State& s) {
    MailboxReport r;
    r.wanted = s.wanted;
    std::set<std::string> live;
    for (auto it = s.senders.begin(); it != s.senders.end();) {
        if (LocalName(s, it->first) == it->second) {
            live.insert(it->second);
            ++it;
        } else {
            it = s.senders.erase(it);
        }
    }
    live.insert(s.wanted_live.begin(), s.wanted_live.end());
    for (HomeBox& h : s.home) {
        MailboxHome m;
        m.mailbox = h.tag.index;
        int16_t reader = 0;
        if (kx_mailbox_reader(s.ctx.id, h.tag, &reader) == 0) m.reader = LocalName(s, reader);
        if (!m.reader.empty()) live.insert(m.reader);
        int count = 0;
        if (rt_mailbox_count(s.ctx.id, h.tag, &count) != 0) count = 0;
        m.unread = static_cast<uint32_t>(count);
        for (const auto& [node, in] : h.from)
            m.acks.push_back({node, in.epoch, in.delivered, in.delivered + kMailboxWindow});
        h.reported_reader = m.reader;
        h.reported_unread = count;
        r.mailboxes.push_back(std::move(m));
    }
    r.live.assign(live.begin(), live.end());
    return r;
}

// Frames of KIND with BODY from this node.
std::string Framed(const State& s, FrameKind kind, std::string body) {
    Frame f;
    f.envelope.kind = kind;
    f.envelope.node = s.ctx.config->node;
    f.envelope.epoch = s.ctx.epoch;
    f.opaque = std::move(body);
    std::string bytes;
    EncodeFrame(f, &bytes);
    return bytes;
}

// Publishes the report; the caller holds the lock, so that a report never
// overtakes messages whose senders it names (a receiver would end their
// stand-ins).
void PublishReport(State& s) {
    std::string body;
    s.report_due = false;
    EncodeMailboxReport(BuildReport(s), &body);
    NatsLinkPublish(s.ctx.link, MailboxSubject(s.ctx.config->node, kMailboxState),
                    Framed(s, kMailboxState, std::move(body)));
}

// Looks up which of the names other nodes want are live tasks here (one
// kernel request each, so not on every report).
void RefreshWanted(State& s) {
    std::set<std::string> names;
    {
        std::lock_guard<std::mutex> g(s.lock);
        for (const auto& [node, wanted] : s.wanted_by) names.insert(wanted.begin(), wanted.end());
    }
    std::set<std::string> live;
    for (const std::string& name : names) {
        const int16_t id = rt_find_task(s.ctx.id, name.c_str());
        if (id >= 0) live.insert(name);
    }
    std::lock_guard<std::mutex> g(s.lock);
    for (auto it = live.begin(); it != live.end();) {
        if (StandInId(s.stand_ins, *it) >= 0) {
            it = live.erase(it);
        } else {
            ++it;
        }
    }
    if (live != s.wanted_live) {
        s.wanted_live = std::move(live);
        s.report_due = true;
    }
}

// True when a home mailbox's reader or count differs from the last report.
bool HomeChanged(State& s) {
    for (HomeBox& h : s.home) {
        int count = 0;
        if (rt_mailbox_count(s.ctx.id, h.tag, &count) != 0) count = 0;
        if (count != h.reported_unread) return true;
        int16_t reader = 0;
        if (kx_mailbox_reader(s.ctx.id, h.tag, &reader) == 0 && LocalName(s, reader) != h.reported_reader)
            return true;
    }
    return false;
}

// ---- the sender's side ----

// Sets the stand-in's backlog from what the link knows; the caller holds the lock.
void UpdateBacklog(State& s, StandInBox& b) {
    const uint64_t messages = b.in_flight.size() + b.home_unread;
    kx_mailbox_set_backlog(s.ctx.id, b.tag, static_cast<int>(std::min<uint64_t>(messages, 0x7FFFFFFF)),
                           static_cast<int>(std::min<uint64_t>(b.in_flight_bytes, 0x7FFFFFFF)));
}

// A stand-in is drained whether or not its home has a reader yet: as on one
// kernel, messages wait at the home for the reader that comes.
bool MayForward(const StandInBox& b) {
    return b.next_seq <= b.credit &&
           b.in_flight_bytes < static_cast<uint64_t>(kMailboxWindowBytes);
}

// Takes what the credit allows from the stand-ins into BATCHES (by home
// node); true when something was taken. The caller holds the lock.
bool TakeMessages(State& s, std::map<std::string, std::vector<MailboxMessage>>* batches,
                  std::vector<char>* buffer) {
    bool took = false;
    for (StandInBox& b : s.out) {
        while (MayForward(b)) {
            MailboxHeader h{};
            h.data = buffer->data();
            h.buffer_size = static_cast<uint16_t>(buffer->size());
            if (kx_mailbox_forward(s.ctx.id, b.reader_id > 0 ? b.reader_id : 0, b.tag, &h) != 0) break;
            Outgoing o;
            o.message.mailbox = b.tag.index;
            o.message.seq = b.next_seq++;
            o.message.first = b.in_flight.empty() ? o.message.seq : b.in_flight.front().message.seq;
            o.message.type = h.type;
            o.message.reply = h.reply;
            o.message.data.assign(buffer->data(), h.data_length);
            auto known = s.senders.find(static_cast<int16_t>(h.sender));
            std::string name = LocalName(s, static_cast<int16_t>(h.sender));
            if (!name.empty()) {
                s.senders[static_cast<int16_t>(h.sender)] = name;
            } else if (known != s.senders.end()) {
                name = known->second;  // it ended since it sent
            }
            o.message.sender = name;
            o.bytes = RecordBytes(h.data_length);
            b.in_flight_bytes += o.bytes;
            (*batches)[b.home].push_back(o.message);
            // The resend clock runs from the oldest message not acknowledged:
            // new messages do not hold back the resending of older ones.
            if (b.in_flight.empty()) b.progress_ns = NowNs();
            b.in_flight.push_back(std::move(o));
            took = true;
        }
        if (took) UpdateBacklog(s, b);
    }
    return took;
}

// Publishes BATCHES, each to its home, in frames of about kPublishTarget.
void SendBatches(State& s, std::map<std::string, std::vector<MailboxMessage>>& batches) {
    for (auto& [home, messages] : batches) {
        std::vector<MailboxMessage> part;
        size_t bytes = 0;
        auto flush = [&] {
            if (part.empty()) return;
            std::string body;
            EncodeMailboxMessages(part, &body);
            if (!NatsLinkPublish(s.ctx.link, MailboxSubject(home, kMailboxMessages),
                                 Framed(s, kMailboxMessages, std::move(body))))
                s.ctx.log->Note("mbx-publish", "mailbox messages to " + home + " not sent: NATS refused them (sent again later)");
            part.clear();
            bytes = 0;
        };
        for (MailboxMessage& m : messages) {
            if (bytes + MailboxMessageBytes(m) > kPublishTarget || part.size() == 0xFFFF) flush();
            bytes += MailboxMessageBytes(m);
            part.push_back(std::move(m));
        }
        flush();
    }
    batches.clear();
}

// In-flight messages without progress for kMailboxResendMs go again.
void CollectResends(State& s, int64_t now, std::map<std::string, std::vector<MailboxMessage>>* batches) {
    for (StandInBox& b : s.out) {
        if (b.in_flight.empty() || now - b.progress_ns < int64_t{kMailboxResendMs} * 1000000) continue;
        for (const Outgoing& o : b.in_flight) {
            (*batches)[b.home].push_back(o.message);
            (*batches)[b.home].back().first = b.in_flight.front().message.seq;
        }
        b.progress_ns = now;
    }
}

void ForwardLoop(State& s) {
    std::vector<char> buffer(KX_MAILBOX_MESSAGE_MAX);
    std::map<std::string, std::vector<MailboxMessage>> batches;
    while (!s.stopping.load()) {
        std::vector<TagRef> ready;
        {
            std::unique_lock<std::mutex> g(s.lock);
            TakeMessages(s, &batches, &buffer);
            CollectResends(s, NowNs(), &batches);
            for (const StandInBox& b : s.out)
                if (MayForward(b)) ready.push_back(b.tag);
            if (batches.empty() && ready.empty())
                s.wake.wait_for(g, std::chrono::milliseconds(kWaitMs));
        }
        if (!batches.empty()) {
            SendBatches(s, batches);
            continue;
        }
        if (ready.empty()) continue;
        // Sleeps until a stand-in that may forward holds a message.
        uint32_t index = 0;
        alignas(8) uint8_t value[24];
        if (rt_change_wait_timeout(s.ctx.id, ready.data(), static_cast<uint32_t>(ready.size()), &index, value,
                                   kWaitMs) != 0 &&
            rt_errno(s.ctx.id) != KX_ETIMEOUT)
            std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMs));  // stopping
    }
}

// The home's report of node NODE; the caller holds the lock.
// The report R of NODE; the caller holds the lock. Of a node that is not
// KNOWN only the names it wants are taken (this node then reports whether
// they run here): its tasks get no stand-ins, its mailboxes are not ours.
void ApplyReport(State& s, const std::string& node, const MailboxReport& r, bool known) {
    std::set<std::string> wanted(r.wanted.begin(), r.wanted.end());
    if (s.wanted_by.count(node) == 0 && s.wanted_by.size() >= kPeersMax) {
        s.ctx.log->Note("mbx-peers", "mailbox report of " + node + " passed over: " + std::to_string(kPeersMax) +
                                         " nodes are known already");
        return;
    }
    if (wanted != s.wanted_by[node]) {
        s.wanted_by[node] = std::move(wanted);
        s.report_due = true;
    }
    if (!known) {
        if (!r.live.empty())
            s.ctx.log->Note("mbx-unknown-state-" + node,
                            "mailbox report of " + node + ": its tasks get no stand-ins here: " + node +
                                " is neither an imported node nor one that sent messages here");
        return;
    }
    std::set<std::string> live(r.live.begin(), r.live.end());
    for (const MailboxHome& m : r.mailboxes)
        if (!m.reader.empty()) live.insert(m.reader);
    StandInSync(&s.stand_ins, node, live, s.ctx.log, NowNs());
    for (StandInBox& b : s.out) {
        if (b.home != node) continue;
        const MailboxHome* m = nullptr;
        for (const MailboxHome& x : r.mailboxes)
            if (x.mailbox == b.tag.index) m = &x;
        if (m == nullptr) continue;
        // A home reader that ended took its stand-in along (StandInSync),
        // which emptied the local queue and backlog; what is in flight still
        // goes and waits at the home for the next reader, as messages sent
        // after a reader's end do.
        const bool could = MayForward(b);
        b.reader_id = m->reader.empty() ? int16_t(-1) : StandInId(s.stand_ins, m->reader);
        b.home_unread = m->unread;
        for (const MailboxAck& a : m->acks) {
            if (a.node != s.ctx.config->node || a.epoch != s.ctx.epoch) continue;
            if (a.delivered > b.delivered) b.progress_ns = NowNs();
            b.delivered = std::max(b.delivered, a.delivered);
            b.credit = std::max(b.credit, a.credit);
        }
        while (!b.in_flight.empty() && b.in_flight.front().message.seq <= b.delivered) {
            b.in_flight_bytes -= b.in_flight.front().bytes;
            b.in_flight.pop_front();
        }
        UpdateBacklog(s, b);
        // Wakes the forwarder from its wait on the stand-ins.
        if (!could && MayForward(b)) rt_set_change(s.ctx.id, &b.tag, 1);
    }
    s.wake.notify_all();
}

// ---- the home's side ----

// Writes the held messages of IN into H's mailbox while it takes them;
// true when one or more went in. The caller holds the lock.
bool Deliver(State& s, HomeBox& h, const std::string& node, Incoming& in) {
    bool wrote = false;
    while (!in.held.empty()) {
        MailboxMessage& m = in.held.front();
        int16_t sender = StandInEnsure(&s.stand_ins, m.sender, node, s.ctx.log);
        if (sender < 0)
            sender = s.ctx.id;
        else
            StandInDelivered(&s.stand_ins, m.sender, NowNs());
        MailboxHeader hd{};
        hd.data = m.data.data();
        hd.buffer_size = static_cast<uint16_t>(m.data.size());
        hd.data_length = static_cast<uint16_t>(m.data.size());
        hd.reply = m.reply;
        hd.type = m.type;
        hd.sender = static_cast<uint16_t>(sender);
        if (rt_write_mailbox(sender, 0, h.tag, &hd) != 0) {
            const int why = rt_errno(sender);
            if (why == KX_EFULL) break;  // tried again by the watcher
            s.ctx.log->Note("mbx-deliver", "a message from " + node + " for mailbox 5:" + std::to_string(h.tag.index) +
                                               " was not delivered: kernel error " + kx_error_name(why));
        }
        in.delivered = m.seq;
        in.held.pop_front();
        wrote = true;
    }
    return wrote;
}

void ApplyMessages(State& s, const std::string& node, uint64_t epoch, std::vector<MailboxMessage>& messages) {
    for (MailboxMessage& m : messages) {
        HomeBox* h = nullptr;
        for (HomeBox& x : s.home)
            if (x.tag.index == m.mailbox) h = &x;
        if (h == nullptr) {
            s.ctx.log->Note("mbx-unknown-" + node, "a message from " + node + " for mailbox 5:" + std::to_string(m.mailbox) +
                                                       " refused: this node does not export it");
            continue;
        }
        if (h->from.count(node) == 0 && h->from.size() >= kPeersMax) {
            s.ctx.log->Note("mbx-peers-" + std::to_string(h->tag.index),
                            "a message from " + node + " for mailbox 5:" + std::to_string(m.mailbox) + " refused: " +
                                std::to_string(kPeersMax) + " nodes send to it already");
            continue;
        }
        Incoming& in = h->from[node];
        // A sender not met yet (its new start, or this bridge's): delivery
        // goes on from the first message it holds unacknowledged, which a
        // message sent later names, so those taken across before are not
        // passed over.
        const uint64_t first = m.first >= 1 && m.first <= m.seq ? m.first : m.seq;
        if (in.epoch != epoch) in = Incoming{epoch, first - 1, {}};
        const uint64_t next = in.delivered + in.held.size() + 1;
        if (m.seq != next) continue;  // seen already, or after a gap: it comes again
        // Beyond the credit granted (a sender that ignores it): taken when
        // sent again, once the home took what it holds.
        if (in.held.size() >= static_cast<size_t>(kMailboxWindow)) continue;
        in.held.push_back(std::move(m));
    }
    for (HomeBox& h : s.home)
        for (auto& [from, in] : h.from) Deliver(s, h, from, in);
    s.report_due = true;
}

bool AnyHeld(const State& s) {
    for (const HomeBox& h : s.home)
        for (const auto& [node, in] : h.from)
            if (!in.held.empty()) return true;
    return false;
}

// Reports the home's mailboxes when they change (a drain, a new reader),
// delivers what was held back by a full queue, and reports every
// kMailboxReportMs.
void WatchLoop(State& s) {
    int64_t next_report = 0;
    while (!s.stopping.load()) {
        TagRef pending{KX_NO_TAG, KX_NO_TAG};
        bool held = false;
        {
            std::lock_guard<std::mutex> g(s.lock);
            for (const HomeBox& h : s.home)
                if (h.reported_unread > 0 && !IsMailbox(pending)) pending = h.tag;
            held = AnyHeld(s);
        }
        if (IsMailbox(pending) && !held) {
            kx_mailbox_wait_empty(s.ctx.id, pending, kWaitMs);
        } else {
            std::unique_lock<std::mutex> g(s.lock);
            if (!s.report_due) s.wake.wait_for(g, std::chrono::milliseconds(held ? 1 : kWaitMs));
        }
        const int64_t now = NowNs();
        const bool periodic = now >= next_report;
        if (periodic) {
            RefreshWanted(s);
            next_report = now + int64_t{kMailboxReportMs} * 1000000;
        }
        std::lock_guard<std::mutex> g(s.lock);
        if (AnyHeld(s)) {
            for (HomeBox& h : s.home)
                for (auto& [from, in] : h.from)
                    if (Deliver(s, h, from, in)) s.report_due = true;
        }
        if (periodic || s.report_due || HomeChanged(s)) PublishReport(s);
    }
}

// True when reports of NODE are taken: a node this kernel imports from, or
// one whose messages were delivered here. The caller holds the lock.
bool KnownNode(const State& s, const std::string& node) {
    for (const ImportConfig& im : s.ctx.config->imports)
        if (im.node == node) return true;
    for (const HomeBox& h : s.home)
        if (h.from.count(node)) return true;
    return false;
}

bool Subscribe(const std::shared_ptr<State>& sp, std::string* error) {
    State& s = *sp;
    const std::string& me = s.ctx.config->node;
    std::weak_ptr<State> weak = sp;
    auto decode = [weak](std::string_view subject, std::string_view payload, FrameKind kind, Frame* f,
                         std::shared_ptr<State>* held) {
        *held = weak.lock();
        if (!*held || (*held)->stopping.load()) return false;
        State& st = **held;
        std::string why;
        if (!DecodeFrame(payload, f, &why)) {
        } else if (f->envelope.kind != kind) {
            why = "not a mailbox frame of that subject";
        } else if (f->envelope.node == st.ctx.config->node) {
            return false;  // this node's own report
        }
        if (!why.empty()) {
            st.ctx.log->Note("mbx-bad-" + std::string(subject), "frame on " + std::string(subject) + " refused: " + why);
            return false;
        }
        return true;
    };
    bool ok = NatsLinkSubscribe(
        s.ctx.link, MailboxSubject(me, kMailboxMessages),
        [decode](std::string_view subject, std::string_view payload) {
            Frame f;
            std::shared_ptr<State> held;
            if (!decode(subject, payload, kMailboxMessages, &f, &held)) return;
            std::vector<MailboxMessage> messages;
            std::string why;
            if (!DecodeMailboxMessages(f.opaque, &messages, &why)) {
                held->ctx.log->Note("mbx-bad-msg", "mailbox messages from " + f.envelope.node + " refused: " + why);
                return;
            }
            std::lock_guard<std::mutex> g(held->lock);
            ApplyMessages(*held, f.envelope.node, f.envelope.epoch, messages);
            PublishReport(*held);  // the acknowledgement and the new credit
            held->wake.notify_all();  // the watch thread waits for the drain now
        },
        error);
    ok = ok && NatsLinkSubscribe(
                   s.ctx.link, "kx.*.mbx.state",
                   [decode](std::string_view subject, std::string_view payload) {
                       Frame f;
                       std::shared_ptr<State> held;
                       if (!decode(subject, payload, kMailboxState, &f, &held)) return;
                       if (subject != MailboxSubject(f.envelope.node, kMailboxState)) {
                           held->ctx.log->Note("mbx-bad-subject", "mailbox report of " + f.envelope.node + " on " +
                                                                    std::string(subject) + " refused: not its subject");
                           return;
                       }
                       MailboxReport r;
                       std::string why;
                       if (!DecodeMailboxReport(f.opaque, &r, &why)) {
                           held->ctx.log->Note("mbx-bad-state", "mailbox report of " + f.envelope.node + " refused: " + why);
                           return;
                       }
                       std::lock_guard<std::mutex> g(held->lock);
                       ApplyReport(*held, f.envelope.node, r, KnownNode(*held, f.envelope.node));
                   },
                   error);
    return ok;
}

}  // namespace

struct MailboxLink {
    std::shared_ptr<State> state;
};

bool MailboxLinkStart(MailboxLink** out, const BridgeContext& ctx, std::string* error) {
    auto s = std::make_shared<State>();
    s->ctx = ctx;
    s->stand_ins.bridge_id = ctx.id;
    const BridgeConfig& config = *ctx.config;
    for (const TagSpan& span : config.exports) {
        if (!IsMailbox(span.first)) continue;
        for (uint32_t i = 0; i < span.count; ++i)
            s->home.push_back(HomeBox{TagRef{KX_MAILBOX, static_cast<uint16_t>(span.first.index + i)}, {}, "", -1});
    }
    for (const ImportConfig& im : config.imports) {
        for (const std::string& task : im.tasks) s->wanted.push_back(task);
        for (const TagSpan& span : im.tags) {
            if (!IsMailbox(span.first)) continue;
            for (uint32_t i = 0; i < span.count; ++i) {
                StandInBox b;
                b.tag = TagRef{KX_MAILBOX, static_cast<uint16_t>(span.first.index + i)};
                b.home = im.node;
                s->out.push_back(std::move(b));
            }
        }
    }
    if (!Subscribe(s, error)) return false;
    State* raw = s.get();
    s->forwarder = std::thread([raw] { ForwardLoop(*raw); });
    s->watcher = std::thread([raw] { WatchLoop(*raw); });
    *out = new MailboxLink{std::move(s)};
    return true;
}

int MailboxLinkTurn(MailboxLink*, int64_t, bool) { return kMailboxReportMs; }

void MailboxLinkStop(MailboxLink* link) {
    if (link == nullptr) return;
    State& s = *link->state;
    s.stopping.store(true);
    s.wake.notify_all();
    if (s.forwarder.joinable()) s.forwarder.join();
    if (s.watcher.joinable()) s.watcher.join();
    {
        std::lock_guard<std::mutex> g(s.lock);
        StandInDropAll(&s.stand_ins);
    }
    delete link;  // a handler still running holds the state until it returns
}

}  // namespace kxbridge
