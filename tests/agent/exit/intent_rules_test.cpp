// When a local exit intent holds a hub's values back, and when a hub's
// answer already carries it.
#include <gtest/gtest.h>

#include "internal/agent/exit/exit_intent.h"

namespace drovantis::agent {
namespace {

// The window includes its last second: an intent set at 1000 is still pending at 1060 and no
// longer at 1061. Confirmation ends it at once, even at age 0.
TEST(ExitIntentRules, PendingUntilConfirmedOrSixtySecondsOld) {
  struct Case {
    bool confirmed;
    int64_t age;
    bool pending;
  } cases[] = {{false, 0, true}, {false, 60, true}, {false, 61, false}, {true, 0, false}, {true, 61, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(intentPending(c.confirmed, 1000, 1000 + c.age), c.pending) << c.confirmed << " " << c.age;
  }
}

// Each setting the intent carries must be present in the answer and equal; a setting it leaves out
// is not compared. An intent with no settings matches nothing, so it cannot count as confirmed by
// whatever the hub sends.
TEST(ExitIntentRules, AnAnswerMatchesWhenItCarriesEverySettingOfTheIntent) {
  // An argument of {} leaves the field unset, which differs from setting it to "". The
  // cleared-preference cases depend on that difference: only a present, empty field confirms a
  // clear.
  auto answer = [](std::optional<std::string> use, std::optional<std::string> pref) {
    v1::FetchResponse r;
    if (use) r.set_exit_use(*use);
    if (pref) r.set_exit_preferred(*pref);
    return r;
  };
  struct Case {
    std::string what;
    exitIntent in;
    v1::FetchResponse resp;
    bool match;
  } cases[] = {
      {"on", {true, {}}, answer("on", {}), true},
      {"off", {false, {}}, answer("off", {}), true},
      {"on against off", {true, {}}, answer("off", {}), false},
      {"on against no field", {true, {}}, answer({}, {}), false},
      {"preferred", {{}, "a/x"}, answer({}, "a/x"), true},
      {"cleared preference", {{}, ""}, answer({}, ""), true},
      {"cleared preference against no field", {{}, ""}, answer({}, {}), false},
      {"preferred against another", {{}, "a/x"}, answer("on", "b/y"), false},
      {"both", {true, "a/x"}, answer("on", "a/x"), true},
      // A stale preference must not be taken just because exit_use agrees.
      {"both, preference stale", {true, "a/x"}, answer("on", "b/y"), false},
      {"both, use stale", {true, "a/x"}, answer("off", "a/x"), false},
      {"no intent", {}, answer("on", "a/x"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(intentMatches(c.in, c.resp), c.match) << c.what;
}

}  // namespace
}  // namespace drovantis::agent
