#include "internal/ipnet/ipnet.h"

#include <arpa/inet.h>

#include <optional>

#include "internal/base/gofmt.h"

namespace drovantis::ipnet {
namespace {

struct Prefix {
  bool v4 = false;
  uint32_t addr = 0;  // IPv4 only, host order
  int bits = 0;
};

std::optional<int> PrefixLength(std::string_view s, int max) {
  // At most three digits keeps v at 999 or less, so it cannot overflow before the comparison with
  // max.
  if (s.empty() || s.size() > 3) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

std::optional<Prefix> ParseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string addr(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  Prefix p;
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, addr.c_str(), &a4) == 1) {
    auto n = PrefixLength(len, 32);
    if (!n) return std::nullopt;
    p.v4 = true;
    p.addr = ntohl(a4.s_addr);
    p.bits = *n;
    return p;
  }
  // IPv6 is recognised only so that Parse can report it as unsupported rather than malformed; addr
  // stays 0.
  if (::inet_pton(AF_INET6, addr.c_str(), &a6) == 1) {
    auto n = PrefixLength(len, 128);
    if (!n) return std::nullopt;
    p.bits = *n;
    return p;
  }
  return std::nullopt;
}

// HostMask has the host bits of a prefix length set; /0 and /32 need no
// shift by 32.
uint32_t HostMask(int bits) { return bits <= 0 ? 0xffffffffu : bits >= 32 ? 0u : (0xffffffffu >> bits); }

std::string Dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." + std::to_string((a >> 8) & 0xff) +
         "." + std::to_string(a & 0xff);
}

uint32_t Undotted(std::string_view s) {
  uint32_t v = 0, octet = 0;
  for (char c : s) {
    if (c == '.') {
      v = (v << 8) | octet;
      octet = 0;
    } else if (c >= '0' && c <= '9') {
      octet = octet * 10 + static_cast<uint32_t>(c - '0');
    }
  }
  // The last octet has no dot after it, so it is added here.
  return (v << 8) | octet;
}

}  // namespace

base::Result<Subnet> Parse(std::string_view text) {
  auto p = ParseCIDR(text);
  if (!p) return base::Failf("ipnet: неверный CIDR {}", base::Quote(text));
  if (!p->v4) return base::Failf("ipnet: поддерживается только IPv4: {}", base::Quote(text));
  if (p->bits > 30) return base::Failf("ipnet: подсеть {} слишком мала (нужны хостовые адреса)", base::Quote(text));
  uint32_t host = HostMask(p->bits);
  uint32_t network = p->addr & ~host;
  Subnet s;
  s.Network = Dotted(network);
  s.Prefix = p->bits;
  s.FirstHost = Dotted(network + 1);
  s.LastHost = Dotted((network | host) - 1);
  // The shift is done in 64 bits because a /0 needs 1 << 32.
  s.Hosts = (int64_t{1} << (32 - p->bits)) - 2;
  return s;
}

bool Overlaps(const Subnet& a, const Subnet& b) {
  return Undotted(a.LastHost) >= Undotted(b.FirstHost) && Undotted(b.LastHost) >= Undotted(a.FirstHost);
}

}  // namespace drovantis::ipnet
