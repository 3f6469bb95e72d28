// applySpecOpt on a profile with an in-memory back-end: what of the desired
// tunnel reaches the back-end, the exit hold, and a failure that keeps the
// tunnel in force.
#include <ctime>

#include <gtest/gtest.h>

#include "internal/agent/profile/profile.h"
#include "internal/agent/sync/apply.h"
#include "internal/base/files.h"
#include "internal/metricsx/metricsx.h"
#include "tests/agent/sync/fakes.h"
#include "tests/agent/sync/sync_fixture.h"

namespace drovantis::agent {
namespace {

using testing::FakeDatapath;
using testing::HostNetScope;

// Runs applySpecOpt against a FakeDatapath that stores the tunnel it was given. Desired describes
// a hub that carries the subnet and the default route, plus a direct peer, and the fixture places
// it in lastRawSpec. Each test changes profile state or a failure switch, applies, and then
// compares what the back-end holds with what lastSpecOf reports. Route applications are only
// counted, through HostNetScope.
dataplane::InterfaceSpec Desired() {
  dataplane::InterfaceSpec s;
  s.Name = "drovantis0";
  s.ListenPort = 20002;
  s.Address = "10.67.0.2/24";
  dataplane::PeerSpec hub;
  hub.Name = "hub";
  hub.PublicKey = "aHVi";
  hub.AllowedIPs = {"10.67.0.0/24", "0.0.0.0/0"};
  hub.Endpoint = "192.0.2.1:51820";
  dataplane::PeerSpec direct;
  direct.Name = "peer-3";
  direct.PublicKey = "cGVlcg==";
  direct.AllowedIPs = {"10.67.0.3/32"};
  direct.Direct = true;
  s.Peers = {hub, direct};
  return s;
}

class ApplySpec : public ::testing::Test {
 protected:
  void SetUp() override {
    dp_ = std::make_shared<FakeDatapath>();
    p_ = testing::NewProfile(dir_.Path(), dp_, nullptr);
    p_->lastRawSpec = Desired();
  }
  // Call this only after a successful apply, since it dereferences applied. Index 0 is the hub
  // because Desired lists it first.
  bool HubCarriesDefault() const {
    const auto& ips = dp_->applied->Peers[0].AllowedIPs;
    return std::find(ips.begin(), ips.end(), "0.0.0.0/0") != ips.end();
  }

  // Members are destroyed in reverse order, so the host fakes stay installed until the profile and
  // its directory are gone.
  HostNetScope host_;
  testing::TempDir dir_;
  std::shared_ptr<FakeDatapath> dp_;
  SpokeProfilePtr p_;
};

TEST_F(ApplySpec, NothingWithoutADesiredTunnel) {
  p_->lastRawSpec.reset();
  EXPECT_TRUE(applySpecOpt(*p_, base::Context::Background(), false));
  EXPECT_EQ(dp_->applies, 0);
  EXPECT_FALSE(lastSpecOf(*p_));
}

TEST_F(ApplySpec, TuningPortHubPeersAndGauge) {
  // The record in force is const behind a shared pointer, so it is changed by editing a copy and
  // publishing that.
  supParams tuned = *p_->curParams;
  tuned.p2pFallbackS = 0;
  tuned.p2pRxStaleS = 9;
  p_->curParams = std::make_shared<const supParams>(tuned);
  // This port must replace the 20002 of the desired tunnel.
  p_->p2pPort = 51820;
  ASSERT_TRUE(applySpecOpt(*p_, base::Context::Background(), false));
  ASSERT_TRUE(dp_->applied);
  EXPECT_EQ(dp_->applied->FallbackS, 0);
  EXPECT_EQ(dp_->applied->RxStaleS, 9);
  EXPECT_EQ(dp_->applied->ListenPort, 51820);
  EXPECT_FALSE(HubCarriesDefault()) << "no exit intent and no exit.toggle: the toggle is off";
  EXPECT_TRUE(p_->appliedToggleOff);
  EXPECT_EQ(p_->appliedOwner, "");
  EXPECT_EQ(*lastSpecOf(*p_), *dp_->applied);
  EXPECT_EQ(*host_.routeApplies, 1);
  {
    // hubSup is read under supMu, and the block ends the lock before the next apply. Only the hub
    // is listed, by public key and name, while the gauge below counts both peers.
    base::MutexLock lk(p_->supMu);
    EXPECT_EQ(p_->hubSup, (std::unordered_map<std::string, std::string>{{"aHVi", "hub"}}));
  }
  EXPECT_NE(metricsx::RenderText().find("drovantis_active_peers{cluster=\"c1\"} 2"), std::string::npos);

  // The client toggle in the profile directory lets the hub's route stand.
  ASSERT_TRUE(base::WriteFile(p_->dir + "/exit.toggle", "on", 0600));
  ASSERT_TRUE(applySpecOpt(*p_, base::Context::Background(), false));
  EXPECT_TRUE(HubCarriesDefault());
  EXPECT_FALSE(p_->appliedToggleOff);
}

TEST_F(ApplySpec, ExitHeldAfterANetworkChangeUntilTheHoldEnds) {
  p_->clusterExitUse = "on";
  // The hold is an absolute time in seconds; ten minutes ahead, it cannot run out during the test.
  p_->exitHoldUntil = std::time(nullptr) + 600;
  ASSERT_TRUE(applySpecOpt(*p_, base::Context::Background(), false));
  EXPECT_FALSE(HubCarriesDefault()) << "held: no peer carries the default route";
  EXPECT_GT(p_->exitHoldUntil, 0);

  // A hold one second in the past counts as over, and the apply resets the field to 0.
  p_->exitHoldUntil = std::time(nullptr) - 1;
  ASSERT_TRUE(applySpecOpt(*p_, base::Context::Background(), false));
  EXPECT_TRUE(HubCarriesDefault()) << "the hold is over: an empty pool keeps the hub's routes";
  EXPECT_EQ(p_->exitHoldUntil, 0);
}

TEST_F(ApplySpec, AFailureKeepsTheTunnelInForce) {
  ASSERT_TRUE(applySpecOpt(*p_, base::Context::Background(), false));
  auto before = lastSpecOf(*p_);
  auto routes = host_.routeApplies->load();
  // Dropping the direct peer makes the desired tunnel differ from the one in force, so recording
  // it despite a failure would show.
  p_->lastRawSpec->Peers.pop_back();

  // The error prefix names the step that failed. failApply is cleared before failEnsure is set, so
  // each message has a single cause.
  dp_->failApply = true;
  auto st = applySpecOpt(*p_, base::Context::Background(), false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "apply: engine refused");
  dp_->failApply = false;
  dp_->failEnsure = true;
  st = applySpecOpt(*p_, base::Context::Background(), false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "iface: no tun");
  EXPECT_EQ(lastSpecOf(*p_), before);
  EXPECT_EQ(host_.routeApplies->load(), routes) << "routes are left as they were";

  dp_->failEnsure = false;
  // The retry needs no reset: the one-peer tunnel goes through and routes are applied exactly once
  // more.
  ASSERT_TRUE(applySpecOpt(*p_, base::Context::Background(), false));
  EXPECT_EQ(lastSpecOf(*p_)->Peers.size(), 1u);
  EXPECT_EQ(host_.routeApplies->load(), routes + 1);
}

}  // namespace
}  // namespace drovantis::agent
