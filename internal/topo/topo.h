// Names of the tunnel interfaces (drovantis0 to drovantis48) and the
// direct-path listen port derived from a spoke's interface and address.
#pragma once

#include <string>
#include <string_view>

namespace drovantis::topo {

inline constexpr std::string_view kIfacePrefix = "drovantis";
inline constexpr int MaxIfaceIndex = 48;
inline constexpr int P2PPortBase = 20000;
inline constexpr int P2PStride = 256;

// PlainFor gives the companion of a cluster's interface: drovantis<N+1>
// (N is 0 when the name is not drovantis<N>).
std::string PlainFor(std::string_view name);

// SpokeListenPort gives 20000 + 256 * N + the last octet of the IPv4
// tunnel address (a prefix length is allowed) for the interface
// drovantis<N>; an empty name is drovantis0.  0 means none: the address
// is not IPv4, the name has another prefix, or N exceeds 48.
int SpokeListenPort(std::string_view addr, std::string_view name);

// ValidIfaceName accepts the interface names that may reach a tool's
// argument or an nft expression: 1 to 15 characters of A-Z a-z 0-9 _ . -,
// not beginning with "-" (which a tool would read as an option).
bool ValidIfaceName(std::string_view name);

}  // namespace drovantis::topo
