// importer.h - what enters this kernel: the data frames and births of each
// imported node, applied to the local tags, and the node's liveness.
//
// Per node: a data frame applies when its epoch is the node's and its seq
// follows the last one; a gap, a new epoch or a heartbeat ahead of what was
// applied makes the importer drop the node's data and ask for a birth (again
// every kRequestMs until one comes). A birth (all its parts) is applied with
// plain writes and makes the node live; one gathering more than
// kBirthEntriesMax entries (from the stream or the bucket) is dropped and
// logged. A snapshot (data frames up to one
// without kFrameMore) is applied whole: its plain values in one run of
// rt_write, then its forced ones with rt_forced_write, so a trigger lands
// after its arrays and local waiters wake as for a local write. An entry
// whose origin is this node is the echo of a local write: applied plainly
// (no second change flag when the value is already there). Entries for tags outside the node's import list
// are passed over (each such tag logged once: a node may export more than
// one kernel takes); frames naming another node than their subject and
// malformed frames are refused and logged; the rest of the stream goes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "bridge_context.h"
#include "frame.h"
#include "link_status.h"

namespace kxbridge {

constexpr int64_t kRequestMs = 1000;
constexpr size_t kSnapshotEntriesMax = 65536;  // entries of one gathered snapshot
constexpr size_t kBirthEntriesMax = 6 * 65536;   // entries of one gathered birth: every tag of every type once

struct ImportCounters {
    std::atomic<uint64_t> data_frames{0};
    std::atomic<uint64_t> entries{0};
    std::atomic<uint64_t> births{0};
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> refused_frames{0};
    std::atomic<uint64_t> refused_entries{0};
};

struct Peer {
    const ImportConfig* config = nullptr;
    std::mutex lock;  // all below
    bool synced = false;  // epoch and seq follow the node's stream
    uint64_t epoch = 0;
    uint64_t seq = 0;
    int64_t requested_ns = 0;  // the latest birth request; 0: none
    // The birth being gathered.
    uint64_t birth_epoch = 0, birth_seq = 0;
    uint16_t birth_parts = 0, birth_got = 0;
    std::vector<bool> birth_have;
    std::vector<TagEntry> birth_entries;
    // The data frames of a snapshot gathered until its last one.
    std::vector<TagEntry> snapshot;
    std::vector<bool> snapshot_echo;  // the entry is this node's own write coming back
    LinkStatus status;
    std::set<uint32_t> outside_logged;  // tags outside the list already logged (bounded)
};

struct Importer {
    BridgeContext ctx;
    std::vector<std::unique_ptr<Peer>> peers;  // one per import entry
    ImportCounters counters;
};

// Sets every status tag to 0 and subscribes to each node's kx.NODE.*.
bool ImporterStart(Importer* m, const BridgeContext& ctx, std::string* error);

// For each node not in step yet (no birth came since the subscription):
// applies the birth kept in the bucket (values only: the node stays stale
// until a fresh birth) and asks the node for a birth.
void ImporterSeed(Importer* m);

// One message on SUBJECT from node PEER's subjects.
void ImporterHandle(Importer* m, Peer* peer, std::string_view subject, std::string_view payload);

// Marks silent nodes stale and asks again for births not come. Called often
// (every turn of the bridge loop).
void ImporterTick(Importer* m, int64_t now_ns);

// True when every imported node is live.
bool ImporterLinked(Importer* m);

}  // namespace kxbridge
