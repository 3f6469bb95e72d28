#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The soft limit a service manager hands down is raised to the hard one;
// a child lowers its own limits so the test process keeps its own.
TEST(RaiseFileLimit, SoftLimitReachesTheHardOne) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit low{64, 300};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(2);
    if (raiseFileLimit() != 300) ::_exit(3);
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    ::_exit(now.rlim_cur == 300 && now.rlim_max == 300 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace drovantis::agentcmd
