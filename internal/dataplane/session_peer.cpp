/*
 * Holds the per-peer logic of a session: parsing and matching addresses, judging whether a peer is
 * alive, deciding on handshakes, keeping key pairs and ordering endpoints. The liveness tests take
 * a PeerTimes snapshot and the current time as arguments, and DecideHandshake combines them into
 * one decision without changing the peer. AddKeypair, PruneKeypairs and DropKeypairs replace a
 * peer's key list as a whole and keep the byIndex map in step with it. OrderCandsClassify builds a
 * candidate list of the kind ChooseTarget walks through when a peer is not alive.
 */
#include "internal/dataplane/session_peer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "internal/dataplane/tun.h"
#include "internal/endpoint/endpoint.h"

namespace drovantis::dataplane {

int TunnelMTU(const wg::ObfuscationParams* obfs) {
  if (!obfs || !obfs->Active()) return kTunMTU;
  return kTunMTU - int(wg::PaddingFor(*obfs, wg::kTypeData));
}

// ---- Addresses and prefixes.

std::string IpAddr::String() const {
  // Zeroed so that a failed inet_ntop yields an empty string.
  char buf[INET6_ADDRSTRLEN] = {0};
  ::inet_ntop(family == 4 ? AF_INET : AF_INET6, b.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpAddr> ParseIp(std::string_view text) {
  // inet_pton needs a terminating NUL, which a string_view does not promise.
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

// Host bits are kept, not masked off, because ParseSelfAddrs needs the full address and Contains
// masks both sides anyway.
std::optional<IpPrefix> ParsePrefix(std::string_view cidr) {
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = ParseIp(cidr.substr(0, slash));
  if (!addr) return std::nullopt;
  std::string_view bitsText = cidr.substr(slash + 1);
  // At most three digits, so bits cannot pass 999 and the sum below cannot overflow.
  if (bitsText.empty() || bitsText.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > (addr->family == 4 ? 32 : 128)) return std::nullopt;
  return IpPrefix{*addr, bits};
}

// Entries that do not parse are dropped, so positions in the result need not match those in cidrs.
std::vector<IpPrefix> ParsePrefixes(const std::vector<std::string>& cidrs) {
  std::vector<IpPrefix> out;
  out.reserve(cidrs.size());
  for (const auto& c : cidrs) {
    if (auto p = ParsePrefix(c)) out.push_back(*p);
  }
  return out;
}

// Compares whole bytes first and then the remaining bits. For a /20, two bytes must be equal and
// the third is compared under the mask 0xF0. A /0 matches every address of its family.
bool IpPrefix::Contains(const IpAddr& a) const {
  if (a.family != addr.family) return false;
  int full = bits / 8;
  if (std::memcmp(a.b.data(), addr.b.data(), static_cast<size_t>(full)) != 0) return false;
  int rest = bits % 8;
  // Needed for a /128 as well, where full is 16 and reading b[full] would run past the address.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a.b[static_cast<size_t>(full)] & mask) == (addr.b[static_cast<size_t>(full)] & mask);
}

namespace {

std::optional<IpAddr> packetAddr(std::span<const uint8_t> pkt, size_t off4, size_t off6) {
  if (pkt.empty()) return std::nullopt;
  IpAddr a;
  int v = pkt[0] >> 4;
  // The minimum header sizes also bound the copies: the furthest IPv4 address ends at 16 + 4 = 20,
  // the furthest IPv6 one at 24 + 16 = 40.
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
    if (n.bits > best && n.Contains(a)) best = n.bits;
  }
  return best;
}

// ---- Liveness terms.

PeerTimes TimesOf(const PeerKeys& e) {
  return PeerTimes{e.HasKeys(), e.lastRx.load(std::memory_order_relaxed), e.ts,
                   e.active.load(std::memory_order_relaxed)};
}

// A peer that was heard from and then fell silent. A lastRx below 1 means nothing has arrived yet,
// which is the case RxStarved covers, so the two are never true together.
bool RxStale(const PeerTimes& t, int64_t now, int64_t stale) { return t.lastRx >= 1 && now - t.lastRx >= stale; }

bool RxStarved(const PeerTimes& t, int64_t now, int64_t stale) {
  return t.hasKeys && t.lastRx < 1 && t.ts > 0 && now - t.ts >= stale;
}

// Needs keys, no silence by either test, and a ts or active time less than kIdleRekeyS ago.
bool Fresh(const PeerTimes& t, int64_t now, int64_t stale) {
  int64_t last = std::max(t.ts, t.active);
  return t.hasKeys && !RxStale(t, now, stale) && !RxStarved(t, now, stale) && now - last < kIdleRekeyS;
}

// Either recent receipt or a recent ts is enough, so a peer with new keys counts as alive before
// its first packet arrives.
bool AliveForInitiation(const PeerTimes& t, int64_t now, int64_t stale) {
  if (!t.hasKeys) return false;
  return (t.lastRx >= 1 && now - t.lastRx < stale) || (t.ts >= 1 && now - t.ts < kHandshakeFreshS);
}

// True for an unknown or keyless peer, and otherwise exactly when RxStarved or RxStale holds.
bool NeedsFastRetry(const std::optional<PeerTimes>& t, int64_t now, int64_t stale) {
  if (!t || !t->hasKeys) return true;
  if (t->lastRx < 1 && t->ts > 0 && now - t->ts >= stale) return true;
  return t->lastRx > 0 && now - t->lastRx >= stale;
}

// Pairs with ours unset never expire by this test.
bool KeysExpired(const PeerKeypair& kp, int64_t now, const KeyTimers& t) {
  return kp.ours && now - kp.created >= t.rejectAfterS;
}

// Age alone is not enough: something must also have been sent at least rekeyAfterS after the keys
// were made. With ownKeysAt 1000 and rekeyAfterS 120, a lastTx of 1100 gives false however late it
// is, and 1120 gives true once now reaches 1120.
bool RekeyByAge(const HandshakeView& v, int64_t now) {
  return v.times.hasKeys && v.ownKeys && now - v.ownKeysAt >= v.rekeyAfterS && v.lastTx - v.ownKeysAt >= v.rekeyAfterS;
}

// The order of the tests is the priority: held down, then fresh, then an initiation still awaiting
// its answer, then grace, and last a new handshake. forced skips the grace step alone.
HandshakeDecision DecideHandshake(const std::optional<HandshakeView>& v, int64_t now, int64_t stale) {
  HandshakeDecision d;
  if (!v) {
    d.kind = HandshakeDecision::kInitiate;
    d.keylessTime = now;
    return d;
  }
  const PeerTimes& t = v->times;
  if (v->supDown) {
    d.kind = HandshakeDecision::kHeldDown;
    return d;
  }
  if (Fresh(t, now, stale) && !RekeyByAge(*v, now)) {
    d.kind = HandshakeDecision::kFresh;
    return d;
  }
  bool stale_ = RxStale(t, now, stale);
  bool starved = RxStarved(t, now, stale);
  if (v->hsPresent && v->initiated != 0) {
    // A peer without working keys gets the fast wait, while one whose keys still work can use the
    // slow one.
    int64_t wait = (!t.hasKeys || stale_ || starved) ? kWaitAnswerFastS : kWaitAnswerSlowS;
    int64_t waited = now - v->initiated;
    if (waited < wait) {
      d.kind = HandshakeDecision::kAwaitAnswer;
      d.waitLeft = wait - waited;
      d.waited = waited;
      return d;
    }
  }
  // Keeps the time the peer first went without keys across repeated attempts, instead of
  // restarting it on each one. AddKeypair resets keylessSince to 0.
  d.keylessTime = (!t.hasKeys && v->keylessSince != 0) ? v->keylessSince : now;
  if (t.hasKeys) {
    // A silent peer whose ts is still recent keeps its keys for now, unless a handshake is forced.
    if (stale_ && !v->forced && now - t.ts < kHandshakeFreshS) {
      d.kind = HandshakeDecision::kGrace;
      return d;
    }
    d.kind = HandshakeDecision::kRekey;
    return d;
  }
  d.kind = HandshakeDecision::kInitiate;
  return d;
}

// Picks the address to send to, or an empty string when there is none. candIdx is read and
// advanced only for a known peer that is neither forced nor alive.
std::string ChooseTarget(bool entryExists, const std::string& forcedEp, bool alive, const std::string& ep,
                         const std::vector<std::string>& cands, size_t* candIdx) {
  std::string first = cands.empty() ? std::string() : cands.front();
  if (!entryExists) return first;
  if (!forcedEp.empty()) return forcedEp;
  if (alive) return ep.empty() ? first : ep;
  if (cands.empty()) return "";
  // The list may have shrunk since the last call, so an index past its end starts again at 0. With
  // three candidates, index 2 returns the last one and stores 0.
  size_t i = *candIdx < cands.size() ? *candIdx : 0;
  *candIdx = (i + 1) % cands.size();
  return cands[i];
}

// ---- Key pairs.

void AddKeypair(PeerKeys& e, std::shared_ptr<wg::TransportKeys> keys, int64_t now,
                std::unordered_map<uint32_t, std::string>& byIndex, bool ours) {
  auto kp = std::make_shared<PeerKeypair>(std::move(keys), now, ours);
  // Builds a new list instead of changing the current one, so whoever still holds the old
  // shared_ptr sees it unchanged.
  auto next = std::make_shared<KeypairList>();
  next->reserve(e.keypairs->size() + 1);
  bool replaced = false;
  for (const auto& old : *e.keypairs) {
    // A pair with the same senderIndex takes the old one's place, which avoids two entries for one
    // index. Otherwise the new pair goes to the front, where SendBFDProbe picks its keys.
    if (!replaced && old->senderIndex == kp->senderIndex) {
      next->push_back(kp);
      replaced = true;
    } else {
      next->push_back(old);
    }
  }
  if (!replaced) next->insert(next->begin(), kp);
  e.keypairs = std::move(next);
  byIndex[kp->senderIndex] = e.pub;
  e.keylessSince = 0;
  PruneKeypairs(e, now, byIndex);
}

void PruneKeypairs(PeerKeys& e, int64_t now, std::unordered_map<uint32_t, std::string>& byIndex) {
  const KeypairList& cur = *e.keypairs;
  if (cur.size() < 2) return;
  auto next = std::make_shared<KeypairList>();
  for (size_t i = 0; i < cur.size(); ++i) {
    const auto& kp = cur[i];
    // The front pair stays however long it has been idle, so pruning never leaves a peer without
    // keys.
    if (i == 0 || now - kp->lastUsed.load(std::memory_order_relaxed) < kKeypairIdleS) {
      next->push_back(kp);
      continue;
    }
    auto it = byIndex.find(kp->senderIndex);
    // The index may have been taken over by another peer since, and that entry must survive.
    if (it != byIndex.end() && it->second == e.pub) byIndex.erase(it);
  }
  // Must come last: cur refers to the list owned by e.keypairs, which this assignment may free.
  if (next->size() != cur.size()) e.keypairs = std::move(next);
}

void DropKeypairs(PeerKeys& e, std::unordered_map<uint32_t, std::string>& byIndex) {
  for (const auto& kp : *e.keypairs) {
    auto it = byIndex.find(kp->senderIndex);
    if (it != byIndex.end() && it->second == e.pub) byIndex.erase(it);
  }
  // An empty list, not a null pointer, because the other functions dereference keypairs without a
  // check.
  e.keypairs = std::make_shared<const KeypairList>();
}

// ---- Endpoint candidates.

std::optional<int> Atoi2(std::string_view s) {
  size_t i = 0;
  int64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + (s[i] - '0');
    if (v > 1'000'000'000) return std::nullopt;
    ++i;
  }
  if (i == 0) return std::nullopt;
  return static_cast<int>(v);
}

namespace {

// splitHostPortBracketed splits host:port, taking [v6]:port apart too.
bool splitHostPortBracketed(std::string_view ep, std::string_view* host, std::string_view* port) {
  if (!ep.empty() && ep.front() == '[') {
    size_t close = ep.find(']');
    // For "[fd00::1]:4500" close is 8, so the host is the 7 characters after the bracket and the
    // port starts at 10. Both results are views into ep and live no longer than it.
    if (close == std::string_view::npos || close + 1 >= ep.size() || ep[close + 1] != ':') return false;
    *host = ep.substr(1, close - 1);
    *port = ep.substr(close + 2);
    return true;
  }
  size_t colon = ep.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (ep.substr(0, colon).find(':') != std::string_view::npos) return false;  // bare IPv6: too many colons
  *host = ep.substr(0, colon);
  *port = ep.substr(colon + 1);
  return true;
}

// The shared ordering speaks its own address type; the session's test
// takes the session's.
endpoint::LocalTest adaptLocal(const LocalSubnetTest& inLocal) {
  if (!inLocal) return nullptr;
  // Captures inLocal by value, because the returned function outlives this call. IPv4 addresses
  // sit in the last 4 of the 16 bytes there but in the first 4 here.
  return [inLocal](const endpoint::IPAddr& a) {
    IpAddr ip;
    if (a.v4) {
      ip.family = 4;
      std::memcpy(ip.b.data(), a.bytes.data() + 12, 4);
    } else {
      ip.family = 6;
      ip.b = a.bytes;
    }
    return inLocal(ip);
  };
}

}  // namespace

// Adds a port to a candidate that has none. The port of spec.Endpoint is used only when Keepalive
// is set, and kDefaultCandPort otherwise. A host containing ':' is returned untouched, a bare IPv6
// address included.
std::string WithPortFor(const std::string& host, const PeerSpec& spec) {
  if (host.find(':') != std::string::npos) return host;
  int port = kDefaultCandPort;
  std::string_view h, p;
  if (spec.Keepalive != 0 && !spec.Endpoint.empty() && splitHostPortBracketed(spec.Endpoint, &h, &p)) {
    if (auto n = Atoi2(p)) port = *n;
  }
  return endpoint::WithPort(host, port);
}

std::vector<std::string> OrderCandsClassify(const LocalSubnetTest& inLocal, const PeerSpec& spec) {
  std::vector<std::string> raw;
  if (!spec.Endpoint.empty()) raw.push_back(spec.Endpoint);
  raw.insert(raw.end(), spec.EndpointCandidates.begin(), spec.EndpointCandidates.end());
  std::vector<std::string> uniq;
  for (const auto& c : raw) {
    // The port is added before comparing, so "host" and "host:port" merge when they mean the same
    // target. The first occurrence stays.
    std::string withPort = WithPortFor(c, spec);
    if (std::find(uniq.begin(), uniq.end(), withPort) == uniq.end()) uniq.push_back(std::move(withPort));
  }
  return endpoint::SortCands(uniq, adaptLocal(inLocal));
}

// Tells whether a lies in a subnet of one of this host's interfaces; a failed getifaddrs counts as
// no.
bool InLocalSubnet(const IpAddr& a) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    // getifaddrs may leave ifa_addr or ifa_netmask null for some interfaces.
    if (!i->ifa_addr || !i->ifa_netmask || !i->ifa_name) continue;
    std::string_view name(i->ifa_name);
    // Loopback and interfaces named drovantis* are left out, so an address inside their subnets
    // does not count as local.
    if (name == "lo" || name.starts_with("drovantis")) continue;
    const uint8_t *addr, *mask;
    size_t len;
    if (i->ifa_addr->sa_family == AF_INET && a.family == 4) {
      addr = reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr);
      mask = reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr);
      len = 4;
    } else if (i->ifa_addr->sa_family == AF_INET6 && a.family == 6) {
      addr = reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr);
      mask = reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_netmask)->sin6_addr);
      len = 16;
    } else {
      continue;
    }
    bool match = true;
    for (size_t k = 0; k < len && match; ++k) match = (addr[k] & mask[k]) == (a.b[k] & mask[k]);
    found = match;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace drovantis::dataplane
