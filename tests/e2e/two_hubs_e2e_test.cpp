// Two hubs of one cluster, each with its own hub tunnel, and two real
// agents with BFD on whose direct path is cut, so that their traffic goes
// through a hub.  When the primary hub's tunnel dies the nodes move to the
// other hub; when one entry point of a hub's tunnel dies they take its
// other entry.  Every scenario prints how long its traffic took to
// recover and how many pings it lost.
#include <chrono>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/e2e/world.h"

namespace drovantis::e2e {
namespace {

using namespace std::chrono_literals;

constexpr int kNodes = 2;
// The agents' BFD tuning; a hub is dead once kBfdLoss probes in a row
// go unanswered.
constexpr int kBfdIntervalMs = 200;
constexpr int kBfdLoss = 5;
// Recovery allowed after a failure: the BFD verdict many times over,
// plus the passes a move takes (a fetch from the new hub and its
// handshake) on a loaded machine.
constexpr auto kRecoveryLimit = std::chrono::milliseconds(kBfdIntervalMs * kBfdLoss) * 10 + 60s;

class HubFailoverEndToEnd : public ::testing::Test {
 protected:
  explicit HubFailoverEndToEnd(WorldSpec spec) : world_(std::move(spec)) {}
  void SetUp() override {
    RequireRoot();
    ASSERT_NO_FATAL_FAILURE(world_.Build());
    ASSERT_NO_FATAL_FAILURE(
        world_.Start({"DROVANTIS_BFD_ENABLED=1", "DROVANTIS_BFD_INTERVAL_MS=" + std::to_string(kBfdIntervalMs),
                      "DROVANTIS_BFD_LOSS=" + std::to_string(kBfdLoss)}));
  }
  void TearDown() override { world_.TearDown(); }

  // JoinThroughTheHub joins both nodes and cuts the underlay between them,
  // so their traffic can only go through a hub.
  void JoinThroughTheHub() {
    ASSERT_NO_FATAL_FAILURE(world_.Join());
    ASSERT_NO_FATAL_FAILURE(Drop(world_.Ns(0), "e2edirect", "ip saddr " + world_.Underlay(1) + " drop",
                                 "ip daddr " + world_.Underlay(1) + " drop"));
    auto t0 = Clock::now();
    ASSERT_TRUE(world_.Pings(0, world_.TunnelAddr(1), 60s)) << world_.Diagnose(0);
    ASSERT_TRUE(world_.Pings(1, world_.TunnelAddr(0), 30s)) << world_.Diagnose(1);
    Recovered("join of two nodes to traffic through the hub", t0, -1);
  }

  // Config is what node i's agent shows of its cluster (hub_active,
  // hub_endpoint_active, ...); empty without an answer.
  json Config(int i) {
    auto r = world_.Local(i, "show_diag", json{{"kind", "config"}});
    if (!r || !World::ErrorOf(r).empty()) return json::object();
    return (*r)["result"];
  }
  bool OnHub(int i, const std::string& hub) {
    return WaitFor([&] { return Config(i).value("hub_active", "") == hub; }, 30s);
  }
  // Entry is the hub entry node i's tunnel uses.
  bool OnEntry(int i, const std::string& entry) {
    return WaitFor([&] { return Config(i).value("hub_endpoint_active", "") == entry; }, 30s);
  }

  // PingsCounted pings node j from node i once a second until one is
  // answered; the unanswered ones are counted in lost.
  bool PingsCounted(int i, int j, Clock::duration limit, int& lost) {
    lost = 0;
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (RunIn(world_.Ns(i), {"ping", "-n", "-c", "1", "-W", "1", world_.TunnelAddr(j)}, 5s).exit_code == 0) {
        return true;
      }
      ++lost;
    }
    return false;
  }

  void Drop(const NetNs& ns, const std::string& table, const std::string& in, const std::string& out) {
    const std::string rules = "table inet " + table + " {\n chain in { type filter hook input priority -10; " + in +
                              "; }\n chain out { type filter hook output priority -10; " + out + "; }\n}\n";
    const std::string file = world_.Dir() / (table + ".nft");
    std::ofstream(file) << rules;
    ASSERT_EQ(RunIn(ns, {"nft", "-f", file}).exit_code, 0) << rules;
  }

  static void Recovered(const std::string& what, Clock::time_point since, int lost) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
    if (lost >= 0) {
      std::printf("[ recovery ] %s: %.2f s, %d pings lost\n", what.c_str(), static_cast<double>(ms) / 1000.0, lost);
    } else {
      std::printf("[ recovery ] %s: %.2f s\n", what.c_str(), static_cast<double>(ms) / 1000.0);
    }
    std::fflush(stdout);
  }

  World world_;
};

class TwoHubsEndToEnd : public HubFailoverEndToEnd {
 protected:
  TwoHubsEndToEnd()
      : HubFailoverEndToEnd({.prefix = "e2h",
                             .cluster = "e2h",
                             .underlay = "192.168.215",
                             .tunnel = "10.215.0",
                             .nodes = kNodes,
                             .tokens = kNodes,
                             .secondHub = true}) {}
};

// One hub whose tunnel has two entry points: IPv4 first, then IPv6.
class TwoEntriesEndToEnd : public HubFailoverEndToEnd {
 protected:
  TwoEntriesEndToEnd()
      : HubFailoverEndToEnd({.prefix = "e2x",
                             .cluster = "e2x",
                             .underlay = "192.168.216",
                             .tunnel = "10.216.0",
                             .nodes = kNodes,
                             .tokens = kNodes,
                             .underlay6 = "fd77:216::"}) {}
};

TEST_F(TwoHubsEndToEnd, PrimaryHubTunnelDiesUnderBfdAndTheNodesMoveToTheOther) {
  JoinThroughTheHub();
  for (int i = 0; i < kNodes; ++i) {
    ASSERT_TRUE(OnHub(i, "hub")) << Config(i).dump() << world_.Diagnose(i);
    ASSERT_TRUE(OnEntry(i, world_.HubIp() + ":51820")) << Config(i).dump();
  }
  auto listed = world_.Local(0, "show_diag", json{{"kind", "hubs"}});
  ASSERT_EQ(World::ErrorOf(listed), "");
  EXPECT_EQ((*listed)["result"]["hubs"].size(), 2u) << listed->dump();

  // The primary's tunnel stops answering; its control server still does.
  ASSERT_NO_FATAL_FAILURE(Drop(world_.HubNs(), "e2ehub1", "udp dport 51820 drop", "udp sport 51820 drop"));
  auto t0 = Clock::now();
  int lost = 0;
  ASSERT_TRUE(PingsCounted(0, 1, kRecoveryLimit, lost)) << Config(0).dump() << "\n"
                                                        << Config(1).dump() << world_.Diagnose(0) << world_.Diagnose(1);
  Recovered("primary hub's tunnel dead, traffic through the other hub", t0, lost);
  // Both nodes' tunnels and control connections are on the other hub.
  for (int i = 0; i < kNodes; ++i) {
    EXPECT_TRUE(OnEntry(i, world_.Hub2Ip() + ":51821")) << Config(i).dump();
    EXPECT_EQ(Config(i).value("last_addr", ""), world_.Hub2Ip() + ":7443") << Config(i).dump();
  }
  EXPECT_TRUE(world_.Pings(1, world_.TunnelAddr(0), 20s)) << world_.Diagnose(1);
}

TEST_F(TwoEntriesEndToEnd, AnEntryPointDiesUnderBfdAndTheNodesTakeTheOther) {
  JoinThroughTheHub();
  const std::string first = world_.HubIp() + ":51820";
  for (int i = 0; i < kNodes; ++i) {
    ASSERT_TRUE(OnEntry(i, first)) << Config(i).dump() << world_.Diagnose(i);
    EXPECT_EQ(Config(i)["hub_endpoints"], json({first, world_.HubEntry6()})) << Config(i).dump();
  }

  // The hub's IPv4 entry stops answering; the same tunnel goes on over IPv6.
  ASSERT_NO_FATAL_FAILURE(Drop(world_.HubNs(), "e2eentry", "meta nfproto ipv4 udp dport 51820 drop",
                               "meta nfproto ipv4 udp sport 51820 drop"));
  auto t0 = Clock::now();
  int lost = 0;
  ASSERT_TRUE(PingsCounted(0, 1, kRecoveryLimit, lost)) << Config(0).dump() << "\n"
                                                        << Config(1).dump() << world_.Diagnose(0) << world_.Diagnose(1);
  Recovered("hub entry point dead, traffic through the other entry", t0, lost);
  for (int i = 0; i < kNodes; ++i) {
    EXPECT_TRUE(OnEntry(i, world_.HubEntry6())) << Config(i).dump();
    EXPECT_EQ(Config(i).value("hub_active", ""), "hub") << Config(i).dump();
  }
  EXPECT_TRUE(world_.Pings(1, world_.TunnelAddr(0), 20s)) << world_.Diagnose(1);
}

}  // namespace
}  // namespace drovantis::e2e
