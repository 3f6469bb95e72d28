/*
 * Parses hub endpoints, lists the entry points of a hub and moves the hub peer from one to
 * another. tryNextHubEndpoint takes the entry in use from the applied spec, probes the others that
 * are not held dead, and stores its pick as the profile's override while the entry it leaves gets
 * a timed dead mark. networkChanged drops that override together with the samples and counters
 * gathered on the old uplink, then rekeys the peers and starts a new epoch. The marks, counters
 * and override are plain profile fields changed without a lock, so callers must stay on one task.
 */
#include "internal/agent/hubs/hub_entry.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "internal/agent/direct/epochs.h"
#include "internal/agent/direct/supervision.h"
#include "internal/agent/hubs/hub_select.h"
#include "internal/agent/hubs/hub_select_env.h"
#include "internal/agent/hubs/reach_report.h"
#include "internal/endpoint/endpoint.h"
#include "internal/logx/logx.h"

namespace drovantis::agent {

namespace {

constexpr auto kEndpointProbe = std::chrono::seconds(1);

// joinHostPort: host:port, a host with a colon in brackets.
std::string joinHostPort(const std::string& host, int64_t port) {
  // The brackets keep the port separable: "fe80::1" with port 51820 becomes "[fe80::1]:51820",
  // which splitHostPort can take apart again.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

void addEntry(std::vector<std::string>& out, const std::string& host, int64_t port) {
  if (host.empty() || port <= 0) return;
  std::string ep = joinHostPort(host, port);
  // A repeated entry keeps its first place, so the order of the sources is preserved.
  if (std::find(out.begin(), out.end(), ep) == out.end()) out.push_back(std::move(ep));
}

bool carriesSubnet(const dataplane::PeerSpec& peer, const std::string& subnet) {
  return std::find(peer.AllowedIPs.begin(), peer.AllowedIPs.end(), subnet) != peer.AllowedIPs.end();
}

}  // namespace

std::optional<int64_t> parseWholeInt(std::string_view s) {
  // from_chars accepts a leading minus but no plus, so the plus is removed by hand. The test after
  // it turns away "+", "++5" and "+-5".
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The first half catches text without digits and values beyond int64, the second catches
  // trailing text such as "80x".
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::pair<std::string, int64_t> splitHostPort(std::string_view ep) {
  const std::pair<std::string, int64_t> none{"", 0};
  if (ep.empty()) return none;
  std::string_view host, port;
  if (ep.front() == '[') {
    auto close = ep.find(']');
    // Something must follow the closing bracket and it must be a colon, so a bare "[::1]" is
    // refused.
    if (close == std::string_view::npos || close + 1 >= ep.size() || ep[close + 1] != ':') return none;
    host = ep.substr(1, close - 1);
    port = ep.substr(close + 2);
  } else {
    auto colon = ep.rfind(':');
    if (colon == std::string_view::npos) return none;
    host = ep.substr(0, colon);
    port = ep.substr(colon + 1);
    // In an unbracketed IPv6 address such as "fe80::1:80" the last group cannot be told from a
    // port, so it is refused.
    if (host.find(':') != std::string_view::npos) return none;
  }
  if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos) {
    return none;
  }
  // The range is left to the callers: "h:70000" yields 70000. addEntry wants a port above 0,
  // hubTarget one from 1 to 65535.
  auto n = parseWholeInt(port);
  if (!n || host.empty()) return none;
  return {std::string(host), *n};
}

std::vector<std::string> hubEndpointList(const v1::HubEndpoint* he) {
  std::vector<std::string> out;
  if (!he) return out;
  auto [dpHost, dpPort] = splitHostPort(he->dataplane_ep());
  // Stands in for endpoints that give no port: with "a:51820" as data-plane endpoint, address b
  // with port 0 becomes "b:51820". If the data-plane endpoint does not parse, this is 0 and
  // addEntry drops such endpoints.
  const int64_t defPort = dpHost.empty() ? 0 : dpPort;
  addEntry(out, dpHost, dpPort);
  for (const auto& e : he->endpoints()) {
    if (!e.transport().empty() && e.transport() != "amneziawg-v1") continue;
    addEntry(out, e.address(), e.port() != 0 ? static_cast<int64_t>(e.port()) : defPort);
  }
  return out;
}

std::string currentHubEndpoint(const SpokeProfile& p) {
  auto spec = lastSpecOf(p);
  if (!spec) return "";
  for (const auto& peer : spec->Peers) {
    if (!peer.Direct && !peer.Endpoint.empty() && carriesSubnet(peer, p.subnet)) return peer.Endpoint;
  }
  return "";
}

void markHubEpDead(SpokeProfile& p, const std::string& ep, int64_t now) { p.hubEpDeadUntil[ep] = now + hubEpDeadTTL; }

bool hubEpIsDead(const SpokeProfile& p, const std::string& ep, int64_t now) {
  auto it = p.hubEpDeadUntil.find(ep);
  // The end is exclusive: marked at 100, an entry is dead through 159 and usable again at 160. An
  // expired mark may remain in the map without effect.
  return it != p.hubEpDeadUntil.end() && now < it->second;
}

void clearHubEpDead(SpokeProfile& p, const std::string& ep) { p.hubEpDeadUntil.erase(ep); }

void setHubEndpointOverride(SpokeProfile& p, const std::string& ep) {
  if (ep == p.hubEndpointOverride) return;
  p.hubEndpointOverride = ep;
  if (!ep.empty()) {
    logx::Infof("endpoint[{}]: активный вход хаба → {}", p.cluster, ep);
  } else {
    logx::Infof("endpoint[{}]: возврат к первому входу хаба из конфига", p.cluster);
  }
}

bool probeEndpointAlive(const std::string& ep) {
  auto [host, port] = endpoint::SplitHostPort(ep);
  if (host.empty() || port <= 0) return false;
  return hubProbeUDP(host, port, kEndpointProbe).Reachable;
}

bool tryNextHubEndpoint(SpokeProfile& p, const std::string& active) {
  if (p.hubEndpoints.size() < 2) return false;
  const std::string cur = currentHubEndpoint(p);
  const int64_t now = hubNowUnix();
  for (const auto& ep : p.hubEndpoints) {
    // The probe can take up to a second, so it comes last, after the two tests that need no
    // network.
    if (ep == cur || hubEpIsDead(p, ep, now) || !probeEndpointAlive(ep)) continue;
    // Without this mark the next search could go straight back to the entry just left. It is set
    // only once a replacement has answered, so a failed search changes nothing.
    if (!cur.empty()) markHubEpDead(p, cur, now);
    setHubEndpointOverride(p, ep);
    // Gives the new entry hubEpSettleS seconds before onBFDVerdict may blame the hub itself. The
    // dead runs and dead mark go as well, because they were earned through the old entry.
    p.hubEpSwitchAt = now + hubEpSettleS;
    p.hubDeadRuns = 0;
    clearHubDead(p, active);
    return true;
  }
  return false;
}

void networkChanged(SpokeProfile& p, const std::string& prevKey, const std::string& nextKey) {
  if (auto pr = existingProber(p)) pr->Flush();
  p.hubSamples.clear();
  p.hubBaseline = 0;
  p.hubBadRuns = 0;
  p.hubDeadRuns = 0;
  setHubEndpointOverride(p, "");
  if (p.dp) {
    // Sockets are rotated only if the data plane offers that capability; the rekey follows in
    // either case.
    if (auto* rot = dataplane::CapabilityOf<dataplane::HubSocksRotator>(p.dp.get())) rot->RotateHubSocksAll();
    p.dp->RekeyAll();
    supForceProbe(p, hubNowUnix());
    p.exitHoldUntil = hubNowUnix() + exitHoldAfterNetChangeS;
  }
  bumpNetEpoch(p);
  logx::Infof("net[{}]: смена физики {} → {}: кэш проб и RTT-базлайн сброшены, rekey всех пиров", p.cluster, prevKey,
              nextKey);
}

}  // namespace drovantis::agent
