// Access tokens: the lifetime reader, issuing with and without --ttl, and
// the token list over one cluster or several.
#include <gtest/gtest.h>

#include "cmd/drovantis/admin/admin.h"
#include "tests/cmd/drovantis/support.h"

namespace drovantis::client::testing {
namespace {

// Follows a token's lifetime from the text a user types to the request the hub gets, and on to the
// table that lists tokens. The first test calls the parser directly; the others run whole command
// lines against a fake agent, which needs its rules from Serve before Run, and Sent then gives
// back what arrived. The ttl field has two senses here: when issuing it is a number of seconds to
// live, when listing it is a point in Unix time.
TEST(ParseTTLTest, SecondsOrGroupsOfNumberAndUnit) {
  struct Case {
    std::string text;
    int64_t want;  // -1: refused
  };
  // Groups add up, so 1h30m is 3600 + 1800 = 5400, and a repeated unit counts twice: 1d1d is 2 *
  // 86400. A bare number means seconds only when it stands alone, which is why 1h30 is refused. At
  // 106751991167300 days the result is 55807 seconds below the 64-bit maximum, so one more day of
  // 86400 does not fit.
  std::vector<Case> cases = {
      {"90", 90},
      {"30m", 1800},
      {"1h30m", 5400},
      {"2d", 172800},
      {"5w", 3024000},
      {"1y", 31536000},
      {"0", 0},
      {"0d", 0},
      {"45s", 45},
      {"9223372036854775807", 9223372036854775807},
      {"1d1d", 172800},
      {"", -1},
      {"1.5h", -1},
      {"1H", -1},
      {"-5", -1},
      {" 5", -1},
      {"1h 30m", -1},
      {"10x", -1},
      {"10", 10},
      {"h", -1},
      {"1h30", -1},
      {"9223372036854775808", -1},
      {"106751991167301d", -1},           // just over the 64-bit range of seconds
      {"106751991167300d", 9223372036854720000},
      {"9223372036854775807s1s", -1},    // the sum overflows
      {"99999999999999999999s", -1},     // the number itself overflows
  };
  for (const auto& c : cases) {
    auto got = admin::parseTTL(c.text);
    // A negative want can mark refusal because no accepted text yields a negative number.
    if (c.want < 0) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), "auth issue: ttl: неверная длительность \"" + c.text +
                                           "\" (2d, 5w, 1y, 30m, 1h30m или секунды)");
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST_F(ClientTest, AuthIssueSendsTheLifetimeOnlyWhenGiven) {
  Serve({Forward("AuthIssue", "", Json{{"token", "dvp_abc"}})});
  auto r = Run({"auth", "issue", "ops", "--ttl", "1h30m"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "PAT для ops:\n  dvp_abc\n");
  EXPECT_EQ(Run({"auth", "issue", "ops"}).code, 0);
  // An explicit 0 has to arrive as ttl 0, while leaving the option out sends no ttl at all; taking
  // 0 for "not given" would merge the two.
  EXPECT_EQ(Run({"auth", "issue", "ops", "--ttl", "0", "--json"}).out, "{\"token\":\"dvp_abc\"}\n");
  auto sent = Sent("forward_admin");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["args"], (Json{{"name", "ops"}, {"ttl", 5400}}));
  EXPECT_EQ(sent[1]["args"], (Json{{"name", "ops"}}));
  EXPECT_EQ(sent[2]["args"], (Json{{"name", "ops"}, {"ttl", 0}}));

  auto bad = Run({"auth", "issue", "ops", "--ttl", "1.5h"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "auth issue: ttl: неверная длительность \"1.5h\" (2d, 5w, 1y, 30m, 1h30m или секунды)\n");
  EXPECT_EQ(Sent("forward_admin").size(), 3u);  // nothing reached the hub
}

// The second ttl has a fraction, which the table drops to print 22:13:20. The third is 0 with
// expired set: the 0 wins, and the row shows no expired mark.
const Json kPats = Json::parse(R"({"pats": [
  {"name": "ops", "created_at": "2026-12-01T10:00:00Z", "ttl": 1803902400, "expired": false},
  {"name": "старый", "created_at": "2025-01-01T00:00:00Z", "ttl": 1700000000.9, "expired": true},
  {"name": "ci", "created_at": "2026-11-02T08:30:00Z", "ttl": 0, "expired": true}
]})");

TEST_F(ClientTest, AuthListOneCluster) {
  Serve({Forward("AuthList", "prod", kPats), Forward("AuthList", "empty", Json::object())});
  auto r = Run({"--cluster", "prod", "auth", "list"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Padding counts characters, not bytes: the six-letter Cyrillic name makes NAME six wide plus
  // two spaces.
  EXPECT_EQ(r.out,
            "NAME    CREATED               EXPIRES                     \n"
            "ops     2026-12-01T10:00:00Z  2027-03-01T12:00:00Z        \n"
            "старый  2025-01-01T00:00:00Z  2023-11-14T22:13:20Z (истёк)\n"
            "ci      2026-11-02T08:30:00Z  бессрочно                   \n");
  EXPECT_EQ(Sent("forward_admin")[0]["args"], (Json{{"__cluster", "prod"}}));
  EXPECT_EQ(Run({"--cluster", "empty", "auth", "list"}).out, "(нет PAT)\n");
  EXPECT_EQ(Run({"--cluster", "empty", "auth", "list", "--json"}).out, "{}\n");
}

// Without --cluster the client asks for the cluster list and queries each one. The general failure
// rule stands last, so it catches only the cluster that has no rule of its own. Tables wait until
// the failures are out: the line for down precedes prod, although prod is listed first.
TEST_F(ClientTest, AuthListEveryClusterGoesOnAfterAFailure) {
  Serve({Answer("list_clusters", Json{{"clusters", {"prod", "down", "empty"}}}),
         Forward("AuthList", "prod", Json{{"pats", {{{"name", "ops"}, {"created_at", "c"}, {"ttl", 0}}}}}),
         Forward("AuthList", "empty", Json{{"pats", Json::array()}}),
         Failing("forward_admin", "forward_admin: нет соединения с лидером")});
  auto r = Run({"auth", "list"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "кластер down: forward_admin: нет соединения с лидером\n"
            "кластер prod:\n"
            "NAME  CREATED  EXPIRES  \n"
            "ops   c        бессрочно\n"
            "\n"
            "кластер empty:\n"
            "(нет PAT)\n");
  auto j = Run({"auth", "list", "--json"});
  // A failed cluster gets its line but no entry in the clusters array.
  EXPECT_EQ(j.out,
            "кластер down: forward_admin: нет соединения с лидером\n"
            "{\"clusters\":[{\"cluster\":\"prod\",\"result\":{\"pats\":[{\"created_at\":\"c\",\"name\":\"ops\","
            "\"ttl\":0}]}},{\"cluster\":\"empty\",\"result\":{\"pats\":[]}}]}\n");
}

TEST_F(ClientTest, AuthListFailures) {
  Serve({Answer("list_clusters", Json{{"clusters", {"a", "b"}}}),
         Failing("forward_admin", "forward_admin: нет соединения с лидером")});
  // every cluster failing costs one line each and still succeeds
  auto all = Run({"auth", "list"});
  EXPECT_EQ(all.code, 0);
  EXPECT_EQ(all.out,
            "кластер a: forward_admin: нет соединения с лидером\n"
            "кластер b: forward_admin: нет соединения с лидером\n");
  // a single target's failure ends the command
  auto one = Run({"--cluster", "a", "auth", "list"});
  EXPECT_EQ(one.code, 1);
  EXPECT_EQ(one.err, "forward_admin: нет соединения с лидером\n");
  EXPECT_EQ(one.out, "");
}

}  // namespace
}  // namespace drovantis::client::testing
