// mailbox_standins.cpp - the stand-in tasks of one bridge (see mailbox_standins.h).
#include "mailbox_standins.h"

#include <vector>

#include "kxkernel.h"

namespace kxbridge {

int16_t StandInId(const StandIns& s, const std::string& name) {
    const auto it = s.ids.find(name);
    return it == s.ids.end() ? int16_t(-1) : it->second;
}

// The map is keyed by name, so finding an id walks the entries, at most kStandInMax of them. The
// bridge's own id is kept in bridge_id, not in ids, so it answers false here.
bool IsStandIn(const StandIns& s, int16_t id) {
    for (const auto& [name, sid] : s.ids)
        if (sid == id) return true;
    return false;
}

int16_t StandInEnsure(StandIns* s, const std::string& name, const std::string& node, BridgeLog* log) {
    if (name.empty() || name.size() > KX_TASK_NAME_CAPACITY) return -1;
    if (const int16_t id = StandInId(*s, name); id >= 0) return id;
    // Shared exit for both refusals. A name is new when its insert into refused succeeds. Once
    // that set holds kStandInMax names it stops growing, and a name not in it is handed to the log
    // on each try.
    auto refuse = [&](const std::string& why) {
        const bool first = s->refused.size() < kStandInMax ? s->refused.insert(name).second
                                                           : s->refused.count(name) == 0;
        if (first && log)
            log->Note("standin-" + name, "no stand-in for task " + name + " of " + node + ": " + why);
        return int16_t(-1);
    };
    // Tested after the lookup above, so names that already stand in still resolve at the bound.
    if (s->ids.size() >= kStandInMax)
        return refuse(std::to_string(kStandInMax) +
                      " stand-ins stand already (its messages carry the bridge's id)");
    const std::string description = "stand-in for " + name + " on " + node;
    const int16_t id = rt_register(name.c_str(), description.c_str(), "", "", "");
    if (id < 0) {
        const int why = rt_errno(id);
        return refuse(why == KX_ENOTASK ? "a local task has that name (its messages carry the bridge's id)"
                                        : std::string("kernel error ") + kx_error_name(why));
    }
    // Clearing the old refusal lets a later one for the same name be logged again.
    s->refused.erase(name);
    s->ids[name] = id;
    s->nodes[name] = node;
    return id;
}

void StandInDelivered(StandIns* s, const std::string& name, int64_t now_ns) {
    // Times are kept only for names that stand in now; the erase in StandInSync goes by those
    // names, so an entry for another would stay behind.
    if (s->ids.count(name)) s->delivered[name] = now_ns;
}

void StandInSync(StandIns* s, const std::string& node, const std::set<std::string>& live, BridgeLog* log,
                 int64_t now_ns) {
    // Names are collected first because erasing from nodes inside the loop over it would
    // invalidate its iterator.
    std::vector<std::string> ended;
    for (const auto& [name, n] : s->nodes) {
        if (n != node || live.count(name) != 0) continue;
        const auto d = s->delivered.find(name);
        if (d != s->delivered.end() && now_ns - d->second < kStandInGraceNs) continue;
        ended.push_back(name);
    }
    // Ending comes before registering so that freed places count at once: with 128 standing and 3
    // ended, 3 new names still fit in this call.
    for (const std::string& name : ended) {
        rt_exit(s->ids[name]);
        s->ids.erase(name);
        s->nodes.erase(name);
        s->delivered.erase(name);
    }
    for (const std::string& name : live) {
        const auto it = s->nodes.find(name);
        if (it != s->nodes.end() && it->second != node) continue;
        StandInEnsure(s, name, node, log);
    }
    // A name refused while a local task held it is tried again once that
    // task ends; names no longer reported are forgotten.
    for (auto it = s->refused.begin(); it != s->refused.end();) {
        if (live.count(*it) == 0) {
            it = s->refused.erase(it);
        } else {
            ++it;
        }
    }
}

void StandInDropAll(StandIns* s) {
    for (const auto& [name, id] : s->ids) rt_exit(id);
    s->ids.clear();
    s->nodes.clear();
    s->delivered.clear();
}

}  // namespace kxbridge
