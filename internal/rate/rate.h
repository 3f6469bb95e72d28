// Per-peer bit rates: cumulative byte counters, fed once a second per
// tunnel interface, smoothed with a 5-second time constant, with peaks,
// capacity and utilisation, and the gauges drovantis_peer_rx_bps and
// drovantis_peer_tx_bps.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/dataplane/datapath.h"
#include "internal/metricsx/metricsx.h"

namespace drovantis::rate {

struct Sample {
  double RxBps = 0;        // smoothed receive rate, bit/s
  double TxBps = 0;        // smoothed send rate, bit/s
  double RxPeakBps = 0;    // highest instantaneous receive rate
  double TxPeakBps = 0;    // highest instantaneous send rate
  double CapacityBps = 0;  // last measured capacity, 0 when none
  double UtilPct = 0;      // send utilisation of the capacity, percent
  int64_t Updated = 0;     // Unix seconds of the last observation

  bool operator==(const Sample&) const = default;
};
void to_json(nlohmann::json& j, const Sample& s);

using MonoTime = std::chrono::steady_clock::time_point;
// Samples keyed by peer public key.
using Samples = std::map<std::string, Sample>;

// Tracker: rates come from the monotonic time of each observation, so a
// wall-clock step never makes a rate; Updated is wall-clock Unix seconds.
// Its mutex is taken before the registry's.
class Tracker {
 public:
  explicit Tracker(metricsx::Registry& reg = metricsx::Default()) : reg_(reg) {}

  // ObserveAt feeds one interface's counters as of (mono, unix_s); peers of
  // the interface missing from counters are forgotten and their gauges
  // set to 0.
  void ObserveAt(const std::string& iface, const dataplane::CountersByPeer& counters, MonoTime mono,
                 int64_t unix_s);
  void SetCapacity(const std::string& iface, const std::string& pub, double bps);
  Samples Snapshot(const std::string& iface) const;

 private:
  struct State {
    uint64_t prevRx = 0;
    uint64_t prevTx = 0;
    std::optional<MonoTime> prevAt;  // none until the first observation
    Sample sample;
  };
  using Key = std::pair<std::string, std::string>;  // iface, peer key

  void SetGauges(const std::string& iface, const std::string& pub, double rx, double tx);

  metricsx::Registry& reg_;
  mutable std::mutex mu_;
  std::map<Key, State> peers_;
};

// The process-wide tracker, and its operations at the current time.
Tracker& Default();
void Observe(const std::string& iface, const dataplane::CountersByPeer& counters);
void SetCapacity(const std::string& iface, const std::string& pub, double bps);
Samples Snapshot(const std::string& iface);

}  // namespace drovantis::rate
