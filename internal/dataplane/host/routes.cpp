/*
 * Brings the host's addresses and routes in line with an interface spec by running ip, leaving out
 * commands whose effect a snapshot of the host already shows. ApplySpokeRoutes is the way in: it
 * filters the input, sets the interface up, lets RouteSubnet switch between a plain network and
 * exit mode, then compares host routes with those of the last call. What was applied is returned
 * as state, which the caller must pass in next time. The snapshot is kept per thread while a
 * ViewScope lives and goes stale with each Ip call; several readers parse ip's text output when no
 * snapshot can be had.
 */
#include "internal/dataplane/host/routes.h"

#include <arpa/inet.h>

#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "internal/base/command.h"
#include "internal/base/gofmt.h"
#include "internal/dataplane/host/routes_internal.h"
#include "internal/logx/logx.h"
#include "internal/topo/topo.h"

namespace drovantis::dataplane {

namespace routes_internal {

// Must name the same table as kExitTable: SweepExitTable filters the snapshot by the number and
// passes this text to ip.
const std::string kExitTableText = "100";

// The outcome is dropped, so a caller cannot tell a refused command from one that worked.
void Run(const std::string& tool, const std::vector<std::string>& args) { (void)base::DefaultRunner().Run(tool, args); }

// Output is the tool's standard output, also when it failed.
std::string Output(const std::string& tool, const std::vector<std::string>& args) {
  auto res = base::DefaultRunner().Run(tool, args);
  return res ? res->out : std::string();
}

namespace {
// depth counts the ViewScopes open on this thread. fresh is kept apart from view because a failed
// read leaves view empty, and that answer too is reused until the next Ip call.
struct ScopedView {
  int depth = 0;
  bool fresh = false;
  std::optional<HostView> view;
};
thread_local ScopedView t_view;
}  // namespace

ViewScope::ViewScope() { t_view.depth++; }
ViewScope::~ViewScope() {
  // Only the outermost scope drops the snapshot: closing an inner one takes depth from 2 to 1 and
  // keeps it.
  if (--t_view.depth == 0) {
    t_view.fresh = false;
    t_view.view.reset();
  }
}

const std::optional<HostView>& View() {
  // Outside a scope each call reads the host anew; inside one, only the first call and the first
  // after an Ip. The returned reference is to the thread's own slot, which a later call may
  // overwrite, so ask again after Ip instead of holding on to it.
  if (t_view.depth == 0 || !t_view.fresh) {
    t_view.view = ReadHostView();
    t_view.fresh = t_view.depth > 0;
  }
  return t_view.view;
}

// Writes a destination as ip lists it: length 0 is "default", 32 the bare address, 24
// "a.b.c.0/24". The snapshot and text branches of the callers thus yield the same strings.
std::string RouteText(const HostRoute& r) {
  if (r.len == 0) return "default";
  return r.len == 32 ? r.dst : fmt::format("{}/{}", r.dst, r.len);
}

void Ip(const std::vector<std::string>& args) {
  // Whatever the command changes, the next View has to read it again. Several Ip calls in a row
  // cost only one new read.
  t_view.fresh = false;
  Run("ip", args);
}
// For commands that only list: it does not mark the snapshot stale.
std::string IpOut(const std::vector<std::string>& args) { return Output("ip", args); }

std::vector<std::string> Lines(const std::string& text) { return base::Split(text, "\n"); }

bool ContainsStr(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// ListingHasPhrase matches whole blank-separated tokens, so "lookup 100"
// is not found in "lookup 1000".
bool ListingHasPhrase(const std::string& listing, const std::string& phrase) {
  auto want = base::Fields(phrase);
  if (want.empty()) return true;
  for (const auto& line : Lines(listing)) {
    auto f = base::Fields(line);
    if (f.size() < want.size()) continue;
    // In "32765: from all fwmark 0x666 lookup 100" there are 7 tokens, so i runs to 5, where
    // "lookup 100" is found. The tokens must be adjacent and on one line; an empty phrase is found
    // in any listing.
    for (size_t i = 0; i + want.size() <= f.size(); i++) {
      if (std::equal(want.begin(), want.end(), f.begin() + static_cast<long>(i))) return true;
    }
  }
  return false;
}

// IsExitMark reads a mark as nft prints it ("0x00000666") or as we write it.
bool IsExitMark(const std::string& token) {
  if (token.size() < 3 || token[0] != '0' || (token[1] | 0x20) != 'x') return false;
  unsigned long v = 0;
  for (size_t i = 2; i < token.size(); i++) {
    // Setting bit 0x20 turns A-F into a-f and leaves the digits as they are.
    char c = static_cast<char>(token[i] | 0x20);
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else
      return false;
    v = v * 16 + static_cast<unsigned long>(d);
    // Tested after each digit, so the value is refused as soon as it passes 32 bits. Leading zeros
    // add nothing: "0x00000666" and "0x666" come out equal.
    if (v > 0xffffffffUL) return false;
  }
  return v == 0x666;
}

bool LineSetsExitMark(const std::string& line) {
  auto f = base::Fields(line);
  for (size_t i = 0; i + 3 < f.size(); i++) {
    if (f[i] == "meta" && f[i + 1] == "mark" && f[i + 2] == "set" && IsExitMark(f[i + 3])) return true;
  }
  // Accepts the form without "meta" in front; the bound i + 2 keeps the mark token inside the
  // line.
  for (size_t i = 0; i + 2 < f.size(); i++) {
    if (f[i] == "mark" && f[i + 1] == "set" && IsExitMark(f[i + 2])) return true;
  }
  return false;
}

bool ListingHasMarkRule(const std::string& listing) {
  for (const auto& line : Lines(listing)) {
    if (LineSetsExitMark(line)) return true;
  }
  return false;
}

// addr is in host byte order and may still have host bits set, so mask it before comparing;
// ParseV4Net lets bits be 0 to 32.
struct V4Net {
  uint32_t addr = 0;
  int bits = 32;
};

std::optional<uint32_t> ParseV4(const std::string& s) {
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  // Host byte order is what the shifts in MaskOf assume.
  return ntohl(a.s_addr);
}

std::optional<V4Net> ParseV4Net(const std::string& s) {
  auto slash = s.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto a = ParseV4(s.substr(0, slash));
  auto bits = base::ParseInt(s.substr(slash + 1));
  if (!a || !bits || *bits < 0 || *bits > 32) return std::nullopt;
  return V4Net{*a, static_cast<int>(*bits)};
}

// Length 0 is a case of its own because shifting a 32-bit value by 32 is undefined. For 24 the
// shift is 8 and the mask 0xffffff00.
uint32_t MaskOf(int bits) { return bits == 0 ? 0u : ~0u << (32 - bits); }

// LiesIn: PHYSNET as address/prefix, ip cut at its first "/"; no when
// either does not parse.
bool LiesIn(const std::string& physnet, const std::string& ip) {
  auto net = ParseV4Net(physnet);
  auto a = ParseV4(ip.substr(0, ip.find('/')));
  if (!net || !a) return false;
  uint32_t m = MaskOf(net->bits);
  // Both sides are masked because physnet may carry the interface's own address: a.b.c.9/24 and
  // a.b.c.77 both become a.b.c.0, so the second lies in the first.
  return (net->addr & m) == (*a & m);
}

// Gives the gateway words for a route to dest: none when there is no gateway or dest is on the
// uplink's own network, else "via" and the gateway. HostRoutesIntoTable reads the gateway as
// element 1, so these two stay in front.
std::vector<std::string> ViaArgs(const std::string& dest, const std::string& physnet, const std::string& gw) {
  std::vector<std::string> a;
  if (gw.empty() || LiesIn(physnet, dest)) return a;
  a = {"via", gw};
  // ip refuses a gateway that no connected network covers, as with a /32 uplink address; onlink
  // makes it accept the gateway as directly reachable.
  if (physnet.empty() || !LiesIn(physnet, gw)) a.push_back("onlink");
  return a;
}

// NormalizeRoute makes "a.b.c.d" and "a.b.c.d/32" the same destination:
// ip lists host routes without their prefix length.
std::string NormalizeRoute(const std::string& s) { return s.find('/') == std::string::npos ? s + "/32" : s; }

void WarnRefusedOnce(const std::string& what, const std::string& value) {
  static std::mutex mu;
  static std::set<std::string> seen;
  {
    std::lock_guard<std::mutex> lk(mu);
    // The separator keeps pairs apart that would otherwise join to the same text, such as "ab"
    // with "c" and "a" with "bc". The lock is released before logging.
    if (!seen.insert(what + "\x1f" + value).second) return;
  }
  logx::Warnf("dp: {} {} отклонён — не передаю в ip", what, base::Quote(value));
}

std::vector<std::string> ValidRoutesOnly(const std::vector<std::string>& in, const std::string& what) {
  std::vector<std::string> out;
  for (const auto& r : in) {
    if (ValidHostRoute(r))
      out.push_back(r);
    else
      WarnRefusedOnce(what, r);
  }
  return out;
}

// Puts routes to the listed destinations through the uplink into the given table. Nothing is done
// without a usable default interface.
void HostRoutesIntoTable(LinuxRouteOps& ops, const std::string& table, const std::vector<std::string>& list) {
  std::string phys = ops.DefaultIface();
  if (phys.empty()) return;
  auto [physnet, gw] = ops.PhysSubnet(phys);
  const uint32_t tableNo = static_cast<uint32_t>(base::ParseInt(table).value_or(0));
  for (const auto& dest : list) {
    auto via = ViaArgs(dest, physnet, gw);
    // Asked for in each round, since the Ip call of the round before made the snapshot stale.
    const auto& v = View();
    if (v && v->HasRoute(tableNo, dest, phys, via.empty() ? "" : via[1], 99)) continue;
    std::vector<std::string> args = {"route", "replace", "table", table, dest, "dev", phys};
    for (auto& a : via) args.push_back(a);
    // The protocol number marks the route as ours; SweepExitTable deletes only routes that carry
    // it.
    args.push_back("proto");
    args.push_back("99");
    Ip(args);
  }
}

// The networks of the main table (ip lists them with a prefix length;
// host and default routes have none) that leave through dev.
struct NetDev {
  std::string net, dev;
};

std::vector<NetDev> MainNetworks(const std::optional<HostView>& v) {
  std::vector<NetDev> out;
  if (v) {
    for (const auto& r : v->routes) {
      // Skipping lengths 0 and 32 matches the text branch below, which passes over destinations
      // without a "/".
      if (r.table != kMainRouteTable || r.len == 0 || r.len == 32) continue;
      out.push_back({RouteText(r), v->NameOf(r.oif)});
    }
    return out;
  }
  for (const auto& line : Lines(IpOut({"-4", "route", "show", "table", "main"}))) {
    auto f = base::Fields(line);
    if (f.empty() || !ContainsStr(f[0], "/")) continue;
    std::string dev;
    for (size_t i = 0; i + 1 < f.size(); i++) {
      if (f[i] == "dev") dev = f[i + 1];
    }
    out.push_back({f[0], dev});
  }
  return out;
}

void CopyPhysSubnets(const std::string& tun, const std::string& table) {
  const uint32_t tableNo = static_cast<uint32_t>(base::ParseInt(table).value_or(0));
  // MainNetworks returns copies, so the list stays valid while View and Ip replace the snapshot
  // inside the loop.
  for (const auto& [net, dev] : MainNetworks(View())) {
    if (dev.empty() || dev == "lo" || dev == tun || !ValidIfaceName(dev)) continue;
    if (const auto& v = View(); v && v->HasRoute(tableNo, net, dev, "")) continue;
    // Written without proto 99, so SweepExitTable leaves these routes alone.
    Ip({"route", "replace", "table", table, net, "dev", dev});
  }
}

// Deletes from the exit table the routes tagged proto 99 that neither list wants any more. Both
// sides are normalized first, so a listed "a.b.c.d" counts as the wanted "a.b.c.d/32".
void SweepExitTable(const std::vector<std::string>& host_routes, const std::vector<std::string>& filtered) {
  std::set<std::string> wanted;
  for (const auto& r : host_routes) wanted.insert(NormalizeRoute(r));
  for (const auto& r : filtered) wanted.insert(NormalizeRoute(r));
  std::vector<std::string> own;
  if (const auto& v = View()) {
    for (const auto& r : v->routes) {
      if (r.table == static_cast<uint32_t>(kExitTable) && r.protocol == 99) own.push_back(RouteText(r));
    }
  } else {
    for (const auto& line : Lines(IpOut({"-4", "route", "show", "table", kExitTableText, "proto", "99"}))) {
      auto f = base::Fields(line);
      if (!f.empty()) own.push_back(f[0]);
    }
  }
  // The destinations were collected beforehand because each deletion makes the snapshot stale.
  for (const auto& dest : own) {
    // ValidHostRoute refuses "default", so a default route is not deleted here even if it carries
    // the tag.
    if (!ValidHostRoute(dest) || wanted.count(NormalizeRoute(dest))) continue;
    Ip({"route", "del", "table", kExitTableText, dest, "proto", "99"});
  }
}

// Collects the peers' networks without the default and without repeats, in the order first seen.
// In exit mode RouteSubnet routes each of them to the interface.
std::vector<std::string> VpnSubnets(const std::vector<PeerSpec>& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers) {
    for (const auto& a : p.AllowedIPs) {
      if (!ContainsStr(a, "/") || a == "0.0.0.0/0") continue;
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  }
  return out;
}

void RouteNetwork(const std::string& net, const std::string& iface) {
  if (net.empty()) return;
  if (!ValidNetwork(net)) {
    WarnRefusedOnce("сеть", net);
    return;
  }
  routeOps().RouteReplace(net, iface);
}

// Moves from the network applied last (st.Subnet) to n. An unchanged plain network is routed
// again, which restores a lost route; an unchanged default is left to ExitRefresh in
// ApplySpokeRoutes. Leaving exit mode runs ExitOff before the new network is routed, and entering
// it runs ExitOn before the peers' networks.
void RouteSubnet(SpokeRoutesState& st, const std::string& n, const InterfaceSpec& spec,
                 const std::vector<std::string>& host_routes, const std::vector<std::string>& filtered,
                 const std::string& iface) {
  const std::string& s = st.Subnet;
  if (n == s) {
    if (!n.empty() && n != "0.0.0.0/0") RouteNetwork(n, iface);
    return;
  }
  if (s == "0.0.0.0/0") {
    routeOps().ExitOff(iface);
    RouteNetwork(n, iface);
  } else if (n == "0.0.0.0/0") {
    routeOps().ExitOn(iface, host_routes, filtered);
    for (const auto& v : VpnSubnets(spec.Peers)) RouteNetwork(v, iface);
  } else {
    RouteNetwork(n, iface);
  }
  // Has to come last, because s refers to this field and the branches above need the old value.
  st.Subnet = n;
}

void DiffHostRoutes(SpokeRoutesState& st, const std::vector<std::string>& wanted) {
  RouteOps& ops = routeOps();
  std::string phys = ops.DefaultIface();
  // Without an uplink the state is returned as it was, so the next call still knows the old
  // routes.
  if (phys.empty()) return;
  // Interface and gateway together, such as "eth0|a.b.c.1": a change of either means the old
  // routes lead to a former uplink. An empty saved key is a first run and not a change.
  std::string key = phys + "|" + ops.PhysSubnet(phys).second;
  std::vector<std::string> old = st.HostRoutes;
  if (!st.HostKey.empty() && st.HostKey != key) {
    for (const auto& r : old) ops.DelHostRoute(r, phys);
    // Emptied so that the last loop does not delete the same routes a second time.
    old.clear();
  }
  for (const auto& w : wanted) {
    if (!ops.HasHostRoute(w, phys)) ops.AddHostRoute(w, phys);
  }
  for (const auto& r : old) {
    if (std::find(wanted.begin(), wanted.end(), r) == wanted.end()) ops.DelHostRoute(r, phys);
  }
  st.HostRoutes = wanted;
  st.HostKey = key;
}

}  // namespace routes_internal

using namespace routes_internal;

RouteOps& routeOps() {
  static LinuxRouteOps ops;
  return ops;
}

// Accepts an IPv4 address, alone or with a prefix length of 1 to 32. A /0 is refused so that a
// host route cannot take the place of the default route.
bool ValidHostRoute(const std::string& s) {
  if (s.empty() || s == "default" || s[0] == '-') return false;
  if (s.find('/') == std::string::npos) return ParseV4(s).has_value();
  auto net = ParseV4Net(s);
  return net && net->bits > 0;
}

// Unlike ValidHostRoute this requires a prefix length, allows 0 and takes IPv6 as well, with
// lengths up to 128.
bool ValidNetwork(const std::string& s) {
  if (s.empty() || s[0] == '-') return false;
  auto slash = s.find('/');
  if (slash == std::string::npos) return false;
  std::string addr = s.substr(0, slash);
  auto bits = base::ParseInt(s.substr(slash + 1));
  if (!bits || *bits < 0) return false;
  in6_addr a6{};
  if (ParseV4(addr)) return *bits <= 32;
  if (inet_pton(AF_INET6, addr.c_str(), &a6) == 1) return *bits <= 128;
  return false;
}

bool ValidIfaceName(const std::string& s) { return topo::ValidIfaceName(s); }

std::string subnetOf(const std::string& /*iface*/, const std::vector<PeerSpec>& peers) {
  for (const auto& p : peers) {
    for (const auto& a : p.AllowedIPs) {
      if (a == "0.0.0.0/0") return a;
    }
  }
  for (const auto& p : peers) {
    for (const auto& a : p.AllowedIPs) {
      if (ContainsStr(a, "/")) return a;
    }
  }
  return "";
}

SpokeRoutesState ApplySpokeRoutes(const SpokeRoutesState& state, const InterfaceSpec& spec, const std::string& iface) {
  SpokeRoutesState st = state;
  // Opened before the first route operation so that the steps below share one snapshot.
  ViewScope scope;
  if (!ValidIfaceName(iface)) {
    WarnRefusedOnce("интерфейс", iface);
    return st;
  }
  auto host_routes = ValidRoutesOnly(spec.HostRoutes, "host route");
  auto filtered = ValidRoutesOnly(spec.FilteredNetworks, "filtered network");
  if (!spec.Address.empty()) {
    // The prefix length is cut off because SetUpIface adds its own /32.
    std::string addr = spec.Address.substr(0, spec.Address.find('/'));
    if (ParseV4(addr))
      routeOps().SetUpIface(iface, addr);
    else
      WarnRefusedOnce("адрес", spec.Address);
  }
  RouteSubnet(st, subnetOf(spec.Name, spec.Peers), spec, host_routes, filtered, iface);
  DiffHostRoutes(st, host_routes);
  // Reads the state RouteSubnet has just updated, so it also runs in the call that turned exit
  // mode on.
  if (st.Subnet == "0.0.0.0/0") routeOps().ExitRefresh(iface, host_routes, filtered);
  return st;
}

void LinuxRouteOps::SetUpIface(const std::string& iface, const std::string& addr) {
  if (addr.empty()) return;
  if (const auto& v = View(); !v || !v->HasAddr(iface, addr, 32)) Ip({"addr", "add", addr + "/32", "dev", iface});
  // Asked again because adding the address above made the snapshot stale. When the link is
  // unknown, "up" is run anyway, which does nothing to a link already up.
  const auto& v = View();
  const HostLink* link = v ? v->Link(iface) : nullptr;
  if (!link || !link->up) Ip({"link", "set", iface, "up"});
}

void LinuxRouteOps::RouteReplace(const std::string& network, const std::string& iface) {
  if (network.empty()) return;
  if (const auto& v = View(); v && v->HasRoute(kMainRouteTable, network, iface, "")) return;
  Ip({"route", "replace", network, "dev", iface});
}

std::string LinuxRouteOps::DefaultIface() {
  // Our own tunnels are passed over, so a default route through one of them is not taken for the
  // uplink.
  auto usable = [](const std::string& dev) {
    return !dev.empty() && !base::HasPrefix(dev, "drovantis") && ValidIfaceName(dev);
  };
  if (const auto& v = View()) {
    for (const auto& r : v->routes) {
      if (r.table != kMainRouteTable || r.len != 0) continue;
      if (std::string dev = v->NameOf(r.oif); usable(dev)) return dev;
    }
    // A snapshot without a usable default is a final answer; ip's text is read only when there is
    // no snapshot.
    return "";
  }
  for (const auto& line : Lines(IpOut({"route", "show", "default"}))) {
    auto at = line.find("dev ");
    if (at == std::string::npos) continue;
    std::string rest = line.substr(at + 4);
    std::string dev = rest.substr(0, rest.find(' '));
    if (usable(dev)) return dev;
  }
  return "";
}

// Returns the first address of phys with its prefix length and the gateway of its first default
// route. Either may be empty, and ViaArgs copes with both.
std::pair<std::string, std::string> LinuxRouteOps::PhysSubnet(const std::string& phys) {
  if (const auto& v = View()) {
    const HostLink* link = v->Link(phys);
    if (!link) return {};
    std::string addr, gw;
    for (const auto& a : v->addrs) {
      if (a.index != link->index) continue;
      addr = fmt::format("{}/{}", a.addr, a.prefix);
      break;
    }
    for (const auto& r : v->routes) {
      if (r.table != kMainRouteTable || r.len != 0 || r.oif != link->index) continue;
      gw = r.gateway;
      break;
    }
    return {addr, gw};
  }
  std::string addr;
  std::string out = IpOut({"-4", "addr", "show", phys});
  // The blank after "inet" keeps the search from stopping at "inet6"; the 5 skips the word and its
  // blank.
  if (auto at = out.find("inet "); at != std::string::npos) {
    auto f = base::Fields(out.substr(at + 5));
    if (!f.empty()) addr = f[0];
  }
  std::string gw;
  for (const auto& line : Lines(IpOut({"route", "show", "default"}))) {
    // Blanks on both sides of the name keep eth1 from matching a line for eth10.
    if (!ContainsStr(line, " dev " + phys + " ")) continue;
    if (auto at = line.find("via "); at != std::string::npos) {
      auto f = base::Fields(line.substr(at + 4));
      if (!f.empty()) gw = f[0];
    }
    break;
  }
  return {addr, gw};
}

void LinuxRouteOps::AddHostRoute(const std::string& ip, const std::string& phys) {
  auto [physnet, gw] = PhysSubnet(phys);
  std::vector<std::string> args = {"route", "replace", ip, "dev", phys};
  for (auto& v : ViaArgs(ip, physnet, gw)) args.push_back(v);
  Ip(args);
}

// Named by destination alone, so it also removes a route that leads to a former uplink.
void LinuxRouteOps::DelHostRoute(const std::string& ip, const std::string& /*phys*/) { Ip({"route", "del", ip}); }

bool LinuxRouteOps::HasHostRoute(const std::string&, const std::string&) { return true; }

void LinuxRouteOps::TeardownSpokeNet(const std::string& iface) {
  // An empty name must not reach the commands below, which pick what to remove by interface.
  if (iface.empty()) return;
  Run("resolvectl", {"revert", iface});
  // The flush below works on the main table only, so the exit table's default through the
  // interface needs a deletion of its own.
  Ip({"route", "del", "table", kExitTableText, "0.0.0.0/0", "dev", iface});
  Ip({"route", "flush", "dev", iface});
}

}  // namespace drovantis::dataplane
