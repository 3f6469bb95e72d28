// Endpoint texts ("host:port", host an IPv4 or IPv6 address or a name; no
// brackets are stripped) and the ordering of endpoint candidates.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drovantis::endpoint {

// IPAddr is one parsed IP address; an IPv4-mapped IPv6 address counts as
// IPv4.
struct IPAddr {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in bytes[12..15]

  uint32_t V4() const;  // the IPv4 value, host order; 0 for IPv6
  bool IsLoopback() const;
  bool IsPrivate() const;
};

// ParseIP reads a bare IPv4 (dotted decimal) or IPv6 address.
std::optional<IPAddr> ParseIP(std::string_view text);

// SplitHostPort splits at the last colon; with no colon, or one in first
// place, the whole text is the host and the port 0.  A port that is not a
// number gives 0.
std::pair<std::string, int> SplitHostPort(std::string_view addr);

// WithPort appends ":port" when the host has no colon and port > 0.
std::string WithPort(std::string_view host, int port);

// SortCands drops loopback and non-address candidates and orders the rest
// LAN (private and inLocal true), other private, then public, keeping the
// input order in each group.  Fewer than two candidates come back as
// they are.
using LocalTest = std::function<bool(const IPAddr&)>;
std::vector<std::string> SortCands(const std::vector<std::string>& cands, const LocalTest& inLocal = nullptr);

}  // namespace drovantis::endpoint
