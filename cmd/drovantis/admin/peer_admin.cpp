// peers routes and peers endpoints: a spoke's routing policy and the
// addresses a node advertises, both set on the hub.
#include <optional>

#include <fmt/format.h>

#include "cmd/drovantis/admin/admin.h"
#include "cmd/drovantis/render/out.h"
#include "internal/base/gofmt.h"
#include "internal/endpoint/endpoint.h"

namespace drovantis::client::admin {

using render::out;
using cli::getStr;

namespace {

// The networks of --filtered-networks: comma-separated, blanks trimmed,
// empty pieces dropped; none left travels as null, which clears them.
Json filteredNetworks(const std::string& raw) {
  Json nets = nullptr;
  for (const auto& piece : base::Split(raw, ",")) {
    std::string_view n = base::TrimSpace(piece);
    if (n.empty()) continue;
    if (nets.is_null()) nets = Json::array();
    nets.push_back(std::string(n));
  }
  return nets;
}

// One hub request for peers routes: the chain first, then the exit
// policy, then the filtered networks.
struct RouteChange {
  std::string method;
  Json args;
  std::string line;
};

std::optional<RouteChange> routeChange(const Cmd& cmd) {
  std::string name = cmd.Arg("name");
  auto orReset = [](const std::string& v) { return v.empty() ? std::string("(сброс)") : v; };
  if (cmd.Given("exit-chain")) {
    std::string chain = getStr(cmd, "exit-chain");
    return RouteChange{"PeerSetChain", Json{{"name", name}, {"exit_chain", chain}},
                       fmt::format("exit-chain {}: {}\n", name, orReset(chain))};
  }
  if (std::string policy = getStr(cmd, "exit"); !policy.empty()) {
    return RouteChange{"PeerSetExitPolicy", Json{{"name", name}, {"policy", policy}},
                       fmt::format("exit-политика {}: {}\n", name, policy)};
  }
  if (cmd.Given("filtered-networks")) {
    std::string raw = getStr(cmd, "filtered-networks");
    return RouteChange{"PeerSetFilteredNetworks", Json{{"name", name}, {"networks", filteredNetworks(raw)}},
                       fmt::format("filtered-networks {}: {}\n", name, orReset(raw))};
  }
  return std::nullopt;
}

// endpointRecords turns host[:port] arguments into the hub's records; an
// argument without a host is refused.
base::Result<Json> endpointRecords(const Cmd& cmd) {
  Json records = nullptr;
  std::string transport = getStr(cmd, "transport");
  int64_t priority = cmd.Int("priority");
  for (const auto& raw : cmd.Args("endpoint")) {
    auto [host, port] = endpoint::SplitHostPort(base::TrimSpace(raw));
    if (host.empty()) {
      return base::Failf("endpoints: не разобрал адрес {} (нужен host или host:port)", base::Quote(raw));
    }
    if (records.is_null()) records = Json::array();
    records.push_back(Json{{"address", host}, {"port", port}, {"transport", transport}, {"priority", priority}});
  }
  return records;
}

}  // namespace

base::Status peersRoutes(Cmd& cmd) {
  auto cl = cli::localFor(cmd);
  if (!cl) return base::Fail(cl.error());
  auto change = routeChange(cmd);
  if (!change) return base::Failf("peers routes: нужен --exit <name|auto|none> или --filtered-networks <cidr,…>");
  auto res = hubCall(cmd, **cl, change->method, std::move(change->args));
  if (!res) return base::Fail(res.error());
  out() << change->line;
  return base::Ok();
}

base::Status peersEndpoints(Cmd& cmd) {
  auto cl = cli::localFor(cmd);
  if (!cl) return base::Fail(cl.error());
  auto records = endpointRecords(cmd);
  if (!records) return base::Fail(records.error());
  std::string name = cmd.Arg("name");
  size_t count = records->is_array() ? records->size() : 0;
  auto res = hubCall(cmd, **cl, "NodeSetEndpoints", Json{{"name", name}, {"endpoints", *records}});
  if (!res) return base::Fail(res.error());
  if (count == 0) out() << fmt::format("endpoints {}: (сброс, legacy public_ip)\n", name);
  else out() << fmt::format("endpoints {}: {}\n", name, count);
  return base::Ok();
}

}  // namespace drovantis::client::admin
