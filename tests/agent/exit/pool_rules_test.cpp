// The pure rules of the exit pool: pool keys, the candidate order and the
// keep-or-switch decisions of both elections.
#include <algorithm>

#include <gtest/gtest.h>

#include "internal/agent/exit/exit_pool.h"

namespace drovantis::agent {
namespace {

// Comparing keys alone is enough to check an order, because no key occurs twice in the list below.
std::vector<std::string> keys(const std::vector<PoolCand>& v) {
  std::vector<std::string> out;
  for (const auto& c : v) out.push_back(c.key);
  return out;
}

// Without a slash, or with one only at the start, the whole key comes back as the cluster and the
// name is empty. A trailing slash is still split off, so "c1/" gives "c1" and "".
TEST(ExitPoolRules, SplitPoolKey) {
  struct Case {
    std::string key, cluster, name;
  } cases[] = {
      {"c1/exit-a", "c1", "exit-a"},
      {"x/y/z", "x", "y/z"},  // only the first slash splits
      {"nodes", "nodes", ""},
      {"/n1", "/n1", ""},  // a leading slash names no candidate
      {"c1/", "c1", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitPoolKey(c.key), std::make_pair(c.cluster, c.name)) << c.key;
  }
}

// Fields are key, list position, RTT in ms (0 is unmeasured) and dead. Dead a/d with 5 ms
// therefore still sorts behind unmeasured but living b/x.
TEST(ExitPoolRules, CandidateOrderDoesNotDependOnTheInput) {
  const std::vector<PoolCand> cands = {
      {"b/x", 0, 0, false},  {"a/y", 1, 0, false},   {"a/x", 0, 0, false}, {"z/q", 0, 80, false},
      {"c/q", 2, 20, false}, {"c/p", 1, 20, false},  {"a/d", 3, 5, true},  {"b/e", 4, 0, true},
  };
  // Alive before dead; measured before unmeasured, lower RTT first; equal
  // RTTs by cluster name, then list position.
  const std::vector<std::string> want = {"c/p", "c/q", "z/q", "a/x", "a/y", "b/x", "a/d", "b/e"};
  std::vector<PoolCand> v = cands;
  std::sort(v.begin(), v.end(), lessPoolCand);
  EXPECT_EQ(keys(v), want);
  // std::sort keeps no order among equal elements, so the comparator must settle every tie itself;
  // reversed and rotated inputs would expose one it leaves open.
  std::reverse(v.begin(), v.end());
  std::sort(v.begin(), v.end(), lessPoolCand);
  EXPECT_EQ(keys(v), want);
  std::rotate(v.begin(), v.begin() + 3, v.end());
  std::sort(v.begin(), v.end(), lessPoolCand);
  EXPECT_EQ(keys(v), want);
}

// Both limits are inclusive: 90 against 50 ms is exactly the 40 ms margin and switches, 89.9 does
// not; an age of 60 s ends the cooldown, 59 does not. A dead or vanished owner is replaced after
// only 5 s, since neither limit protects it.
TEST(ExitPoolRules, FullElectionKeepsOrSwitchesByMarginAndCooldown) {
  constexpr int64_t now = 10'000;
  struct Case {
    std::string what;
    std::vector<PoolCand> kept;
    std::string owner;
    int64_t ownerAt;
    std::string want;
  } cases[] = {
      {"no candidate", {}, "a/x", now - 500, ""},
      {"no owner: the best", {{"a/x", 0, 90}, {"b/y", 0, 30}}, "", 0, "b/y"},
      {"the best is the owner", {{"a/x", 0, 30}, {"b/y", 0, 90}}, "a/x", now - 500, "a/x"},
      {"beaten by 40 ms after the cooldown", {{"a/x", 0, 90}, {"b/y", 0, 50}}, "a/x", now - 60, "b/y"},
      {"beaten by less than the margin", {{"a/x", 0, 89.9}, {"b/y", 0, 50}}, "a/x", now - 500, "a/x"},
      {"within the cooldown", {{"a/x", 0, 300}, {"b/y", 0, 10}}, "a/x", now - 59, "a/x"},
      {"owner unmeasured: any measured best wins", {{"a/x", 0, 0}, {"b/y", 0, 500}}, "a/x", now - 500, "b/y"},
      {"best unmeasured never displaces", {{"b/y", 0, 0}, {"a/x", 1, 0}}, "a/x", now - 500, "a/x"},
      {"owner no longer kept", {{"a/x", 0, 90}, {"b/y", 1, 95}}, "c/gone", now - 5, "a/x"},
      {"owner marked dead", {{"a/x", 0, 10, true}, {"b/y", 0, 95}}, "a/x", now - 5, "b/y"},
  };
  for (const auto& c : cases) {
    // The tenure's last two numbers are the cooldown in seconds and the margin in ms.
    EXPECT_EQ(poolPick(c.kept, poolTenure{c.owner, c.ownerAt, now, 60, 40}), c.want) << c.what;
  }
}

TEST(ExitPoolRules, FastElectionPrefersThenKeepsThenTakesTheFirst) {
  // The RTTs are left at zero, so only names and positions can decide. a/x stands last here, yet
  // wins when neither preference nor owner applies: cluster a precedes b, and position 0 precedes
  // 1.
  const std::vector<PoolCand> cands = {{"b/x", 0}, {"a/y", 1}, {"a/x", 0}};
  struct Case {
    std::string preferred, owner, want;
  } cases[] = {
      {"b/x", "a/y", "b/x"},
      {"c/none", "a/y", "a/y"},  // a preference that names no candidate is ignored
      {"", "c/gone", "a/x"},     // by cluster name, then position
      {"", "", "a/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(poolPickFast(cands, c.preferred, c.owner), c.want) << c.preferred << " " << c.owner;
  }
  // The result must be one of the candidates, so an empty list gives "" even when preference and
  // owner agree.
  EXPECT_EQ(poolPickFast({}, "a/x", "a/x"), "");
}

}  // namespace
}  // namespace drovantis::agent
