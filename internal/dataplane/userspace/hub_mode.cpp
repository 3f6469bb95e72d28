// The hub-mode session behind UserspaceDP.
#include "internal/dataplane/host/routes.h"
#include "internal/dataplane/userspace/hub/session.h"
#include "internal/dataplane/userspace/userspace.h"

namespace drovantis::dataplane {

base::Status UserspaceDP::OpenHubLocked(const InterfaceSpec& spec) {
  auto sess = OpenServerSession(spec);
  if (!sess) return base::Fail(sess.error());
  hub_ = *sess;
  (void)hub_->SetUp(spec.Address, subnetOf(spec.Name, spec.Peers));
  hub_->PacketLoop(sessCtx_);
  auto s = hub_;
  auto ctx = sessCtx_;
  hubKeepalive_ = std::thread([s, ctx] { s->ServerKeepalives(ctx); });
  return base::Ok();
}

void UserspaceDP::HubUpdateLocked(const InterfaceSpec& spec) {
  if (!hub_) return;
  hub_->UpdateObfuscation(spec.Obfusc);
  hub_->UpdatePeers(spec.Peers);
}

CountersByPeer UserspaceDP::HubCountersLocked() { return hub_ ? hub_->Counters() : CountersByPeer{}; }

void UserspaceDP::HubCloseLocked() {
  if (hub_) (void)hub_->Close();
  // Close wakes the keepalive task, which never takes mu_.
  if (hubKeepalive_.joinable()) hubKeepalive_.join();
  hub_ = nullptr;
}

}  // namespace drovantis::dataplane
