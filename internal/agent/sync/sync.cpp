// The sync pass: one FetchConfig, the answer taken into the profile, the
// desired tunnel applied, and the status report.
#include "internal/agent/sync/sync.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>

#include "internal/agent/control/control.h"
#include "internal/agent/control/enrol.h"
#include "internal/agent/direct/epochs.h"
#include "internal/agent/direct/supervision.h"
#include "internal/agent/exit/exit_intent.h"
#include "internal/agent/exit/exit_owner.h"
#include "internal/agent/exit/exit_pool.h"
#include "internal/agent/hubs/hub_entry.h"
#include "internal/agent/hubs/hub_select.h"
#include "internal/agent/profile/globals.h"
#include "internal/agent/profile/profile.h"
#include "internal/agent/profile/tuning.h"
#include "internal/agent/sync/apply.h"
#include "internal/agent/sync/cluster_config.h"
#include "internal/agent/sync/teardown.h"
#include "internal/api/hub/client.h"
#include "internal/base/gofmt.h"
#include "internal/logx/logx.h"

namespace drovantis::agent {

namespace {

using namespace std::chrono_literals;

constexpr int64_t kRttRefreshS = 25;
constexpr auto kRttBudget = 1500ms;
constexpr auto kReportLimit = 2s;

int64_t nowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

bool hasDefaultRoute(const dataplane::InterfaceSpec& s) {
  for (const auto& peer : s.Peers) {
    if (std::find(peer.AllowedIPs.begin(), peer.AllowedIPs.end(), "0.0.0.0/0") != peer.AllowedIPs.end()) return true;
  }
  return false;
}

// takeKnownHubs rebuilds the hub list; true when the master changed.
bool takeKnownHubs(SpokeProfile& p, const v1::FetchResponse& resp, const base::ContextPtr& ctx) {
  std::string oldMaster = p.masterHub;
  p.knownHubs.clear();
  for (const auto& h : resp.hub_endpoints()) {
    p.knownHubs.push_back(
        KnownHub{h.name(), h.role(), h.control_ep(), h.dataplane_ep(), h.pin(), h.has_enabled() ? h.enabled() : true});
    if (h.master()) {
      p.masterHub = h.name();
      if (!h.dataplane_ep().empty()) p.lastHubEndpoint = h.dataplane_ep();
    }
  }
  // Every fetch carries the list; the disk sees it only when it moved.
  if (std::string key = savedHubsKey(p.knownHubs, p.masterHub); key != p.savedHubs) {
    saveKnownHubs(p.dir, p.knownHubs, p.masterHub);
    p.savedHubs = std::move(key);
  }
  p.hubEndpoints.clear();
  for (const auto& h : resp.hub_endpoints()) {
    if (h.name() == p.masterHub) {
      p.hubEndpoints = hubEndpointList(&h);
      break;
    }
  }
  bool changed = p.masterHub != oldMaster;
  if (changed) {
    logx::Infof("sync[{}]: активный хаб сменился: {} → {} (форсирую probing direct)", p.cluster, oldMaster,
                p.masterHub);
  }
  (void)pickHubActive(p, ctx);
  return changed;
}

void takeExitCandidates(SpokeProfile& p, const v1::FetchResponse& resp) {
  std::vector<std::string> next(resp.exit_candidates().begin(), resp.exit_candidates().end());
  bool changed;
  {
    base::MutexLock lk(ProfilesMu);
    changed = next != p.exitCandidates;
    p.exitCandidates = next;
  }
  std::string ownerPeer = PoolActiveLocalOf(p.cluster);
  if (!ownerPeer.empty() && std::find(next.begin(), next.end(), ownerPeer) == next.end()) {
    poolDrop(params(p).ep.CooldownS);
  }
  if (changed) Publish("exit.candidates", base::Json{{"cluster", p.cluster}, {"candidates", next}});
  logx::Debugf("sync[{}]: exit-candidates={}", p.cluster, base::JoinV(next));
}

// takeClusterSettings: true when the exit settings or a profile flag moved.
bool takeClusterSettings(SpokeProfile& p, const v1::FetchResponse& resp) {
  base::MutexLock lk(ProfilesMu);
  bool changed = applyClusterExitSettings(p, resp);
  if (resp.profile_enabled() != p.clusterProfileEnabled) {
    logx::Infof("sync[{}]: кластерный profile_enabled={}", p.cluster, resp.profile_enabled());
  }
  changed |= p.clusterProfileEnabled.exchange(resp.profile_enabled()) != resp.profile_enabled();
  changed |= p.clusterProfileDns.exchange(resp.profile_dns()) != resp.profile_dns();
  changed |= p.clusterProfileLan.exchange(resp.profile_lan()) != resp.profile_lan();
  return changed;
}

// takeDesiredTunnel builds and applies the tunnel of a delta with peers.
base::Status takeDesiredTunnel(SpokeProfile& p, const v1::FetchResponse& resp, const dataplane::WGKeypair& kp,
                               const base::ContextPtr& ctx, bool masterChanged) {
  if (auto st = checkHubValues(resp); !st) {
    warnPass(p, fmt::format("sync[{}]: {} — конфиг НЕ применён", p.cluster, st.error()));
    return st;
  }
  if (!resp.iface().empty() && resp.iface() != p.iface) {
    logx::Warnf("sync[{}]: хаб назвал интерфейс {}, туннель остаётся на {}", p.cluster, base::Quote(resp.iface()),
                p.iface);
  }
  dataplane::InterfaceSpec spec = desiredSpec(resp, p.iface, kp);
  p.wgAddr = resp.address();
  fwEnsure(p);
  if (!resp.wg_subnet().empty() && resp.wg_subnet() != p.subnet) {
    if (subnetConflicts(resp.wg_subnet(), p.cluster)) {
      logx::Warnf("sync[{}]: КОНФЛИКТ подсети {} с другим кластером — конфиг НЕ применён (FR-AGENT-10)", p.cluster,
                  resp.wg_subnet());
      return base::Failf("FR-AGENT-10: подсеть {} конфликтует с другим кластером", resp.wg_subnet());
    }
    // Other profiles' overlap tests read it under ProfilesMu.
    base::MutexLock lk(ProfilesMu);
    p.subnet = resp.wg_subnet();
  }
  std::string self = nodeNameOf(p);
  for (const auto& peer : resp.delta().add()) {
    if (!peer.name().empty() && peer.name() != self && !peer.endpoint().empty() && !peer.direct()) {
      p.lastHubEndpoint = peer.endpoint();
    }
  }
  {
    base::MutexLock lk(p.liveMu);
    p.lastRawSpec = spec;
  }
  if (p.appliedDisabled) {
    logx::Infof("sync[{}]: delta принят, профиль выключен (enabled=false) — apply пропущен", p.cluster);
  } else if (auto st = applySpecOpt(p, ctx, false); !st) {
    return st;
  }
  if (masterChanged) supForceProbe(p, nowUnix());
  logx::Infof("sync[{}]: applied iface={} addr={} peers={} exit={}", p.cluster, spec.Name, spec.Address,
              spec.Peers.size(), hasDefaultRoute(spec));
  return base::Ok();
}

void followSettingsChange(SpokeProfile& p, const base::ContextPtr& ctx) {
  ensureEnabledState(p, ctx);
  bool haveRaw;
  {
    base::MutexLock lk(p.liveMu);
    haveRaw = p.lastRawSpec.has_value();
  }
  bool toggleOff = exitToggleOff(p);
  if (!p.appliedDisabled && haveRaw && toggleOff != appliedExitOf(p).toggleOff) {
    if (toggleOff && !PoolActiveLocalOf(p.cluster).empty()) poolDrop(params(p).ep.CooldownS);
    if (auto st = applySpecOpt(p, ctx, false); !st) {
      logx::Warnf("sync[{}]: apply кластерных параметров: {}", p.cluster, st.error());
    }
  }
  pokeSpokeLoops();
  std::string use, preferred;
  {
    base::MutexLock lk(ProfilesMu);
    use = p.clusterExitUse;
    preferred = p.clusterExitPreferred;
  }
  Publish("settings.changed", base::Json{{"cluster", p.cluster},
                                         {"exit_use", use},
                                         {"exit_preferred", preferred},
                                         {"profile_enabled", p.clusterProfileEnabled.load()}});
}

void refreshHubRtt(SpokeProfile& p, const base::ContextPtr& ctx) {
  if (p.hubActive.empty() || nowUnix() - p.lastHubRttAt <= kRttRefreshS || !ctxHasBudget(ctx, kRttBudget)) return;
  p.lastHubRtt = measureHubRtt(p, p.hubActive);
  p.lastHubRttAt = nowUnix();
}

void refreshExitRtt(SpokeProfile& p, const base::ContextPtr& ctx, const std::string& ownerPeer) {
  if (ownerPeer.empty() || nowUnix() - p.lastExitRttAt <= kRttRefreshS || !ctxHasBudget(ctx, kRttBudget)) return;
  p.lastExitRtt = measureExitRtt(p, ownerPeer);
  p.lastExitRttAt = nowUnix();
}

// buildReport fills the status report; an error when the back-end has no
// state to report (then nothing is sent).
base::Result<v1::ReportStatusRequest> buildReport(SpokeProfile& p, const v1::FetchResponse& resp,
                                                  const base::ContextPtr& ctx, const std::string& self) {
  v1::ReportStatusRequest req;
  refreshHubRtt(p, ctx);
  bool disabled = p.appliedDisabled;
  std::optional<dataplane::State> state;
  if (!disabled) {
    auto st = p.dp ? p.dp->CurrentState(ctx) : base::Result<dataplane::State>(base::Fail(base::Errorf("нет бэкенда")));
    if (!st) {
      // Before the first apply the interface does not exist yet: the back-end
      // has no state to give, which is no fault.
      if (p.dp && !lastSpecOf(p)) {
        logx::Infof("sync[{}]: status: нет состояния (интерфейс ещё не поднят)", p.cluster);
      } else {
        logx::Warnf("sync[{}]: status: {}", p.cluster, st.error());
      }
      return base::Failf("sync[{}]: нет data-plane состояния", p.cluster);
    }
    state = std::move(*st);
  }
  std::string ownerPeer = PoolActiveLocalOf(p.cluster);
  refreshExitRtt(p, ctx, ownerPeer);
  if (!resp.obfuscation_next().empty()) {
    req.set_obfuscation_staged(stageObfs(p.dir, resp.obfuscation_next()));
  } else if (stagedObfsMatch(p.dir, resp.obfuscation())) {
    applyStagedObfs(p.dir);
  }
  if (std::string key = applyClusterConfig(p, resp); !key.empty()) req.set_cluster_config_staged(key);

  req.set_node_id(self);
  req.set_version(versionStringVal());
  req.set_service(serviceStringVal());
  req.set_platform(platformStringVal());
  req.set_dataplane(dataplaneStringVal());
  req.set_net_epoch(p.netEpoch);
  req.set_chains_capable(p.dp && p.dp->SupportsTrustSrc());
  req.add_peers()->set_peer("node:" + self);
  if (state) {
    for (const auto& ps : state->Peers) {
      auto* e = req.add_peers();
      e->set_peer(ps.PublicKey);
      e->set_latest_handshake(static_cast<uint64_t>(std::max<int64_t>(ps.LastHandshake, 0)));
      e->set_rx(ps.Rx);
      e->set_tx(ps.Tx);
    }
  }
  req.set_exit_preferred(GetPreferredExit());
  req.set_hub_active(p.hubActive);
  req.set_hub_rtt(p.lastHubRtt);
  supParams tuning = params(p);
  if (!tuning.ep.ProbeAddr.empty()) {
    base::MutexLock lk(p.probeMu);
    if (p.probeAt > 0) {
      req.set_exit_probe_ok(p.probeOK);
      req.set_exit_probe_at(p.probeAt);
    }
  }
  if (!disabled) {
    for (const auto& c : localCandidates(p)) req.add_local_candidates(c);
    req.set_exit_active(poolActiveKey());
    if (!ownerPeer.empty()) req.set_exit_rtt(p.lastExitRtt);
  }
  return req;
}

void followDataplaneEpoch(SpokeProfile& p, uint64_t epoch) {
  if (epoch <= static_cast<uint64_t>(p.lastDpEpoch)) return;
  auto old = static_cast<uint64_t>(p.lastDpEpoch);
  p.lastDpEpoch = static_cast<int64_t>(epoch);
  if (old == 0) {
    logx::Infof("sync[{}]: dataplane-epoch {} (первое наблюдение, без rekey)", p.cluster, epoch);
    return;
  }
  logx::Infof("sync[{}]: dataplane-epoch {} → {} (хаб перезапустился), rekey", p.cluster, old, epoch);
  if (p.dp) p.dp->RekeyAll();
  supForceProbe(p, nowUnix());
}

void followRename(SpokeProfile& p, const std::string& self, const std::string& next) {
  if (next.empty() || next == self) return;
  logx::Infof("sync[{}]: переименован {} → {} (обновляю профиль)", p.cluster, self, next);
  {
    base::MutexLock lk(p.liveMu);
    p.nodeName = next;
  }
  if (auto st = writeProfileFile(p.dir, "node.name", next); !st) {
    logx::Warnf("sync[{}]: записать node.name: {}", p.cluster, st.error());
  }
}

}  // namespace

base::Error hardSyncErr(const base::Error& cause) {
  return base::Error::Wrap("", cause).WithKind(base::ErrorKind::kHardSync);
}

bool isHardSyncErr(const base::Error& e) { return e.Is(base::ErrorKind::kHardSync); }

bool ctxHasBudget(const base::ContextPtr& ctx, base::Clock::duration d) {
  auto dl = ctx->Deadline();
  return !dl || *dl - base::Clock::now() >= d;
}

base::Status syncOnce(SpokeProfile& p, const base::ContextPtr& ctx, const dataplane::WGKeypair& kp) {
  api::ClientPtr client = currentClient(p);
  if (!client) return base::Fail(hardSyncErr(base::Errorf("sync: нет соединения")));
  const std::string self = nodeNameOf(p);

  v1::FetchRequest freq;
  freq.set_node_id(self);
  freq.set_etag(p.etag);
  v1::FetchResponse resp;
  {
    api::CallContext cc(ctx);
    grpc::Status st = client->Node().FetchConfig(cc, freq, &resp);
    if (!st.ok()) return base::Fail(hardSyncErr(base::Wrapf(api::StatusError(st), "fetch: ")));
  }

  if (resp.rotate_identity()) {
    if (auto st = agentRotateIdentity(ctx, client, self, p.dir, resp.identity_version(), &p); !st) {
      logx::Warnf("identity rotate[{}]: {}", p.cluster, st.error());
    }
  }
  if (!resp.hub_endpoint().empty()) p.lastHubEndpoint = resp.hub_endpoint();
  bool masterChanged = !resp.hub_endpoints().empty() && takeKnownHubs(p, resp, ctx);
  takeExitCandidates(p, resp);
  applyPeerNetEpochs(
      p, ctx, std::map<std::string, uint64_t>(resp.peer_net_epochs().begin(), resp.peer_net_epochs().end()), nowUnix());
  releaseHeldPeers(p, ctx, nowUnix());
  if (!p.appliedDisabled) syncExitNAT(p, resp.exit_node());
  bool settingsChanged = takeClusterSettings(p, resp);

  if (resp.has_delta() && !resp.delta().add().empty()) {
    if (auto st = takeDesiredTunnel(p, resp, kp, ctx, masterChanged); !st) return st;
  }
  syncSplitDNS(p, resp.internal_domain(), resp.dns_server());
  if (settingsChanged) followSettingsChange(p, ctx);

  auto report = buildReport(p, resp, ctx, self);
  if (!report) return base::Fail(report.error());
  {
    auto [rctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kReportLimit);
    api::CallContext cc(rctx);
    v1::ReportStatusResponse rresp;
    grpc::Status st = client->Node().ReportStatus(cc, *report, &rresp);
    cancel();
    if (!st.ok()) return base::Fail(base::Wrapf(api::StatusError(st), "status: "));
  }

  followDataplaneEpoch(p, resp.dataplane_epoch());
  followRename(p, self, resp.node_id());
  if (!resp.removed()) {
    p.lastEtag = resp.etag();
    return base::Ok();
  }
  logx::Infof("sync[{}]: узел удалён из кластера — снимаю профиль", p.cluster);
  p.removed = true;
  return base::Failf("узел удалён из кластера {}", base::Quote(p.cluster));
}

}  // namespace drovantis::agent
