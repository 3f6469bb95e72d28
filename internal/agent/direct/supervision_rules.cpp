/*
 * Decides what happens to a direct peer and when, from its record and the Monitor's figures alone.
 * supDecide picks the action; the tick code carries it out and asks the delay functions for the
 * next retry or trial end. No state is kept here.
 */
#include "internal/agent/direct/supervision_rules.h"

#include <algorithm>

namespace drovantis::agent {
namespace {

using base::AddSat;
using base::MulSat;

// nextCandidate wraps around the list; a supervised peer always has one.
int nextCandidate(const directSupPeer& peer) {
  if (peer.cands.empty()) return 0;
  // A negative idx is raised to 0 before the cast, which would otherwise give a huge value.
  return static_cast<int>((size_t(std::max(peer.idx, 0)) + 1) % peer.cands.size());
}

// A peer that has never answered a probe is not condemned by failed probes, since it may simply
// not reply to them.
bool probesFailedAfterSuccess(int64_t probeK, const monitor::Liveness& lv) {
  return probeK > 0 && lv.ProbeFails >= probeK && lv.LastProbeOK > 0;
}

}  // namespace

supDecision supDecide(const directSupPeer& peer, bool alive, int64_t now, int64_t probeK,
                      const monitor::Liveness& lv) {
  if (alive) {
    if (peer.direct && !peer.probing) return {supNone, peer.idx};
    return {supEnable, 0};
  }
  if (!peer.direct) {
    if (now < peer.retryAt) return {supNone, peer.idx};
    return {supRetry, peer.idx};
  }
  if (peer.probing) {
    // The next retry uses the next candidate, so repeated trials walk the whole list.
    if (probesFailedAfterSuccess(probeK, lv) || now >= peer.probeUntil) return {supFallback, nextCandidate(peer)};
    return {supNone, peer.idx};
  }
  if (lv.BFDStale || probesFailedAfterSuccess(probeK, lv)) return {supFallback, peer.idx};
  // Rotation does not wrap: with three candidates idx goes 0, 1, 2, then the peer falls back.
  if (size_t(peer.idx) + 1 < peer.cands.size()) return {supRotate, peer.idx + 1};
  return {supFallback, peer.idx};
}

int64_t supBackoffDelay(const supTuning& t, int backoffN) {
  int64_t delay = t.p2pRetryS;
  // With 60 s and a ceiling of 1800, backoffN 8 gives 480 s and 32 gives 1800, not 1920.
  if (t.p2pBackoffMaxS >= 1) delay = std::min(t.p2pBackoffMaxS, MulSat(t.p2pRetryS, std::max(backoffN, 1)));
  if (delay <= 0) delay = t.p2pRetryS;
  return std::max(delay, kMinRetryDelayS);
}

int supNextBackoff(const supTuning& t, int backoffN) {
  if (t.p2pBackoffMaxS < 1 || backoffN < 1 || t.p2pRetryS < 1) return 1;
  const int doubled = backoffN >= kMaxBackoffN / 2 ? kMaxBackoffN : backoffN * 2;
  // With 1800 and 60 q is 30, so the multiplier runs 1, 2, 4, 8, 16, 30 and stays there.
  const int64_t q = t.p2pBackoffMaxS / t.p2pRetryS;
  if (q >= 1 && q < doubled) return static_cast<int>(q);
  return doubled;
}

int64_t supIdleRetryS(const supTuning& t) {
  if (t.p2pRetryS >= 1 && t.p2pRetryS <= 14) return t.p2pRetryS;
  return 15;
}

int64_t supVerifyS(const supTuning& t) {
  if (t.p2pProbeS <= 0) return 15;
  // Defaults give 5 × 2 × 2 = 20 s.
  return std::max<int64_t>(15, MulSat(MulSat(t.p2pProbeS, t.p2pProbeK), 2));
}

int64_t supTrialUntil(const supTuning& t, int64_t now) {
  return AddSat(now, t.p2pPulseS >= 1 ? t.p2pPulseS : supVerifyS(t));
}

int64_t supPeriodS(const supTuning& t, bool anyProbing, const std::vector<int64_t>& lastData, int64_t now) {
  if (t.bfdEnabled) return 1;
  if (anyProbing) return 2;
  if (t.p2pIdleTtlS > 0) {
    for (int64_t at : lastData) {
      if (at > 0 && now - at <= t.p2pIdleTtlS) return 2;
    }
  }
  return 10;
}

}  // namespace drovantis::agent
