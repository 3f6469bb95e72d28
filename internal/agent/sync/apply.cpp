// applySpecOpt: from the desired tunnel to the applied one.
#include "internal/agent/sync/apply.h"

#include <algorithm>
#include <ctime>
#include <mutex>

#include "internal/agent/direct/supervision.h"
#include "internal/agent/exit/exit_intent.h"
#include "internal/agent/exit/exit_owner.h"
#include "internal/agent/exit/exit_pool.h"
#include "internal/agent/profile/profile.h"
#include "internal/agent/profile/seams.h"
#include "internal/agent/profile/tuning.h"
#include "internal/base/gofmt.h"
#include "internal/logx/logx.h"
#include "internal/metricsx/metricsx.h"

namespace drovantis::agent {

namespace {

const std::string kDefaultRoute = "0.0.0.0/0";

int64_t nowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

// Erases every copy of the default route from every peer, so a later push_back cannot leave two
// owners.
void dropDefaultRoute(std::vector<dataplane::PeerSpec>& peers) {
  for (auto& p : peers) std::erase(p.AllowedIPs, kDefaultRoute);
}

// exitHeld: within the hold after a network change, until the local owner
// is confirmed live (which ends the hold).
bool exitHeld(SpokeProfile& p, const base::ContextPtr& ctx, const std::string& localOwner) {
  if (p.exitHoldUntil <= 0) return false;
  // The hold ends at the stored second itself: with exitHoldUntil 100 it is over when the clock
  // reads 100. Zero means no hold, so later passes stop at the first test.
  if (p.exitHoldUntil <= nowUnix()) {
    p.exitHoldUntil = 0;
    return false;
  }
  if (!localOwner.empty() && exitLivenessLocal(p, ctx, localOwner)) {
    p.exitHoldUntil = 0;
    return false;
  }
  return true;
}

void logExitRoute(const SpokeProfile& p, ExitRoute r, const std::string& owner, const std::string& localOwner) {
  switch (r) {
    case ExitRoute::kHold:
      logx::Infof("sync[{}]: exit удержан (fail-open): сессия к {} ещё не подтверждена после смены физики", p.cluster,
                  owner);
      break;
    case ExitRoute::kOff: logx::Infof("sync[{}]: client-toggle exit OFF (интернет мимо туннеля)", p.cluster); break;
    case ExitRoute::kElsewhere:
      logx::Infof("sync[{}]: активный exit пула {} — вне моего кластера, 0.0.0.0/0 не кладу", p.cluster, owner);
      break;
    case ExitRoute::kLocal:
      logx::Infof("sync[{}]: активный exit пула {} (0.0.0.0/0 на {})", p.cluster, owner, localOwner);
      break;
    case ExitRoute::kAsIs: logx::Infof("sync[{}]: exit-пуль пуст — спека хаба без изменений", p.cluster); break;
  }
}

void seedHubs(SpokeProfile& p, const std::vector<dataplane::PeerSpec>& peers) {
  base::MutexLock lk(p.supMu);
  seedHubPeersLocked(p, peers);
  // Rebuilt from nothing under supMu, so a hub that left the tunnel also leaves the map and
  // readers taking the lock do not see it half filled.
  p.hubSup.clear();
  for (const auto& peer : peers) {
    if (!peer.Direct && !peer.PublicKey.empty()) p.hubSup[peer.PublicKey] = peer.Name;
  }
}

// Direct peers in relay fallback go through the hub: no allowed IPs of
// their own, except the exit owner's.
void withdrawDisabledDirect(SpokeProfile& p, std::vector<dataplane::PeerSpec>& peers, const std::string& localOwner) {
  for (auto& peer : peers) {
    if (peer.Direct && peer.Name != localOwner && directDisabled(p, peer.PublicKey)) peer.AllowedIPs.clear();
  }
}

bool sameAsApplied(const SpokeProfile& p, const dataplane::InterfaceSpec& spec) {
  base::MutexLock lk(p.liveMu);
  // The comparison is with the last tunnel pushed successfully, after all local edits, so a
  // changed endpoint override or exit owner counts as a change even when the hub's spec is the
  // same.
  return p.lastSpec && *p.lastSpec == spec;
}

// pushTunnel hands the tunnel to the back-end and the host routes.  An
// unchanged tunnel runs nothing: the spoke loop re-applies the routes on
// every pass anyway.
base::Status pushTunnel(SpokeProfile& p, const base::ContextPtr& ctx, const dataplane::InterfaceSpec& spec) {
  if (!p.dp) return base::Failf("iface: нет бэкенда");
  if (sameAsApplied(p, spec)) return base::Ok();
  // The interface must exist before it is configured, and routes follow only a configured tunnel.
  // A failure returns before applyLocked records lastSpec, so the next call does not take this
  // tunnel for one already applied.
  if (auto st = p.dp->EnsureInterface(ctx); !st) return base::Fail(base::Wrapf(st.error(), "iface: "));
  if (auto st = p.dp->ApplyConfig(ctx, spec); !st) return base::Fail(base::Wrapf(st.error(), "apply: "));
  p.routes = applySpokeRoutes(p.routes, p.dp->IfaceName(), spec);
  return base::Ok();
}

// lockBefore waits for the profile's apply lock no longer than ctx lasts.
bool lockBefore(base::TimedMutex& mu, const base::ContextPtr& ctx) TRY_ACQUIRE(true, mu) {
  const auto deadline = ctx->Deadline();
  // Without a deadline the wait has no limit.
  if (!deadline) {
    mu.lock();
    return true;
  }
  return mu.try_lock_until(*deadline);
}

}  // namespace

ExitRoute decideExitRoute(bool toggleOff, bool hold, const std::string& owner, const std::string& localOwner) {
  // The hold is tested first because applyLocked clears localOwner during it; a known owner would
  // otherwise look like one in another cluster. Hold and off both end without a default route in
  // the tunnel.
  if (hold) return ExitRoute::kHold;
  if (toggleOff) return ExitRoute::kOff;
  // An owner that is set while localOwner is empty belongs to another cluster: for cluster c1,
  // owner c2/n5 gives kElsewhere and c1/n5 gives kLocal.
  if (!owner.empty() && localOwner.empty()) return ExitRoute::kElsewhere;
  if (!localOwner.empty()) return ExitRoute::kLocal;
  return ExitRoute::kAsIs;
}

void routeExit(std::vector<dataplane::PeerSpec>& peers, ExitRoute r, const std::string& localOwner) {
  if (r == ExitRoute::kAsIs) return;
  // Stripping comes first for every route but kAsIs, and only kLocal adds the default route back.
  // If no peer bears the name localOwner, no peer carries it.
  dropDefaultRoute(peers);
  if (r != ExitRoute::kLocal) return;
  for (auto& p : peers) {
    if (p.Name == localOwner) p.AllowedIPs.push_back(kDefaultRoute);
  }
}

void overrideHubEndpoint(std::vector<dataplane::PeerSpec>& peers, const std::string& subnet, const std::string& ep) {
  if (subnet.empty() || ep.empty()) return;
  for (auto& p : peers) {
    if (p.Direct || p.Endpoint.empty()) continue;
    // The hub's peer is recognised by carrying the whole cluster subnet in its allowed IPs. Only
    // the first match is changed, and peers that are direct or have no endpoint are passed over.
    if (std::find(p.AllowedIPs.begin(), p.AllowedIPs.end(), subnet) == p.AllowedIPs.end()) continue;
    p.Endpoint = ep;
    return;
  }
}

namespace {

base::Status applyLocked(SpokeProfile& p, const base::ContextPtr& ctx, bool fastOwner) REQUIRES(p.applyMu) {
  std::optional<dataplane::InterfaceSpec> raw;
  {
    base::MutexLock lk(p.liveMu);
    raw = p.lastRawSpec;
  }
  // With no spec received yet there is nothing to apply, and that is not an error.
  if (!raw) return base::Ok();
  dataplane::InterfaceSpec spec = std::move(*raw);
  supParams tuning = params(p);
  spec.FallbackS = tuning.p2pFallbackS;
  spec.RxStaleS = tuning.p2pRxStaleS;
  // A port outside 1 to 65535 leaves the ListenPort of the received spec; the check also keeps the
  // narrowing cast from wrapping, as 65537 would become 1.
  if (p.p2pPort > 0 && p.p2pPort <= 65535) spec.ListenPort = static_cast<uint16_t>(p.p2pPort);

  bool toggleOff = exitToggleOff(p);
  std::string owner, localOwner;
  if (!toggleOff) {
    owner = fastOwner ? poolOwnerFast(p) : poolOwner(p, ctx);
    // The slash is part of the prefix, so cluster c1 does not claim c10/n2. For c1/n2 the local
    // name is n2.
    if (base::HasPrefix(owner, p.cluster + "/")) localOwner = owner.substr(p.cluster.size() + 1);
  }
  // Gives up the pool's active exit when it lies in this cluster, since the toggle forbids using
  // it.
  if (toggleOff && !PoolActiveLocalOf(p.cluster).empty()) poolDrop(tuning.ep.CooldownS);
  bool hold = exitHeld(p, ctx, localOwner);
  // exitHeld needs the name to test liveness, so it is cleared only afterwards. From here the held
  // owner gets no default route and no exemption in withdrawDisabledDirect.
  if (hold) localOwner.clear();
  ExitRoute route = decideExitRoute(toggleOff, hold, owner, localOwner);
  routeExit(spec.Peers, route, localOwner);
  logExitRoute(p, route, owner, localOwner);

  // Supervision and the hub list take the peers after the exit decision but before
  // withdrawDisabledDirect empties any allowed IPs, so they see the routes a direct peer would
  // have.
  syncDirectSup(p, ctx, spec.Peers, nowUnix());
  seedHubs(p, spec.Peers);
  withdrawDisabledDirect(p, spec.Peers, localOwner);
  // Can come last because the step before clears direct peers only, so the hub's peer still has
  // the subnet it is found by.
  overrideHubEndpoint(spec.Peers, p.subnet, p.hubEndpointOverride);

  if (auto st = pushTunnel(p, ctx, spec); !st) return st;
  logx::Infof("sync[{}]: applied obfs jc={} h1={} hpk={} peers={}", p.cluster, spec.Obfusc.Jc, spec.Obfusc.H1,
              !spec.Obfusc.HeaderProtectionKey.empty(), spec.Peers.size());
  metricsx::Set("drovantis_active_peers", spec.Peers.size(), {"cluster", p.cluster});
  {
    // Recorded only after a successful push. The spec is moved away here, so the log line and the
    // metric have to read it earlier.
    base::MutexLock lk(p.liveMu);
    p.lastSpec = std::move(spec);
    p.appliedOwner = owner;
  }
  {
    base::MutexLock lk(p.supMu);
    p.hubBFDSeen.clear();
  }
  // Written under applyMu, the lock publishView and appliedExitOf take to read it.
  p.appliedToggleOff = toggleOff;
  return base::Ok();
}

}  // namespace

base::Status applySpecOpt(SpokeProfile& p, const base::ContextPtr& ctx, bool fastOwner) {
  if (!lockBefore(p.applyMu, ctx)) return base::Failf("apply: context deadline exceeded");
  base::Status st = applyLocked(p, ctx, fastOwner);
  // publishView takes applyMu itself, so it must be released first. A failed apply publishes
  // nothing, and readers keep the previous record.
  p.applyMu.unlock();
  if (st) publishView(p);
  return st;
}

AppliedExit appliedExitOf(SpokeProfile& p) {
  // Holding applyMu waits out a running apply, so the owner and the toggle come from the same one.
  // appliedOwner is written under this lock as well as liveMu, so liveMu is not needed to read it.
  base::TimedLock lk(p.applyMu);
  return {p.appliedOwner, p.appliedToggleOff};
}

}  // namespace drovantis::agent
