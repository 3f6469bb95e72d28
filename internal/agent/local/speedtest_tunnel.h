// The speed test of the local method speedtest: the options a request
// carries, the target's tunnel address, one test through the applied
// tunnel with the round trip measured before and after, and which HELLOs
// the agent's own responder serves.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "drovantis/v1/drovantis.pb.h"
#include "internal/agent/local/ping_path.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/dataplane/backend.h"
#include "internal/speedtest/speedtest.h"

namespace drovantis::agent {

// The options of one request, before the client applies its bounds.
struct SpeedtestOpts {
  int64_t Duration = 5;  // seconds, each phase
  int64_t Size = 1300;   // DATA bytes
  std::string Direction = "both";
  int64_t Rate = 0;  // bit/s; 0 is unlimited, a negative one the client's highest
};

// SpeedtestOptsFromParams reads duration, size, direction and rate from a
// request's params; only the whole part of a number counts, and a number
// beyond 64 bits saturates.  duration and size replace the default when
// above 0, direction when a non-empty text; rate is taken whenever
// present, 0 when it is not a number.
SpeedtestOpts SpeedtestOptsFromParams(const base::Json& params);

// resolveNodeAddr: an IP literal as it is, else the hub's wg_addr for the
// node name, else the first /32 allowed IP of a peer of that name.
// Error: "speedtest: узел %q не найден".
base::Result<std::string> resolveNodeAddr(const std::string& name, const std::vector<IfacePeers>& tunnels,
                                          const v1::ListNodesResponse* nodes);

// The back-end behind each tunnel interface.
using BackendsByIface = std::unordered_map<std::string, dataplane::DatapathPtr>;

// wireCounters reads the byte counters of the peer pub from dp, each read
// under a 2-second limit; none when pub is empty, the read fails or the
// peer is not among the counters.  The function keeps dp alive.
speedtest::WireFunc wireCounters(const dataplane::DatapathPtr& dp, const std::string& pub);

// DoSpeedtest runs one test against the responder of name's node along
// the path ping would take, with one echo before and one after (0 when
// unanswered), and records the measured capacity for the carrying peer in
// the rate tracker.  The test runs under its own limit of twice the
// duration plus 30 seconds on top of ctx.  The answer is
// speedtest::ToMap of the result.  Errors: the address resolution's, "нет
// маршрута к %s в применённом конфиге", "нет data-plane для %s", or the
// client's own, unchanged.
// SpeedtestLimit is how long one test through the tunnel may take: twice
// the requested duration plus 30 seconds.
base::Duration SpeedtestLimit(const SpeedtestOpts& opts);

base::Result<base::Json> DoSpeedtest(const base::ContextPtr& ctx, const std::string& name, const SpeedtestOpts& opts,
                                     const std::vector<IfacePeers>& tunnels, const v1::ListNodesResponse* nodes,
                                     const BackendsByIface& backends, const DirectAliveFunc& check);

// The speedtest hook: the running profile of cluster, its applied tunnel,
// the hub's node list, then DoSpeedtest.  It runs on the request's task
// to the test's end.
base::Result<base::Json> speedtestHook(const std::string& cluster, const std::string& name, const base::Json& params);

// speedtestArrivalAllowed is the agent responder's acceptance rule: a
// HELLO that arrived on the tunnel interface of a running profile (whose
// allowed IPs vouch for the sender), or on loopback from a loopback
// address.  A source address alone is never enough: on a LAN it can be
// forged to aim a stream at anyone.
bool speedtestArrivalAllowed(const speedtest::Arrival& a);

}  // namespace drovantis::agent
