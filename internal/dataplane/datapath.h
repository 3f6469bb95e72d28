// The seam between the spoke lifecycle and the tunnel back-ends: the agent
// pushes a desired tunnel (InterfaceSpec) and polls state, counters,
// handshakes and BFD statistics; a back-end never calls back.
//
// Peers are named everywhere by their X25519 public key in standard base64
// with padding; every returned map is keyed by that text.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/base64.h"
#include "internal/base/error.h"

namespace drovantis::dataplane {

using Mode = std::string;

// The configured obfuscation as the hub sends it.  A group whose first
// member is 0 (Jc; S1; H1) counts as absent for the kernel back-end.
struct ObfuscationParams {
  uint32_t Jc = 0;
  uint32_t Jmin = 0;
  uint32_t Jmax = 0;
  uint32_t S1 = 0;
  uint32_t S2 = 0;
  uint32_t S3 = 0;
  uint32_t S4 = 0;
  uint32_t H1 = 0;
  uint32_t H2 = 0;
  uint32_t H3 = 0;
  uint32_t H4 = 0;
  std::vector<uint8_t> HeaderProtectionKey;

  bool operator==(const ObfuscationParams&) const = default;
};

struct PeerSpec {
  std::string Name;
  std::string PublicKey;
  std::vector<uint8_t> Preshared;
  std::vector<std::string> AllowedIPs;
  std::string Endpoint;
  uint16_t Keepalive = 0;
  bool Remove = false;
  std::vector<std::string> EndpointCandidates;
  bool Direct = false;
  bool TrustSrc = false;

  bool operator==(const PeerSpec&) const = default;
};

struct InterfaceSpec {
  std::string Name;
  ::drovantis::dataplane::Mode Mode;
  uint16_t ListenPort = 0;
  std::vector<uint8_t> PrivateKey;
  std::vector<PeerSpec> Peers;
  ObfuscationParams Obfusc;
  std::string Address;
  bool Server = false;
  std::vector<std::string> HostRoutes;
  std::vector<std::string> FilteredNetworks;
  int64_t FallbackS = 0;
  int64_t RxStaleS = 0;

  bool operator==(const InterfaceSpec&) const = default;
};

struct PeerState {
  std::string PublicKey;
  std::string Endpoint;
  std::vector<std::string> AllowedIPs;
  int64_t LastHandshake = 0;
  uint64_t Rx = 0;
  uint64_t Tx = 0;

  bool operator==(const PeerState&) const = default;
};

struct State {
  std::string Name;
  std::vector<uint8_t> PrivateKey;
  std::string PublicKey;
  uint16_t ListenPort = 0;
  std::vector<PeerState> Peers;

  bool operator==(const State&) const = default;
};

struct Counters {
  uint64_t Rx = 0;
  uint64_t Tx = 0;

  bool operator==(const Counters&) const = default;
};

struct Handshake {
  int64_t LastHandshake = 0;

  bool operator==(const Handshake&) const = default;
};

struct BFDPeerStats {
  int64_t RTTNs = 0;
  int64_t LastOKTs = 0;
  uint32_t Loss = 0;
  uint64_t Seq = 0;

  bool operator==(const BFDPeerStats&) const = default;
};

using CountersByPeer = std::map<std::string, Counters>;
using HandshakesByPeer = std::map<std::string, Handshake>;
using BFDStatsByPeer = std::map<std::string, BFDPeerStats>;

// Every back-end implements all fourteen operations and is safe for use by
// several tasks of one profile at once.
class Datapath {
 public:
  virtual ~Datapath() = default;

  // Brings the tunnel to spec; an unchanged spec changes nothing.
  virtual base::Status ApplyConfig(const base::ContextPtr& ctx, const InterfaceSpec& spec) = 0;
  virtual base::Result<BFDStatsByPeer> BFDStats(const base::ContextPtr& ctx) = 0;
  virtual base::Status Close() = 0;
  // Cumulative bytes per peer.
  virtual base::Result<CountersByPeer> Counters(const base::ContextPtr& ctx) = 0;
  virtual base::Result<State> CurrentState(const base::ContextPtr& ctx) = 0;
  // Makes sure the interface exists before ApplyConfig.
  virtual base::Status EnsureInterface(const base::ContextPtr& ctx) = 0;
  virtual base::Result<HandshakesByPeer> Handshakes(const base::ContextPtr& ctx) = 0;
  // The interface name routes must use.
  virtual std::string IfaceName() = 0;
  // "kernel" or "userspace".
  virtual std::string Name() = 0;
  virtual void RekeyAll() = 0;
  virtual base::Status SendProbe(const base::ContextPtr& ctx, const std::string& peer_key) = 0;
  // Replaces the peer's allowed IPs; an empty list clears them.
  virtual base::Status SetPeerAllowed(const base::ContextPtr& ctx, const std::string& peer_key,
                                      const std::vector<std::string>& allowed) = 0;
  virtual base::Status SetPeerEndpoint(const base::ContextPtr& ctx, const std::string& peer_key,
                                       const std::string& endpoint) = 0;
  virtual bool SupportsTrustSrc() = 0;
};

// Optional capabilities, looked up with dynamic_cast on a Datapath; the
// agent skips the call when its back-end lacks one.

// On a change of the physical network, before RekeyAll; gives the number of
// sockets replaced.
class HubSocksRotator {
 public:
  virtual ~HubSocksRotator() = default;
  virtual int RotateHubSocksAll() = 0;
};

// Starts pending handshakes at once (after a held direct peer got its
// allowed IPs back).
class HandshakeKicker {
 public:
  virtual ~HandshakeKicker() = default;
  virtual void KickHandshakes() = 0;
};

// Whether the direct path to a peer is alive.
class DirectPathChecker {
 public:
  virtual ~DirectPathChecker() = default;
  virtual bool PeerDirectAlive(const std::string& peer_key) = 0;
};

template <class Capability>
Capability* CapabilityOf(Datapath* dp) {
  return dynamic_cast<Capability*>(dp);
}

// Decodes one JSON object of the shape {"Jc",...,"H4","Hpk"}: keys match
// without regard to case, unknown keys are ignored, numbers must be whole
// and fit 32 bits unsigned, "Hpk" is standard base64 or null.  Any key
// length is kept.
base::Result<ObfuscationParams> ObfuscationFromJSON(std::string_view text);
// A random configuration (used to probe kernel modules): Jc 4..12, Jmin 8,
// Jmax 80, S1..S4 15..150, a 32-byte key, four distinct H values 5..2^31-1.
base::Result<ObfuscationParams> GenerateObfuscation();


struct WGKeypair {
  std::array<uint8_t, 32> Priv{};
  std::array<uint8_t, 32> Pub{};

  std::string PrivBase64() const;
  std::string PubBase64() const;
};

// 32 random bytes, clamped; "wg keygen: ..." when the random source fails.
base::Result<WGKeypair> GenerateWGKeypair();
// priv kept unchanged (X25519 clamps internally); "wg: приватный ключ должен
// быть 32 байта" unless exactly 32 bytes.
base::Result<WGKeypair> WGKeypairFromPriv(std::span<const uint8_t> priv);

// Standard base64 with padding, as peer keys are written.
using base::EncodeBase64;
using base::DecodeBase64;

}  // namespace drovantis::dataplane
