// The elections over running profiles: measuring in parallel with the
// lock released, the RTT cache, the blacklist, the preferred key, which
// profiles offer candidates, and the fresh start of every profile's
// measurements when the owner changes.
#include <gtest/gtest.h>

#include "internal/agent/exit/exit_owner.h"
#include "internal/agent/exit/exit_pool.h"
#include "internal/base/files.h"
#include "tests/agent/exit/exit_world.h"

namespace drovantis::agent {
namespace {

using testing::candAddr;
using testing::ExitWorld;
using testing::Profiles;

class ExitPool : public ::testing::Test {
 protected:
  std::string elect() { return poolOwner(*any_, base::Context::Background()); }

  ExitWorld world_;
  Profiles profiles_;
  SpokeProfilePtr any_ = std::make_shared<SpokeProfile>();
};

TEST_F(ExitPool, MeasuresAllCandidatesAtOnceAndCachesTheirRtts) {
  profiles_.add("a", {"x", "y"});
  profiles_.add("b", {"z"});
  world_.rtt(candAddr(1, 0), 90);
  world_.rtt(candAddr(1, 1), 0);  // no reply
  world_.rtt(candAddr(2, 0), 30);
  world_.expectParallel(3);
  EXPECT_EQ(elect(), "b/z");
  EXPECT_EQ(world_.maxInflight(), 3) << "the candidates are pinged side by side";
  EXPECT_EQ(world_.takePings().size(), 3u);
  world_.expectParallel(1);

  // Within 30 s the cache answers, failures included; the owner stays.
  world_.advance(29);
  EXPECT_EQ(elect(), "b/z");
  EXPECT_TRUE(world_.takePings().empty());

  // Past 30 s everything is measured again.  After the cooldown a faster
  // candidate displaces the owner only when it beats it by the margin.
  world_.advance(31);
  world_.rtt(candAddr(1, 0), 5);
  world_.rtt(candAddr(2, 0), 44.9);
  EXPECT_EQ(elect(), "b/z") << "39.9 ms is under the margin";
  EXPECT_EQ(world_.takePings().size(), 3u);
  world_.advance(30);
  world_.rtt(candAddr(2, 0), 45);
  EXPECT_EQ(elect(), "a/x");
  // Within the cooldown even a large gap keeps the new owner.
  world_.advance(30);
  world_.rtt(candAddr(1, 0), 300);
  world_.rtt(candAddr(2, 0), 10);
  EXPECT_EQ(elect(), "a/x");
  world_.advance(30);
  EXPECT_EQ(elect(), "b/z");
  EXPECT_EQ(poolActiveKey(), "b/z");
}

TEST_F(ExitPool, WithoutMeasurementsTheFirstByClusterAndPositionWins) {
  profiles_.add("b", {"p"});
  profiles_.add("a", {"y", "x"});
  EXPECT_EQ(elect(), "a/y");
  EXPECT_EQ(poolOwnerFast(*any_), "a/y");
}

TEST_F(ExitPool, DroppedOwnerIsPassedOverUntilItsCooldownEndsUnlessPreferred) {
  auto a = profiles_.add("a", {"x"});
  profiles_.add("b", {"y"});
  world_.rtt(candAddr(1, 0), 10);
  world_.rtt(candAddr(2, 0), 50);
  ASSERT_EQ(elect(), "a/x");
  poolDrop(60);
  EXPECT_EQ(poolActiveKey(), "");
  {
    std::lock_guard lk(ProfilesMu);
    EXPECT_EQ(poolBlacklistLocked().at("a/x"), testing::kT0 + 60);
  }
  EXPECT_EQ(elect(), "b/y");

  // Every candidate passed over: no result, and the owner stays recorded.
  poolDrop(60);
  ASSERT_EQ(poolActiveKey(), "");
  EXPECT_EQ(elect(), "");
  ASSERT_EQ(poolOwnerFast(*any_), "a/x") << "the fast election ignores the blacklist";
  EXPECT_EQ(elect(), "");
  EXPECT_EQ(poolActiveKey(), "a/x") << "an election without candidates leaves the owner";

  // The preferred key beats both the blacklist and the RTTs.
  poolDrop(60);
  {
    std::lock_guard lk(ProfilesMu);
    a->clusterExitPreferred = "a/x";
  }
  EXPECT_EQ(elect(), "a/x");
  {
    std::lock_guard lk(ProfilesMu);
    a->clusterExitPreferred = "a/gone";
  }
  poolDrop(60);
  EXPECT_EQ(elect(), "") << "a preference that names no candidate is ignored";
  world_.advance(61);
  EXPECT_EQ(elect(), "a/x");

  // A cooldown at the limit of the tuning: passed over, not wrapped round.
  {
    std::lock_guard lk(ProfilesMu);
    a->clusterExitPreferred.clear();
  }
  poolDrop(INT64_MAX);
  {
    std::lock_guard lk(ProfilesMu);
    EXPECT_EQ(poolBlacklistLocked().at("a/x"), INT64_MAX);
  }
  EXPECT_EQ(elect(), "b/y");
}

TEST_F(ExitPool, OnlyEnabledProfilesWithTheirToggleOnOfferCandidates) {
  auto a = profiles_.add("a", {"x"});
  auto b = profiles_.add("b", {"y"});
  auto c = profiles_.add("c", {"z"});
  {
    std::lock_guard lk(ProfilesMu);
    a->clusterExitUse = "off";
    b->clusterProfileEnabled = false;
    c->clusterExitUse = "";  // neither: the exit.toggle file decides
  }
  EXPECT_EQ(elect(), "");
  ASSERT_TRUE(base::WriteFileAtomic(c->dir + "/exit.toggle", "on", 0600));
  EXPECT_EQ(elect(), "c/z");
  EXPECT_EQ(PoolActiveLocalOf("c"), "z");
  EXPECT_EQ(PoolActiveLocalOf("a"), "");
}

// An owner change restarts the measurements of every profile, but each
// profile applies that itself: the election touches no profile's fields.
TEST_F(ExitPool, OwnerChangeRestartsEveryProfilesMeasurementsOnItsOwnTurn) {
  auto a = profiles_.add("a", {"x"});
  auto b = profiles_.add("b", {"y"});
  ASSERT_EQ(elect(), "a/x");
  exitCatchUp(*b);
  auto seed = [](SpokeProfile& p) {
    std::lock_guard lk(p.exitMu);
    p.lastExitRx = 500;
    p.exitSamples = {10, 11};
    p.exitBaseline = 10;
    p.exitBadRuns = 2;
    std::lock_guard probe(p.probeMu);
    p.probeOK = true;
    p.probeAt = p.probeOkAt = testing::kT0;
  };
  seed(*b);
  poolDrop(60);
  ASSERT_EQ(elect(), "b/y");
  {
    std::lock_guard lk(b->exitMu);
    EXPECT_EQ(b->lastExitRx, 500u) << "not reset by another profile's election";
  }
  exitCatchUp(*b);
  {
    std::lock_guard lk(b->exitMu);
    EXPECT_EQ(b->lastExitRx, 0u);
    EXPECT_TRUE(b->exitSamples.empty());
    EXPECT_EQ(b->exitBaseline, 0);
    EXPECT_EQ(b->exitBadRuns, 0);
    std::lock_guard probe(b->probeMu);
    EXPECT_FALSE(b->probeOK);
    EXPECT_EQ(b->probeAt, 0);
    EXPECT_EQ(b->probeOkAt, 0);
  }
  // Measurements taken after the reset survive the next look.
  seed(*b);
  exitCatchUp(*b);
  std::lock_guard lk(b->exitMu);
  EXPECT_EQ(b->lastExitRx, 500u);
}

}  // namespace
}  // namespace drovantis::agent
