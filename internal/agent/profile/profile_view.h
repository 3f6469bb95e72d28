// What other tasks read of a profile's loop fields: an immutable record the
// spoke loop publishes after each pass and after each change it makes
// (publishView), read whole by the views, the reach report and the exit
// checks (viewOf).  A reader holds its copy as long as it likes; the loop
// never changes a published record, it publishes a new one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/profile/profile.h"
#include "internal/dataplane/host/routes.h"

namespace drovantis::agent {

struct ProfileView {
  std::string lastAddr;
  std::string etag;
  std::string lastEtag;
  std::string wgAddr;
  std::string subnet;
  std::string dnsServer;
  std::vector<KnownHub> knownHubs;
  std::string masterHub;
  std::string hubActive;
  std::string hubSwitchReason;
  std::string lastHubEndpoint;
  std::vector<std::string> hubEndpoints;
  std::string hubEndpointOverride;
  bool lastProbeOk = true;
  int64_t lastDpEpoch = 0;
  int64_t lastExitRttAt = 0;
  bool appliedToggleOff = false;
  uint64_t ccVersion = 0;
  std::optional<std::map<std::string, std::string>> ccApplied;
  std::string ccStagedKey;
  dataplane::SpokeRoutesState routes;
};
using ProfileViewPtr = std::shared_ptr<const ProfileView>;

// publishView copies the loop's fields into a new record and makes it the
// one readers get.  Only the profile's loop task calls it (or a test
// standing in for the loop).
void publishView(SpokeProfile& p);
// viewOf: the record last published; an empty record before the first.
ProfileViewPtr viewOf(const SpokeProfile& p);

}  // namespace drovantis::agent
