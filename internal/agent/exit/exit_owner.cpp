// Liveness and degradation of the exit owner, and the internet probe.
#include "internal/agent/exit/exit_owner.h"
#include "internal/base/saturate.h"

#include <chrono>
#include <mutex>

#include "internal/agent/direct/tunnel_rtt.h"
#include "internal/agent/exit/exit_env.h"
#include "internal/agent/exit/exit_pool.h"
#include "internal/agent/hubs/hub_select.h"
#include "internal/agent/profile/tuning.h"
#include "internal/endpoint/endpoint.h"

namespace drovantis::agent {

namespace {

using namespace std::chrono_literals;

constexpr auto kHubUdpLimit = 2s;
constexpr auto kProbeLimit = 3s;
// A plain count of seconds, unlike the two durations above, because it stands in for
// ProbeIntervalS when that is zero or negative.
constexpr int64_t kProbeFallbackS = 5;

// ownerPeerKey: the public key of the named peer of the applied tunnel,
// "" when it has none (or there is no applied tunnel).
std::string ownerPeerKey(const SpokeProfile& p, const std::string& name) {
  const auto spec = lastSpecOf(p);
  if (!spec || name.empty()) return "";
  for (const auto& peer : spec->Peers) {
    // A peer without a public key counts as not found, since the key is what looks up its counters
    // and handshakes later.
    if (peer.Name == name && !peer.PublicKey.empty()) return peer.PublicKey;
  }
  return "";
}

bool newTraffic(SpokeProfile& p, const base::ContextPtr& ctx, const std::string& key) {
  if (!p.dp) return false;
  auto c = p.dp->Counters(ctx);
  if (!c) return false;
  auto it = c->find(key);
  if (it == c->end()) return false;
  base::MutexLock lk(p.exitMu);
  // lastExitRx holds the highest count seen, so growth is measured from one check to the next.
  // After exitCatchUp zeroes it, the first nonzero count already passes as new traffic.
  if (it->second.Rx <= p.lastExitRx) return false;
  p.lastExitRx = it->second.Rx;
  return true;
}

// probeFresh: a new owner gets the whole allowance from its first check.
bool probeFresh(SpokeProfile& p, const ExitParams& ep, int64_t now) {
  base::MutexLock lk(p.probeMu);
  if (p.probeOkAt == 0) p.probeOkAt = now;
  // With ProbeK 3 and ProbeIntervalS 10 the last good answer may be up to 30 s old, the 30th
  // second included. The product saturates, so huge settings give a long allowance instead of an
  // overflow.
  return now - p.probeOkAt <= base::MulSat(ep.ProbeK, ep.ProbeIntervalS);
}

bool handshakeFresh(SpokeProfile& p, const base::ContextPtr& ctx, const std::string& key, const std::string& name,
                    const ExitParams& ep, int64_t now) {
  if (!p.dp) return false;
  auto hs = p.dp->Handshakes(ctx);
  if (!hs) return false;
  auto it = hs->find(key);
  if (it == hs->end() || it->second.LastHandshake <= 0) return false;
  // The UDP check can take up to kHubUdpLimit, so it runs before exitMu is taken.
  const bool reachable = exitReachable(p, name);
  int64_t deadRuns;
  {
    base::MutexLock lk(p.exitMu);
    // Counts failed checks in a row; one answer sets it back to 0. With ProbeK 3 the third failure
    // in a row swaps GraceS for GraceFastS, which judges the same handshake age by another limit.
    // The early returns above leave the count as it was.
    p.probeDeadRuns = reachable ? 0 : p.probeDeadRuns + 1;
    deadRuns = p.probeDeadRuns;
  }
  const int64_t allowance = deadRuns >= ep.ProbeK ? ep.GraceFastS : ep.GraceS;
  return now - it->second.LastHandshake < allowance;
}

void noteProbe(SpokeProfile& p, bool ok, int64_t now) {
  base::MutexLock lk(p.probeMu);
  p.probeAt = now;
  p.probeOK = ok;
  // A failed probe leaves probeOkAt alone, so the age that probeFresh tests runs on from the last
  // success.
  if (ok) p.probeOkAt = now;
}

}  // namespace

void exitCatchUp(SpokeProfile& p) {
  const uint64_t gen = poolGeneration();
  base::MutexLock lk(p.exitMu);
  if (p.exitGen == gen) return;
  p.exitGen = gen;
  p.lastExitRx = 0;
  p.exitSamples.clear();
  p.exitBaseline = 0;
  p.exitBadRuns = 0;
  // Taken while exitMu is still held, in the documented order, so nobody holding exitMu sees the
  // new generation with the old probe result. Zero in probeOkAt tells probeFresh to start a new
  // allowance.
  base::MutexLock probe(p.probeMu);
  p.probeOK = false;
  p.probeAt = 0;
  p.probeOkAt = 0;
}

bool exitLivenessLocal(SpokeProfile& p, const base::ContextPtr& ctx, const std::string& name) {
  exitCatchUp(p);
  const std::string key = ownerPeerKey(p, name);
  // Without a peer key there is nothing to measure, so the owner counts as live.
  if (key.empty()) return true;
  const ExitParams ep = params(p).ep;
  const int64_t now = exitNowUnix();
  // This and handshakeFresh run even when probation or a set probe will decide the result: both
  // also update state, lastExitRx and probeDeadRuns, which later checks compare against.
  const bool traffic = newTraffic(p, ctx, key);
  const bool probeSet = !ep.ProbeAddr.empty();
  const bool fresh = probeSet && probeFresh(p, ep, now);
  const bool handshake = handshakeFresh(p, ctx, key, name, ep, now);
  if (PoolInProbation(ep.ProbationS)) return true;
  // The tunnel's own keepalives and liveness probes keep the owner's byte
  // counter growing after its uplink has died, so once an internet probe is
  // set, only the probe's answer says the owner still carries traffic out.
  return probeSet ? fresh : traffic || handshake;
}

// Both ways of failing to find a target give 0, the same value a failed ping gives, so callers
// need only one test.
double measureExitRtt(SpokeProfile& p, const std::string& name) {
  const auto spec = lastSpecOf(p);
  if (!spec || spec->Name.empty()) return 0;
  const std::string addr = exitRttAddr(spec->Peers, name);
  return addr.empty() ? 0 : exitPing(spec->Name, addr);
}

bool exitSampleRtt(SpokeProfile& p, double rtt) {
  exitCatchUp(p);
  const int64_t window = params(p).ep.Window;
  base::MutexLock lk(p.exitMu);
  return sampleInto(p.exitSamples, rtt, window);
}

bool exitDegraded(SpokeProfile& p) {
  const ExitParams ep = params(p).ep;
  base::MutexLock lk(p.exitMu);
  // degradedStep works on a copy of the baseline and the bad-run count. Reading, judging and
  // writing back stay under one hold of exitMu, or a reset by exitCatchUp in between would be
  // overwritten with the old owner's values.
  rttJudge j{p.exitBaseline, p.exitBadRuns};
  const bool bad = degradedStep(p.exitSamples, j, ep);
  p.exitBaseline = j.baseline;
  p.exitBadRuns = j.badRuns;
  return bad;
}

bool exitReachable(SpokeProfile& p, const std::string& name) {
  std::string ep;
  for (const auto& h : viewOf(p)->knownHubs) {
    if (h.Name == name) {
      ep = h.DataplaneEp;
      break;
    }
  }
  const auto [host, port] = endpoint::SplitHostPort(ep);
  // An unknown hub leaves ep empty and ends here too. The answer is true because a missing
  // endpoint is no evidence of failure and must not add to probeDeadRuns.
  if (host.empty() || port <= 0) return true;
  return exitProbeUDP(host, port, kHubUdpLimit).Reachable;
}

bool exitProbe(SpokeProfile& p) {
  const std::string addr = params(p).ep.ProbeAddr;
  const std::string iface = p.dp ? p.dp->IfaceName() : std::string();
  if (addr.empty() || iface.empty()) return true;
  return exitInternet(iface, addr, kProbeLimit);
}

SideTask exitProbeTask(const SpokeProfilePtr& p, const base::ContextPtr& ctx) {
  (void)ctx;  // the probe keeps its own limits
  // Each run returns the delay until the next one, and nullopt ends the task. Settings are read
  // again on every run, so a changed interval takes effect from the next delay, and a profile
  // without a tunnel or address keeps polling at that pace.
  return SideTask{"probe-loop", base::Clock::duration::zero(), [p]() -> std::optional<base::Clock::duration> {
                    if (p->removed) return std::nullopt;
                    const ExitParams ep = params(*p).ep;
                    if (!ep.ProbeAddr.empty() && lastSpecOf(*p)) noteProbe(*p, exitProbe(*p), exitNowUnix());
                    return std::chrono::seconds(ep.ProbeIntervalS > 0 ? ep.ProbeIntervalS : kProbeFallbackS);
                  }};
}

void probeLoop(const SpokeProfilePtr& p, const base::ContextPtr& ctx) { runSideTask(ctx, exitProbeTask(p, ctx)); }

}  // namespace drovantis::agent
