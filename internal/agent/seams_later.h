// What the spoke loop asks of primary-hub selection, hub entry points, the
// exit pool, direct-path supervision and the liveness monitor, beyond what
// the sync pass already asks (sync_later.h).  Until the exit pool is in
// place its calls have the answer of a node with no exit pool; hub
// selection, the rate sampling and the supervision tasks are the real ones.
#pragma once

#include <string>
#include <utility>

#include "internal/agent/hub_entry.h"
#include "internal/agent/hub_select.h"
#include "internal/agent/profile.h"
#include "internal/agent/sync_later.h"
#include "internal/base/context.h"

namespace drovantis::agent::later {

// ---- hub selection and entry points (hub_select.h, hub_entry.h) ----
using agent::hubAliveBFD;
using agent::networkChanged;
using agent::probeHub;
using agent::refreshHubRTT;
using agent::hubAutonomyTick;
using agent::tryNextHubEndpoint;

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
