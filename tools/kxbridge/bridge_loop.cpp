// bridge_loop.cpp - the kxbridge task loop (see bridge_loop.h).
#include "bridge_loop.h"

#include <chrono>
#include <ctime>
#include <thread>
#include <algorithm>

#include "bridge_context.h"
#include "exporter.h"
#include "homes.h"
#include "importer.h"
#include "link_status.h"
#include "mailbox_link.h"

namespace kxbridge {

namespace {

// Runs one bridge from connect to shutdown on the calling thread. The start connects the link,
// opens the exporter and importer, subscribes to birth requests and writes, checks the homes, then
// sends a first birth and heartbeat. Each turn of the loop then sends a due heartbeat, ticks the
// importer, gives the mailbox link its turn and lets the exporter wait for changes. The
// subscription handlers call into the same exporter as the loop, so its sequence numbers and
// counters are guarded by its own lock. A stop request leaves the loop with result 0, another
// kernel error with 1.
constexpr int kTurnMs = 50;  // the longest wait of one turn

// Wall clock, not the steady clock of NowNs, so that a later start gets a higher number as long as
// the clock is not set back. 2 s and 5 ns give 2000000005; the seconds are widened first so the
// product is formed in 64 bits.
uint64_t EpochNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void LogNatsFault(const std::string& fault) {
    BridgeLog::Always("NATS refuses or cannot be reached: " + fault +
                      " (check servers, creds / user and password_file, tls_* in [bridge])");
}

// The last NATS fault (a denied subject), logged once each time it changes
// (SEEN keeps the one logged).
void NoteNatsFault(const NatsLink& link, std::string* seen) {
    const std::string fault = NatsLinkLastError(link);
    // An empty fault prints nothing but still clears SEEN below, so the same fault is logged again
    // if it returns after a quiet spell.
    if (!fault.empty() && fault != *seen) LogNatsFault(fault);
    *seen = fault;
}

}  // namespace

int RunBridge(const BridgeConfig& config, int16_t id) {
    // The log, link and context come before the exporter and importer because those work through
    // the pointers in ctx; locals are destroyed in reverse order, so the pointers stay valid to
    // the end.
    BridgeLog log;
    NatsLink link;
    BridgeContext ctx{&config, id, &link, &log, EpochNow()};
    std::string error;
    NatsSecurity security{config.creds,   config.user,     config.password,
                          config.tls_ca,  config.tls_cert, config.tls_key,
                          BridgeEncrypted(config)};
    BridgeLog::Always(std::string("NATS connection ") +
                      (BridgeEncrypted(config) ? "encrypted (TLS)" : "NOT encrypted") + ", " +
                      (!config.creds.empty()  ? "authenticated by credentials file " + config.creds
                       : !config.user.empty() ? "authenticated as user " + config.user
                                              : "NOT authenticated"));
    std::string nats_fault;
    // Remembers the fault it logs, so NoteNatsFault does not print the same text again at its
    // first look.
    const auto first_fault = [&](const std::string& fault) {
        LogNatsFault(fault);
        nats_fault = fault;
    };
    if (!NatsLinkOpen(&link, config.servers, "kxbridge " + config.node, &error, security, first_fault,
                      [id] { return rt_test_stop(id) != 0; })) {
        // An open that fails without an error text was ended by the stop callback, which counts as
        // a normal end.
        if (error.empty()) {
            BridgeLog::Always(config.node + " stopped before a NATS server accepted it");
            return 0;
        }
        BridgeLog::Always(error);
        return 1;
    }
    Exporter exporter;
    if (!ExporterOpen(&exporter, ctx, &error)) {
        BridgeLog::Always(error);
        return 1;
    }
    Importer importer;
    // From here each step runs only if the ones before it succeeded, so error still holds the text
    // of the first failure when ok is tested.
    bool ok = ImporterStart(&importer, ctx, &error);
    ok = ok && NatsLinkSubscribe(&link, Subject(config.node, FrameKind::kBirthRequest),
                                 [&](std::string_view subject, std::string_view payload) {
                                     Frame f;
                                     std::string why;
                                     // A frame that decodes but has another kind leaves why empty,
                                     // and the log line then says "not a request".
                                     if (!DecodeFrame(payload, &f, &why) || f.envelope.kind != FrameKind::kBirthRequest) {
                                         log.Note("bad-req", "birth request on " + std::string(subject) +
                                                                 " refused: " + (why.empty() ? "not a request" : why));
                                         return;
                                     }
                                     ExporterBirth(&exporter);
                                 },
                                 &error);
    ok = ok && NatsLinkSubscribe(&link, Subject(config.node, FrameKind::kWrite),
                                 [&](std::string_view subject, std::string_view payload) {
                                     Frame f;
                                     std::string why;
                                     // A write frame naming this node as sender is refused too:
                                     // local changes of exported tags already go out as data
                                     // frames through ExporterTurn.
                                     if (!DecodeFrame(payload, &f, &why) || f.envelope.kind != FrameKind::kWrite ||
                                         f.envelope.node == config.node) {
                                         if (why.empty())
                                             why = f.envelope.node == config.node ? "it names this node as sender"
                                                                                  : "not a write frame";
                                         log.Note("bad-write", "write frame on " + std::string(subject) +
                                                                   " refused: " + why);
                                         return;
                                     }
                                     ExporterApplyWrites(&exporter, f);
                                 },
                                 &error);
    if (!ok) {
        BridgeLog::Always(error);
        return 1;
    }
    // The bucket needs a connected server; without one the bridge runs on
    // without it (births are still published).
    for (int i = 0; i < 20 && !NatsLinkConnected(link); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        NoteNatsFault(link, &nats_fault);
    }
    // Comes before the first birth because ExporterBirth puts its parts into the bucket only when
    // the link has one. A failure here is logged and the start goes on.
    if (!NatsLinkOpenStore(&link, "kxbridge", config.store_replicas, &error))
        BridgeLog::Always(error + "; births are not kept for late joiners");
    if (!CheckHomes(ctx, &error)) {
        BridgeLog::Always(error);
        NatsLinkClose(&link, 0);
        return 1;
    }
    ImporterSeed(&importer);
    ExporterBirth(&exporter);
    ExporterHeartbeat(&exporter);
    MailboxLink* mailboxes = nullptr;
    if (!MailboxLinkStart(&mailboxes, ctx, &error)) {
        BridgeLog::Always(error);
        return 1;
    }
    BridgeLog::Always(config.node + " running: " + std::to_string(config.exports.size()) + " export, " +
                      std::to_string(config.imports.size()) + " import entries");
    int64_t next_heartbeat = NowNs() + kHeartbeatMs * 1000000;
    bool linked = false;
    int result = 0;
    for (;;) {
        const int64_t now = NowNs();
        NoteNatsFault(link, &nats_fault);
        // The next heartbeat is counted from now and not from the missed due time, so a long turn
        // delays the schedule but does not cause a burst.
        if (now >= next_heartbeat) {
            ExporterHeartbeat(&exporter);
            next_heartbeat = now + kHeartbeatMs * 1000000;
        }
        ImporterTick(&importer, now);
        const bool now_linked = ImporterLinked(&importer);
        // Only a change is logged. As linked starts false, a bridge whose imports are stale at
        // start prints nothing until they are all live.
        if (now_linked != linked && !config.imports.empty())
            BridgeLog::Always(config.node + (now_linked ? " linked: every imported node is live"
                                                        : " unlinked: an imported node is stale"));
        linked = now_linked;
        const int mailbox_ms = MailboxLinkTurn(mailboxes, now, linked);
        // The shortest of the three limits wins. The + 1 rounds the time to the heartbeat up: 12.4
        // ms left gives 13, and 0.3 ms gives 1 instead of a row of turns with no wait.
        const int wait_ms = std::max(0, std::min({kTurnMs, mailbox_ms,
                                                  static_cast<int>((next_heartbeat - now) / 1000000) + 1}));
        // The marks are read as a task of its own: a stop request for the
        // bridge is looked at here.
        const int r = rt_test_stop(id) ? rt_errno(id) : ExporterTurn(&exporter, wait_ms);
        if (r == KX_ESTOP) break;
        if (r != 0) {
            BridgeLog::Always("kernel error " + std::to_string(r) + ": ending");
            result = 1;
            break;
        }
    }
    {
        // The handlers can still change the counters, since the link is not closed yet. The block
        // ends the hold before the closing calls below.
        std::lock_guard<std::mutex> hold(exporter.lock);
        const ExportCounters& e = exporter.counters;
        BridgeLog::Always("sent: " + std::to_string(e.data_frames) + " data frames, " +
                          std::to_string(e.entries) + " entries, " + std::to_string(e.births) + " births, " +
                          std::to_string(e.writes_forwarded) + " writes forwarded, " +
                          std::to_string(e.writes_applied) + " writes applied, " +
                          std::to_string(e.publish_failures) + " publish failures");
    }
    const ImportCounters& i = importer.counters;
    BridgeLog::Always("received: " + std::to_string(i.data_frames.load()) + " data frames, " +
                      std::to_string(i.entries.load()) + " entries, " + std::to_string(i.births.load()) +
                      " births, " + std::to_string(i.requests.load()) + " birth requests, " +
                      std::to_string(i.refused_frames.load()) + " frames and " +
                      std::to_string(i.refused_entries.load()) + " entries refused");
    // The link goes last because the mailbox link and the exporter were given it through ctx.
    MailboxLinkStop(mailboxes);
    ExporterClose(&exporter);
    NatsLinkClose(&link, 500);
    return result;
}

}  // namespace kxbridge
