// The spoke loop of one profile: side tasks, then one pass per tick (or
// earlier when poked).
#include "internal/agent/loop/spoke_loop.h"

#include "internal/agent/control/control.h"
#include "internal/agent/direct/supervision.h"
#include "internal/agent/exit/exit_intent.h"
#include "internal/agent/exit/exit_owner.h"
#include "internal/agent/exit/exit_pool.h"
#include "internal/agent/hubs/hub_entry.h"
#include "internal/agent/hubs/hub_select.h"
#include "internal/agent/profile/globals.h"
#include "internal/agent/profile/seams.h"
#include "internal/agent/sync/apply.h"
#include "internal/agent/sync/sync.h"
#include "internal/agent/sync/teardown.h"
#include "internal/base/files.h"
#include "internal/logx/logx.h"

namespace drovantis::agent {

namespace {

using base::Clock;

constexpr auto kBfdSyncLimit = std::chrono::seconds(3);
constexpr auto kSyncLimit = std::chrono::seconds(5);
constexpr auto kDeadHubRetry = std::chrono::milliseconds(500);

// Ticker behaves like a ticker that keeps at most one pending tick: a pass
// longer than the period finds its tick waiting, missed ones are dropped.
class Ticker {
 public:
  explicit Ticker(base::Duration period) : period_(period), next_(Clock::now() + period) {}

  // WaitTick: the next tick; false when ctx ended first.  A poke does not
  // end this wait (it stays for the next one), except the poke of a leave;
  // work handed to the loop runs at each poke.
  bool WaitTick(const base::Context& ctx, base::WakeQueue& poke, base::WorkQueue& work,
                const std::atomic<bool>& leave) {
    bool poked = false;
    while (!Pending() && !leave) {
      if (poke.Wait(ctx, next_ - Clock::now())) {
        poked = true;
        work.Drain();
        continue;
      }
      if (ctx.Done()) break;
    }
    if (poked) poke.Poke();
    if (ctx.Done()) return false;
    if (!leave) Consume();
    return true;
  }
  // WaitTickOrPoke: the first of a tick and a poke; false when ctx ended.
  // A poke that brought only work for the loop runs it and waits on.
  bool WaitTickOrPoke(const base::Context& ctx, base::WakeQueue& poke, base::WorkQueue& work) {
    if (Pending()) {
      Consume();
      return true;
    }
    if (poke.Wait(ctx, next_ - Clock::now())) {
      work.Drain();
      return true;
    }
    if (ctx.Done()) return false;
    Consume();
    return true;
  }

 private:
  bool Pending() const { return Clock::now() >= next_; }
  void Consume() {
    auto now = Clock::now();
    while (next_ <= now) next_ += period_;
  }

  base::Duration period_;
  Clock::time_point next_;
};

bool disabled(const SpokeProfile& p) { return p.appliedDisabled.load(); }

bool hasRawSpec(const SpokeProfile& p) {
  base::MutexLock lk(p.liveMu);
  return p.lastRawSpec.has_value();
}

void reapply(SpokeProfile& p, const base::ContextPtr& ctx, std::string_view failFormat) {
  if (auto st = applySpecOpt(p, ctx, false); !st) {
    warnPass(p, fmt::format(fmt::runtime(failFormat), p.cluster, st.error()));
  }
}

void keepRoutes(SpokeProfile& p) {
  auto spec = lastSpecOf(p);
  if (disabled(p) || !spec || !p.dp) return;
  const std::string prevKey = p.routes.HostKey;
  p.routes = applySpokeRoutes(p.routes, p.dp->IfaceName(), *spec);
  if (!prevKey.empty() && p.routes.HostKey != prevKey) networkChanged(p, prevKey, p.routes.HostKey);
}

void electOwner(SpokeProfile& p, const base::ContextPtr& ctx, std::string& owner) {
  owner = disabled(p) ? std::string() : poolOwner(p, ctx);
  if (disabled(p) || owner == appliedExitOf(p).owner) return;
  p.poolLiveRuns = 0;
  {
    base::MutexLock lk(p.exitMu);
    p.probeDeadRuns = 0;
  }
  reapply(p, ctx, "exit[{}]: переприменение при смене владельца: {}");
}

void checkLocalExit(SpokeProfile& p, const base::ContextPtr& ctx, const std::string& owner) {
  const std::string prefix = p.cluster + "/";
  if (disabled(p) || !owner.starts_with(prefix)) return;
  const std::string peer = owner.substr(prefix.size());
  const ExitParams ep = params(p).ep;
  if (exitLivenessLocal(p, ctx, peer)) {
    p.poolLiveRuns = 0;
    if (!exitToggleOff(p) && exitSampleRtt(p, measureExitRtt(p, peer)) && exitDegraded(p)) {
      logx::Infof("exit[{}]: деградация RTT активного {} → передача владения пула", p.cluster, peer);
      poolDrop(ep.CooldownS);
      reapply(p, ctx, "exit[{}]: переприменение конфига: {}");
    }
    return;
  }
  if (++p.poolLiveRuns < ep.LiveK) return;
  logx::Infof("exit[{}]: активный exit {} не live {} окон подряд → смена владельца пула", p.cluster, peer,
              p.poolLiveRuns);
  p.poolLiveRuns = 0;
  poolDrop(ep.CooldownS);
  reapply(p, ctx, "exit[{}]: переприменение конфига: {}");
}

// hubInUse: the hub peer that carries the cluster subnet, else the master,
// else the primary.
std::string hubInUse(const SpokeProfile& p) {
  auto spec = lastSpecOf(p);
  if (spec && !p.subnet.empty()) {
    for (const auto& peer : spec->Peers) {
      if (peer.Direct || peer.Name.empty()) continue;
      for (const auto& a : peer.AllowedIPs) {
        if (a == p.subnet) return peer.Name;
      }
    }
  }
  return !p.masterHub.empty() ? p.masterHub : p.hubActive;
}

bool controlOnHub(const SpokeProfile& p, const std::string& hub) {
  for (const auto& h : p.knownHubs) {
    if (h.Name == hub) return !h.ControlEp.empty() && h.ControlEp == p.lastAddr;
  }
  return false;
}

// deadHubByBFD: false when the loop should start the next pass after a
// short pause (the control connection sits on the dead hub).
bool deadHubByBFD(SpokeProfile& p, const base::ContextPtr& ctx, api::LocalHandlerImpl* h) {
  if (!params(p).bfdEnabled) return true;
  auto [alive, known] = hubAliveBFD(p, ctx);
  if (!known || alive) return true;
  if (tryNextHubEndpoint(p, hubInUse(p))) p.etag.clear();
  logx::Infof("sync[{}]: hub data-plane мёртв по BFD — форсируем failover", p.cluster);
  if (!p.hubEndpointOverride.empty()) return true;
  if (!tryFailover(p, ctx, h) && controlOnHub(p, hubInUse(p))) return false;
  p.etag.clear();
  return true;
}

bool ensureControl(SpokeProfile& p, const base::ContextPtr& ctx, api::LocalHandlerImpl* h) {
  if (currentClient(p) && !p.lastAddr.empty()) return true;
  auto cands = controlCandidates(p);
  auto win = probeControl(p, ctx, cands);
  if (!win.found) {
    warnPass(p, fmt::format("agent[{}]: нет живого control-plane среди {} кандидатов — повтор{}", p.cluster,
                            cands.size(), failureList(win)));
    return false;
  }
  adoptControl(p, win.cl, win.t.addr, h);
  logx::Infof("agent[{}]: control-plane → {}", p.cluster, win.t.label());
  return true;
}

bool syncWithHub(SpokeProfile& p, const base::ContextPtr& ctx, api::LocalHandlerImpl* h,
                 const dataplane::WGKeypair& kp) {
  auto [sctx, cancel] = base::Context::WithTimeout(ctx, params(p).bfdEnabled ? kBfdSyncLimit : kSyncLimit);
  const std::string primary = p.hubActive;
  auto st = syncOnce(p, sctx, kp);
  cancel();
  if (st) {
    // A primary chosen inside the pass cleared the etag: the next fetch
    // asks the new primary for the whole configuration.
    p.etag = p.hubActive == primary ? p.lastEtag : std::string();
    clearPassWarnings(p);
    return true;
  }
  warnPass(p, fmt::format("sync[{}]: {}", p.cluster, st.error()));
  if (isHardSyncErr(st.error()) && tryFailover(p, ctx, h)) {
    p.etag.clear();
    return true;
  }
  return false;
}

void shareKnownHubs(SpokeProfile& p, api::LocalHandlerImpl* h) {
  if (!h) return;
  std::vector<api::HubInfo> hubs;
  hubs.reserve(p.knownHubs.size());
  for (const auto& k : p.knownHubs) {
    hubs.push_back(api::HubInfo{k.Name, k.Role, k.ControlEp, k.DataplaneEp, k.Name == p.masterHub});
  }
  h->SetKnownHubs(p.cluster, std::move(hubs), p.masterHub);
}

void probeHubOnce(SpokeProfile& p) {
  const bool ok = probeHub(p).Reachable;
  if (ok && !p.lastProbeOk) logx::Infof("probe[{}]: hub {} снова доступен", p.cluster, p.lastHubEndpoint);
  if (!ok && p.lastProbeOk) {
    logx::Infof("probe[{}]: hub {} недостижим (ранний индикатор, grace 15s)", p.cluster, p.lastHubEndpoint);
  }
  p.lastProbeOk = ok;
}

void followExitToggle(SpokeProfile& p, const base::ContextPtr& ctx) {
  if (disabled(p) || !hasRawSpec(p)) return;
  const bool off = exitToggleOff(p);
  if (off == appliedExitOf(p).toggleOff) return;
  logx::Infof("sync[{}]: client-toggle изменился, переприменяем конфиг", p.cluster);
  if (off && !PoolActiveLocalOf(p.cluster).empty()) poolDrop(params(p).ep.CooldownS);
  reapply(p, ctx, "sync[{}]: apply toggle: {}");
}

}  // namespace

PassNext spokePass(const SpokeProfilePtr& sp, const base::ContextPtr& ctx, api::LocalHandlerImpl* h) {
  SpokeProfile& p = *sp;
  if (ctx->Done()) return PassNext::kEnd;
  if (p.removed || p.leaveRequested) {
    shutdown(p, h);
    return PassNext::kEnd;
  }
  if (profileFor(p.cluster) != sp) return PassNext::kEnd;
  keepRoutes(p);
  auto kp = LoadOrGenWGKeyFile(p.dir, "wg.key");
  if (!kp) {
    if (fileWarnAllowed(base::JoinPath(p.dir, "wg.key"))) logx::Warnf("agent[{}]: wg key: {}", p.cluster, kp.error());
    return PassNext::kWaitTick;
  }
  ensureEnabledState(p, ctx);
  if (!disabled(p)) refreshHubRTT(p);
  std::string owner;
  electOwner(p, ctx, owner);
  exitCatchUp(p);
  checkLocalExit(p, ctx, owner);
  if (!deadHubByBFD(p, ctx, h)) {
    return ctx->Sleep(kDeadHubRetry) ? PassNext::kAtOnce : PassNext::kEnd;
  }
  if (!ensureControl(p, ctx, h)) return PassNext::kWaitTick;
  if (!syncWithHub(p, ctx, h, *kp)) return PassNext::kWaitTick;
  hubAutonomyTick(p, ctx);
  if (!p.hubActive.empty() && !p.masterHub.empty() && p.hubActive != p.masterHub &&
      alignControlToHubActive(p, ctx, h)) {
    p.etag.clear();
  }
  shareKnownHubs(p, h);
  noteHubs(p);
  probeHubOnce(p);
  followExitToggle(p, ctx);
  return PassNext::kWaitTickOrPoke;
}

namespace {

// startSideTasks hands the profile's side tasks to the scheduler that all
// profiles share; cancelling sideCtx (teardown) ends them: no step of
// theirs starts after it.
void startSideTasks(const SpokeProfilePtr& p) {
  auto tasks = supervisionTasks(p, p->sideCtx);
  tasks.push_back(exitProbeTask(p, p->sideCtx));
  for (auto& t : tasks) base::Scheduler::Shared().Add(p->sideCtx, t.name, t.first, std::move(t.step));
}

}  // namespace

base::Duration spokeTick(bool bfdEnabled, base::Duration poll) {
  if (bfdEnabled && poll > std::chrono::seconds(1)) return std::chrono::seconds(1);
  return poll;
}

void runSpokeLoop(const SpokeProfilePtr& p, const base::ContextPtr& ctx, std::shared_ptr<api::LocalHandlerImpl> h,
                  base::Duration poll) {
  installHubSelectionBFD(hubAliveBFD);
  auto [side, cancel] = base::Context::WithCancel(ctx);
  p->sideCtx = side;
  p->sideCancel = cancel;
  startSideTasks(p);
  Ticker ticker(spokeTick(params(*p).bfdEnabled, poll));
  p->work.Serve();
  publishView(*p);
  bool more = true;
  while (more) {
    // Scheduler threads the system had none for are asked for again.
    base::Scheduler::Shared().KeepThreads();
    p->work.Drain();
    const PassNext next = spokePass(p, ctx, h.get());
    publishView(*p);
    switch (next) {
      case PassNext::kEnd: more = false; break;
      case PassNext::kAtOnce: break;
      case PassNext::kWaitTick: more = ticker.WaitTick(*ctx, p->poke, p->work, p->leaveRequested); break;
      case PassNext::kWaitTickOrPoke: more = ticker.WaitTickOrPoke(*ctx, p->poke, p->work); break;
    }
  }
  p->work.Stop();
}

}  // namespace drovantis::agent
