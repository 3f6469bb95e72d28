// One supervision tick: the Monitor judges every supervised peer, then,
// under supMu, each verdict is turned into a path switch.  A failed
// switch leaves the peer as it was, so the next tick decides the same.
#include <string_view>

#include "internal/agent/direct/supervision.h"
#include "internal/logx/logx.h"

namespace drovantis::agent {
namespace {

using base::AddSat;

std::string_view short12(const std::string& key) { return std::string_view(key).substr(0, 12); }

// Holds references only, so it must not outlive the supTick call that builds it; supMu is held
// while it is in use.
struct tickEnv {
  SpokeProfile& p;
  const base::ContextPtr& ctx;
  monitor::Monitor& mon;
  const supTuning& t;
  int64_t now;
};

// An index outside the list is ignored. The result is dropped on purpose: an endpoint that could
// not be set does not undo a path switch already made.
void pointAt(tickEnv& e, const directSupPeer& sp, int idx) {
  if (idx < 0 || size_t(idx) >= sp.cands.size()) return;
  (void)e.p.dp->SetPeerEndpoint(e.ctx, sp.pub, sp.cands[size_t(idx)]);
}

// An empty list takes the peer's /32 away. Callers change their record only after true, which
// keeps record and data plane in step.
bool setAllowed(tickEnv& e, const directSupPeer& sp, bool direct) {
  std::vector<std::string> allowed;
  if (direct) allowed.push_back(sp.wgAddr);
  return e.p.dp->SetPeerAllowed(e.ctx, sp.pub, allowed).has_value();
}

// idleOff relays a direct peer that had no data for too long; it retries
// sooner than after a failure, since nothing was wrong with the path.
void idleOff(tickEnv& e, directSupPeer& sp, const monitor::Liveness& lv) {
  logx::Infof("sup[{}]: direct-пир {} без трафика {}s — гашу p2p (relay-only)", e.p.cluster, short12(sp.pub),
              e.now - lv.LastData);
  if (!setAllowed(e, sp, false)) return;
  sp.direct = false;
  sp.probing = false;
  e.mon.ResetProbe(sp.pub);
  e.mon.SetDirect(sp.pub, false);
  sp.backoffN = 1;
  // At least 1 s ahead, so the supDecide call that follows in the same tick sees a relayed peer
  // not yet due and does nothing. With p2pRetryS 60 and now 1000, retryAt is 1015.
  sp.retryAt = AddSat(e.now, supIdleRetryS(e.t));
  pointAt(e, sp, 0);
}

// Confirms a trial or a relayed peer found alive. idx returns to 0, but the endpoint is not
// touched, so the path that works is not moved.
void enable(tickEnv& e, directSupPeer& sp) {
  if (!setAllowed(e, sp, true)) return;
  sp.direct = true;
  sp.idx = 0;
  e.mon.MarkData(sp.pub, e.now);
  e.mon.ResetProbe(sp.pub);
  e.mon.SetDirect(sp.pub, true);
  sp.probing = false;
  sp.backoffN = 1;
  logx::Debugf("sup[{}]: direct-пир {} жив — direct подтверждён", e.p.cluster, short12(sp.pub));
}

// Changes the endpoint only: the peer stays direct and keeps its allowed IP.
void rotate(tickEnv& e, directSupPeer& sp, int idx) {
  sp.idx = idx;
  logx::Debugf("sup[{}]: direct-пир {} без handshake — кандидат {}/{} {}", e.p.cluster, short12(sp.pub), idx + 1,
               sp.cands.size(), sp.cands[size_t(idx)]);
  pointAt(e, sp, idx);
}

void fallback(tickEnv& e, directSupPeer& sp, int idx) {
  if (!setAllowed(e, sp, false)) return;
  sp.direct = false;
  sp.probing = false;
  e.mon.ResetProbe(sp.pub);
  // Kept for the next retry, which points the peer at this candidate; until then the endpoint is
  // the first one.
  sp.idx = idx;
  // Uses the multiplier before it grows below: with 60 s and a ceiling of 1800, the first fallback
  // waits 60 s and the second 120 s.
  sp.retryAt = AddSat(e.now, supBackoffDelay(e.t, sp.backoffN));
  e.mon.SetProbeDeadUntil(sp.pub, sp.retryAt);
  e.mon.SetDirect(sp.pub, false);
  sp.backoffN = supNextBackoff(e.t, sp.backoffN);
  pointAt(e, sp, 0);
  logx::Debugf("sup[{}]: direct-пир {} недоступен — relay-fallback (трафик через hub)", e.p.cluster, short12(sp.pub));
}

// Traffic moves to the direct path for the trial itself. If the peer is not alive by probeUntil,
// supDecide answers supFallback.
void retry(tickEnv& e, directSupPeer& sp) {
  if (!setAllowed(e, sp, true)) return;
  sp.direct = true;
  sp.probing = true;
  e.mon.ResetProbe(sp.pub);
  e.mon.SetDirect(sp.pub, true);
  sp.probeUntil = supTrialUntil(e.t, e.now);
  pointAt(e, sp, sp.idx);
  logx::Debugf("sup[{}]: retry direct-пир {} (probing до {}, relay при фейле)", e.p.cluster, short12(sp.pub),
               sp.probeUntil);
}

void carryOut(tickEnv& e, directSupPeer& sp, supDecision d) {
  switch (d.action) {
    case supEnable:
      enable(e, sp);
      break;
    case supRotate:
      rotate(e, sp, d.idx);
      break;
    case supFallback:
      fallback(e, sp, d.idx);
      break;
    case supRetry:
      retry(e, sp);
      break;
    case supNone:
      break;
  }
}

}  // namespace

// Works in three steps: copy the peers under supMu, let the Monitor judge them without it, then
// take it again to switch paths. The helpers use p.dp unchecked, hence the test at the top.
void supTick(SpokeProfile& p, const base::ContextPtr& ctx, int64_t now) {
  if (!p.dp) return;
  const supParams tuning = params(p);
  const supTuning t = supTuningOf(tuning);
  std::map<std::string, monitor::PeerInfo> infos;
  std::shared_ptr<monitor::Monitor> mon;
  std::set<std::string> hubEps;
  {
    std::lock_guard<std::mutex> lk(p.supMu);
    // Hubs are left out, unlike in supervisionInfos, because only direct peers have a path to
    // switch.
    for (const auto& [key, sp] : p.directSup) infos[key] = {sp.direct, sp.probing, sp.wgAddr};
    mon = ensureMonLocked(p);
    hubEps = p.supHubEps;
  }
  if (infos.empty()) return;
  mon->SetParams(monitorParams(tuning));
  auto verdicts = mon->Tick(ctx, now, infos, hubEps);

  std::lock_guard<std::mutex> lk(p.supMu);
  tickEnv e{p, ctx, *mon, t, now};
  for (const auto& [key, _] : infos) {
    auto it = p.directSup.find(key);
    // The peer may have been removed while supMu was free. One added meanwhile waits for the next
    // tick.
    if (it == p.directSup.end()) continue;
    directSupPeer& sp = it->second;
    monitor::Liveness lv;
    if (auto v = verdicts.find(key); v != verdicts.end()) lv = v->second;
    bool alive = lv.Alive;
    if (lv.IdleExpired) {
      idleOff(e, sp, lv);
      // An idle peer must not count as alive, or supDecide would answer supEnable and undo the
      // shut-down at once.
      alive = false;
    }
    carryOut(e, sp, supDecide(sp, alive, now, t.p2pProbeK, lv));
  }
}

}  // namespace drovantis::agent
