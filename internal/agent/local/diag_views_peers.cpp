// The per-peer views: counters and supervision.
#include "internal/agent/local/diag_views.h"

namespace drovantis::agent {

namespace {

using base::Json;

Json textsOrNull(const std::vector<std::string>& v) { return v.empty() ? Json(nullptr) : Json(v); }

// Used for direct peers and hubs alike, so both carry the same BFD keys; the monitor's values are
// copied without conversion.
void putMonitorBFD(Json& e, const monitor::State& m) {
  e["bfd_rtt_ns"] = m.BFDRttNs;
  e["bfd_last_ok"] = m.BFDLastOK;
  e["bfd_loss"] = m.BFDLoss;
  e["bfd_active"] = m.BFDActive;
  e["source"] = m.Source;
}

// The supervision record gives the path state and the monitor's snapshot, matched by public key,
// gives the probe state. prev_rx and prev_tx are written as constant zeros, not measured values.
Json directElement(const directSupPeer& d, const std::map<std::string, monitor::State>& mon) {
  Json e{{"pub", d.pub},
         {"wg_addr", d.wgAddr},
         {"candidates", textsOrNull(d.cands)},
         {"idx", d.idx},
         {"direct", d.direct},
         {"retry_at", d.retryAt},
         {"prev_rx", uint64_t{0}},
         {"prev_tx", uint64_t{0}},
         {"probing", d.probing},
         {"probe_until", d.probeUntil}};
  // The bfd_* keys and source exist only for a peer the monitor knows; otherwise the probe keys
  // are zero and the BFD keys are absent.
  if (auto it = mon.find(d.pub); it != mon.end()) {
    e["probe_fails"] = it->second.ProbeFails;
    e["last_probe_ok"] = it->second.LastProbeOK;
    e["probe_dead_until"] = it->second.ProbeDeadUntil;
    putMonitorBFD(e, it->second);
  } else {
    // The supervision record keeps no probe state of its own.
    e["probe_fails"] = 0;
    e["last_probe_ok"] = 0;
    e["probe_dead_until"] = 0;
  }
  return e;
}

// Stale once no good reply came within interval x loss.
bool bfdActive(const dataplane::BFDPeerStats& s, const SupervisionInputs& in) {
  // Values below 1 fall back to 1000 ms and 3 losses. With both unset the window is 1000 * 3 *
  // 1,000,000 = 3,000,000,000 ns: a reply exactly 3 s old still counts as active, one nanosecond
  // more does not.
  const int64_t interval = in.bfdIntervalMS < 1 ? 1000 : in.bfdIntervalMS;
  const int64_t loss = in.bfdLoss < 1 ? 3 : in.bfdLoss;
  return s.LastOKTs > 0 && in.nowNs - s.LastOKTs <= interval * loss * 1'000'000;
}

Json hubElement(const std::string& pub, const std::string& name, const SupervisionInputs& in) {
  Json e{{"pub", pub}, {"name", name}, {"hub", true}, {"direct", false}};
  // The monitor wins only if it has had a good reply from this hub; an entry without one falls
  // through to the back-end's statistics.
  if (auto it = in.monitor.find(pub); it != in.monitor.end() && it->second.BFDLastOK > 0) {
    putMonitorBFD(e, it->second);
    return e;
  }
  if (!in.bfd) return e;
  auto it = in.bfd->find(pub);
  if (it == in.bfd->end()) return e;
  const auto& s = it->second;
  const bool active = bfdActive(s, in);
  e["bfd_rtt_ns"] = s.RTTNs;
  // The back-end's nanoseconds are cut to whole seconds here: 1,999,999,999 becomes 1.
  e["bfd_last_ok"] = s.LastOKTs / 1'000'000'000;
  e["bfd_loss"] = s.Loss;
  e["bfd_active"] = active;
  // A stale hub keeps its last round trip and loss figures but gets no source key.
  if (active) e["source"] = "bfd";
  return e;
}

}  // namespace

Json countersView(const std::string& cluster, const std::string& iface, const dataplane::State& st,
                  const rate::Samples& rates) {
  Json peers = Json::array();
  for (const auto& ps : st.Peers) {
    Json e{{"pub", ps.PublicKey},
           {"endpoint", ps.Endpoint},
           {"allowed_ips", textsOrNull(ps.AllowedIPs)},
           {"last_handshake", ps.LastHandshake},
           {"rx", ps.Rx},
           {"tx", ps.Tx}};
    // A peer without a sample has no rate keys at all, so the reader can tell "not measured" from
    // a rate of zero.
    if (auto it = rates.find(ps.PublicKey); it != rates.end()) {
      e["rx_bps"] = it->second.RxBps;
      e["tx_bps"] = it->second.TxBps;
      e["capacity_bps"] = it->second.CapacityBps;
      e["util_pct"] = it->second.UtilPct;
    }
    peers.push_back(std::move(e));
  }
  return Json{{"cluster", cluster}, {"iface", iface}, {"peers", std::move(peers)}};
}

Json supervisionView(const std::string& cluster, const SupervisionInputs& in) {
  Json peers = Json::array();
  for (const auto& d : in.direct) peers.push_back(directElement(d, in.monitor));
  // Hubs follow the direct peers in the unspecified order of an unordered map, so readers should
  // match on pub, not on position.
  for (const auto& [pub, name] : in.hubs) peers.push_back(hubElement(pub, name, in));
  return Json{{"cluster", cluster}, {"peers", std::move(peers)}};
}

}  // namespace drovantis::agent
