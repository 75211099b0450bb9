// mailbox_standins.h - the stand-in tasks of one bridge: kernel tasks the
// bridge registers on its own kernel under the names of tasks that run on
// other kernels, so that local tasks find them (rt_find_task) and messages
// from them carry their identity (the bridge writes with the stand-in's id).
//
// A stand-in exists while the remote task is reported live. A name that a
// local task holds already is never taken over: Ensure answers -1 for it and
// the bridge's own id stands in then. At most kStandInMax stand-ins (half
// the kernel's task slots): the senders named in messages come from any
// node that publishes to this one, and local tasks must still find room;
// past the bound the bridge's own id stands in as well. Not thread-safe:
// the caller holds its lock around every call.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "bridge_log.h"

namespace kxbridge {

constexpr size_t kStandInMax = 128;
// A stand-in that a delivered message was stamped with stays this long
// although its node's report leaves it out: that report may have been built
// before the node forwarded the message (reports and messages travel on
// subjects of their own, and arrive in either order).
constexpr int64_t kStandInGraceNs = 1000 * 1000 * 1000;

struct StandIns {
    int16_t bridge_id = -1;               // the bridge's own task
    std::map<std::string, int16_t> ids;   // remote task name -> local stand-in id
    std::map<std::string, std::string> nodes;  // remote task name -> its node
    std::set<std::string> refused;        // names refused (logged once), at most kStandInMax
    std::map<std::string, int64_t> delivered;  // stand-in name -> its latest delivery (ns)
};

// The stand-in of NAME, or -1.
int16_t StandInId(const StandIns& s, const std::string& name);

// True when ID is one of the stand-ins.
bool IsStandIn(const StandIns& s, int16_t id);

// The stand-in of NAME (task of NODE), registered now when missing. -1 when
// NAME is empty, too long, a local task holds it, or kStandInMax stand-ins
// stand already (logged once).
int16_t StandInEnsure(StandIns* s, const std::string& name, const std::string& node, BridgeLog* log);

// Notes that a message stamped with the stand-in of NAME was delivered at NOW_NS.
void StandInDelivered(StandIns* s, const std::string& name, int64_t now_ns);

// Makes the stand-ins of NODE exactly LIVE (names that node reports live):
// registers the missing, ends the others (rt_exit: the mailboxes they read
// are emptied, as when a local reader ends) unless one delivered a message
// within kStandInGraceNs before NOW_NS. Names in LIVE already standing in for
// another node are left to that node.
void StandInSync(StandIns* s, const std::string& node, const std::set<std::string>& live, BridgeLog* log,
                 int64_t now_ns);

// Ends every stand-in (the bridge stops).
void StandInDropAll(StandIns* s);

}  // namespace kxbridge
