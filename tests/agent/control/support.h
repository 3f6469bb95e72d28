// Fake hubs of one cluster and a spoke profile pointed at them, for the
// control-connection tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/control/control.h"
#include "tests/agent/local/support.h"
#include "tests/support/fakehub/fakehub.h"

namespace drovantis::agent::testing {

// A moved clock for the 30-second rules; restores the wall clock.
class ManualClock {
 public:
  // The installed hook holds its own reference to the counter, so a copy of the hook that outlives
  // this object still reads valid memory.
  explicit ManualClock(int64_t start = 1'700'000'000) : now_(std::make_shared<std::atomic<int64_t>>(start)) {
    auto n = now_;
    setControlClockForTest([n] { return n->load(); });
  }
  ~ManualClock() { setControlClockForTest(nullptr); }
  int64_t Now() const { return now_->load(); }
  void Advance(int64_t s) { *now_ += s; }

 private:
  std::shared_ptr<std::atomic<int64_t>> now_;
};

// Owns the cluster, its hubs and one profile. Hubs sit behind unique_ptr, so a reference returned
// by Start stays valid when later hubs make the vector grow.
class HubSet {
 public:
  // The profile is assembled by hand with a freshly generated identity instead of being enrolled
  // through a join.
  explicit HubSet(const std::string& cluster = "alpha") : cluster_(std::make_shared<testsupport::FakeCluster>(cluster)) {
    log_ = testing::CaptureLogs("debug");
    std::filesystem::create_directories(data_.Cluster(cluster));
    p_.cluster = cluster;
    p_.dir = data_.Cluster(cluster);
    p_.dataDir = data_.Path();
    p_.nodeName = "node-1";
    auto id = pki::Generate("node");
    EXPECT_TRUE(id);
    p_.id = *id;
  }
  // The failover view is set through a free function and is not a member, so it is emptied here to
  // keep it from reaching the next test.
  ~HubSet() { setFailoverHubView({}); }

  // Start adds a hub of the cluster, answering FetchConfig with an empty
  // configuration.
  testsupport::FakeHub& Start(const std::string& name, const std::string& role = "hub") {
    testsupport::FakeHub::Options o;
    o.cluster = cluster_;
    o.name = name;
    o.role = role;
    auto h = testsupport::FakeHub::Start(o);
    EXPECT_TRUE(h) << h.error().Message();
    (*h)->Answer("FetchConfig", testsupport::Reply{});
    hubs_.push_back(std::move(*h));
    return *hubs_.back();
  }
  testsupport::FakeHub& Hub(size_t i) { return *hubs_.at(i); }
  // The role comes from the argument and not from the role given to Start, so a test using another
  // role has to pass it in both places.
  KnownHub Known(size_t i, const std::string& role = "hub") {
    return KnownHub{Hub(i).Name(), role, Hub(i).Addr(), "", Hub(i).Pin(), true};
  }

  SpokeProfile& P() { return p_; }
  LogCapture& Log() { return *log_; }
  // A missing file reads as an empty string, so a test cannot tell it from an empty one.
  std::string ServerPin() {
    auto r = base::ReadFile(p_.dir + "/server.pin");
    return r ? *r : std::string();
  }

 private:
  DataDir data_;
  std::shared_ptr<LogCapture> log_;
  std::shared_ptr<testsupport::FakeCluster> cluster_;
  std::vector<std::unique_ptr<testsupport::FakeHub>> hubs_;
  SpokeProfile p_;
};

}  // namespace drovantis::agent::testing
