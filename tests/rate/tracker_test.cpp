/*
 * Feeds a Tracker peer byte counters on a clock the tests set, and checks the rates it derives
 * from them. Observations go in through ObserveAt; results come back through Snapshot and, for the
 * smoothed rates, also through the gauges of the registry handed to the Tracker. Order matters: a
 * rate needs an earlier observation of the same peer on the same interface, so the tests store a
 * reference at one instant and then move on. SetCapacity stands outside that sequence and may come
 * before the peer is first seen.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/rate/rate.h"

namespace drovantis::rate {
namespace {

using dataplane::CountersByPeer;

constexpr int64_t kUnix0 = 1'800'000'000;
const MonoTime kT0 = MonoTime() + std::chrono::hours(1);

// Goes through double seconds so that a row can use a fractional time such as 4.5.
MonoTime At(double s) { return kT0 + std::chrono::duration_cast<MonoTime::duration>(std::chrono::duration<double>(s)); }

uint64_t Gauge(metricsx::Registry& reg, const std::string& name, const std::string& iface, const std::string& peer) {
  return reg.Entry(name, metricsx::Kind::kGauge, {"iface", iface, "peer", peer})->load();
}

// Figures worked out by hand: alpha = 1 - e^(-dt/5), instantaneous rate =
// byte delta * 8 / dt, smoothed += (instant - smoothed) * alpha.
TEST(Tracker, SmoothingAgainstHandComputedTable) {
  struct Row {
    double t;
    uint64_t rx, tx;
    double rx_bps, tx_bps, rx_peak, tx_peak;
  };
  // At dt = 1 alpha is 1 - e^-0.2 = 0.18127, so row 1 gives 1,250,000 * 8 = 10 Mbit/s and 0 + 10e6
  // * 0.18127 = 1,812,692. At dt = 2 alpha is 0.32968, and the idle rx falls to 3,296,799 *
  // 0.67032 = 2,209,910. The peaks hold the highest instantaneous rate, not the smoothed one.
  const std::vector<Row> rows = {
      {0, 0, 0, 0, 0, 0, 0},                                          // first sight: counters only
      {1, 1'250'000, 0, 1'812'692.4692, 0, 10e6, 0},                  // 10 Mbit/s for 1 s
      {2, 2'500'000, 625'000, 3'296'799.5396, 906'346.2346, 10e6, 5e6},
      {4, 2'500'000, 1'250'000, 2'209'910.8192, 1'431'741.9346, 10e6, 5e6},  // dt = 2, rx idle
      {4, 9'999'999, 9'999'999, 2'209'910.8192, 1'431'741.9346, 10e6, 5e6},  // same instant: no rate
      {4.5, 1'000, 1'250'000, 1'999'609.9997, 1'295'493.6754, 10e6, 5e6},    // counters went down: 0
      {5.5, 126'000, 1'250'000, 1'818'411.4479, 1'060'660.5125, 10e6, 5e6},  // from the new reference
  };
  metricsx::Registry reg;
  Tracker tr(reg);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    // The cast drops the fraction, so the row at 4.5 carries the same Unix second as the two rows
    // at 4.
    int64_t unix_s = kUnix0 + static_cast<int64_t>(r.t);
    tr.ObserveAt("drovantis0", CountersByPeer{{"P=", {r.rx, r.tx}}}, At(r.t), unix_s);
    Samples snap = tr.Snapshot("drovantis0");
    ASSERT_EQ(snap.size(), 1u);
    const Sample& s = snap.at("P=");
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_NEAR(s.RxBps, r.rx_bps, 0.01);
    EXPECT_NEAR(s.TxBps, r.tx_bps, 0.01);
    EXPECT_DOUBLE_EQ(s.RxPeakBps, r.rx_peak);
    EXPECT_DOUBLE_EQ(s.TxPeakBps, r.tx_peak);
    EXPECT_EQ(s.Updated, unix_s);
    // Gauges hold whole numbers, cut and not rounded: 1,999,609.9997 must read 1,999,609.
    EXPECT_EQ(Gauge(reg, "drovantis_peer_rx_bps", "drovantis0", "P="), static_cast<uint64_t>(r.rx_bps));
    EXPECT_EQ(Gauge(reg, "drovantis_peer_tx_bps", "drovantis0", "P="), static_cast<uint64_t>(r.tx_bps));
  }
}

TEST(Tracker, PeerMissingFromAnObservationIsForgotten) {
  metricsx::Registry reg;
  Tracker tr(reg);
  tr.ObserveAt("drovantis0", {{"A=", {0, 0}}, {"B=", {0, 0}}}, At(0), kUnix0);
  tr.ObserveAt("drovantis2", {{"B=", {0, 0}}}, At(0), kUnix0);
  tr.ObserveAt("drovantis0", {{"A=", {125'000, 0}}, {"B=", {125'000, 125'000}}}, At(1), kUnix0 + 1);
  tr.ObserveAt("drovantis2", {{"B=", {125'000, 0}}}, At(1), kUnix0 + 1);
  tr.SetCapacity("drovantis0", "B=", 1e6);
  // Nonzero values must be there first, or the zeros expected after the next observation would
  // prove nothing.
  ASSERT_GT(tr.Snapshot("drovantis0").at("B=").RxPeakBps, 0);
  ASSERT_GT(Gauge(reg, "drovantis_peer_tx_bps", "drovantis0", "B="), 0u);

  // An observation is the full peer list of its interface, so leaving B= out is what drops it.
  tr.ObserveAt("drovantis0", {{"A=", {250'000, 0}}}, At(2), kUnix0 + 2);
  Samples snap = tr.Snapshot("drovantis0");
  EXPECT_EQ(snap.size(), 1u);
  EXPECT_TRUE(snap.contains("A="));
  EXPECT_EQ(Gauge(reg, "drovantis_peer_rx_bps", "drovantis0", "B="), 0u);
  EXPECT_EQ(Gauge(reg, "drovantis_peer_tx_bps", "drovantis0", "B="), 0u);
  // The gauges stay registered at 0.
  EXPECT_NE(reg.RenderText().find("drovantis_peer_rx_bps{iface=\"drovantis0\",peer=\"B=\"} 0\n"), std::string::npos);
  // The same key on another interface is untouched.
  EXPECT_GT(tr.Snapshot("drovantis2").at("B=").RxBps, 0);

  // Back again: a fresh start, no rate at its first observation.
  tr.ObserveAt("drovantis0", {{"A=", {250'000, 0}}, {"B=", {9'000'000, 9'000'000}}}, At(3), kUnix0 + 3);
  // Comparing the whole sample shows that the old peak and the 1e6 capacity went with the peer
  // too.
  EXPECT_EQ(tr.Snapshot("drovantis0").at("B="), (Sample{.Updated = kUnix0 + 3}));
}

TEST(Tracker, CapacityAndUtilisation) {
  metricsx::Registry reg;
  Tracker tr(reg);
  // Recorded before the peer was ever observed: the first observation has
  // no previous sample, so it makes no rate and no peak.
  tr.SetCapacity("drovantis0", "P=", 4e6);
  tr.ObserveAt("drovantis0", {{"P=", {50'000'000, 50'000'000}}}, At(10), kUnix0);
  Sample first = tr.Snapshot("drovantis0").at("P=");
  EXPECT_EQ(first, (Sample{.CapacityBps = 4e6, .Updated = kUnix0}));

  tr.ObserveAt("drovantis0", {{"P=", {50'000'000, 50'250'000}}}, At(11), kUnix0 + 1);  // 2 Mbit/s sent
  Sample s = tr.Snapshot("drovantis0").at("P=");
  EXPECT_NEAR(s.TxBps, 362'538.4938, 0.01);
  // Utilisation follows the smoothed rate: 362,538 of 4e6 is about 9.06 %, where the instantaneous
  // 2 Mbit/s would make 50 %.
  EXPECT_NEAR(s.UtilPct, 100 * 362'538.4938 / 4e6, 1e-6);

  struct Cap {
    double bps;
    double want_util;
  };
  // SetCapacity recomputes utilisation at once, without a new observation: 8e6 gives about 4.53 %.
  // Zero and negative capacities are stored as given, but utilisation is then 0.
  for (const Cap& c : {Cap{8e6, 100 * s.TxBps / 8e6}, Cap{0, 0}, Cap{-5, 0}}) {
    tr.SetCapacity("drovantis0", "P=", c.bps);
    Sample got = tr.Snapshot("drovantis0").at("P=");
    EXPECT_DOUBLE_EQ(got.CapacityBps, c.bps);
    EXPECT_DOUBLE_EQ(got.UtilPct, c.want_util) << c.bps;
  }
  // A capacity for a peer that never shows up goes at the interface's next observation.
  tr.SetCapacity("drovantis0", "Q=", 1e6);
  EXPECT_TRUE(tr.Snapshot("drovantis0").contains("Q="));
  tr.ObserveAt("drovantis0", {{"P=", {0, 0}}}, At(12), kUnix0 + 2);
  EXPECT_FALSE(tr.Snapshot("drovantis0").contains("Q="));
}

TEST(Tracker, SnapshotOfUnknownInterfaceIsEmptyAndACopy) {
  Tracker tr;
  EXPECT_TRUE(tr.Snapshot("drovantis9").empty());
  tr.ObserveAt("drovantis0", {{"P=", {1, 1}}}, At(0), kUnix0);
  Samples snap = tr.Snapshot("drovantis0");
  snap["P="].RxBps = 99;
  EXPECT_EQ(tr.Snapshot("drovantis0").at("P=").RxBps, 0);
}

TEST(Sample, JSONKeys) {
  // Seven different values reveal a swapped field. The keys come out sorted because nlohmann::json
  // keeps objects in an ordered map.
  nlohmann::json j = Sample{1.5, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(j.dump(),
            R"({"capacity_bps":5.0,"rx_bps":1.5,"rx_peak_bps":3.0,"tx_bps":2.0,"tx_peak_bps":4.0,"updated":7,"util_pct":6.0})");
}

}  // namespace
}  // namespace drovantis::rate
