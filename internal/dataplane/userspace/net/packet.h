// IP addresses and prefixes, what the packet path reads of an IP header,
// and the echo reply a session gives to a ping of its own address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace drovantis::dataplane {

// IpAddr is an IPv4 (4 bytes used) or IPv6 address.
struct IpAddr {
  int family = 0;  // 4 or 6
  std::array<uint8_t, 16> b{};
  std::string String() const;
  bool operator==(const IpAddr&) const = default;
};

struct IpPrefix {
  IpAddr addr;
  int bits = 0;
  bool Contains(const IpAddr& a) const;
};

std::optional<IpAddr> ParseIp(std::string_view text);
std::optional<IpPrefix> ParsePrefix(std::string_view cidr);
// The parsable entries of a list of CIDR texts; the others are skipped.
std::vector<IpPrefix> ParsePrefixes(const std::vector<std::string>& cidrs);
// Destination and source of an IP packet; nullopt when it is neither a
// long enough IPv4 nor IPv6 packet.
std::optional<IpAddr> PacketDst(std::span<const uint8_t> pkt);
std::optional<IpAddr> PacketSrc(std::span<const uint8_t> pkt);
// A hash of the packet's flow: its addresses and protocol and, for TCP and
// UDP that is not a fragment, its ports.  Every packet of one flow (and
// every fragment of one datagram) hashes alike; anything unreadable gives
// 0.
uint32_t FlowHash(std::span<const uint8_t> pkt);
// The longest prefix in nets that contains a, or -1.
int LongestMatch(const std::vector<IpPrefix>& nets, const IpAddr& a);

// Own tunnel addresses from the spec's Address: at most one.
std::vector<IpAddr> ParseSelfAddrs(const std::string& address);

// The echo reply for an IPv4 ICMP echo request to one of self; nullopt
// for every other packet.
std::optional<std::vector<uint8_t>> IcmpEchoReplyIfSelf(std::span<const uint8_t> pkt, const std::vector<IpAddr>& self);
uint16_t IpChecksum(std::span<const uint8_t> b);

}  // namespace drovantis::dataplane
