/*
 * Turns an entry's timestamps, in seconds, into handshake decisions, and a peer's configuration
 * into an ordered list of addresses to try. TimesOf copies the times out of an entry, the
 * staleness tests judge that copy, and DecideHandshake combines them with the state of any pending
 * initiation. ChooseTarget then picks a destination from the candidates that OrderCandsClassify
 * has completed with ports, stripped of duplicates and sorted. The functions keep no state of
 * their own; the round-robin position belongs to the caller.
 */
#include "internal/dataplane/userspace/spoke/rules.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/gofmt.h"
#include "internal/endpoint/endpoint.h"

namespace drovantis::dataplane {

// ---- Liveness terms.

PeerTimes TimesOf(const PeerKeys& e) {
  // The packet path can change these values meanwhile, so a decision works on one copy. The
  // relaxed loads give no ordering between the fields.
  return PeerTimes{e.HasKeys(), e.lastRx.load(std::memory_order_relaxed), e.ts,
                   e.active.load(std::memory_order_relaxed)};
}

// A lastRx of 0 means nothing was received yet, which is left to RxStarved. With stale 5 and
// lastRx 100, the entry turns stale at 105.
bool RxStale(const PeerTimes& t, int64_t now, int64_t stale) { return t.lastRx >= 1 && now - t.lastRx >= stale; }

bool RxStarved(const PeerTimes& t, int64_t now, int64_t stale) {
  // With nothing received, the silence is measured from the handshake instead.
  return t.hasKeys && t.lastRx < 1 && t.ts > 0 && now - t.ts >= stale;
}

bool Fresh(const PeerTimes& t, int64_t now, int64_t stale) {
  // Either a handshake or later activity restarts the 120 s idle limit.
  int64_t last = std::max(t.ts, t.active);
  return t.hasKeys && !RxStale(t, now, stale) && !RxStarved(t, now, stale) && now - last < kIdleRekeyS;
}

bool AliveForInitiation(const PeerTimes& t, int64_t now, int64_t stale) {
  if (!t.hasKeys) return false;
  return (t.lastRx >= 1 && now - t.lastRx < stale) || (t.ts >= 1 && now - t.ts < kHandshakeFreshS);
}

bool NeedsFastRetry(const std::optional<PeerTimes>& t, int64_t now, int64_t stale) {
  if (!t || !t->hasKeys) return true;
  if (t->lastRx < 1 && t->ts > 0 && now - t->ts >= stale) return true;
  return t->lastRx > 0 && now - t->lastRx >= stale;
}

bool RekeyByAge(const HandshakeView& v, int64_t now) {
  // The lastTx test keeps an idle tunnel from renewing its keys. With keys made at 1000 and
  // rekeyAfterS 120, a last send at 1119 never triggers a rekey, while one at 1120 does.
  return v.times.hasKeys && v.ownKeys && now - v.ownKeysAt >= v.rekeyAfterS && v.lastTx - v.ownKeysAt >= v.rekeyAfterS;
}

HandshakeDecision DecideHandshake(const std::optional<HandshakeView>& v, int64_t now, int64_t stale) {
  HandshakeDecision d;
  if (!v) {
    d.kind = HandshakeDecision::kInitiate;
    d.keylessTime = now;
    return d;
  }
  const PeerTimes& t = v->times;
  // The cases below depend on their order: supervision overrides everything, and fresh keys or a
  // pending initiation win even when forced is set.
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
    // A peer that cannot carry traffic now is retried after 2 s, a working one after 25 s. A
    // keyless peer initiated at 100 has waitLeft 1 at 101 and is tried again at 102.
    int64_t wait = (!t.hasKeys || stale_ || starved) ? kWaitAnswerFastS : kWaitAnswerSlowS;
    int64_t waited = now - v->initiated;
    if (waited < wait) {
      d.kind = HandshakeDecision::kAwaitAnswer;
      d.waitLeft = wait - waited;
      d.waited = waited;
      return d;
    }
  }
  // An earlier keyless start is handed back unchanged, so that retries do not restart the count.
  d.keylessTime = (!t.hasKeys && v->keylessSince != 0) ? v->keylessSince : now;
  if (t.hasKeys) {
    // Only a stale peer gets this grace. A starved one, which never received anything on its keys,
    // goes straight to a rekey.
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

std::string ChooseTarget(bool entryExists, const std::string& forcedEp, bool alive, const std::string& ep,
                         const std::vector<std::string>& cands, size_t* candIdx) {
  std::string first = cands.empty() ? std::string() : cands.front();
  if (!entryExists) return first;
  if (!forcedEp.empty()) return forcedEp;
  if (alive) return ep.empty() ? first : ep;
  if (cands.empty()) return "";
  // The list may have shrunk since the last call, so an index past its end restarts at 0. With
  // three candidates and index 2, the third is returned and the index wraps to 0.
  size_t i = *candIdx < cands.size() ? *candIdx : 0;
  *candIdx = (i + 1) % cands.size();
  return cands[i];
}

// ---- Endpoint candidates.

namespace {

// splitHostPortBracketed splits host:port, taking [v6]:port apart too.
bool splitHostPortBracketed(std::string_view ep, std::string_view* host, std::string_view* port) {
  // The results are views into ep and are valid only as long as its text is.
  if (!ep.empty() && ep.front() == '[') {
    size_t close = ep.find(']');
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
  return [inLocal](const endpoint::IPAddr& a) {
    IpAddr ip;
    if (a.v4) {
      ip.family = 4;
      // The source holds an IPv4 address in the last 4 of its 16 bytes; InLocalSubnet expects it
      // in the first 4.
      std::memcpy(ip.b.data(), a.bytes.data() + 12, 4);
    } else {
      ip.family = 6;
      ip.b = a.bytes;
    }
    return inLocal(ip);
  };
}

}  // namespace

std::string WithPortFor(const std::string& host, const PeerSpec& spec) {
  if (host.find(':') != std::string::npos) return host;
  int port = kDefaultCandPort;
  std::string_view h, p;
  // The port of the peer's endpoint is borrowed only when keepalive is on; otherwise, or when that
  // port is unusable, the default stays.
  if (spec.Keepalive != 0 && !spec.Endpoint.empty() && splitHostPortBracketed(spec.Endpoint, &h, &p)) {
    if (auto n = base::LeadingInt(p); n && *n >= 0 && *n <= 65535) port = int(*n);
  }
  return endpoint::WithPort(host, port);
}

std::vector<std::string> OrderCandsClassify(const LocalSubnetTest& inLocal, const PeerSpec& spec) {
  std::vector<std::string> raw;
  if (!spec.Endpoint.empty()) raw.push_back(spec.Endpoint);
  raw.insert(raw.end(), spec.EndpointCandidates.begin(), spec.EndpointCandidates.end());
  std::vector<std::string> uniq;
  for (const auto& c : raw) {
    std::string withPort = WithPortFor(c, spec);
    // Compared after the port is added, so a bare host and the same host with that port count as
    // one.
    if (std::find(uniq.begin(), uniq.end(), withPort) == uniq.end()) uniq.push_back(std::move(withPort));
  }
  return endpoint::SortCands(uniq, adaptLocal(inLocal));
}

bool InLocalSubnet(const IpAddr& a) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    // getifaddrs can list interfaces without an address or netmask.
    if (!i->ifa_addr || !i->ifa_netmask || !i->ifa_name) continue;
    std::string_view name(i->ifa_name);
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
