// The local exit command against running profiles whose hubs are fake
// hub servers: the choice takes effect on every profile at once, goes to
// each cluster's own hub, and holds the hubs' older values back until the
// hub confirms or the window ends.
#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/exit/exit_intent.h"
#include "internal/agent/exit/exit_pool.h"
#include "internal/agent/sync/apply.h"
#include "tests/agent/exit/exit_world.h"
#include "tests/agent/local/support.h"
#include "tests/agent/sync/fakes.h"
#include "tests/agent/sync/sync_fixture.h"

namespace drovantis::agent {
namespace {

using base::Json;
using testsupport::Reply;

class ExitControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<testing::LogCapture>();
    logx::Init(logx::Options{"info", false, log_});
    SetPublisher(events_.Sink());
    handler_ = NewAgentHandler(profiles_.dir(), profiles_.dir() + "/sock", std::chrono::seconds(10), "userspace",
                               pki::Identity{}, ExitParams{});
    hubA_ = testing::StartHub();
    hubB_ = testing::StartHub();
    a_ = profiles_.add("a", {"x"});
    b_ = profiles_.add("b", {"y"});
    c_ = profiles_.add("c", {"z"});  // no hub connection
    a_->client = testing::ClientFor(*hubA_);
    b_->client = testing::ClientFor(*hubB_);
    // As the spoke loops register them: b's is the most recent client.
    handler_->SetClientFor("a", a_->client);
    handler_->SetClientFor("b", b_->client);
    base::MutexLock lk(ProfilesMu);
    for (auto* p : {a_.get(), b_.get(), c_.get()}) p->clusterExitUse.clear();
  }
  void TearDown() override { SetPublisher(nullptr); }

  // takeHubValues offers p the hub answer exit_use=use; true when taken.
  bool takeHubValues(SpokeProfile& p, const std::string& use) {
    v1::FetchResponse r;
    r.set_exit_use(use);
    base::MutexLock lk(ProfilesMu);
    (void)applyClusterExitSettings(p, r);
    return p.clusterExitUse == use;
  }
  // Waits until the hub's value is taken (the push confirmed the cluster).
  bool hubValueTakenWithin(SpokeProfile& p, const std::string& use, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (takeHubValues(p, use)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  static std::vector<v1::SetSelfSettingsRequest> pushes(const testsupport::FakeHub& hub) {
    std::vector<v1::SetSelfSettingsRequest> out;
    for (const auto& r : hub.Requests("SetSelfSettings")) out.push_back(r.As<v1::SetSelfSettingsRequest>());
    return out;
  }
  static std::string settings(const SpokeProfile& p) {
    base::MutexLock lk(ProfilesMu);
    return p.clusterExitUse + " " + p.clusterExitPreferred;
  }

  testing::ExitWorld world_;
  testing::Profiles profiles_;
  testing::HostNetScope host_;
  std::shared_ptr<testing::LogCapture> log_;
  testing::EventLog events_;
  std::shared_ptr<api::LocalHandlerImpl> handler_;
  std::unique_ptr<testsupport::FakeHub> hubA_, hubB_;
  SpokeProfilePtr a_, b_, c_;
};

TEST_F(ExitControlTest, ChoiceTakesEffectEverywhereAndGoesToEachClustersOwnHub) {
  auto r = ExitControl(Json{{"on", true}, {"preferred", " b/y "}});
  ASSERT_TRUE(r) << r.error().Message();
  for (auto* p : {a_.get(), b_.get(), c_.get()}) EXPECT_EQ(settings(*p), "on b/y") << p->cluster;
  EXPECT_EQ((*r)["active"], "b/y");
  EXPECT_EQ((*r)["applied"], "b/y");
  EXPECT_EQ((*r)["tunneled"], true);
  EXPECT_EQ((*r)["reason"], "");
  const auto spec = lastSpecOf(*b_);
  ASSERT_TRUE(spec);
  const auto& peerY = spec->Peers.back();
  EXPECT_NE(std::find(peerY.AllowedIPs.begin(), peerY.AllowedIPs.end(), "0.0.0.0/0"), peerY.AllowedIPs.end());
  const auto published = events_.Take();
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published[0].name, "exit.state");
  EXPECT_EQ(published[0].data["active"], "b/y");

  ASSERT_TRUE(hubA_->WaitFor("SetSelfSettings", 1));
  ASSERT_TRUE(hubB_->WaitFor("SetSelfSettings", 1));
  const auto toA = pushes(*hubA_).front();
  EXPECT_EQ(toA.node_id(), "a");
  EXPECT_EQ(toA.exit_use(), "on");
  EXPECT_EQ(toA.exit_preferred(), "b/y");
  EXPECT_FALSE(toA.has_profile_enabled());
  EXPECT_EQ(pushes(*hubB_).front().node_id(), "b");

  // Confirmed clusters take their hub's values again; the cluster without
  // a connection keeps holding them back for the window, and its intent
  // goes to no other cluster's hub.
  EXPECT_TRUE(hubValueTakenWithin(*a_, "off", std::chrono::seconds(5)));
  EXPECT_FALSE(takeHubValues(*c_, "off"));
  EXPECT_EQ(settings(*c_), "on b/y");
  for (const auto* hub : {hubA_.get(), hubB_.get()}) {
    for (const auto& p : pushes(*hub)) EXPECT_NE(p.node_id(), "c");
  }
  world_.advance(61);
  EXPECT_TRUE(takeHubValues(*c_, "off"));
}

TEST_F(ExitControlTest, AMatchingHubAnswerConfirmsAndTheWarningIsRateLimited) {
  hubA_->Answer("SetSelfSettings", Reply::Error(grpc::StatusCode::UNAVAILABLE, "raft down"));
  ASSERT_TRUE(ExitControl(Json{{"on", false}}));
  ASSERT_TRUE(hubA_->WaitFor("SetSelfSettings", 1));
  EXPECT_FALSE(exitPersistAttempt());
  EXPECT_FALSE(exitPersistAttempt());
  const std::string warn = "exit: персист намерения в кластере a не подтверждён";
  EXPECT_EQ(log_->Count(warn), 1u) << log_->Text();
  world_.advance(30);
  EXPECT_FALSE(exitPersistAttempt());
  EXPECT_EQ(log_->Count(warn), 2u);

  // The hub's stale value is held back; one that matches the intent
  // confirms the cluster, after which the hub rules again.
  EXPECT_FALSE(takeHubValues(*a_, "on"));
  EXPECT_NE(log_->Text().find("sync[a]: exit-параметры из raft отложены — ждём подтверждения персиста намерения"),
            std::string::npos);
  EXPECT_TRUE(takeHubValues(*a_, "off"));
  EXPECT_TRUE(takeHubValues(*a_, "on"));
}

TEST_F(ExitControlTest, RefusalsChangeNothingAndABlankPreferenceClears) {
  ASSERT_TRUE(ExitControl(Json{{"preferred", "b/y"}}));
  events_.Take();
  for (const auto& bad : {"b/nope", "y", "b/"}) {
    EXPECT_FALSE(ExitControl(Json{{"preferred", bad}})) << bad;
  }
  EXPECT_EQ(ExitControl(Json{{"preferred", "b/nope"}}).error().Message(), "exit: узел \"b/nope\" не в списке выходов");
  EXPECT_EQ(settings(*a_), " b/y");
  EXPECT_TRUE(events_.Take().empty());
  ASSERT_TRUE(ExitControl(Json{{"preferred", " \t"}}));
  for (auto* p : {a_.get(), b_.get(), c_.get()}) EXPECT_EQ(settings(*p), " ") << p->cluster;
}

// An apply stuck elsewhere (a system tool that never returns) must not
// hold the command's worker: an apply with a deadline stops waiting.
TEST_F(ExitControlTest, AnApplyWithADeadlineStopsWaitingForAStuckOne) {
  std::unique_lock stuck(b_->applyMu);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  auto st = applySpecOpt(*b_, ctx, true);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "apply: context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace drovantis::agent
