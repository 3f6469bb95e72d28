// What the sync pass and the apply ask of the exit pool, hub selection,
// direct-path supervision and network epochs.  Until those parts of the
// agent are in place each call has the neutral answer of a node with no
// exit pool, no second hub and no direct peers.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "drovantis/v1/drovantis.pb.h"
#include "internal/agent/profile.h"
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

// ---- hub selection ----
inline std::vector<std::string> hubEndpointList(const v1::HubEndpoint& h) {
  if (h.dataplane_ep().empty()) return {};
  return {h.dataplane_ep()};
}
inline void pickHubActive(SpokeProfile&, const base::ContextPtr&) {}
inline double measureHubRtt(SpokeProfile&, const base::ContextPtr&, const std::string&) { return 0; }
inline std::vector<std::string> localCandidates(SpokeProfile&) { return {}; }

// ---- supervision ----
inline void syncDirectSup(SpokeProfile&, const base::ContextPtr&, const std::vector<dataplane::PeerSpec>&) {}
inline void seedHubPeers(SpokeProfile&, const std::vector<dataplane::PeerSpec>&) {}
inline bool directDisabled(SpokeProfile&, const std::string&) { return false; }
inline void supForceProbe(SpokeProfile&) {}

// ---- network epochs ----
inline void applyPeerNetEpochs(SpokeProfile&, const base::ContextPtr&, const std::map<std::string, uint64_t>&) {}
inline void releaseHeldPeers(SpokeProfile&, const base::ContextPtr&) {}

}  // namespace drovantis::agent::later
