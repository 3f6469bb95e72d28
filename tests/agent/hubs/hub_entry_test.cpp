// Hub entry points and hub blocks: parsing endpoints, the entry-point list
// of the master hub, switching entry points, the block time and its
// configuration, the reaction to a new uplink and the own candidates.
#include "internal/agent/hubs/hub_entry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "internal/agent/hubs/reach_report.h"
#include "tests/agent/hubs/hub_select_fake.h"
#include "tests/support/netns/netns.h"

namespace drovantis::agent {
namespace {

using testing::CountingDatapath;
using testing::hubEp;
using testing::HubWorld;

// Checks how hub entry points are parsed, listed, switched and blocked, and which addresses a
// spoke offers as its own. Plain tables cover the parsing and listing; the fixture tests set
// profile fields directly, call one function and read the fields back. A scripted world supplies
// the clock and most probe answers, so expiry can be checked to the second without waiting. Only
// the namespace test at the end sleeps, since it works on real interfaces. In the table below,
// input that does not parse yields an empty host and port 0 together.
TEST(HubEntry, SplitHostPort) {
  struct Case {
    std::string in, host;
    int64_t port;
  };
  const std::vector<Case> cases = {
      {"192.0.2.1:51820", "192.0.2.1", 51820},
      {"hub.example:443", "hub.example", 443},
      {"[2001:db8::1]:51820", "2001:db8::1", 51820},
      {"host:+7", "host", 7},
      {"host:-5", "host", -5},  // callers also ask for a positive port
      {"host:0", "host", 0},
      {"", "", 0},
      {"host", "", 0},
      {"host:", "", 0},
      {":51820", "", 0},
      {"host:x", "", 0},
      {"host:5x", "", 0},
      {"host:+-5", "", 0},
      {"2001:db8::1:51820", "", 0},
      {"[2001:db8::1]51820", "", 0},
      {"[2001:db8::1", "", 0},
      {"a[b:1", "", 0},
  };
  for (const auto& c : cases) {
    auto [host, port] = splitHostPort(c.in);
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

v1::Endpoint ep(std::string addr, uint32_t port, std::string transport) {
  v1::Endpoint e;
  e.set_address(std::move(addr));
  e.set_port(port);
  e.set_transport(std::move(transport));
  return e;
}

TEST(HubEntry, EntryPointsOfTheMasterHub) {
  struct Case {
    std::string name;
    std::string dataplane;
    std::vector<v1::Endpoint> eps;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"default port, IPv6 in brackets, other transports skipped",
       "192.0.2.1:51820",
       {ep("192.0.2.1", 0, ""), ep("2001:db8::7", 4500, "amneziawg-v1"), ep("198.51.100.1", 1, "wireguard-tcp")},
       {"192.0.2.1:51820", "[2001:db8::7]:4500"}},
      {"empty address and no port without a default",
       "hub-without-port",
       {ep("", 51820, ""), ep("198.51.100.2", 0, ""), ep("198.51.100.3", 51821, "")},
       {"198.51.100.3:51821"}},
      {"nothing", "", {}, {}},
  };
  for (const auto& c : cases) {
    v1::HubEndpoint he;
    he.set_dataplane_ep(c.dataplane);
    // add_endpoints returns a slot owned by the message, and the assignment copies the case's
    // endpoint into it.
    for (const auto& e : c.eps) *he.add_endpoints() = e;
    EXPECT_EQ(hubEndpointList(&he), c.want) << c.name;
  }
  EXPECT_TRUE(hubEndpointList(nullptr).empty());
}

class HubEntryProfile : public ::testing::Test {
 protected:
  void SetUp() override { testing::hubProfile(p_, dp_, supParams{}); }

  HubWorld world_;
  // Shared with the profile, so the test can still count the rekeys made through it.
  std::shared_ptr<CountingDatapath> dp_ = std::make_shared<CountingDatapath>();
  SpokeProfile p_;
  base::ContextPtr ctx_ = base::Context::Background();
};

TEST_F(HubEntryProfile, NextEntryPoint) {
  const std::string a = hubEp('A'), b = "198.51.100.2:51820", c = "198.51.100.3:51820";
  // One entry point never switches, whatever answers.
  p_.hubEndpoints = {a};
  // All three answer, so the refusal below comes from the list having a single entry.
  world_.udpAlive({a, b, c});
  EXPECT_FALSE(tryNextHubEndpoint(p_, "A"));

  // A current, B left 30 s ago, C answers.
  p_.hubEndpoints = {a, b, c};
  // A dead mark lasts 60 s, so one set 30 s ago has 30 s left and B is passed over although it
  // would answer.
  markHubEpDead(p_, b, world_.now() - 30);
  // Set beforehand so that the switch has something to reset: a new entry point starts with no
  // dead runs and with the hub's own dead mark lifted.
  p_.hubDeadRuns = 2;
  markHubDead(p_, "A", world_.now());
  EXPECT_TRUE(tryNextHubEndpoint(p_, "A"));
  EXPECT_EQ(p_.hubEndpointOverride, c);
  // The entry point being left is marked dead for 60 s, and the end is exclusive: still dead at
  // 59, free at 60.
  EXPECT_TRUE(hubEpIsDead(p_, a, world_.now() + 59));
  EXPECT_FALSE(hubEpIsDead(p_, a, world_.now() + 60));
  EXPECT_EQ(p_.hubEpSwitchAt, world_.now() + 8);
  EXPECT_EQ(p_.hubDeadRuns, 0);
  EXPECT_FALSE(hubIsDead(p_, "A", world_.now()));
  EXPECT_EQ(world_.udpProbes(), (std::vector<std::string>{"198.51.100.3:51820"})) << "B is skipped unprobed";

  // Nothing answers: no switch and no new marks.
  p_.hubEpDeadUntil.clear();
  p_.hubEndpointOverride.clear();
  world_.udpAlive({});
  EXPECT_FALSE(tryNextHubEndpoint(p_, "A"));
  EXPECT_TRUE(p_.hubEpDeadUntil.empty());
  EXPECT_TRUE(p_.hubEndpointOverride.empty());
}

TEST_F(HubEntryProfile, CurrentEntryPointIsTheSubnetCarrier) {
  EXPECT_EQ(currentHubEndpoint(p_), hubEp('A'));
  // No applied peer carries this subnet, so there is no current entry point, although the master
  // hub and the last endpoint are still set.
  p_.subnet = "10.99.0.0/24";
  EXPECT_EQ(currentHubEndpoint(p_), "");
}

TEST_F(HubEntryProfile, BlockTimeFromTheConfiguration) {
  struct Case {
    const char* value;  // null: unset
    int64_t ttl;
  };
  // Only a whole non-negative number is accepted; a sign that makes it negative, a unit or a
  // leading space falls back to 600. Zero is valid and turns blocking off.
  const std::vector<Case> cases = {
      {nullptr, 600}, {"120", 120}, {"0", 0}, {"-5", 600}, {"x", 600}, {"10s", 600}, {" 30", 600},
  };
  for (const auto& c : cases) {
    if (c.value) {
      // The variable is read again on each call, so a change takes effect within the running
      // process.
      setenv("DROVANTIS_HUB_BLOCK_TTL_S", c.value, 1);
    } else {
      unsetenv("DROVANTIS_HUB_BLOCK_TTL_S");
    }
    EXPECT_EQ(hubBlockedTTLS(), c.ttl) << (c.value ? c.value : "unset");
    p_.hubBlockedUntil.clear();
    markHubBlocked(p_, "B", world_.now());
    EXPECT_EQ(hubIsBlocked(p_, "B", world_.now()), c.ttl > 0) << (c.value ? c.value : "unset");
    if (c.ttl > 0) {
      // The end of a block is exclusive: with 120 the hub is blocked at 119 s and free at 120 s.
      EXPECT_TRUE(hubIsBlocked(p_, "B", world_.now() + c.ttl - 1));
      EXPECT_FALSE(hubIsBlocked(p_, "B", world_.now() + c.ttl));
    }
  }
  unsetenv("DROVANTIS_HUB_BLOCK_TTL_S");
  // The default of 600 applies here, so the missing entry is due to the empty name and not to a
  // zero block time.
  markHubBlocked(p_, "", world_.now());
  EXPECT_FALSE(p_.hubBlockedUntil.contains(""));
  clearHubBlocked(p_, "B");
  EXPECT_FALSE(hubIsBlocked(p_, "B", world_.now()));
}

TEST_F(HubEntryProfile, FirstReachableSkipsAndBlocksWithoutRenewing) {
  unsetenv("DROVANTIS_HUB_BLOCK_TTL_S");
  p_.knownHubs.push_back(testing::knownHub('D', "observer"));
  p_.knownHubs.push_back(testing::knownHub('E'));
  p_.hubBlockedUntil["B"] = world_.now() + 7;
  // B and D would answer if asked, so passing them over is due to the block and the role, not to
  // silence.
  world_.reachable({"B", "D", "E"});
  EXPECT_EQ(hubFirstReachable(p_, ctx_), "E") << "A is the primary, B blocked, C silent, D an observer";
  // B keeps its 7 s: a skipped hub is not blocked anew, or repeated passes could keep it out for
  // good. C was tried and failed, so it gets the full 600 s.
  EXPECT_EQ(p_.hubBlockedUntil["B"], world_.now() + 7);
  EXPECT_EQ(p_.hubBlockedUntil["C"], world_.now() + 600);
  EXPECT_FALSE(p_.hubBlockedUntil.contains("A"));
}

TEST_F(HubEntryProfile, NewUplinkResetsWhatTheOldOneTaught) {
  p_.dir.clear();
  // Each field gets a value other than its reset value, so that the checks after the change prove
  // something.
  p_.hubSamples = {1, 2};
  p_.hubBaseline = 3;
  p_.hubBadRuns = 1;
  p_.hubDeadRuns = 2;
  p_.hubEndpointOverride = "198.51.100.2:51820";
  // A result cached on the old uplink must be gone after the change.
  testing::LoopbackListener l;
  auto target = hubTarget("B", l.ep(), reach::KindTCP);
  ASSERT_TRUE(target);
  auto prober = proberOf(p_);
  ASSERT_TRUE(prober->Probe(ctx_, *target).Alive);
  l.close();
  // The listener is closed by now, so this success can only come from the cache and proves there
  // is an entry to drop.
  ASSERT_TRUE(prober->Probe(ctx_, *target).Alive) << "served from the cache";
  const uint64_t epoch = p_.netEpoch;
  networkChanged(p_, "eth0|192.0.2.10", "wlan0|198.51.100.10");
  EXPECT_TRUE(p_.hubSamples.empty());
  EXPECT_EQ(p_.hubBaseline, 0);
  EXPECT_EQ(p_.hubBadRuns, 0);
  EXPECT_EQ(p_.hubDeadRuns, 0);
  EXPECT_TRUE(p_.hubEndpointOverride.empty());
  EXPECT_EQ(dp_->Rekeys(), 1);
  EXPECT_EQ(p_.exitHoldUntil, world_.now() + 600);
  EXPECT_GT(p_.netEpoch, epoch);
  // This is the same prober object as before the change, so its cached result must have been
  // invalidated; fetching a new prober would not show that.
  EXPECT_FALSE(prober->Probe(ctx_, *target).Alive) << "probed afresh";
}

TEST(HubEntry, OwnCandidates) {
  using testing::kSubnet;
  const std::vector<hostIface> ifaces = {
      {"lo", true, false, {"127.0.0.1", "::1"}},
      {"eth0", false, false, {"192.168.1.10", "fe80::1", "::ffff:192.168.1.11"}},
      {"docker0", false, false, {"172.17.0.1"}},
      {"veth12", false, false, {"172.18.0.1"}},
      {"br-1", false, false, {"172.19.0.1"}},
      {"tap0", false, false, {"172.20.0.1"}},
      {"lo2", false, false, {"172.21.0.1"}},
      {"wg-ptp", false, true, {"10.9.0.1"}},
      {"wlan0", false, false, {"10.0.0.5", "10.0.0.5"}},
  };
  EXPECT_EQ(candidatesFrom(ifaces, 20002, "192.0.2.1:51820"),
            (std::vector<std::string>{"192.168.1.10:20002", "192.168.1.11:20002", "10.0.0.5:20002", "10.0.0.5:20002",
                                      "192.0.2.1:20002"}));
  // Port 0 yields bare addresses without a colon, and an empty hub endpoint adds nothing.
  EXPECT_EQ(candidatesFrom(ifaces, 0, ""),
            (std::vector<std::string>{"192.168.1.10", "192.168.1.11", "10.0.0.5", "10.0.0.5"}));
  EXPECT_EQ(candidatesFrom({}, 7, ":51820"), std::vector<std::string>{});

  SpokeProfile p;
  p.wgAddr = "10.77.0.9/24";
  p.iface = "drovantis1";
  p.lastHubEndpoint = "192.0.2.1:51820";
  auto c = localCandidates(p);
  // back() on an empty vector is undefined, so the test must stop here if there are no candidates.
  ASSERT_FALSE(c.empty());
  // The 9 matches the last octet of wgAddr and the 1 the number in iface, which keeps the ports of
  // several tunnels on one host apart.
  EXPECT_EQ(c.back(), "192.0.2.1:20265") << "20000 + 256 * 1 + 9";
  // A port set explicitly replaces the derived one.
  p.p2pPort = 40000;
  EXPECT_EQ(localCandidates(p).back(), "192.0.2.1:40000");
  for (const auto& cand : c) EXPECT_FALSE(cand.starts_with("127.")) << cand;
}

// The passes of all profiles share one listing of the interfaces, kept
// for a second and only for the namespace it was made in.
TEST(HubEntry, RecentIfacesArePerNamespace) {
  RequireRoot();
  testsupport::NetNs a("rha"), b("rhb");
  auto addLink = [](const testsupport::NetNs& ns, const std::string& name) {
    return testsupport::RunIn(ns, {"ip", "link", "add", name, "type", "veth", "peer", "name", name + "p"}).exit_code;
  };
  auto has = [](const testsupport::NetNs& ns, const std::string& name) {
    bool found = false;
    // Checks that the callback ran; otherwise a namespace that could not be entered would look
    // like a missing interface.
    EXPECT_TRUE(testsupport::RunInNs(ns, [&] {
      for (const auto& i : recentHostIfaces()) found = found || i.name == name;
    }));
    return found;
  };
  ASSERT_EQ(addLink(b, "rh0"), 0);
  // This call makes a listing for a, and the next one follows within its lifetime, so a cache that
  // ignored the namespace would hide rh0 from b. The third call checks the opposite direction.
  EXPECT_FALSE(has(a, "rh0"));
  EXPECT_TRUE(has(b, "rh0")) << "another namespace is listed anew";
  EXPECT_FALSE(has(a, "rh0"));
  ASSERT_EQ(addLink(a, "rh1"), 0);
  // 1100 ms is just past the one-second lifetime, so the listing made before rh1 existed can no
  // longer be used.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_TRUE(has(a, "rh1")) << "a listing older than a second is made again";
}

}  // namespace
}  // namespace drovantis::agent
