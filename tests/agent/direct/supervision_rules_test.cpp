// The pure rules of direct-path supervision: the decision rows, the
// back-off sequence with its floor and ceiling, the trial length and the
// tick period.
#include <gtest/gtest.h>

#include "internal/agent/direct/supervision_rules.h"

namespace drovantis::agent {
namespace {

// Tests the supervision rules as functions of a peer's state, its liveness, the tuning and a given
// time, without tunnels or clocks. supDecide is checked row by row for the action and the
// candidate index it leaves behind. The back-off tests feed each multiplier into the next call, as
// repeated fallbacks would, and push retry and ceiling to zero, to very small and to overflowing
// values.
constexpr int64_t kNow = 1'000'000;

// Gives the peer as many distinct endpoints as asked for, since rotation and fallback depend on
// where idx stands in the list.
directSupPeer peerWith(bool direct, bool probing, int idx, size_t cands) {
  directSupPeer p;
  p.direct = direct;
  p.probing = probing;
  p.idx = idx;
  for (size_t i = 0; i < cands; ++i) p.cands.push_back("198.51.100." + std::to_string(i + 1) + ":51820");
  return p;
}

TEST(SupDecide, FirstMatchingRowWins) {
  monitor::Liveness none;
  monitor::Liveness stale;
  stale.BFDStale = true;
  monitor::Liveness failedAfterOk;
  // Two failures just reach the probeK of 2 used in the rows. LastProbeOK separates a path that
  // once worked, which falls back, from one that never answered, which tries its next candidate.
  failedAfterOk.ProbeFails = 2;
  failedAfterOk.LastProbeOK = kNow - 30;
  monitor::Liveness failedNeverOk;
  failedNeverOk.ProbeFails = 5;

  // Starts at index 1, so the rows can tell an index left alone from one reset to 0.
  auto relayed = [](int64_t retryAt) {
    auto p = peerWith(false, false, 1, 3);
    p.retryAt = retryAt;
    return p;
  };
  auto trial = [](int64_t until, int idx) {
    auto p = peerWith(true, true, idx, 3);
    p.probeUntil = until;
    return p;
  };
  struct Case {
    const char* name;
    directSupPeer peer;
    bool alive;
    monitor::Liveness lv;
    int64_t probeK;
    supAction action;
    int idx;
  };
  // Retry and trial times are due at the exact second: kNow acts, kNow + 1 waits. A failed trial
  // moves to the next candidate and wraps, 1 to 2 and 2 to 0, so the next retry starts elsewhere,
  // while a settled direct peer keeps its index when it falls back. A peer found alive while
  // relayed or on trial is enabled with index 0. With probeK 0 the failure count is ignored, and
  // the peer rotates instead of falling back.
  const std::vector<Case> cases = {
      {"alive and direct", peerWith(true, false, 2, 3), true, none, 2, supNone, 2},
      {"alive while relayed", relayed(kNow + 100), true, none, 2, supEnable, 0},
      {"alive on trial", trial(kNow + 5, 2), true, none, 2, supEnable, 0},
      {"relayed, retry not due", relayed(kNow + 1), false, none, 2, supNone, 1},
      {"relayed, retry due now", relayed(kNow), false, none, 2, supRetry, 1},
      {"direct, bfd stale", peerWith(true, false, 0, 3), false, stale, 2, supFallback, 0},
      {"trial, probes failed after a success", trial(kNow + 5, 1), false, failedAfterOk, 2, supFallback, 2},
      {"trial, probes failed on the last candidate", trial(kNow + 5, 2), false, failedAfterOk, 2, supFallback, 0},
      {"direct, probes failed after a success", peerWith(true, false, 0, 3), false, failedAfterOk, 2, supFallback, 0},
      {"direct, probes never succeeded: rotate", peerWith(true, false, 0, 3), false, failedNeverOk, 2, supRotate, 1},
      {"direct, probe rule off: rotate", peerWith(true, false, 0, 3), false, failedAfterOk, 0, supRotate, 1},
      {"direct, next candidate", peerWith(true, false, 1, 3), false, none, 2, supRotate, 2},
      {"direct, last candidate", peerWith(true, false, 2, 3), false, none, 2, supFallback, 2},
      {"direct, only candidate", peerWith(true, false, 0, 1), false, none, 2, supFallback, 0},
      {"trial over", trial(kNow, 2), false, none, 2, supFallback, 0},
      {"trial running", trial(kNow + 1, 1), false, none, 2, supNone, 1},
      {"trial, bfd stale waits for its end", trial(kNow + 1, 1), false, stale, 2, supNone, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = supDecide(c.peer, c.alive, kNow, c.probeK, c.lv);
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.idx, c.idx);
  }
}

// Fallback after fallback: the delays and multipliers one peer goes through.
std::vector<int64_t> delays(const supTuning& t, int fallbacks) {
  std::vector<int64_t> out;
  int n = 1;
  for (int i = 0; i < fallbacks; ++i) {
    // The delay is taken before the multiplier grows, so the first wait is the plain retry period.
    out.push_back(supBackoffDelay(t, n));
    n = supNextBackoff(t, n);
    EXPECT_GE(n, 1);
    EXPECT_LE(n, kMaxBackoffN);
  }
  return out;
}

TEST(SupBackoff, Sequences) {
  supTuning dflt;
  // The wait is 60 s times 1, 2, 4, 8 and 16; the next step would be 60 × 32 = 1920 and is cut to
  // the ceiling of 1800.
  EXPECT_EQ(delays(dflt, 8), (std::vector<int64_t>{60, 120, 240, 480, 960, 1800, 1800, 1800}));

  supTuning noCeiling;
  // A ceiling of 0 turns the growth off: the wait stays at the retry period, and even a multiplier
  // of 8 goes back to 1.
  noCeiling.p2pBackoffMaxS = 0;
  EXPECT_EQ(delays(noCeiling, 3), (std::vector<int64_t>{60, 60, 60}));
  EXPECT_EQ(supNextBackoff(noCeiling, 8), 1);

  // A hub setting of 0 must not make the path flap every tick.
  supTuning zeroRetry;
  zeroRetry.p2pRetryS = 0;
  EXPECT_EQ(delays(zeroRetry, 3), (std::vector<int64_t>{15, 15, 15}));
  supTuning zeroBoth = zeroRetry;
  zeroBoth.p2pBackoffMaxS = 0;
  EXPECT_EQ(delays(zeroBoth, 2), (std::vector<int64_t>{15, 15}));
  supTuning short1;
  short1.p2pRetryS = 1;
  short1.p2pBackoffMaxS = 4;
  // The ceiling of 4 s lies below the floor of 15 s, and the floor wins.
  EXPECT_EQ(delays(short1, 4), (std::vector<int64_t>{15, 15, 15, 15}));

  // A ceiling below the retry period: the multiplier keeps doubling but
  // saturates, and the wait is the ceiling.
  supTuning lowCeiling;
  lowCeiling.p2pRetryS = 600;
  lowCeiling.p2pBackoffMaxS = 300;
  auto seq = delays(lowCeiling, 40);
  for (auto d : seq) EXPECT_EQ(d, 300);
  int n = 1;
  // Forty unchecked doublings would overflow an int, so the multiplier has to stop at
  // kMaxBackoffN.
  for (int i = 0; i < 40; ++i) n = supNextBackoff(lowCeiling, n);
  EXPECT_EQ(n, kMaxBackoffN);
  EXPECT_EQ(supNextBackoff(lowCeiling, kMaxBackoffN), kMaxBackoffN);

  supTuning huge;
  huge.p2pRetryS = INT64_MAX / 2;
  huge.p2pBackoffMaxS = INT64_MAX;
  // Retry times multiplier does not fit in 64 bits; the wait saturates instead of wrapping to a
  // time in the past.
  EXPECT_EQ(supBackoffDelay(huge, kMaxBackoffN), INT64_MAX);
  EXPECT_EQ(supNextBackoff(huge, 1), 2);
  // A multiplier of 0 would never grow by doubling, so it is brought back to 1.
  EXPECT_EQ(supNextBackoff(dflt, 0), 1);
}

TEST(SupBackoff, IdleTrialAndPeriod) {
  struct RetryCase {
    int64_t retryS, want;
  };
  // The idle retry is the retry period but at most 15 s; zero and negative settings give 15 as
  // well.
  for (auto c : std::vector<RetryCase>{{60, 15}, {14, 14}, {1, 1}, {0, 15}, {-3, 15}}) {
    supTuning t;
    t.p2pRetryS = c.retryS;
    EXPECT_EQ(supIdleRetryS(t), c.want) << c.retryS;
  }

  supTuning t;
  EXPECT_EQ(supVerifyS(t), 20);
  // With the pulse on, a trial lasts 3 s; with it off, the next check shows the trial taking the
  // whole verify window of 20 s.
  EXPECT_EQ(supTrialUntil(t, kNow), kNow + 3);
  t.p2pPulseS = 0;
  EXPECT_EQ(supTrialUntil(t, kNow), kNow + 20);
  t.p2pProbeS = 0;
  EXPECT_EQ(supVerifyS(t), 15);
  t.p2pProbeS = 10;
  t.p2pProbeK = 3;
  // Twice 10 × 3, the same doubling that verifyWindow uses in the monitor.
  EXPECT_EQ(supVerifyS(t), 60);

  supTuning p;
  EXPECT_EQ(supPeriodS(p, false, {}, kNow), 10);
  EXPECT_EQ(supPeriodS(p, true, {}, kNow), 2);
  // A time 60 s back still asks for the fast period of 2 s, one of 61 s does not. With the idle
  // limit at 0 these times are ignored, and BFD brings the period down to 1 s even with nothing
  // else going on.
  EXPECT_EQ(supPeriodS(p, false, {0, kNow - 60}, kNow), 2);
  EXPECT_EQ(supPeriodS(p, false, {0, kNow - 61}, kNow), 10);
  p.p2pIdleTtlS = 0;
  EXPECT_EQ(supPeriodS(p, false, {kNow}, kNow), 10);
  p.bfdEnabled = true;
  EXPECT_EQ(supPeriodS(p, false, {}, kNow), 1);
}

}  // namespace
}  // namespace drovantis::agent
