// The pure rules of direct-path supervision: what to do with one direct
// peer at a tick, how long a relayed peer waits before its next retry, how
// long a retry is on trial, and how often supervision ticks.  They read
// plain records only, so tables can check them with any clock; the loops
// that apply them to a profile live elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/agent/direct/monitor.h"
#include "internal/agent/profile/direct_peer.h"

namespace drovantis::agent {

enum supAction : int {
  supNone = 0,      // nothing to do
  supEnable = 1,    // the direct path works: confirm it
  supRotate = 2,    // no handshake yet: try the next candidate
  supFallback = 3,  // give the direct path up: relay
  supRetry = 4,     // relayed long enough: try the direct path again
};

// The direct-path tuning these rules read, in seconds.
struct supTuning {
  int64_t p2pProbeS = 5;
  int64_t p2pProbeK = 2;
  int64_t p2pRetryS = 60;
  int64_t p2pPulseS = 3;
  int64_t p2pBackoffMaxS = 1800;
  int64_t p2pIdleTtlS = 60;
  bool bfdEnabled = false;
};

struct supDecision {
  supAction action = supNone;
  int idx = 0;  // the candidate index after the action
};

// supDecide judges one peer from its state, the Monitor's verdict and
// figures (BFD stale, probe failures, last probe success) and probeK.
supDecision supDecide(const directSupPeer& peer, bool alive, int64_t now, int64_t probeK,
                      const monitor::Liveness& lv);

// The shortest wait before a relayed peer is tried again.
inline constexpr int64_t kMinRetryDelayS = 15;
// backoffN stops doubling here.
inline constexpr int kMaxBackoffN = 1 << 30;

// supBackoffDelay is the wait after a fallback: p2pRetryS × backoffN up to
// p2pBackoffMaxS (without a ceiling p2pRetryS alone), never below 15 s.
int64_t supBackoffDelay(const supTuning& t, int backoffN);
// supNextBackoff is the multiplier for the fallback after this one: it
// doubles up to p2pBackoffMaxS ÷ p2pRetryS and saturates at kMaxBackoffN;
// 1 when the back-off is off.
int supNextBackoff(const supTuning& t, int backoffN);
// supIdleRetryS is the wait after an idle shut-down: p2pRetryS when it lies
// between 1 and 14, else 15.
int64_t supIdleRetryS(const supTuning& t);
// supVerifyS: 15 when probes are off, else the larger of 15 and
// p2pProbeS × p2pProbeK × 2.
int64_t supVerifyS(const supTuning& t);
// supTrialUntil is the end of a retry's trial started at now: p2pPulseS
// when at least 1, else supVerifyS.
int64_t supTrialUntil(const supTuning& t, int64_t now);
// supPeriodS is the supervision period: 1 s with BFD on; 2 s while a peer
// is on trial or, with the idle rule on, some peer had data within
// p2pIdleTtlS (lastData holds the Monitor's data times, 0 for none);
// otherwise 10 s.
int64_t supPeriodS(const supTuning& t, bool anyProbing, const std::vector<int64_t>& lastData, int64_t now);

}  // namespace drovantis::agent
