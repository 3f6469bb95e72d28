// The process-wide registry of running profiles.
#include <algorithm>

#include "internal/agent/profile/profile.h"

namespace drovantis::agent {

// Keeps the running profiles by cluster name and gives other tasks copies of what they ask for.
// ProfilesMu guards the map, while each profile's liveMu guards the fields read by the accessors
// below.
base::Mutex ProfilesMu;
std::unordered_map<std::string, SpokeProfilePtr> agentProfiles;

// The copied pointers let callers walk the profiles without holding ProfilesMu.
std::vector<SpokeProfilePtr> SpokeProfilesSnap() {
  base::MutexLock lk(ProfilesMu);
  std::vector<SpokeProfilePtr> out;
  out.reserve(agentProfiles.size());
  for (const auto& [_, p] : agentProfiles) out.push_back(p);
  return out;
}

std::vector<std::string> SpokeClusterNames() {
  std::vector<std::string> out;
  {
    base::MutexLock lk(ProfilesMu);
    for (const auto& [name, _] : agentProfiles) out.push_back(name);
  }
  // The map has no defined order, so sorting keeps the result stable; it works on the local copy,
  // after the lock is released.
  std::sort(out.begin(), out.end());
  return out;
}

SpokeProfilePtr profileFor(const std::string& cluster) {
  base::MutexLock lk(ProfilesMu);
  auto it = agentProfiles.find(cluster);
  return it == agentProfiles.end() ? nullptr : it->second;
}

// Returns a copy taken under liveMu, so later changes to the profile's own pointer do not affect
// the caller's.
api::ClientPtr currentClient(const SpokeProfile& p) {
  base::MutexLock lk(p.liveMu);
  return p.client;
}

std::optional<dataplane::InterfaceSpec> lastSpecOf(const SpokeProfile& p) {
  base::MutexLock lk(p.liveMu);
  return p.lastSpec;
}

bool hasAppliedSpec(const SpokeProfile& p) {
  base::MutexLock lk(p.liveMu);
  return p.lastSpec.has_value();
}

std::string nodeNameOf(const SpokeProfile& p) {
  base::MutexLock lk(p.liveMu);
  return p.nodeName;
}

void pokeSpokeLoops() {
  base::MutexLock lk(ProfilesMu);
  for (auto& [_, p] : agentProfiles) p->poke.Poke();
}

}  // namespace drovantis::agent
