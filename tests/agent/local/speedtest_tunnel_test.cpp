/*
 * Checks the agent's side of a speed test between nodes, from the request's JSON options to the
 * finished result map. The early tests feed the helpers hand-built tunnels and a fake datapath,
 * following the order a request takes: options, target address, tunnel and back-end, wire
 * counters. Other tests register profiles in the shared agentProfiles map, which both the arrival
 * rule and the hook consult, and take them out again at scope end. The last three run client and
 * responder together on loopback inside a private network namespace, so they need root and take
 * real seconds.
 */
#include "internal/agent/local/speedtest_tunnel.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "internal/rate/rate.h"
#include "tests/agent/direct/fake_datapath.h"
#include "tests/support/netns/netns.h"

namespace drovantis::agent {
namespace {

using base::Json;
using monitor::testing::FakeDatapath;

// Peers count as reached through the hub unless direct is set: the loopback run's "self" peer
// leaves it out and is reported with path "hub".
dataplane::PeerSpec Peer(std::string name, std::string key, std::vector<std::string> allowed, bool direct = false) {
  dataplane::PeerSpec p;
  p.Name = std::move(name);
  p.PublicKey = std::move(key);
  p.AllowedIPs = std::move(allowed);
  p.Direct = direct;
  return p;
}

// Registered registers a running profile for the life of the object.
class Registered {
 public:
  // The name is copied into cluster_ before p is moved into the map, because the destructor still
  // needs it as the key.
  explicit Registered(SpokeProfilePtr p) : cluster_(p->cluster) {
    std::lock_guard lk(ProfilesMu);
    agentProfiles[cluster_] = std::move(p);
  }
  // Erases by name, not by pointer, so two live objects for the same cluster would remove each
  // other's entry; the tests give each profile its own name.
  ~Registered() {
    std::lock_guard lk(ProfilesMu);
    agentProfiles.erase(cluster_);
  }

 private:
  std::string cluster_;
};

// Sets no datapath and no applied spec; a test that needs either adds it before registering the
// profile.
SpokeProfilePtr Profile(std::string cluster, std::string iface) {
  auto p = std::make_shared<SpokeProfile>();
  p->cluster = std::move(cluster);
  p->iface = std::move(iface);
  return p;
}

// Fractions are cut, not rounded: 2.9 seconds becomes 2 and 900.7 bytes becomes 900. The cut comes
// before the test for a positive value, so 0.9 turns into 0 and the default 5 stays. Rate has no
// such floor, and -5 passes through unchanged.
TEST(SpeedtestOptsFromParams, DefaultsWholePartsAndOddValues) {
  // Upper limit expected for numbers too large for int64_t, such as 1e300, where a plain cast from
  // double would be undefined behaviour.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    Json params;
    // Filled in the order Duration, Size, Direction, Rate, so {5, 1300, "both", 0} is the full set
    // of defaults.
    SpeedtestOpts want;
  } cases[] = {
      {"empty", Json::object(), {5, 1300, "both", 0}},
      {"not an object", Json::array({1, 2}), {5, 1300, "both", 0}},
      {"whole parts", Json{{"duration", 2.9}, {"size", 900.7}, {"rate", 1e6 + 0.5}}, {2, 900, "both", 1000000}},
      {"integers", Json{{"duration", 7}, {"size", uint64_t(64)}, {"rate", int64_t(-5)}}, {7, 64, "both", -5}},
      {"zero and negative keep defaults", Json{{"duration", 0}, {"size", -3.5}}, {5, 1300, "both", 0}},
      {"a fraction below one keeps the default", Json{{"duration", 0.9}, {"size", 0.2}}, {5, 1300, "both", 0}},
      {"beyond the client's bounds is left to it", Json{{"duration", 60}, {"size", 9000}}, {60, 9000, "both", 0}},
      {"direction text", Json{{"direction", "tx"}}, {5, 1300, "tx", 0}},
      {"unknown direction is the client's to refuse", Json{{"direction", "up"}}, {5, 1300, "up", 0}},
      {"empty or non-text direction", Json{{"direction", ""}}, {5, 1300, "both", 0}},
      {"non-text direction", Json{{"direction", 3}}, {5, 1300, "both", 0}},
      {"rate not a number", Json{{"rate", "50M"}}, {5, 1300, "both", 0}},
      {"rate null", Json{{"rate", nullptr}}, {5, 1300, "both", 0}},
      {"numbers that do not fit saturate",
       Json{{"duration", 1e300}, {"size", std::numeric_limits<uint64_t>::max()}, {"rate", -1e300}},
       {kMax, kMax, "both", std::numeric_limits<int64_t>::min()}},
      {"non-numbers for duration and size", Json{{"duration", "5"}, {"size", true}}, {5, 1300, "both", 0}},
  };
  for (const auto& c : cases) {
    SpeedtestOpts got = SpeedtestOptsFromParams(c.params);
    EXPECT_EQ(got.Duration, c.want.Duration) << c.name;
    EXPECT_EQ(got.Size, c.want.Size) << c.name;
    EXPECT_EQ(got.Direction, c.want.Direction) << c.name;
    EXPECT_EQ(got.Rate, c.want.Rate) << c.name;
  }
}

std::vector<IfacePeers> Tunnels() {
  return {IfacePeers{"t1", {Peer("hub", "KH", {"10.1.0.0/24"}), Peer("d1", "K1", {"10.1.0.5/32"}, true)}}};
}

TEST(ResolveNodeAddr, LiteralListThenPeerAndTheMissingText) {
  v1::ListNodesResponse nodes;
  auto* n = nodes.add_nodes();
  n->set_name("listed");
  n->set_wg_addr("10.1.0.9");
  auto* blank = nodes.add_nodes();
  blank->set_name("d1");  // listed without an address: the tunnel's /32
  EXPECT_EQ(*resolveNodeAddr("10.7.7.7", Tunnels(), &nodes), "10.7.7.7");
  EXPECT_EQ(*resolveNodeAddr("listed", Tunnels(), &nodes), "10.1.0.9");
  EXPECT_EQ(*resolveNodeAddr("d1", Tunnels(), &nodes), "10.1.0.5");
  // The node list may be null; peer names still resolve without it.
  EXPECT_EQ(*resolveNodeAddr("d1", Tunnels(), nullptr), "10.1.0.5");
  // "listed" is not a tunnel peer, so without the node list nothing can supply its address.
  auto missing = resolveNodeAddr("listed", Tunnels(), nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "speedtest: узел \"listed\" не найден");
}

// Every refusal comes before any packet is sent.
TEST(DoSpeedtest, RefusesBeforeTheTest) {
  BackendsByIface backends{{"t1", std::make_shared<FakeDatapath>()}};
  struct Case {
    // Serves as the target handed to DoSpeedtest and as the label of a failed check.
    const char* name;
    std::vector<IfacePeers> tunnels;
    BackendsByIface backends;
    const char* want;
  } cases[] = {
      {"ghost", Tunnels(), backends, "speedtest: узел \"ghost\" не найден"},
      {"10.9.9.9", Tunnels(), backends, "speedtest: нет маршрута к 10.9.9.9 в применённом конфиге"},
      {"10.1.0.5",
       {IfacePeers{"", Tunnels()[0].Peers}},
       backends,
       "speedtest: нет маршрута к 10.1.0.5 в применённом конфиге"},
      {"d1", Tunnels(), {}, "speedtest: нет data-plane для t1"},
      {"d1", Tunnels(), {{"t1", nullptr}}, "speedtest: нет data-plane для t1"},
  };
  for (const auto& c : cases) {
    auto r = DoSpeedtest(base::Context::Background(), c.name, SpeedtestOpts{}, c.tunnels, nullptr, c.backends, {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

// wireCounters returns a function, and the trailing () performs the read. An empty result stands
// for "no figure", whether the key is unknown, the datapath is null or the read fails.
TEST(WireCounters, ThePeersBytesOrNothing) {
  auto dp = std::make_shared<FakeDatapath>();
  dp->SetCounters("KH", 100, 200);
  dp->SetCounters("K1", 7, 8);
  auto hub = wireCounters(dp, "KH")();
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->Rx, 100u);
  EXPECT_EQ(hub->Tx, 200u);
  EXPECT_FALSE(wireCounters(dp, "K9")()) << "a key the counters do not hold";
  // Taken before the call with an empty key, so the comparison below shows that this call never
  // touched the datapath.
  const int reads = dp->Reads("counters");
  EXPECT_FALSE(wireCounters(dp, "")()) << "no key is known";
  EXPECT_EQ(dp->Reads("counters"), reads) << "nothing to read for an unknown peer";
  EXPECT_FALSE(wireCounters(nullptr, "KH")());
  // KH was found above, so the empty result that follows comes from the failed read and not from
  // the key.
  dp->Fail("counters");
  EXPECT_FALSE(wireCounters(dp, "KH")());
}

speedtest::Arrival At(const char* ifname, const char* src) {
  speedtest::Arrival a;
  a.IfName = ifname;
  ::inet_pton(AF_INET, src, &a.Src);
  return a;
}

TEST(SpeedtestArrival, OnlyARunningTunnelOrLoopbackFromLoopback) {
  auto withDp = Profile("st-b", "stb7");
  withDp->dp = std::make_shared<FakeDatapath>();  // its device is drovantis0
  Registered a(Profile("st-a", "sta5"));
  Registered b(withDp);
  // A profile with an empty interface name is registered on purpose: comparing names alone would
  // let it match the arrival whose IfName is "".
  Registered unnamed(Profile("st-c", ""));
  struct Case {
    speedtest::Arrival at;
    bool want;
  } cases[] = {
      {At("lo", "127.0.0.1"), true},
      {At("lo", "127.9.9.9"), true},
      {At("lo", "10.1.0.5"), false},  // a host address on loopback proves no tunnel
      {At("eth0", "127.0.0.1"), false},
      {At("sta5", "203.0.113.5"), true},  // the tunnel's allowed IPs vouch, whatever the address
      {At("stb7", "10.1.0.5"), true},
      {At("drovantis0", "10.1.0.5"), true},   // the back-end's own device
      {At("drovantis9", "10.1.0.5"), false},  // a tunnel name of no running profile
      {At("eth0", "192.168.1.20"), false},    // a private LAN source alone is not enough
      {At("", "10.1.0.5"), false},            // the index has no name any more
  };
  for (const auto& c : cases) {
    // INET_ADDRSTRLEN has room for the longest dotted IPv4 text and its terminator; the text is
    // used only in the failure message.
    char ip[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &c.at.Src, ip, sizeof ip);
    EXPECT_EQ(speedtestArrivalAllowed(c.at), c.want) << c.at.IfName << " " << ip;
  }
}

TEST(SpeedtestHook, NeedsARunningProfileWithAnAppliedTunnel) {
  auto bare = Profile("st-bare", "stb1");
  auto empty = Profile("st-empty", "stb2");
  // Present but default-built, unlike the unset lastSpec of "bare"; both must be refused with the
  // same text. It is set before registration, while no other code can reach the profile.
  empty->lastSpec = dataplane::InterfaceSpec{};
  Registered r1(bare);
  Registered r2(empty);
  struct Case {
    const char* cluster;
    const char* want;
  } cases[] = {
      {"st-none", "speedtest: кластер \"st-none\" не подключён"},
      {"st-bare", "speedtest: нет применённого data-plane конфига (кластер \"st-bare\")"},
      {"st-empty", "speedtest: нет применённого data-plane конфига (кластер \"st-empty\")"},
  };
  for (const auto& c : cases) {
    auto r = speedtestHook(c.cluster, "n1", Json::object());
    ASSERT_FALSE(r) << c.cluster;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// LoopbackRun runs a whole test on loopback in a namespace of its own, so
// port 51999 is free: the responder runs with the agent's acceptance rule
// and the echo uses a raw socket.  nft, when given, is loaded first.
base::Result<Json> LoopbackRun(
    const std::shared_ptr<FakeDatapath>& dp, const std::string& nft = "",
    const SpeedtestOpts& opts = {.Duration = 1, .Size = 600, .Direction = "both", .Rate = 20000000},
    const base::ContextPtr& ctx = base::Context::Background()) {
  testsupport::NetNs ns("stlo");
  if (!nft.empty()) {
    auto r = testsupport::RunIn(ns, {"nft", nft});
    if (r.exit_code != 0) return base::Fail(base::Errorf("nft: {}", r.err));
  }
  std::vector<IfacePeers> tunnels{IfacePeers{"lo-tun", {Peer("self", "KS", {"127.0.0.0/8"})}}};
  // Holds a failure until the lambda replaces it, so a body that never ran cannot pass for a
  // result.
  base::Result<Json> r = base::Fail(base::Errorf("not run"));
  auto st = testsupport::RunInNs(ns, [&] {
    speedtest::Server srv(speedtest::Port, speedtestArrivalAllowed);
    // Listening starts before the thread and the client, so the first packets already find an open
    // port.
    if (auto l = srv.Listen(); !l) {
      r = base::Fail(l.error());
      return;
    }
    // The responder has a context of its own, so a deadline on ctx ends the client's test without
    // taking the responder away under it.
    auto [serving, cancel] = base::Context::WithCancel(base::Context::Background());
    std::thread serve([&srv, c = serving] { srv.Run(c); });
    r = DoSpeedtest(ctx, "127.0.0.1", opts, tunnels, nullptr, BackendsByIface{{"lo-tun", dp}}, {});
    // Must come before the join, since Run goes on until its context ends; the join in turn must
    // finish before srv is destroyed.
    cancel();
    serve.join();
  });
  if (!st) return base::Fail(st.error());
  return r;
}

TEST(DoSpeedtest, LoopbackRunAnswersTheFullMap) {
  RequireRoot();
  auto dp = std::make_shared<FakeDatapath>();
  auto r = LoopbackRun(dp);
  ASSERT_TRUE(r) << r.error().Message();
  const Json& m = *r;
  std::set<std::string> keys;
  for (const auto& [k, _] : m.items()) keys.insert(k);
  // Compares the whole key set, so an extra key fails the test just as a missing one does.
  EXPECT_EQ(keys,
            (std::set<std::string>{"target", "addr", "iface", "via", "path", "kind", "direction", "size", "duration_s",
                                   "capacity_bps", "rtt_before_ms", "rtt_after_ms", "error", "tx", "rx"}));
  EXPECT_EQ(m["target"], "127.0.0.1");
  EXPECT_EQ(m["addr"], "127.0.0.1");
  EXPECT_EQ(m["iface"], "lo-tun");
  EXPECT_EQ(m["via"], "self");
  EXPECT_EQ(m["path"], "hub");
  EXPECT_EQ(m["kind"], "kernel");
  EXPECT_EQ(m["direction"], "both");
  EXPECT_EQ(m["size"], 600);
  EXPECT_DOUBLE_EQ(m["duration_s"].get<double>(), 1.0);
  EXPECT_GT(m["rtt_before_ms"].get<double>(), 0);
  EXPECT_GT(m["rtt_after_ms"].get<double>(), 0);
  // The default options ask for 20000000 bit/s, which is 20 Mbit/s, with 2 either way allowed for
  // timing.
  EXPECT_NEAR(m["tx"]["mbps"].get<double>(), 20, 2);
  EXPECT_NEAR(m["rx"]["mbps"].get<double>(), 20, 2);
  EXPECT_EQ(m["tx"]["wire_mbps"], 0.0) << "the fake's counters do not move";
  EXPECT_GE(dp->Reads("counters"), 2) << "the wire counters are read around the phases";
  // A test held to a rate measured that rate: the path's capacity stays
  // what the last unlimited test found.
  EXPECT_GT(m["capacity_bps"].get<double>(), 0);
  EXPECT_DOUBLE_EQ(rate::Snapshot("lo-tun")["KS"].CapacityBps, 0);

  // Rate 0 lifts the limit, so this run's capacity is stored under the tunnel and peer key, where
  // it outlives the run.
  auto free = LoopbackRun(dp, "", {.Duration = 1, .Size = 600, .Direction = "both", .Rate = 0});
  ASSERT_TRUE(free) << free.error().Message();
  const double capacity = (*free)["capacity_bps"].get<double>();
  EXPECT_GT(capacity, 0);
  EXPECT_DOUBLE_EQ(rate::Snapshot("lo-tun")["KS"].CapacityBps, capacity);
  // One more limited run, to show that it leaves the stored capacity alone.
  ASSERT_TRUE(LoopbackRun(dp));
  EXPECT_DOUBLE_EQ(rate::Snapshot("lo-tun")["KS"].CapacityBps, capacity);
}

TEST(DoSpeedtest, UnansweredEchoesCostOnlyTheRoundTrip) {
  RequireRoot();
  // The rule drops only ICMP echo requests, so the test's own traffic still flows; a round trip
  // with no answer is reported as 0.
  auto r = LoopbackRun(std::make_shared<FakeDatapath>(),
                       "add table inet st; add chain inet st in { type filter hook input priority 0; }; "
                       "add rule inet st in icmp type echo-request drop");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["rtt_before_ms"], 0.0);
  EXPECT_EQ((*r)["rtt_after_ms"], 0.0);
  ASSERT_TRUE(r->contains("tx") && r->contains("rx"));
  EXPECT_GT((*r)["tx"]["packets"].get<uint64_t>(), 0u);
  EXPECT_GT((*r)["capacity_bps"].get<double>(), 0);
}

// The test with its echoes keeps to the caller's deadline whatever the
// rate: a 15-second phase at 1 bit/s ends with the deadline, leaving the
// second echo out.
TEST(DoSpeedtest, EndsWithinTheDeadlineWhateverTheRate) {
  RequireRoot();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  auto start = std::chrono::steady_clock::now();
  // At 1 bit/s a 600-byte payload is worth 4800 seconds, so a sender that slept out its pacing
  // would run far past the 5-second deadline.
  auto r = LoopbackRun(std::make_shared<FakeDatapath>(), "",
                       SpeedtestOpts{.Duration = 15, .Size = 600, .Direction = "both", .Rate = 1}, ctx);
  auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");
  // Leaves one second beyond the deadline for setting up the namespace and stopping the responder.
  EXPECT_LT(took, std::chrono::seconds(6));
}

}  // namespace
}  // namespace drovantis::agent
