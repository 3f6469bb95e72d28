// The demo's network under test: the fake hub program (control server and
// hub tunnel) in one namespace and three real agents with the userspace
// data plane in three more, all on one bridge.  Every scenario prints how
// long the network took to recover from what it did to it.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "tests/e2e/world.h"

namespace drovantis::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kNodes = 3;

void Recovered(const std::string& what, Clock::time_point since) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  std::printf("[ recovery ] %s: %.2f s\n", what.c_str(), static_cast<double>(ms) / 1000.0);
  std::fflush(stdout);
}

class NetworkEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    RequireRoot();
    ASSERT_NO_FATAL_FAILURE(world_.Build());
    for (int i = 0; i < kNodes; ++i) baseline_[i] = Snapshot(i);
    ASSERT_NO_FATAL_FAILURE(world_.Start());
  }
  void TearDown() override { world_.TearDown(); }

  void JoinAll() {
    auto t0 = Clock::now();
    ASSERT_NO_FATAL_FAILURE(world_.Join());
    for (int i = 0; i < kNodes; ++i) {
      for (int j = 0; j < kNodes; ++j) {
        if (i == j) continue;
        ASSERT_TRUE(world_.Pings(i, world_.TunnelAddr(j), 30s)) << i << " to " << j << world_.Diagnose(i);
      }
    }
    Recovered("join of three nodes to traffic between every pair", t0);
  }

  // PathTo is the path the agent of node i reports to node j ("direct",
  // "hub"), after a successful ping.
  std::string PathTo(int i, int j) {
    auto r = world_.Local(i, "ping", json{{"name", world_.node(j).id}, {"count", 2}, {"wait", 1}});
    if (!r || !World::ErrorOf(r).empty()) return "error: " + (r ? r->dump() : std::string("no answer"));
    const json& res = (*r)["result"];
    if (res.value("received", 0) < 1) return "lost: " + res.dump();
    return res.value("path", "");
  }
  // HubNodes is the hub's node list as node i's client sees it.
  std::vector<std::string> HubNodes(int i) {
    std::vector<std::string> out;
    auto r = world_.Local(i, "forward_admin", json{{"method", "ListNodes"}, {"args", json::object()}});
    if (!r || !World::ErrorOf(r).empty()) return out;
    for (const auto& n : (*r)["result"]["result"]["nodes"]) out.push_back(n.value("name", ""));
    return out;
  }
  bool TunnelPresent(int i) {
    return RunIn(world_.Ns(i), {"ip", "-o", "link", "show"}).out.find("drovantis0") != std::string::npos;
  }
  // BlockDirect drops the underlay path between nodes i and j in i's
  // namespace, so that only the hub can carry their traffic; BlockHub
  // drops i's tunnel traffic with the hub, so that only direct paths can.
  void BlockDirect(int i, int j) {
    Block(i, "e2edirect", "ip saddr " + world_.Underlay(j) + " drop", "ip daddr " + world_.Underlay(j) + " drop");
  }
  void BlockHub(int i) {
    Block(i, "e2ehub", "ip saddr " + world_.HubIp() + " udp sport 51820 drop",
          "ip daddr " + world_.HubIp() + " udp dport 51820 drop");
  }
  void Unblock(int i, const std::string& table) { RunIn(world_.Ns(i), {"nft", "delete", "table", "inet", table}); }
  void Block(int i, const std::string& table, const std::string& in, const std::string& out) {
    const std::string rules = "table inet " + table + " {\n chain in { type filter hook input priority -10; " + in +
                              "; }\n chain out { type filter hook output priority -10; " + out + "; }\n}\n";
    const std::string file = world_.Dir() / (table + ".nft");
    std::ofstream(file) << rules;
    ASSERT_EQ(RunIn(world_.Ns(i), {"nft", "-f", file}).exit_code, 0) << rules;
  }

  // Snapshot is what node i's namespace holds: links, addresses, routes of
  // all tables, rules and the nft rule set.
  std::string Snapshot(int i) {
    std::string out;
    for (auto args : std::vector<std::vector<std::string>>{{"-o", "link", "show"},
                                                           {"-4", "-o", "addr", "show"},
                                                           {"-4", "route", "show", "table", "all"},
                                                           {"-4", "rule", "show"},
                                                           {"-6", "rule", "show"}}) {
      args.insert(args.begin(), "ip");
      std::istringstream in(RunIn(world_.Ns(i), args).out);
      for (std::string line; std::getline(in, line);) out += line.substr(0, line.find(" state ")) + "\n";
    }
    return out + RunIn(world_.Ns(i), {"nft", "list", "ruleset"}).out;
  }

  World world_{{.prefix = "e2e",
                .cluster = "e2e",
                .underlay = "192.168.214",
                .tunnel = "10.214.0",
                .nodes = kNodes,
                .tokens = 8}};
  std::string baseline_[kNodes];  // each node's namespace before its agent ran
};

TEST_F(NetworkEndToEnd, JoinTrafficBothWaysDirectAndRelayedThroughTheHub) {
  JoinAll();
  auto listed = HubNodes(0);
  for (const auto& n : world_.Nodes()) EXPECT_NE(std::find(listed.begin(), listed.end(), n.id), listed.end()) << n.id;
  EXPECT_EQ(listed.size(), size_t(kNodes + 1)) << "the hub and its three nodes";
  EXPECT_EQ(PathTo(0, 1), "direct");
  EXPECT_EQ(PathTo(1, 0), "direct");
  EXPECT_EQ(PathTo(2, 0), "direct");

  // The underlay between nodes 1 and 2 fails: their traffic goes on
  // through the hub, both ways, while node 3 still reaches them directly.
  BlockDirect(0, 1);
  auto t0 = Clock::now();
  ASSERT_TRUE(world_.Pings(0, world_.TunnelAddr(1), 60s)) << world_.Diagnose(0);
  Recovered("direct path lost, traffic relayed through the hub", t0);
  EXPECT_TRUE(world_.Pings(1, world_.TunnelAddr(0), 20s)) << world_.Diagnose(1);
  EXPECT_TRUE(WaitFor([&] { return PathTo(0, 1) == "hub"; }, 30s)) << PathTo(0, 1) << world_.Diagnose(0);
  // A direct path idle for a while is reported by the hub until traffic
  // shows it alive again.
  EXPECT_TRUE(WaitFor([&] { return PathTo(2, 0) == "direct"; }, 15s)) << PathTo(2, 0) << world_.Diagnose(2);

  // The underlay comes back: nodes 1 and 2 find their direct path again,
  // as traffic between them flows with node 1 cut off from the hub.
  Unblock(0, "e2edirect");
  t0 = Clock::now();
  BlockHub(0);
  EXPECT_TRUE(world_.Pings(0, world_.TunnelAddr(1), 60s)) << world_.Diagnose(0);
  Recovered("underlay back, direct path again", t0);
  Unblock(0, "e2ehub");

  // Without the hub (control server and tunnel) the nodes' direct paths
  // go on carrying their traffic.
  EXPECT_TRUE(world_.StopHub()) << world_.HubErrors();
  t0 = Clock::now();
  EXPECT_TRUE(world_.Pings(0, world_.TunnelAddr(2), 15s)) << world_.Diagnose(0);
  EXPECT_TRUE(world_.Pings(2, world_.TunnelAddr(1), 15s)) << world_.Diagnose(2);
  EXPECT_TRUE(world_.Pings(1, world_.TunnelAddr(0), 15s)) << world_.Diagnose(1);
  Recovered("hub gone, traffic between the nodes", t0);
}

TEST_F(NetworkEndToEnd, RestartKeepsIdentityLeaveAndShutDownLeaveNothing) {
  JoinAll();
  // Killed hard and started again: the same node, keys and place in the
  // network, and traffic comes back by itself.
  const std::string wgKey = ReadAll(world_.Profile(1) + "/wg.key");
  const std::string cert = ReadAll(world_.Profile(1) + "/identity.cert");
  ASSERT_FALSE(wgKey.empty());
  EXPECT_EQ(world_.StopAgent(1, SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return !TunnelPresent(1); }, 10s)) << "the device goes with the process";
  auto t0 = Clock::now();
  world_.StartAgent(1);
  ASSERT_TRUE(world_.Pings(0, world_.TunnelAddr(1), 30s)) << world_.Diagnose(1);
  EXPECT_TRUE(world_.Pings(1, world_.TunnelAddr(2), 10s)) << world_.Diagnose(1);
  Recovered("restart after a hard kill to traffic again", t0);
  EXPECT_EQ(ReadAll(world_.Profile(1) + "/wg.key"), wgKey);
  EXPECT_EQ(ReadAll(world_.Profile(1) + "/identity.cert"), cert);
  EXPECT_EQ(HubNodes(0).size(), size_t(kNodes + 1)) << "no new node for the restarted one";

  // Node 3 leaves: the hub drops it, its profile and tunnel go, the others
  // carry on.
  t0 = Clock::now();
  auto left = world_.Local(2, "cluster_leave", json{{"name", world_.Cluster()}});
  ASSERT_EQ(World::ErrorOf(left), "") << (left ? left->dump() : "") << world_.Diagnose(2);
  EXPECT_FALSE(fs::exists(world_.Profile(2)));
  EXPECT_TRUE(WaitFor([&] { return !TunnelPresent(2); }, 10s)) << world_.Diagnose(2);
  auto listed = HubNodes(0);
  EXPECT_EQ(std::find(listed.begin(), listed.end(), world_.node(2).id), listed.end())
      << "still listed: " << world_.node(2).id;
  EXPECT_TRUE(world_.Pings(0, world_.TunnelAddr(1), 10s));
  Recovered("leave to a network without the node", t0);

  // Stopped in order, every agent takes away all it put in its namespace.
  for (int i = 0; i < kNodes; ++i) {
    t0 = Clock::now();
    EXPECT_EQ(world_.StopAgent(i, SIGTERM), 0) << world_.Diagnose(i);
    EXPECT_EQ(Snapshot(i), baseline_[i]) << "node " << i + 1;
    Recovered("shut-down of node " + std::to_string(i + 1) + " to a clean namespace", t0);
  }
  EXPECT_FALSE(fs::exists(world_.Sock(0)));
}

// The uplink changes under a running agent (a new default route): the
// agent starts afresh on the new network and traffic goes on.  The reach
// report through the agent's socket lists the hub, and after a restart
// with the hub gone it still does, from the hub list kept on disk.
TEST_F(NetworkEndToEnd, UplinkChangeAndTheReachReport) {
  ASSERT_EQ(RunIn(world_.Ns(0), {"ip", "route", "add", "default", "via", world_.HubIp()}).exit_code, 0);
  JoinAll();
  auto reach = [&] {
    auto r = world_.Local(0, "reach_info");
    EXPECT_TRUE(r && World::ErrorOf(r).empty()) << (r ? r->dump() : std::string("no answer"));
    return r && r->contains("result") ? (*r)["result"].value("hubs", json::array()) : json::array();
  };
  json hubs = reach();
  ASSERT_EQ(hubs.size(), 1u) << hubs.dump() << world_.Diagnose(0);
  EXPECT_EQ(hubs[0].value("tcp", false), true) << hubs.dump();

  const std::string changed = "смена физики";
  ASSERT_EQ(ReadAll(world_.node(0).log).find(changed), std::string::npos) << "the first uplink is no change";
  auto t0 = Clock::now();
  ASSERT_EQ(RunIn(world_.Ns(0), {"ip", "route", "replace", "default", "via", world_.Underlay(1)}).exit_code, 0);
  EXPECT_TRUE(WaitFor([&] { return ReadAll(world_.node(0).log).find(changed) != std::string::npos; }, 40s))
      << world_.Diagnose(0);
  EXPECT_TRUE(world_.Pings(0, world_.TunnelAddr(1), 30s)) << world_.Diagnose(0);
  EXPECT_TRUE(world_.Pings(0, world_.TunnelAddr(2), 30s)) << world_.Diagnose(0);
  Recovered("new default route noticed, traffic on the new network", t0);

  EXPECT_EQ(world_.StopAgent(0, SIGTERM), 0);
  EXPECT_TRUE(world_.StopHub()) << world_.HubErrors();
  t0 = Clock::now();
  ASSERT_NO_FATAL_FAILURE(world_.StartAgent(0));
  hubs = reach();
  ASSERT_EQ(hubs.size(), 1u) << "the hubs of hubs.json, before any sync: " << hubs.dump();
  EXPECT_EQ(hubs[0].value("tcp", true), false) << hubs.dump();
  Recovered("restart with the hub gone, reach report from the kept hub list", t0);
}

TEST_F(NetworkEndToEnd, ClientViewsAndDiagAgreeWithTheAgent) {
  JoinAll();
  // The client, run in node 1's namespace against its agent: the node
  // list shows every node the hub lists, and the diagnostic report is
  // whole and carries no tunnel private key.
  auto shown = world_.Client(0, {"--json", "show", "nodes"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  ASSERT_TRUE(json::accept(shown.out)) << shown.out;
  for (const auto& name : HubNodes(0)) EXPECT_NE(shown.out.find("\"" + name + "\""), std::string::npos) << name;
  auto table = world_.Client(0, {"show", "nodes"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  for (const auto& n : world_.Nodes()) EXPECT_NE(table.out.find(n.id), std::string::npos) << table.out;

  auto diag = world_.Client(0, {"--json", "diag"});
  ASSERT_EQ(diag.exit_code, 0) << diag.err;
  ASSERT_TRUE(json::accept(diag.out)) << diag.out;
  auto report = json::parse(diag.out);
  EXPECT_EQ(report.value("format", ""), "drovantis-diag/1");
  EXPECT_FALSE(report["sections"].empty()) << diag.out;
  const std::string raw = ReadAll(world_.Profile(0) + "/wg.key");
  ASSERT_EQ(raw.size(), 32u);
  const std::string priv =
      base::EncodeBase64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
  EXPECT_EQ(diag.out.find(priv), std::string::npos) << "the tunnel private key reached the report";

  // The stand-in hub answers as a real one does: the network status comes
  // from the nodes' reports (so show topology agrees with show nodes), and
  // the profile switch a node sets is what the hub answers and hands back.
  ASSERT_TRUE(WaitFor([&] {
    auto topo = world_.Client(0, {"show", "topology"});
    if (topo.exit_code != 0) return false;
    for (const auto& n : world_.Nodes()) {
      if (topo.out.find(n.id) == std::string::npos) return false;
    }
    return true;
  }, 30s)) << world_.Client(0, {"show", "topology"}).out;
  auto detail = world_.Client(0, {"show", "nodes", world_.Nodes()[1].id});
  EXPECT_EQ(detail.exit_code, 0) << detail.err;
  auto down = world_.Client(0, {"down"});
  EXPECT_EQ(down.exit_code, 0) << down.out << down.err;
  EXPECT_EQ(down.out, world_.Cluster() + ": down → ok\n");
  auto up = world_.Client(0, {"up"});
  EXPECT_EQ(up.exit_code, 0) << up.out << up.err;
  EXPECT_EQ(up.out, world_.Cluster() + ": up → ok\n");
}

}  // namespace
}  // namespace drovantis::e2e
