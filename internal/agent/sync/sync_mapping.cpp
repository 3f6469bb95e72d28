// The mapping of a hub answer onto the desired tunnel, and the checks of
// the hub's values that later reach a tool.
#include <arpa/inet.h>

#include "internal/agent/sync/sync.h"
#include "internal/base/gofmt.h"
#include "internal/ipnet/ipnet.h"

namespace drovantis::agent {

namespace {

// validAddress: an IPv4 address, with or without a prefix length.
bool validAddress(const std::string& text) {
  auto slash = text.find('/');
  in_addr a{};
  // Without a slash, substr(0, npos) is the whole text, so a bare address and one with a prefix go
  // through the same parse.
  if (inet_pton(AF_INET, text.substr(0, slash).c_str(), &a) != 1) return false;
  if (slash == std::string::npos) return true;
  auto bits = base::ParseInt(text.substr(slash + 1));
  // Once parsed, "/+24" looks the same as "/24", so a sign is refused on the text itself. The
  // range is 0 to 32, both ends allowed.
  return bits && *bits >= 0 && *bits <= 32 && text[slash + 1] != '+' && text[slash + 1] != '-';
}

}  // namespace

// A mode outside the two known ones is not refused but passed on as its decimal number, so 7
// becomes "7".
std::string modeName(int mode) {
  if (mode == v1::PLAIN) return "PLAIN";
  if (mode == v1::OBFUSCATED) return "OBFUSCATED";
  return std::to_string(mode);
}

std::vector<std::string> splitAllowedIPs(const std::string& text) {
  std::vector<std::string> out;
  for (auto& piece : base::Split(text, ",")) {
    if (!piece.empty()) out.push_back(std::move(piece));
  }
  return out;
}

dataplane::PeerSpec peerFromHub(const v1::PeerSpec& in) {
  dataplane::PeerSpec p;
  p.Name = in.name();
  p.PublicKey = in.pubkey();
  p.AllowedIPs = splitAllowedIPs(in.allowed_ips());
  p.Endpoint = in.endpoint();
  // Keeps the low 16 bits: 25 stays 25, while 65561 (65536 + 25) also becomes 25.
  p.Keepalive = static_cast<uint16_t>(static_cast<uint32_t>(in.keepalive()) & 0xFFFF);
  p.EndpointCandidates.assign(in.endpoint_candidates().begin(), in.endpoint_candidates().end());
  p.Direct = in.direct();
  p.TrustSrc = in.trust_src();
  return p;
}

dataplane::InterfaceSpec desiredSpec(const v1::FetchResponse& resp, const std::string& iface,
                                     const dataplane::WGKeypair& kp) {
  dataplane::InterfaceSpec s;
  s.Name = iface;
  s.Mode = modeName(resp.mode());
  // checkHubValues refuses ports above 65535, so for an answer that passed it the mask changes
  // nothing.
  s.ListenPort = static_cast<uint16_t>(resp.listen_port() & 0xFFFF);
  // The private key comes from the node's own key pair; the hub's answer supplies none of it.
  s.PrivateKey.assign(kp.Priv.begin(), kp.Priv.end());
  s.Address = resp.address();
  s.HostRoutes.assign(resp.host_routes().begin(), resp.host_routes().end());
  s.FilteredNetworks.assign(resp.filtered_networks().begin(), resp.filtered_networks().end());
  if (!resp.obfuscation().empty()) {
    // Text that does not parse leaves Obfusc at its default, and the rest of the spec is still
    // built.
    if (auto o = dataplane::ObfuscationFromJSON(resp.obfuscation())) s.Obfusc = std::move(*o);
  }
  s.Peers.reserve(static_cast<size_t>(resp.delta().add_size()));
  // Only the add list of the delta is read, and its order is kept in the spec.
  for (const auto& peer : resp.delta().add()) s.Peers.push_back(peerFromHub(peer));
  return s;
}

// Stops at the first bad value. An empty address or subnet passes, since the hub may leave either
// out.
base::Status checkHubValues(const v1::FetchResponse& resp) {
  if (resp.listen_port() > 65535) return base::Failf("listen_port {} вне диапазона порта", resp.listen_port());
  if (!resp.address().empty() && !validAddress(resp.address())) {
    return base::Failf("адрес {} некорректен", base::Quote(resp.address()));
  }
  if (!resp.wg_subnet().empty()) {
    if (auto sn = ipnet::Parse(resp.wg_subnet()); !sn) {
      return base::Failf("подсеть {} некорректна: {}", base::Quote(resp.wg_subnet()), sn.error());
    }
  }
  return base::Ok();
}

}  // namespace drovantis::agent
