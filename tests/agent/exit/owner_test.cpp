// Watching the owner from its own cluster's profile: liveness by
// probation, traffic, the internet probe's freshness or the handshake's
// age, and the RTT degradation window.
#include <gtest/gtest.h>

#include "internal/agent/exit/exit_owner.h"
#include "internal/agent/exit/exit_pool.h"
#include "tests/agent/exit/exit_world.h"

namespace drovantis::agent {
namespace {

using testing::ExitWorld;
using testing::kT0;
using testing::Profiles;

constexpr int64_t kNoHandshake = -1;

struct Step {
  const char* what;
  int64_t at;      // seconds after the owner was elected
  uint64_t rx;     // the owner's received bytes
  int64_t hsAge;   // seconds since its last handshake, or kNoHandshake
  bool udp;        // its hub endpoint answers the UDP check
  bool probeOk;    // an internet probe succeeds just before the check
  bool live;
};

class ExitOwner : public ::testing::Test {
 protected:
  SpokeProfilePtr ownerProfile(ExitParams ep) {
    auto p = profiles_.add("a", {"x"}, ep);
    {
      std::lock_guard lk(p->liveMu);
      p->viewHubs = {KnownHub{"x", "hub", "", "192.0.2.9:51820", "", true}};
    }
    EXPECT_EQ(poolOwnerFast(*p), "a/x");
    return p;
  }
  void run(SpokeProfile& p, const std::vector<Step>& steps) {
    auto& dp = profiles_.dp("a");
    for (const auto& s : steps) {
      world_.advance(kT0 + s.at - world_.now());
      dp.SetCounters("key-a-x", s.rx, 0);
      if (s.hsAge != kNoHandshake) dp.SetHandshake("key-a-x", world_.now() - s.hsAge);
      world_.udpOk(s.udp);
      if (s.probeOk) {
        std::lock_guard lk(p.probeMu);
        p.probeOK = true;
        p.probeAt = p.probeOkAt = world_.now();
      }
      EXPECT_EQ(exitLivenessLocal(p, base::Context::Background(), "x"), s.live) << s.what;
    }
  }

  ExitWorld world_;
  Profiles profiles_;
};

TEST_F(ExitOwner, WithAProbeAddressTheProbesFreshnessDecides) {
  ExitParams ep;
  ep.ProbeAddr = "192.0.2.53";
  auto p = ownerProfile(ep);
  run(*p, {
              {"probation", 0, 0, kNoHandshake, true, false, true},
              {"still probation", 44, 0, kNoHandshake, true, false, true},
              // The first check gave the new owner the whole allowance.
              {"45 s without a probe success", 45, 0, kNoHandshake, true, false, true},
              {"46 s without a probe success", 46, 0, kNoHandshake, true, false, false},
              // Keepalives and liveness probes arrive whether or not the
              // owner's uplink works.
              {"traffic does not stand in for the probe", 46, 100, kNoHandshake, true, false, false},
              {"a fresh handshake neither", 47, 100, 1, true, false, false},
              {"a probe succeeded", 48, 100, kNoHandshake, true, true, true},
          });
}

TEST_F(ExitOwner, ProbeAllowanceAtTheLimitsOfTheTuning) {
  ExitParams ep;
  ep.ProbeAddr = "192.0.2.53";
  ep.ProbeK = INT64_MAX;
  ep.ProbeIntervalS = INT64_MAX;
  auto p = ownerProfile(ep);
  run(*p, {
              {"probation", 0, 0, kNoHandshake, true, false, true},
              {"the allowance saturates instead of wrapping", 1'000'000, 0, kNoHandshake, true, false, true},
          });
}

TEST_F(ExitOwner, WithoutAProbeAddressTheHandshakesAgeDecides) {
  auto p = ownerProfile(ExitParams{});
  run(*p, {
              {"probation without any handshake", 10, 0, kNoHandshake, true, false, true},
              {"no handshake", 45, 0, kNoHandshake, true, false, false},
              {"traffic came in", 45, 100, kNoHandshake, true, false, true},
              {"no more traffic", 45, 100, kNoHandshake, true, false, false},
              {"179 s old", 46, 0, 179, true, false, true},
              {"180 s old", 47, 0, 180, true, false, false},
              {"one failed UDP check", 48, 0, 20, false, false, true},
              {"two", 49, 0, 20, false, false, true},
              // Three in a row shorten the allowance to 15 s.
              {"three", 50, 0, 20, false, false, false},
              {"the hub answers again", 51, 0, 20, true, false, true},
          });
  EXPECT_EQ(world_.udpChecks().front(), "192.0.2.9:51820");

  auto& dp = profiles_.dp("a");
  dp.Fail("handshakes");
  dp.Fail("counters");
  EXPECT_FALSE(exitLivenessLocal(*p, base::Context::Background(), "x")) << "read errors count as nothing seen";
}

TEST_F(ExitOwner, AnOwnerTheTunnelDoesNotKnowCountsAsLive) {
  auto p = ownerProfile(ExitParams{});
  world_.advance(100);
  const auto bg = base::Context::Background();
  EXPECT_TRUE(exitLivenessLocal(*p, bg, ""));
  EXPECT_TRUE(exitLivenessLocal(*p, bg, "not-a-peer"));
  {
    std::lock_guard lk(p->liveMu);
    p->lastSpec.reset();
  }
  EXPECT_TRUE(exitLivenessLocal(*p, bg, "x"));
  EXPECT_TRUE(world_.udpChecks().empty());
}

TEST_F(ExitOwner, DegradedAfterKBadWindowsAgainstTheFirstWindow) {
  ExitParams ep;
  ep.Window = 3;
  ep.K = 2;
  auto p = ownerProfile(ep);
  struct Sample {
    double rtt;
    bool full, degraded;
  } samples[] = {
      {10, false, false}, {0, false, false},  // no reply is no sample
      {12, false, false}, {14, true, false},  // the first full window sets the baseline 12
      {200, true, false}, {210, true, false},  // median 200 > 3 × 12 and 50: one bad run
      {220, true, true},                       // two in a row
  };
  for (const auto& s : samples) {
    const bool full = exitSampleRtt(*p, s.rtt);
    EXPECT_EQ(full, s.full) << s.rtt;
    if (full) {
      EXPECT_EQ(exitDegraded(*p), s.degraded) << s.rtt;
    }
  }
  std::lock_guard lk(p->exitMu);
  EXPECT_EQ(p->exitBaseline, 12);
}

}  // namespace
}  // namespace drovantis::agent
