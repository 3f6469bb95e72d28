// Ping through a cluster's tunnel: which node address a name stands for,
// which way the packets go (straight to a peer or through a hub), and the
// echo run itself.  The path choice is shared with the speed test.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "drovantis/v1/drovantis.pb.h"
#include "internal/agent/profile/profile.h"
#include "internal/api/local/local_server.h"
#include "internal/base/error.h"
#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/dataplane/datapath.h"

namespace drovantis::agent {

// One applied tunnel as path choice sees it: the interface and the peers
// of its last applied configuration, in that order.
struct IfacePeers {
  std::string Iface;
  std::vector<dataplane::PeerSpec> Peers;
};

// DirectAliveFunc says whether the direct path to a peer (by public key)
// may be counted as working.  An empty function means no check.
using DirectAliveFunc = std::function<bool(const std::string& pub)>;

struct PingPath {
  std::string iface;
  std::string via;  // the peer that carries the address; empty when none
  bool direct = false;
  bool found = false;
};

// selectPingPath: the first tunnel whose peers route addr (longest prefix,
// the earlier peer on a tie).  A peer marked direct counts as direct only
// while every peer of that name with a key passes the check.  With no
// match: the first tunnel's interface, no via, not direct, not found.
PingPath selectPingPath(const std::vector<IfacePeers>& tunnels, const std::string& addr, const DirectAliveFunc& check);

// pingTargetAddr: name itself when it is an IP literal, else the wg_addr
// the hub lists for that node name, else the first /32 allowed IP of a
// peer of that name; empty when none.
std::string pingTargetAddr(const std::string& name, const std::vector<IfacePeers>& tunnels,
                           const v1::ListNodesResponse* nodes);

// The echoes one ping request may wait for, count × wait in seconds: the
// socket's limit on a local request, since a longer run would only hold
// its worker after the client had its timeout answer.
inline constexpr auto kPingBudget = api::LocalServer::requestTimeout;

struct PingEchoes {
  int count = 0;
  int wait = 0;  // seconds per echo
};

// pingEchoes: count below 1 is 4, wait below 1 is one second; then wait is
// at most kPingBudget and count is cut so that count × wait fits in it (at
// least one echo).
PingEchoes pingEchoes(int64_t count, int64_t wait);

// doPing resolves name, chooses the path and runs the echoes of
// pingEchoes; "sent" tells how many went out.  The answer has the twelve keys
// target, addr, iface, via, path, sent, received, loss_pct, rtt_min,
// rtt_avg, rtt_max and error (always empty).  The path names what carried
// the echo: "local" for self (this node's tunnel address, no via),
// "direct" straight to the peer that answers (a direct peer, or the hub
// pinged at its own address), "hub" relayed by the hub.  Errors: "ping:
// узел %q не найден", or the echo's own when the raw socket cannot be
// opened.
base::Result<base::Json> doPing(const std::string& name, int64_t count, int64_t wait,
                                const std::vector<IfacePeers>& tunnels, const v1::ListNodesResponse* nodes,
                                const DirectAliveFunc& check, const std::string& self = "");

// The limit on the hub's node list: a hub that does not answer in time
// costs the lookup, never the local command.
inline constexpr auto kNodeListLimit = std::chrono::seconds(3);

// hubNodeList asks the profile's current hub for its node list; nullopt
// without a client, on failure or after limit.
std::optional<v1::ListNodesResponse> hubNodeList(const SpokeProfile& p, base::Duration limit = kNodeListLimit);

// directAliveCheck chooses the check by the profile's back-end: the
// kernel back-end trusts a direct peer unless supervision turned its
// direct path off; the userspace one asks its session; any other has
// none.  The function keeps the profile alive.
DirectAliveFunc directAliveCheck(const SpokeProfilePtr& p);

// The ping hook: the running profile of cluster, its applied tunnel, the
// hub's node list, then doPing.
base::Result<base::Json> pingHook(const std::string& cluster, const std::string& name, int64_t count, int64_t wait);

}  // namespace drovantis::agent
