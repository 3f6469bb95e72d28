/*
 * Answers a ping by node name or address through a profile's tunnel and tells which way the echo
 * travelled. pingHook gathers the applied spec, the hub's node list and a liveness check for
 * direct peers; doPing resolves the name, picks the carrying peer, labels the path and sends the
 * echoes. The label is "direct", "hub", "local" or empty, and a direct flag in the spec counts
 * only while the liveness check agrees. The node list is optional: without it a name is looked up
 * among the tunnel's own peers.
 */
#include "internal/agent/local/ping_path.h"

#include <algorithm>

#include "internal/agent/direct/supervision.h"
#include "internal/agent/direct/tunnel_rtt.h"
#include "internal/api/hub/client.h"
#include "internal/dataplane/userspace/net/packet.h"
#include "internal/ping/ping.h"

namespace drovantis::agent {

namespace {

using base::Json;

// A direct peer is counted direct only when every key of its name passes.
bool directPassesCheck(const IfacePeers& t, const std::string& via, const DirectAliveFunc& check) {
  // Peers of another name and peers without a key are passed over, so if no key is left to check
  // the answer is true and the path stays direct.
  for (const auto& peer : t.Peers) {
    if (peer.Name != via || peer.PublicKey.empty()) continue;
    if (!check(peer.PublicKey)) return false;
  }
  return true;
}

std::string pathName(const PingPath& path) {
  if (path.direct) return "direct";
  if (path.found && !path.via.empty()) return "hub";
  return "";
}

// viaAnswersItself: the carrying peer is a hub (no direct peer) and addr
// is its own /32, so the hub answers the echo and relays nothing.  A node
// whose direct path is withdrawn is still reached through the hub.
bool viaAnswersItself(const std::vector<IfacePeers>& tunnels, const PingPath& path, const std::string& addr) {
  for (const auto& t : tunnels) {
    if (t.Iface != path.iface) continue;
    for (const auto& peer : t.Peers) {
      if (peer.Name != path.via || peer.Direct) continue;
      for (const auto& ip : peer.AllowedIPs) {
        if (ip == addr + "/32") return true;
      }
    }
  }
  return false;
}

}  // namespace

PingEchoes pingEchoes(int64_t count, int64_t wait) {
  const int64_t budget = std::chrono::duration_cast<std::chrono::seconds>(kPingBudget).count();
  PingEchoes e;
  // The wait is settled first and never exceeds the budget, so budget / wait is at least 1 and the
  // clamp for the count has a valid range. If the budget were 20 s, a wait of 3 and a count of 10
  // would give 20 / 3 = 6 echoes.
  e.wait = int(std::clamp<int64_t>(wait < 1 ? 1 : wait, 1, budget));
  e.count = int(std::clamp<int64_t>(count < 1 ? 4 : count, 1, budget / e.wait));
  return e;
}

// The first tunnel with a route to addr wins, later ones are not compared. With no route, the
// first tunnel's interface is returned with found unset, so the ping is still sent.
PingPath selectPingPath(const std::vector<IfacePeers>& tunnels, const std::string& addr, const DirectAliveFunc& check) {
  for (const auto& t : tunnels) {
    ping::Path m = ping::PathFor(t.Peers, addr);
    if (!m.Found) continue;
    PingPath out{t.Iface, m.Via, m.Direct, true};
    // A failed check clears the direct flag only; interface and via stay, and pathName then
    // reports "hub". An empty check leaves the spec's flag as it is.
    if (m.Direct && check && !directPassesCheck(t, m.Via, check)) out.direct = false;
    return out;
  }
  return PingPath{tunnels.empty() ? std::string() : tunnels.front().Iface, "", false, false};
}

std::string pingTargetAddr(const std::string& name, const std::vector<IfacePeers>& tunnels,
                           const v1::ListNodesResponse* nodes) {
  if (dataplane::ParseIp(name)) return name;
  std::string addr;
  if (nodes) {
    for (const auto& n : nodes->nodes()) {
      if (n.name() == name) {
        // A listed node may have an empty address; the loop ends anyway and the tunnels' peers are
        // tried next.
        addr = n.wg_addr();
        break;
      }
    }
  }
  for (const auto& t : tunnels) {
    if (!addr.empty()) break;
    addr = exitRttAddr(t.Peers, name);
  }
  return addr;
}

base::Result<Json> doPing(const std::string& name, int64_t count, int64_t wait, const std::vector<IfacePeers>& tunnels,
                          const v1::ListNodesResponse* nodes, const DirectAliveFunc& check, const std::string& self) {
  const std::string addr = pingTargetAddr(name, tunnels, nodes);
  if (addr.empty()) return base::Failf("ping: узел {} не найден", base::Quote(name));
  PingPath path = selectPingPath(tunnels, addr, check);
  std::string carried = pathName(path);
  // This node's own address overrides whatever path was selected, so via is emptied and no peer is
  // named as the carrier.
  if (!self.empty() && addr == self) {
    path.via.clear();
    carried = "local";
  } else if (carried == "hub" && viaAnswersItself(tunnels, path, addr)) {
    carried = "direct";
  }
  const PingEchoes echoes = pingEchoes(count, wait);
  auto r = ping::Run(path.iface, addr, echoes.count, echoes.wait);
  // A run that fails is returned as an error; lost echoes appear in loss_pct, and the error key of
  // a finished run is empty.
  if (!r) return base::Fail(r.error());
  return Json{{"target", name},           {"addr", r->Addr},        {"iface", r->Iface},
              {"via", path.via},          {"path", carried},        {"sent", r->Sent},
              {"received", r->Received},  {"loss_pct", r->LossPct}, {"rtt_min", r->Min},
              {"rtt_avg", r->Avg},        {"rtt_max", r->Max},      {"error", ""}};
}

std::optional<v1::ListNodesResponse> hubNodeList(const SpokeProfile& p, base::Duration limit) {
  api::ClientPtr cl = currentClient(p);
  if (!cl) return std::nullopt;
  v1::ListNodesRequest req;
  v1::ListNodesResponse resp;
  api::CallContext call(base::Context::Background(), limit);
  if (!cl->Admin().ListNodes(call, req, &resp).ok()) return std::nullopt;
  return resp;
}

// Picks the liveness test by back-end: the kernel one relies on the profile's record of disabled
// direct peers, the userspace one asks the back-end itself. Another back-end, or one lacking that
// capability, gets an empty function.
DirectAliveFunc directAliveCheck(const SpokeProfilePtr& p) {
  if (!p || !p->dp) return {};
  const std::string kind = p->dp->Name();
  if (kind == "kernel") {
    return [p](const std::string& pub) { return !directDisabled(*p, pub); };
  }
  if (kind == "userspace") {
    auto* checker = dataplane::CapabilityOf<dataplane::DirectPathChecker>(p->dp.get());
    if (!checker) return {};
    // Capturing p keeps the profile alive for as long as the function exists; checker is a raw
    // pointer obtained from its back-end and depends on that.
    return [p, checker](const std::string& pub) { return checker->PeerDirectAlive(pub); };
  }
  return {};
}

base::Result<Json> pingHook(const std::string& cluster, const std::string& name, int64_t count, int64_t wait) {
  SpokeProfilePtr p = profileFor(cluster);
  if (!p) return base::Failf("ping: кластер {} не подключён", base::Quote(cluster));
  auto spec = lastSpecOf(*p);
  if (!spec || spec->Peers.empty()) {
    return base::Failf("ping: нет применённого data-plane конфига (кластер {})", base::Quote(cluster));
  }
  auto nodes = hubNodeList(*p);
  std::string self = spec->Address.substr(0, spec->Address.find('/'));
  std::vector<IfacePeers> tunnels{IfacePeers{p->iface, std::move(spec->Peers)}};
  // doPing receives a pointer into nodes, so the optional must stay in this scope until the call
  // returns.
  return doPing(name, count, wait, tunnels, nodes ? &*nodes : nullptr, directAliveCheck(p), self);
}

}  // namespace drovantis::agent
