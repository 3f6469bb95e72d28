// The local hooks through the control socket of the real agent: agent A in
// a namespace of its own joined to a fake hub's cluster, the hub's
// userspace data plane in the hub's namespace and a second node B behind
// the hub, all on one bridge.  A reaches B only through the hub.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/dataplane/backend.h"
#include "tests/cmd/drovantis-agent/process.h"
#include "tests/support/agent/agent_in_ns.h"
#include "tests/support/agent/userspace_tunnel.h"
#include "tests/support/fakehub/fakehub.h"
#include "tests/support/netns/hub_and_nodes.h"
#include "tests/support/netns/netns.h"

namespace drovantis::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace agentcmd::testing;
using namespace testsupport;
using nlohmann::json;

// Also the directory name under clusters/ and the first half of "sock/hub-a", so these have to
// change together.
constexpr const char* kCluster = "sock";
// The 192.168.72.x addresses are on the bridge, outside the tunnel; the 10.78.0.x ones below exist
// only inside it. Pings to the latter prove the tunnel works, pings to the former do not.
constexpr const char* kHubIp = "192.168.72.1";
constexpr const char* kAIp = "192.168.72.2";
constexpr const char* kBIp = "192.168.72.3";
constexpr uint16_t kHubPort = 42320;
constexpr uint16_t kBPort = 42321;
constexpr uint16_t kAPort = 20002;
constexpr const char* kSubnet = "10.78.0.0/24";
constexpr const char* kHubAddr = "10.78.0.1";
constexpr const char* kAAddr = "10.78.0.2";
constexpr const char* kBAddr = "10.78.0.3";

// Node B, the fetch answer and the expected config view all use this one string, so the agent
// dials the port the hub's tunnel listens on.
std::string HubEndpoint() { return std::string(kHubIp) + ":" + std::to_string(kHubPort); }

// SetUp builds the network, the fake hub, the hub's tunnel and node B, but starts no agent. A test
// calls StartAgent and then JoinAndConnect, in that order: the join goes through the agent's
// socket, and only after it is A's key known and added to the hub's tunnel.
class HooksThroughSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    RequireRoot();
    net_ = std::make_unique<HubAndNodes>("hksh", std::string(kHubIp) + "/24");
    hubNs_ = &net_->Hub();
    aNs_ = &net_->Add("hksa", std::string(kAIp) + "/24");
    bNs_ = &net_->Add("hksb", std::string(kBIp) + "/24");

    cluster_ = std::make_shared<FakeCluster>(kCluster, kSubnet);
    // A socket belongs to the namespace it is created in, so the hub has to be started from inside
    // its own for A to reach it at kHubIp.
    ASSERT_TRUE(RunInNs(*hubNs_, [&] {
      FakeHub::Options o;
      o.host = kHubIp;
      o.cluster = cluster_;
      o.name = "hub-a";
      auto h = FakeHub::Start(o);
      ASSERT_TRUE(h) << h.error().Message();
      hub_ = std::move(*h);
    }));
    cluster_->SetMaster("hub-a");
    // Fetch reads hk_, which is only generated below. That works because no agent runs before
    // StartAgent, so no fetch can arrive in between.
    hub_->Handle("FetchConfig", [this](const HubRequest& r) { return Fetch(r); });

    hk_ = *dataplane::GenerateWGKeypair();
    bk_ = *dataplane::GenerateWGKeypair();
    hubDp_ = *dataplane::New("userspace", "hkshub0");
    // Without A for now: its key does not exist until the agent joins, and JoinAndConnect applies
    // the list again with it.
    ApplyHubPeers();
    StartNodeB();
  }
  void TearDown() override {
    // The check matters beyond saving a call: agent_ stays -1 until StartAgent, and kill with -1
    // signals every process the caller may signal.
    if (agent_ > 0) {
      kill(agent_, SIGKILL);
      // Waits for the process to be gone before the data directory and the namespaces it uses are
      // torn down with the fixture.
      waitpid(agent_, nullptr, 0);
    }
    // SetUp may have stopped at a failed assertion, so either tunnel can be missing. Both are
    // closed here, while net_ still holds their namespaces.
    if (bDp_) (void)bDp_->Close();
    if (hubDp_) (void)hubDp_->Close();
  }

  // The cluster's answer plus what a hub derives for the node.  A fetch
  // for the node-level name (identity rotation) reports a version.
  Reply Fetch(const HubRequest& r) {
    const auto& req = r.As<v1::FetchRequest>();
    // "node-a" is the name the rotation test writes to node.name. The version 4 given here is why
    // that test then expects the rotation to ask with 5.
    if (req.node_id() == "node-a") {
      v1::FetchResponse v;
      v.set_identity_version(4);
      return Reply::With(v);
    }
    auto resp = std::make_shared<v1::FetchResponse>();
    // The cluster fills in the common part first and its refusals are passed on unchanged.
    // Everything below is added on top of a good answer.
    grpc::Status st = cluster_->Serve(r, "hub-a", resp.get());
    if (!st.ok()) return Reply{st, nullptr, {}};
    resp->set_address(std::string(kAAddr) + "/24");
    resp->set_listen_port(kAPort);
    resp->set_hub_endpoint(HubEndpoint());
    resp->set_profile_enabled(true);
    resp->set_profile_dns(true);
    // Differs from the agent's own local switch, which starts as true, so the tests can tell the
    // hub-side settings from the local ones.
    resp->set_profile_lan(false);
    resp->set_exit_use("auto");
    resp->set_exit_preferred("sock/hub-a");
    (*resp->mutable_cluster_config())["DROVANTIS_P2P_PROBE_S"] = "7";
    (*resp->mutable_cluster_config())["DROVANTIS_INVITE_TOKEN"] = "do-not-show";
    // The diagnostic test waits for exactly this version to know that the cluster values have
    // arrived.
    resp->set_cluster_config_version(3);
    auto* hp = resp->mutable_delta()->add_add();
    hp->set_name("hub-a");
    hp->set_pubkey(hk_.PubBase64());
    // Both entries are needed. The /24 sends traffic for B through the hub, and the /32 gives the
    // hub an address of its own, by which ping finds "hub-a" and reports the path as direct.
    hp->set_allowed_ips(std::string(kSubnet) + "," + kHubAddr + "/32");
    hp->set_endpoint(HubEndpoint());
    hp->set_keepalive(5);
    return Reply{grpc::Status::OK, resp, {}};
  }

  // Builds the whole spec anew on each call, so B is listed again when A is added, and a later
  // call with another key replaces A's earlier entry. An empty aPub leaves A out.
  void ApplyHubPeers(const std::string& aPub = "") {
    std::vector<dataplane::PeerSpec> peers = {PlainPeer(bk_.PubBase64(), {std::string(kBAddr) + "/32"})};
    if (!aPub.empty()) peers.push_back(PlainPeer(aPub, {std::string(kAAddr) + "/32"}));
    const auto s = agent::testing::TunnelSpec("hkshub0", hk_, std::string(kHubAddr) + "/24", kHubPort, true, peers);
    ASSERT_TRUE(RunInNs(*hubNs_, [&] { ASSERT_TRUE(hubDp_->ApplyConfig(base::Context::Background(), s)); }));
  }

  // B has one peer, the hub, with the whole subnet behind it, so its replies to A also go through
  // the hub. The hub's entry for B names no endpoint, so B has to make contact first; the 5-second
  // keepalive sees to that.
  void StartNodeB() {
    auto hub = PlainPeer(hk_.PubBase64(), {kSubnet}, HubEndpoint());
    hub.Name = "hub-a";
    hub.Keepalive = 5;
    bDp_ = agent::testing::StartUserspaceTunnel(*bNs_, "hksb0", bk_, std::string(kBAddr) + "/24", kBPort, false, {hub});
    ASSERT_TRUE(bDp_) << "node B's tunnel";
  }

  // Returns once the control socket answers. Without the wait an early call would come back as
  // "<no answer>".
  void StartAgent() {
    agent_ = StartAgentInNs(*aNs_, AgentInNs{Data(), Sock(), Log(), BaseEnv(dir_, kSystemPath), std::nullopt});
    ASSERT_TRUE(AgentAnswers(Sock(), 15s)) << Diagnose();
  }

  // Local: the answer's result, or the error text under "error".
  json Local(const std::string& method, json params = json::object()) {
    // The 30 seconds must stay above the slowest hook: a leave with a silent hub is allowed up to
    // 12.
    auto r = Call(Sock(), json{{"id", 1}, {"method", method}, {"params", params}}, 30s);
    if (!r) return json{{"error", "<no answer>"}};
    // An empty error text counts as success.
    if (r->contains("error") && !(*r)["error"].get<std::string>().empty()) return json{{"error", (*r)["error"]}};
    return (*r)["result"];
  }
  // A result that is not an object, such as null, counts as no error. A ping result has an "error"
  // field of its own, so for ping this reads either the hook's failure or the ping's.
  std::string ErrorOf(const json& answer) { return answer.is_object() ? answer.value("error", "") : ""; }

  // JoinAndConnect joins A and waits until the tunnel carries traffic.
  void JoinAndConnect() {
    auto r = Local("peer_join", json{{"token", cluster_->InviteToken(hub_->Addr())}});
    ASSERT_EQ(ErrorOf(r), "") << r.dump() << Diagnose();
    EXPECT_EQ(r["cluster"], kCluster);
    nodeID_ = r.value("node_id", "");
    // The agent makes its WireGuard key itself and gives the hub the public half on joining. The
    // test picks it up from the cluster's record of the node.
    auto node = cluster_->NodeByID(nodeID_);
    ASSERT_TRUE(node);
    // Has to come before the wait: the hub's tunnel ignores handshakes from a key it does not
    // list, so A could not connect.
    ApplyHubPeers(node->wg_pub);
    ASSERT_TRUE(WaitFor([&] { return Connected(); }, 20s)) << Diagnose();
  }
  // False as well when the agent gives no answer or no longer lists the cluster, so the leave test
  // can use it to show that the node is out.
  bool Connected() {
    auto st = Local("status");
    for (const auto& c : st.value("clusters", json::array())) {
      if (c.value("name", "") == kCluster) return c.value("connected", false);
    }
    return false;
  }

  std::string Data() const { return dir_ / "data"; }
  std::string Sock() const { return dir_ / "agent.sock"; }
  std::string Log() const { return dir_ / "agent.log"; }
  std::string Profile() const { return Data() + "/clusters/" + kCluster; }
  // Meant to be streamed into an assertion, where it is evaluated only on failure, so passing runs
  // do not read the logs.
  std::string Diagnose() { return "\n--- agent log ---\n" + ReadAll(Log()) + ReadAll(Log() + ".err"); }

  // Members are destroyed from last to first: the tunnels and the hub go before the network, and
  // the directory goes last. Keep dir_ and net_ at the top.
  TempDir dir_;
  std::unique_ptr<HubAndNodes> net_;
  // Point into net_ and own nothing.
  const NetNs *hubNs_ = nullptr, *aNs_ = nullptr, *bNs_ = nullptr;
  std::shared_ptr<FakeCluster> cluster_;
  std::unique_ptr<FakeHub> hub_;
  dataplane::WGKeypair hk_, bk_;
  dataplane::DatapathPtr hubDp_, bDp_;
  pid_t agent_ = -1;
  // Set by JoinAndConnect; the rotation test compares it with the name the hub is asked for.
  std::string nodeID_;
};

// JSON types by name, for the key tables below.
bool HasType(const json& v, const std::string& type) {
  // "int" is stricter than "number": 7 passes as both, 0.4 only as "number". A name not listed
  // here returns false, so a typo in a key table fails the test instead of passing unseen.
  if (type == "text") return v.is_string();
  if (type == "bool") return v.is_boolean();
  if (type == "int") return v.is_number_integer();
  if (type == "number") return v.is_number();
  if (type == "list") return v.is_array();
  if (type == "map") return v.is_object();
  if (type == "null") return v.is_null();
  if (type == "list|null") return v.is_array() || v.is_null();
  if (type == "map|null") return v.is_object() || v.is_null();
  return false;
}

// Equal size plus the presence of each listed key means exactly these keys, so a key added to an
// answer has to be added to its table too. The assertions end only this helper; the calling test
// goes on.
void ExpectShape(const json& m, const std::vector<std::pair<std::string, std::string>>& keys, const std::string& what) {
  ASSERT_TRUE(m.is_object()) << what << ": " << m.dump();
  EXPECT_EQ(m.size(), keys.size()) << what << ": " << m.dump();
  for (const auto& [k, t] : keys) {
    ASSERT_TRUE(m.contains(k)) << what << " lacks " << k << ": " << m.dump();
    EXPECT_TRUE(HasType(m.at(k), t)) << what << "." << k << " is not " << t << ": " << m.at(k).dump();
  }
}

TEST_F(HooksThroughSocket, PingByAddressAndByNameReportsThePath) {
  StartAgent();
  JoinAndConnect();
  // The lambda is called on the spot, and the reply it builds is what gets registered.
  hub_->Answer("ListNodes", [&] {
    v1::ListNodesResponse nodes;
    auto* b = nodes.add_nodes();
    b->set_name("node-b");
    b->set_wg_addr(kBAddr);
    auto* blank = nodes.add_nodes();
    blank->set_name("hub-a");  // listed without an address
    return Reply::With(nodes);
  }());

  struct Case {
    std::string target, addr, via, path;
  } cases[] = {
      {kBAddr, kBAddr, "hub-a", "hub"},    // an address, routed by the hub's subnet
      {"node-b", kBAddr, "hub-a", "hub"},  // a name from the hub's node list
      {"hub-a", kHubAddr, "hub-a", "direct"},  // listed empty: the peer's own /32, answered by the hub itself
  };
  for (const auto& c : cases) {
    json r;
    // The tunnel may need a moment for its first replies.
    WaitFor([&] {
      // Each try sends a single echo, and r keeps the last answer. If no reply comes in 15
      // seconds, the checks below fail and print it.
      r = Local("ping", json{{"__cluster", kCluster}, {"name", c.target}, {"count", 1}, {"wait", 1}});
      return r.value("received", 0) > 0;
    }, 15s);
    ExpectShape(r,
                {{"target", "text"}, {"addr", "text"}, {"iface", "text"}, {"via", "text"}, {"path", "text"},
                 {"sent", "int"}, {"received", "int"}, {"loss_pct", "int"}, {"rtt_min", "number"},
                 {"rtt_avg", "number"}, {"rtt_max", "number"}, {"error", "text"}},
                c.target);
    EXPECT_EQ(r["target"], c.target);
    EXPECT_EQ(r["addr"], c.addr);
    EXPECT_EQ(r["iface"], "drovantis0");
    EXPECT_EQ(r["via"], c.via) << c.target;
    EXPECT_EQ(r["path"], c.path) << c.target;
    EXPECT_EQ(r["sent"], 1);
    EXPECT_EQ(r["received"], 1) << c.target << " " << r.dump();
    EXPECT_EQ(r["loss_pct"], 0);
    EXPECT_EQ(r["error"], "");
  }

  // The node's own address is not relayed by anyone.
  auto self = Local("ping", json{{"__cluster", kCluster}, {"name", kAAddr}, {"count", 1}, {"wait", 1}});
  EXPECT_EQ(self["path"], "local") << self.dump();
  EXPECT_EQ(self["via"], "") << self.dump();

  // An address outside every peer still goes out, the way the host's
  // routes send it (here B's bridge address), named after the tunnel.
  auto off = Local("ping", json{{"__cluster", kCluster}, {"name", kBIp}, {"count", 1}, {"wait", 1}});
  EXPECT_EQ(off["via"], "") << off.dump();
  // Empty, where the node's own address gives "local". As via is empty in both cases, path is what
  // tells them apart.
  EXPECT_EQ(off["path"], "");
  EXPECT_EQ(off["iface"], "drovantis0");
  EXPECT_EQ(off["received"], 1);

  EXPECT_EQ(ErrorOf(Local("ping", json{{"__cluster", kCluster}, {"name", "ghost"}})), "ping: узел \"ghost\" не найден");
  // node-b is a name that resolves in the joined cluster, so the error can only come from the
  // unknown cluster.
  EXPECT_EQ(ErrorOf(Local("ping", json{{"__cluster", "other"}, {"name", "node-b"}})),
            "ping: кластер \"other\" не подключён");

  // A hub that does not answer its node list costs three seconds, not the
  // command: the name is found among the tunnel's own peers.
  hub_->SetDelay("ListNodes", 20s);
  auto t0 = std::chrono::steady_clock::now();
  auto slow = Local("ping", json{{"__cluster", kCluster}, {"name", "hub-a"}, {"count", 1}, {"wait", 1}});
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(slow["addr"], kHubAddr) << slow.dump();
  EXPECT_EQ(slow["path"], "direct");
  // The lower bound shows that the node list was really waited for, with 100 ms of slack below
  // three seconds. The upper one leaves room for the ping itself but stays far under the hub's
  // 20-second delay.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 8s);
  hub_->SetDelay("ListNodes", 0ms);
}

// One agent runs through all steps, so their order counts: the rotation in the hub's name for the
// node needs the profile, and the leave near the end deletes it.
TEST_F(HooksThroughSocket, SettingsExitAndRotationHooks) {
  StartAgent();
  JoinAndConnect();

  // The hub-side settings as the last fetch brought them.
  ASSERT_TRUE(WaitFor([&] { return Local("get_settings", json{{"__cluster", kCluster}}).value("exit_preferred", "") != ""; },
                      10s));
  auto hubSide = Local("get_settings", json{{"__cluster", kCluster}});
  EXPECT_EQ(hubSide["enabled"], true) << hubSide.dump();
  EXPECT_EQ(hubSide["dns"], true);
  EXPECT_EQ(hubSide["lan"], false);
  EXPECT_EQ(hubSide["exit_use"], "auto");
  EXPECT_EQ(hubSide["exit_preferred"], "sock/hub-a");
  EXPECT_EQ(hubSide["cluster"], kCluster);
  EXPECT_TRUE(hubSide["log_level"].is_string());
  EXPECT_EQ(Local("get_exit_preferred")["preferred"], "sock/hub-a");

  // Local switches: a patch changes only what it names.
  auto local = Local("get_profile_settings", json{{"__cluster", kCluster}});
  // The local switches all start as true, lan included, though the hub said false above: the two
  // sets are kept apart.
  EXPECT_EQ(local, (json{{"cluster", kCluster}, {"enabled", true}, {"dns", true}, {"lan", true}}));
  EXPECT_EQ(Local("set_profile_settings", json{{"__cluster", kCluster}, {"dns", false}}),
            (json{{"ok", true}, {"cluster", kCluster}}));
  EXPECT_EQ(Local("set_profile_settings", json{{"__cluster", kCluster}, {"lan", false}, {"enabled", true}}),
            (json{{"ok", true}, {"cluster", kCluster}}));
  // dns is still false after the second patch, which did not name it, and lan is now false as
  // well.
  EXPECT_EQ(Local("get_profile_settings", json{{"__cluster", kCluster}}),
            (json{{"cluster", kCluster}, {"enabled", true}, {"dns", false}, {"lan", false}}));
  // The file holds the same three switches without the cluster name.
  EXPECT_EQ(json::parse(ReadAll(Profile() + "/profile.json")),
            (json{{"enabled", true}, {"dns", false}, {"lan", false}}));
  EXPECT_EQ(ErrorOf(Local("get_profile_settings", json{{"__cluster", "other"}})),
            "get_profile_settings: кластер \"other\" не подключён");
  EXPECT_EQ(ErrorOf(Local("set_profile_settings", json{{"__cluster", "other"}, {"dns", true}})),
            "set_profile_settings: кластер \"other\" не подключён");
  EXPECT_EQ(ErrorOf(Local("get_settings", json{{"__cluster", "other"}})), "get_settings: кластер \"other\" не подключён");

  // The per-cluster toggle is a file the spoke loop follows, announced to
  // subscribers; without a cluster it is the node-wide intent.
  agentcmd::testing::LineClient events;
  ASSERT_TRUE(events.Connect(Sock()));
  ASSERT_TRUE(events.Send(json{{"id", 9}, {"method", "subscribe"}}));
  // Reads the answer to the subscription before anything is toggled, so the event below cannot
  // come too early to be seen.
  ASSERT_TRUE(events.Read(5s));
  EXPECT_EQ(Local("set_exit_toggle", json{{"__cluster", kCluster}, {"on", true}}), (json{{"ok", true}, {"global", false}}));
  EXPECT_EQ(ReadAll(Profile() + "/exit.toggle"), "on");
  bool announced = false;
  // Other events may arrive first and are skipped. The loop gives up after 20 of them or after
  // five seconds of silence.
  for (int i = 0; i < 20 && !announced; ++i) {
    auto ev = events.Read(5s);
    if (!ev) break;
    announced = ev->value("event", "") == "exit.toggle" && (*ev)["data"] == json{{"on", true}};
  }
  EXPECT_TRUE(announced);
  EXPECT_EQ(Local("set_exit_toggle", json{{"__cluster", kCluster}, {"on", false}}), (json{{"ok", true}, {"global", false}}));
  // Off is the absence of the file, not a file that says "off".
  EXPECT_FALSE(fs::exists(Profile() + "/exit.toggle"));
  EXPECT_EQ(Local("set_exit_toggle", json{{"on", true}}), (json{{"ok", true}, {"global", true}}));
  EXPECT_TRUE(Connected()) << "the toggles keep the tunnel";

  // Turning the exit off answers with the full state, so one call checks both the switch and the
  // 13 keys.
  auto state = Local("exit_control", json{{"on", false}});
  ExpectShape(state,
              {{"on", "bool"}, {"preferred", "text"}, {"active", "text"}, {"applied", "text"}, {"tunneled", "bool"},
               {"reason", "text"}, {"hint", "text"}, {"candidates", "list"}, {"ts", "int"},
               {"internet_addr", "text"}, {"internet_ok", "bool"}, {"internet_at", "int"}, {"internet_ok_at", "int"}},
              "exit_control");
  EXPECT_EQ(ErrorOf(Local("exit_control")), "exit_control: нужен on или preferred");
  // Blank text is accepted, while "nocluster" below, which has no slash, is refused.
  EXPECT_EQ(Local("set_exit_preferred", json{{"preferred", " \t"}}), (json{{"ok", true}}));
  EXPECT_EQ(ErrorOf(Local("set_exit_preferred", json{{"preferred", "nocluster"}})),
            "exit: preferred нужен в формате cluster/name");

  // The node-level identity rotates with the handler's hub client, under
  // the name the hub knows the node by in that client's cluster: the
  // profile's, though the data directory holds no node.name.
  ASSERT_FALSE(fs::exists(Data() + "/node.name"));
  const std::string certBefore = ReadAll(Data() + "/identity.cert");
  hub_->AnswerOnce("RotateIdentity", Reply::With(v1::RotateIdentityResponse{}));
  auto rotated = Local("identity_rotate");
  EXPECT_EQ(rotated, (json{{"ok", true}, {"msg", "ротация выполнена"}})) << Diagnose();
  auto asks = hub_->Requests("RotateIdentity");
  ASSERT_FALSE(asks.empty());
  // The name given on joining, which shows that the rotation found it in the profile.
  EXPECT_EQ(asks.back().As<v1::RotateIdentityRequest>().node_id(), nodeID_);
  EXPECT_NE(ReadAll(Data() + "/identity.cert"), certBefore);

  // A refused rotation is reported and keeps the identity.
  const std::string certNow = ReadAll(Data() + "/identity.cert");
  hub_->AnswerOnce("RotateIdentity", Reply::Error(grpc::StatusCode::PERMISSION_DENIED, "stale signature"));
  auto refused = Local("identity_rotate");
  // The hub's own words have to reach the caller, whatever text the agent puts around them.
  EXPECT_NE(ErrorOf(refused).find("stale signature"), std::string::npos) << refused.dump();
  EXPECT_EQ(ReadAll(Data() + "/identity.cert"), certNow);

  // Leave: the hub forgets the node, the profile and the cluster go.
  const size_t removes = hub_->Count("RemoveNode");
  EXPECT_EQ(Local("cluster_leave", json{{"name", kCluster}}), (json{{"ok", true}, {"cluster", kCluster}}));
  // Counted as a difference, so exactly one removal belongs to this leave, whatever came before.
  EXPECT_EQ(hub_->Count("RemoveNode"), removes + 1);
  EXPECT_FALSE(fs::exists(Profile()));
  // With the cluster gone the client stays: the rotation falls back to
  // the data directory's name, and with neither it says which files it
  // looked for.
  EXPECT_EQ(ErrorOf(Local("identity_rotate")),
            "identity_rotate: имя узла не найдено ни в " + Profile() + "/node.name, ни в " + Data() + "/node.name");
  EXPECT_EQ(ReadAll(Data() + "/identity.cert"), certNow);
  // Now the fallback file exists. Fetch knows "node-a" and reports identity version 4 for it, so
  // the rotation must ask with 4 + 1 = 5.
  ASSERT_TRUE(base::WriteFile(Data() + "/node.name", "node-a", 0600));
  hub_->AnswerOnce("RotateIdentity", Reply::With(v1::RotateIdentityResponse{}));
  EXPECT_EQ(Local("identity_rotate"), (json{{"ok", true}, {"msg", "ротация выполнена"}})) << Diagnose();
  asks = hub_->Requests("RotateIdentity");
  EXPECT_EQ(asks.back().As<v1::RotateIdentityRequest>().node_id(), "node-a");
  EXPECT_EQ(asks.back().As<v1::RotateIdentityRequest>().identity_version(), 5u);
  EXPECT_NE(ReadAll(Data() + "/identity.cert"), certNow);
  auto st = Local("status");
  // The quotes are part of the search, so a path ending in agent.sock does not count as a mention
  // of the cluster.
  EXPECT_EQ(st.dump().find("\"sock\""), std::string::npos) << st.dump();
}

// A hub that never answers the removal holds the leave five seconds at
// most; the node can join the cluster again at once.
TEST_F(HooksThroughSocket, LeaveWithAHungHubAndJoinAgain) {
  StartAgent();
  JoinAndConnect();
  // Longer than the upper bound checked below, so a leave that waited for the hub's answer would
  // fail the test.
  hub_->SetDelay("RemoveNode", 30s);
  auto t0 = std::chrono::steady_clock::now();
  // Still ok: the local leave does not depend on the hub having confirmed the removal.
  EXPECT_EQ(Local("cluster_leave", json{{"name", kCluster}}), (json{{"ok", true}, {"cluster", kCluster}}));
  auto took = std::chrono::steady_clock::now() - t0;
  // Shows that the hub was given its five seconds, less 100 ms of slack, and was not skipped.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 12s);
  EXPECT_FALSE(fs::exists(Profile()));
  // The answer says ok, so the log is where the failed removal can be seen.
  EXPECT_NE(ReadAll(Log()).find("remove node на лидере"), std::string::npos) << Diagnose();
  EXPECT_FALSE(Connected());
  hub_->SetDelay("RemoveNode", 0ms);

  // Runs against the same agent process and gives the hub's tunnel whatever key the new join
  // registered.
  JoinAndConnect();
  // The leave deleted the whole profile directory, so this file has to come from the second join.
  EXPECT_TRUE(fs::exists(Profile() + "/iface"));
}

TEST_F(HooksThroughSocket, DiagnosticViewsKeysAndTypes) {
  StartAgent();
  JoinAndConnect();
  auto show = [&](const std::string& kind) { return Local("show_diag", json{{"__cluster", kCluster}, {"kind", kind}}); };
  // The cluster values arrive with the first full fetch.
  ASSERT_TRUE(WaitFor([&] { return show("config")["cluster_config"]["version"] == 3; }, 10s)) << show("config").dump();

  // Shared by "config" and "diag", which each add keys of their own below. A key added to only one
  // of the views belongs in that view's copy, not here.
  const std::vector<std::pair<std::string, std::string>> profileKeys = {
      {"cluster", "text"},        {"iface", "text"},          {"node", "text"},
      {"addr", "text"},           {"last_addr", "text"},      {"wg_addr", "text"},
      {"subnet", "text"},         {"p2p_port", "int"},        {"master_hub", "text"},
      {"hub_active", "text"},     {"hub_switch_reason", "text"}, {"known_hubs", "int"},
      {"hub_endpoint", "text"},   {"hub_endpoints", "list|null"}, {"hub_endpoint_active", "text"},
      {"hub_endpoint_override", "text"}, {"last_probe_ok", "bool"}, {"etag", "text"},
      {"last_etag", "text"},      {"dp_epoch", "int"},        {"applied_owner", "text"},
      {"toggle_off", "bool"},     {"removed", "bool"},        {"exit_candidates", "list|null"},
      {"last_exit_rtt", "number"}, {"last_exit_rtt_at", "int"}, {"last_exit_rx", "int"},
      {"probe_ok_at", "int"},     {"probe_at", "int"},        {"p2p", "map"},
      {"cluster_config", "map"},  {"routes", "map"}};
  auto config = show("config");
  auto withConfig = profileKeys;
  withConfig.push_back({"dataplane", "text"});
  ExpectShape(config, withConfig, "config");
  EXPECT_EQ(config["dataplane"], "userspace");
  EXPECT_EQ(config["cluster"], kCluster);
  // Fetch gave the hub as a peer with this endpoint and exactly the cluster's subnet, which is
  // what the view looks for.
  EXPECT_EQ(config["hub_endpoint_active"], HubEndpoint());
  EXPECT_EQ(config["known_hubs"], 1);
  EXPECT_EQ(config["removed"], false);
  ExpectShape(config["p2p"],
              {{"fallback_s", "int"}, {"rx_window_s", "int"}, {"rx_stale_s", "int"}, {"idle_ttl_s", "int"},
               {"probe_s", "int"}, {"probe_k", "int"}, {"retry_s", "int"}, {"hs_fresh_s", "int"}},
              "p2p");
  EXPECT_EQ(config["p2p"]["probe_s"], 7) << "the tuning in force follows the cluster values";
  ExpectShape(config["cluster_config"], {{"version", "int"}, {"values", "map|null"}, {"staged", "text"}}, "cluster_config");
  // Text here, as the hub sent it, but the integer 7 under p2p, where it has been parsed and put
  // to use.
  EXPECT_EQ(config["cluster_config"]["values"]["DROVANTIS_P2P_PROBE_S"], "7");
  EXPECT_EQ(config["cluster_config"]["values"]["DROVANTIS_INVITE_TOKEN"], "[REDACTED]");
  // Searches the whole view, so the token may not turn up under some other key either.
  EXPECT_EQ(config.dump().find("do-not-show"), std::string::npos);
  ExpectShape(config["routes"], {{"Subnet", "text"}, {"HostRoutes", "list|null"}, {"HostKey", "text"}}, "routes");

  auto diag = show("diag");
  auto withDiag = profileKeys;
  withDiag.insert(withDiag.end(), {{"exit_active", "text"}, {"exit_preferred", "text"}, {"exit_blacklist", "map"}});
  ExpectShape(diag, withDiag, "diag");
  EXPECT_EQ(diag["exit_preferred"], "sock/hub-a");

  // Counters: one element per peer of the back-end's state.
  ASSERT_TRUE(WaitFor([&] { return !show("counters").value("peers", json::array()).empty(); }, 10s));
  auto counters = show("counters");
  ExpectShape(counters, {{"cluster", "text"}, {"iface", "text"}, {"peers", "list"}}, "counters");
  const json& peer = counters["peers"][0];
  EXPECT_EQ(peer["pub"], hk_.PubBase64());
  // Checked key by key instead of with ExpectShape, as the rate keys may or may not be there yet
  // and would upset the size check.
  for (const auto& [k, t] : std::vector<std::pair<std::string, std::string>>{
           {"pub", "text"}, {"endpoint", "text"}, {"allowed_ips", "list|null"}, {"last_handshake", "int"},
           {"rx", "int"}, {"tx", "int"}}) {
    EXPECT_TRUE(peer.contains(k) && HasType(peer[k], t)) << k << ": " << peer.dump();
  }
  // The rate keys come with the tracker's first samples.
  ASSERT_TRUE(WaitFor([&] { return show("counters")["peers"][0].contains("rx_bps"); }, 10s));
  for (const char* k : {"rx_bps", "tx_bps", "capacity_bps", "util_pct"}) {
    EXPECT_TRUE(show("counters")["peers"][0][k].is_number()) << k;
  }

  auto sup = show("supervision");
  ExpectShape(sup, {{"cluster", "text"}, {"peers", "list"}}, "supervision");
  for (const auto& e : sup["peers"]) {
    if (e.value("hub", false)) {
      // Holds for whatever hub elements the list has at this moment; the exact values are covered
      // by the unit test.
      EXPECT_EQ(e["direct"], false) << e.dump();
    }
  }

  auto dumps = show("dumps");
  // netlink has to be null because the back-end is "userspace". The uapi part may be a map or
  // null.
  ExpectShape(dumps,
              {{"backend", "text"}, {"ts", "int"}, {"uapi", "map|null"}, {"netlink", "null"}, {"rates", "map"},
               {"current_state", "map"}},
              "dumps");
  EXPECT_EQ(dumps["backend"], "userspace");
  ExpectShape(dumps["current_state"], {{"ifname", "text"}, {"peers", "list"}}, "current_state");
  // Must stop the test here, since the next check takes element 0.
  ASSERT_FALSE(dumps["current_state"]["peers"].empty());
  ExpectShape(dumps["current_state"]["peers"][0],
              {{"pub", "text"}, {"endpoint", "text"}, {"last_handshake", "int"}, {"rx", "int"}, {"tx", "int"}},
              "current_state peer");

  auto probe = show("probe");
  ExpectShape(probe, {{"hubs", "list"}, {"ts", "int"}}, "probe");
  // The fake hub lists itself without a data-plane endpoint, so nothing
  // is probed; the probe of a listed endpoint is covered by the unit test.
  for (const auto& h : probe["hubs"]) {
    ExpectShape(h, {{"name", "text"}, {"addr", "text"}, {"port", "int"}, {"reachable", "bool"}, {"rtt_ms", "int"},
                    {"error", "text"}},
                "probe hub");
  }

  auto exitView = Local("show_diag", json{{"__cluster", kCluster}, {"kind", "exit"}});
  // The same number of keys as the exit_control answer.
  EXPECT_EQ(exitView.size(), 13u) << exitView.dump();

  // No view carries a key the node keeps secret.
  const std::string wgKey = ReadAll(Profile() + "/wg.key");
  // wg.key holds the raw key bytes, while a view would print base64, so the key is converted
  // before the search. If it could not be read, the search below would prove nothing, hence the
  // assertion.
  auto priv = dataplane::WGKeypairFromPriv(std::vector<uint8_t>(wgKey.begin(), wgKey.end()));
  ASSERT_TRUE(priv);
  for (const auto& v : {config, diag, counters, sup, dumps}) {
    EXPECT_EQ(v.dump().find(priv->PrivBase64()), std::string::npos) << v.dump();
  }

  // The cluster is connected here, so the kind gets judged and the error lists the known ones.
  EXPECT_EQ(ErrorOf(show("bogus")),
            "show: неизвестный kind \"bogus\" (config|hubs|counters|supervision|exit|diag|dumps|probe)");
  // The same unknown kind with an unknown cluster gives the cluster error: that check comes first.
  EXPECT_EQ(ErrorOf(Local("show_diag", json{{"__cluster", "other"}, {"kind", "bogus"}})),
            "show bogus: кластер \"other\" не подключён");
  EXPECT_EQ(ErrorOf(Local("show_diag", json{{"__cluster", "other"}, {"kind", "config"}})),
            "show config: кластер \"other\" не подключён");
}

}  // namespace
}  // namespace drovantis::agent
