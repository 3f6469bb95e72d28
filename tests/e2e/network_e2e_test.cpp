// The demo's network under test: the fake hub program (control server and
// hub tunnel) in one namespace and three real agents with the userspace
// data plane in three more, all on one bridge.  Every scenario prints how
// long the network took to recover from what it did to it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "tests/cmd/drovantis-agent/process.h"
#include "tests/support/netns/netns.h"

namespace drovantis::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agentcmd::testing::BaseEnv;
using agentcmd::testing::Call;
using agentcmd::testing::EtcOverlay;
using agentcmd::testing::ReadAll;
using agentcmd::testing::Spawn;
using agentcmd::testing::SpawnSpec;
using agentcmd::testing::TempDir;
using agentcmd::testing::WaitExit;
using agentcmd::testing::WaitFor;
using agentcmd::testing::WithoutGroup;
using nlohmann::json;
using testsupport::Bridge;
using testsupport::NetNs;
using testsupport::RunIn;
using Clock = std::chrono::steady_clock;

constexpr const char* kPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kHubIp = "192.168.214.1";
constexpr const char* kSubnet = "10.214.0.0/24";
constexpr int kNodes = 3;
constexpr const char* kClientBinary = DROVANTIS_CLIENT_BINARY;

std::string Underlay(int i) { return "192.168.214.1" + std::to_string(i + 1); }
// Nodes enrol in order, so node i holds the (i+2)th address of the subnet.
std::string TunnelAddr(int i) { return "10.214.0." + std::to_string(i + 2); }

void Recovered(const std::string& what, Clock::time_point since) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  std::printf("[ recovery ] %s: %.2f s\n", what.c_str(), static_cast<double>(ms) / 1000.0);
  std::fflush(stdout);
}

class NetworkEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    RequireRoot();
    hubNs_ = std::make_unique<NetNs>("e2ehub");
    br_ = std::make_unique<Bridge>();
    br_->Attach(*hubNs_, std::string(kHubIp) + "/24");
    ASSERT_EQ(RunIn(*hubNs_, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}).exit_code, 0);
    RunIn(*hubNs_, {"sysctl", "-q", "-w", "net.ipv4.conf.all.send_redirects=0"});
    for (int i = 0; i < kNodes; ++i) {
      nodes_[i].ns = std::make_unique<NetNs>("e2en" + std::to_string(i + 1));
      br_->Attach(*nodes_[i].ns, Underlay(i) + "/24");
      nodes_[i].baseline = Snapshot(i);
    }
    StartHub();
    for (int i = 0; i < kNodes; ++i) StartAgent(i);
  }

  void TearDown() override {
    for (auto& n : nodes_) {
      if (n.pid > 0) kill(n.pid, SIGKILL);
    }
    for (auto& n : nodes_) {
      if (n.pid > 0) waitpid(n.pid, nullptr, 0);
    }
    if (hubPid_ > 0) {
      kill(hubPid_, SIGTERM);
      auto st = WaitExit(hubPid_, 10s);
      EXPECT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << "the hub's stop:\n" << ReadAll(dir_ / "hub.err");
    }
  }

  void StartHub() {
    SpawnSpec s;
    s.program = "/usr/sbin/ip";
    s.args = {"netns", "exec", hubNs_->Name(), DROVANTIS_FAKEHUB_BINARY, "--host", kHubIp, "--port", "7443",
              "--cluster", "e2e", "--subnet", kSubnet, "--name", "hub", "--tokens", "8",
              "--tunnel-port", "51820", "--tunnel-iface", "e2ehub0"};
    s.env = {std::string("PATH=") + kPath};
    s.out = dir_ / "hub.out";
    s.err = dir_ / "hub.err";
    hubPid_ = Spawn(s);
    ASSERT_TRUE(WaitFor([&] { return Tokens().size() == 8; }, 15s)) << ReadAll(dir_ / "hub.err");
  }
  std::vector<std::string> Tokens() {
    std::vector<std::string> out;
    std::istringstream in(ReadAll(dir_ / "hub.out"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("token ", 0) == 0) out.push_back(line.substr(6));
    }
    return out;
  }

  // StartAgent runs node i's agent in its namespace with a private /etc.
  void StartAgent(int i) {
    auto& n = nodes_[i];
    const std::string base = dir_ / ("n" + std::to_string(i + 1));
    std::string ovl = base + "/etc" + std::to_string(++started_);
    fs::create_directories(ovl);
    EtcOverlay etc{ovl, {}, {}, {}};
    for (const char* f : {"/etc/group", "/etc/gshadow"}) {
      if (fs::exists(f)) etc.replace.emplace_back(f, WithoutGroup(f, "drovantis"));
    }
    n.log = base + "/agent.log";
    SpawnSpec s;
    s.program = "/usr/sbin/ip";
    s.args = {"netns", "exec", n.ns->Name(), agentcmd::testing::AgentBinary(), "--data-dir", base + "/data",
              "--socket", Sock(i), "--poll", "1s", "--dataplane", "userspace", "--log-file", n.log};
    s.env = BaseEnv(dir_, kPath);
    s.out = n.log + ".out";
    s.err = n.log + ".err";
    s.etc = etc;
    n.pid = Spawn(s);
    ASSERT_TRUE(WaitFor([&] { return Local(i, "status", json::object(), 2s).has_value(); }, 20s)) << Diagnose(i);
  }
  // Stop signals node i's agent and gives its exit status (-1: it did not end).
  int Stop(int i, int sig) {
    auto& n = nodes_[i];
    kill(n.pid, sig);
    auto st = WaitExit(n.pid, 30s);
    n.pid = -1;
    if (!st) return -1;
    return WIFSIGNALED(*st) ? 128 + WTERMSIG(*st) : WEXITSTATUS(*st);
  }

  std::string Sock(int i) { return dir_ / ("n" + std::to_string(i + 1)) + "/agent.sock"; }
  std::string Profile(int i) { return dir_ / ("n" + std::to_string(i + 1)) + "/data/clusters/e2e"; }
  std::optional<json> Local(int i, const std::string& method, json params = json::object(),
                            std::chrono::seconds limit = 30s) {
    return Call(Sock(i), json{{"id", 1}, {"method", method}, {"params", params}}, limit);
  }
  static std::string ErrorOf(const std::optional<json>& r) {
    if (!r) return "no answer";
    return r->value("error", "");
  }

  void JoinAll() {
    auto tokens = Tokens();
    ASSERT_GE(tokens.size(), size_t(kNodes));
    auto t0 = Clock::now();
    for (int i = 0; i < kNodes; ++i) {
      auto r = Local(i, "peer_join", json{{"token", tokens[i]}});
      ASSERT_EQ(ErrorOf(r), "") << r->dump() << Diagnose(i);
      nodes_[i].id = (*r)["result"].value("node_id", "");
      ASSERT_FALSE(nodes_[i].id.empty()) << r->dump();
    }
    for (int i = 0; i < kNodes; ++i) {
      for (int j = 0; j < kNodes; ++j) {
        if (i == j) continue;
        ASSERT_TRUE(Pings(i, TunnelAddr(j), 30s)) << i << " to " << j << Diagnose(i);
      }
    }
    Recovered("join of three nodes to traffic between every pair", t0);
  }

  // Pings sends echo requests from node i until one is answered.
  bool Pings(int i, const std::string& addr, Clock::duration limit) {
    return WaitFor([&] { return RunIn(*nodes_[i].ns, {"ping", "-n", "-c", "1", "-W", "1", addr}, 5s).exit_code == 0; },
                   limit);
  }
  // PathTo is the path the agent of node i reports to node j ("direct",
  // "hub"), after a successful ping.
  std::string PathTo(int i, int j) {
    auto r = Local(i, "ping", json{{"name", nodes_[j].id}, {"count", 2}, {"wait", 1}});
    if (!r || !ErrorOf(r).empty()) return "error: " + (r ? r->dump() : std::string("no answer"));
    const json& res = (*r)["result"];
    if (res.value("received", 0) < 1) return "lost: " + res.dump();
    return res.value("path", "");
  }
  // Nodes is the hub's node list as node i's client sees it.
  std::vector<std::string> HubNodes(int i) {
    std::vector<std::string> out;
    auto r = Local(i, "forward_admin", json{{"method", "ListNodes"}, {"args", json::object()}});
    if (!r || !ErrorOf(r).empty()) return out;
    for (const auto& n : (*r)["result"]["result"]["nodes"]) out.push_back(n.value("name", ""));
    return out;
  }
  bool TunnelPresent(int i) {
    return RunIn(*nodes_[i].ns, {"ip", "-o", "link", "show"}).out.find("drovantis0") != std::string::npos;
  }
  // BlockDirect drops the underlay path between nodes i and j in i's
  // namespace, so that only the hub can carry their traffic; BlockHub
  // drops i's tunnel traffic with the hub, so that only direct paths can.
  void BlockDirect(int i, int j) {
    Block(i, "e2edirect", "ip saddr " + Underlay(j) + " drop", "ip daddr " + Underlay(j) + " drop");
  }
  void BlockHub(int i) {
    Block(i, "e2ehub", std::string("ip saddr ") + kHubIp + " udp sport 51820 drop",
          std::string("ip daddr ") + kHubIp + " udp dport 51820 drop");
  }
  void Unblock(int i, const std::string& table) { RunIn(*nodes_[i].ns, {"nft", "delete", "table", "inet", table}); }
  void Block(int i, const std::string& table, const std::string& in, const std::string& out) {
    const std::string rules = "table inet " + table + " {\n chain in { type filter hook input priority -10; " + in +
                              "; }\n chain out { type filter hook output priority -10; " + out + "; }\n}\n";
    const std::string file = dir_ / (table + ".nft");
    std::ofstream(file) << rules;
    ASSERT_EQ(RunIn(*nodes_[i].ns, {"nft", "-f", file}).exit_code, 0) << rules;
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
      std::istringstream in(RunIn(*nodes_[i].ns, args).out);
      for (std::string line; std::getline(in, line);) out += line.substr(0, line.find(" state ")) + "\n";
    }
    return out + RunIn(*nodes_[i].ns, {"nft", "list", "ruleset"}).out;
  }

  std::string Diagnose(int i) {
    return "\n--- agent " + std::to_string(i + 1) + " log ---\n" + ReadAll(nodes_[i].log) +
           ReadAll(nodes_[i].log + ".err") + "\n--- hub ---\n" + ReadAll(dir_ / "hub.err");
  }

  struct Node {
    std::unique_ptr<NetNs> ns;
    pid_t pid = -1;
    std::string id, log, baseline;
  };

  TempDir dir_;
  std::unique_ptr<NetNs> hubNs_;
  std::unique_ptr<Bridge> br_;
  Node nodes_[kNodes];
  pid_t hubPid_ = -1;
  int started_ = 0;
};

TEST_F(NetworkEndToEnd, JoinTrafficBothWaysDirectAndRelayedThroughTheHub) {
  JoinAll();
  auto listed = HubNodes(0);
  for (const auto& n : nodes_) EXPECT_NE(std::find(listed.begin(), listed.end(), n.id), listed.end()) << n.id;
  EXPECT_EQ(listed.size(), size_t(kNodes + 1)) << "the hub and its three nodes";
  EXPECT_EQ(PathTo(0, 1), "direct");
  EXPECT_EQ(PathTo(1, 0), "direct");
  EXPECT_EQ(PathTo(2, 0), "direct");

  // The underlay between nodes 1 and 2 fails: their traffic goes on
  // through the hub, both ways, while node 3 still reaches them directly.
  BlockDirect(0, 1);
  auto t0 = Clock::now();
  ASSERT_TRUE(Pings(0, TunnelAddr(1), 60s)) << Diagnose(0);
  Recovered("direct path lost, traffic relayed through the hub", t0);
  EXPECT_TRUE(Pings(1, TunnelAddr(0), 20s)) << Diagnose(1);
  EXPECT_TRUE(WaitFor([&] { return PathTo(0, 1) == "hub"; }, 30s)) << PathTo(0, 1) << Diagnose(0);
  // A direct path idle for a while is reported by the hub until traffic
  // shows it alive again.
  EXPECT_TRUE(WaitFor([&] { return PathTo(2, 0) == "direct"; }, 15s)) << PathTo(2, 0) << Diagnose(2);

  // The underlay comes back: nodes 1 and 2 find their direct path again,
  // as traffic between them flows with node 1 cut off from the hub.
  Unblock(0, "e2edirect");
  t0 = Clock::now();
  BlockHub(0);
  EXPECT_TRUE(Pings(0, TunnelAddr(1), 60s)) << Diagnose(0);
  Recovered("underlay back, direct path again", t0);
  Unblock(0, "e2ehub");

  // Without the hub (control server and tunnel) the nodes' direct paths
  // go on carrying their traffic.
  kill(hubPid_, SIGTERM);
  auto st = WaitExit(hubPid_, 10s);
  hubPid_ = -1;
  EXPECT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << ReadAll(dir_ / "hub.err");
  t0 = Clock::now();
  EXPECT_TRUE(Pings(0, TunnelAddr(2), 15s)) << Diagnose(0);
  EXPECT_TRUE(Pings(2, TunnelAddr(1), 15s)) << Diagnose(2);
  EXPECT_TRUE(Pings(1, TunnelAddr(0), 15s)) << Diagnose(1);
  Recovered("hub gone, traffic between the nodes", t0);
}

TEST_F(NetworkEndToEnd, RestartKeepsIdentityLeaveAndShutDownLeaveNothing) {
  JoinAll();
  // Killed hard and started again: the same node, keys and place in the
  // network, and traffic comes back by itself.
  const std::string wgKey = ReadAll(Profile(1) + "/wg.key");
  const std::string cert = ReadAll(Profile(1) + "/identity.cert");
  ASSERT_FALSE(wgKey.empty());
  EXPECT_EQ(Stop(1, SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return !TunnelPresent(1); }, 10s)) << "the device goes with the process";
  auto t0 = Clock::now();
  StartAgent(1);
  ASSERT_TRUE(Pings(0, TunnelAddr(1), 30s)) << Diagnose(1);
  EXPECT_TRUE(Pings(1, TunnelAddr(2), 10s)) << Diagnose(1);
  Recovered("restart after a hard kill to traffic again", t0);
  EXPECT_EQ(ReadAll(Profile(1) + "/wg.key"), wgKey);
  EXPECT_EQ(ReadAll(Profile(1) + "/identity.cert"), cert);
  EXPECT_EQ(HubNodes(0).size(), size_t(kNodes + 1)) << "no new node for the restarted one";

  // Node 3 leaves: the hub drops it, its profile and tunnel go, the others
  // carry on.
  t0 = Clock::now();
  auto left = Local(2, "cluster_leave", json{{"name", "e2e"}});
  ASSERT_EQ(ErrorOf(left), "") << (left ? left->dump() : "") << Diagnose(2);
  EXPECT_FALSE(fs::exists(Profile(2)));
  EXPECT_TRUE(WaitFor([&] { return !TunnelPresent(2); }, 10s)) << Diagnose(2);
  auto listed = HubNodes(0);
  EXPECT_EQ(std::find(listed.begin(), listed.end(), nodes_[2].id), listed.end()) << "still listed: " << nodes_[2].id;
  EXPECT_TRUE(Pings(0, TunnelAddr(1), 10s));
  Recovered("leave to a network without the node", t0);

  // Stopped in order, every agent takes away all it put in its namespace.
  for (int i = 0; i < kNodes; ++i) {
    t0 = Clock::now();
    EXPECT_EQ(Stop(i, SIGTERM), 0) << Diagnose(i);
    EXPECT_EQ(Snapshot(i), nodes_[i].baseline) << "node " << i + 1;
    Recovered("shut-down of node " + std::to_string(i + 1) + " to a clean namespace", t0);
  }
  EXPECT_FALSE(fs::exists(Sock(0)));
}

TEST_F(NetworkEndToEnd, ClientViewsAndDiagAgreeWithTheAgent) {
  JoinAll();
  // The client, run in node 1's namespace against its agent: the node
  // list shows every node the hub lists, and the diagnostic report is
  // whole and carries no tunnel private key.
  auto client = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {kClientBinary, "--socket", Sock(0)});
    return RunIn(*nodes_[0].ns, args, 60s);
  };
  auto shown = client({"--json", "show", "nodes"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  ASSERT_TRUE(json::accept(shown.out)) << shown.out;
  for (const auto& name : HubNodes(0)) EXPECT_NE(shown.out.find("\"" + name + "\""), std::string::npos) << name;
  auto table = client({"show", "nodes"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  for (const auto& n : nodes_) EXPECT_NE(table.out.find(n.id), std::string::npos) << table.out;

  auto diag = client({"--json", "diag"});
  ASSERT_EQ(diag.exit_code, 0) << diag.err;
  ASSERT_TRUE(json::accept(diag.out)) << diag.out;
  auto report = json::parse(diag.out);
  EXPECT_EQ(report.value("format", ""), "drovantis-diag/1");
  EXPECT_FALSE(report["sections"].empty()) << diag.out;
  const std::string raw = ReadAll(Profile(0) + "/wg.key");
  ASSERT_EQ(raw.size(), 32u);
  const std::string priv =
      base::EncodeBase64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
  EXPECT_EQ(diag.out.find(priv), std::string::npos) << "the tunnel private key reached the report";
}

}  // namespace
}  // namespace drovantis::e2e
