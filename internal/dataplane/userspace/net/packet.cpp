/*
 * Reads raw IP packets and address texts for the packet path. Addresses are kept as bytes in
 * network order with a family, so prefix matching and header reads share one form. FlowHash
 * condenses the fields that identify a flow, while LongestMatch compares an address with parsed
 * prefixes. ParseSelfAddrs supplies the addresses for which IcmpEchoReplyIfSelf builds a reply
 * from a copy of the request.
 */
#include "internal/dataplane/userspace/net/packet.h"

#include <arpa/inet.h>

#include <cstring>

namespace drovantis::dataplane {

// ---- Flows.

namespace {

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;

// Takes the running hash and returns it updated, so separate header fields can be chained.
uint32_t mix(uint32_t h, const uint8_t* p, size_t n) {
  // FNV-1a: a few dozen bytes per packet, spread well enough over a
  // handful of lanes.
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

}  // namespace

uint32_t FlowHash(std::span<const uint8_t> pkt) {
  uint32_t h = 2166136261u;
  size_t l4;
  uint8_t proto;
  bool fragment;
  if (pkt.size() >= 20 && (pkt[0] >> 4) == 4) {
    h = mix(h, pkt.data() + 12, 8);
    proto = pkt[9];
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20, and options
    // move the ports further back.
    l4 = size_t(pkt[0] & 0x0F) * 4;
    // The mask keeps the more-fragments bit and the offset but leaves out don't-fragment, so 0x40
    // 0x00 is a whole packet and 0x20 0x00 a first fragment. That first fragment has ports, but
    // hashing them would separate it from the later ones, which have none.
    fragment = ((pkt[6] & 0x3F) | pkt[7]) != 0 || (pkt[6] & 0x20) != 0;
  } else if (pkt.size() >= 40 && (pkt[0] >> 4) == 6) {
    h = mix(h, pkt.data() + 8, 32);
    proto = pkt[6];
    // Extension headers are not walked; behind one, proto is that header's number and the ports
    // stay out of the hash.
    l4 = 40;
    fragment = false;  // a fragment header is a next header of its own
  } else {
    return 0;
  }
  h = mix(h, &proto, 1);
  if ((proto == kProtoTcp || proto == kProtoUdp) && !fragment && pkt.size() >= l4 + 4) h = mix(h, pkt.data() + l4, 4);
  return h;
}

// ---- Addresses and prefixes.

std::string IpAddr::String() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  ::inet_ntop(family == 4 ? AF_INET : AF_INET6, b.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpAddr> ParseIp(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(text);
  IpAddr a;
  if (::inet_pton(AF_INET, s.c_str(), a.b.data()) == 1) {
    a.family = 4;
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.b.data()) == 1) {
    a.family = 6;
    return a;
  }
  return std::nullopt;
}

std::optional<IpPrefix> ParsePrefix(std::string_view cidr) {
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = ParseIp(cidr.substr(0, slash));
  if (!addr) return std::nullopt;
  std::string_view bitsText = cidr.substr(slash + 1);
  // Three digits hold every valid length and cap the sum at 999, so it cannot overflow.
  if (bitsText.empty() || bitsText.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > (addr->family == 4 ? 32 : 128)) return std::nullopt;
  return IpPrefix{*addr, bits};
}

std::vector<IpPrefix> ParsePrefixes(const std::vector<std::string>& cidrs) {
  std::vector<IpPrefix> out;
  out.reserve(cidrs.size());
  for (const auto& c : cidrs) {
    if (auto p = ParsePrefix(c)) out.push_back(*p);
  }
  return out;
}

bool IpPrefix::Contains(const IpAddr& a) const {
  if (a.family != addr.family) return false;
  int full = bits / 8;
  if (std::memcmp(a.b.data(), addr.b.data(), static_cast<size_t>(full)) != 0) return false;
  int rest = bits % 8;
  // Besides ending whole-byte prefixes early, this keeps a /128 from reading b[16], past the
  // array.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a.b[static_cast<size_t>(full)] & mask) == (addr.b[static_cast<size_t>(full)] & mask);
}

namespace {

std::optional<IpAddr> packetAddr(std::span<const uint8_t> pkt, size_t off4, size_t off6) {
  if (pkt.empty()) return std::nullopt;
  IpAddr a;
  int v = pkt[0] >> 4;
  // The minimum header length covers both address fields, so the copy at either offset stays
  // inside the packet.
  if (v == 4 && pkt.size() >= 20) {
    a.family = 4;
    std::memcpy(a.b.data(), pkt.data() + off4, 4);
    return a;
  }
  if (v == 6 && pkt.size() >= 40) {
    a.family = 6;
    std::memcpy(a.b.data(), pkt.data() + off6, 16);
    return a;
  }
  return std::nullopt;
}

}  // namespace

std::optional<IpAddr> PacketDst(std::span<const uint8_t> pkt) { return packetAddr(pkt, 16, 24); }
std::optional<IpAddr> PacketSrc(std::span<const uint8_t> pkt) { return packetAddr(pkt, 12, 8); }

int LongestMatch(const std::vector<IpPrefix>& nets, const IpAddr& a) {
  int best = -1;
  for (const auto& n : nets) {
    // A default route has 0 bits and still beats the initial -1, so 0 means a match.
    if (n.bits > best && n.Contains(a)) best = n.bits;
  }
  return best;
}

std::vector<IpAddr> ParseSelfAddrs(const std::string& address) {
  if (address.empty()) return {};
  std::optional<IpAddr> a;
  if (auto p = ParsePrefix(address)) {
    a = p->addr;
  } else {
    a = ParseIp(address);
  }
  if (!a) return {};
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (a->family == 6 && std::memcmp(a->b.data(), mapped, 12) == 0) {
    IpAddr v4;
    v4.family = 4;
    std::memcpy(v4.b.data(), a->b.data() + 12, 4);
    a = v4;
  }
  return {*a};
}

uint16_t IpChecksum(std::span<const uint8_t> b) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) sum += uint32_t(b[i]) << 8 | b[i + 1];
  // An odd last byte counts as the high half of a word padded with zero.
  if (i < b.size()) sum += uint32_t(b[i]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // The bytes FF FF 00 02 sum to 0x10001, fold to 0x0002 and give 0xFFFD.
  return static_cast<uint16_t>(~sum);
}

std::optional<std::vector<uint8_t>> IcmpEchoReplyIfSelf(std::span<const uint8_t> p, const std::vector<IpAddr>& self) {
  if (p.size() < 28 || p[0] >> 4 != 4) return std::nullopt;
  size_t h = size_t(p[0] & 0x0F) * 4;
  if (h < 20 || p.size() < h + 8 || p[9] != 1 || p[h] != 8 || p[h + 1] != 0) return std::nullopt;
  bool mine = false;
  for (const auto& a : self) {
    if (a.family == 4 && std::memcmp(a.b.data(), p.data() + 16, 4) == 0) mine = true;
  }
  if (!mine) return std::nullopt;
  size_t total = size_t(p[2]) << 8 | p[3];
  // Bytes after the IP packet's stated length are cut off: a total of 60 in a 64-byte buffer gives
  // a 60-byte reply. A total that is too small or too large falls back to the whole buffer.
  size_t len = (total >= h + 8 && total <= p.size()) ? total : p.size();
  std::vector<uint8_t> r(p.begin(), p.begin() + static_cast<ptrdiff_t>(len));
  for (int i = 0; i < 4; ++i) std::swap(r[12 + i], r[16 + i]);
  r[h] = 0;
  // The checksum covers its own field, which must be zero while summing; the same holds for the IP
  // header below.
  r[h + 2] = r[h + 3] = 0;
  uint16_t ic = IpChecksum(std::span<const uint8_t>(r.data() + h, len - h));
  r[h + 2] = static_cast<uint8_t>(ic >> 8);
  r[h + 3] = static_cast<uint8_t>(ic);
  r[10] = r[11] = 0;
  uint16_t hc = IpChecksum(std::span<const uint8_t>(r.data(), h));
  r[10] = static_cast<uint8_t>(hc >> 8);
  r[11] = static_cast<uint8_t>(hc);
  return r;
}

}  // namespace drovantis::dataplane
