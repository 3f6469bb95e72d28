// What the host's IPv4 routing holds right now, read over rtnetlink: the
// links, their addresses and the routes of every table.  Reading changes
// nothing on the host; the routes code compares it with what it wants and
// runs ip only for what differs, so an unchanged host costs no process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace drovantis::dataplane {

struct HostLink {
  int index = 0;
  std::string name;
  bool up = false;  // administratively up
};

struct HostAddr {
  int index = 0;     // of the link
  std::string addr;  // dotted IPv4, no prefix length
  int prefix = 0;
};

struct HostRoute {
  uint32_t table = 0;
  std::string dst;  // dotted IPv4 network; "0.0.0.0" with len 0 for a default route
  int len = 0;
  int oif = 0;
  std::string gateway;  // empty without one
  uint8_t protocol = 0;
};

// HostView keeps the kernel's dump order, which is the order ip lists in.
struct HostView {
  std::vector<HostLink> links;
  std::vector<HostAddr> addrs;
  std::vector<HostRoute> routes;

  const HostLink* Link(const std::string& name) const;
  std::string NameOf(int index) const;  // empty when unknown
  bool HasAddr(const std::string& iface, const std::string& addr, int prefix) const;
  // Route finds the route to dst/len in table that leaves through iface
  // with the gateway given (empty: none); protocol 0 matches any.
  bool HasRoute(uint32_t table, const std::string& net, const std::string& iface, const std::string& gateway,
                uint8_t protocol = 0) const;
};

inline constexpr uint32_t kMainRouteTable = 254;

// ReadHostView dumps links, IPv4 addresses and IPv4 routes in the network
// namespace of the calling thread, within a second per dump; nullopt when
// netlink cannot be used or a dump fails, and the caller then runs the
// tools as if nothing were known.  Replaced by tests (SetHostViewReader).
std::optional<HostView> ReadHostView();
using HostViewReader = std::function<std::optional<HostView>()>;
// SetHostViewReader replaces the reader; null restores the kernel's.
void SetHostViewReader(HostViewReader r);

// The parsers of one dump's reply bytes (a run of netlink messages) into
// the view; false when the bytes are malformed or carry an error.  done is
// set when the dump's end was seen.  Exposed for the fuzz target.
bool ParseLinkDump(std::span<const uint8_t> bytes, HostView& view, bool& done);
bool ParseAddrDump(std::span<const uint8_t> bytes, HostView& view, bool& done);
bool ParseRouteDump(std::span<const uint8_t> bytes, HostView& view, bool& done);

}  // namespace drovantis::dataplane
