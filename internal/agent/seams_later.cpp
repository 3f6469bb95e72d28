#include "internal/agent/seams_later.h"

#include "internal/endpoint/endpoint.h"

namespace drovantis::agent::later {

void networkChanged(SpokeProfile& p, const std::string&, const std::string&) {
  // The entry point chosen on the old uplink may not fit the new one.
  p.hubEndpointOverride.clear();
  bumpNetEpoch(p);
  supForceProbe(p);
}

dataplane::ProbeResult probeHub(SpokeProfile& p) {
  auto [host, port] = endpoint::SplitHostPort(p.lastHubEndpoint);
  if (host.empty() || port <= 0) return dataplane::ProbeResult{true, ""};
  return dataplane::ProbeUDP(host, port, std::chrono::seconds(2));
}

}  // namespace drovantis::agent::later
