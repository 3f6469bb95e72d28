// What primary-hub selection measures: BFD's verdict on the data-plane
// hub, the primary's signs of life, tunnel RTTs, the best other hub, the
// per-pass caches and the early UDP probe of the hub entry point.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "internal/agent/control/control.h"
#include "internal/agent/direct/monitor.h"
#include "internal/agent/direct/tunnel_rtt.h"
#include "internal/agent/hubs/hub_entry.h"
#include "internal/agent/hubs/hub_select.h"
#include "internal/agent/hubs/hub_select_env.h"
#include "internal/base/saturate.h"
#include "internal/endpoint/endpoint.h"

namespace drovantis::agent {

namespace {

constexpr auto kHubProbe = std::chrono::seconds(2);
constexpr int64_t kDefaultGraceS = 180;
constexpr int64_t kMinBfdWindowS = 5;

bool carriesSubnet(const dataplane::PeerSpec& peer, const std::string& subnet) {
  return std::find(peer.AllowedIPs.begin(), peer.AllowedIPs.end(), subnet) != peer.AllowedIPs.end();
}

// dataPlaneHubKey: the key of the hub peer that carries the subnet, else
// of the one named like the data-plane hub or sitting on the hub entry
// point, else of the first hub peer with a key.
std::string dataPlaneHubKey(const SpokeProfile& p, const dataplane::InterfaceSpec& spec) {
  // With no subnet known this step is skipped and the name or entry point decides.
  if (!p.subnet.empty()) {
    for (const auto& peer : spec.Peers) {
      if (!peer.Direct && !peer.PublicKey.empty() && carriesSubnet(peer, p.subnet)) return peer.PublicKey;
    }
  }
  const std::string name = activeHubName(p);
  for (const auto& peer : spec.Peers) {
    if (peer.Direct || peer.PublicKey.empty()) continue;
    // The entry point counts only when it is known; otherwise an empty lastHubEndpoint would match
    // a peer that has no endpoint.
    if (peer.Name == name || (!p.lastHubEndpoint.empty() && peer.Endpoint == p.lastHubEndpoint)) {
      return peer.PublicKey;
    }
  }
  for (const auto& peer : spec.Peers) {
    if (!peer.Direct && !peer.PublicKey.empty()) return peer.PublicKey;
  }
  return "";
}

// Takes supMu itself, so hubAliveBFD calls it only after its own locked block has ended. The mark
// is what later lets a missing BFD reply count as a dead hub instead of an unknown one.
void noteBFDSeen(SpokeProfile& p, const std::string& key) {
  std::lock_guard lk(p.supMu);
  p.hubBFDSeen[key] = true;
}

bool selectable(const KnownHub& h, const std::string& primary) {
  return h.Role == "hub" && h.Enabled && h.Name != primary;
}

// With skip false no hub is passed over, which is how the second pass of hubBest and
// hubBestControl gets to the dead and blocked ones.
bool passedOver(SpokeProfile& p, const KnownHub& h, bool skip, int64_t now) {
  return skip && (hubIsDead(p, h.Name, now) || hubIsBlocked(p, h.Name, now));
}

// Pings the candidates one after the other, so the time taken grows with the number of hubs. The
// clock is read once, so all dead marks and blocks are judged at the same moment.
hubPick hubBestSkipDead(SpokeProfile& p, bool skip) {
  const int64_t now = hubNowUnix();
  hubPick best;
  for (const auto& h : p.knownHubs) {
    if (!selectable(h, p.hubActive) || passedOver(p, h, skip, now)) continue;
    const double rtt = measureHubRtt(p, h.Name);
    // A failed ping gives 0 and must not win as the lowest value. With RTTs 0, 12, 9 and 9 the
    // first hub is ignored, the second is taken, the third replaces it and the fourth does not.
    if (rtt > 0 && (best.name.empty() || rtt < best.rtt)) best = hubPick{h.Name, rtt};
  }
  return best;
}

// Stops at the first hub that answers, so list order decides and later hubs are not asked.
std::string hubBestControlSkipDead(SpokeProfile& p, bool skip) {
  const int64_t now = hubNowUnix();
  for (const auto& h : p.knownHubs) {
    if (!selectable(h, p.hubActive) || passedOver(p, h, skip, now)) continue;
    if (hubControlAliveEnv(p, h)) return h.Name;
  }
  return "";
}

}  // namespace

std::string activeHubName(const SpokeProfile& p) { return dataPlaneHubName(p); }

// Asks the monitor's snapshot first and the data plane's BFD counters second. The pair {false,
// false} means no verdict, not a dead hub; a caller must look at the second value before the
// first.
std::pair<bool, bool> hubAliveBFD(SpokeProfile& p, const base::ContextPtr& ctx) {
  const auto spec = lastSpecOf(p);
  if (!spec) return {false, false};
  const std::string key = dataPlaneHubKey(p, *spec);
  if (key.empty()) return {false, false};
  bool seen;
  std::shared_ptr<monitor::Monitor> mon;
  {
    // Copies the mark and the monitor pointer under supMu and lets go before Snapshot, which works
    // on the copied pointer. The copy of seen therefore tells of earlier calls, not of this one.
    std::lock_guard lk(p.supMu);
    seen = p.hubBFDSeen.contains(key);
    mon = p.mon;
  }
  if (mon) {
    auto snap = mon->Snapshot();
    if (auto it = snap.find(key); it != snap.end()) {
      if (it->second.BFDActive) {
        noteBFDSeen(p, key);
        return {true, true};
      }
      // A peer that is neither active nor stale falls through to the data plane's counters.
      if (it->second.BFDStale) return {false, true};
    }
  }
  const supParams t = params(p);
  if (p.dp && t.bfdEnabled) {
    if (auto stats = p.dp->BFDStats(ctx)) {
      auto it = stats->find(key);
      // A LastOKTs of 0 means no good reply yet, so it must not be measured as an age: it would
      // look like decades of silence.
      if (it != stats->end() && it->second.LastOKTs > 0) {
        noteBFDSeen(p, key);
        if (bfdQuiet(it->second.LastOKTs, hubNowNs(), t.bfdIntervalMS, t.bfdLoss)) return {false, true};
        return {true, true};
      }
      // BFD worked with this key before but now shows no good reply, so the hub is judged dead.
      // Without the earlier mark, the hub may simply not speak BFD and the verdict stays unknown.
      if (seen) return {false, true};
    }
  }
  return {false, false};
}

// Tries the signs in order: grown receive counter, then a tunnel ping, then the handshake age. The
// ping is sent only when the counter has not grown, so a busy tunnel costs no probe.
bool hubAlive(SpokeProfile& p, const base::ContextPtr& ctx) {
  const auto spec = lastSpecOf(p);
  if (!spec || p.hubActive.empty()) return true;
  std::string key;
  for (const auto& peer : spec->Peers) {
    if (peer.Name == p.hubActive) {
      key = peer.PublicKey;
      break;
    }
  }
  if (key.empty()) return true;
  if (p.dp) {
    if (auto c = p.dp->Counters(ctx)) {
      auto it = c->find(key);
      // Only growth since the last recorded value is a sign of life: with lastHubRx at 500, a
      // reading of 501 is stored and ends the check, while 500 goes on to the ping.
      if (it != c->end() && it->second.Rx > p.lastHubRx) {
        p.lastHubRx = it->second.Rx;
        return true;
      }
    }
  }
  std::string addr = exitRttAddr(spec->Peers, p.hubActive);
  if (addr.empty()) addr = p.dnsServer;
  // Once there is an address, the ping alone decides; the handshake below is looked at only when
  // there is nothing to ping.
  if (!addr.empty()) return hubPing(spec->Name, addr) > 0;
  if (!p.dp) return false;
  auto hs = p.dp->Handshakes(ctx);
  if (!hs) return false;
  auto it = hs->find(key);
  if (it == hs->end()) return false;
  const int64_t last = it->second.LastHandshake;
  // The limit is exclusive: with GraceS 180 a handshake 179 seconds old counts as life and one 180
  // seconds old does not.
  return last > 0 && hubNowUnix() - last < params(p).ep.GraceS;
}

double measureHubRttOf(const std::optional<dataplane::InterfaceSpec>& spec, const std::string& name,
                       const std::string& primary, const std::string& dnsServer) {
  if (!spec || spec->Name.empty()) return 0;
  std::string addr = exitRttAddr(spec->Peers, name);
  // The DNS server stands in only for the primary. For another hub it would measure the wrong
  // path, so that hub gives 0 instead.
  if (addr.empty() && name == primary) addr = dnsServer;
  return addr.empty() ? 0 : hubPing(spec->Name, addr);
}

double measureHubRtt(SpokeProfile& p, const std::string& name) {
  return measureHubRttOf(lastSpecOf(p), name, p.hubActive, p.dnsServer);
}

hubPick hubBest(SpokeProfile& p) {
  hubPick best = hubBestSkipDead(p, true);
  // The second pass measures again from the start, so hubs that failed the first pass are pinged
  // once more.
  if (best.name.empty()) best = hubBestSkipDead(p, false);
  return best;
}

std::string hubBestControl(SpokeProfile& p) {
  std::string best = hubBestControlSkipDead(p, true);
  if (best.empty()) best = hubBestControlSkipDead(p, false);
  return best;
}

HubRttMap hubRTTMs(SpokeProfile& p) {
  HubRttMap out;
  const auto spec = lastSpecOf(p);
  if (!p.dp || !spec) return out;
  auto stats = p.dp->BFDStats(base::Context::Background());
  if (!stats) return out;
  for (const auto& peer : spec->Peers) {
    if (peer.Direct || peer.PublicKey.empty() || peer.Name.empty()) continue;
    auto it = stats->find(peer.PublicKey);
    // A peer without a positive RTT gets no entry, so a missing name means not measured.
    // Nanoseconds become milliseconds: 12,500,000 gives 12.5.
    if (it != stats->end() && it->second.RTTNs > 0) out[peer.Name] = static_cast<double>(it->second.RTTNs) / 1e6;
  }
  return out;
}

HubAliveMap hubPeerAlive(SpokeProfile& p) {
  HubAliveMap out;
  const auto spec = lastSpecOf(p);
  if (!p.dp || !spec) return out;
  const auto bg = base::Context::Background();
  auto stats = p.dp->BFDStats(bg);
  auto hss = p.dp->Handshakes(bg);
  const supParams t = params(p);
  // BFD's own window in seconds, but at least 5: 1000 ms times 3 gives 3 and is raised to 5, while
  // 2000 ms times 4 gives 8. The product saturates instead of overflowing.
  const int64_t bfdWindow = std::max(kMinBfdWindowS, base::MulSat(t.bfdIntervalMS, t.bfdLoss) / 1000);
  const int64_t grace = t.ep.GraceS > 0 ? t.ep.GraceS : kDefaultGraceS;
  const int64_t now = hubNowUnix();
  for (const auto& peer : spec->Peers) {
    if (peer.Direct || peer.PublicKey.empty() || peer.Name.empty()) continue;
    // Zeros stand for never. A peer without statistics or a handshake keeps both, and hubPeerDead
    // then gives false, so it is published as alive.
    int64_t lastOK = 0, hs = 0;
    if (stats) {
      if (auto it = stats->find(peer.PublicKey); it != stats->end() && it->second.LastOKTs > 0) {
        lastOK = it->second.LastOKTs / 1'000'000'000;
      }
    }
    if (hss) {
      if (auto it = hss->find(peer.PublicKey); it != hss->end()) hs = it->second.LastHandshake;
    }
    out[peer.Name] = !hubPeerDead(lastOK, hs, now, bfdWindow, grace);
  }
  return out;
}

void refreshHubRTT(SpokeProfile& p) {
  // Without a data plane the last published maps stay in place instead of being replaced by empty
  // ones.
  if (!p.dp) return;
  // Each map is built completely before its pointer is stored, so a reader sees either the old map
  // or the new one. The two stores are separate, so the maps may briefly come from different
  // passes.
  p.hubRttCache.store(std::make_shared<const HubRttMap>(hubRTTMs(p)));
  p.hubAliveCache.store(std::make_shared<const HubAliveMap>(hubPeerAlive(p)));
}

dataplane::ProbeResult probeHub(SpokeProfile& p) {
  auto [host, port] = endpoint::SplitHostPort(p.lastHubEndpoint);
  if (host.empty() || port <= 0) return dataplane::ProbeResult{true, ""};
  return hubProbeUDP(host, port, kHubProbe);
}

}  // namespace drovantis::agent
