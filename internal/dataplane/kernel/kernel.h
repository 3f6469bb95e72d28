// KernelDP: the back-end that runs a cluster tunnel in the kernel module
// "amneziawg" or its variant "amneziadv".  The module does the WireGuard
// work, the obfuscation and (amneziadv) BFD and trust-source; this side
// only creates and deletes the link and reads and writes the device over
// generic netlink, with a fresh client for every operation.
//
// Writes (ApplyConfig, the peer writes, Close) are serialised by mu_;
// reads take no lock and use sockets of their own, so monitors can read
// while a write is in progress.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "internal/dataplane/datapath.h"
#include "internal/dataplane/kernel/netlink/netlink.h"

namespace drovantis::dataplane {

class KernelDP final : public Datapath {
 public:
  KernelDP(std::string iface, std::string mod, bool trustSrc)
      : iface_(std::move(iface)), mod_(std::move(mod)), trustSrcOK_(trustSrc) {}

  base::Status ApplyConfig(const base::ContextPtr& ctx, const InterfaceSpec& spec) override;
  base::Result<BFDStatsByPeer> BFDStats(const base::ContextPtr& ctx) override;
  base::Status Close() override;
  base::Result<CountersByPeer> Counters(const base::ContextPtr& ctx) override;
  base::Result<State> CurrentState(const base::ContextPtr& ctx) override;
  base::Status EnsureInterface(const base::ContextPtr& ctx) override;
  base::Result<HandshakesByPeer> Handshakes(const base::ContextPtr& ctx) override;
  std::string IfaceName() override { return iface_; }
  std::string Name() override { return "kernel"; }
  void RekeyAll() override {}
  base::Status SendProbe(const base::ContextPtr& ctx, const std::string& peer_key) override;
  base::Status SetPeerAllowed(const base::ContextPtr& ctx, const std::string& peer_key,
                              const std::vector<std::string>& allowed) override;
  base::Status SetPeerEndpoint(const base::ContextPtr& ctx, const std::string& peer_key,
                               const std::string& endpoint) override;
  bool SupportsTrustSrc() override { return mod_ == "amneziadv" && trustSrcOK_.load(); }

  std::string Mod() const { return mod_; }

 private:
  bool ifaceExists();
  base::Result<netlink::DeviceState> readDevice();
  base::Status setPeer(const netlink::Peer& p);

  const std::string iface_;
  const std::string mod_;
  std::mutex mu_;
  std::atomic<bool> trustSrcOK_;
  std::set<std::string> trustSent_;  // guarded by mu_
};

// The module's link operations: ip link add/set up/del, or the stand-in's
// answers when it is selected (DROVANTIS_KMOD_STANDIN).
base::Status KernelLinkAdd(const std::string& iface, const std::string& type);
base::Status KernelLinkDel(const std::string& iface);
void KernelLinkUp(const std::string& iface);

// Binds a UDP socket to port on all local addresses and closes it; the
// bind error unchanged.
base::Status ProbeUDPPort(uint16_t port);

}  // namespace drovantis::dataplane
