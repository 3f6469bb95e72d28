/*
 * Parses endpoint texts, classifies their addresses and orders candidates from nearest to
 * farthest. SortCands ties the parts together: it splits off the port, parses the host, and puts
 * the address in one of three groups that are joined at the end. IPv4 addresses are kept in their
 * IPv6-mapped form, so both families share one 16-byte layout and the v4 flag decides which rules
 * apply.
 */
#include "internal/endpoint/endpoint.h"

#include <arpa/inet.h>

#include <limits>

namespace drovantis::endpoint {
namespace {

// The mapped form is ten zero bytes, then ff ff, then the four IPv4 bytes.
bool IsMapped(const std::array<uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

// Atoi reads an optionally signed decimal number that fills the whole text.
std::optional<int> Atoi(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
    // Checked after each digit, so v is at most INT_MAX before the next step and v * 10 + 9 cannot
    // overflow 64 bits.
    if (v > std::numeric_limits<int>::max()) return std::nullopt;
  }
  return static_cast<int>(neg ? -v : v);
}

}  // namespace

uint32_t IPAddr::V4() const {
  if (!v4) return 0;
  return uint32_t{bytes[12]} << 24 | uint32_t{bytes[13]} << 16 | uint32_t{bytes[14]} << 8 | uint32_t{bytes[15]};
}

bool IPAddr::IsLoopback() const {
  if (v4) return bytes[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

bool IPAddr::IsPrivate() const {
  if (v4) {
    uint32_t a = V4();
    return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168);
  }
  // The mask ignores the lowest bit, so both fc and fd match, which is fc00::/7. Link-local fe80::
  // addresses are not private here.
  return (bytes[0] & 0xfe) == 0xfc;
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  std::string s(text);
  IPAddr ip;
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    // inet_pton stores the address in network order, so copying byte by byte gives the same result
    // on any host.
    const auto* p = reinterpret_cast<const uint8_t*>(&a4.s_addr);
    for (int i = 0; i < 4; ++i) ip.bytes[12 + i] = p[i];
    return ip;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    for (int i = 0; i < 16; ++i) ip.bytes[i] = a6.s6_addr[i];
    ip.v4 = IsMapped(ip.bytes);
    return ip;
  }
  return std::nullopt;
}

std::pair<std::string, int> SplitHostPort(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return {std::string(addr), 0};
  // "fd00::1:51820" gives host "fd00::1" and port 51820.
  return {std::string(addr.substr(0, colon)), Atoi(addr.substr(colon + 1)).value_or(0)};
}

std::string WithPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos || port <= 0) return std::string(host);
  return std::string(host) + ":" + std::to_string(port);
}

std::vector<std::string> SortCands(const std::vector<std::string>& cands, const LocalTest& inLocal) {
  if (cands.size() < 2) return cands;
  std::vector<std::string> lan, priv, pub;
  for (const auto& c : cands) {
    auto ip = ParseIP(SplitHostPort(c).first);
    if (!ip || ip->IsLoopback()) continue;
    if (!ip->IsPrivate()) {
      // inLocal is asked about private addresses only; without it they all land in priv.
      pub.push_back(c);
    } else if (inLocal && inLocal(*ip)) {
      lan.push_back(c);
    } else {
      priv.push_back(c);
    }
  }
  // lan doubles as the result, so priv must be appended before pub.
  lan.insert(lan.end(), priv.begin(), priv.end());
  lan.insert(lan.end(), pub.begin(), pub.end());
  return lan;
}

}  // namespace drovantis::endpoint
