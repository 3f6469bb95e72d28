#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/exit/exit_intent.h"
#include "internal/agent/loop/scan.h"
#include "internal/agent/loop/spoke_loop.h"
#include "tests/agent/loop/host_fakes.h"
#include "tests/agent/profile/support.h"

namespace drovantis::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DataDir;
using testing::FakeBackends;
using testing::HostFakes;
using testing::TuningEnv;

dataplane::InterfaceSpec Spec() {
  dataplane::InterfaceSpec s;
  s.Name = "drovantis0";
  s.Address = "10.77.0.2/24";
  s.HostRoutes = {"198.51.100.7"};
  dataplane::PeerSpec hub;
  hub.Name = "hub";
  hub.PublicKey = "aHViaHViaHViaHViaHViaHViaHViaHViaHViaHViaHU=";
  hub.AllowedIPs = {"10.77.0.0/24"};
  hub.Endpoint = "198.51.100.7:51820";
  s.Peers = {hub};
  return s;
}

class LoopTest : public testing::ObservedTest {
 protected:
  void SetUp() override {
    ObservedTest::SetUp();
    testing::ClearRegistry();
    takeForgottenNames();
    backends_.Install(seams_);
    h_ = api::NewLocalHandlerDefault({}, nullptr, dir_.Path() + "/default.cluster");
  }
  void TearDown() override {
    ObservedTest::TearDown();
    testing::ClearRegistry();
  }

  // Loaded, registered and known to the handler, as the scan leaves it;
  // its hub address answers nothing.
  SpokeProfilePtr Start(const std::string& name) {
    dir_.Complete(name);
    dir_.Write(name, "server.addr", "127.0.0.1:1");
    auto p = loadSpokeProfile(dir_.Path(), name, "userspace", ExitParams{});
    EXPECT_TRUE(p) << p.error().Message();
    h_->AddCluster(api::ClusterRef{name, "spoke"});
    base::MutexLock lk(ProfilesMu);
    agentProfiles[name] = *p;
    return *p;
  }
  // Applied: a tunnel with a host route, a DNS zone and exit NAT in force.
  void Applied(SpokeProfile& p) {
    {
      base::MutexLock lk(p.liveMu);
      p.lastRawSpec = Spec();
      p.lastSpec = Spec();
    }
    p.routes.HostRoutes = {"198.51.100.7"};
    p.routes.Subnet = "10.77.0.0/24";
    p.dnsZone = "c.internal";
    p.dnsServer = "10.77.0.1";
    ASSERT_TRUE(natMgr().Enable(p.iface));
    hosts_.calls.Take();
  }
  std::shared_ptr<testing::FakeDatapath> Dp(const SpokeProfile& p) {
    return std::dynamic_pointer_cast<testing::FakeDatapath>(p.dp);
  }

  TuningEnv tuning_;
  DataDir dir_;
  HostNetSeams seams_;
  HostFakes hosts_{seams_};
  FakeBackends backends_;
  std::shared_ptr<api::LocalHandlerImpl> h_;
};

TEST_F(LoopTest, TeardownRemovesEverythingButFirewallAndClient) {
  auto p = Start("c");
  Applied(*p);
  hosts_.dnsFake->failRemove = true;
  teardownNet(*p);
  EXPECT_EQ(hosts_.calls.Take(),
            (std::vector<std::string>{"nat off drovantis0", "route teardown drovantis0", "route del 198.51.100.7 eth9",
                                      "dns remove drovantis0 c.internal"}));
  EXPECT_EQ(log_->Count("split-dns[c]: teardown c.internal: resolvectl: boom"), 1u);
  EXPECT_EQ(Dp(*p)->closes, 1);
  EXPECT_TRUE(p->routes.HostRoutes.empty());
  EXPECT_EQ(p->routes.Subnet, "10.77.0.0/24");
  EXPECT_EQ(p->dnsZone, "c.internal");

  // An empty interface name means nothing of this profile is on the host.
  p->iface.clear();
  teardownNet(*p);
  EXPECT_TRUE(hosts_.calls.Take().empty());
  EXPECT_EQ(Dp(*p)->closes, 1);
}

TEST_F(LoopTest, DisabledByTheHubAndBack) {
  auto p = Start("c");
  Applied(*p);
  p->clusterProfileEnabled = false;
  ensureEnabledState(*p, base::Context::Background());
  EXPECT_TRUE(p->appliedDisabled);
  EXPECT_FALSE(lastSpecOf(*p));
  EXPECT_TRUE(p->lastRawSpec);  // the tunnel can come back without a fetch
  EXPECT_TRUE(p->dnsZone.empty());
  EXPECT_TRUE(p->routes.Subnet.empty());
  EXPECT_EQ(Dp(*p)->closes, 1);
  EXPECT_EQ(events_.Count("profile.disabled", "c"), 1u);
  EXPECT_NE(profileFor("c"), nullptr);
  EXPECT_TRUE(fs::exists(dir_.Cluster("c")));
  hosts_.calls.Take();

  // Still disabled: nothing more happens.
  ensureEnabledState(*p, base::Context::Background());
  EXPECT_TRUE(hosts_.calls.Take().empty());
  EXPECT_EQ(events_.Count("profile.disabled", "c"), 1u);

  p->clusterProfileEnabled = true;
  ensureEnabledState(*p, base::Context::Background());
  EXPECT_FALSE(p->appliedDisabled);
  ASSERT_TRUE(lastSpecOf(*p));
  EXPECT_EQ(Dp(*p)->Applied().size(), 1u);
  EXPECT_EQ(events_.Count("profile.enabled", "c"), 1u);
  auto all = events_.All();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().data, (base::Json{{"cluster", "c"}, {"enabled", true}}));
}

TEST_F(LoopTest, ExitToggleRule) {
  auto p = Start("c");
  struct Case {
    const char* use;
    bool nodeFile, profileFile;
    bool want;
  } cases[] = {
      {"on", false, false, false}, {"off", true, true, true}, {"", false, false, true},
      {"", true, false, false},    {"x", false, true, false}, {"", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.use << c.nodeFile << c.profileFile);
    fs::remove(dir_.Path() + "/exit.toggle");
    fs::remove(dir_.Cluster("c") + "/exit.toggle");
    if (c.nodeFile) {
      EXPECT_TRUE(base::WriteFile(dir_.Path() + "/exit.toggle", "on", 0600));
    }
    if (c.profileFile) {
      EXPECT_TRUE(base::WriteFile(dir_.Cluster("c") + "/exit.toggle", "on", 0600));
    }
    {
      base::MutexLock lk(ProfilesMu);
      p->clusterExitUse = c.use;
    }
    EXPECT_EQ(exitToggleOff(*p), c.want);
  }
}

TEST_F(LoopTest, ShutdownTakesTheProfileOffTheNode) {
  auto p = Start("c");
  Applied(*p);
  shutdown(*p, h_.get());
  EXPECT_EQ(profileFor("c"), nullptr);
  EXPECT_FALSE(h_->HasCluster("c"));
  EXPECT_FALSE(fs::exists(dir_.Cluster("c")));
  EXPECT_EQ(events_.Count("cluster.down", "c"), 1u);
  EXPECT_EQ(log_->Count("agent[c]: профиль снят (cluster leave)"), 1u);
  EXPECT_EQ(takeForgottenNames(), std::vector<std::string>{"c"});
  EXPECT_EQ(Dp(*p)->closes, 1);

  // A profile of the same name loaded since is left in place.
  auto q = Start("c");
  shutdown(*p, h_.get());
  EXPECT_EQ(profileFor("c"), q);
  EXPECT_TRUE(fs::exists(dir_.Cluster("c")));
  EXPECT_EQ(events_.Count("cluster.down", "c"), 1u);
}

TEST_F(LoopTest, ShutdownSpokeNetTearsDownEveryProfile) {
  auto a = Start("a");
  auto b = Start("b");
  ShutdownSpokeNet(std::chrono::steady_clock::now());
  EXPECT_EQ(Dp(*a)->closes, 1);
  EXPECT_EQ(Dp(*b)->closes, 1);
  // The profiles stay registered and on disk: a restart picks them up.
  EXPECT_NE(profileFor("a"), nullptr);
  EXPECT_TRUE(fs::exists(dir_.Cluster("b") + "/wg.key"));
}

// A loop busy past the shut-down's deadline keeps the teardown for after
// its pass; one that ends meanwhile without running it leaves it to the
// shut-down.
TEST_F(LoopTest, ShutdownSpokeNetWaitsForABusyLoopUntilItsDeadline) {
  auto p = Start("c");
  Applied(*p);
  p->work.Serve();  // a loop in the middle of a long pass
  const auto started = std::chrono::steady_clock::now();
  ShutdownSpokeNet(started + 200ms);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_EQ(Dp(*p)->closes, 0);
  p->work.Drain();  // the pass ends
  EXPECT_EQ(Dp(*p)->closes, 1);
  EXPECT_TRUE(p->routes.HostRoutes.empty());

  std::thread ending([&] {
    std::this_thread::sleep_for(100ms);
    p->work.Stop();
  });
  ShutdownSpokeNet(std::chrono::steady_clock::now() + 10s);
  ending.join();
  EXPECT_EQ(Dp(*p)->closes, 2);
}

// runLoop runs the loop of p on its own thread until it returns.
struct RunningLoop {
  RunningLoop(const SpokeProfilePtr& p, std::shared_ptr<api::LocalHandlerImpl> h, base::Duration poll) {
    auto [c, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx = c;
    stop = cancel;
    t = std::thread([this, p, h, poll] {
      runSpokeLoop(p, ctx, h, poll);
      ended = true;
    });
  }
  ~RunningLoop() {
    stop();
    t.join();
  }
  bool WaitEnded(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return ended;
  }
  base::ContextPtr ctx;
  base::CancelFunc stop;
  std::atomic<bool> ended{false};
  std::thread t;
};

// With no hub answering, every pass ends early and waits for the ticker;
// a leave still comes through at once, carried out by the loop.
TEST_F(LoopTest, LeaveIsCarriedOutByTheLoop) {
  auto p = Start("c");
  RunningLoop loop(p, h_, 30s);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (log_->Count("agent[c]: нет живого control-plane среди") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(log_->Count("agent[c]: нет живого control-plane среди 1 кандидатов — повтор"), 1u) << log_->Text();
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(requestLeave("c", 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_TRUE(loop.WaitEnded(2000ms));
  EXPECT_FALSE(fs::exists(dir_.Cluster("c")));
  EXPECT_EQ(profileFor("c"), nullptr);
  EXPECT_EQ(events_.Count("cluster.down", "c"), 1u);
  // Its side tasks were told to stop with it.
  ASSERT_NE(p->sideCtx, nullptr);
  EXPECT_TRUE(p->sideCtx->Done());
  EXPECT_FALSE(requestLeave("c", 1s));
}

TEST_F(LoopTest, RemovedByTheHubEndsAtTheNextPass) {
  auto p = Start("c");
  p->removed = true;
  RunningLoop loop(p, h_, 1s);
  EXPECT_TRUE(loop.WaitEnded(3000ms));
  EXPECT_FALSE(fs::exists(dir_.Cluster("c")));
  EXPECT_EQ(events_.Count("cluster.down", "c"), 1u);
}

TEST_F(LoopTest, MissingTunnelKeyKeepsTheTunnelDown) {
  auto p = Start("c");
  fs::remove(dir_.Cluster("c") + "/wg.key");
  RunningLoop loop(p, h_, 30s);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (log_->Count("agent[c]: wg key: ") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(log_->Count("agent[c]: wg key: "), 1u);
  EXPECT_EQ(log_->Count("control-plane"), 0u);
  EXPECT_FALSE(fs::exists(dir_.Cluster("c") + "/wg.key"));
  EXPECT_TRUE(Dp(*p)->Applied().empty());
}

// A profile that is no longer the registered one ends its loop at once.
TEST_F(LoopTest, ReplacedProfileEndsItsLoop) {
  auto p = Start("c");
  testing::ClearRegistry();
  RunningLoop loop(p, h_, 30s);
  EXPECT_TRUE(loop.WaitEnded(2000ms));
  EXPECT_TRUE(fs::exists(dir_.Cluster("c")));
}

// The exit command re-applies while the loop keeps passing (no hub answers,
// so each pass re-applies the host routes and waits a few milliseconds):
// the re-apply runs on the loop, so the two never touch the routes at once.
TEST_F(LoopTest, ExitControlDuringPasses) {
  auto p = Start("c");
  Applied(*p);
  {
    base::MutexLock lk(p->liveMu);
    p->lastRawSpec->Peers[0].AllowedIPs.push_back("0.0.0.0/0");
  }
  RunningLoop loop(p, h_, 5ms);
  const auto end = std::chrono::steady_clock::now() + 3s;
  int64_t commands = 0;
  while (std::chrono::steady_clock::now() < end) {
    auto r = ExitControl(base::Json{{"on", commands % 2 == 0}});
    ASSERT_TRUE(r) << r.error().Message();
    ++commands;
  }
  auto r = ExitControl(base::Json{{"on", true}});
  ASSERT_TRUE(r) << r.error().Message();
  auto spec = lastSpecOf(*p);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->Peers[0].AllowedIPs, (std::vector<std::string>{"10.77.0.0/24", "0.0.0.0/0"}));
  EXPECT_GT(commands, 1);
  EXPECT_GT(Dp(*p)->Applied().size(), 1u) << "each command's re-apply reached the back-end";
  exitIntentResetForTest();
}

// The shut-down's teardown while the loop still passes (its wait for the
// loops gave up): each pass re-applies the host routes that the teardown
// removes, so the teardown runs between the passes.
TEST_F(LoopTest, ShutdownSpokeNetWhileTheLoopPasses) {
  auto p = Start("c");
  Applied(*p);
  RunningLoop loop(p, h_, 5ms);
  const auto end = std::chrono::steady_clock::now() + 2s;
  int rounds = 0;
  while (std::chrono::steady_clock::now() < end) {
    ShutdownSpokeNet(std::chrono::steady_clock::now() + 10s);
    ++rounds;
  }
  EXPECT_GT(rounds, 1);
  EXPECT_EQ(Dp(*p)->closes, rounds) << "each teardown ran before its wait ended";
}

}  // namespace
}  // namespace drovantis::agent
