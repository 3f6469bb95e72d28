#include "internal/agent/seams_later.h"

#include "internal/endpoint/endpoint.h"
#include "internal/rate/rate.h"

namespace drovantis::agent::later {

void networkChanged(SpokeProfile& p, const std::string&, const std::string&) {
  // The entry point chosen on the old uplink may not fit the new one.
  p.hubEndpointOverride.clear();
}

dataplane::ProbeResult probeHub(SpokeProfile& p) {
  auto [host, port] = endpoint::SplitHostPort(p.lastHubEndpoint);
  if (host.empty() || port <= 0) return dataplane::ProbeResult{true, ""};
  return dataplane::ProbeUDP(host, port, std::chrono::seconds(2));
}

void rateLoop(const SpokeProfilePtr& p, const base::ContextPtr& ctx) {
  while (ctx->Sleep(std::chrono::seconds(1))) {
    if (!p->dp) continue;
    auto counters = p->dp->Counters(ctx);
    if (counters) rate::Observe(p->dp->IfaceName(), *counters);
  }
}

}  // namespace drovantis::agent::later
