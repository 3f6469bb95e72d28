// A hub's configuration answer becomes the desired tunnel: any answer must
// map without failing, the tunnel always keeps this profile's interface,
// every delta peer appears once, and no allowed IP is empty or still holds
// a comma.
#include <cstdint>
#include <cstdlib>

#include "drovantis/v1/drovantis.pb.h"
#include "internal/agent/sync/sync.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  drovantis::v1::FetchResponse resp;
  if (!resp.ParseFromArray(data, static_cast<int>(size))) return 0;
  static const drovantis::dataplane::WGKeypair kp{};
  (void)drovantis::agent::checkHubValues(resp);
  auto spec = drovantis::agent::desiredSpec(resp, "drovantis0", kp);
  if (spec.Name != "drovantis0") std::abort();
  if (spec.Peers.size() != static_cast<size_t>(resp.delta().add_size())) std::abort();
  for (const auto& p : spec.Peers) {
    for (const auto& a : p.AllowedIPs) {
      if (a.empty() || a.find(',') != std::string::npos) std::abort();
    }
  }
  return 0;
}
