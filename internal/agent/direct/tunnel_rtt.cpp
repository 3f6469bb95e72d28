/*
 * Finds a named peer's tunnel address, measures the round trip to it and condenses samples into a
 * median, with an empty string or 0 standing for no result.
 */
#include "internal/agent/direct/tunnel_rtt.h"

#include <algorithm>

#include "internal/dataplane/userspace/net/packet.h"
#include "internal/ping/ping.h"

namespace drovantis::agent {

std::string exitRttAddr(const std::vector<dataplane::PeerSpec>& peers, const std::string& name) {
  for (const auto& p : peers) {
    if (p.Name != name) continue;
    for (const auto& cidr : p.AllowedIPs) {
      auto net = dataplane::ParsePrefix(cidr);
      // Prefixes that do not parse are passed over, and a peer without a match does not end the
      // search.
      if (net && net->bits == 32) return net->addr.String();
    }
  }
  return "";
}

double pingExitRtt(const std::string& iface, const std::string& addr) {
  if (iface.empty() || addr.empty()) return 0;
  auto r = ping::Run(iface, addr, 3, 1);
  if (!r || r->Received < 1) return 0;
  return r->Avg;
}

double medianFloat(const std::vector<double>& values) {
  if (values.empty()) return 0;
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  // For 3, 1, 2, 10 the sorted copy is 1, 2, 3, 10 and mid is 2, giving 2.5.
  size_t mid = sorted.size() / 2;
  if (sorted.size() % 2 == 1) return sorted[mid];
  return (sorted[mid - 1] + sorted[mid]) / 2;
}

}  // namespace drovantis::agent
