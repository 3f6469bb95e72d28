// The owner check of the spoke loop: an owner that stays dead for LiveK
// passes is handed over, and the next apply routes 0.0.0.0/0 to the new
// owner.
#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/exit/exit_pool.h"
#include "internal/agent/loop/spoke_loop.h"
#include "tests/agent/exit/exit_world.h"
#include "tests/agent/sync/fakes.h"

namespace drovantis::agent {
namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// defaultRouteOn: the applied tunnel sends 0.0.0.0/0 to the named peer only.
bool defaultRouteOn(const SpokeProfile& p, const std::string& name) {
  auto spec = lastSpecOf(p);
  if (!spec) return false;
  bool found = false;
  for (const auto& peer : spec->Peers) {
    const bool has = std::find(peer.AllowedIPs.begin(), peer.AllowedIPs.end(), "0.0.0.0/0") != peer.AllowedIPs.end();
    if (has && peer.Name != name) return false;
    found = found || (has && peer.Name == name);
  }
  return found;
}

TEST(ExitHandover, ADeadOwnerIsHandedOverAfterLiveKPasses) {
  testing::HostNetScope host;
  testing::ExitWorld world;
  testing::Profiles profiles;
  auto p = profiles.add("c1", {"e1", "e2"});
  ASSERT_TRUE(CreateWGKeyFile(p->dir, "wg.key"));
  world.rtt(testing::candAddr(1, 0), 10);
  world.rtt(testing::candAddr(1, 1), 50);

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread loop([&, ctx = ctx] { runSpokeLoop(p, ctx, nullptr, 50ms); });
  EXPECT_TRUE(waitFor([&] { return poolActiveKey() == "c1/e1" && defaultRouteOn(*p, "e1"); }, 10s));

  // Past the probation the owner shows no handshake and no traffic.
  world.advance(100);
  EXPECT_TRUE(waitFor([&] { return poolActiveKey() == "c1/e2" && defaultRouteOn(*p, "e2"); }, 10s));
  {
    base::MutexLock lk(ProfilesMu);
    EXPECT_EQ(poolBlacklistLocked()["c1/e1"], testing::kT0 + 100 + 60);
  }
  cancel();
  loop.join();
}

}  // namespace
}  // namespace drovantis::agent
