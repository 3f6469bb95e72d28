// Direct-path supervision of one spoke profile: which direct peers are
// reached point to point and which through the hub's relay.  A direct
// path is switched on by giving the peer its /32 as allowed IP and off by
// taking it away, so the traffic follows the hub's relay route.
//
// Locking: every function here takes the profile's supMu itself unless its
// name ends in Locked; supMu is taken before the Monitor's mutex.  Times
// are Unix seconds given by the caller, so tests choose the clock; the
// loops pass the wall clock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/agent/direct/monitor.h"
#include "internal/agent/direct/supervision_rules.h"
#include "internal/agent/profile/profile.h"
#include "internal/agent/profile/tuning.h"
#include "internal/base/context.h"
#include "internal/base/scheduler.h"
#include "internal/dataplane/datapath.h"

namespace drovantis::agent {

// The Monitor's and the rules' view of a profile's tuning.
monitor::Params monitorParams(const supParams& t);
supTuning supTuningOf(const supParams& t);

// ensureMonLocked gives the profile's Monitor, creating it on first use
// over the profile's data plane; the caller holds supMu.
std::shared_ptr<monitor::Monitor> ensureMonLocked(SpokeProfile& p) REQUIRES(p.supMu);
std::shared_ptr<monitor::Monitor> supMon(SpokeProfile& p);

// syncDirectSup takes in the direct peers of a configuration about to be
// applied.  A peer without a /32 or without any candidate is left alone.
void syncDirectSup(SpokeProfile& p, const base::ContextPtr& ctx, const std::vector<dataplane::PeerSpec>& peers,
                   int64_t now);
// seedHubPeersLocked makes a Monitor entry for every hub of peers and
// copies the hubs as the profile knows them for the supervision tasks.
// The caller holds supMu.
void seedHubPeersLocked(SpokeProfile& p, const std::vector<dataplane::PeerSpec>& peers) REQUIRES(p.supMu);
// noteHubs refreshes that copy; the spoke loop calls it after each pass.
void noteHubs(SpokeProfile& p);

// supForceProbe makes the retry of every relayed peer due at now.
void supForceProbe(SpokeProfile& p, int64_t now);
// supRelayed: the peer is supervised and currently relayed.
bool supRelayed(SpokeProfile& p, const std::string& pub);
// directDisabled: the peer's direct path is down on purpose, because
// supervision relays it or a network change of the peer holds it.  The
// apply keeps such a peer without allowed IPs.
bool directDisabled(SpokeProfile& p, const std::string& pub);

// supervisionInfos: one entry per supervised peer, then an all-false one
// for every hub not among them.
std::map<std::string, monitor::PeerInfo> supervisionInfos(SpokeProfile& p);
std::unordered_map<std::string, std::string> hubNames(SpokeProfile& p);

// supPeriod: how long supervision waits before its next tick.
int64_t supPeriodOf(SpokeProfile& p, int64_t now);
// supTick judges every supervised peer once and switches paths.
void supTick(SpokeProfile& p, const base::ContextPtr& ctx, int64_t now);
// monitorTickOnce keeps the Monitor current for a back-end whose paths
// supervision does not switch.
void monitorTickOnce(SpokeProfile& p, const base::ContextPtr& ctx, int64_t now);

// hubBFDWatcher wakes the spoke loop when a hub's BFD goes quiet, and once
// a second while the quiet hub is the master or the active one.  Its sets
// belong to the one task that ticks it.
struct hubBFDWatcher {
  std::set<std::string> active;                // hub keys seen BFD-active
  std::map<std::string, int64_t> lastWakeSec;  // hub key → second of the last wake-up
  // tick looks once at the BFD statistics; nowNs is Unix nanoseconds.
  void tick(SpokeProfile& p, const base::ContextPtr& ctx, int64_t nowNs);
};

// A side task of a profile as the shared scheduler runs it: the wait
// before its first step, and the step, which gives the wait before the
// next one (nullopt: the task ends).
struct SideTask {
  const char* name;
  base::Clock::duration first;
  base::Scheduler::Step step;
};
// supervisionTasks gives p's supervision tasks that apply to its data
// plane (the same as the loops below), each step run under ctx.
std::vector<SideTask> supervisionTasks(const SpokeProfilePtr& p, const base::ContextPtr& ctx);
// runSideTask runs t on the calling thread until ctx ends or t does.
void runSideTask(const base::ContextPtr& ctx, SideTask t);

// The profile's supervision tasks as loops of their own; each returns when
// ctx ends.
void p2pSupervisionLoop(const SpokeProfilePtr& p, const base::ContextPtr& ctx);
void monitorTickLoop(const SpokeProfilePtr& p, const base::ContextPtr& ctx);
void hubBFDWatch(const SpokeProfilePtr& p, const base::ContextPtr& ctx);
void rateLoop(const SpokeProfilePtr& p, const base::ContextPtr& ctx);
void monitorRunICMP(const SpokeProfilePtr& p, const base::ContextPtr& ctx);
void monitorRunBFD(const SpokeProfilePtr& p, const base::ContextPtr& ctx);

}  // namespace drovantis::agent
