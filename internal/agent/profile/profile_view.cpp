/*
 * Copies a profile's loop fields into a fresh record and swaps it in under viewMu, so a reader
 * holds that mutex just long enough to copy a pointer.
 */
#include "internal/agent/profile/profile_view.h"

namespace drovantis::agent {

void publishView(SpokeProfile& p) {
  auto v = std::make_shared<ProfileView>();
  v->lastAddr = p.lastAddr;
  v->etag = p.etag;
  v->lastEtag = p.lastEtag;
  v->wgAddr = p.wgAddr;
  v->subnet = p.subnet;
  v->dnsServer = p.dnsServer;
  v->knownHubs = p.knownHubs;
  v->masterHub = p.masterHub;
  v->hubActive = p.hubActive;
  v->hubSwitchReason = p.hubSwitchReason;
  v->lastHubEndpoint = p.lastHubEndpoint;
  v->hubEndpoints = p.hubEndpoints;
  v->hubEndpointOverride = p.hubEndpointOverride;
  v->lastProbeOk = p.lastProbeOk;
  v->lastDpEpoch = p.lastDpEpoch;
  v->lastExitRttAt = p.lastExitRttAt;
  {
    // applyMu covers this one field and is released before viewMu is taken, so the two locks do
    // not nest here.
    base::TimedLock lk(p.applyMu);
    v->appliedToggleOff = p.appliedToggleOff;
  }
  v->ccVersion = p.ccVersion;
  v->ccApplied = p.ccApplied;
  v->ccStagedKey = p.ccStagedKey;
  v->routes = p.routes;
  ProfileViewPtr next = std::move(v);
  // next is declared before lk, so on return viewMu is unlocked first and the old record is
  // released after it.
  base::MutexLock lk(p.viewMu);
  p.view.swap(next);
  // The old record goes when its last reader lets go, outside the lock.
}

ProfileViewPtr viewOf(const SpokeProfile& p) {
  static const ProfileViewPtr kEmpty = std::make_shared<const ProfileView>();
  base::MutexLock lk(p.viewMu);
  return p.view ? p.view : kEmpty;
}

}  // namespace drovantis::agent
