/*
 * Turns cumulative byte counters into smoothed bit rates and peaks per peer, and publishes the
 * smoothed ones as gauges. Each observation is compared with the counters and time stored by the
 * one before, then replaces them. State is keyed by interface and peer in an ordered map, so one
 * interface's peers form a contiguous run that can be swept or copied on its own. One mutex covers
 * it all, and the free functions act on a single process-wide tracker.
 */
#include <cmath>
#include <limits>
#include <set>

#include "internal/rate/rate.h"

namespace drovantis::rate {
namespace {

constexpr double kTimeConstantS = 5;

// Diff treats a counter that went down as a reset: no traffic counted.
uint64_t Diff(uint64_t now, uint64_t prev) { return now >= prev ? now - prev : 0; }

// The negated test also sends NaN to 0. The large literal rounds to 2^64 as a double, and
// converting a value that big to uint64_t is undefined, so it is capped first.
uint64_t GaugeValue(double bps) {
  if (!(bps > 0)) return 0;
  if (bps >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(bps);
}

// Not capped at 100; without a capacity it is 0, which avoids the division.
double Util(double tx, double capacity) { return capacity > 0 ? 100 * tx / capacity : 0; }

}  // namespace

// nlohmann::json finds this by argument-dependent lookup, so it has to stay in Sample's namespace.
void to_json(nlohmann::json& j, const Sample& s) {
  j = nlohmann::json{{"rx_bps", s.RxBps},           {"tx_bps", s.TxBps},       {"rx_peak_bps", s.RxPeakBps},
                     {"tx_peak_bps", s.TxPeakBps}, {"capacity_bps", s.CapacityBps}, {"util_pct", s.UtilPct},
                     {"updated", s.Updated}};
}

// Called with mu_ held.
void Tracker::SetGauges(const std::string& iface, const std::string& pub, double rx, double tx) {
  const metricsx::Labels labels = {"iface", iface, "peer", pub};
  reg_.Entry("drovantis_peer_rx_bps", metricsx::Kind::kGauge, labels)->store(GaugeValue(rx));
  reg_.Entry("drovantis_peer_tx_bps", metricsx::Kind::kGauge, labels)->store(GaugeValue(tx));
}

void Tracker::ObserveAt(const std::string& iface, const dataplane::CountersByPeer& counters, MonoTime mono,
                        int64_t unix_s) {
  std::lock_guard lock(mu_);
  std::set<std::string> seen;
  for (const auto& [pub, c] : counters) {
    seen.insert(pub);
    State& st = peers_[{iface, pub}];
    Sample& s = st.sample;
    // A first observation, or one not later than the last, yields no rate and just sets the
    // baseline; dt is therefore above zero in the divisions.
    if (st.prevAt && mono > *st.prevAt) {
      double dt = std::chrono::duration<double>(mono - *st.prevAt).count();
      // The weight grows with the gap, so uneven intervals smooth alike. With dt of 1 s alpha is
      // about 0.181: 125000 new bytes make 1000000 bit/s, and a rate at 0 rises to about 181000.
      double alpha = 1 - std::exp(-dt / kTimeConstantS);
      double rx = static_cast<double>(Diff(c.Rx, st.prevRx)) * 8 / dt;
      double tx = static_cast<double>(Diff(c.Tx, st.prevTx)) * 8 / dt;
      s.RxBps += (rx - s.RxBps) * alpha;
      s.TxBps += (tx - s.TxBps) * alpha;
      // Peaks follow the raw rates, not the smoothed ones.
      if (rx > s.RxPeakBps) s.RxPeakBps = rx;
      if (tx > s.TxPeakBps) s.TxPeakBps = tx;
    }
    st.prevRx = c.Rx;
    st.prevTx = c.Tx;
    st.prevAt = mono;
    s.Updated = unix_s;
    s.UtilPct = Util(s.TxBps, s.CapacityBps);
    SetGauges(iface, pub, s.RxBps, s.TxBps);
  }
  // The pair with an empty peer key sorts before the interface's other entries, so this finds the
  // start of its run.
  auto it = peers_.lower_bound({iface, std::string()});
  while (it != peers_.end() && it->first.first == iface) {
    if (seen.contains(it->first.second)) {
      ++it;
      continue;
    }
    SetGauges(iface, it->first.second, 0, 0);
    // erase returns the next entry; the erased iterator must not be advanced.
    it = peers_.erase(it);
  }
}

void Tracker::SetCapacity(const std::string& iface, const std::string& pub, double bps) {
  std::lock_guard lock(mu_);
  // May create the entry before any observation. The next ObserveAt drops it again if the peer is
  // not among the counters.
  Sample& s = peers_[{iface, pub}].sample;
  s.CapacityBps = bps;
  s.UtilPct = Util(s.TxBps, bps);
}

Samples Tracker::Snapshot(const std::string& iface) const {
  std::lock_guard lock(mu_);
  Samples out;
  for (auto it = peers_.lower_bound({iface, std::string()}); it != peers_.end() && it->first.first == iface; ++it) {
    out.emplace(it->first.second, it->second.sample);
  }
  return out;
}

Tracker& Default() {
  // Never destroyed, so the tracker stays usable while other static objects are torn down at exit.
  static Tracker* t = new Tracker;
  return *t;
}

void Observe(const std::string& iface, const dataplane::CountersByPeer& counters) {
  Default().ObserveAt(iface, counters, std::chrono::steady_clock::now(),
                      std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count());
}

void SetCapacity(const std::string& iface, const std::string& pub, double bps) {
  Default().SetCapacity(iface, pub, bps);
}

Samples Snapshot(const std::string& iface) { return Default().Snapshot(iface); }

}  // namespace drovantis::rate
