/*
 * Checks zone names and DNS server texts by syntax alone, with no lookup, before they reach a file
 * or a command. Addresses are judged by inet_pton, so a host name is refused as a server.
 */
#include <arpa/inet.h>

#include "internal/base/gofmt.h"
#include "internal/dns/dns.h"

namespace drovantis::dns {
namespace {

bool LabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool IsIPv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool IsIPv6(const std::string& s) {
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

std::optional<int> ParsePort(std::string_view s) {
  // Five characters are enough for 65535, so longer texts, even zero-padded ones, are refused
  // before parsing.
  if (s.empty() || s.size() > 5) return std::nullopt;
  auto v = base::ParseUint(s);
  if (!v || *v == 0 || *v > 65535 || s.front() == '+') return std::nullopt;
  return static_cast<int>(*v);
}

}  // namespace

bool ValidZone(std::string_view zone) {
  // DNS limits a name to 253 characters in text form and a label to 63.
  if (zone.empty() || zone.size() > 253) return false;
  for (const auto& label : base::Split(zone, ".")) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!LabelChar(c)) return false;
    }
  }
  return true;
}

std::optional<DnsServer> ParseDnsServer(std::string_view text) {
  std::string s(text);
  // Whole addresses are tried first, since the split at the last colon further down would break
  // "fd00::53" apart and refuse it.
  if (IsIPv4(s) || IsIPv6(s)) return DnsServer{s, std::nullopt};
  if (!s.empty() && s.front() == '[') {
    // In "[fd00::53]:5353" the "]:" is at index 9, so the address is the 8 characters from index 1
    // and the port starts at 11. Brackets without a port are refused.
    auto close = s.find("]:");
    if (close == std::string::npos) return std::nullopt;
    std::string ip = s.substr(1, close - 1);
    auto port = ParsePort(std::string_view(s).substr(close + 2));
    if (!IsIPv6(ip) || !port) return std::nullopt;
    return DnsServer{ip, port};
  }
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string ip = s.substr(0, colon);
  auto port = ParsePort(std::string_view(s).substr(colon + 1));
  // Only IPv4 can take a port without brackets.
  if (!IsIPv4(ip) || !port) return std::nullopt;
  return DnsServer{ip, port};
}

}  // namespace drovantis::dns
