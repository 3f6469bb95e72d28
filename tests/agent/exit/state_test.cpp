// The exit state record as the running profiles make it.
#include <gtest/gtest.h>

#include "internal/agent/exit/exit_pool.h"
#include "internal/agent/exit/exit_state.h"
#include "tests/agent/exit/exit_world.h"

namespace drovantis::agent {
namespace {

using testing::ExitWorld;
using testing::kT0;
using testing::Profiles;

void routeDefault(SpokeProfile& p, const std::string& owner) {
  base::MutexLock lk(p.liveMu);
  p.lastSpec->Peers.back().AllowedIPs.push_back("0.0.0.0/0");
  p.appliedOwner = owner;
}

TEST(ExitStateNow, RowsInternetAndAppliedComeFromTheProfilesInClusterOrder) {
  ExitWorld world;
  Profiles profiles;
  ExitParams ep;
  ep.ProbeAddr = "192.0.2.53";
  auto a = profiles.add("a", {"x", "y", "x"}, ep);
  auto b = profiles.add("b", {"q"});
  auto disabled = profiles.add("0", {});
  a->hubRttCache.store(std::make_shared<const HubRttMap>(HubRttMap{{"x", 20}, {"y", 70}}));
  a->hubAliveCache.store(std::make_shared<const HubAliveMap>(HubAliveMap{{"y", false}, {"x", true}}));
  a->lastExitRtt = 33;
  {
    base::MutexLock lk(a->probeMu);
    a->probeOK = true;
    a->probeAt = kT0 - 5;
    a->probeOkAt = kT0 - 5;
  }
  routeDefault(*b, "b/q");
  routeDefault(*disabled, "stale");
  disabled->appliedDisabled = true;
  ASSERT_EQ(poolOwnerFast(*a), "a/x");

  const exitState s = exitStateNow();
  EXPECT_TRUE(s.On);
  EXPECT_EQ(s.Active, "a/x");
  const std::vector<exitCand> rows = {
      {"a", "x", true, false, 33},  // the owner's own measurement wins over the cache
      {"a", "y", false, true, 70},
      {"b", "q", false, false, 0},
  };
  EXPECT_EQ(s.Candidates, rows);
  // "0" sorts first: the internet fields are its (no probe address).
  EXPECT_EQ(s.InternetAddr, "");
  EXPECT_EQ(s.Applied, "b/q") << "a disabled profile's tunnel does not count";
  EXPECT_TRUE(s.Tunneled);
  EXPECT_EQ(s.Reason, "");
  EXPECT_EQ(s.TS, kT0);

  {
    base::MutexLock lk(ProfilesMu);
    agentProfiles.erase("0");
  }
  const exitState first = exitStateNow();
  EXPECT_EQ(first.InternetAddr, "192.0.2.53");
  EXPECT_TRUE(first.InternetOK);
  EXPECT_EQ(first.InternetOKAt, kT0 - 5);

  // Every toggle off, or only removed profiles with it on: exit is off.
  {
    base::MutexLock lk(ProfilesMu);
    b->clusterExitUse = "off";
    a->removed = true;
  }
  const exitState off = exitStateNow();
  EXPECT_FALSE(off.On);
  EXPECT_EQ(off.Reason, "exit выключен");
}

}  // namespace
}  // namespace drovantis::agent
