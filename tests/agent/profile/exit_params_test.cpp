/*
 * Checks how the exit parameters are read from the environment, a config map and built-in
 * defaults, in that order of precedence. The fixture empties the environment before each test,
 * since a variable left set would override the map under test, and puts it back afterwards.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/profile/exit_params.h"

namespace drovantis::agent {
namespace {

// The order matters: EveryKeyReachesItsField derives each value from the key's index and compares
// by field position.
const std::vector<std::string> kExitKeys = {
    "DROVANTIS_EXIT_WINDOW",          "DROVANTIS_EXIT_FACTOR",          "DROVANTIS_EXIT_FLOOR_MS",
    "DROVANTIS_EXIT_K",               "DROVANTIS_EXIT_COOLDOWN_S",      "DROVANTIS_EXIT_GRACE_S",
    "DROVANTIS_EXIT_GRACE_FAST_S",    "DROVANTIS_EXIT_LIVE_K",          "DROVANTIS_EXIT_PROBE_ADDR",
    "DROVANTIS_EXIT_PROBE_INTERVAL_S", "DROVANTIS_EXIT_PROBE_K",        "DROVANTIS_EXIT_PROBATION_S",
    "DROVANTIS_EXIT_SWITCH_MARGIN_MS",
};

class ExitEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& k : kExitKeys) {
      if (const char* v = std::getenv(k.c_str())) saved_.emplace_back(k, v);
      unsetenv(k.c_str());
    }
  }
  void TearDown() override {
    // Clears first, so a variable the test set but the caller never had does not outlive it.
    for (const auto& k : kExitKeys) unsetenv(k.c_str());
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(ExitEnv, DefaultsAreTheAgentsOwn) {
  ExitParams p = LoadExitParams({});
  ExitParams want;
  want.ProbeAddr = config::ClusterDefault("DROVANTIS_EXIT_PROBE_ADDR");
  // Two empty addresses would compare equal below and hide a missing default.
  EXPECT_FALSE(want.ProbeAddr.empty());
  EXPECT_EQ(p, want);
  EXPECT_EQ(p.Factor, 3);
  EXPECT_EQ(p.FloorMs, 50);
  EXPECT_EQ(p.K, 5);
}

TEST_F(ExitEnv, EveryKeyReachesItsField) {
  config::Map m;
  // Distinct values expose swapped fields: index 3 gives K 103. Index 8 is the address,
  // overwritten next, so 108 is absent below.
  for (size_t n = 0; n < kExitKeys.size(); ++n) m[kExitKeys[n]] = std::to_string(100 + n);
  m["DROVANTIS_EXIT_PROBE_ADDR"] = "9.9.9.9:853";
  ExitParams p = LoadExitParams(m);
  EXPECT_EQ(p, (ExitParams{100, 101, 102, 103, 104, 105, 106, 107, "9.9.9.9:853", 109, 110, 111, 112}));

  // The environment comes first.
  setenv("DROVANTIS_EXIT_K", "9", 1);
  setenv("DROVANTIS_EXIT_FACTOR", "2.5", 1);
  setenv("DROVANTIS_EXIT_PROBE_ADDR", "1.0.0.1", 1);
  p = LoadExitParams(m);
  EXPECT_EQ(p.K, 9);
  EXPECT_EQ(p.Factor, 2.5);
  EXPECT_EQ(p.ProbeAddr, "1.0.0.1");
}

TEST_F(ExitEnv, LenientReaders) {
  struct IntCase {
    std::string raw;
    int64_t want;  // DROVANTIS_EXIT_WINDOW, default 10
  };
  // Digits count up to the first other character; no digits, overflow or a result below 1 gives
  // the default.
  const std::vector<IntCase> ints = {
      {"12", 12}, {"  7", 7},   {"7x", 7},  {"+4", 4},  {"-3", 10}, {"0", 10},
      {"abc", 10}, {"x7", 10}, {"", 10},   {"99999999999999999999", 10},
  };
  for (const auto& c : ints) {
    EXPECT_EQ(LoadExitParams({{"DROVANTIS_EXIT_WINDOW", c.raw}}).Window, c.want) << '"' << c.raw << '"';
  }

  struct FloatCase {
    std::string raw;
    double want;  // DROVANTIS_EXIT_SWITCH_MARGIN_MS, default 40
  };
  // Stricter than the integers: a sign, leading space or exponent gives the default. Reading stops
  // after six decimals, cutting without rounding, so "1.123456x" passes while "1.12a" does not.
  const std::vector<FloatCase> floats = {
      {"1.5", 1.5},   {".25", 0.25}, {"7.", 7},    {"12", 12},  {"1.1234567", 1.123456}, {"1.123456x", 1.123456},
      {"-1", 40},     {"1e3", 40},   {"1.12a", 40}, {"0", 40},  {"0.0", 40},             {" 1", 40},
      {"1.2.3", 40},  {".", 40},
  };
  for (const auto& c : floats) {
    EXPECT_DOUBLE_EQ(LoadExitParams({{"DROVANTIS_EXIT_SWITCH_MARGIN_MS", c.raw}}).SwitchMarginMs, c.want)
        << '"' << c.raw << '"';
  }
}

}  // namespace
}  // namespace drovantis::agent
