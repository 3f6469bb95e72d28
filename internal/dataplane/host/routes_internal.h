// The tool helpers that the spoke routes and the exit policy share
// (routes.cpp); not part of the package's surface.
#pragma once

#include <string>
#include <vector>

#include "internal/dataplane/host/host_view.h"
#include "internal/dataplane/host/routes.h"

namespace drovantis::dataplane::routes_internal {

extern const std::string kExitTableText;
void Run(const std::string& tool, const std::vector<std::string>& args);
std::string Output(const std::string& tool, const std::vector<std::string>& args);
// Ip runs a change; the host view read before it is then out of date.
void Ip(const std::vector<std::string>& args);
std::string IpOut(const std::vector<std::string>& args);
std::vector<std::string> Lines(const std::string& text);
bool ContainsStr(const std::string& s, const std::string& part);
bool ListingHasPhrase(const std::string& listing, const std::string& phrase);
bool LineSetsExitMark(const std::string& line);
bool ListingHasMarkRule(const std::string& listing);
std::vector<std::string> ValidRoutesOnly(const std::vector<std::string>& in, const std::string& what);
void HostRoutesIntoTable(LinuxRouteOps& ops, const std::string& table, const std::vector<std::string>& list);
void CopyPhysSubnets(const std::string& tun, const std::string& table);
// View is the host as it is now: read once per ViewScope and again after
// each change; nullopt when it cannot be read, and then every step runs
// its tool as if nothing were in place.
const std::optional<HostView>& View();
// ViewScope lets the steps of one apply on this thread share one reading.
class ViewScope {
 public:
  ViewScope();
  ~ViewScope();
  ViewScope(const ViewScope&) = delete;
  ViewScope& operator=(const ViewScope&) = delete;
};
// RouteText is a route's destination as ip lists it: a host route without
// its prefix length, a default route as "default".
std::string RouteText(const HostRoute& r);
void SweepExitTable(const std::vector<std::string>& host_routes, const std::vector<std::string>& filtered);

}  // namespace drovantis::dataplane::routes_internal
