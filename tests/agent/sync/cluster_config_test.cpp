// Cluster values over the tuning in force, and the two-phase staging of
// one value.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "internal/agent/direct/monitor.h"
#include "internal/agent/direct/supervision.h"
#include "internal/agent/profile/profile.h"
#include "internal/agent/sync/cluster_config.h"
#include "tests/agent/direct/fake_datapath.h"

namespace drovantis::agent {
namespace {

// Follows cluster values from a fetch answer into the tuning a profile runs with.
// overlayClusterParams lays key and value pairs over a record and returns a new one.
// applyClusterConfig adopts an answer's current values into the profile and returns the key it has
// staged from the next values, or an empty string. The version, the staged key and the record in
// force stay in the profile between calls, so the order of answers within a test matters.
TEST(ClusterParams, OverlayOfEachKindOfKey) {
  supParams base;
  // A non-empty address lets the empty-value row below show that an empty text clears it.
  base.ep.ProbeAddr = "1.1.1.1";
  struct Case {
    const char* key;
    const char* value;
    std::function<bool(const supParams&)> check;
  };
  // Whole numbers must parse to the end: "12x" leaves 30 rather than giving 12, and a negative
  // fallback is refused while 0 is accepted. INT64_MAX is the largest interval taken; one more
  // overflows and leaves 500. Fractions may be written "1.5" or ".25", but the exponent form "2e1"
  // leaves the factor at 3. For the BFD switch, 2 also means on.
  const Case cases[] = {
      {"DROVANTIS_P2P_FALLBACK_S", "0", [](const supParams& s) { return s.p2pFallbackS == 0; }},
      {"DROVANTIS_P2P_FALLBACK_S", "-5", [](const supParams& s) { return s.p2pFallbackS == 30; }},
      {"DROVANTIS_P2P_FALLBACK_S", "abc", [](const supParams& s) { return s.p2pFallbackS == 30; }},
      {"DROVANTIS_P2P_FALLBACK_S", "12x", [](const supParams& s) { return s.p2pFallbackS == 30; }},
      {"DROVANTIS_P2P_RX_STALE_S", "9", [](const supParams& s) { return s.p2pRxStaleS == 9; }},
      {"DROVANTIS_P2P_PROBE_K", "0", [](const supParams& s) { return s.p2pProbeK == 0; }},
      {"DROVANTIS_BFD_INTERVAL_MS", "250", [](const supParams& s) { return s.bfdIntervalMS == 250; }},
      {"DROVANTIS_BFD_INTERVAL_MS", "9223372036854775807",
       [](const supParams& s) { return s.bfdIntervalMS == INT64_MAX; }},
      {"DROVANTIS_BFD_INTERVAL_MS", "9223372036854775808", [](const supParams& s) { return s.bfdIntervalMS == 500; }},
      {"DROVANTIS_EXIT_COOLDOWN_S", "9223372036854775807",
       [](const supParams& s) { return s.ep.CooldownS == INT64_MAX; }},
      {"DROVANTIS_BFD_ENABLED", "2", [](const supParams& s) { return s.bfdEnabled; }},
      {"DROVANTIS_BFD_ENABLED", "abc", [](const supParams& s) { return !s.bfdEnabled; }},
      {"DROVANTIS_EXIT_FACTOR", "1.5", [](const supParams& s) { return s.ep.Factor == 1.5; }},
      {"DROVANTIS_EXIT_FACTOR", "2e1", [](const supParams& s) { return s.ep.Factor == 3; }},
      {"DROVANTIS_EXIT_FLOOR_MS", ".25", [](const supParams& s) { return s.ep.FloorMs == 0.25; }},
      {"DROVANTIS_EXIT_COOLDOWN_S", "5", [](const supParams& s) { return s.ep.CooldownS == 5; }},
      {"DROVANTIS_EXIT_PROBE_ADDR", "", [](const supParams& s) { return s.ep.ProbeAddr.empty(); }},
      {"DROVANTIS_EXIT_PROBATION_S", "7", [](const supParams& s) { return s.ep.ProbationS == 7; }},
      {"DROVANTIS_UNRELATED", "1", [&](const supParams& s) { return s == base; }},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.check(overlayClusterParams(base, {{c.key, c.value}}))) << c.key << "=" << c.value;
  }
  supParams margin = base;
  margin.ep.SwitchMarginMs = 12;
  EXPECT_EQ(overlayClusterParams(margin, {{"DROVANTIS_EXIT_SWITCH_MARGIN_MS", "99"}}).ep.SwitchMarginMs, 12)
      << "the switch margin keeps the value given at load";
}

// A profile with a record in force, as loading leaves it.
SpokeProfilePtr Profile() {
  auto p = std::make_shared<SpokeProfile>();
  p->cluster = "c1";
  // Without this record applyClusterConfig would publish no tuning, and the value checks below
  // would see only defaults.
  p->curParams = std::make_shared<const supParams>(paramsFromLoad(*p));
  return p;
}

// values are the settings in force and next those waiting to be staged. Leaving next out stands
// for a commit with nothing to follow, or for a rollback.
v1::FetchResponse Answer(uint64_t version, std::map<std::string, std::string> values,
                         std::map<std::string, std::string> next = {}) {
  v1::FetchResponse r;
  r.set_cluster_config_version(version);
  for (const auto& [k, v] : values) (*r.mutable_cluster_config())[k] = v;
  for (const auto& [k, v] : next) (*r.mutable_cluster_config_next())[k] = v;
  return r;
}

TEST(ClusterConfig, ValuesAdoptedAndDroppedKeysKeepTheirValue) {
  auto p = Profile();
  EXPECT_EQ(applyClusterConfig(*p, Answer(3, {{"DROVANTIS_P2P_FALLBACK_S", "7"}})), "");
  EXPECT_EQ(p->ccVersion, 3u);
  EXPECT_EQ(params(*p).p2pFallbackS, 7);
  // Version 4 no longer mentions the fallback, yet the 7 from version 3 must survive the
  // recomputation.
  applyClusterConfig(*p, Answer(4, {{"DROVANTIS_BFD_LOSS", "9"}}));
  EXPECT_EQ(params(*p).p2pFallbackS, 7) << "a key that left keeps the value it gave";
  EXPECT_EQ(params(*p).bfdLoss, 9);

  // With curParams null, params() still answers, from defaults: a loss count of 3, not the 9 just
  // sent.
  auto noRecord = std::make_shared<SpokeProfile>();
  applyClusterConfig(*noRecord, Answer(1, {{"DROVANTIS_BFD_LOSS", "9"}}));
  EXPECT_EQ(noRecord->curParams, nullptr) << "nothing is published while no record is in force";
  EXPECT_EQ(params(*noRecord).bfdLoss, 3);
}

// The kernel back-end without direct peers runs no monitor tick: the
// cluster's BFD switch and interval reach the BFD sender only through the
// tuning's publication.
TEST(ClusterConfig, TheMonitorAndItsBFDSenderFollowTheTuning) {
  using namespace std::chrono_literals;
  auto p = Profile();
  auto dp = std::make_shared<monitor::testing::FakeDatapath>();
  p->dp = dp;
  auto mon = supMon(*p);
  // Seeding gives the sender a peer to probe; the count below looks for that name.
  mon->SeedHub("hub");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The thread holds its own copies of the monitor pointer and the context. Until the join the
  // checks must be EXPECT, not ASSERT: an early return would destroy a joinable std::thread, which
  // terminates the process.
  std::thread sender([m = mon, c = ctx] { m->RunBFD(c); });
  auto probes = [&] {
    auto all = dp->Probes();
    return std::count(all.begin(), all.end(), "hub");
  };

  applyClusterConfig(*p, Answer(1, {{"DROVANTIS_BFD_ENABLED", "1"},
                                    {"DROVANTIS_BFD_INTERVAL_MS", "100"},
                                    {"DROVANTIS_P2P_PROBE_S", "9"}}));
  const monitor::Params on = mon->GetParams();
  EXPECT_TRUE(on.BFDEnabled);
  EXPECT_EQ(on.BFDIntervalMS, 100);
  EXPECT_EQ(on.ProbeS, 9);
  // The monitor's whole record must equal the one derived from the profile's tuning, not just the
  // three fields sent.
  EXPECT_EQ(on, monitorParams(params(*p)));
  // Ten seconds is only an upper bound. At 100 ms per probe, three arrive in a fraction of a
  // second and end the wait.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (probes() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_GE(probes(), 3) << "the sender probes the hub";

  applyClusterConfig(*p, Answer(2, {{"DROVANTIS_BFD_ENABLED", "0"}}));
  EXPECT_FALSE(mon->GetParams().BFDEnabled);
  EXPECT_EQ(mon->GetParams().BFDIntervalMS, 100) << "a key that left keeps its value";
  std::this_thread::sleep_for(150ms);  // a probe already under way may still go out
  const auto stopped = probes();
  // Half a second spans five intervals of 100 ms, so a sender still running would raise the count.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(probes(), stopped) << "switched off, the sender stops";
  // The cancel has to come before the join, which otherwise waits for a sender that was never told
  // to end.
  cancel();
  sender.join();
}

TEST(ClusterConfig, TwoKeysAreStagedOneAfterTheOtherInSortedOrder) {
  auto p = Profile();
  // A protobuf map has no defined iteration order, so the sorting has to happen in
  // applyClusterConfig. The BFD key sorts before the P2P key and is staged first.
  std::map<std::string, std::string> next = {{"DROVANTIS_P2P_PROBE_S", "8"}, {"DROVANTIS_BFD_LOSS", "5"}};
  EXPECT_EQ(applyClusterConfig(*p, Answer(1, {}, next)), "DROVANTIS_BFD_LOSS");
  EXPECT_EQ(applyClusterConfig(*p, Answer(1, {}, next)), "DROVANTIS_BFD_LOSS")
      << "acknowledged again until the hub commits it";
  EXPECT_EQ(params(*p).bfdLoss, 3) << "a staged value is not in force";

  // Committed without a new version: the value is in force, the staged key
  // is gone, and the other key is staged in the same pass.
  EXPECT_EQ(applyClusterConfig(*p, Answer(1, {{"DROVANTIS_BFD_LOSS", "5"}}, {{"DROVANTIS_P2P_PROBE_S", "8"}})),
            "DROVANTIS_P2P_PROBE_S");
  EXPECT_EQ(params(*p).bfdLoss, 5) << "changed values recompute the tuning even under the same version";

  // Committed with a new version.
  EXPECT_EQ(applyClusterConfig(*p, Answer(2, {{"DROVANTIS_BFD_LOSS", "5"}, {"DROVANTIS_P2P_PROBE_S", "8"}})), "");
  EXPECT_TRUE(p->ccStagedKey.empty());
  EXPECT_EQ(params(*p).p2pProbeS, 8);
}

// A staged key can end without being committed. Dropping out of the next values leaves the old 4
// in force, while a version change clears the key first and may stage it afresh.
TEST(ClusterConfig, RollbackAndVersionChangeWhileStaged) {
  auto p = Profile();
  applyClusterConfig(*p, Answer(1, {{"DROVANTIS_BFD_LOSS", "4"}}));
  EXPECT_EQ(applyClusterConfig(*p, Answer(1, {{"DROVANTIS_BFD_LOSS", "4"}}, {{"DROVANTIS_BFD_LOSS", "6"}})),
            "DROVANTIS_BFD_LOSS");
  // Rolled back: the key leaves the next values, nothing else moves.
  EXPECT_EQ(applyClusterConfig(*p, Answer(1, {{"DROVANTIS_BFD_LOSS", "4"}})), "");
  EXPECT_TRUE(p->ccStagedKey.empty());
  EXPECT_EQ(params(*p).bfdLoss, 4);

  EXPECT_EQ(applyClusterConfig(*p, Answer(1, {{"DROVANTIS_BFD_LOSS", "4"}}, {{"DROVANTIS_BFD_LOSS", "6"}})),
            "DROVANTIS_BFD_LOSS");
  // A new version clears the staged key and stages again in the same pass.
  EXPECT_EQ(applyClusterConfig(*p, Answer(2, {{"DROVANTIS_BFD_LOSS", "4"}}, {{"DROVANTIS_BFD_LOSS", "6"}})),
            "DROVANTIS_BFD_LOSS");
  EXPECT_EQ(p->ccVersion, 2u);
}

TEST(ClusterConfig, AnAnswerWithoutValuesKeepsAdoptingUntilOneBringsThem) {
  auto p = Profile();
  // Version 5 comes without values, so ccApplied stays empty. The later answer with the same
  // version must still be adopted, so an equal version alone is no reason to skip it.
  applyClusterConfig(*p, Answer(5, {}));
  EXPECT_FALSE(p->ccApplied.has_value());
  applyClusterConfig(*p, Answer(5, {{"DROVANTIS_BFD_LOSS", "8"}}));
  EXPECT_EQ(params(*p).bfdLoss, 8);
}

}  // namespace
}  // namespace drovantis::agent
