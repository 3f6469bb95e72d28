// The process-wide registry of running profiles.
#include <algorithm>

#include "internal/agent/profile/profile.h"

namespace drovantis::agent {

std::mutex ProfilesMu;
std::unordered_map<std::string, SpokeProfilePtr> agentProfiles;

std::vector<SpokeProfilePtr> SpokeProfilesSnap() {
  std::lock_guard<std::mutex> lk(ProfilesMu);
  std::vector<SpokeProfilePtr> out;
  out.reserve(agentProfiles.size());
  for (const auto& [_, p] : agentProfiles) out.push_back(p);
  return out;
}

std::vector<std::string> SpokeClusterNames() {
  std::vector<std::string> out;
  {
    std::lock_guard<std::mutex> lk(ProfilesMu);
    for (const auto& [name, _] : agentProfiles) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

SpokeProfilePtr profileFor(const std::string& cluster) {
  std::lock_guard<std::mutex> lk(ProfilesMu);
  auto it = agentProfiles.find(cluster);
  return it == agentProfiles.end() ? nullptr : it->second;
}

api::ClientPtr currentClient(const SpokeProfile& p) {
  std::lock_guard<std::mutex> lk(p.liveMu);
  return p.client;
}

std::optional<dataplane::InterfaceSpec> lastSpecOf(const SpokeProfile& p) {
  std::lock_guard<std::mutex> lk(p.liveMu);
  return p.lastSpec;
}

std::string nodeNameOf(const SpokeProfile& p) {
  std::lock_guard<std::mutex> lk(p.liveMu);
  return p.nodeName;
}


void pokeSpokeLoops() {
  std::lock_guard<std::mutex> lk(ProfilesMu);
  for (auto& [_, p] : agentProfiles) p->poke.Poke();
}

}  // namespace drovantis::agent
