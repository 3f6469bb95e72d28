/*
 * Tests the timer catalogue: which value and source each item gets from the environment, the
 * client file or its default, and which consistency checks pass for given values. The fixture
 * clears the catalogue's variables and points the client file at a temporary one, so tests that
 * call Items() start without leftovers from the host's environment. The rule tests need none of
 * that: they build items by hand with Base and With and look only at what Checks makes of them.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/timers/timers.h"

namespace drovantis::timers {
namespace {

namespace fs = std::filesystem;

// Item name and environment key, in the order Items() returns its rows. EachRowReadsItsOwnKey
// compares the two lists index by index, so a new timer must be added here at the same position.
const std::vector<std::pair<std::string, std::string>> kKeys = {
    {"rekey_after", "DROVANTIS_P2P_REKEY_AFTER_S"},
    {"handshake_retry", "DROVANTIS_P2P_RETRY_S"},
    {"handshake_retry_keyless", "DROVANTIS_P2P_KEYLESS_RETRY_S"},
    {"rx_stale", "DROVANTIS_P2P_RX_STALE_S"},
    {"hold_after_roam", "DROVANTIS_P2P_HOLD_S"},
    {"hub_sock_min_age", "DROVANTIS_HUB_SOCK_MIN_AGE_S"},
    {"hub_sock_idle", "DROVANTIS_HUB_SOCK_IDLE_S"},
    {"hub_sock_tick", "DROVANTIS_HUB_SOCK_TICK_S"},
    {"hub_sock_rotate_min", "DROVANTIS_HUB_SOCK_ROTATE_MIN_S"},
    {"interval", "DROVANTIS_BFD_INTERVAL_MS"},
    {"loss", "DROVANTIS_BFD_LOSS"},
    {"exit_window", "DROVANTIS_EXIT_WINDOW"},
    {"exit_cooldown", "DROVANTIS_EXIT_COOLDOWN_S"},
    {"exit_grace", "DROVANTIS_EXIT_GRACE_S"},
    {"exit_grace_fast", "DROVANTIS_EXIT_GRACE_FAST_S"},
    {"exit_live_k", "DROVANTIS_EXIT_LIVE_K"},
    {"exit_probe_interval", "DROVANTIS_EXIT_PROBE_INTERVAL_S"},
    {"exit_probe_k", "DROVANTIS_EXIT_PROBE_K"},
    {"exit_probation", "DROVANTIS_EXIT_PROBATION_S"},
    {"exit_switch_margin", "DROVANTIS_EXIT_SWITCH_MARGIN_MS"},
    {"chain_grace", "DROVANTIS_CHAIN_GRACE_S"},
    {"chain_cooldown", "DROVANTIS_CHAIN_COOLDOWN_S"},
    {"chain_max_hops", "DROVANTIS_CHAIN_MAX_HOPS"},
    {"contact_timeout", "DROVANTIS_RAFT_CONTACT_TIMEOUT_S"},
    {"watchdog_restart", "DROVANTIS_RAFT_WATCHDOG_RESTART_S"},
    {"read_timeout", "DROVANTIS_RAFT_READ_TIMEOUT_S"},
    {"rotate_mb", "DROVANTIS_LOG_ROTATE_MB"},
    {"rotate_keep", "DROVANTIS_LOG_ROTATE_KEEP"},
};

// Runs each test with none of the catalogue's keys in the environment and
// the client file set pointed at a file of the test's own.
class TimersEnv : public ::testing::Test {
 protected:
  // Saves only variables that are really set, so TearDown can tell them from those that were
  // absent. The empty file is written before DROVANTIS_CONFIG names it.
  void SetUp() override {
    for (const auto& i : Items()) {
      std::string key = KeyOf(i.Name);
      if (const char* v = std::getenv(key.c_str())) saved_.emplace_back(key, v);
      unsetenv(key.c_str());
    }
    if (const char* v = std::getenv("DROVANTIS_CONFIG")) saved_config_ = v;
    // The process id keeps test processes running at the same time from sharing one file.
    conf_ = (fs::temp_directory_path() / ("timers-test-" + std::to_string(getpid()) + ".conf")).string();
    WriteConf("");
    setenv("DROVANTIS_CONFIG", conf_.c_str(), 1);
  }
  // Clears every key first and restores the saved ones after; the other way round the restored
  // values would be wiped again.
  void TearDown() override {
    fs::remove(conf_);
    for (const auto& i : Items()) unsetenv(KeyOf(i.Name).c_str());
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
    if (saved_config_) {
      setenv("DROVANTIS_CONFIG", saved_config_->c_str(), 1);
    } else {
      unsetenv("DROVANTIS_CONFIG");
    }
  }
  // Truncates the file on each call. The temporary stream is closed at the end of the statement,
  // so the text is on disk before the next Items().
  void WriteConf(const std::string& text) { std::ofstream(conf_) << text; }
  // Server files lie outside the fixture's control and could change the values, so the test of
  // defaults skips itself when one exists.
  static bool ServerFilesPresent() {
    for (const auto& p : config::ServerPaths()) {
      if (fs::exists(p)) return true;
    }
    return false;
  }
  // An unlisted name gets a made-up key, so SetUp and TearDown still work when the catalogue has a
  // row that kKeys lacks; the size comparison in EachRowReadsItsOwnKey then reports it.
  static std::string KeyOf(const std::string& name) {
    for (const auto& [n, k] : kKeys) {
      if (n == name) return k;
    }
    return "DROVANTIS_TIMERS_TEST_UNKNOWN_" + name;
  }

  std::string conf_;
  std::vector<std::pair<std::string, std::string>> saved_;
  std::optional<std::string> saved_config_;
};

// The result points into items and is valid only as long as that vector lives and is not resized;
// null when the name is absent.
const Item* Find(const std::vector<Item>& items, const std::string& name) {
  for (const auto& i : items) {
    if (i.Name == name) return &i;
  }
  return nullptr;
}

TEST_F(TimersEnv, DefaultsAndAllChecksPass) {
  if (ServerFilesPresent()) GTEST_SKIP() << "a server configuration file exists on this host";
  std::vector<Item> items = Items();
  // The size and the rows picked by index below pin the order of the catalogue as well as its
  // values.
  ASSERT_EQ(items.size(), 28u);
  EXPECT_EQ(items.front(), (Item{"p2p", "rekey_after", 120, "s", "default"}));
  EXPECT_EQ(items[9], (Item{"bfd", "interval", 1000, "ms", "default"}));
  EXPECT_EQ(items[19], (Item{"exit", "exit_switch_margin", 40, "ms", "default"}));
  EXPECT_EQ(items[26], (Item{"log", "rotate_mb", 5, "count", "default"}));
  EXPECT_EQ(items.back(), (Item{"log", "rotate_keep", 2, "count", "default"}));
  for (const auto& i : items) EXPECT_EQ(i.Source, "default") << i.Name;

  // Compares rule order, names and full detail texts. The figures follow from the defaults: 1000
  // ms x 3 losses is a 3 s window, and a cooldown of 60 s is at least twice the 15 s probe.
  const std::vector<Check> want = {
      {"hub_sock_idle > handshake_retry", true,
       "idle=45s, keepalive=25s: иначе idle-сессия ротируется на каждом тике (шторм, dev-46)"},
      {"hub_sock_rotate_min >= hub_sock_idle", true, "rotate_min=60s, idle=45s"},
      {"hold_after_roam < rekey_after", true, "hold=15s, rekey=120s: удержание не должно переживать rekey-цикл"},
      {"bfd interval*loss <= 3s", true, "окно детекта=3s"},
      {"chain_grace >= bfd window", true, "grace=15s, bfd=3s"},
      {"exit_cooldown >= 2*probe_interval", true, "cooldown=60s, probe=15s"},
      {"watchdog_restart > contact_timeout", true, "restart=60s, contact=10s"},
  };
  EXPECT_EQ(Checks(items), want);
}

TEST_F(TimersEnv, EachRowReadsItsOwnKey) {
  for (size_t n = 0; n < kKeys.size(); ++n) {
    // Each key gets its own number, so a row reading another row's key shows up: row 6 must hold
    // 1006 and nothing else.
    setenv(kKeys[n].second.c_str(), std::to_string(1000 + n).c_str(), 1);
  }
  std::vector<Item> items = Items();
  ASSERT_EQ(items.size(), kKeys.size());
  for (size_t n = 0; n < items.size(); ++n) {
    EXPECT_EQ(items[n].Name, kKeys[n].first);
    EXPECT_EQ(items[n].Value, static_cast<int64_t>(1000 + n)) << items[n].Name;
    EXPECT_EQ(items[n].Source, "env:" + kKeys[n].second);
  }
}

TEST_F(TimersEnv, FileValueCountsAsConfiguredAndIsReadAfresh) {
  WriteConf("DROVANTIS_HUB_SOCK_IDLE_S=20\n");
  std::vector<Item> items = Items();
  // A value from the file is reported with the same "env:" source as one from the environment.
  EXPECT_EQ(items[6], (Item{"p2p", "hub_sock_idle", 20, "s", "env:DROVANTIS_HUB_SOCK_IDLE_S"}));
  std::vector<Check> checks = Checks(items);
  // An idle of 20 is not above the keepalive of 25, so the first rule fails, while rotate_min 60
  // >= 20 still holds.
  EXPECT_FALSE(checks[0].OK);
  EXPECT_TRUE(checks[0].Detail.starts_with("idle=20s, keepalive=25s")) << checks[0].Detail;
  EXPECT_TRUE(checks[1].OK);

  // The environment wins over the file; a file change shows at once.
  setenv("DROVANTIS_HUB_SOCK_IDLE_S", "50", 1);
  // The temporary vector lives until the end of the full expression, so reading through the
  // pointer here is valid.
  EXPECT_EQ(Find(Items(), "hub_sock_idle")->Value, 50);
  unsetenv("DROVANTIS_HUB_SOCK_IDLE_S");
  WriteConf("DROVANTIS_HUB_SOCK_IDLE_S=30\n");
  // 30 rather than the earlier 20 shows that the file is read again on each call.
  EXPECT_EQ(Find(Items(), "hub_sock_idle")->Value, 30);
}

TEST_F(TimersEnv, UnusableValuesFallBackToDefault) {
  struct Case {
    std::string raw;
    int64_t want;
    bool configured;
  };
  // Zero, negatives, plain text, a number with a suffix and one too large for int64_t all give the
  // default of 3, and the source must say "default" too. Only "7" counts as configured.
  const std::vector<Case> cases = {
      {"0", 3, false},   {"-2", 3, false}, {"x", 3, false},
      {"4s", 3, false},  {"99999999999999999999", 3, false},
      {"7", 7, true},
  };
  for (const auto& c : cases) {
    setenv("DROVANTIS_BFD_LOSS", c.raw.c_str(), 1);
    std::vector<Item> items = Items();
    const Item* loss = Find(items, "loss");
    ASSERT_NE(loss, nullptr);
    EXPECT_EQ(loss->Value, c.want) << c.raw;
    EXPECT_EQ(loss->Source, c.configured ? "env:DROVANTIS_BFD_LOSS" : "default") << c.raw;
  }
}

// Overwrites the value of items already present and appends the others with filler group, unit and
// source. It works on its own copy, so a case cannot affect the next.
std::vector<Item> With(std::vector<Item> items, const std::vector<std::pair<std::string, int64_t>>& set) {
  for (const auto& [name, v] : set) {
    bool found = false;
    for (auto& i : items) {
      if (i.Name == name) {
        i.Value = v;
        found = true;
      }
    }
    if (!found) items.push_back(Item{"x", name, v, "s", "test"});
  }
  return items;
}

// Just the items the seven rules read, at their default values, so every rule passes until a case
// overrides something.
std::vector<Item> Base() {
  return With({}, {{"rekey_after", 120}, {"handshake_retry", 25}, {"hold_after_roam", 15}, {"hub_sock_idle", 45},
                   {"hub_sock_rotate_min", 60}, {"interval", 1000}, {"loss", 3}, {"exit_cooldown", 60},
                   {"exit_probe_interval", 15}, {"chain_grace", 15}, {"contact_timeout", 10},
                   {"watchdog_restart", 60}});
}

// Keeps the order of Checks(), so position n in a case's list is rule n of
// DefaultsAndAllChecksPass.
std::vector<bool> OKs(const std::vector<Item>& items) {
  std::vector<bool> out;
  for (const auto& c : Checks(items)) out.push_back(c.OK);
  return out;
}

TEST(Checks, RulesOverGivenItems) {
  struct Case {
    std::string what;
    std::vector<Item> items;
    std::vector<bool> want;
  };
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // Most cases sit on a boundary. 1300 x 3 is 3900 ms, which whole-second division turns into 3,
  // still within the limit. With equal bounds the strict rules fail (45 > 45) and the inclusive
  // ones pass (30 >= 2 x 15). With no items 0 > 0 fails but 0 >= 0 passes.
  const std::vector<Case> cases = {
      {"defaults", Base(), {true, true, true, true, true, true, true}},
      {"1300ms x 3 truncates to 3s", With(Base(), {{"interval", 1300}}), {true, true, true, true, true, true, true}},
      {"2000ms x 3 = 6s: window too long, grace still covers it", With(Base(), {{"interval", 2000}}),
       {true, true, true, false, true, true, true}},
      {"and a grace below the window", With(Base(), {{"interval", 2000}, {"chain_grace", 5}}),
       {true, true, true, false, false, true, true}},
      {"equal bounds", With(Base(), {{"handshake_retry", 45}, {"hold_after_roam", 120}, {"contact_timeout", 60},
                                     {"exit_cooldown", 30}, {"hub_sock_rotate_min", 45}}),
       {false, true, false, true, true, true, false}},
      {"cooldown one below twice the probe", With(Base(), {{"exit_cooldown", 29}}),
       {true, true, true, true, true, false, true}},
      {"no items at all count as 0", {}, {false, true, false, true, true, true, false}},
      {"largest values do not overflow",
       With(Base(), {{"interval", kMax}, {"loss", kMax}, {"exit_probe_interval", kMax}, {"exit_cooldown", kMax}}),
       {true, true, true, false, false, false, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(OKs(c.items), c.want) << c.what;

  std::vector<Check> big = Checks(With(Base(), {{"interval", kMax}, {"loss", kMax}}));
  // The square of the largest int64_t, divided by 1000. It needs about 126 bits before the
  // division, so 64-bit arithmetic would show a wrong number here.
  EXPECT_EQ(big[3].Detail, "окно детекта=85070591730234615847396907784232501s");
  EXPECT_EQ(Checks(With(Base(), {{"interval", 2000}}))[4].Detail, "grace=15s, bfd=6s");
}

TEST(Checks, FirstItemOfANameCounts) {
  std::vector<Item> items = Base();
  // If the later duplicate counted, 1 > 25 would fail the first rule; the 45 from Base must be
  // used.
  items.push_back(Item{"p2p", "hub_sock_idle", 1, "s", "default"});
  EXPECT_TRUE(Checks(items)[0].OK);
}

TEST(JSON, KeysOfItemAndCheck) {
  // The library's default object type sorts its keys, so the expected text is alphabetical and not
  // in field order.
  EXPECT_EQ(nlohmann::json(Item{"bfd", "loss", 3, "count", "default"}).dump(),
            R"({"group":"bfd","name":"loss","source":"default","unit":"count","value":3})");
  EXPECT_EQ(nlohmann::json(Check{"n", false, "d"}).dump(), R"({"detail":"d","name":"n","ok":false})");
}

}  // namespace
}  // namespace drovantis::timers
