// One userspace tunnel end brought up inside a test namespace, for the
// agent's namespace tests that need a hub and spokes without the agent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/dataplane/backend.h"
#include "tests/support/netns/netns.h"

namespace drovantis::agent::testing {

// TunnelPeer is a peer of a test tunnel end with a one-second keepalive,
// so both ends hold keys without waiting for traffic.
inline dataplane::PeerSpec TunnelPeer(const dataplane::WGKeypair& k, const std::string& name,
                                      std::vector<std::string> allowed, const std::string& ep, bool direct = false) {
  dataplane::PeerSpec p;
  p.Name = name;
  p.PublicKey = k.PubBase64();
  p.AllowedIPs = std::move(allowed);
  p.Endpoint = ep;
  p.Keepalive = 1;
  p.Direct = direct;
  return p;
}

// TunnelSpec is the spec of a test tunnel end: its device name, key,
// address (CIDR), port, role and peers.
inline dataplane::InterfaceSpec TunnelSpec(const std::string& name, const dataplane::WGKeypair& k,
                                           const std::string& addr, uint16_t port, bool server,
                                           std::vector<dataplane::PeerSpec> peers) {
  dataplane::InterfaceSpec s;
  s.Name = name;
  s.ListenPort = port;
  s.Server = server;
  s.Address = addr;
  s.PrivateKey.assign(k.Priv.begin(), k.Priv.end());
  s.Peers = std::move(peers);
  return s;
}

// StartUserspaceTunnel opens the device in ns, applies the spec made of
// the arguments, gives the device addr and brings it up; null when any
// step fails.  The caller closes what it gets.
inline dataplane::DatapathPtr StartUserspaceTunnel(const testsupport::NetNs& ns, const std::string& name,
                                                   const dataplane::WGKeypair& k, const std::string& addr,
                                                   uint16_t port, bool server, std::vector<dataplane::PeerSpec> peers) {
  const auto s = TunnelSpec(name, k, addr, port, server, std::move(peers));
  auto dp = dataplane::New("userspace", name);
  if (!dp) return nullptr;
  bool ok = false;
  (void)testsupport::RunInNs(ns, [&] {
    ok = (*dp)->EnsureInterface(base::Context::Background()) && (*dp)->ApplyConfig(base::Context::Background(), s);
  });
  if (!ok) return nullptr;
  const std::string dev = (*dp)->IfaceName();
  testsupport::RunIn(ns, {"ip", "addr", "replace", addr, "dev", dev});
  testsupport::RunIn(ns, {"ip", "link", "set", dev, "up"});
  return *dp;
}

}  // namespace drovantis::agent::testing
