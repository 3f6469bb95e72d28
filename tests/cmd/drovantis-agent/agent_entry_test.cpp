#include <gtest/gtest.h>

#include "cmd/drovantis-agent/agent.h"

namespace drovantis::agentcmd {
namespace {

using namespace std::chrono;

TEST(ParseDuration, ReadsTheLeadingIntegerBeforeTheUnit) {
  struct Case {
    const char* text;
    base::Duration want;
  } cases[] = {
      {"", seconds(10)},
      {"2m", minutes(2)},
      {"750ms", milliseconds(750)},
      {"30", seconds(30)},
      {"3h", hours(3)},
      {"x", seconds(0)},
      {"1.5s", seconds(1)},  // the fraction is ignored
      {"abc", seconds(0)},
      {"-5s", seconds(-5)},
      {"+7m", minutes(7)},
      {" 5s", seconds(0)},  // no leading blanks
      {"5 s", seconds(5)},
      {"10ns", seconds(10)},  // an unknown unit's "s" ends the text
      {"2d", seconds(2)},
      // Far too large values saturate rather than wrap into short ones.
      {"99999999999999999999h", base::Duration::max()},
      {"9999999999999h", base::Duration::max()},
      {"-9999999999999h", base::Duration::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDuration(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace
}  // namespace drovantis::agentcmd
