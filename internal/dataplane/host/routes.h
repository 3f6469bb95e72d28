// A spoke's place in the host routing: the tunnel address, the cluster
// subnet route and, in full tunnel, the exit policy (nft mark 0x666 for
// established connections, ip rules 100 and 200, exit table 100 with the
// agent's own routes under protocol 99).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/dataplane/datapath.h"

namespace drovantis::dataplane {

inline constexpr int kExitTable = 100;
inline constexpr const char* kExitMark = "0x666";
inline constexpr const char* kNftPath = "/usr/sbin/nft";

// RouteOps is the host routing interface; none of its operations reports a
// failure: a failed command is repeated by a later call.
class RouteOps {
 public:
  virtual ~RouteOps() = default;
  virtual void AddHostRoute(const std::string& ip, const std::string& phys) = 0;
  virtual void ChainRuleAdd(int prio, const std::string& source, const std::string& table) = 0;
  virtual void ChainRuleDel(int prio, const std::string& source, const std::string& table) = 0;
  virtual void ChainTableApply(int table, const std::string& leg) = 0;
  virtual void ChainTableSweep(const std::map<int, std::string>& wanted) = 0;
  virtual std::string DefaultIface() = 0;
  virtual void DelHostRoute(const std::string& ip, const std::string& phys) = 0;
  virtual void ExitOff(const std::string& tun) = 0;
  virtual void ExitOn(const std::string& tun, const std::vector<std::string>& host_routes,
                      const std::vector<std::string>& filtered) = 0;
  virtual void ExitRefresh(const std::string& tun, const std::vector<std::string>& host_routes,
                           const std::vector<std::string>& filtered) = 0;
  virtual bool HasHostRoute(const std::string& ip, const std::string& phys) = 0;
  // PhysSubnet gives (address with prefix length, gateway) of the uplink.
  virtual std::pair<std::string, std::string> PhysSubnet(const std::string& phys) = 0;
  virtual void RouteReplace(const std::string& network, const std::string& iface) = 0;
  virtual void SetUpIface(const std::string& iface, const std::string& addr) = 0;
  virtual void TeardownExitPolicy() = 0;
  virtual void TeardownSpokeNet(const std::string& iface) = 0;
};

// linuxRouteOps runs ip, resolvectl (search path) and /usr/sbin/nft
// through the process-wide command runner.
class LinuxRouteOps : public RouteOps {
 public:
  void AddHostRoute(const std::string& ip, const std::string& phys) override;
  void ChainRuleAdd(int prio, const std::string& source, const std::string& table) override;
  void ChainRuleDel(int prio, const std::string& source, const std::string& table) override;
  void ChainTableApply(int table, const std::string& leg) override;
  void ChainTableSweep(const std::map<int, std::string>& wanted) override;
  std::string DefaultIface() override;
  void DelHostRoute(const std::string& ip, const std::string& phys) override;
  void ExitOff(const std::string& tun) override;
  void ExitOn(const std::string& tun, const std::vector<std::string>& host_routes,
              const std::vector<std::string>& filtered) override;
  void ExitRefresh(const std::string& tun, const std::vector<std::string>& host_routes,
                   const std::vector<std::string>& filtered) override;
  bool HasHostRoute(const std::string& ip, const std::string& phys) override;
  std::pair<std::string, std::string> PhysSubnet(const std::string& phys) override;
  void RouteReplace(const std::string& network, const std::string& iface) override;
  void SetUpIface(const std::string& iface, const std::string& addr) override;
  void TeardownExitPolicy() override;
  void TeardownSpokeNet(const std::string& iface) override;
};

// routeOps: the one instance every caller goes through.
RouteOps& routeOps();

// SpokeRoutesState is what the last ApplySpokeRoutes put in place; each
// spoke profile keeps one and hands it back on the next call.
struct SpokeRoutesState {
  std::string Subnet;                   // "0.0.0.0/0" for full tunnel, a network, or empty
  std::vector<std::string> HostRoutes;  // the host routes of the last applied spec
  std::string HostKey;                  // PHYS + "|" + GW of the uplink they were applied on
};

SpokeRoutesState ApplySpokeRoutes(const SpokeRoutesState& state, const InterfaceSpec& spec,
                                  const std::string& iface);

// subnetOf: the first "0.0.0.0/0" among the peers' allowed IPs, else the
// first entry with a prefix length, else empty.
std::string subnetOf(const std::string& iface, const std::vector<PeerSpec>& peers);

struct teardownCmd {
  std::string name;
  std::vector<std::string> args;
};
void RunCmds(const std::vector<teardownCmd>& cmds);
std::vector<teardownCmd> ExitPolicyTeardownCmds(const std::string& rule_listing, const std::string& nft_listing);
std::vector<std::string> exitRulePrefs(const std::string& listing);
std::string mangleRuleHandle(const std::string& listing);

// Values that come from the hub are checked before they reach a command:
// a host route is an IPv4 address or network other than the default one,
// a network has a prefix length, an interface name is a valid Linux name.
bool ValidHostRoute(const std::string& s);
bool ValidNetwork(const std::string& s);
bool ValidIfaceName(const std::string& s);

}  // namespace drovantis::dataplane
