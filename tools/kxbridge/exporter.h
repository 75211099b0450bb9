// exporter.h - what leaves this kernel: its exported tags as data frames
// and births, heartbeats, and local writes to imported tags forwarded to
// their homes as write frames.
//
// The kernel's change marks hand the exported and imported tags written
// since the last look, with the forced bit (the bridge's own writes are not
// marked: imported values it applied, and writes from other nodes to
// exported tags, which ExporterApplyWrites streams with their origin at
// once). Each turn takes the marks and sends them as one snapshot: every
// tag written since the last turn once, with its value read after its mark
// (forced when any of its writes was). A value read may be newer than the
// marks taken, so the turn looks at the marks again after reading the
// values and, while new ones came, takes them in and reads again (pausing
// kSettlePauseUs between looks): once no mark came while the values were
// read, no value in the snapshot was written after a write it lacks (a
// trigger forced after its arrays never comes without them). That holds
// for writers that pause: under writes that never stop, a snapshot goes
// out after kBatchNs or at kSnapshotMax tags as it stands, and the next
// one carries the writes it lacked.
// The importer applies a snapshot's plain values before its forced ones.
// Exported tags go out in data frames of at most kDataFrameTarget bytes
// (all but the last of a snapshot marked kFrameMore); imported tags written
// by local tasks go in write frames to their home.
//
// Every data frame has the next seq of this start's epoch; a birth carries
// the seq of the latest data frame it covers.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bridge_context.h"
#include "frame.h"
#include "kxkernel_private.h"

namespace kxbridge {

constexpr int64_t kBatchNs = 2 * 1000 * 1000;
// After a turn that sent tags the bridge pauses this long outside the
// kernel before it looks at the marks again: a writer wakes a reader that
// sleeps in the kernel with a system call, and under a stream of writes the
// pause spares every writer that call (the next turn takes what came).
constexpr int64_t kTurnPauseUs = 50;
// While a snapshot settles, the pause between two looks: each look and
// each reading of the values takes cache lines the writers are writing.
constexpr int64_t kSettlePauseUs = 20;
constexpr int kChangeBatch = 2048;
constexpr size_t kSnapshotMax = 8192;  // tags of one snapshot at most

struct ExportCounters {
    uint64_t data_frames = 0;
    uint64_t entries = 0;
    uint64_t births = 0;
    uint64_t writes_forwarded = 0;  // entries sent to homes
    uint64_t writes_applied = 0;    // entries from other nodes applied here
    uint64_t publish_failures = 0;
};

struct Exporter {
    BridgeContext ctx;
    bool followed = false;  // any tag to follow
    // The marks' reader: a task of its own ("KXJ_" + node), so that only
    // the exporter sleeps where writers wake it, not the bridge's other
    // threads waiting as the bridge's task.
    int16_t reader = -1;
    std::vector<KxChange> changes;  // read buffer
    size_t last_turn_tags = 0;            // tags the latest turn sent

    std::mutex lock;  // all below; held while publishing
    uint64_t seq = 0; // the latest data frame published
    uint64_t write_seq = 0;
    ExportCounters counters;
    std::string scratch;
};

// Registers the marks' reader and follows the exported and imported tags
// (not the mailboxes), the bridge's task quiet. false with *ERROR naming the
// kernel's answer.
bool ExporterOpen(Exporter* x, const BridgeContext& ctx, std::string* error);

// Stops following the tags and ends the reader.
void ExporterClose(Exporter* x);

// One turn: waits at most TIMEOUT_MS for marked tags and sends them as a
// snapshot. 0, or KX_ESTOP on a stop request, or the kernel's error number.
int ExporterTurn(Exporter* x, int timeout_ms);

// Applies a write frame from another node to the exported tags it names and
// streams them with that node as origin. Tags not exported here are refused
// and logged.
void ExporterApplyWrites(Exporter* x, const Frame& frame);

// Publishes a birth: a snapshot of every
// exported tag; also kept in the bucket (when there is one) under
// BirthKey(node, part). Births of a node with no exported tag have no entry.
void ExporterBirth(Exporter* x);

// Publishes a heartbeat with the latest data frame's seq.
void ExporterHeartbeat(Exporter* x);

std::string BirthKey(const std::string& node, uint16_t part);

}  // namespace kxbridge
