// The overlay of cluster values on the tuning in force, and the version
// and staging logic of the cluster configuration.
#include "internal/agent/sync/cluster_config.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "internal/agent/direct/monitor.h"
#include "internal/agent/direct/supervision.h"
#include "internal/agent/profile/profile.h"
#include "internal/base/gofmt.h"
#include "internal/logx/logx.h"

namespace drovantis::agent {

namespace {

// A cluster value of 0 is taken as 0: the users of a field say what 0 does.
void takeInt(const ClusterValues& v, const char* key, int64_t& field) {
  auto it = v.find(key);
  if (it == v.end()) return;
  auto n = base::ParseInt(it->second);
  if (n && *n >= 0) field = *n;
}

void takeDecimal(const ClusterValues& v, const char* key, double& field) {
  auto it = v.find(key);
  if (it == v.end()) return;
  auto d = parseFloatSimple(it->second);
  if (d && *d >= 0) field = *d;
}

void takeSwitch(const ClusterValues& v, const char* key, bool& field) {
  auto it = v.find(key);
  if (it == v.end()) return;
  auto n = base::ParseInt(it->second);
  field = n && *n > 0;
}

void takeText(const ClusterValues& v, const char* key, std::string& field) {
  auto it = v.find(key);
  if (it != v.end()) field = it->second;
}

ClusterValues valuesOf(const google::protobuf::Map<std::string, std::string>& m) {
  return ClusterValues(m.begin(), m.end());
}

// The fmt of Go's %v of a map: "map[k:v k:v]" with keys sorted.
std::string formatValues(const ClusterValues& v) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, val] : v) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + val;
  }
  return out + "]";
}

// firstStaged: the next value acknowledged first.  Keys are taken in
// sorted order so that what is staged does not depend on hash order.
std::optional<std::pair<std::string, std::string>> firstStaged(
    const google::protobuf::Map<std::string, std::string>& next) {
  std::optional<std::pair<std::string, std::string>> best;
  for (const auto& [k, v] : next) {
    if (!best || k < best->first) best = {k, v};
  }
  return best;
}

}  // namespace

supParams overlayClusterParams(const supParams& base, const ClusterValues& v) {
  supParams s = base;
  takeInt(v, "DROVANTIS_P2P_FALLBACK_S", s.p2pFallbackS);
  takeInt(v, "DROVANTIS_P2P_RX_WINDOW_S", s.p2pRxWindowS);
  takeInt(v, "DROVANTIS_P2P_RX_STALE_S", s.p2pRxStaleS);
  takeInt(v, "DROVANTIS_P2P_IDLE_TTL_S", s.p2pIdleTtlS);
  takeInt(v, "DROVANTIS_P2P_PROBE_S", s.p2pProbeS);
  takeInt(v, "DROVANTIS_P2P_PROBE_K", s.p2pProbeK);
  takeInt(v, "DROVANTIS_P2P_RETRY_S", s.p2pRetryS);
  takeInt(v, "DROVANTIS_P2P_HS_FRESH_S", s.p2pHSFreshS);
  takeInt(v, "DROVANTIS_P2P_PULSE_S", s.p2pPulseS);
  takeInt(v, "DROVANTIS_P2P_BACKOFF_MAX_S", s.p2pBackoffMaxS);
  takeSwitch(v, "DROVANTIS_BFD_ENABLED", s.bfdEnabled);
  takeInt(v, "DROVANTIS_BFD_INTERVAL_MS", s.bfdIntervalMS);
  takeInt(v, "DROVANTIS_BFD_LOSS", s.bfdLoss);
  takeInt(v, "DROVANTIS_EXIT_WINDOW", s.ep.Window);
  takeDecimal(v, "DROVANTIS_EXIT_FACTOR", s.ep.Factor);
  takeDecimal(v, "DROVANTIS_EXIT_FLOOR_MS", s.ep.FloorMs);
  takeInt(v, "DROVANTIS_EXIT_K", s.ep.K);
  takeInt(v, "DROVANTIS_EXIT_COOLDOWN_S", s.ep.CooldownS);
  takeInt(v, "DROVANTIS_EXIT_GRACE_S", s.ep.GraceS);
  takeInt(v, "DROVANTIS_EXIT_GRACE_FAST_S", s.ep.GraceFastS);
  takeInt(v, "DROVANTIS_EXIT_LIVE_K", s.ep.LiveK);
  takeText(v, "DROVANTIS_EXIT_PROBE_ADDR", s.ep.ProbeAddr);
  takeInt(v, "DROVANTIS_EXIT_PROBE_INTERVAL_S", s.ep.ProbeIntervalS);
  takeInt(v, "DROVANTIS_EXIT_PROBE_K", s.ep.ProbeK);
  takeInt(v, "DROVANTIS_EXIT_PROBATION_S", s.ep.ProbationS);
  return s;
}

void applyClusterParams(SpokeProfile& p) {
  std::unique_lock<std::shared_mutex> lk(p.paramMu);
  if (!p.curParams) return;
  supParams next = p.ccApplied ? overlayClusterParams(*p.curParams, *p.ccApplied) : *p.curParams;
  p.curParams = std::make_shared<const supParams>(next);
  lk.unlock();
  // Under supMu, as the monitor is made: one made meanwhile has read the new
  // record already.  On the kernel back-end without direct peers no tick
  // hands the monitor its tuning, so the BFD sender learns it only here.
  std::lock_guard<std::mutex> sup(p.supMu);
  if (p.mon) p.mon->SetParams(monitorParams(params(p)));
}

std::string applyClusterConfig(SpokeProfile& p, const v1::FetchResponse& resp) {
  ClusterValues values = valuesOf(resp.cluster_config());
  uint64_t version = resp.cluster_config_version();
  // A hub may commit without moving the version: changed values still
  // recompute the tuning.
  bool valuesMoved = p.ccApplied && !values.empty() && values != *p.ccApplied;
  if (version != p.ccVersion || !p.ccApplied || valuesMoved) {
    // An answer without values adopts none, so the next one is adopted
    // whatever its version.
    p.ccApplied = values.empty() ? std::nullopt : std::optional<ClusterValues>(values);
    p.ccVersion = version;
    p.ccStagedKey.clear();
    applyClusterParams(p);
    logx::Debugf("sync[{}]: cluster-config version={} values={}", p.cluster, version, formatValues(values));
  }
  const auto& next = resp.cluster_config_next();
  if (p.ccStagedKey.empty()) {
    auto staged = firstStaged(next);
    if (!staged) return "";
    p.ccStagedKey = staged->first;
    logx::Infof("sync[{}]: cluster-config stage {}={} (ack на лидер)", p.cluster, staged->first, staged->second);
    return staged->first;
  }
  // Acknowledged again on every report until the hub commits: one lost
  // report must not stall the commit.
  if (next.contains(p.ccStagedKey)) return p.ccStagedKey;
  p.ccStagedKey.clear();
  if (!values.empty()) p.ccApplied = values;
  p.ccVersion = version;
  logx::Infof("sync[{}]: cluster-config stage снят (commit/rollback)", p.cluster);
  return "";
}

}  // namespace drovantis::agent
