// One spoke agent (the real binary) in a namespace of its own, a second
// node running the userspace back-end directly, and a hub namespace with
// the hub's userspace data plane and two fake control servers of one
// cluster, all on one bridge.  The spokes know only the hub, so every
// packet between them crosses the hub.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/dataplane/backend.h"
#include "tests/cmd/drovantis-agent/process.h"
#include "tests/support/agent/agent_in_ns.h"
#include "tests/support/agent/userspace_tunnel.h"
#include "tests/support/fakehub/fakehub.h"
#include "tests/support/netns/hub_and_nodes.h"
#include "tests/support/netns/netns.h"
#include "tests/support/netns/udp.h"

namespace drovantis::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace agentcmd::testing;
using namespace testsupport;
using nlohmann::json;

constexpr const char* kHubIp = "192.168.71.1";
constexpr const char* kAIp = "192.168.71.2";
constexpr const char* kBIp = "192.168.71.3";
constexpr uint16_t kHubPort = 42310;
constexpr uint16_t kBPort = 42311;
constexpr uint16_t kAppPort = 7100;
constexpr uint16_t kAPort = 20002;  // the formula port of 10.79.0.2 on drovantis0
constexpr const char* kSubnet = "10.79.0.0/24";
constexpr const char* kAAddr = "10.79.0.2";
constexpr const char* kBAddr = "10.79.0.3";

// Reaches sends datagrams from `from` to addr:kAppPort until one arrives at
// `to`, within limit.
bool Reaches(int from, int to, const std::string& addr, std::chrono::milliseconds limit) {
  return UdpReaches(from, to, addr, kAppPort, limit);
}

std::string IpIn(const NetNs& ns, std::vector<std::string> args) {
  std::vector<std::string> argv = {"ip", "-n", ns.Name()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunIn(ns, argv).out;
}

class SpokeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    RequireRoot();
    net_ = std::make_unique<HubAndNodes>("e2eh", std::string(kHubIp) + "/24");
    hubNs_ = &net_->Hub();
    aNs_ = &net_->Add("e2ea", std::string(kAIp) + "/24");
    bNs_ = &net_->Add("e2eb", std::string(kBIp) + "/24");
    aLink_ = net_->Link(0);
    aBaseline_ = Snapshot();

    cluster_ = std::make_shared<FakeCluster>("e2e", kSubnet);
    ASSERT_TRUE(RunInNs(*hubNs_, [&] {
      hub1_ = StartHub("hub-a");
      hub2_ = StartHub("hub-b");
    }));
    ASSERT_TRUE(hub1_ && hub2_);
    cluster_->SetMaster("hub-a");

    hk_ = *dataplane::GenerateWGKeypair();
    bk_ = *dataplane::GenerateWGKeypair();
    hubDp_ = *dataplane::New("userspace", "e2ehub0");
    ApplyHubPeers();
    StartNodeB();
    wrapDir_ = dir_ / "bin";
    WriteIpWrapper();
  }
  void TearDown() override {
    for (pid_t pid : running_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    KillHungTool();
    for (int fd : fds_) ::close(fd);
    if (bDp_) (void)bDp_->Close();
    if (hubDp_) (void)hubDp_->Close();
  }

  std::unique_ptr<FakeHub> StartHub(const std::string& name) {
    FakeHub::Options o;
    o.host = kHubIp;
    o.cluster = cluster_;
    o.name = name;
    auto h = FakeHub::Start(o);
    EXPECT_TRUE(h) << h.error().Message();
    if (!h) return nullptr;
    (*h)->Handle("FetchConfig", [this, name](const HubRequest& r) { return Fetch(r, name); });
    return std::move(*h);
  }

  // Fetch is the cluster's own answer plus what a hub derives for the
  // node: its address, the hub peer, and the decisions the test makes.
  Reply Fetch(const HubRequest& r, const std::string& hub) {
    auto resp = std::make_shared<v1::FetchResponse>();
    grpc::Status st = cluster_->Serve(r, hub, resp.get());
    if (!st.ok()) return Reply{st, nullptr, {}};
    resp->set_address(std::string(kAAddr) + "/24");
    resp->set_listen_port(kAPort);
    resp->set_hub_endpoint(std::string(kHubIp) + ":" + std::to_string(kHubPort));
    resp->set_profile_enabled(enabled_);
    resp->set_removed(removed_);
    auto* hp = resp->mutable_delta()->add_add();
    hp->set_name("hub-a");
    hp->set_pubkey(hk_.PubBase64());
    hp->set_allowed_ips(kSubnet);
    hp->set_endpoint(std::string(kHubIp) + ":" + std::to_string(kHubPort));
    hp->set_keepalive(5);
    return Reply{grpc::Status::OK, resp, {}};
  }

  // The hub's data plane knows B and, once enrolled, A.
  void ApplyHubPeers(const std::string& aPub = "") {
    std::vector<dataplane::PeerSpec> peers = {PlainPeer(bk_.PubBase64(), {std::string(kBAddr) + "/32"})};
    if (!aPub.empty()) peers.push_back(PlainPeer(aPub, {std::string(kAAddr) + "/32"}));
    const auto s = agent::testing::TunnelSpec("e2ehub0", hk_, "10.79.0.1/24", kHubPort, true, peers);
    ASSERT_TRUE(RunInNs(*hubNs_, [&] { ASSERT_TRUE(hubDp_->ApplyConfig(base::Context::Background(), s)); }));
  }

  void StartNodeB() {
    auto hub = PlainPeer(hk_.PubBase64(), {kSubnet}, std::string(kHubIp) + ":" + std::to_string(kHubPort));
    hub.Name = "hub-a";
    hub.Keepalive = 5;
    bDp_ = agent::testing::StartUserspaceTunnel(*bNs_, "e2eb0", bk_, std::string(kBAddr) + "/24", kBPort, false, {hub});
    ASSERT_TRUE(bDp_) << "node B's tunnel";
  }

  // The agent sees an `ip` that hangs on "route replace" while the marker
  // file exists, so a test can hang a pass at will; it records its pid.
  void WriteIpWrapper() {
    fs::create_directories(wrapDir_);
    std::ofstream(wrapDir_ + "/ip") << "#!/bin/sh\n"
                                    << "if [ -e " << Marker() << " ] && [ \"$1\" = route ] && [ \"$2\" = replace ]; then\n"
                                    << "  echo $$ > " << dir_ / "hung.pid" << "\n"
                                    << "  exec sleep 60\n"
                                    << "fi\n"
                                    << "exec /usr/sbin/ip \"$@\"\n";
    fs::permissions(wrapDir_ + "/ip", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  std::string Marker() const { return dir_ / "hang"; }
  void KillHungTool() {
    auto pid = base::ReadFile(dir_ / "hung.pid");
    if (pid && !pid->empty()) kill(std::atoi(pid->c_str()), SIGKILL);
  }

  // StartAgent runs the agent in A's namespace with a private /etc.
  pid_t StartAgent() {
    int n = ++started_;
    log_ = dir_ / ("agent" + std::to_string(n) + ".log");
    pid_t pid = StartAgentInNs(*aNs_, AgentInNs{Data(), Sock(), log_, BaseEnv(dir_, wrapDir_ + ":" + kSystemPath),
                                                agentcmd::testing::PrivateEtc(dir_ / ("etc" + std::to_string(n)))});
    running_.push_back(pid);
    EXPECT_TRUE(AgentAnswers(Sock(), 15s)) << Diagnose();
    return pid;
  }
  // Stop signals the agent; the exit status, or -1 when it did not end.
  int Stop(pid_t pid, int sig, std::chrono::seconds limit = 15s) {
    kill(pid, sig);
    auto st = WaitExit(pid, limit);
    std::erase(running_, pid);
    if (!st) return -1;
    return WIFSIGNALED(*st) ? 128 + WTERMSIG(*st) : WEXITSTATUS(*st);
  }

  std::optional<json> Local(const std::string& method, json params = json::object(),
                            std::chrono::seconds limit = 30s) {
    return Call(Sock(), json{{"id", 1}, {"method", method}, {"params", params}}, limit);
  }
  std::string Join(const std::string& addr) {
    auto r = Local("peer_join", json{{"token", cluster_->InviteToken(addr)}});
    EXPECT_TRUE(r && (*r)["error"].get<std::string>().empty()) << (r ? r->dump() : "no answer") << Diagnose();
    if (!r) return "";
    std::string id = (*r)["result"].value("node_id", "");
    auto node = cluster_->NodeByID(id);
    EXPECT_TRUE(node);
    if (node) ApplyHubPeers(node->wg_pub);
    return id;
  }

  // ListenAtA waits until A's tunnel address exists and listens on it.
  int ListenAtA(std::chrono::seconds limit = 20s) {
    int fd = -1;
    WaitFor([&] { return (fd = BindUdpIn(*aNs_, kAAddr, kAppPort)) >= 0; }, limit);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  int AtB() {
    if (atB_ < 0) {
      atB_ = BindUdpIn(*bNs_, kBAddr, kAppPort);
      fds_.push_back(atB_);
    }
    return atB_;
  }
  void ExpectCrossing(const char* when) {
    int atA = ListenAtA();
    ASSERT_GE(atA, 0) << when << Diagnose();
    EXPECT_TRUE(Reaches(AtB(), atA, kAAddr, 15s)) << when << ": B to A" << Diagnose();
    EXPECT_TRUE(Reaches(atA, AtB(), kBAddr, 5s)) << when << ": A to B";
    std::erase(fds_, atA);
    ::close(atA);
  }
  bool TunnelPresent() { return IpIn(*aNs_, {"-o", "link", "show"}).find("drovantis0") != std::string::npos; }

  // Snapshot is what A's namespace holds: links, addresses, routes of all
  // tables, rules and the nft rule set.
  std::string Snapshot() {
    std::string out;
    // IPv6 link-local addresses of the bridge link settle on their own.
    for (auto args : std::vector<std::vector<std::string>>{{"-o", "link", "show"},
                                                           {"-4", "-o", "addr", "show"},
                                                           {"-4", "route", "show", "table", "all"},
                                                           {"-4", "rule", "show"},
                                                           {"-6", "rule", "show"}}) {
      std::string text = IpIn(*aNs_, args);
      // Link counters and states move; names and addresses must not.
      std::string names;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) {
        auto cut = line.find(" state ");
        names += line.substr(0, cut) + "\n";
      }
      out += names;
    }
    out += RunIn(*aNs_, {"nft", "list", "ruleset"}).out;
    return out;
  }

  bool LogHas(const std::string& part) { return ReadAll(log_).find(part) != std::string::npos; }

  std::string Data() const { return dir_ / "data"; }
  std::string Sock() const { return dir_ / "agent.sock"; }
  std::string Profile() const { return Data() + "/clusters/e2e"; }
  std::string Diagnose() {
    return "\n--- agent log ---\n" + ReadAll(log_) + ReadAll(log_ + ".err") + "\n--- A ---\n" +
           IpIn(*aNs_, {"-o", "addr"}) + IpIn(*aNs_, {"route"});
  }

  TempDir dir_;
  std::unique_ptr<HubAndNodes> net_;
  const NetNs *hubNs_ = nullptr, *aNs_ = nullptr, *bNs_ = nullptr;
  std::string aLink_, aBaseline_;
  std::shared_ptr<FakeCluster> cluster_;
  std::unique_ptr<FakeHub> hub1_, hub2_;
  dataplane::WGKeypair hk_, bk_;
  dataplane::DatapathPtr hubDp_, bDp_;
  std::atomic<bool> enabled_{true}, removed_{false};
  std::string wrapDir_, log_;
  std::vector<pid_t> running_;
  std::vector<int> fds_;
  int atB_ = -1;
  int started_ = 0;
};

TEST_F(SpokeEndToEnd, JoinHubDecisionsFailoverRestartAndLeave) {
  pid_t agent = StartAgent();
  const std::string id = Join(hub1_->Addr());
  ASSERT_FALSE(id.empty());
  ExpectCrossing("after the join");
  auto status = Local("list_clusters");
  ASSERT_TRUE(status);
  EXPECT_NE(status->dump().find("\"e2e\""), std::string::npos) << status->dump();

  // The hub disables the profile: the tunnel goes, the profile stays.
  enabled_ = false;
  EXPECT_TRUE(WaitFor([&] { return !TunnelPresent(); }, 10s)) << Diagnose();
  EXPECT_TRUE(fs::exists(Profile() + "/iface"));
  EXPECT_TRUE(LogHas("agent[e2e]: profile enabled=false — снимаю data-plane"));
  enabled_ = true;
  EXPECT_TRUE(WaitFor([&] { return TunnelPresent(); }, 10s)) << Diagnose();
  ExpectCrossing("after the hub enabled it again");

  // The control server in use fails: the connection moves to the other hub.
  const size_t before = hub2_->Count("ReportStatus");
  hub1_->Stop();
  EXPECT_TRUE(WaitFor([&] { return hub2_->Count("ReportStatus") > before; }, 30s)) << Diagnose();
  ExpectCrossing("after the failover");

  // Killed hard and started again: the same identity and keys, the tunnel
  // comes back by itself.
  const std::string wgKey = ReadAll(Profile() + "/wg.key");
  const std::string cert = ReadAll(Profile() + "/identity.cert");
  const std::string pinBefore = cluster_->NodeByID(id)->identity_pub;
  EXPECT_EQ(Stop(agent, SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return !TunnelPresent(); }, 10s)) << "the device goes with the process";
  agent = StartAgent();
  ExpectCrossing("after a restart");
  EXPECT_EQ(ReadAll(Profile() + "/wg.key"), wgKey);
  EXPECT_EQ(ReadAll(Profile() + "/identity.cert"), cert);
  EXPECT_EQ(cluster_->NodeByID(id)->identity_pub, pinBefore);
  EXPECT_EQ(cluster_->Nodes().size(), 1u);

  // Leave: the hub is told, the profile and its network go.
  const size_t removes = hub2_->Count("RemoveNode");
  auto left = Local("cluster_leave", json{{"name", "e2e"}});
  ASSERT_TRUE(left) << Diagnose();
  EXPECT_EQ((*left)["error"], "") << left->dump();
  EXPECT_EQ(hub2_->Count("RemoveNode"), removes + 1);
  EXPECT_FALSE(fs::exists(Profile()));
  EXPECT_TRUE(WaitFor([&] { return !TunnelPresent(); }, 5s)) << Diagnose();

  // Joined again at once, then removed by the hub.
  const std::string id2 = Join(hub2_->Addr());
  ASSERT_FALSE(id2.empty());
  ExpectCrossing("after joining again");
  removed_ = true;
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(Profile()); }, 15s)) << Diagnose();
  EXPECT_TRUE(WaitFor([&] { return !TunnelPresent(); }, 5s));
  EXPECT_TRUE(LogHas("узел удалён из кластера")) << Diagnose();

  EXPECT_EQ(Stop(agent, SIGTERM), 0) << Diagnose();
  EXPECT_EQ(Snapshot(), aBaseline_);
}

TEST_F(SpokeEndToEnd, StopWithAHungPassWaitsTwentySecondsAndLeavesNothing) {
  pid_t agent = StartAgent();
  ASSERT_FALSE(Join(hub1_->Addr()).empty());
  ExpectCrossing("after the join");
  ASSERT_NE(Snapshot(), aBaseline_);

  // An idle pass runs no tool: the subnet route taken away makes the next
  // pass put it back, and that is where it hangs.
  std::ofstream(Marker()) << "";
  IpIn(*aNs_, {"route", "del", kSubnet, "dev", "drovantis0"});
  ASSERT_TRUE(WaitFor([&] { return fs::exists(dir_ / "hung.pid"); }, 10s)) << Diagnose();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Stop(agent, SIGTERM, 40s), 0) << Diagnose();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 19s);
  EXPECT_LT(took, 30s);
  EXPECT_TRUE(LogHas("циклы профилей не завершились за 20 с")) << Diagnose();
  EXPECT_TRUE(LogHas("drovantis-agent: остановлен"));
  EXPECT_EQ(Snapshot(), aBaseline_) << Diagnose();
  // The profile stays on disk for the next start.
  EXPECT_TRUE(fs::exists(Profile() + "/wg.key"));
}

}  // namespace
}  // namespace drovantis::agent
