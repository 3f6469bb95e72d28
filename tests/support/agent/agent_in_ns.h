// The real agent run in a test namespace: how the end-to-end tests start
// it, give it a private /etc and wait for its socket, and the plain peer
// spec of the tunnels they set up beside it.  Builds on the process
// helpers of the agent's command tests, which the programs including this
// compile with them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/dataplane/backend.h"
#include "tests/cmd/drovantis-agent/process.h"
#include "tests/support/netns/netns.h"

namespace drovantis::agentcmd::testing {

// kSystemPath is the PATH the agents and hubs of these tests run with.
inline constexpr const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// AgentInNs is one run of the agent: its data directory, socket and log
// file (its output goes beside the log), and its environment.
struct AgentInNs {
  std::string dataDir;
  std::string socket;
  std::string log;
  std::vector<std::string> env;
  std::optional<EtcOverlay> etc;
};

// StartAgentInNs spawns the agent inside ns with the userspace back-end
// and a one-second poll; the caller waits for it and reaps it.
inline pid_t StartAgentInNs(const testsupport::NetNs& ns, const AgentInNs& a) {
  SpawnSpec s;
  s.program = "/usr/sbin/ip";
  s.args = {"netns",  "exec",   ns.Name(), AgentBinary(), "--data-dir", a.dataDir,    "--socket",
            a.socket, "--poll", "1s",      "--dataplane", "userspace",  "--log-file", a.log};
  s.env = a.env;
  s.out = a.log + ".out";
  s.err = a.log + ".err";
  s.etc = a.etc;
  return Spawn(s);
}

// PrivateEtc is an overlay of /etc in dir (created) whose group files lack
// the drovantis group, as on a machine the package was never installed on.
inline EtcOverlay PrivateEtc(const std::string& dir) {
  std::filesystem::create_directories(dir);
  EtcOverlay etc{dir, {}, {}, {}};
  for (const char* f : {"/etc/group", "/etc/gshadow"}) {
    if (std::filesystem::exists(f)) etc.replace.emplace_back(f, WithoutGroup(f, "drovantis"));
  }
  return etc;
}

// AgentAnswers waits, within limit, until the agent behind socket answers
// a status request.
inline bool AgentAnswers(const std::string& socket, Clock::duration limit) {
  using namespace std::chrono_literals;
  return WaitFor([&] { return Call(socket, nlohmann::json{{"id", 0}, {"method", "status"}}, 2s).has_value(); }, limit);
}

// PlainPeer is a tunnel peer (by its public key) without keepalive or
// name.
inline dataplane::PeerSpec PlainPeer(std::string pub, std::vector<std::string> allowed, std::string ep = "") {
  dataplane::PeerSpec p;
  p.PublicKey = std::move(pub);
  p.AllowedIPs = std::move(allowed);
  p.Endpoint = std::move(ep);
  return p;
}

}  // namespace drovantis::agentcmd::testing
