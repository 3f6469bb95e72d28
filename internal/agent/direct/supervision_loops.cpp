// The supervision tasks of a profile.  Each is a thin loop over one tick
// (supervision.h) with the wall clock; all end with their context.
#include <chrono>

#include "internal/agent/direct/supervision.h"
#include "internal/rate/rate.h"

namespace drovantis::agent {
namespace {

int64_t wallS() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int64_t wallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool kernelPaths(const SpokeProfile& p) { return p.dp && p.dp->Name() == "kernel"; }

// bfdFresh: the hub's last good BFD reply lies within the loss window.
bool bfdFresh(const dataplane::BFDStatsByPeer& stats, const std::string& key, int64_t nowNs, int64_t windowNs) {
  auto it = stats.find(key);
  return it != stats.end() && it->second.LastOKTs > 0 && nowNs - it->second.LastOKTs <= windowNs;
}

}  // namespace

void hubBFDWatcher::tick(SpokeProfile& p, const base::ContextPtr& ctx, int64_t nowNs) {
  const supParams t = params(p);
  if (!t.bfdEnabled) {
    active.clear();
    return;
  }
  std::unordered_map<std::string, std::string> hubs;
  std::string master, activeHub;
  {
    base::MutexLock lk(p.supMu);
    hubs = p.hubSup;
    master = p.supMasterHub;
    activeHub = p.supActiveHub;
  }
  if (hubs.empty() || !p.dp) return;
  auto stats = p.dp->BFDStats(ctx);
  if (!stats) return;
  const int64_t windowNs = monitor::bfdWindowNs(monitorParams(t));
  const int64_t sec = nowNs / 1'000'000'000;
  for (const auto& [key, name] : hubs) {
    if (bfdFresh(*stats, key, nowNs, windowNs)) {
      active.insert(key);
      continue;
    }
    if (active.erase(key) > 0) p.poke.Poke();
    if (name.empty() || (name != master && name != activeHub)) continue;
    auto last = lastWakeSec.find(key);
    if (last != lastWakeSec.end() && last->second == sec) continue;
    lastWakeSec[key] = sec;
    p.poke.Poke();
  }
}

void p2pSupervisionLoop(const SpokeProfilePtr& p, const base::ContextPtr& ctx) {
  if (!kernelPaths(*p)) return;
  while (ctx->Sleep(std::chrono::seconds(supPeriodOf(*p, wallS())))) supTick(*p, ctx, wallS());
}

void monitorTickLoop(const SpokeProfilePtr& p, const base::ContextPtr& ctx) {
  if (kernelPaths(*p)) return;
  do {
    monitorTickOnce(*p, ctx, wallS());
  } while (ctx->Sleep(std::chrono::seconds(2)));
}

void hubBFDWatch(const SpokeProfilePtr& p, const base::ContextPtr& ctx) {
  if (!p->dp) return;
  hubBFDWatcher w;
  while (ctx->Sleep(std::chrono::milliseconds(250))) w.tick(*p, ctx, wallNs());
}

void rateLoop(const SpokeProfilePtr& p, const base::ContextPtr& ctx) {
  if (!p->dp) return;
  while (ctx->Sleep(std::chrono::seconds(1))) {
    auto [rctx, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(2));
    auto counters = p->dp->Counters(rctx);
    cancel();
    if (counters) rate::Observe(p->dp->IfaceName(), *counters);
  }
}

void monitorRunICMP(const SpokeProfilePtr& p, const base::ContextPtr& ctx) { supMon(*p)->RunICMP(ctx); }

void monitorRunBFD(const SpokeProfilePtr& p, const base::ContextPtr& ctx) { supMon(*p)->RunBFD(ctx); }

}  // namespace drovantis::agent
