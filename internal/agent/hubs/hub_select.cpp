// The decisions of primary-hub selection: the leader's offer, the
// start-up choice by RTT, and the moves away from a hub that is dead by
// BFD, shows no sign of life or has degraded.
#include "internal/agent/hubs/hub_select.h"
#include "internal/base/saturate.h"

#include "internal/agent/hubs/hub_entry.h"
#include "internal/agent/hubs/hub_select_env.h"
#include "internal/agent/hubs/reach_report.h"
#include "internal/logx/logx.h"

namespace drovantis::agent {

namespace {

// The pointer refers into p.knownHubs and is valid only while that list is unchanged.
const KnownHub* hubByName(const SpokeProfile& p, const std::string& name) {
  for (const auto& h : p.knownHubs) {
    if (h.Name == name) return &h;
  }
  return nullptr;
}

// hubKnown: the primary is still a listed, enabled hub.  An empty list
// says nothing about it.
bool hubKnown(const SpokeProfile& p) {
  if (p.knownHubs.empty()) return true;
  const KnownHub* h = hubByName(p, p.hubActive);
  return h && h->Enabled;
}

// pickHubControl: the best other hub by RTT, else the first whose control
// endpoint answers (its RTT unknown, 0).
hubPick pickHubControl(SpokeProfile& p) {
  hubPick best = hubBest(p);
  if (best.name.empty()) best = hubPick{hubBestControl(p), 0};
  return best;
}

// The reason is stored even if switchHub finds nothing to change, so callers first rule out an
// empty pick and the hub they regard as active.
void takeHub(SpokeProfile& p, const hubPick& to, const char* reason, int64_t now) {
  p.hubSwitchReason = reason;
  switchHub(p, to.name);
  p.lastHubRtt = to.rtt;
  p.lastHubRttAt = now;
}

void startupChoice(SpokeProfile& p, int64_t now) {
  // Set before the outcome is known, so the start-up choice is made once even when no hub answers.
  p.hubEvaluated = true;
  // The current primary is not measured: any other hub that answers is
  // taken, even a slower one.
  hubPick best = hubBest(p);
  if (best.name.empty() || best.name == p.hubActive) return;
  logx::Infof("hub[{}]: стартовый выбор по RTT: {} → {} ({:.1f} мс)", p.cluster, p.hubActive, best.name, best.rtt);
  takeHub(p, best, "startup", now);
}

// Reacts to a verdict in widening steps: another entry point of the same hub first, then a block
// or dead mark on the hub, then a move to another hub.
void onBFDVerdict(SpokeProfile& p, const base::ContextPtr& ctx, bool alive, int64_t now) {
  const std::string name = activeHubName(p);
  if (alive) {
    p.hubDeadRuns = 0;
    clearHubDead(p, name);
    clearHubEpDead(p, currentHubEndpoint(p));
    return;
  }
  if (tryNextHubEndpoint(p, name)) {
    p.etag.clear();
    return;
  }
  // Right after an entry switch the tunnel may not be up yet. A switch at 100 with hubEpSettleS 8
  // keeps verdicts before 108 from marking or leaving the hub, though another entry may still be
  // tried.
  if (now < p.hubEpSwitchAt) return;
  logx::Infof("hub[{}]: активный хаб {} мёртв по BFD → перенос", p.cluster, name);
  // Silent on both endpoints from here: blocked for a while.  Still
  // answering: only its tunnel is in trouble, so a short dead mark.
  const KnownHub* h = hubByName(p, name);
  // A hub missing from the list has no endpoints to probe; it is treated as reachable and gets the
  // dead mark, not a block.
  const HubReach reach = h ? hubReach(p, ctx, *h) : HubReach::kReachable;
  if (reach == HubReach::kUnknown) return;
  if (reach == HubReach::kUnreachable) {
    markHubBlocked(p, name, now);
  } else {
    clearHubBlocked(p, name);
    if (!name.empty()) markHubDead(p, name, now);
  }
  // Tested after the marking, so the hub is recorded as blocked or dead even while the settle time
  // of the last switch still forbids a move.
  if (now < p.hubBfdSwitchAt) return;
  hubPick best = pickHubControl(p);
  if (best.name.empty() || best.name == name) return;
  clearHubDead(p, best.name);
  takeHub(p, best, "bfd", now);
}

void withoutBFD(SpokeProfile& p, const base::ContextPtr& ctx, int64_t now) {
  // Both timers set by switchHub must have run out here, whereas the BFD path waits only for
  // hubBfdSwitchAt.
  if (now < p.hubBfdSwitchAt || now < p.hubSwitchAt) return;
  if (hubAlive(p, ctx)) {
    p.hubDeadRuns = 0;
    const double rtt = measureHubRtt(p, p.hubActive);
    // No measurement: the last good RTT and its time stay, and the sample history is not touched.
    if (rtt <= 0) return;
    p.lastHubRtt = rtt;
    p.lastHubRttAt = now;
    // The sample has to be recorded before hubDegraded judges the history; a false from
    // hubSampleRtt ends the pass without that judgement.
    if (!hubSampleRtt(p, rtt) || !hubDegraded(p)) return;
    logx::Infof("hub[{}]: деградация RTT активного {} ({:.1f} мс) → перенос", p.cluster, p.hubActive, rtt);
    hubPick best = hubBest(p);
    if (best.name.empty() || best.name == p.hubActive) return;
    takeHub(p, best, "rtt", now);
    return;
  }
  // Counts passes without life in a row, as a live one resets it. With LiveK 3 the first two
  // passes return here and the third goes on to look for another hub.
  if (++p.hubDeadRuns < params(p).ep.LiveK) return;
  logx::Infof("hub[{}]: активный хаб {} не live {} окон → перенос", p.cluster, p.hubActive, p.hubDeadRuns);
  // Reset before the search, so if no other hub is found a full run of LiveK passes is needed
  // before the next attempt.
  p.hubDeadRuns = 0;
  hubPick best = pickHubControl(p);
  if (best.name.empty() || best.name == p.hubActive) return;
  takeHub(p, best, "liveness", now);
}

void evaluate(SpokeProfile& p, const base::ContextPtr& ctx) {
  // Until a spec has been applied, or while the profile is disabled, there is no tunnel to judge.
  if (p.appliedDisabled || !lastSpecOf(p)) return;
  const int64_t now = hubNowUnix();
  if (!p.hubEvaluated) {
    startupChoice(p, now);
    return;
  }
  if (p.hubActive.empty()) return;
  if (!hubKnown(p)) {
    logx::Infof("hub[{}]: активный хаб {} исчез или выключен → перевыбор", p.cluster, p.hubActive);
    // An empty primary is what lets applyOffer choose again; it refuses as long as one is set.
    p.hubActive.clear();
    p.etag.clear();
    return;
  }
  auto [alive, known] = hubAliveBFD(p, ctx);
  if (known) {
    onBFDVerdict(p, ctx, alive, now);
  } else {
    withoutBFD(p, ctx, now);
  }
}

bool applyOffer(SpokeProfile& p, const base::ContextPtr& ctx) {
  // The leader's offer fills only an empty place and does not displace a primary already chosen.
  if (!p.hubActive.empty() || p.masterHub.empty()) return false;
  const KnownHub* offered = hubByName(p, p.masterHub);
  // An offered hub that is not in the list cannot be probed, so the offer is accepted as it
  // stands.
  const HubReach reach = offered ? hubReachUnlessBlocked(p, ctx, hubNowUnix(), *offered) : HubReach::kReachable;
  if (reach == HubReach::kReachable) {
    p.hubActive = p.masterHub;
    p.hubSwitchReason = "leader-offer";
    logx::Infof("sync[{}]: выбран primary-хаб {} (предложение лидера)", p.cluster, p.hubActive);
    return true;
  }
  std::optional<std::string> next;
  // When the probe of the offered hub was itself cut short, next stays unset and takes the same
  // exit as an interrupted search: no primary is chosen in this pass.
  if (reach == HubReach::kUnreachable) next = hubFirstReachable(p, ctx);
  if (!next) {
    logx::Debugf("sync[{}]: проба хабов прервана — выбор primary в следующем проходе", p.cluster);
    return false;
  }
  if (next->empty()) {
    logx::Warnf("sync[{}]: предложенный хаб {} недоступен, других достижимых нет — остаюсь без primary", p.cluster,
                p.masterHub);
    return false;
  }
  p.hubSwitchReason = "blocked";
  // Goes through switchHub, unlike the accepted offer above, so this choice also starts the settle
  // and cooldown timers and clears the samples.
  switchHub(p, *next);
  logx::Infof("sync[{}]: предложенный хаб {} недоступен, primary → {}", p.cluster, p.masterHub, *next);
  return true;
}

}  // namespace

void switchHub(SpokeProfile& p, const std::string& name) {
  // Repeating the current hub must not restart the timers or throw away its RTT history.
  if (name.empty() || name == p.hubActive) return;
  const int64_t now = hubNowUnix();
  const int64_t cooldown = params(p).ep.CooldownS;
  const std::string old = p.hubActive;
  p.hubActive = name;
  // The override names an entry point of the old hub and would otherwise be written into the new
  // hub's peer.
  setHubEndpointOverride(p, "");
  clearHubDead(p, name);
  p.hubBfdSwitchAt = now + hubBfdSettleS;
  p.etag.clear();
  // Samples, baseline and run counters describe the old hub; kept, they could make the new one
  // look degraded or dead at once.
  p.hubSamples.clear();
  p.hubBaseline = 0;
  p.hubBadRuns = 0;
  p.hubDeadRuns = 0;
  // Saturating, so a very large cooldown holds the hub instead of wrapping to a time already past.
  p.hubSwitchAt = base::AddSat(now, cooldown);
  logx::Infof("hub[{}]: primary-хаб {} → {} (cooldown {}s)", p.cluster, old, name, cooldown);
}

bool pickHubActive(SpokeProfile& p, const base::ContextPtr& ctx) {
  const bool changed = applyOffer(p, ctx);
  // Published after the decision on every call, including those that leave the primary as it was.
  publishHubView(p);
  return changed;
}

void hubAutonomyTick(SpokeProfile& p, const base::ContextPtr& ctx) {
  evaluate(p, ctx);
  publishHubView(p);
}

}  // namespace drovantis::agent
