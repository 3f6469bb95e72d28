// UserspaceDP: the Datapath of kind "userspace", carrying one cluster
// tunnel through the agent's own WireGuard engine.  It holds at most one
// running session (a spoke DPSession, or the hub-mode session when the spec
// has Server set) and answers queries from the last applied configuration
// merged with the session's live values.  Lock order: mu_ before the
// session's own lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/dataplane/datapath.h"

namespace drovantis::dataplane {

class DPSession;
class HubSession;

class UserspaceDP : public Datapath, public HubSocksRotator, public HandshakeKicker, public DirectPathChecker {
 public:
  explicit UserspaceDP(std::string iface);
  ~UserspaceDP() override;

  base::Status ApplyConfig(const base::ContextPtr& ctx, const InterfaceSpec& spec) override;
  base::Result<BFDStatsByPeer> BFDStats(const base::ContextPtr& ctx) override;
  base::Status Close() override;
  base::Result<CountersByPeer> Counters(const base::ContextPtr& ctx) override;
  base::Result<State> CurrentState(const base::ContextPtr& ctx) override;
  base::Status EnsureInterface(const base::ContextPtr& ctx) override;
  base::Result<HandshakesByPeer> Handshakes(const base::ContextPtr& ctx) override;
  std::string IfaceName() override;
  std::string Name() override { return "userspace"; }
  void RekeyAll() override;
  base::Status SendProbe(const base::ContextPtr& ctx, const std::string& peer_key) override;
  base::Status SetPeerAllowed(const base::ContextPtr& ctx, const std::string& peer_key,
                              const std::vector<std::string>& allowed) override;
  base::Status SetPeerEndpoint(const base::ContextPtr& ctx, const std::string& peer_key,
                               const std::string& endpoint) override;
  bool SupportsTrustSrc() override { return true; }

  void KickHandshakes() override;
  bool PeerDirectAlive(const std::string& peer_key) override;
  int RotateHubSocksAll() override;

 private:
  static State StateFromSpec(const InterfaceSpec& spec);
  base::Status OpenLocked(const InterfaceSpec& spec);
  base::Status OpenSpokeLocked(const InterfaceSpec& spec);
  CountersByPeer SessionCountersLocked();
  void StopLocked();
  // The hub-mode session's part (userspace_dp_hub.cpp).
  base::Status OpenHubLocked(const InterfaceSpec& spec);
  void HubUpdateLocked(const InterfaceSpec& spec);
  CountersByPeer HubCountersLocked();
  void HubCloseLocked();

  const std::string iface_;
  std::mutex mu_;
  std::optional<State> state_;
  std::shared_ptr<DPSession> spoke_;
  std::shared_ptr<HubSession> hub_;
  base::ContextPtr sessCtx_;
  base::CancelFunc sessCancel_;
  std::thread scheduler_;
  // The hub session's keepalive rounds on the process's chore thread
  // (ChoreThread); 0 without a hub session.
  uint64_t hubKeepalive_ = 0;
};

// NewUserspaceDP makes the back-end for the configured interface name.
std::unique_ptr<UserspaceDP> NewUserspaceDP(const std::string& iface);

}  // namespace drovantis::dataplane
