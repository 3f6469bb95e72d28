/*
 * Sets up a hub process and several agent processes, each in its own network namespace, and drives
 * them through signals, pings, local-socket calls and the client program. Build lays out
 * namespaces and addresses, Start launches the hub and then the agents, and Join gives each
 * running agent one token; each step relies on the one before it. Tokens travel through the hub's
 * output file, while log files supply the text of failure messages. A pid that is not above zero
 * stands for a process that isn't running, and both stopping and teardown depend on that mark.
 */
#include "tests/e2e/world.h"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace drovantis::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agentcmd::testing::AgentAnswers;
using agentcmd::testing::AgentInNs;
using agentcmd::testing::BaseEnv;
using agentcmd::testing::Call;
using agentcmd::testing::PrivateEtc;
using agentcmd::testing::SanitizerEnv;
using agentcmd::testing::StartAgentInNs;

// The node count is read from spec_, since the parameter has been moved from by then; this needs
// spec_ declared before nodes_.
World::World(WorldSpec spec) : spec_(std::move(spec)), nodes_(static_cast<size_t>(spec_.nodes)) {}

void World::Build() {
  net_ = std::make_unique<testsupport::HubAndNodes>(spec_.prefix + "hub", HubIp() + "/24");
  hubNs_ = &net_->Hub();
  if (spec_.secondHub) {
    auto add = RunIn(*hubNs_, {"ip", "addr", "add", Hub2Ip() + "/24", "dev", net_->HubLink()});
    if (add.exit_code != 0) throw std::runtime_error("the second hub's address: " + add.err);
  }
  for (int i = 0; i < spec_.nodes; ++i) {
    node(i).ns = &net_->Add(spec_.prefix + "n" + std::to_string(i + 1), Underlay(i) + "/24");
  }
  if (!spec_.underlay6.empty()) {
    addAddress6(*hubNs_, net_->HubLink(), "1");
    for (int i = 0; i < spec_.nodes; ++i)
      addAddress6(Ns(i), net_->Link(static_cast<size_t>(i)), "1" + std::to_string(i + 1));
  }
}

// No duplicate detection: the address is usable at once.
void World::addAddress6(const NetNs& ns, const std::string& dev, const std::string& host) {
  // The host part is appended as plain text, so underlay6 must end where it can follow:
  // "fd77:216::" with "11" gives fd77:216::11/64 for the first node.
  auto add = RunIn(ns, {"ip", "-6", "addr", "add", spec_.underlay6 + host + "/64", "dev", dev, "nodad"});
  if (add.exit_code != 0) throw std::runtime_error("an IPv6 address on the bridge: " + add.err);
}

void World::Start(std::vector<std::string> agentEnv) {
  // Kept so that an agent restarted later by StartAgent gets the same settings.
  agentEnv_ = std::move(agentEnv);
  ASSERT_NO_FATAL_FAILURE(startHub());
  for (int i = 0; i < spec_.nodes; ++i) ASSERT_NO_FATAL_FAILURE(StartAgent(i));
}

void World::TearDown() {
  // All agents are killed before the first wait, so they die in parallel; SIGKILL can't be caught,
  // which lets the waits below go without a time limit.
  for (auto& n : nodes_) {
    if (n.pid > 0) kill(n.pid, SIGKILL);
  }
  for (auto& n : nodes_) {
    if (n.pid > 0) waitpid(n.pid, nullptr, 0);
    n.pid = -1;
  }
  // A scenario may have stopped the hub already; StopHub would then return false and fail the test
  // here.
  if (hubPid_ > 0) {
    EXPECT_TRUE(StopHub()) << "the hub's stop:\n" << HubErrors();
  }
}

void World::startHub() {
  SpawnSpec s;
  // "ip netns exec" replaces itself with the hub program, so hubPid_ is the hub's own pid and
  // StopHub's signal reaches it.
  s.program = "/usr/sbin/ip";
  s.args = {"netns",         "exec",        hubNs_->Name(),   DROVANTIS_FAKEHUB_BINARY,
            "--host",        HubIp(),       "--port",         "7443",
            "--cluster",     spec_.cluster, "--subnet",       spec_.tunnel + ".0/24",
            "--name",        "hub",         "--tokens",       std::to_string(spec_.tokens),
            "--tunnel-port", "51820",       "--tunnel-iface", spec_.prefix + "hub0"};
  if (!spec_.underlay6.empty()) s.args.insert(s.args.end(), {"--entry", HubEntry6()});
  if (spec_.secondHub) {
    s.args.insert(s.args.end(), {"--hub2-host", Hub2Ip(), "--hub2-tunnel-port", "51821", "--hub2-tunnel-iface",
                                 spec_.prefix + "hub1"});
  }
  s.env = SanitizerEnv();
  s.env.push_back(std::string("PATH=") + kPath);
  s.out = dir_ / "hub.out";
  s.err = dir_ / "hub.err";
  hubPid_ = Spawn(s);
  // The printed tokens double as the sign that the hub is up. The count must match exactly, so
  // surplus tokens would also run into the time limit.
  ASSERT_TRUE(WaitFor([&] { return Tokens().size() == size_t(spec_.tokens); }, 15s)) << HubErrors();
  if (spec_.secondHub) {
    ASSERT_NO_FATAL_FAILURE(routeEachHubOwnTunnel());
  }
}

// Both hub tunnels carry the cluster's subnet in one namespace: what a
// hub relays must go back into its own tunnel, not the one whose route
// the kernel happens to prefer.
void World::routeEachHubOwnTunnel() {
  const std::string subnet = spec_.tunnel + ".0/24";
  int table = 2150;
  for (const std::string& dev : {spec_.prefix + "hub0", spec_.prefix + "hub1"}) {
    const std::string t = std::to_string(table++);
    auto r = RunIn(*hubNs_, {"ip", "route", "add", subnet, "dev", dev, "table", t});
    ASSERT_EQ(r.exit_code, 0) << dev << ": " << r.err;
    // Only packets arriving from this tunnel match, and preference 100 comes before the main
    // table's 32766. Tables 2150 and 2151 thus each hold one tunnel's route.
    r = RunIn(*hubNs_, {"ip", "rule", "add", "iif", dev, "lookup", t, "pref", "100"});
    ASSERT_EQ(r.exit_code, 0) << dev << ": " << r.err;
  }
}

// True only if the hub exits by itself with status 0 after SIGTERM; the pid is cleared, so a
// second call returns false.
bool World::StopHub() {
  if (hubPid_ <= 0) return false;  // kill(-1) would reach every process
  kill(hubPid_, SIGTERM);
  auto st = WaitExit(hubPid_, 10s);
  hubPid_ = -1;
  return st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0;
}

std::vector<std::string> World::Tokens() {
  std::vector<std::string> out;
  std::istringstream in(ReadAll(dir_ / "hub.out"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("token ", 0) == 0) out.push_back(line.substr(6));
  }
  return out;
}

void World::StartAgent(int i) {
  auto& n = node(i);
  const std::string base = nodeDir(i);
  n.log = base + "/agent.log";
  // The data directory and socket path stay the same over a restart, so the node keeps its stored
  // identity, while the rising counter gives each start another etc directory.
  AgentInNs a{base + "/data", Sock(i), n.log, BaseEnv(dir_, kPath),
              PrivateEtc(base + "/etc" + std::to_string(++started_))};
  a.env.insert(a.env.end(), agentEnv_.begin(), agentEnv_.end());
  n.pid = StartAgentInNs(*n.ns, a);
  ASSERT_TRUE(AgentAnswers(Sock(i), 20s)) << Diagnose(i);
}

// Follows the shell's convention: an agent killed by SIGKILL (9) gives 137, a normal exit its own
// status. -1 means it wasn't running or its exit wasn't seen within 30 s.
int World::StopAgent(int i, int sig) {
  auto& n = node(i);
  if (n.pid <= 0) return -1;
  kill(n.pid, sig);
  auto st = WaitExit(n.pid, 30s);
  n.pid = -1;
  if (!st) return -1;
  return WIFSIGNALED(*st) ? 128 + WTERMSIG(*st) : WEXITSTATUS(*st);
}

void World::Join() {
  auto tokens = Tokens();
  ASSERT_GE(tokens.size(), nodes_.size());
  for (int i = 0; i < spec_.nodes; ++i) {
    auto r = Local(i, "peer_join", json{{"token", tokens[static_cast<size_t>(i)]}});
    // ErrorOf also returns text for a missing answer, so r holds a value past this line.
    ASSERT_EQ(ErrorOf(r), "") << (r ? r->dump() : "") << Diagnose(i);
    node(i).id = (*r)["result"].value("node_id", "");
    ASSERT_FALSE(node(i).id.empty()) << r->dump();
  }
}

bool World::Pings(int i, const std::string& addr, Clock::duration limit) {
  // Each try sends one packet and waits a second for the reply; the 5 s caps a single command,
  // limit the whole series.
  return WaitFor([&] { return RunIn(Ns(i), {"ping", "-n", "-c", "1", "-W", "1", addr}, 5s).exit_code == 0; }, limit);
}

std::optional<json> World::Local(int i, const std::string& method, json params, std::chrono::seconds limit) {
  return Call(Sock(i), json{{"id", 1}, {"method", method}, {"params", params}}, limit);
}

std::string World::ErrorOf(const std::optional<json>& r) {
  if (!r) return "no answer";
  return r->value("error", "");
}

base::CommandResult World::Client(int i, std::vector<std::string> args) {
  args.insert(args.begin(), {DROVANTIS_CLIENT_BINARY, "--socket", Sock(i)});
  return RunIn(Ns(i), args, 60s);
}

std::string World::Diagnose(int i) {
  return "\n--- agent " + std::to_string(i + 1) + " log ---\n" + ReadAll(node(i).log) + ReadAll(node(i).log + ".err") +
         "\n--- hub ---\n" + HubErrors();
}

std::string World::nodeDir(int i) const { return dir_ / ("n" + std::to_string(i + 1)); }
std::string World::Sock(int i) const { return nodeDir(i) + "/agent.sock"; }
std::string World::Profile(int i) const { return nodeDir(i) + "/data/clusters/" + spec_.cluster; }
std::string World::HubErrors() const { return ReadAll(dir_ / "hub.err"); }

}  // namespace drovantis::e2e
