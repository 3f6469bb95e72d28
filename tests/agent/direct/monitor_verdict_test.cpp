// The verdict rows of the liveness monitor, row by row with their
// boundaries, and the windows derived from the tuning.
#include <gtest/gtest.h>

#include "internal/agent/direct/monitor.h"

namespace drovantis::monitor {
namespace {

// Checks decideVerdict and the window helpers as plain calculations, with the time passed in and
// no monitor or data plane behind them. Many rows set two signals that pull in opposite
// directions, so the expected result shows which one is looked at first. Reordering the decisions
// in decideVerdict should therefore break a named row here.
constexpr int64_t kNow = 1'000'000;

TEST(MonitorVerdict, FirstMatchingRowWins) {
  Params p;
  p.ProbeS = 5;
  p.ProbeK = 2;
  const int64_t verifyS = verifyWindow(p);
  ASSERT_EQ(verifyS, 20);

  VerdictInput direct;
  direct.Direct = true;
  // Takes the input by value, so each row changes its own copy and the shared base stays as it
  // was.
  auto with = [](VerdictInput in, auto&& change) {
    change(in);
    return in;
  };
  struct Case {
    const char* name;
    VerdictInput in;
    Params p;
    bool alive;
    std::string source;
    // The dead time the verdict hands back: the input kept as it was, 0 once it is cleared, or a
    // new one.
    int64_t deadUntil;
  };
  // ProbeS of 0 turns the probe rules off, which is why nine failed probes do not matter in the
  // rows that use it.
  Params off = p;
  off.ProbeS = 0;
  // With ProbeS 5 and ProbeK 2 a probe counts as recent for 5 × 2 = 10 s, inclusive: 10 s ago
  // passes, 11 s does not. A dead window is over at its own end, so kNow + 1 still holds and kNow
  // is cleared to 0. Two failures on a direct peer without a fresh handshake open a new window of
  // verifyS, up to kNow + 20. Source can be "hs" while Alive is false, so callers must not read it
  // as a sign of life.
  const std::vector<Case> cases = {
      {"bfd active beats a dead window", with(direct, [](auto& i) { i.BFDActive = true, i.ProbeDeadUntil = kNow + 9; }),
       p, true, "bfd", kNow + 9},
      {"bfd stale beats a fresh handshake", with(direct, [](auto& i) { i.BFDStale = true, i.HSFresh = true; }), p,
       false, "", 0},
      {"probes off: fresh handshake", with(direct, [](auto& i) { i.HSFresh = true, i.ProbeFails = 9; }), off, true,
       "hs", 0},
      {"probes off: no handshake", direct, off, false, "", 0},
      {"dead window holds against a handshake",
       with(direct, [](auto& i) { i.HSFresh = true, i.ProbeDeadUntil = kNow + 1, i.LastProbeOK = kNow; }), p, false,
       "hs", kNow + 1},
      {"dead window over at its end",
       with(direct, [](auto& i) { i.ProbeDeadUntil = kNow, i.LastProbeOK = kNow - 1; }), p, true, "probe", 0},
      {"dead window does not hold a trial",
       with(direct, [](auto& i) { i.Probing = true, i.ProbeDeadUntil = kNow + 5, i.LastProbeOK = kNow - 10; }), p,
       true, "", kNow + 5},
      {"relayed, probe 9 s ago", with({}, [](auto& i) { i.LastProbeOK = kNow - 9; }), p, true, "", 0},
      {"relayed, probe 10 s ago", with({}, [](auto& i) { i.LastProbeOK = kNow - 10; }), p, true, "", 0},
      {"relayed, probe 11 s ago", with({}, [](auto& i) { i.LastProbeOK = kNow - 11; }), p, false, "", 0},
      {"relayed, old probe, fresh handshake",
       with({}, [](auto& i) { i.LastProbeOK = kNow - 11, i.HSFresh = true; }), p, true, "hs", 0},
      {"relayed, failed probes do not count", with({}, [](auto& i) { i.ProbeFails = 5; }), p, false, "", 0},
      {"direct, recent probe clears the old window",
       with(direct, [](auto& i) { i.ProbeFails = 1, i.LastProbeOK = kNow - 3, i.ProbeDeadUntil = kNow - 1; }), p,
       true, "probe", 0},
      {"direct, failures but a fresh handshake",
       with(direct, [](auto& i) { i.ProbeFails = 2, i.HSFresh = true, i.LastProbeOK = kNow - 3; }), p, true, "probe",
       0},
      {"direct, no recent probe, fresh handshake", with(direct, [](auto& i) { i.HSFresh = true; }), p, true, "hs", 0},
      {"direct, no recent probe, no handshake", direct, p, false, "", 0},
      {"direct, probe failures reach ProbeK",
       with(direct, [](auto& i) { i.ProbeFails = 2, i.LastProbeOK = kNow - 3; }), p, false, "", kNow + 20},
      {"direct, one failure short", with(direct, [](auto& i) { i.ProbeFails = 1; }), p, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = decideVerdict(c.in, kNow, c.p, verifyS);
    EXPECT_EQ(v.Alive, c.alive);
    EXPECT_EQ(v.Source, c.source);
    EXPECT_EQ(v.ProbeDeadUntil, c.deadUntil);
  }
}

TEST(MonitorVerdict, Windows) {
  struct Case {
    int64_t probeS, probeK, verify;
  };
  // The window is twice ProbeS × ProbeK with a floor of 15: 5 × 2 gives 20, 10 × 3 gives 60, and 1
  // × 2 gives 4, raised to 15. Zero or negative periods get the floor, and an overflowing product
  // stops at INT64_MAX.
  const std::vector<Case> cases = {{5, 2, 20}, {0, 2, 15}, {-1, 9, 15}, {1, 2, 15}, {10, 3, 60}, {INT64_MAX, 2, INT64_MAX}};
  for (const auto& c : cases) {
    Params p;
    p.ProbeS = c.probeS;
    p.ProbeK = c.probeK;
    EXPECT_EQ(verifyWindow(p), c.verify) << c.probeS << "x" << c.probeK;
  }
  Params bfd;
  EXPECT_EQ(bfdWindowNs(bfd), 3'000'000'000);
  bfd.BFDIntervalMS = 500;
  bfd.BFDLoss = 3;
  // 500 ms × 3 losses is 1500 ms, given in nanoseconds.
  EXPECT_EQ(bfdWindowNs(bfd), 1'500'000'000);
  // The product no longer fits in 64 bits; it must saturate, since a wrapped negative window would
  // make every session stale.
  bfd.BFDIntervalMS = INT64_MAX;
  EXPECT_EQ(bfdWindowNs(bfd), INT64_MAX);
}

}  // namespace
}  // namespace drovantis::monitor
