// What the sync pass and the apply ask of the exit pool, hub selection,
// direct-path supervision and network epochs.  Hub selection, supervision
// and epochs are the real ones; until the exit pool is in place its calls
// have the neutral answer of a node with no exit pool.
#pragma once

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "drovantis/v1/drovantis.pb.h"
#include "internal/agent/epochs.h"
#include "internal/agent/hub_entry.h"
#include "internal/agent/hub_select.h"
#include "internal/agent/profile.h"
#include "internal/agent/supervision.h"
#include "internal/base/context.h"
#include "internal/dataplane/datapath.h"

namespace drovantis::agent::later {

// ---- exit pool ----
// The owner key "cluster/peer" elected for the whole agent; "" for none.
inline std::string poolOwner(SpokeProfile&, const base::ContextPtr&) { return ""; }
inline std::string poolOwnerFast(SpokeProfile&) { return ""; }
inline std::string poolActiveKey() { return ""; }
// The owner's peer name when the owner lies in cluster; "" otherwise.
inline std::string poolActiveLocalOf(const std::string&) { return ""; }
inline void poolDrop(int64_t /*cooldownS*/) {}
inline bool exitLivenessLocal(SpokeProfile&, const std::string&) { return false; }
inline double measureExitRtt(SpokeProfile&, const base::ContextPtr&, const std::string&) { return 0; }
inline std::string getPreferredExit() { return ""; }
// Takes exit_use and exit_preferred under ProfilesMu; true when changed.
inline bool applyClusterExitSettings(SpokeProfile& p, const v1::FetchResponse& r) {
  bool changed = false;
  if (r.has_exit_use() && r.exit_use() != p.clusterExitUse) {
    p.clusterExitUse = r.exit_use();
    changed = true;
  }
  if (r.has_exit_preferred() && r.exit_preferred() != p.clusterExitPreferred) {
    p.clusterExitPreferred = r.exit_preferred();
    changed = true;
  }
  return changed;
}

// ---- hub selection (hub_select.h, hub_entry.h) ----
inline std::vector<std::string> hubEndpointList(const v1::HubEndpoint& h) { return agent::hubEndpointList(&h); }
inline void pickHubActive(SpokeProfile& p, const base::ContextPtr& ctx) { (void)agent::pickHubActive(p, ctx); }
inline double measureHubRtt(SpokeProfile& p, const base::ContextPtr&, const std::string& name) {
  return agent::measureHubRtt(p, name);
}
using agent::localCandidates;

// ---- supervision (supervision.h), on the wall clock ----
inline int64_t supNow() { return static_cast<int64_t>(std::time(nullptr)); }
inline void syncDirectSup(SpokeProfile& p, const base::ContextPtr& ctx, const std::vector<dataplane::PeerSpec>& peers) {
  agent::syncDirectSup(p, ctx, peers, supNow());
}
// Caller holds supMu.
inline void seedHubPeers(SpokeProfile& p, const std::vector<dataplane::PeerSpec>& peers) {
  agent::seedHubPeersLocked(p, peers);
}
inline bool directDisabled(SpokeProfile& p, const std::string& pub) { return agent::directDisabled(p, pub); }
inline void supForceProbe(SpokeProfile& p) { agent::supForceProbe(p, supNow()); }

// ---- network epochs (epochs.h) ----
inline void applyPeerNetEpochs(SpokeProfile& p, const base::ContextPtr& ctx,
                               const std::map<std::string, uint64_t>& epochs) {
  agent::applyPeerNetEpochs(p, ctx, epochs, supNow());
}
inline void releaseHeldPeers(SpokeProfile& p, const base::ContextPtr& ctx) {
  agent::releaseHeldPeers(p, ctx, supNow());
}

}  // namespace drovantis::agent::later
