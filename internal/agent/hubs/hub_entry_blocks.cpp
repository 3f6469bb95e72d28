// Hub blocks and the reachability of one hub from this spoke.
#include <mutex>

#include "internal/agent/hubs/hub_entry.h"
#include "internal/agent/hubs/hub_select_env.h"
#include "internal/agent/hubs/reach_report.h"
#include "internal/base/saturate.h"
#include "internal/config/config.h"
#include "internal/logx/logx.h"

namespace drovantis::agent {

namespace {

constexpr int64_t kDefaultBlockTTLS = 600;

// Keeps to enabled rows with the hub role and leaves out the current primary, since the search is
// for a replacement.
bool selectable(const KnownHub& h, const std::string& primary) {
  return h.Role == "hub" && h.Enabled && h.Name != primary;
}

}  // namespace

std::optional<reach::Target> hubTarget(const std::string& name, const std::string& ep, reach::Kind kind) {
  auto [host, port] = splitHostPort(ep);
  // splitHostPort does not limit the port, so the range is checked here, before the cast to int.
  if (host.empty() || port <= 0 || port > 65535) return std::nullopt;
  reach::Target t;
  t.Name = name;
  t.Address = host;
  t.Port = static_cast<int>(port);
  t.Kind = kind;
  return t;
}

int64_t hubBlockedTTLS() {
  // A missing setting arrives as an empty text, which does not parse, and so takes the default
  // like "-5" does. "0" does parse and is returned as it is.
  auto n = parseWholeInt(config::Lookup("DROVANTIS_HUB_BLOCK_TTL_S", ""));
  if (!n || *n < 0) return kDefaultBlockTTLS;
  return *n;
}

void markHubBlocked(SpokeProfile& p, const std::string& name, int64_t now) {
  const int64_t ttl = hubBlockedTTLS();
  if (name.empty() || ttl <= 0) return;
  {
    // The sum saturates, so a huge TTL cannot wrap into the past and end the block at once. Marked
    // at 1000 with a TTL of 600, the hub is blocked through 1599. The inner scope releases supMu
    // before the log call.
    std::lock_guard lk(p.supMu);
    p.hubBlockedUntil[name] = base::AddSat(now, ttl);
  }
  logx::Infof("hub[{}]: {} недоступен с этой спицы (пробы control+data-plane мертвы) — пауза {}s", p.cluster, name,
              ttl);
}

void clearHubBlocked(SpokeProfile& p, const std::string& name) {
  if (name.empty()) return;
  std::lock_guard lk(p.supMu);
  p.hubBlockedUntil.erase(name);
}

bool hubIsBlocked(SpokeProfile& p, const std::string& name, int64_t now) {
  std::lock_guard lk(p.supMu);
  auto it = p.hubBlockedUntil.find(name);
  return it != p.hubBlockedUntil.end() && now < it->second;
}

bool hubProbeReachable(SpokeProfile& p, const base::ContextPtr& ctx, const KnownHub& hub) {
  std::vector<reach::Target> targets;
  if (auto t = hubTarget(hub.Name, hub.ControlEp, reach::KindTCP)) targets.push_back(*t);
  if (auto t = hubTarget(hub.Name, hub.DataplaneEp, reach::KindUDP)) targets.push_back(*t);
  // With nothing to probe there is no evidence against the hub, and false would get it blocked.
  if (targets.empty()) return true;
  for (const auto& r : proberOf(p)->ProbeAll(ctx, targets)) {
    // One answer is enough; a hub counts as silent only when no probed endpoint replied.
    if (r.Alive) return true;
  }
  return false;
}

HubReach hubReach(SpokeProfile& p, const base::ContextPtr& ctx, const KnownHub& hub) {
  if (hubReachableEnv(p, ctx, hub)) return HubReach::kReachable;
  // The context matters only after a failed probe: an answer that did arrive counts even if the
  // context has ended since.
  return ctx->Done() ? HubReach::kUnknown : HubReach::kUnreachable;
}

HubReach hubReachUnlessBlocked(SpokeProfile& p, const base::ContextPtr& ctx, int64_t now, const KnownHub& hub) {
  if (hubIsBlocked(p, hub.Name, now)) return HubReach::kUnreachable;
  return hubReach(p, ctx, hub);
}

std::optional<std::string> hubFirstReachable(SpokeProfile& p, const base::ContextPtr& ctx) {
  // Read once, so blocks set during slow probes count from the start of the search.
  const int64_t now = hubNowUnix();
  // Hubs are tried in list order, not by RTT, and the search stops at the first that answers.
  for (const auto& h : p.knownHubs) {
    if (!selectable(h, p.hubActive)) continue;
    if (hubIsBlocked(p, h.Name, now)) continue;
    switch (hubReach(p, ctx, h)) {
      case HubReach::kReachable: return h.Name;
      // Later probes would run under the same ended context, so the search stops without blocking
      // this hub.
      case HubReach::kUnknown: return std::nullopt;
      case HubReach::kUnreachable: markHubBlocked(p, h.Name, now); break;
    }
  }
  return "";
}

}  // namespace drovantis::agent
