// This node's own direct-path endpoint candidates for the status report.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>

#include "internal/agent/hubs/hub_entry.h"
#include "internal/base/mutex.h"
#include "internal/endpoint/endpoint.h"
#include "internal/topo/topo.h"

namespace drovantis::agent {

namespace {

std::string addrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// ipv4Text: the dotted form of an IPv4 address, also of an IPv4-mapped
// IPv6 one; empty for anything else.
std::string ipv4Text(const std::string& addr) {
  auto ip = endpoint::ParseIP(addr);
  if (!ip || !ip->v4) return "";
  const auto& b = ip->bytes;
  return std::to_string(b[12]) + "." + std::to_string(b[13]) + "." + std::to_string(b[14]) + "." +
         std::to_string(b[15]);
}

int p2pCandidatePort(const SpokeProfile& p) {
  if (p.p2pPort > 0) return static_cast<int>(p.p2pPort);
  return topo::SpokeListenPort(p.wgAddr, p.iface);
}

constexpr auto kIfacesFresh = std::chrono::seconds(1);

// The last listing and where and when it was made.
struct IfacesCache {
  base::Mutex mu;
  uint64_t netns GUARDED_BY(mu) = 0;  // inode of the namespace; 0: nothing kept
  base::Clock::time_point at GUARDED_BY(mu);
  std::vector<hostIface> ifaces GUARDED_BY(mu);
};

IfacesCache& ifacesCache() {
  static IfacesCache* c = new IfacesCache();  // used by passes until the process ends
  return *c;
}

uint64_t threadNetns() {
  struct stat st {};
  return ::stat("/proc/thread-self/ns/net", &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

}  // namespace

std::vector<hostIface> recentHostIfaces() {
  const uint64_t ns = threadNetns();
  IfacesCache& c = ifacesCache();
  const auto now = base::Clock::now();
  if (ns != 0) {
    base::MutexLock lk(c.mu);
    if (c.netns == ns && now - c.at < kIfacesFresh) return c.ifaces;
  }
  auto fresh = hostIfaces();
  // A failed listing is not kept: the next pass tries again.
  if (ns != 0 && !fresh.empty()) {
    base::MutexLock lk(c.mu);
    c.netns = ns;
    c.at = now;
    c.ifaces = fresh;
  }
  return fresh;
}

std::vector<hostIface> hostIfaces() {
  std::vector<hostIface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  // getifaddrs gives the link entries first, in index order, so the first
  // sight of a name keeps the system's order of interfaces.
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const hostIface& i) { return i.name == a->ifa_name; });
    if (it == out.end()) {
      out.push_back(
          hostIface{a->ifa_name, (a->ifa_flags & IFF_LOOPBACK) != 0, (a->ifa_flags & IFF_POINTOPOINT) != 0, {}});
      it = out.end() - 1;
    }
    if (!a->ifa_addr) continue;
    std::string text = addrText(a->ifa_addr);
    if (!text.empty()) it->addrs.push_back(std::move(text));
  }
  freeifaddrs(list);
  return out;
}

bool skipVirtualIface(std::string_view name) {
  for (std::string_view prefix : {"docker", "veth", "br-", "tap", "lo"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

std::vector<std::string> candidatesFrom(const std::vector<hostIface>& ifaces, int port,
                                        const std::string& lastHubEndpoint) {
  std::vector<std::string> out;
  for (const auto& i : ifaces) {
    if (i.loopback || i.pointToPoint || skipVirtualIface(i.name)) continue;
    for (const auto& a : i.addrs) {
      std::string v4 = ipv4Text(a);
      if (!v4.empty()) out.push_back(endpoint::WithPort(v4, port));
    }
  }
  if (!lastHubEndpoint.empty()) {
    const auto colon = lastHubEndpoint.rfind(':');
    const std::string host = colon == std::string::npos ? lastHubEndpoint : lastHubEndpoint.substr(0, colon);
    if (!host.empty()) out.push_back(endpoint::WithPort(host, port));
  }
  return out;
}

std::vector<std::string> localCandidates(SpokeProfile& p) {
  return candidatesFrom(recentHostIfaces(), p2pCandidatePort(p), p.lastHubEndpoint);
}

}  // namespace drovantis::agent
