// The supervision tasks of a profile.  Each is a thin loop over one tick
// (supervision.h) with the wall clock; all end with their context.
#include <chrono>

#include "internal/agent/direct/supervision.h"
#include "internal/rate/rate.h"

namespace drovantis::agent {
namespace {

// Whole seconds since the Unix epoch, the unit of retryAt and probeUntil.
int64_t wallS() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int64_t wallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Decides which tasks a profile gets: path switching and ICMP rounds when true, the plain Monitor
// tick when false. A profile without a data plane counts as false.
bool kernelPaths(const SpokeProfile& p) { return p.dp && p.dp->Name() == "kernel"; }

// bfdFresh: the hub's last good BFD reply lies within the loss window.
bool bfdFresh(const dataplane::BFDStatsByPeer& stats, const std::string& key, int64_t nowNs, int64_t windowNs) {
  auto it = stats.find(key);
  // LastOKTs is in nanoseconds like nowNs; zero means no reply yet and is never fresh. A reply
  // exactly windowNs old still counts.
  return it != stats.end() && it->second.LastOKTs > 0 && nowNs - it->second.LastOKTs <= windowNs;
}

}  // namespace

// Wakes the spoke loop at two moments: once when a hub seen active goes stale, and then at most
// once a second while that stale hub is master or active.
void hubBFDWatcher::tick(SpokeProfile& p, const base::ContextPtr& ctx, int64_t nowNs) {
  const supParams t = params(p);
  if (!t.bfdEnabled) {
    // Forgetting the active hubs keeps a later re-enable from reporting hubs as newly quiet on the
    // strength of old replies.
    active.clear();
    return;
  }
  std::unordered_map<std::string, std::string> hubs;
  std::string master, activeHub;
  {
    // Copied out so that BFDStats runs without supMu.
    base::MutexLock lk(p.supMu);
    hubs = p.hubSup;
    master = p.supMasterHub;
    activeHub = p.supActiveHub;
  }
  if (hubs.empty() || !p.dp) return;
  auto stats = p.dp->BFDStats(ctx);
  // A failed read leaves active untouched, so it is not mistaken for every hub going quiet.
  if (!stats) return;
  const int64_t windowNs = monitor::bfdWindowNs(monitorParams(t));
  const int64_t sec = nowNs / 1'000'000'000;
  for (const auto& [key, name] : hubs) {
    if (bfdFresh(*stats, key, nowNs, windowNs)) {
      active.insert(key);
      continue;
    }
    // erase returns 1 only on the first stale look after a fresh one, so this wake-up happens once
    // per loss.
    if (active.erase(key) > 0) p.poke.Poke();
    // master and activeHub may be empty strings, and an unnamed hub would otherwise match them.
    if (name.empty() || (name != master && name != activeHub)) continue;
    auto last = lastWakeSec.find(key);
    // Ticks come every 250 ms. For a stale master, the first tick in second 100 pokes, the others
    // in that second stop here, and the first in second 101 pokes again.
    if (last != lastWakeSec.end() && last->second == sec) continue;
    lastWakeSec[key] = sec;
    p.poke.Poke();
  }
}

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::optional<SideTask> p2pSupervisionTask(const SpokeProfilePtr& p, const base::ContextPtr& ctx) {
  if (!kernelPaths(*p)) return std::nullopt;
  return SideTask{"p2p-sup", seconds(supPeriodOf(*p, wallS())), [p, ctx]() -> std::optional<base::Clock::duration> {
                    supTick(*p, ctx, wallS());
                    // Read again after each tick, so a retry that has just begun brings the next
                    // tick within 2 s instead of 10 s.
                    return seconds(supPeriodOf(*p, wallS()));
                  }};
}

std::optional<SideTask> monitorTickTask(const SpokeProfilePtr& p, const base::ContextPtr& ctx) {
  if (kernelPaths(*p)) return std::nullopt;
  // No initial wait, so the Monitor gets its first tick at once.
  return SideTask{"mon-tick", base::Clock::duration::zero(), [p, ctx]() -> std::optional<base::Clock::duration> {
                    monitorTickOnce(*p, ctx, wallS());
                    return seconds(2);
                  }};
}

std::optional<SideTask> hubBFDWatchTask(const SpokeProfilePtr& p, const base::ContextPtr& ctx) {
  if (!p->dp) return std::nullopt;
  // Shared with the step so that the active set and wake-up seconds carry over from tick to tick.
  auto w = std::make_shared<hubBFDWatcher>();
  return SideTask{"hub-bfd-watch", milliseconds(250), [p, ctx, w]() -> std::optional<base::Clock::duration> {
                    w->tick(*p, ctx, wallNs());
                    return milliseconds(250);
                  }};
}

std::optional<SideTask> rateTask(const SpokeProfilePtr& p, const base::ContextPtr& ctx) {
  if (!p->dp) return std::nullopt;
  return SideTask{"rate-loop", seconds(1), [p, ctx]() -> std::optional<base::Clock::duration> {
                    // Bounds one counter read to 2 s. A failed read just loses that sample, and
                    // the task goes on.
                    auto [rctx, cancel] = base::Context::WithTimeout(ctx, seconds(2));
                    auto counters = p->dp->Counters(rctx);
                    cancel();
                    if (counters) rate::Observe(p->dp->IfaceName(), *counters);
                    return seconds(1);
                  }};
}

std::optional<SideTask> monitorICMPTask(const SpokeProfilePtr& p, const base::ContextPtr& ctx) {
  if (!kernelPaths(*p)) return std::nullopt;
  // Creates the Monitor if need be. The step holds the Monitor itself, not the profile, and asks
  // for the interval anew after each round.
  auto mon = supMon(*p);
  return SideTask{"mon-icmp", mon->ICMPInterval(), [mon, ctx]() -> std::optional<base::Clock::duration> {
                    mon->ICMPRound(ctx);
                    return mon->ICMPInterval();
                  }};
}

// Needs a data plane of any kind, unlike the ICMP task.
std::optional<SideTask> monitorBFDTask(const SpokeProfilePtr& p, const base::ContextPtr& ctx) {
  if (!p->dp) return std::nullopt;
  auto mon = supMon(*p);
  return SideTask{"mon-bfd", mon->BFDInterval(), [mon, ctx]() -> std::optional<base::Clock::duration> {
                    mon->BFDRound(ctx);
                    return mon->BFDInterval();
                  }};
}

}  // namespace

// A kernel data plane yields five tasks, everything but mon-tick; another data plane yields
// rate-loop, mon-bfd, hub-bfd-watch and mon-tick; no data plane yields mon-tick alone.
std::vector<SideTask> supervisionTasks(const SpokeProfilePtr& p, const base::ContextPtr& ctx) {
  std::vector<SideTask> out;
  for (auto make : {rateTask, p2pSupervisionTask, monitorICMPTask, monitorBFDTask, hubBFDWatchTask, monitorTickTask}) {
    if (auto t = make(p, ctx)) out.push_back(std::move(*t));
  }
  return out;
}

void runSideTask(const base::ContextPtr& ctx, SideTask t) {
  // The wait comes before the step, and a false Sleep ends the loop, so no step starts after the
  // context is seen to have ended.
  for (auto wait = t.first; ctx->Sleep(wait);) {
    auto next = t.step();
    if (!next) return;
    wait = *next;
  }
}

// Whether the task applies is decided once, here; if it does not, the loop returns immediately.
void p2pSupervisionLoop(const SpokeProfilePtr& p, const base::ContextPtr& ctx) {
  if (auto t = p2pSupervisionTask(p, ctx)) runSideTask(ctx, std::move(*t));
}

void monitorTickLoop(const SpokeProfilePtr& p, const base::ContextPtr& ctx) {
  if (auto t = monitorTickTask(p, ctx)) runSideTask(ctx, std::move(*t));
}

void hubBFDWatch(const SpokeProfilePtr& p, const base::ContextPtr& ctx) {
  if (auto t = hubBFDWatchTask(p, ctx)) runSideTask(ctx, std::move(*t));
}

void rateLoop(const SpokeProfilePtr& p, const base::ContextPtr& ctx) {
  if (auto t = rateTask(p, ctx)) runSideTask(ctx, std::move(*t));
}

// The temporary shared pointer keeps the Monitor alive until RunICMP returns. No data plane check
// is made here.
void monitorRunICMP(const SpokeProfilePtr& p, const base::ContextPtr& ctx) { supMon(*p)->RunICMP(ctx); }

void monitorRunBFD(const SpokeProfilePtr& p, const base::ContextPtr& ctx) { supMon(*p)->RunBFD(ctx); }

}  // namespace drovantis::agent
