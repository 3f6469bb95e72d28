// The exit state's pure rules: the Reason table, the hint and the map
// form every consumer receives.
#include <gtest/gtest.h>

#include "internal/agent/exit/exit_state.h"

namespace drovantis::agent {
namespace {

using base::Json;

// Feeds hand-built exit states to the functions that turn them into a reason, a hint and a JSON
// map, and compares the exact output. No profile, clock script or network is involved, so each
// result depends on the state alone, except for the time filled in when a state has none. This
// helper builds the candidate rows; an RTT of 0 stands for no measurement, and a row is neither
// owner nor dead unless the caller says so.
exitCand row(std::string cluster, std::string name, double rtt, bool owner = false, bool dead = false) {
  return exitCand{std::move(cluster), std::move(name), owner, dead, rtt};
}

TEST(ExitStateRules, ReasonIsTheFirstRuleThatApplies) {
  const std::vector<exitCand> rows = {row("a", "x", 0)};
  // Several cases would also fit a later rule, which is what fixes the order: the first has an
  // owner and a tunnel but is off, and the second names an owner but has no rows.
  struct Case {
    std::string what;
    exitState s;
    std::string want;
  } cases[] = {
      {"off wins over everything", {.On = false, .Active = "a/x", .Tunneled = true, .Candidates = rows},
       "exit выключен"},
      {"no rows", {.On = true, .Active = "a/x"}, "нет exit-кандидатов"},
      {"no owner", {.On = true, .Candidates = rows}, "все exit-кандидаты недоступны"},
      {"tunneled", {.On = true, .Preferred = "b/y", .Active = "a/x", .Tunneled = true, .Candidates = rows}, ""},
      {"preferred unavailable", {.On = true, .Preferred = "b/y", .Active = "a/x", .Candidates = rows},
       "preferred b/y недоступен, владелец пула a/x"},
      {"owner elsewhere", {.On = true, .Preferred = "a/x", .Active = "a/x", .Candidates = rows},
       "владелец пула a/x вне моего кластера — 0.0.0.0/0 не кладу"},
  };
  for (const auto& c : cases) EXPECT_EQ(exitReason(c.s), c.want) << c.what;
}

TEST(ExitStateRules, HintOnlyWhenThePreferredOwnerIsMuchSlower) {
  // The owner's RTT is compared with the fastest live row. 90.4 - 50.2 = 40.2 gives a hint that
  // prints 40, while 89.9 - 50 = 39.9 gives none, so the limit applies before rounding. Where b/y
  // and b/z tie, the first is named.
  struct Case {
    std::string what;
    std::string preferred;
    std::vector<exitCand> rows;
    std::string want;
  } cases[] = {
      {"40 ms slower", "a/x", {row("a", "x", 90.4, true), row("b", "y", 50.2), row("b", "z", 50.2)},
       "preferred a/x дороже b/y на 40 мс — для авто-выбора: drovantis exit preferred auto"},
      {"just under 40 ms", "a/x", {row("a", "x", 89.9, true), row("b", "y", 50)}, ""},
      {"a dead faster row does not count", "a/x", {row("a", "x", 200, true), row("b", "y", 5, false, true)}, ""},
      {"no preference", "", {row("a", "x", 200, true), row("b", "y", 5)}, ""},
      {"the preferred is not the owner", "b/y", {row("a", "x", 200, true), row("b", "y", 5)}, ""},
      {"owner without RTT", "a/x", {row("a", "x", 0, true), row("b", "y", 5)}, ""},
  };
  for (const auto& c : cases) {
    // The owner is a/x in each case, so a preference for b/y is one that did not get the pool.
    exitState s{.On = true, .Preferred = c.preferred, .Active = "a/x", .Candidates = c.rows};
    EXPECT_EQ(exitHint(s), c.want) << c.what;
  }
}

TEST(ExitStateRules, MapHasThirteenKeysAndOmitsUnknownRtts) {
  exitState s{.On = true, .Active = "a/x", .Candidates = {row("a", "x", 12.5, true), row("b", "y", 0, false, true)},
              .InternetAddr = "192.0.2.53", .InternetAt = 100, .TS = 1234};
  const Json m = exitStateMap(s);
  // The size together with the thirteen lookups below proves the exact key set: an extra key fails
  // here, a renamed one there.
  EXPECT_EQ(m.size(), 13u);
  for (const char* k : {"on", "preferred", "active", "applied", "tunneled", "reason", "hint", "candidates", "ts",
                        "internet_addr", "internet_ok", "internet_at", "internet_ok_at"}) {
    EXPECT_TRUE(m.contains(k)) << k;
  }
  EXPECT_EQ(m["ts"], 1234);
  // The extra parentheses keep the preprocessor from splitting the macro argument at the commas
  // inside the braces.
  EXPECT_EQ(m["candidates"][0], (Json{{"cluster", "a"}, {"name", "x"}, {"owner", true}, {"dead", false},
                                      {"rtt_ms", 12.5}}));
  EXPECT_EQ(m["candidates"][1], (Json{{"cluster", "b"}, {"name", "y"}, {"owner", false}, {"dead", true}}));

  // A default state has no candidates and a zero time; consumers still get an empty array rather
  // than null.
  const Json empty = exitStateMap(exitState{});
  EXPECT_TRUE(empty["candidates"].is_array());
  EXPECT_TRUE(empty["candidates"].empty());
  EXPECT_GT(empty["ts"].get<int64_t>(), 0) << "a record without a time shows the current second";
}

}  // namespace
}  // namespace drovantis::agent
