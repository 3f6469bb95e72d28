// The reachability of hubs over loopback: the check behind the hub blocks
// and the reach report of reach_info, its rows and the choice of profile.
#include <gtest/gtest.h>

#include "internal/agent/hubs/hub_entry.h"
#include "internal/agent/hubs/reach_report.h"
#include "tests/agent/hubs/hub_select_fake.h"

namespace drovantis::agent {
namespace {

using testing::HubWorld;
using testing::LoopbackListener;
using testing::UdpSink;

// closedTcp / closedUdp: a loopback port that was just free.
std::string closedTcp() {
  // The returned string is built before l is destroyed, so the caller gets an address whose
  // listener is already closed and where a connect is refused.
  LoopbackListener l;
  return l.ep();
}
std::string closedUdp() {
  // Once the socket is gone the kernel answers datagrams to this port with an ICMP error, which is
  // what sets it apart from a silent open one.
  UdpSink s;
  return s.ep();
}

class Reach : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::hubProfile(p_, std::make_shared<testing::CountingDatapath>(), supParams{});
    // A silent UDP socket never replies, so a short timeout bounds the wait for it.
    proberOf(p_)->Timeout = std::chrono::milliseconds(300);
  }

  // Declared first so that the scripted environment is in place before the profile exists and is
  // removed only after the profile is gone.
  HubWorld world_;
  SpokeProfile p_;
  base::ContextPtr ctx_ = base::Context::Background();
  LoopbackListener tcp_;
  UdpSink udp_;
};

TEST_F(Reach, HubReachableWhenEitherEndpointAnswers) {
  struct Case {
    std::string name, control, dataplane;
    bool reachable;
  };
  // One answering endpoint is enough, and UDP counts as answering when nothing refuses the
  // datagram. In the last case neither address can be probed, and that is not held against the
  // hub.
  const std::vector<Case> cases = {
      {"control accepts", tcp_.ep(), closedUdp(), true},
      {"data plane does not refuse", closedTcp(), udp_.ep(), true},
      {"both silent", closedTcp(), closedUdp(), false},
      {"no usable endpoint", "", "no-port-here", true},
  };
  for (const auto& c : cases) {
    KnownHub h{"H-" + c.name, "hub", c.control, c.dataplane, "", true};
    EXPECT_EQ(hubProbeReachable(p_, ctx_, h), c.reachable) << c.name;
  }
}

TEST_F(Reach, ReportRowsForHubsAndObservers) {
  // Four hubs give three rows: the relay is left out although both its endpoints answer, while the
  // disabled D keeps its row.
  p_.knownHubs = {
      KnownHub{"A", "hub", tcp_.ep(), udp_.ep(), "", true},
      KnownHub{"B", "observer", closedTcp(), closedUdp(), "", true},
      KnownHub{"R", "relay", tcp_.ep(), udp_.ep(), "", true},
      KnownHub{"D", "hub", "", "", "", false},
  };
  // Block times are absolute seconds: B stays blocked for 10 more, and D's block ended one second
  // ago.
  p_.hubBlockedUntil["B"] = world_.now() + 10;
  p_.hubBlockedUntil["D"] = world_.now() - 1;
  world_.rtt('A', {4.5});
  // B would answer a ping with 7, so the 0 in its row shows that it was not asked.
  world_.rtt('B', {7});
  // The hub view has to be published again after each change to the hub fields and before the next
  // report.
  publishHubView(p_);

  auto rows = ReachReport(p_, ctx_);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Name, "A");
  EXPECT_TRUE(rows[0].TCP);
  EXPECT_TRUE(rows[0].UDP);
  EXPECT_TRUE(rows[0].Active);
  EXPECT_FALSE(rows[0].Blocked);
  EXPECT_DOUBLE_EQ(rows[0].TunnelRTTMs, 4.5);
  EXPECT_EQ(rows[1].Name, "B");
  EXPECT_EQ(rows[1].Role, "observer");
  EXPECT_FALSE(rows[1].TCP);
  EXPECT_FALSE(rows[1].UDP);
  EXPECT_TRUE(rows[1].Blocked);
  EXPECT_FALSE(rows[1].Active);
  EXPECT_EQ(rows[1].TunnelRTTMs, 0) << "only the primary is measured";
  EXPECT_EQ(rows[2].Name, "D");
  EXPECT_FALSE(rows[2].Enabled);
  EXPECT_FALSE(rows[2].Blocked) << "an expired block";
  EXPECT_FALSE(rows[2].TCP);
  EXPECT_EQ(world_.pings(), (std::vector<std::string>{testing::hubAddr('A')}));

  // An observer that is the primary is measured; the probes come from the
  // cache now, so a closed listener still reads as it did.
  tcp_.close();
  p_.hubActive = "B";
  publishHubView(p_);
  rows = ReachReport(p_, ctx_);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0].TCP);
  // The script still holds 4.5 for A, so the 0 comes from A no longer being the primary.
  EXPECT_EQ(rows[0].TunnelRTTMs, 0);
  EXPECT_TRUE(rows[1].Active);
  EXPECT_DOUBLE_EQ(rows[1].TunnelRTTMs, 7);
}

TEST_F(Reach, ReportForAClusterByNameOrTheFirstOne) {
  auto make = [](const std::string& cluster, const std::string& hub) {
    auto p = std::make_shared<SpokeProfile>();
    p->cluster = cluster;
    p->knownHubs = {KnownHub{hub, "hub", "", "", "", true}};
    publishHubView(*p);
    return p;
  };
  {
    base::MutexLock lk(ProfilesMu);
    // Inserted out of order on purpose: the empty name must pick alpha, the first by name and not
    // the first added.
    agentProfiles["zeta"] = make("zeta", "hub-z");
    agentProfiles["alpha"] = make("alpha", "hub-a");
    agentProfiles["mid"] = make("mid", "hub-m");
  }
  auto first = ReachReportFor(ctx_, "");
  auto named = ReachReportFor(ctx_, "zeta");
  auto missing = ReachReportFor(ctx_, "nope");
  {
    // The entries leave the global map before the first assertion, because a failing ASSERT
    // returns at once and would leave them to later tests.
    base::MutexLock lk(ProfilesMu);
    agentProfiles.erase("zeta");
    agentProfiles.erase("alpha");
    agentProfiles.erase("mid");
  }
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->at(0).Name, "hub-a");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->at(0).Name, "hub-z");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "reach: кластер \"nope\" не найден");
  // An empty name is an error only when no profile is registered at all, so this part depends on
  // the map being empty.
  if (SpokeClusterNames().empty()) {
    auto none = ReachReportFor(ctx_, "");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), "reach: кластер \"\" не найден");
  }
}

}  // namespace
}  // namespace drovantis::agent
