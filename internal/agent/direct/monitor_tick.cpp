/*
 * Turns one reading of the data plane into a verdict per peer. Tick first updates the entries from
 * infos and copies the parameters under mu_, then reads the data plane unlocked, then locks again
 * and lets judge evaluate each requested peer. judge gathers the BFD, handshake and probe
 * evidence, has decideVerdict pick a row, and then applies the traffic and idle rules on top. It
 * also writes to the entry, so one evaluation influences the next.
 */
#include <optional>

#include "internal/agent/direct/monitor.h"
#include "internal/logx/logx.h"

namespace drovantis::monitor {

// Readings are what one evaluation reads of the data plane, taken without
// the monitor's mutex.  A read that failed leaves its part empty.
struct Monitor::Readings {
  dataplane::HandshakesByPeer handshakes;
  std::optional<dataplane::CountersByPeer> counters;  // set when the rx rules are on
  std::map<std::string, std::string> endpoints;
  dataplane::BFDStatsByPeer bfd;
  int64_t wallNs = 0;
  int64_t verifyS = 0;
};

Monitor::Readings Monitor::readDataplane(const base::ContextPtr& ctx, const Params& p) {
  Readings r;
  if (p.RxWindowS > 0) {
    if (auto c = dp_->Counters(ctx)) {
      r.counters = std::move(*c);
    } else {
      logx::Warnf("mon[{}]: counters: {}", cluster_, c.error());
    }
  }
  // Endpoints serve the rx rules alone, so they are not read without counters.
  if (r.counters) {
    if (auto st = dp_->CurrentState(ctx)) {
      for (const auto& peer : st->Peers) {
        if (!peer.Endpoint.empty()) r.endpoints[peer.PublicKey] = peer.Endpoint;
      }
    } else {
      logx::Warnf("mon[{}]: endpoints: {}", cluster_, st.error());
    }
  }
  r.verifyS = verifyWindow(p);
  if (p.BFDEnabled) {
    if (auto b = dp_->BFDStats(ctx)) {
      r.bfd = std::move(*b);
    } else {
      logx::Warnf("mon[{}]: bfd stats: {}", cluster_, b.error());
    }
  }
  // Read after the statistics, so that the age of a BFD answer is measured against a later clock.
  r.wallNs = deps_.Now();
  return r;
}

std::map<std::string, Liveness> Monitor::Tick(const base::ContextPtr& ctx, int64_t now,
                                              const std::map<std::string, PeerInfo>& infos,
                                              const std::set<std::string>& hubEps) {
  Params p;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, info] : infos) {
      auto [it, fresh] = peers_.try_emplace(key);
      if (fresh) {
        it->second.lastData = now;
        it->second.direct = info.Direct;
      }
      it->second.wgAddr = info.WGAddr;
      it->second.direct = info.Direct;
      it->second.probing = info.Probing;
    }
    p = params_;
  }
  // The entries above are updated even when there is nothing to judge.
  if (!dp_ || infos.empty()) return {};
  auto hs = dp_->Handshakes(ctx);
  if (!hs) {
    logx::Warnf("mon[{}]: handshakes: {}", cluster_, hs.error());
    // An empty result means "no verdicts", which differs from peers judged dead.
    return {};
  }
  Readings r = readDataplane(ctx, p);
  r.handshakes = std::move(*hs);

  std::map<std::string, Liveness> out;
  std::lock_guard lock(mu_);
  // judge changes the entry and therefore needs mu_ held. All peers are judged with the same
  // parameters and readings.
  for (const auto& [key, info] : infos) out.emplace(key, judge(peers_[key], key, now, p, r, hubEps));
  return out;
}

Verdict decideVerdict(const VerdictInput& in, int64_t now, const Params& p, int64_t verifyS) {
  const std::string hs = in.HSFresh ? "hs" : "";
  // With ProbeS 5 a success up to 10 s old is recent, so one missed round does not matter.
  const bool recentProbe = in.LastProbeOK > 0 && now - in.LastProbeOK <= base::MulSat(2, p.ProbeS);
  const bool inDeadWindow = in.ProbeDeadUntil > 0 && now < in.ProbeDeadUntil;
  if (in.BFDActive) return {true, "bfd", in.ProbeDeadUntil};
  if (in.BFDStale) return {false, "", in.ProbeDeadUntil};
  if (p.ProbeS <= 0) return {in.HSFresh, hs, in.ProbeDeadUntil};
  // A peer on trial skips this row, since the trial has to be able to succeed inside the window.
  // The source may read "hs" although the peer counts as dead.
  if (inDeadWindow && !in.Probing) return {false, hs, in.ProbeDeadUntil};
  if (!in.Direct || in.Probing) return {recentProbe || in.HSFresh, hs, in.ProbeDeadUntil};
  // With ProbeK 3, two failed rounds are tolerated, and a fresh handshake outweighs any number of
  // them.
  if (in.ProbeFails < p.ProbeK || in.HSFresh) {
    // The 0 ends the dead window: a recent probe proves the direct path.
    if (recentProbe) return {true, "probe", 0};
    return {in.HSFresh, hs, in.ProbeDeadUntil};
  }
  // With now = 1000 and verifyS = 30 the peer is dead until 1030, and the rows above handle the
  // ticks in between.
  return {false, "", base::AddSat(now, verifyS)};
}

// judge evaluates one entry; the first verdict row that applies wins.
Liveness Monitor::judge(peerState& e, const std::string& key, int64_t now, const Params& p, const Readings& r,
                        const std::set<std::string>& hubEps) {
  auto hsIt = r.handshakes.find(key);
  const bool hasHS = hsIt != r.handshakes.end();
  const bool hsFresh = hasHS && now - hsIt->second.LastHandshake <= p.HSFreshS;

  bool bfdActive = false;
  if (p.BFDEnabled) {
    if (auto b = r.bfd.find(key); b != r.bfd.end()) {
      e.bfdRttNs = b->second.RTTNs;
      e.bfdLoss = b->second.Loss;
      e.bfdLastOK = b->second.LastOKTs / 1'000'000'000;
      // With a window of 3 s, an answer 2.5 s old is active and one 3.5 s old is not.
      bfdActive = b->second.LastOKTs > 0 && r.wallNs - b->second.LastOKTs <= bfdWindowNs(p);
    }
    e.bfdActive = bfdActive;
  }
  // bfdLastOK stays in the entry, so a peer that drops out of the statistics turns stale rather
  // than unknown.
  const bool bfdStale = p.BFDEnabled && !bfdActive && e.bfdLastOK > 0;

  VerdictInput in{bfdActive, bfdStale, hsFresh, e.direct, e.probing, e.probeFails, e.lastProbeOk, e.probeDeadUntil};
  Verdict v = decideVerdict(in, now, p, r.verifyS);
  bool alive = v.Alive;
  std::string source = std::move(v.Source);
  e.probeDeadUntil = v.ProbeDeadUntil;

  // Uses the value just stored, so a peer declared dead in this very call is already cooling down.
  const bool cooldown = p.ProbeS >= 1 && e.probeDeadUntil > 0 && now < e.probeDeadUntil;
  auto ep = r.endpoints.find(key);
  // An endpoint that belongs to a hub means the bytes came through the relay and say nothing about
  // the direct path. An unknown endpoint is not taken as direct either.
  const bool directEp = ep != r.endpoints.end() && !hubEps.contains(ep->second);
  if (r.counters && (!cooldown || directEp)) {
    if (auto c = r.counters->find(key); c != r.counters->end()) {
      if (c->second.Rx > e.prevRx) {
        e.prevRx = c->second.Rx;
        e.lastData = now;
        // Growing traffic can revive a peer that the rows called dead, but does not replace the
        // source of one already alive.
        if (!alive) {
          alive = true;
          source = "rx";
        }
      }
      e.prevTx = c->second.Tx;
    }
  }
  // With IdleTTLS 300 and data last seen at 1000, the peer is idle from 1301. Idle changes the
  // source and sets IdleExpired but leaves Alive as it was.
  const bool idle = r.counters && p.IdleTTLS > 0 && e.direct && !e.probing && e.lastData > 0 &&
                    now - e.lastData > p.IdleTTLS;
  e.source = idle ? "idle" : source;

  Liveness l;
  l.Alive = alive;
  l.HasHS = hasHS;
  l.LastHandshake = hasHS ? hsIt->second.LastHandshake : 0;
  l.LastData = e.lastData;
  l.ProbeFails = e.probeFails;
  l.LastProbeOK = e.lastProbeOk;
  l.ProbeDeadUntil = e.probeDeadUntil;
  l.IdleExpired = idle;
  l.Source = e.source;
  l.BFDRttNs = e.bfdRttNs;
  l.BFDLastOK = e.bfdLastOK;
  l.BFDLoss = e.bfdLoss;
  l.BFDActive = bfdActive;
  l.BFDStale = bfdStale;
  return l;
}

}  // namespace drovantis::monitor
