/*
 * Measures throughput to another node through an applied tunnel, and answers such tests from
 * others. A request's params become options, the name becomes an address, and the path choice
 * shared with ping gives the interface and carrying peer. The client then runs between two echoes,
 * reading that peer's byte counters from the back-end, and an unthrottled result is stored as the
 * peer's capacity. One deadline spans the whole request, so node lookup, echoes and phases all
 * draw on the same time. The responder starts once per process and asks an arrival rule about each
 * HELLO.
 */
#include "internal/agent/local/speedtest_tunnel.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/agent/agent.h"
#include "internal/agent/profile/profile.h"
#include "internal/base/gofmt.h"
#include "internal/base/tasks.h"
#include "internal/logx/logx.h"
#include "internal/ping/ping.h"
#include "internal/rate/rate.h"

namespace drovantis::agent {

namespace {

using base::Json;

constexpr auto kWireReadLimit = std::chrono::seconds(2);
// Time on top of the two phases. The hub's node list and both echoes are paid from it.
constexpr auto kTestSlack = std::chrono::seconds(30);
// Far beyond any phase the client runs (it bounds one to 15 s), and small
// enough that twice it in nanoseconds cannot overflow.
constexpr int64_t kMaxLimitS = int64_t(1) << 30;
// The most one echo of echoRtt takes: its 2-second write limit and its
// one-second wait.
constexpr auto kEchoBudget = std::chrono::seconds(3);

// wholePart: the integer part of a JSON number, saturating at the 64-bit
// bounds; none for anything that is not a number.
std::optional<int64_t> wholePart(const Json& v) {
  // Unsigned values are handled first, so that one above the signed maximum saturates instead of
  // turning negative.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (!v.is_number_float()) return std::nullopt;
  double d = std::trunc(v.get<double>());
  if (std::isnan(d)) return 0;
  // As a double this literal rounds up to 2^63, so each value that passes both bounds fits the
  // cast below. NaN fails every comparison, which is why it is caught earlier.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return int64_t(d);
}

// None stands alike for a missing key, a value that is no number and params that are no object.
std::optional<int64_t> wholeParam(const Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  return wholePart(*it);
}

// echoRtt: one echo with a one-second wait; 0 when it is not answered.
double echoRtt(const std::string& iface, const std::string& addr) {
  auto r = ping::Run(iface, addr, 1, 1);
  // A run that fails outright also reads as 0, so trouble with the echo does not fail the speed
  // test.
  if (!r || r->Received < 1) return 0;
  return r->Avg;
}

// The interface's own back-end comes first. A missing or null entry falls back to another non-null
// one, and nullptr is left for when there is none.
dataplane::DatapathPtr backendFor(const BackendsByIface& backends, const std::string& iface) {
  if (auto it = backends.find(iface); it != backends.end() && it->second) return it->second;
  for (const auto& [_, dp] : backends) {
    if (dp) return dp;
  }
  return nullptr;
}

// The key of the first peer named via on iface: the one whose capacity
// the test measured.
std::string carrierKey(const std::vector<IfacePeers>& tunnels, const std::string& iface, const std::string& via) {
  for (const auto& t : tunnels) {
    if (t.Iface != iface) continue;
    for (const auto& peer : t.Peers) {
      if (peer.Name == via) return peer.PublicKey;
    }
  }
  // With an empty key wireCounters gives no counts and DoSpeedtest records no capacity, but the
  // test still runs.
  return "";
}

std::string pathOf(const PingPath& path) {
  // Tested before via, since a direct path can name its peer there too and would otherwise be
  // reported as "hub".
  if (path.direct) return "direct";
  if (!path.via.empty()) return "hub";
  return "";
}

speedtest::Options clientOptions(const std::string& addr, const SpeedtestOpts& o, speedtest::WireFunc wire) {
  speedtest::Options c;
  c.Addr = addr;
  c.Duration = std::chrono::seconds(std::clamp<int64_t>(o.Duration, -kMaxLimitS, kMaxLimitS));
  // Clamped before narrowing: a plain cast would turn 4294968596 (2^32 + 1300) into a plausible
  // 1300.
  c.Size = int(std::clamp<int64_t>(o.Size, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  c.Direction = o.Direction;
  // A negative rate asks for more than any: the client's highest.
  c.RateBps = o.Rate < 0 ? speedtest::MaxRateBps : uint64_t(o.Rate);
  c.Wire = std::move(wire);
  c.Port = 0;
  return c;
}

bool isLoopbackSrc(in_addr a) { return (ntohl(a.s_addr) >> 24) == 127; }

}  // namespace

SpeedtestOpts SpeedtestOptsFromParams(const Json& params) {
  SpeedtestOpts o;
  // The fraction is cut before the test: 7.9 gives 7, while 0.5 becomes 0 and leaves the default
  // of 5.
  if (auto d = wholeParam(params, "duration"); d && *d > 0) o.Duration = *d;
  if (auto s = wholeParam(params, "size"); s && *s > 0) o.Size = *s;
  if (params.is_object()) {
    if (auto it = params.find("direction"); it != params.end() && it->is_string() && !it->get<std::string>().empty()) {
      o.Direction = it->get<std::string>();
    }
    if (params.contains("rate")) o.Rate = wholeParam(params, "rate").value_or(0);
  }
  return o;
}

base::Result<std::string> resolveNodeAddr(const std::string& name, const std::vector<IfacePeers>& tunnels,
                                          const v1::ListNodesResponse* nodes) {
  std::string addr = pingTargetAddr(name, tunnels, nodes);
  if (addr.empty()) return base::Failf("speedtest: узел {} не найден", base::Quote(name));
  return addr;
}

speedtest::WireFunc wireCounters(const dataplane::DatapathPtr& dp, const std::string& pub) {
  return [dp, pub]() -> std::optional<speedtest::WireCounts> {
    if (!dp || pub.empty()) return std::nullopt;
    // The read has its own context, because the function outlives this call and takes none from
    // the test. cancel runs right after the read, ahead of the early returns.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kWireReadLimit);
    auto counters = dp->Counters(ctx);
    cancel();
    if (!counters) return std::nullopt;
    auto it = counters->find(pub);
    if (it == counters->end()) return std::nullopt;
    return speedtest::WireCounts{it->second.Rx, it->second.Tx};
  };
}

base::Duration SpeedtestLimit(const SpeedtestOpts& opts) {
  // A duration of 5 gives 2 × 5 + 30 = 40 seconds; zero or a negative one gives 30.
  const int64_t limitS = std::clamp<int64_t>(opts.Duration, 0, kMaxLimitS);
  return 2 * std::chrono::seconds(limitS) + kTestSlack;
}

base::Result<Json> DoSpeedtest(const base::ContextPtr& ctx, const std::string& name, const SpeedtestOpts& opts,
                               const std::vector<IfacePeers>& tunnels, const v1::ListNodesResponse* nodes,
                               const BackendsByIface& backends, const DirectAliveFunc& check) {
  auto addr = resolveNodeAddr(name, tunnels, nodes);
  if (!addr) return base::Fail(addr.error());
  const PingPath path = selectPingPath(tunnels, *addr, check);
  // Without a match selectPingPath still names the first tunnel's interface, so found has to be
  // checked as well.
  if (!path.found || path.iface.empty()) {
    return base::Failf("speedtest: нет маршрута к {} в применённом конфиге", *addr);
  }
  dataplane::DatapathPtr dp = backendFor(backends, path.iface);
  if (!dp) return base::Failf("speedtest: нет data-plane для {}", path.iface);
  const std::string key = carrierKey(tunnels, path.iface, path.via);

  // The echoes count against the limit too: the client's part ends early
  // enough to leave the second echo its time.
  auto limit = base::Clock::now() + SpeedtestLimit(opts);
  // An earlier deadline of the caller wins. For speedtestHook that is the usual case, as its clock
  // started before the node list was fetched.
  if (auto d = ctx->Deadline(); d && *d < limit) limit = *d;
  const double rttBefore = echoRtt(path.iface, *addr);
  // With a 40-second limit the client must end by second 37, which leaves 3 seconds for the second
  // echo.
  auto [testCtx, cancel] = base::Context::WithDeadline(ctx, limit - kEchoBudget);
  auto res = speedtest::Run(testCtx, clientOptions(*addr, opts, wireCounters(dp, key)));
  cancel();
  if (!res) return base::Fail(res.error());
  if (limit - base::Clock::now() >= kEchoBudget) res->RTTAfterMs = echoRtt(path.iface, *addr);

  res->Target = name;
  res->Iface = path.iface;
  res->Via = path.via;
  res->Path = pathOf(path);
  res->Kind = dp->Name();
  res->RTTBeforeMs = rttBefore;
  // A test held to a rate measures that rate, not what the path can carry.
  if (!key.empty() && res->CapacityBps > 0 && opts.Rate <= 0) rate::SetCapacity(path.iface, key, res->CapacityBps);
  return speedtest::ToMap(*res);
}

base::Result<Json> speedtestHook(const std::string& cluster, const std::string& name, const Json& params) {
  const SpeedtestOpts opts = SpeedtestOptsFromParams(params);
  // The limit runs from here, so the hub's node list counts against it.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), SpeedtestLimit(opts));
  // Cancels the context on each return below, the error ones included.
  struct CancelOnExit {
    base::CancelFunc fn;
    ~CancelOnExit() { fn(); }
  } cancelOnExit{cancel};
  SpokeProfilePtr p = profileFor(cluster);
  if (!p) return base::Failf("speedtest: кластер {} не подключён", base::Quote(cluster));
  auto spec = lastSpecOf(*p);
  if (!spec || spec->Peers.empty()) {
    return base::Failf("speedtest: нет применённого data-plane конфига (кластер {})", base::Quote(cluster));
  }
  // A failed lookup is no error: the name can still be resolved from the peers' /32 addresses.
  auto nodes = hubNodeList(*p);
  DirectAliveFunc check = directAliveCheck(p);
  BackendsByIface backends;
  // Without a back-end the map stays empty, and DoSpeedtest answers with its data-plane error.
  if (p->dp) backends[p->iface] = p->dp;
  std::vector<IfacePeers> tunnels{IfacePeers{p->iface, std::move(spec->Peers)}};
  return DoSpeedtest(ctx, name, opts, tunnels, nodes ? &*nodes : nullptr, backends, check);
}

bool speedtestArrivalAllowed(const speedtest::Arrival& a) {
  if (a.IfName == "lo") return isLoopbackSrc(a.Src);
  // Refused before the loop, where an empty name would match a profile whose interface name is
  // empty.
  if (a.IfName.empty()) return false;
  // Names are compared outside ProfilesMu: a back-end's name takes its
  // own lock.
  for (const auto& p : SpokeProfilesSnap()) {
    if (p->iface == a.IfName) return true;
    if (p->dp && p->dp->IfaceName() == a.IfName) return true;
  }
  return false;
}

void StartDefault(const base::ContextPtr& ctx) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // The detached task holds a share of the server, which keeps it alive after this function
    // returns.
    auto srv = std::make_shared<speedtest::Server>(speedtest::Port, speedtestArrivalAllowed);
    if (auto st = srv->Listen(); !st) {
      logx::Warnf("speedtest: ответчик не запущен: {}", st.error());
      return;
    }
    if (auto st = base::GoDetached("speedtest", [srv, ctx] { srv->Run(ctx); }); !st) {
      logx::Warnf("speedtest: ответчик не запущен: {}", st.error());
      return;
    }
    logx::Infof("speedtest: ответчик слушает udp/{}", speedtest::Port);
  });
}

}  // namespace drovantis::agent
