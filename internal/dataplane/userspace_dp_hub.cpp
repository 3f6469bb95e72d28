// The hub-mode session behind userspaceDP.
#include "internal/dataplane/userspace_dp.h"

namespace drovantis::dataplane {

// Opening fails at once with a fixed message and ignores the spec; to match, the other three
// methods do nothing or return no counters.
base::Status userspaceDP::OpenHubLocked(const InterfaceSpec&) {
  return base::Failf("hub mode is not available in this build");
}

void userspaceDP::HubUpdatePeersLocked(const std::vector<PeerSpec>&) {}

CountersByPeer userspaceDP::HubCountersLocked() { return {}; }

void userspaceDP::HubCloseLocked() {}

}  // namespace drovantis::dataplane
