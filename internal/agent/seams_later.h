// What the spoke loop asks of primary-hub selection, hub entry points, the
// exit pool, direct-path supervision and the liveness monitor, beyond what
// the sync pass already asks (sync_later.h).  Until those parts of the
// agent are in place each call has the answer of a node with one hub, no
// exit pool and no BFD verdicts; the hub probe, the rate sampling and the
// supervision tasks are already the real ones.
#pragma once

#include <string>
#include <utility>

#include "internal/agent/profile.h"
#include "internal/agent/sync_later.h"
#include "internal/base/context.h"
#include "internal/dataplane/udpprobe.h"

namespace drovantis::agent::later {

// ---- hub selection and entry points ----
inline void refreshHubRTT(SpokeProfile&) {}
inline void hubAutonomyTick(SpokeProfile&, const base::ContextPtr&) {}
// (alive, known): no verdict without the monitor.
inline std::pair<bool, bool> hubAliveBFD(SpokeProfile&, const base::ContextPtr&) { return {true, false}; }
inline bool tryNextHubEndpoint(SpokeProfile&, const std::string&) { return false; }
// networkChanged: the physical uplink under the tunnel changed: a new
// network epoch, and relayed direct peers retry at once.
void networkChanged(SpokeProfile& p, const std::string& prevKey, const std::string& nextKey);
// probeHub: UDP probe of lastHubEndpoint (2 s); reachable when it does
// not split into a host and a positive port.
dataplane::ProbeResult probeHub(SpokeProfile& p);

// ---- exit pool ----
// exitSampleRtt adds one RTT to the owner's window; true when full.
inline bool exitSampleRtt(SpokeProfile&, double) { return false; }
inline bool exitDegraded(SpokeProfile&) { return false; }
// Caller holds ProfilesMu.
inline void poolDropLocked(int64_t /*cooldownS*/) {}
inline std::string poolActiveKeyLocked() { return ""; }

// ---- side tasks of a profile; each returns when ctx ends ----
inline void probeLoop(const SpokeProfilePtr&, const base::ContextPtr&) {}
// The supervision and monitor tasks and the rate sampling (supervision.h).
using agent::hubBFDWatch;
using agent::monitorRunBFD;
using agent::monitorRunICMP;
using agent::monitorTickLoop;
using agent::p2pSupervisionLoop;
using agent::rateLoop;
inline void noteHubs(SpokeProfile& p) { agent::noteHubs(p); }

}  // namespace drovantis::agent::later
