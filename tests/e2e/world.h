// The world the end-to-end programs run in: the fake hub program (control
// server and hub tunnel) in one namespace and real agents with the
// userspace data plane in namespaces of their own, all on one bridge.
// Each agent has a private /etc and a directory of its own below the
// world's temporary directory; the hub prints its join tokens.
//
// A fixture owns one World and drives it in three steps, so that its own
// set-up of the namespaces comes between them: Build (namespaces on the
// bridge), Start (hub, then every agent) and TearDown (agents killed, the
// hub stopped and expected to end cleanly).  The namespaces go when the
// World does; whatever a fixture links to them must go first, so it is
// declared after the World.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/command.h"
#include "tests/cmd/drovantis-agent/process.h"
#include "tests/support/agent/agent_in_ns.h"
#include "tests/support/netns/hub_and_nodes.h"
#include "tests/support/netns/netns.h"

namespace drovantis::e2e {

// The helpers every scenario of the world uses.
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using agentcmd::testing::ReadAll;
using agentcmd::testing::Spawn;
using agentcmd::testing::SpawnSpec;
using agentcmd::testing::WaitExit;
using agentcmd::testing::WaitFor;
using testsupport::NetNs;
using testsupport::RunIn;

// kPath is the PATH every program of the world runs with.
inline constexpr const char* kPath = agentcmd::testing::kSystemPath;

// WorldSpec is what tells one world from another, so that programs run
// side by side without clashing.
struct WorldSpec {
  std::string prefix;    // of the namespaces' tags and of the hub's tunnel name
  std::string cluster;   // the hub's cluster
  std::string underlay;  // the bridge's /24 as its first three octets: the hub .1, node i .1(i+1)
  std::string tunnel;    // the cluster's /24 likewise: node i, enrolled (i+1)th, holds .(i+2)
  int nodes = 3;
  int tokens = 3;  // the join tokens the hub prints
};

class World {
 public:
  struct Node {
    const testsupport::NetNs* ns = nullptr;  // owned by the world's network
    pid_t pid = -1;   // the agent, -1 when none runs
    std::string id;   // given by the join
    std::string log;  // the agent's log file; its output goes beside it
  };

  explicit World(WorldSpec spec);
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Build makes the hub's and the nodes' namespaces and attaches them to
  // the bridge; the hub forwards.
  void Build();
  // Start runs the hub until it has printed its tokens, then every
  // node's agent until it answers; agentEnv is added to the environment
  // of every agent started from now on.
  void Start(std::vector<std::string> agentEnv = {});
  // TearDown kills every agent that still runs and stops the hub.
  void TearDown();

  // StartAgent runs node i's agent in its namespace with a fresh private
  // /etc and waits until its socket answers.
  void StartAgent(int i);
  // StopAgent signals node i's agent and gives its exit status (128 +
  // signal when a signal ended it, -1 when it did not end or was not running).
  int StopAgent(int i, int sig);
  // StopHub ends the hub with SIGTERM; true when it exited with 0 (false
  // when it had stopped already).
  bool StopHub();

  // Join enrols node i with the hub's ith token, in node order, and
  // notes the node ids.
  void Join();
  // Pings sends echo requests from node i until one is answered.
  bool Pings(int i, const std::string& addr, Clock::duration limit);

  // Local sends one request to node i's agent and gives its answer.
  std::optional<json> Local(int i, const std::string& method, json params = json::object(),
                            std::chrono::seconds limit = std::chrono::seconds(30));
  // ErrorOf is the error of an answer ("" for none, "no answer").
  static std::string ErrorOf(const std::optional<json>& r);
  // Client runs the command-line client in node i's namespace against
  // its agent.
  base::CommandResult Client(int i, std::vector<std::string> args);

  std::vector<std::string> Tokens();
  // Diagnose is node i's agent log and the hub's errors, for failure
  // messages.
  std::string Diagnose(int i);

  std::string HubIp() const { return spec_.underlay + ".1"; }
  std::string Underlay(int i) const { return spec_.underlay + ".1" + std::to_string(i + 1); }
  std::string TunnelAddr(int i) const { return spec_.tunnel + "." + std::to_string(i + 2); }
  const std::string& Cluster() const { return spec_.cluster; }
  std::string Sock(int i) const;
  // Profile is node i's directory of the cluster in its data directory.
  std::string Profile(int i) const;
  std::string HubErrors() const;

  Node& node(int i) { return nodes_.at(static_cast<size_t>(i)); }
  const std::vector<Node>& Nodes() const { return nodes_; }
  const testsupport::NetNs& Ns(int i) const { return *nodes_.at(static_cast<size_t>(i)).ns; }
  const agentcmd::testing::TempDir& Dir() const { return dir_; }

 private:
  void startHub();
  std::string nodeDir(int i) const;

  const WorldSpec spec_;
  agentcmd::testing::TempDir dir_;
  std::unique_ptr<testsupport::HubAndNodes> net_;
  const testsupport::NetNs* hubNs_ = nullptr;
  std::vector<Node> nodes_;
  std::vector<std::string> agentEnv_;
  pid_t hubPid_ = -1;
  int started_ = 0;  // agent starts so far, for a fresh /etc each time
};

}  // namespace drovantis::e2e
