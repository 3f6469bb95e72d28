#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/loop/scan.h"
#include "internal/agent/loop/spoke_loop.h"
#include "tests/agent/profile/support.h"

namespace drovantis::agent {
namespace {

namespace fs = std::filesystem;
using testing::DataDir;
using testing::FakeBackends;
using testing::TuningEnv;

class ScanTest : public testing::ObservedTest {
 protected:
  void SetUp() override {
    ObservedTest::SetUp();
    testing::ClearRegistry();
    takeForgottenNames();
    resetFileWarnsForTest();
    h_ = api::NewLocalHandlerDefault({}, nullptr, dir_.Path() + "/default.cluster");
    env_.dataDir = dir_.Path();
    env_.dataplane = "userspace";
    env_.handler = h_;
    env_.wg = &wg_;
    env_.startLoop = [this](const SpokeProfilePtr& p) -> base::Status {
      if (refuseStarts_) return base::Failf("start thread spoke-{}: Resource temporarily unavailable", p->cluster);
      started_.push_back(p->cluster);
      wg_.Done();
      return base::Ok();
    };
  }
  void TearDown() override {
    ObservedTest::TearDown();
    testing::ClearRegistry();
  }
  size_t Started(const std::string& name) { return std::count(started_.begin(), started_.end(), name); }

  TuningEnv tuning_;
  DataDir dir_;
  FakeBackends backends_;
  std::shared_ptr<api::LocalHandlerImpl> h_;
  base::WaitGroup wg_;
  ScanEnv env_;
  ScanState st_;
  std::vector<std::string> started_;
  bool refuseStarts_ = false;
};

TEST_F(ScanTest, WhatGetsStarted) {
  auto files = [&](const std::string& name, std::vector<std::string> fs_) {
    fs::create_directories(dir_.Cluster(name));
    for (const auto& f : fs_) dir_.Write(name, f, f == "iface" ? "drovantis0" : "x");
  };
  dir_.Complete("full");
  files("noiface", {"server.addr", "node.name"});
  files("hubsrv", {"state.db", "server.addr", "iface"});
  dir_.Complete("hubsrv-complete");
  dir_.Write("hubsrv-complete", "state.db", "");
  dir_.Complete("statedir");
  fs::create_directory(dir_.Cluster("statedir") + "/state.db");
  files("broken", {"server.addr", "iface"});
  dir_.Complete("bad name");
  EXPECT_TRUE(base::WriteFile(dir_.Clusters() + "/plain", "x", 0600));

  scanOnce(st_, env_);
  for (const char* n : {"full", "hubsrv-complete", "statedir"}) {
    EXPECT_EQ(Started(n), 1u) << n;
    EXPECT_TRUE(h_->HasCluster(n)) << n;
    EXPECT_NE(profileFor(n), nullptr) << n;
    EXPECT_EQ(events_.Count("cluster.up", n), 1u) << n;
  }
  for (const char* n : {"noiface", "hubsrv", "broken", "bad name", "plain"}) {
    EXPECT_EQ(Started(n), 0u) << n;
    EXPECT_EQ(profileFor(n), nullptr) << n;
  }
  // The load error names the profile once.
  EXPECT_EQ(log_->Count("agent: профиль broken: node.name: open "), 1u);
  EXPECT_EQ(log_->Count("agent: профиль \"bad name\": недопустимое имя кластера"), 1u);
  EXPECT_EQ(log_->Count("профиль broken: профиль"), 0u);
  EXPECT_EQ(log_->Count("hubsrv:"), 0u);
  EXPECT_EQ(log_->Count("noiface"), 0u);

  // A second scan starts nothing again and tries the failing load again,
  // without saying it again within 30 seconds.
  scanOnce(st_, env_);
  EXPECT_EQ(started_.size(), 3u);
  EXPECT_EQ(log_->Count("agent: профиль broken: node.name: open "), 1u);
  dir_.Write("broken", "node.name", "n-broken");
  scanOnce(st_, env_);
  EXPECT_EQ(Started("broken"), 1u);

  // Writing iface completes the enrolment: the next scan starts it.
  dir_.Write("noiface", "iface", "drovantis2");
  scanOnce(st_, env_);
  EXPECT_EQ(Started("noiface"), 1u);
  EXPECT_EQ(events_.Count("cluster.up", "noiface"), 1u);
  EXPECT_EQ(backends_.Made(), 5u);
}

TEST_F(ScanTest, RemovedOrShutDownNamesCanStartAgain) {
  dir_.Complete("c");
  scanOnce(st_, env_);
  ASSERT_EQ(Started("c"), 1u);
  fs::remove_all(dir_.Cluster("c"));
  scanOnce(st_, env_);
  EXPECT_EQ(log_->Count("agent: профиль c удалён с диска — разрешаю повторный join"), 1u);
  dir_.Complete("c");
  scanOnce(st_, env_);
  EXPECT_EQ(Started("c"), 2u);

  // A leave followed at once by a join never shows the name as gone; the
  // shut-down itself makes it startable.
  scanOnce(st_, env_);
  EXPECT_EQ(Started("c"), 2u);
  forgetProfileName("c");
  scanOnce(st_, env_);
  EXPECT_EQ(Started("c"), 3u);
  EXPECT_EQ(log_->Count("удалён с диска"), 1u);
}

// A loop the system had no task for leaves no trace: the profile is not
// registered, no cluster.up goes out, and the next scan tries again.
TEST_F(ScanTest, RefusedLoopStartIsTriedAgainAtTheNextScan) {
  dir_.Complete("c");
  refuseStarts_ = true;
  scanOnce(st_, env_);
  EXPECT_EQ(Started("c"), 0u);
  EXPECT_FALSE(h_->HasCluster("c"));
  EXPECT_EQ(profileFor("c"), nullptr);
  EXPECT_EQ(events_.Count("cluster.up", "c"), 0u);
  EXPECT_TRUE(wg_.WaitFor(std::chrono::seconds(0))) << "the refused loop's count is given back";
  refuseStarts_ = false;
  scanOnce(st_, env_);
  EXPECT_EQ(Started("c"), 1u);
  EXPECT_TRUE(h_->HasCluster("c"));
  EXPECT_NE(profileFor("c"), nullptr);
  EXPECT_EQ(events_.Count("cluster.up", "c"), 1u);
}

TEST_F(ScanTest, NoClustersDirectoryIsQuiet) {
  fs::remove_all(dir_.Clusters());
  scanOnce(st_, env_);
  scanOnce(st_, env_);
  EXPECT_TRUE(started_.empty());
  EXPECT_EQ(log_->Text(), "");
}

// The loop itself: a directory written while it runs is started within
// one period, by exactly one loop, and the task counter covers the loop.
TEST_F(ScanTest, LoopStartsANewProfileWithinOnePeriod) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  base::WaitGroup wg;
  wg.Add(1);
  std::thread scan(
      [&, ctx = ctx] { SpokeScanLoop(ctx, wg, dir_.Path(), "userspace", std::chrono::seconds(10), h_, ExitParams{}); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  dir_.Complete("late");
  auto written = std::chrono::steady_clock::now();
  while (!profileFor("late") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(profileFor("late"), nullptr);
  EXPECT_LE(std::chrono::steady_clock::now() - written, std::chrono::milliseconds(2500));
  // Another period and more: still one loop, one back-end, one event.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(backends_.Made(), 1u);
  EXPECT_EQ(events_.Count("cluster.up", "late"), 1u);
  cancel();
  EXPECT_TRUE(wg.WaitFor(std::chrono::seconds(10)));
  scan.join();
}

TEST(SpokeTick, Choice) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  EXPECT_EQ(spokeTick(true, seconds(10)), seconds(1));
  EXPECT_EQ(spokeTick(true, seconds(1)), seconds(1));
  EXPECT_EQ(spokeTick(true, milliseconds(500)), milliseconds(500));
  EXPECT_EQ(spokeTick(false, seconds(10)), seconds(10));
}

}  // namespace
}  // namespace drovantis::agent
