/*
 * Builds one row per hub or observer from the published profile view, the blocks and live probes,
 * without touching the fields the spoke loop is changing. ReachReportFor finds the profile and
 * hands it to ReachReport, which shares one lazily made prober per profile with other users. The
 * view must have been published with publishHubView for the rows to reflect recent changes.
 */
#include "internal/agent/hubs/reach_report.h"

#include <mutex>

#include "internal/agent/hubs/hub_entry.h"
#include "internal/agent/hubs/hub_select.h"
#include "internal/agent/hubs/hub_select_env.h"
#include "internal/base/gofmt.h"

namespace drovantis::agent {

std::shared_ptr<Prober> proberOf(SpokeProfile& p) {
  base::MutexLock lk(p.supMu);
  if (!p.reachProbe) p.reachProbe = std::make_shared<Prober>();
  return p.reachProbe;
}

std::shared_ptr<Prober> existingProber(SpokeProfile& p) {
  base::MutexLock lk(p.supMu);
  return p.reachProbe;
}

void publishHubView(SpokeProfile& p) { publishView(p); }

std::vector<ReachRow> ReachReport(SpokeProfile& p, const base::ContextPtr& ctx) {
  auto prober = proberOf(p);
  const ProfileViewPtr view = viewOf(p);
  // These references point into view, so view has to stay in scope until the last row is built.
  const std::vector<KnownHub>& hubs = view->knownHubs;
  const std::string& active = view->hubActive;
  const std::string& dns = view->dnsServer;
  const std::optional<dataplane::InterfaceSpec> spec = lastSpecOf(p);
  const int64_t now = hubNowUnix();
  std::vector<ReachRow> rows;
  for (const auto& h : hubs) {
    if (h.Role != "hub" && h.Role != "observer") continue;
    ReachRow r;
    r.Name = h.Name;
    r.Role = h.Role;
    r.Enabled = h.Enabled;
    r.ControlEp = h.ControlEp;
    r.DataplaneEp = h.DataplaneEp;
    r.Blocked = hubIsBlocked(p, h.Name, now);
    r.Active = h.Name == active;
    // An endpoint that gives no target is not probed and its column stays false, the same as for a
    // failed probe.
    if (auto t = hubTarget(h.Name, h.ControlEp, reach::KindTCP)) r.TCP = prober->Probe(ctx, *t).Alive;
    if (auto t = hubTarget(h.Name, h.DataplaneEp, reach::KindUDP)) r.UDP = prober->Probe(ctx, *t).Alive;
    if (r.Active) r.TunnelRTTMs = measureHubRttOf(spec, h.Name, active, dns);
    rows.push_back(std::move(r));
  }
  return rows;
}

base::Result<std::vector<ReachRow>> ReachReportFor(const base::ContextPtr& ctx, const std::string& cluster) {
  SpokeProfilePtr p;
  {
    // Only the lookup is done under ProfilesMu. The shared pointer keeps the profile alive while
    // the slow probes run after the lock is released.
    base::MutexLock lk(ProfilesMu);
    if (cluster.empty()) {
      const std::string* first = nullptr;
      // Compares all names, so the choice does not depend on the map's iteration order.
      for (const auto& [name, prof] : agentProfiles) {
        if (!first || name < *first) {
          first = &name;
          p = prof;
        }
      }
    } else if (auto it = agentProfiles.find(cluster); it != agentProfiles.end()) {
      p = it->second;
    }
  }
  if (!p) return base::Failf("reach: кластер {} не найден", base::Quote(cluster));
  return ReachReport(*p, ctx);
}

}  // namespace drovantis::agent
