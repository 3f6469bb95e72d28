// Building and reading the messages.  Integers are in host order (little
// endian on the supported machines) except an endpoint's port.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/gofmt.h"
#include "internal/dataplane/kernel/netlink/netlink.h"

namespace drovantis::netlink {

namespace {

// Appends the lowest byte first, whatever the width of T: the 16-bit port 51830 (0xCA76) becomes
// 76 CA.
template <class T>
void putLE(std::vector<uint8_t>& out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(uint64_t(v) >> (8 * i)));
}

// The reverse of putLE. It reads sizeof(T) bytes without a check, so callers must test the size
// beforehand.
template <class T>
T getLE(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= uint64_t(b[i]) << (8 * i);
  return static_cast<T>(v);
}

template <class T>
void putAttrInt(std::vector<uint8_t>& out, uint16_t type, T v) {
  std::vector<uint8_t> p;
  putLE(p, v);
  putAttrBuf(out, 0, type, p);
}

// The NLA_F_NESTED bit marks the payload as attributes in their own right; parseAttrs masks it off
// again when reading.
void putNested(std::vector<uint8_t>& out, uint16_t type, std::span<const uint8_t> inner) {
  putAttrBuf(out, NLA_F_NESTED, type, inner);
}

// Netlink strings carry their terminating zero inside the payload, so it counts towards the
// attribute length.
std::vector<uint8_t> nameZ(std::string_view s) {
  std::vector<uint8_t> b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

// The address as written in a "host/prefix" or a host text: 4 bytes for
// IPv4 (also IPv4-mapped IPv6), 16 otherwise; nullopt when not a literal.
std::optional<std::vector<uint8_t>> parseIP(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string h(host);
  uint8_t buf[16];
  if (::inet_pton(AF_INET, h.c_str(), buf) == 1) return std::vector<uint8_t>(buf, buf + 4);
  // An address with a zone, such as fe80::1%eth0, is not accepted as a literal.
  if (h.find('%') == std::string::npos && ::inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(buf, mapped, 12) == 0) return std::vector<uint8_t>(buf + 12, buf + 16);
    return std::vector<uint8_t>(buf, buf + 16);
  }
  return std::nullopt;
}

// Takes 4 or 16 bytes; any size other than 4 is read as 16, so callers must cut the span to fit.
// Mapped addresses print as plain IPv4, matching parseIP.
std::string ipText(std::span<const uint8_t> b) {
  char out[INET6_ADDRSTRLEN] = {};
  if (b.size() == 4) {
    ::inet_ntop(AF_INET, b.data(), out, sizeof out);
    return out;
  }
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b.data(), mapped, 12) == 0) {
    ::inet_ntop(AF_INET, b.data() + 12, out, sizeof out);
    return out;
  }
  ::inet_ntop(AF_INET6, b.data(), out, sizeof out);
  return out;
}

// host:port split at the last colon, an IPv6 host in square brackets.
base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view s) {
  auto fail = [&](std::string_view why) { return base::Failf("address {}: {}", s, why); };
  if (!s.empty() && s[0] == '[') {
    // For "[::1]:51830" the bracket is found at 4, so the host is the 3 characters from 1 and the
    // port starts at 6.
    auto end = s.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == s.size()) return fail("missing port in address");
    if (s[end + 1] != ':') return fail("missing port in address");
    auto host = s.substr(1, end - 1);
    auto port = s.substr(end + 2);
    if (port.find_first_of("[]:") != std::string_view::npos) return fail("too many colons in address");
    return std::pair{std::string(host), std::string(port)};
  }
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  auto host = s.substr(0, colon);
  // An IPv6 host without brackets is refused, because in "::1:80" the last group and the port
  // cannot be told apart.
  if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' in address");
  return std::pair{std::string(host), std::string(s.substr(colon + 1))};
}

// Walks a nested list quietly: a bad entry length ends the walk.
std::vector<std::span<const uint8_t>> parseAttrsList(std::span<const uint8_t> b) {
  // The spans point into b and stay valid only as long as its bytes do. Entry types are ignored,
  // since lists are written with type 0 throughout.
  std::vector<std::span<const uint8_t>> out;
  size_t off = 0;
  while (b.size() - off >= 4) {
    uint16_t l = getLE<uint16_t>(b.subspan(off));
    if (l < 4 || l > b.size() - off) break;
    out.push_back(b.subspan(off + 4, l - 4));
    off += align4(l);
    // Padding after the last entry may be absent, so off can pass the end: a 6-byte entry in a
    // 6-byte buffer moves it to 8. Without this break the unsigned subtraction in the loop
    // condition would wrap.
    if (off >= b.size()) break;
  }
  return out;
}

// The pointer refers into the map, so the map must outlive it; null means the attribute was not
// sent.
const std::vector<uint8_t>* find(const AttrMap& m, uint16_t k) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

// The length field covers the 4-byte header and the payload but not the padding. A 5-byte payload
// is recorded as 9 and takes 12 bytes, which keeps the next attribute aligned.
void putAttrBuf(std::vector<uint8_t>& out, uint16_t flags, uint16_t type, std::span<const uint8_t> payload) {
  size_t l = 4 + payload.size();
  putLE(out, static_cast<uint16_t>(l));
  putLE(out, static_cast<uint16_t>(type | flags));
  out.insert(out.end(), payload.begin(), payload.end());
  out.resize(out.size() + (align4(l) - l), 0);
}

// Writes the 16-byte netlink header (length, type, flags, sequence, port id), then the 4-byte
// generic one (command, version, reserved). With 12 bytes of attributes the total is 32. The
// client later patches the type, and for some requests the flags or version, at fixed offsets, so
// this layout must hold.
std::vector<uint8_t> buildMsg(uint8_t cmd, std::span<const uint8_t> attrs) {
  std::vector<uint8_t> m;
  uint32_t total = static_cast<uint32_t>(20 + align4(attrs.size()));
  m.reserve(total);
  putLE(m, total);
  putLE(m, uint16_t(0));
  putLE(m, uint16_t(NLM_F_REQUEST | NLM_F_ACK));
  putLE(m, uint32_t(1));
  putLE(m, uint32_t(0));
  m.push_back(cmd);
  m.push_back(GENL_VERS);
  putLE(m, uint16_t(0));
  m.insert(m.end(), attrs.begin(), attrs.end());
  m.resize(total, 0);
  return m;
}

// Reads digits up to the first other character, so "80x" gives 80 and an empty text gives 0; there
// is no error result.
uint16_t portInt(std::string_view text) {
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = (v * 10 + uint64_t(c - '0')) & 0xFFFFFFFF;
  }
  return static_cast<uint16_t>(v);
}

// Produces the bytes of a socket address. Only literal addresses are accepted; host names are
// never looked up.
base::Result<std::vector<uint8_t>> encodeEndpoint(std::string_view text) {
  auto hp = splitHostPort(text);
  if (!hp) return base::Fail(hp.error());
  auto ip = parseIP(hp->first);
  if (!ip) return base::Failf("bad ip {}", base::Quote(hp->first));
  uint16_t port = portInt(hp->second);
  std::vector<uint8_t> sa;
  if (ip->size() == 4) {
    putLE(sa, uint16_t(AF_INET));
    // The port goes high byte first, as socket addresses require: 51830 is written as CA 76.
    sa.push_back(uint8_t(port >> 8));
    sa.push_back(uint8_t(port));
    sa.insert(sa.end(), ip->begin(), ip->end());
    // Zeros fill the structure to the 16 bytes of a sockaddr_in.
    sa.resize(16, 0);
  } else {
    putLE(sa, uint16_t(AF_INET6));
    sa.push_back(uint8_t(port >> 8));
    sa.push_back(uint8_t(port));
    // The flow information before the address and the scope id after it are both zero, which
    // brings the structure to 28 bytes.
    putLE(sa, uint32_t(0));
    sa.insert(sa.end(), ip->begin(), ip->end());
    putLE(sa, uint32_t(0));
  }
  return sa;
}

std::vector<uint8_t> encodeAllowedIP(std::string_view cidr, bool remove) {
  std::vector<uint8_t> out;
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return out;
  auto ip = parseIP(cidr.substr(0, slash));
  auto bits = base::ParseInt(cidr.substr(slash + 1));
  if (!ip || !bits || cidr.substr(slash + 1).starts_with('+')) return out;
  // A prefix is written as the address was: an IPv4-mapped address keeps
  // the length it was given in.
  bool v6text = cidr.substr(0, slash).find(':') != std::string_view::npos;
  if (*bits < 0 || *bits > (v6text ? 128 : 32)) return out;
  putAttrInt(out, AA_FAMILY, uint16_t(ip->size() == 4 ? AF_INET : AF_INET6));
  putAttrBuf(out, 0, AA_IPADDR, *ip);
  putAttrInt(out, AA_CIDR, uint8_t(*bits));
  if (remove) putAttrInt(out, AA_FLAGS, AF_REMOVE_ME);
  return out;
}

std::vector<uint8_t> encodePeer(const Peer& p) {
  std::vector<uint8_t> out;
  auto pub = b64decode32(p.PublicKey);
  // The public key identifies the peer, so without a valid one no attributes are written at all.
  if (!pub) return out;
  putAttrBuf(out, 0, PA_PUBLIC_KEY, *pub);
  if (!p.PresharedKey.empty()) {
    if (auto psk = b64decode32(p.PresharedKey)) putAttrBuf(out, 0, PA_PRESHARED_KEY, *psk);
  }
  // The options combine as bits: Remove with UpdateOnly gives 1 | 4 = 5. When none is set the
  // attribute is left out.
  uint32_t flags = (p.Remove ? PF_REMOVE_ME : 0) | (p.ReplaceAllowedIPs ? PF_REPLACE_ALLOWEDIP : 0) |
                   (p.UpdateOnly ? PF_UPDATE_ONLY : 0);
  if (flags != 0) putAttrInt(out, PA_FLAGS, flags);
  // The request is the presence of the attribute; its payload is empty.
  if (p.SendProbe) putAttrBuf(out, 0, PA_SEND_PROBE, {});
  // SendTrustSrc decides whether the attribute is sent and TrustSrc gives its value, so a caller
  // can state false explicitly instead of leaving the setting out.
  if (p.SendTrustSrc) putAttrInt(out, PA_TRUST_SRC, uint8_t(p.TrustSrc ? 1 : 0));
  if (!p.Endpoint.empty()) {
    if (auto sa = encodeEndpoint(p.Endpoint)) putAttrBuf(out, 0, PA_ENDPOINT, *sa);
  }
  if (p.Keepalive != 0) putAttrInt(out, PA_KEEPALIVE, uint32_t(p.Keepalive));
  if (!p.AllowedIPs.empty()) {
    std::vector<uint8_t> list;
    for (const auto& a : p.AllowedIPs) putNested(list, 0, encodeAllowedIP(a, false));
    putNested(out, PA_ALLOWEDIPS, list);
  }
  return out;
}

namespace {
struct ObfsAttr {
  const char* name;
  uint16_t type;
};
constexpr ObfsAttr kObfs[] = {
    {"jc", A_JC},   {"jmin", A_JMIN}, {"jmax", A_JMAX}, {"s1", A_S1}, {"s2", A_S2}, {"s3", A_S3},
    {"s4", A_S4},   {"h1", A_H1},     {"h2", A_H2},     {"h3", A_H3}, {"h4", A_H4}, {"i1", 21},
    {"i2", 22},     {"i3", 23},       {"i4", 24},       {"i5", 25},   {"content_padding", A_CONTENT_PAD},
};
std::optional<uint16_t> obfsAttr(std::string_view name) {
  for (const auto& o : kObfs) {
    if (name == o.name) return o.type;
  }
  return std::nullopt;
}
}  // namespace

// Fields left empty are omitted from the request. Only a private key or header protection key that
// does not decode to 32 bytes makes the call fail.
base::Result<std::vector<uint8_t>> encodeSet(const DeviceConfig& cfg) {
  std::vector<uint8_t> a;
  if (!cfg.Ifname.empty()) putAttrBuf(a, 0, A_IFNAME, nameZ(cfg.Ifname));
  if (!cfg.PrivateKey.empty()) {
    auto k = b64decode32(cfg.PrivateKey);
    if (!k) return base::Fail(k.error());
    putAttrBuf(a, 0, A_PRIVATE_KEY, *k);
  }
  // The optional tells "not given" from 0, so a port of zero can be sent.
  if (cfg.ListenPort) putAttrInt(a, A_LISTEN_PORT, *cfg.ListenPort);
  if (cfg.ReplacePeers) putAttrInt(a, A_FLAGS, F_REPLACE_PEERS);
  // The map iterates in name order, so equal configurations give identical bytes.
  for (const auto& [name, v] : cfg.Obfuscation) {
    auto t = obfsAttr(name);
    if (!t) continue;
    // These four attributes carry the 32-bit value twice, eight bytes in all: 5 is written as 05
    // 00 00 00 05 00 00 00.
    if (*t >= A_H1 && *t <= A_H4) {
      std::vector<uint8_t> p;
      putLE(p, v);
      putLE(p, v);
      putAttrBuf(a, 0, *t, p);
    } else if (*t == A_CONTENT_PAD) {
      putAttrInt(a, *t, v);
    } else {
      putAttrInt(a, *t, static_cast<uint16_t>(v));
    }
  }
  if (!cfg.HeaderProtectionKey.empty()) {
    auto k = b64decode32(cfg.HeaderProtectionKey);
    if (!k) return base::Fail(k.error());
    putAttrBuf(a, 0, A_HPK, *k);
  }
  if (!cfg.Peers.empty()) {
    std::vector<uint8_t> list;
    // Peers are told apart by position, each in a nested entry of type 0, which is how
    // parseAttrsList reads such a list back.
    for (const auto& p : cfg.Peers) putNested(list, 0, encodePeer(p));
    putNested(a, A_PEERS, list);
  }
  return a;
}

// Copies the payloads into a map by type. Unlike parseAttrsList, a bad length fails the whole
// parse, while fewer than 4 trailing bytes are ignored.
base::Result<AttrMap> parseAttrs(std::span<const uint8_t> b) {
  AttrMap m;
  size_t off = 0;
  while (b.size() - off >= 4) {
    uint16_t l = getLE<uint16_t>(b.subspan(off));
    if (l < 4 || l > b.size() - off) return base::Failf("attr: bad len");
    // The mask clears the two top flag bits, so a nested A_PEERS arriving as 0x8008 is stored
    // under 8.
    uint16_t t = getLE<uint16_t>(b.subspan(off + 2)) & 16383;
    auto payload = b.subspan(off + 4, l - 4);
    auto& slot = m[t];
    // A type that occurs again is appended to the earlier payload, not put in its place.
    slot.insert(slot.end(), payload.begin(), payload.end());
    off += align4(l);
    // As in parseAttrsList, this stops off from passing the end and wrapping the loop condition.
    if (off >= b.size()) break;
  }
  return m;
}

// Undoes encodeEndpoint. An unknown family or a buffer too short to reach the end of the address
// gives an empty string.
std::string endpointFromSockaddr(std::span<const uint8_t> b) {
  if (b.size() < 2) return "";
  uint16_t fam = getLE<uint16_t>(b);
  std::string addr;
  if (fam == AF_INET && b.size() >= 8) {
    addr = ipText(b.subspan(4, 4));
  } else if (fam == AF_INET6 && b.size() >= 24) {
    addr = ipText(b.subspan(8, 16));
  } else {
    return "";
  }
  unsigned port = unsigned(b[2]) << 8 | b[3];
  // The brackets depend on the printed text and not the family, so an IPv4-mapped address, printed
  // in IPv4 form, goes without them.
  if (addr.find(':') != std::string::npos) return fmt::format("[{}]:{}", addr, port);
  return fmt::format("{}:{}", addr, port);
}

std::vector<std::string> parseAllowedIPs(std::span<const uint8_t> b) {
  std::vector<std::string> out;
  for (auto entry : parseAttrsList(b)) {
    auto m = parseAttrs(entry);
    if (!m) continue;
    auto fam = find(*m, AA_FAMILY);
    auto cidr = find(*m, AA_CIDR);
    auto ip = find(*m, AA_IPADDR);
    if (!fam || fam->size() < 2 || !cidr || cidr->empty() || (*cidr)[0] == 0 || !ip) continue;
    size_t need = getLE<uint16_t>(*fam) == AF_INET ? 4 : 16;
    // Keeps first(need) within the payload when an address is shorter than its family calls for.
    if (ip->size() < need) continue;
    out.push_back(fmt::format("{}/{}", ipText(std::span(*ip).first(need)), (*cidr)[0]));
  }
  return out;
}

std::vector<PeerState> parsePeers(std::span<const uint8_t> b) {
  std::vector<PeerState> out;
  for (auto entry : parseAttrsList(b)) {
    auto m = parseAttrs(entry);
    // A malformed entry is dropped by itself, and the remaining peers are still read.
    if (!m) continue;
    PeerState p;
    if (auto v = find(*m, PA_PUBLIC_KEY)) p.PublicKey = B64Encode(*v);
    if (auto v = find(*m, PA_PRESHARED_KEY)) p.PresharedKey = B64Encode(*v);
    if (auto v = find(*m, PA_ENDPOINT)) p.Endpoint = endpointFromSockaddr(*v);
    // The size tests here and below protect getLE; a missing or short attribute leaves the field
    // at its default.
    if (auto v = find(*m, PA_KEEPALIVE); v && v->size() >= 2) p.Keepalive = getLE<uint16_t>(*v);
    if (auto v = find(*m, PA_LAST_HANDSHAKE); v && v->size() >= 8) p.LastHandshake = getLE<int64_t>(*v);
    if (auto v = find(*m, PA_RX_BYTES); v && v->size() >= 8) p.Rx = getLE<uint64_t>(*v);
    if (auto v = find(*m, PA_TX_BYTES); v && v->size() >= 8) p.Tx = getLE<uint64_t>(*v);
    if (auto v = find(*m, PA_BFD_LAST_RTT_NS); v && v->size() >= 8) p.BFDRttNs = getLE<uint64_t>(*v);
    if (auto v = find(*m, PA_BFD_LAST_OK_TS); v && v->size() >= 8) p.BFDLastOKTs = getLE<uint64_t>(*v);
    if (auto v = find(*m, PA_BFD_LOSS); v && v->size() >= 4) p.BFDLoss = getLE<uint32_t>(*v);
    if (auto v = find(*m, PA_BFD_SEQ); v && v->size() >= 8) p.BFDSeq = getLE<uint64_t>(*v);
    if (auto v = find(*m, PA_ALLOWEDIPS)) p.AllowedIPs = parseAllowedIPs(*v);
    out.push_back(std::move(p));
  }
  return out;
}

base::Status collectAnswer(DeviceState& st, std::span<const uint8_t> msg) {
  // With no room for an attribute after the 20 header bytes there is nothing to fold in, which is
  // not an error.
  if (msg.size() < 24) return base::Ok();
  auto m = parseAttrs(msg.subspan(20));
  if (!m) return base::Fail(m.error());
  if (auto v = find(*m, A_IFINDEX); v && v->size() >= 4) st.Ifindex = getLE<uint32_t>(*v);
  if (auto v = find(*m, A_IFNAME)) {
    // The name ends at its first zero byte, or at the end of the payload if there is none.
    auto z = std::find(v->begin(), v->end(), uint8_t(0));
    st.Ifname.assign(v->begin(), z);
  }
  if (auto v = find(*m, A_PRIVATE_KEY)) st.PrivateKey = B64Encode(*v);
  if (auto v = find(*m, A_PUBLIC_KEY)) st.PublicKey = B64Encode(*v);
  if (auto v = find(*m, A_LISTEN_PORT); v && v->size() >= 2) st.ListenPort = getLE<uint16_t>(*v);
  if (auto v = find(*m, A_FWMARK); v && v->size() >= 4) st.Fwmark = getLE<uint32_t>(*v);
  if (auto v = find(*m, A_PEERS)) {
    auto peers = parsePeers(*v);
    // Peers are added to those from earlier messages of the dump, while single values are
    // overwritten: answers with 3 and 2 peers leave 5. Get therefore starts from an empty record.
    st.Peers.insert(st.Peers.end(), std::make_move_iterator(peers.begin()), std::make_move_iterator(peers.end()));
  }
  return base::Ok();
}

namespace {
// Marks the payload bytes of attributes holding secrets inside [off, end).
void maskAttrs(std::span<const uint8_t> m, size_t off, size_t end, bool inPeer, std::vector<bool>& mask) {
  while (end - off >= 4) {
    uint16_t l = getLE<uint16_t>(m.subspan(off));
    if (l < 4 || l > end - off) return;
    uint16_t t = getLE<uint16_t>(m.subspan(off + 2)) & 16383;
    // The same number means different things at each level: 2 is the interface name on the device
    // but the preshared key in a peer. inPeer selects the right reading.
    bool secret = inPeer ? t == PA_PRESHARED_KEY : (t == A_PRIVATE_KEY || t == A_HPK);
    if (secret) {
      // Only the payload is masked, so the attribute's length and type stay readable in the log.
      for (size_t i = off + 4; i < off + l; ++i) mask[i] = true;
    } else if (!inPeer && t == A_PEERS) {
      // Each entry of the list holds one peer's attributes.
      size_t e = off + 4;
      while (e + 4 <= off + l) {
        uint16_t el = getLE<uint16_t>(m.subspan(e));
        if (el < 4 || el > off + l - e) break;
        // Each entry's own 4-byte header is stepped over. Passing true also ends the descent, as
        // lists are opened only at device level.
        maskAttrs(m, e + 4, e + el, true, mask);
        e += align4(el);
      }
    }
    off += align4(l);
    // Leaves before end - off can wrap when the padding of the last attribute reaches past end.
    if (off >= end) return;
  }
}
}  // namespace

std::string debugHex(std::span<const uint8_t> msg) {
  std::vector<bool> mask(msg.size(), false);
  // Attributes begin at byte 20, so a shorter message has nothing to mask.
  if (msg.size() > 20) maskAttrs(msg, 20, msg.size(), false, mask);
  std::string out;
  out.reserve(msg.size() * 2);
  for (size_t i = 0; i < msg.size(); ++i) {
    if (mask[i]) {
      // Two characters stand for each byte either way, so offsets still line up. A private key
      // attribute prints as 24000300 followed by 32 times "xx".
      out += "xx";
    } else {
      fmt::format_to(std::back_inserter(out), "{:02x}", msg[i]);
    }
  }
  return out;
}

}  // namespace drovantis::netlink
