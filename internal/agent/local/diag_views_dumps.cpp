// The dumps view (the tunnel as the back-end, its UAPI socket and the
// kernel module report it) and the probe view of the known hubs.
#include <chrono>

#include "internal/agent/local/diag_views.h"
#include "internal/dataplane/host/udpprobe.h"
#include "internal/dataplane/kernel/netlink/netlink.h"
#include "internal/endpoint/endpoint.h"
#include "internal/uapi/uapi.h"

namespace drovantis::agent {

namespace {

using base::Json;

// Limits the CurrentState call in DiagIfaceDumps; the UAPI and netlink reads are not handed this
// context.
constexpr auto kBackendLimit = std::chrono::seconds(5);
constexpr auto kProbeTimeout = std::chrono::seconds(3);
constexpr const char* kUapiDir = "/var/run/wireguard";
constexpr const char* kNetlinkFamily = "amneziawg";

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An empty list is written as null, not [], so a peer without allowed IPs shows null while the
// peers array around it stays an array.
Json textsOrNull(const std::vector<std::string>& v) { return v.empty() ? Json(nullptr) : Json(v); }

// The result is an object keyed by peer public key; with no samples it is {} and not null.
Json ratesMap(const rate::Samples& samples) {
  Json out = Json::object();
  for (const auto& [pub, s] : samples) {
    out[pub] = Json{{"rx_bps", s.RxBps},          {"tx_bps", s.TxBps},           {"rx_peak_bps", s.RxPeakBps},
                    {"tx_peak_bps", s.TxPeakBps}, {"capacity_bps", s.CapacityBps}, {"util_pct", s.UtilPct},
                    {"updated", s.Updated}};
  }
  return out;
}

Json currentStateMap(const dataplane::State& st) {
  Json peers = Json::array();
  for (const auto& p : st.Peers) {
    peers.push_back(Json{{"pub", p.PublicKey},
                         {"endpoint", p.Endpoint},
                         {"last_handshake", p.LastHandshake},
                         {"rx", p.Rx},
                         {"tx", p.Tx}});
  }
  return Json{{"ifname", st.Name}, {"peers", std::move(peers)}};
}

}  // namespace

// Decides whether DiagIfaceDumps asks netlink at all. The comparison is exact and case-sensitive,
// so a back-end reporting a new name gets a null netlink part until it is added here.
bool isKernelBackend(const std::string& name) {
  return name == "kernel" || name == "amneziawg" || name == "amneziadv";
}

Json uapiDumpAt(const std::string& iface, const std::string& dir) {
  auto st = uapi::Client(iface, dir).Get();
  // A socket that cannot be read costs the dump this part alone: DiagIfaceDumps stores the null
  // and goes on.
  if (!st) return nullptr;
  Json peers = Json::array();
  // The handshake time goes out as the raw tick count of its time type, unconverted, so a change
  // of that type's resolution would change the unit the client sees.
  for (const auto& p : st->Peers) {
    // The pre-shared key stays out of the dump.
    peers.push_back(Json{{"public_key", p.PublicKey},
                         {"endpoint", p.Endpoint},
                         {"allowed_ips", textsOrNull(p.AllowedIPs)},
                         {"last_handshake", static_cast<int64_t>(p.LastHandshake.time_since_epoch().count())},
                         {"rx_bytes", p.RxBytes},
                         {"tx_bytes", p.TxBytes},
                         {"keepalive", p.Keepalive}});
  }
  return Json{{"public_key", st->PublicKey},
              {"listen_port", st->ListenPort},
              {"fwmark", st->Fwmark},
              {"protocol", st->Protocol},
              {"peers", std::move(peers)}};
}

Json uapiDump(const std::string& iface) { return uapiDumpAt(iface, kUapiDir); }

Json netlinkDump(dataplane::Datapath& dp) {
  auto cl = netlink::OpenWith(kNetlinkFamily);
  if (!cl) return nullptr;
  // The session is closed before the answer is checked, so the failing and the successful path
  // both release it.
  auto dev = (*cl)->Get(dp.IfaceName());
  (void)(*cl)->Close();
  if (!dev) return nullptr;
  Json peers = Json::array();
  for (const auto& p : dev->Peers) {
    peers.push_back(Json{{"pub", p.PublicKey},
                         {"endpoint", p.Endpoint},
                         {"allowed_ips", textsOrNull(p.AllowedIPs)},
                         {"keepalive", p.Keepalive},
                         {"last_handshake", p.LastHandshake},
                         {"rx", p.Rx},
                         {"tx", p.Tx}});
  }
  // The device's private key and the peers' pre-shared keys stay out.
  return Json{{"ifname", dev->Ifname},
              {"public_key", dev->PublicKey},
              {"listen_port", dev->ListenPort},
              {"fwmark", dev->Fwmark},
              {"peers", std::move(peers)}};
}

base::Result<Json> DiagIfaceDumps(const std::string& iface, dataplane::Datapath* dp) {
  if (!dp) return base::Failf("нет data-plane");
  // The five seconds start here, before the other parts are gathered, so whatever the UAPI, rates
  // and netlink reads take is lost to CurrentState.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kBackendLimit);
  Json out{{"backend", dp->Name()},
           {"ts", nowUnix()},
           {"uapi", uapiDump(iface)},
           {"rates", ratesMap(rate::Snapshot(iface))},
           {"netlink", isKernelBackend(dp->Name()) ? netlinkDump(*dp) : Json(nullptr)}};
  auto st = dp->CurrentState(ctx);
  // The context is released before the result is looked at, so the error return needs no cancel of
  // its own.
  cancel();
  // Unlike a null uapi or netlink part, a failure here discards what was already gathered and the
  // caller gets the error alone.
  if (!st) return base::Fail(base::Error::Wrap("current_state: ", st.error()));
  out["current_state"] = currentStateMap(*st);
  return out;
}

Json diagProbe(const std::vector<KnownHub>& hubs) {
  Json out = Json::array();
  for (const auto& h : hubs) {
    auto [host, port] = endpoint::SplitHostPort(h.DataplaneEp);
    // A hub skipped here has no entry in the list, which differs from a hub that was probed and
    // failed: that one is listed with reachable false and an error text.
    if (h.DataplaneEp.empty() || host.empty() || port <= 0) continue;
    auto t0 = std::chrono::steady_clock::now();
    dataplane::ProbeResult r = dataplane::ProbeUDP(host, port, kProbeTimeout);
    // This times the whole ProbeUDP call, reachable or not, so a hub that stays silent until the
    // timeout shows about 3000 and not 0. Fractions are cut: 0.6 ms becomes 0. The steady clock
    // keeps a change of system time out of the figure.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    out.push_back(Json{{"name", h.Name},
                       {"addr", host},
                       {"port", port},
                       {"reachable", r.Reachable},
                       {"rtt_ms", static_cast<int64_t>(ms)},
                       {"error", r.Reachable ? std::string() : r.Err}});
  }
  return Json{{"hubs", std::move(out)}, {"ts", nowUnix()}};
}

}  // namespace drovantis::agent
