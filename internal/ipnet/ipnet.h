// IPv4 tunnel subnets: parsing with the host range, and overlap of the
// host ranges of two subnets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace drovantis::ipnet {

// Subnet holds an IPv4 subnet of prefix length at most 30, its addresses
// as dotted texts.
struct Subnet {
  std::string Network;
  int Prefix = 0;
  std::string FirstHost;
  std::string LastHost;
  int64_t Hosts = 0;  // 2^(32-Prefix) - 2
};

// Parse reads "a.b.c.d/n"; host bits in the address are cleared.
base::Result<Subnet> Parse(std::string_view text);
// Overlaps compares only the host ranges: subnets that share no host
// address do not overlap.
bool Overlaps(const Subnet& a, const Subnet& b);

}  // namespace drovantis::ipnet
