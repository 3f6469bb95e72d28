// The hub-mode session behind UserspaceDP.
#include <utility>

#include "internal/dataplane/host/routes.h"
#include "internal/dataplane/userspace/hub/session.h"
#include "internal/dataplane/userspace/net/chores.h"
#include "internal/dataplane/userspace/userspace.h"

namespace drovantis::dataplane {

base::Status UserspaceDP::OpenHubLocked(const InterfaceSpec& spec) {
  auto sess = OpenServerSession(spec);
  if (!sess) return base::Fail(sess.error());
  // Reached only once the open has succeeded, so a failed open leaves hub_ as it was.
  hub_ = *sess;
  (void)hub_->SetUp(spec.Address, subnetOf(spec.Name, spec.Peers));
  hub_->PacketLoop(sessCtx_);
  std::weak_ptr<HubSession> weak = hub_;
  // The chore holds the session weakly, so it does not keep a closed one alive. A round cannot
  // remove its own chore, since Remove would wait for that very round; with the session gone or
  // closed it asks for an hour and idles until HubCloseLocked removes it.
  hubKeepalive_ = ChoreThread::Shared().Add([weak]() -> std::chrono::milliseconds {
    auto s = weak.lock();
    if (!s || !s->KeepaliveRound()) return std::chrono::hours(1);
    return std::chrono::seconds(kServerKeepaliveS);
  });
  return base::Ok();
}

void UserspaceDP::HubUpdateLocked(const InterfaceSpec& spec) {
  if (!hub_) return;
  hub_->UpdateObfuscation(spec.Obfusc);
  hub_->UpdatePeers(spec.Peers);
}

CountersByPeer UserspaceDP::HubCountersLocked() { return hub_ ? hub_->Counters() : CountersByPeer{}; }

void UserspaceDP::HubCloseLocked() {
  // A keepalive round under way ends before the session closes; it never
  // takes mu_.
  ChoreThread::Shared().Remove(std::exchange(hubKeepalive_, 0));
  // A second close finds id 0, which Remove ignores, and a null hub_, so it does nothing.
  if (hub_) (void)hub_->Close();
  hub_ = nullptr;
}

}  // namespace drovantis::dataplane
