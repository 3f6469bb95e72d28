// show_diag: the hook, and the profile map of the config and diag views.
#include "internal/agent/local/diag_views.h"

#include <chrono>

#include "internal/agent/agent.h"
#include "internal/agent/direct/supervision.h"
#include "internal/agent/exit/exit_pool.h"
#include "internal/agent/profile/tuning.h"
#include "internal/base/gofmt.h"
#include "internal/diag/diag.h"

namespace drovantis::agent {

namespace {

using base::Json;

// Caps the wait for the data plane's state in the counters view, so a backend that honours the
// context cannot hold the request longer.
constexpr auto kBackendLimit = std::chrono::seconds(5);
// Shorter than the backend limit because supervision can still be shown without BFD statistics.
constexpr auto kBFDLimit = std::chrono::seconds(2);

int64_t nowUnixNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A field that was never filled shows as null, as the client expects.
Json textsOrNull(const std::vector<std::string>& v) { return v.empty() ? Json(nullptr) : Json(v); }

Json p2pMap(const supParams& s) {
  return Json{{"fallback_s", s.p2pFallbackS}, {"rx_window_s", s.p2pRxWindowS}, {"rx_stale_s", s.p2pRxStaleS},
              {"idle_ttl_s", s.p2pIdleTtlS},  {"probe_s", s.p2pProbeS},        {"probe_k", s.p2pProbeK},
              {"retry_s", s.p2pRetryS},       {"hs_fresh_s", s.p2pHSFreshS}};
}

Json routesMap(const dataplane::SpokeRoutesState& r) {
  return Json{{"Subnet", r.Subnet}, {"HostRoutes", textsOrNull(r.HostRoutes)}, {"HostKey", r.HostKey}};
}

// Looked up under ProfilesMu together with what the exit pool holds.
SpokeProfilePtr lookupWithPool(const std::string& cluster, ExitPoolCopy& pool) {
  // One hold of the lock covers the profile and the pool copy, so both describe the same moment.
  // The pool helpers are called here because they expect ProfilesMu to be held.
  base::MutexLock lk(ProfilesMu);
  auto it = agentProfiles.find(cluster);
  // For an unknown cluster the pool copy is left as it was passed in; the caller must test the
  // returned pointer first.
  if (it == agentProfiles.end()) return nullptr;
  pool.active = poolActiveKeyLocked();
  pool.blacklist = poolBlacklistLocked();
  pool.preferred = it->second->clusterExitPreferred;
  pool.candidates = it->second->exitCandidates;
  return it->second;
}

base::Result<Json> countersOf(SpokeProfile& p) {
  // The state comes from the backend, so without one there is nothing to show and the view fails
  // instead of giving zeros.
  if (!p.dp) return base::Failf("show counters: нет data-plane");
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kBackendLimit);
  auto st = p.dp->CurrentState(ctx);
  // Called before the result is tested, so the timer is released on the failing path as well.
  cancel();
  if (!st) return base::Fail(base::Error::Wrap("show counters: ", st.error()));
  // The rates are looked up by the data plane's own interface name, while the view is labelled
  // with the profile's iface.
  return countersView(p.cluster, p.iface, *st, rate::Snapshot(p.dp->IfaceName()));
}

// supMon takes supMu only to find or make the monitor; its snapshot is
// taken under the monitor's own mutex after supMu is released.
std::map<std::string, monitor::State> monitorSnapshot(SpokeProfile& p) { return supMon(p)->Snapshot(); }

// Gathers copies from the monitor, the data plane and the profile, and leaves the judgement to
// supervisionView. The sources are read one after the other, so they may differ by the time the
// BFD query takes.
Json supervisionOf(SpokeProfile& p) {
  SupervisionInputs in;
  // Must stay ahead of the supMu block below: supMon takes that mutex itself.
  in.monitor = monitorSnapshot(p);
  if (p.dp) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kBFDLimit);
    auto bfd = p.dp->BFDStats(ctx);
    cancel();
    // A failed or late BFD query leaves the map empty and does not fail the view.
    if (bfd) in.bfd = std::move(*bfd);
  }
  {
    // Held only while the direct and hub entries are copied, after the BFD query, so a slow
    // backend does not block the users of supMu.
    base::MutexLock lk(p.supMu);
    for (const auto& [_, d] : p.directSup) in.direct.push_back(d);
    in.hubs = p.hubSup;
  }
  const supParams s = params(p);
  in.bfdIntervalMS = s.bfdIntervalMS;
  in.bfdLoss = s.bfdLoss;
  in.nowNs = nowUnixNs();
  return supervisionView(p.cluster, in);
}

base::Result<Json> dumpsOf(SpokeProfile& p) {
  // Passes a null pointer when there is no data plane; countersOf, by contrast, refuses before
  // asking.
  auto d = DiagIfaceDumps(p.iface, p.dp.get());
  if (!d) return base::Fail(base::Error::Wrap("dumps: ", d.error()));
  return d;
}

}  // namespace

// Gives the endpoint of the first hub peer that lists the subnet in exactly this spelling. A peer
// without an endpoint is passed over even if it carries the subnet, and an empty result means that
// none fits.
std::string hubEndpointActive(const std::optional<dataplane::InterfaceSpec>& spec, const std::string& subnet) {
  if (!spec) return "";
  for (const auto& peer : spec->Peers) {
    if (peer.Direct || peer.Endpoint.empty()) continue;
    for (const auto& a : peer.AllowedIPs) {
      if (a == subnet) return peer.Endpoint;
    }
  }
  return "";
}

Json clusterConfigValues(const std::optional<std::map<std::string, std::string>>& values) {
  // Null tells the client that no values were ever applied; an applied but empty set gives an
  // empty object.
  if (!values) return nullptr;
  Json out = Json::object();
  for (const auto& [k, v] : *values) {
    // The key decides first: a key that redactKey picks out has its whole value replaced, and
    // other values still pass through RedactLogText. Values added to this view must take the same
    // route.
    out[k] = diag::redactKey(k) ? std::string(diag::Redacted) : diag::RedactLogText(v);
  }
  return out;
}

// Takes exitMu, probeMu and liveMu one at a time and never nested, so no lock order arises here.
// The price is that fields from different groups may stem from slightly different moments.
Json profileMap(SpokeProfile& p, const ExitPoolCopy& pool) {
  int64_t probeOkAt = 0, probeAt = 0;
  uint64_t lastExitRx = 0;
  {
    base::MutexLock lk(p.exitMu);
    lastExitRx = p.lastExitRx;
  }
  {
    base::MutexLock lk(p.probeMu);
    probeOkAt = p.probeOkAt;
    probeAt = p.probeAt;
  }
  std::optional<dataplane::InterfaceSpec> spec;
  std::string appliedOwner;
  {
    base::MutexLock lk(p.liveMu);
    // Copied whole, so that hubEndpointActive can walk the peers after liveMu is released.
    spec = p.lastSpec;
    appliedOwner = p.appliedOwner;
  }
  // The fields read from v belong to one published copy and fit together; the spoke loop may
  // already be ahead of them.
  const ProfileViewPtr v = viewOf(p);
  return Json{
      {"cluster", p.cluster},
      {"iface", p.iface},
      {"node", nodeNameOf(p)},
      {"addr", p.addr},
      {"last_addr", v->lastAddr},
      {"wg_addr", v->wgAddr},
      {"subnet", v->subnet},
      {"p2p_port", p.p2pPort},
      {"master_hub", v->masterHub},
      {"hub_active", v->hubActive},
      {"hub_switch_reason", v->hubSwitchReason},
      {"known_hubs", static_cast<int64_t>(v->knownHubs.size())},
      {"hub_endpoint", v->lastHubEndpoint},
      {"hub_endpoints", textsOrNull(v->hubEndpoints)},
      {"hub_endpoint_active", hubEndpointActive(spec, v->subnet)},
      {"hub_endpoint_override", v->hubEndpointOverride},
      {"last_probe_ok", v->lastProbeOk},
      {"etag", v->etag},
      {"last_etag", v->lastEtag},
      {"dp_epoch", v->lastDpEpoch},
      {"applied_owner", appliedOwner},
      {"toggle_off", v->appliedToggleOff},
      {"removed", p.removed.load()},
      {"exit_candidates", textsOrNull(pool.candidates)},
      {"last_exit_rtt", p.lastExitRtt.load()},
      {"last_exit_rtt_at", v->lastExitRttAt},
      {"last_exit_rx", lastExitRx},
      {"probe_ok_at", probeOkAt},
      {"probe_at", probeAt},
      {"p2p", p2pMap(params(p))},
      {"cluster_config",
       Json{{"version", v->ccVersion}, {"values", clusterConfigValues(v->ccApplied)}, {"staged", v->ccStagedKey}}},
      {"routes", routesMap(v->routes)},
  };
}

base::Result<Json> diagHook(const std::string& cluster, const std::string& kind) {
  // Answered before the lookup, since the exit state belongs to no single cluster: it works with
  // an empty or unknown name.
  if (kind == "exit") return ExitStateNow();
  ExitPoolCopy pool;
  SpokeProfilePtr p = lookupWithPool(cluster, pool);
  if (!p) return base::Failf("show {}: кластер {} не подключён", kind, base::Quote(cluster));
  // Both kinds share the profile map; config adds the backend's name and diag the state of the
  // exit pool.
  if (kind == "config" || kind == "diag") {
    Json m = profileMap(*p, pool);
    if (kind == "config") {
      // An empty name stands for a profile without a data plane.
      m["dataplane"] = p->dp ? p->dp->Name() : std::string();
    } else {
      m["exit_active"] = pool.active;
      m["exit_preferred"] = pool.preferred;
      // Starts as an object so that an empty blacklist shows as {} and not as null, unlike the
      // empty text lists.
      Json bl = Json::object();
      for (const auto& [k, until] : pool.blacklist) bl[k] = until;
      m["exit_blacklist"] = std::move(bl);
    }
    return m;
  }
  if (kind == "counters") return countersOf(*p);
  if (kind == "supervision") return supervisionOf(*p);
  if (kind == "dumps") return dumpsOf(*p);
  if (kind == "probe") {
    // Uses the published hub list, since the spoke loop may be replacing its own at this moment.
    return diagProbe(viewOf(*p)->knownHubs);
  }
  // Reached only with a known cluster: when both cluster and kind are wrong, the error names the
  // cluster as not connected.
  return base::Failf("show: неизвестный kind {} (config|hubs|counters|supervision|exit|diag|dumps|probe)",
                     base::Quote(kind));
}

}  // namespace drovantis::agent
