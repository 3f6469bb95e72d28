// The pure rules of primary-hub selection: the RTT window, the
// degradation judge, the hub liveness rule of the cache and the BFD
// quiet test.
#include <gtest/gtest.h>

#include "internal/agent/hubs/hub_select.h"

namespace drovantis::agent {
namespace {

// Each step pairs one sample with the result of sampleInto and the window afterwards. A sample
// that is not positive is dropped and returns false even when the window is already full, as the
// last step of the window 0 case shows. True therefore means that a new sample was taken and the
// window is full. A fourth sample pushes out the oldest: 10, 11, 12 becomes 11, 12, 13.
TEST(HubSelectRules, WindowKeepsTheLastPositiveSamples) {
  struct Step {
    double rtt;
    bool full;
    std::vector<double> after;
  };
  struct Case {
    int64_t window;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {3,
       {{10, false, {10}},
        {0, false, {10}},
        {-4, false, {10}},
        {11, false, {10, 11}},
        {12, true, {10, 11, 12}},
        {13, true, {11, 12, 13}}}},
      // A window that is not positive holds one sample.
      {0, {{5, true, {5}}, {6, true, {6}}, {0, false, {6}}}},
      {-2, {{5, true, {5}}}},
  };
  for (const auto& c : cases) {
    std::vector<double> samples;
    for (const auto& s : c.steps) {
      EXPECT_EQ(sampleInto(samples, s.rtt, c.window), s.full) << "window " << c.window << " rtt " << s.rtt;
      EXPECT_EQ(samples, s.after) << "window " << c.window << " rtt " << s.rtt;
    }
  }
}

// The limits here make a median bad only when it is strictly above both baseline * 3 and 50 ms.
// With a baseline of 20, a median of 80 passes 60 and 50 and counts. With a baseline of 40, a
// median of 120 equals the factor limit and does not.
TEST(HubSelectRules, DegradationNeedsABaselineAndKBadMediansInARow) {
  ExitParams ep;
  ep.Factor = 3;
  ep.FloorMs = 50;
  ep.K = 3;
  struct Step {
    std::vector<double> window;
    bool degraded;
    double baseline;
    int64_t badRuns;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"first window sets the baseline only", {{{100, 200, 300}, false, 200, 0}, {{900, 900, 900}, false, 200, 1}}},
      {"K bad in a row degrade and restart the count",
       {{{10, 20, 30}, false, 20, 0},
        {{70, 80, 90}, false, 20, 1},
        {{70, 80, 90}, false, 20, 2},
        {{70, 80, 90}, true, 20, 0},
        {{70, 80, 90}, false, 20, 1}}},
      {"a good median resets the count",
       {{{10, 20, 30}, false, 20, 0},
        {{80, 80, 80}, false, 20, 1},
        {{80, 80, 80}, false, 20, 2},
        {{20, 20, 20}, false, 20, 0},
        {{80, 80, 80}, false, 20, 1}}},
      // Above baseline*Factor but under the floor is not bad.
      {"the floor holds", {{{5, 5, 5}, false, 5, 0}, {{40, 40, 40}, false, 5, 0}, {{49, 50, 50}, false, 5, 0}}},
      // Above the floor but not above baseline*Factor is not bad either.
      {"the factor holds", {{{40, 40, 40}, false, 40, 0}, {{120, 120, 120}, false, 40, 0}}},
      {"the baseline stays after degrading",
       {{{10, 10}, false, 10, 0},
        {{60, 60}, false, 10, 1},
        {{60, 60}, false, 10, 2},
        {{60, 60}, true, 10, 0},
        {{12, 12}, false, 10, 0}}},
  };
  for (const auto& c : cases) {
    // One judge lives through all steps of a case, because the baseline and the bad count carry
    // over from window to window.
    rttJudge j;
    int i = 0;
    for (const auto& s : c.steps) {
      EXPECT_EQ(degradedStep(s.window, j, ep), s.degraded) << c.name << " step " << i;
      EXPECT_DOUBLE_EQ(j.baseline, s.baseline) << c.name << " step " << i;
      EXPECT_EQ(j.badRuns, s.badRuns) << c.name << " step " << i;
      ++i;
    }
  }
}

// A zero in lastOK or hs stands for no such sign. Without either the peer counts as not dead; with
// a BFD time only, the window decides; a handshake no older than the grace overrules a quiet BFD.
// Both limits are inclusive: ages of 5 and 180 seconds still pass.
TEST(HubSelectRules, HubPeerDeadForTheCache) {
  constexpr int64_t now = 1'000'000;
  constexpr int64_t win = 5, grace = 180;
  struct Case {
    int64_t lastOK, hs;
    bool dead;
    std::string why;
  };
  const std::vector<Case> cases = {
      {0, 0, false, "no data at all"},
      {now - 2, 0, false, "BFD fresh"},
      {now - 5, 0, false, "BFD exactly at its window"},
      {now - 6, 0, true, "BFD quiet, no handshake"},
      {now - 6, now - 100, false, "BFD quiet, handshake within grace"},
      {now - 6, now - 180, false, "handshake exactly at grace"},
      {now - 6, now - 181, true, "BFD quiet, handshake too old"},
      {0, now - 100, false, "no BFD, handshake within grace"},
      {0, now - 181, true, "no BFD, handshake too old"},
      {now - 100, now - 1, false, "handshake rescues a quiet BFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(hubPeerDead(c.lastOK, c.hs, now, win, grace), c.dead) << c.why;
  // The age of 6 s has to be judged without adding the window to a time, since that sum would
  // overflow int64.
  EXPECT_FALSE(hubPeerDead(now - 6, 0, now, INT64_MAX, grace)) << "a window at the limit";
  EXPECT_TRUE(hubPeerDead(0, now - 181, now, win, grace)) << "no BFD: the window does not matter";
}

TEST(HubSelectRules, BFDQuietBeyondIntervalTimesLoss) {
  constexpr int64_t ms = 1'000'000;
  constexpr int64_t now = 1'700'000'000'000'000'000;
  struct Case {
    int64_t agoMs, intervalMS, loss;
    bool quiet;
  };
  // 500 ms times 3 gives 1500 ms: a reply exactly that old is not quiet, one millisecond more is.
  // An interval and loss of 0 fall back to a window of about 3 s. In the first limit case 10^13 ms
  // would be 10^19 ns, beyond int64, so a wrapped product could call a reply 1 ms old quiet.
  const std::vector<Case> cases = {
      {1500, 500, 3, false},
      {1501, 500, 3, true},
      {2999, 0, 0, false},
      {3001, 0, 0, true},
      {3001, -1, 3, true},
      {1001, 1000, 1, true},
      // Hub tuning at the limits: the window saturates, it never wraps.
      {1, 10'000'000, 1'000'000, false},
      {1, INT64_MAX, INT64_MAX, false},
      {1, INT64_MAX, 2, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bfdQuiet(now - c.agoMs * ms, now, c.intervalMS, c.loss), c.quiet)
        << c.agoMs << " ms ago, interval " << c.intervalMS << " loss " << c.loss;
  }
}

}  // namespace
}  // namespace drovantis::agent
