// The host glue of the sync pass: exit NAT, split DNS, the staged next
// obfuscation and the firewall openings.
#include <cstdio>
#include <mutex>
#include <set>

#include "internal/agent/profile/profile.h"
#include "internal/agent/profile/seams.h"
#include "internal/agent/sync/apply.h"
#include "internal/base/files.h"
#include "internal/base/gofmt.h"
#include "internal/dns/dns.h"
#include "internal/firewall/firewall.h"
#include "internal/logx/logx.h"
#include "internal/topo/topo.h"

namespace drovantis::agent {

namespace {

constexpr const char* kObfsNext = "obfs.next";
constexpr size_t kObfsNextMax = size_t{64} << 10;

// A zone or server the hub got wrong is warned about once per value, not on
// every pass.
bool firstRefusal(const std::string& cluster, const std::string& zone, const std::string& server) {
  static std::mutex mu;
  static std::set<std::string> seen;
  std::lock_guard<std::mutex> lk(mu);
  return seen.insert(cluster + "\x1f" + zone + "\x1f" + server).second;
}

}  // namespace

// ---- exit NAT ----

bool exitNAT(const std::string& iface, bool exitNode) {
  if (iface.empty() || !nat::ValidIfaceName(iface)) return false;
  if (exitNode) return static_cast<bool>(natMgr().Enable(iface));
  (void)natMgr().Disable(iface);
  return false;
}

void syncExitNAT(SpokeProfile& p, bool exitNode) {
  if (p.iface.empty()) return;
  bool was = natMgr().Enabled(p.iface);
  bool now = exitNAT(p.iface, exitNode);
  if (!was && now) logx::Infof("exit[{}]: NAT на {} включён (exit-node)", p.cluster, p.iface);
  if (!exitNode && was) logx::Infof("exit[{}]: NAT на {} снят", p.cluster, p.iface);
}

// ---- split DNS ----

base::Status applySplitDNS(const std::string& iface, const std::string& zone, const std::string& server) {
  return agentSplitDNS().Apply(iface, zone, server);
}

base::Status removeSplitDNS(const std::string& iface, const std::string& zone) {
  return agentSplitDNS().Remove(iface, zone);
}

void syncSplitDNS(SpokeProfile& p, const std::string& zone, const std::string& server) {
  if (p.appliedDisabled || zone.empty() || server.empty()) return;
  if (!dns::ValidZone(zone) || !dns::ParseDnsServer(server) || !nat::ValidIfaceName(p.iface)) {
    if (firstRefusal(p.cluster, zone, server)) {
      logx::Warnf("split-dns[{}]: зона {} или сервер {} от хаба некорректны — не применяю", p.cluster,
                  base::Quote(zone), base::Quote(server));
    }
    return;
  }
  bool changed = zone != p.dnsZone || server != p.dnsServer;
  auto st = applySplitDNS(p.iface, zone, server);
  if (changed) {
    if (!st) logx::Warnf("split-dns[{}]: {}", p.cluster, st.error());
    else logx::Infof("sync[{}]: split-DNS домен {} → {} (dns {} → {})", p.cluster, p.dnsZone, zone, p.dnsServer, server);
  }
  // Stored even after a failure, so that it is not logged again.
  p.dnsZone = zone;
  p.dnsServer = server;
}

// ---- staged obfuscation ----

bool stageObfs(const std::string& dir, const std::string& next) {
  auto cur = readOptionalFile(dir, kObfsNext, kObfsNextMax);
  if (cur && *cur == next) return true;
  return static_cast<bool>(writeProfileFile(dir, kObfsNext, next));
}

bool stagedObfsMatch(const std::string& dir, const std::string& current) {
  if (current.empty()) return false;
  auto cur = readOptionalFile(dir, kObfsNext, kObfsNextMax);
  return cur && *cur == current;
}

void applyStagedObfs(const std::string& dir) { std::remove(base::JoinPath(dir, kObfsNext).c_str()); }

// ---- firewall openings ----

std::string FwAllow(int port, const std::string& proto) {
  firewall::Manager* fw = fwMgr();
  if (!fw || port <= 0) return "";
  if (auto st = fw->Allow(port, proto); !st) {
    logx::Warnf("ufw: {}", st.error());
    return "";
  }
  return firewall::Key(port, proto);
}

std::string FwAllowOnIface(const std::string& iface, int port, const std::string& proto) {
  firewall::Manager* fw = fwMgr();
  if (!fw || port <= 0 || iface.empty() || !topo::ValidIfaceName(iface)) return "";
  if (auto st = fw->AllowOnIface(iface, port, proto); !st) {
    logx::Warnf("ufw: {}", st.error());
    return "";
  }
  return firewall::KeyOnIface(iface, port, proto);
}

void FwRelease(const std::string& key) {
  firewall::Manager* fw = fwMgr();
  if (key.empty() || !fw) return;
  if (key.find('@') != std::string::npos) {
    auto k = firewall::SplitKeyOnIface(key);
    fw->RemoveOnIface(k.iface, k.port, k.proto);
    return;
  }
  auto k = firewall::SplitKey(key);
  fw->Remove(k.port, k.proto);
}

void fwEnsure(SpokeProfile& p) {
  if (p.fwKey.empty()) {
    int port = p.p2pPort > 0 ? static_cast<int>(p.p2pPort) : topo::SpokeListenPort(p.wgAddr, p.iface);
    if (port > 0) p.fwKey = FwAllow(port, "udp");
  }
  if (p.fwStKey.empty() && !p.iface.empty()) p.fwStKey = FwAllowOnIface(p.iface, kSpeedtestPort, "udp");
}

void fwRelease(SpokeProfile& p) {
  FwRelease(p.fwKey);
  FwRelease(p.fwStKey);
  p.fwKey.clear();
  p.fwStKey.clear();
}

}  // namespace drovantis::agent
