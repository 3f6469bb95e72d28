// Watching the exit owner from the profile whose cluster holds it: does it
// still carry traffic (liveness), is it getting slower (degradation), and
// does the internet answer through each profile's tunnel (the probe loop).
//
// Locking: a profile's exit measurements (lastExitRx, probeDeadRuns, the
// RTT window and the generation they belong to) are guarded by its exitMu,
// the probe result by its probeMu, taken in that order and both after
// ProfilesMu.  exitLivenessLocal takes ProfilesMu itself (the probation
// test) and must be called without it.  No lock is held across a
// data-plane call or a probe.
#pragma once

#include <string>

#include "internal/agent/direct/supervision.h"
#include "internal/agent/profile/profile.h"
#include "internal/base/context.h"

namespace drovantis::agent {

// exitCatchUp starts the profile's exit measurements afresh when the pool
// owner changed since it last looked; the measuring functions below call
// it first, and the spoke loop once a pass.
void exitCatchUp(SpokeProfile& p);

// exitLivenessLocal: the owner name of this profile's cluster still
// carries traffic.  Live during the pool's probation; with a probe
// address set, by the freshness of the internet probe alone; without one,
// when its received bytes grew or its last handshake is recent enough.
bool exitLivenessLocal(SpokeProfile& p, const base::ContextPtr& ctx, const std::string& name);

// measureExitRtt: the ICMP RTT in ms to the named peer's /32 through the
// applied tunnel; 0 when it cannot be measured.
double measureExitRtt(SpokeProfile& p, const std::string& name);
// exitSampleRtt adds a positive RTT to the owner's window; true when the
// window is full.
bool exitSampleRtt(SpokeProfile& p, double rtt);
// exitDegraded judges the window against the baseline its first full
// window set.
bool exitDegraded(SpokeProfile& p);

// exitReachable: the UDP check of the named hub's data-plane endpoint;
// true when the profile knows no such endpoint.
bool exitReachable(SpokeProfile& p, const std::string& name);

// exitProbe: one internet probe through the profile's tunnel (3 s); true
// without a probe address or an interface.
bool exitProbe(SpokeProfile& p);
// probeLoop probes every ProbeIntervalS while the profile has an applied
// tunnel and a probe address; it ends with ctx or when the hub removed
// the node.
void probeLoop(const SpokeProfilePtr& p, const base::ContextPtr& ctx);
// exitProbeTask is probeLoop as a step for the shared scheduler.
SideTask exitProbeTask(const SpokeProfilePtr& p, const base::ContextPtr& ctx);

}  // namespace drovantis::agent
