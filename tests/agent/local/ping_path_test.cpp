/*
 * Checks how a ping finds its way: a target name becomes an address, the address picks a tunnel
 * and peer by longest prefix, and a liveness check then decides between a direct and a relayed
 * path. Those steps run on hand-built peer tables with no network. The echo itself runs over
 * loopback and is skipped without root. Separate cases pin how the requested count and wait are
 * cut to fit the request limit.
 */
#include "internal/agent/local/ping_path.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/agent/direct/fake_datapath.h"

namespace drovantis::agent {
namespace {

dataplane::PeerSpec Peer(std::string name, std::string key, std::vector<std::string> allowed, bool direct = false) {
  dataplane::PeerSpec p;
  p.Name = std::move(name);
  p.PublicKey = std::move(key);
  p.AllowedIPs = std::move(allowed);
  p.Direct = direct;
  return p;
}

// Two tunnels: a hub carrying the subnet with direct peers beside it, and
// a second cluster's hub.  d2 has two keys, one of which has no live path.
std::vector<IfacePeers> Tunnels() {
  // The hub's /24 also covers the 10.1.0.x addresses of the direct peers, so their /32 entries win
  // by length and not by position. The twins share one prefix outside the hub's range, which
  // leaves list order as the tie-break. d3 has an empty key.
  return {IfacePeers{"t1",
                     {Peer("hub", "KH", {"10.1.0.0/24"}), Peer("d1", "K1", {"10.1.0.5/32"}, true),
                      Peer("d2", "K2a", {"10.1.0.6/32"}, true), Peer("d2", "K2b", {"10.1.0.99/32"}, true),
                      Peer("twin-a", "KA", {"10.1.1.0/24"}), Peer("twin-b", "KB", {"10.1.1.0/24"}),
                      Peer("d3", "", {"10.1.0.7/32"}, true)}},
          IfacePeers{"t2", {Peer("h2", "KH2", {"10.2.0.0/16"})}}};
}

TEST(SelectPingPath, LongestPrefixThenTheDirectCheck) {
  DirectAliveFunc check = [](const std::string& pub) { return pub != "K2b"; };
  struct Case {
    const char* addr;
    bool withCheck;
    PingPath want;
  } cases[] = {
      {"10.1.0.5", true, {"t1", "d1", true, true}},
      {"10.1.0.5", false, {"t1", "d1", true, true}},
      // Any key of the peer's name without a live direct path makes it relayed.
      {"10.1.0.6", true, {"t1", "d2", false, true}},
      {"10.1.0.6", false, {"t1", "d2", true, true}},
      // A keyless peer is not put to the check.
      {"10.1.0.7", true, {"t1", "d3", true, true}},
      {"10.1.0.8", true, {"t1", "hub", false, true}},
      {"10.1.1.4", true, {"t1", "twin-a", false, true}},  // equal prefixes: the first peer
      {"10.2.3.4", true, {"t2", "h2", false, true}},
      {"10.9.9.9", true, {"t1", "", false, false}},  // nothing routes it: the first tunnel
      {"not-an-ip", true, {"t1", "", false, false}},
  };
  for (const auto& c : cases) {
    PingPath got = selectPingPath(Tunnels(), c.addr, c.withCheck ? check : DirectAliveFunc{});
    EXPECT_EQ(got.iface, c.want.iface) << c.addr;
    EXPECT_EQ(got.via, c.want.via) << c.addr;
    EXPECT_EQ(got.direct, c.want.direct) << c.addr << " check=" << c.withCheck;
    EXPECT_EQ(got.found, c.want.found) << c.addr;
  }
  // With no tunnels there is no first one to fall back on, so even the interface stays empty.
  PingPath none = selectPingPath({}, "10.1.0.5", check);
  EXPECT_EQ(none.iface, "");
  EXPECT_FALSE(none.found);
}

TEST(PingTargetAddr, LiteralThenHubListThenPeerSlash32) {
  v1::ListNodesResponse nodes;
  auto add = [&](const char* name, const char* addr) {
    auto* n = nodes.add_nodes();
    n->set_name(name);
    n->set_wg_addr(addr);
  };
  add("d1", "10.1.0.55");  // the hub's word wins over the tunnel's
  add("d2", "");           // listed without an address
  add("D3", "10.1.0.77");  // names match exactly
  std::vector<IfacePeers> tunnels = Tunnels();
  // Unparsable and wider entries are passed over until a /32 turns up, here the third one, giving
  // 10.1.0.40.
  tunnels[0].Peers.push_back(Peer("odd", "KO", {"garbage", "10.1.0.0/24", "10.1.0.40/32"}));
  struct Case {
    const char* name;
    bool withList;
    const char* want;
  } cases[] = {
      {"10.200.0.1", true, "10.200.0.1"},
      {"d1", true, "10.1.0.55"},
      {"d1", false, "10.1.0.5"},
      {"d2", true, "10.1.0.6"},
      {"d3", true, "10.1.0.7"},
      {"odd", false, "10.1.0.40"},
      {"hub", false, ""},  // a hub peer without a /32
      {"ghost", true, ""},
  };
  for (const auto& c : cases) {
    // A null list stands for having no node list from the hub; names are then resolved from the
    // tunnel peers alone.
    EXPECT_EQ(pingTargetAddr(c.name, tunnels, c.withList ? &nodes : nullptr), c.want) << c.name;
  }
}

// Offers the liveness capability whatever back-end name it is given, so the cases below differ by
// name and not by what the datapath can do.
class NamedDatapath : public monitor::testing::FakeDatapath, public dataplane::DirectPathChecker {
 public:
  explicit NamedDatapath(std::string name) : name_(std::move(name)) {}
  std::string Name() override { return name_; }
  bool PeerDirectAlive(const std::string& key) override { return key == "live"; }

 private:
  std::string name_;
};

TEST(DirectAliveCheck, ChosenByTheBackEnd) {
  auto profile = [](std::string kind) {
    auto p = std::make_shared<SpokeProfile>();
    p->dp = std::make_shared<NamedDatapath>(std::move(kind));
    return p;
  };
  // The kernel back-end trusts a peer unless supervision relays it.
  auto kernel = profile("kernel");
  // Indexing creates the supervision entries. "unsupervised" gets none, and a key without an entry
  // must pass the check.
  kernel->directSup["relayed"].direct = false;
  kernel->directSup["kept"].direct = true;
  auto check = directAliveCheck(kernel);
  ASSERT_TRUE(check);
  EXPECT_FALSE(check("relayed"));
  EXPECT_TRUE(check("kept"));
  EXPECT_TRUE(check("unsupervised"));

  // The userspace one asks its session.
  auto userspace = directAliveCheck(profile("userspace"));
  ASSERT_TRUE(userspace);
  EXPECT_TRUE(userspace("live"));
  EXPECT_FALSE(userspace("relayed"));

  // Another back-end name, a profile without a datapath and a null profile each yield an empty
  // function, which path selection accepts as "no check".
  EXPECT_FALSE(directAliveCheck(profile("amneziawg")));
  EXPECT_FALSE(directAliveCheck(std::make_shared<SpokeProfile>()));
  EXPECT_FALSE(directAliveCheck(nullptr));
}

// The echo runs for real on loopback, which needs a raw socket.
TEST(DoPing, RunsTheEchoAndNamesThePath) {
  if (geteuid() != 0) GTEST_SKIP() << "raw ICMP needs root";
  std::vector<IfacePeers> tunnels{IfacePeers{"lo-tun", {Peer("self", "KS", {"127.0.0.0/8"})}}};
  // Zero count and zero wait ask for the defaults, four echoes with a wait of 1.
  auto r = doPing("127.0.0.1", 0, 0, tunnels, nullptr, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["target"], "127.0.0.1");
  EXPECT_EQ((*r)["addr"], "127.0.0.1");
  EXPECT_EQ((*r)["iface"], "lo-tun");
  EXPECT_EQ((*r)["via"], "self");
  // The path reads "hub" because the matching peer is not marked direct, whatever its name.
  EXPECT_EQ((*r)["path"], "hub");
  EXPECT_EQ((*r)["sent"], 4) << "count 0 sends four";
  EXPECT_EQ((*r)["received"], 4);
  EXPECT_EQ((*r)["loss_pct"], 0);
  EXPECT_GE((*r)["rtt_max"].get<double>(), (*r)["rtt_min"].get<double>());
  EXPECT_EQ((*r)["error"], "");
  // Pins the exact number of fields in the answer, so adding or dropping one has to be matched
  // here.
  EXPECT_EQ(r->size(), 12u);

  tunnels[0].Peers[0].Direct = true;
  // Here the target is a name: with no node list, the peer's /32 supplies 127.0.0.1.
  auto direct = doPing("self", 1, 1, {IfacePeers{"lo-tun", {Peer("self", "KS", {"127.0.0.1/32"}, true)}}}, nullptr,
                       [](const std::string&) { return true; });
  ASSERT_TRUE(direct);
  EXPECT_EQ((*direct)["addr"], "127.0.0.1");
  EXPECT_EQ((*direct)["path"], "direct");

  // No peer's prefix covers the address, yet the echo still goes out and is answered; just the
  // peer and path stay blank, while the interface falls back to the first tunnel.
  auto unrouted = doPing("127.0.0.1", 1, 1, {IfacePeers{"lo-tun", {Peer("far", "KF", {"10.0.0.0/8"})}}}, nullptr, {});
  ASSERT_TRUE(unrouted);
  EXPECT_EQ((*unrouted)["via"], "");
  EXPECT_EQ((*unrouted)["path"], "");
  EXPECT_EQ((*unrouted)["iface"], "lo-tun");
  EXPECT_EQ((*unrouted)["received"], 1);

  auto missing = doPing("ghost", 1, 1, tunnels, nullptr, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "ping: узел \"ghost\" не найден");
}

// count × wait never passes the local request's limit: a larger request is
// cut to it, and the answer's "sent" says how many went out.
using namespace std::chrono_literals;

TEST(PingEchoes, CountTimesWaitFitsTheRequestLimit) {
  struct Case {
    int64_t count, wait;
    int wantCount, wantWait;
  };
  const int64_t huge = int64_t(1) << 62;
  // The product must stay within 25. For 10 × 3 the count drops to 25 / 3 = 8, making 24; for 2 ×
  // 100 the wait is first cut to 25, which leaves room for one echo. Multiplying the two huge
  // values directly would overflow int64, so they also prove that the limit holds without relying
  // on that product.
  for (const auto& c : std::vector<Case>{{0, 0, 4, 1},
                                         {-3, -1, 4, 1},
                                         {25, 1, 25, 1},
                                         {26, 1, 25, 1},
                                         {10, 3, 8, 3},
                                         {huge, huge, 1, 25},
                                         {2, 100, 1, 25},
                                         {huge, 1, 25, 1}}) {
    auto e = pingEchoes(c.count, c.wait);
    EXPECT_EQ(e.count, c.wantCount) << c.count << "x" << c.wait;
    EXPECT_EQ(e.wait, c.wantWait) << c.count << "x" << c.wait;
  }
}

TEST(DoPing, HugeCountTimesWaitIsCutToTheLimit) {
  if (geteuid() != 0) GTEST_SKIP() << "raw ICMP needs root";
  std::vector<IfacePeers> tunnels{IfacePeers{"lo-tun", {Peer("self", "KS", {"127.0.0.0/8"})}}};
  auto t0 = std::chrono::steady_clock::now();
  auto r = doPing("127.0.0.1", int64_t(1) << 40, int64_t(1) << 40, tunnels, nullptr, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["sent"], 1);
  EXPECT_EQ((*r)["received"], 1);
  auto many = doPing("127.0.0.1", int64_t(1) << 40, 1, tunnels, nullptr, {});
  ASSERT_TRUE(many) << many.error().Message();
  EXPECT_EQ((*many)["sent"], 25);
  // The bound spans both calls. If 25 echoes each used up their one-second wait in turn, the
  // second call alone would take 25 seconds, so a reply has to end the wait early.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "loopback answers each echo at once";
}

}  // namespace
}  // namespace drovantis::agent
