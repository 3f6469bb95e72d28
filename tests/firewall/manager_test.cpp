// Reference-counted ufw openings against a recording runner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/command.h"
#include "internal/base/gofmt.h"
#include "internal/firewall/firewall.h"

namespace drovantis::firewall {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ufw runs only when a rule's count leaves zero or returns to it. Two openings of 51820/udp
// therefore give one command, the first removal is silent and the second deletes the rule.
TEST(FirewallManager, OpeningsAreCountedPerRule) {
  base::FakeRunner runner;
  Manager m(NewRealCmd(runner), true);
  ASSERT_TRUE(m.Allow(51820, "udp"));
  ASSERT_TRUE(m.Allow(51820, "udp"));
  // Same port on an interface is a rule of its own.
  ASSERT_TRUE(m.AllowOnIface("drovantis0", 51820, "udp"));
  EXPECT_THAT(runner.Calls(),
              ElementsAre("ufw allow 51820/udp", "ufw allow in on drovantis0 to any port 51820 proto udp"));

  // Forgetting the calls recorded so far lets the next check see the removal alone.
  runner.Clear();
  m.Remove(51820, "udp");
  EXPECT_THAT(runner.Calls(), IsEmpty());
  m.Remove(51820, "udp");
  EXPECT_THAT(runner.Calls(), ElementsAre("ufw delete allow 51820/udp"));
  runner.Clear();
  // The count is already back at zero, so a surplus removal must not reach ufw.
  m.Remove(51820, "udp");
  EXPECT_THAT(runner.Calls(), IsEmpty());

  // This rule was opened once and the port removals above left its count alone: the first call
  // deletes it, the second runs nothing.
  m.RemoveOnIface("drovantis0", 51820, "udp");
  m.RemoveOnIface("drovantis0", 51820, "udp");
  EXPECT_THAT(runner.Calls(), ElementsAre("ufw delete allow in on drovantis0 to any port 51820 proto udp"));
}

TEST(FirewallManager, FailedOpeningIsNotCounted) {
  base::FakeRunner runner;
  // The canned result is exit status, output and error output; the error text has to turn up in
  // the message of the failed opening.
  runner.On("ufw allow 51820/udp", {1, "", "ERROR: Could not update running firewall"});
  Manager m(NewRealCmd(runner), true);
  auto st = m.Allow(51820, "udp");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("ufw allow 51820/udp: "));
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("Could not update running firewall"));
  // Nothing was counted, so the next attempt runs ufw again and a removal
  // has nothing to release.
  EXPECT_FALSE(m.Allow(51820, "udp"));
  m.Remove(51820, "udp");
  // Both entries come from the two attempts to open; the removal added none.
  EXPECT_THAT(runner.Calls(), ElementsAre("ufw allow 51820/udp", "ufw allow 51820/udp"));

  // The beginning of a command is enough to match it, so this covers any interface and port. The
  // message checked below names the rule in a shorter form than the command that was run.
  runner.On("ufw allow in on", {1, "", "ERROR: bad"});
  auto st2 = m.AllowOnIface("drovantis2", 51999, "udp");
  ASSERT_FALSE(st2);
  EXPECT_THAT(st2.error().Message(), ::testing::StartsWith("ufw allow in on drovantis2 51999/udp: "));
}

// A port of zero or less, or an empty interface, counts as nothing to open: the call succeeds
// without running ufw.
TEST(FirewallManager, NoOpsRunNothing) {
  base::FakeRunner runner;
  Manager on(NewRealCmd(runner), true);
  EXPECT_TRUE(on.Allow(0, "udp"));
  EXPECT_TRUE(on.Allow(-5, "udp"));
  EXPECT_TRUE(on.AllowOnIface("", 51999, "udp"));
  EXPECT_TRUE(on.AllowOnIface("drovantis0", 0, "udp"));
  on.Remove(0, "udp");
  on.RemoveOnIface("", 51999, "udp");

  // A switched-off manager accepts even valid openings. It shares the runner with the first one,
  // so the single check at the end covers both.
  Manager off(NewRealCmd(runner), false);
  EXPECT_TRUE(off.Allow(51820, "udp"));
  EXPECT_TRUE(off.AllowOnIface("drovantis0", 51999, "udp"));
  off.Remove(51820, "udp");
  off.RemoveOnIface("drovantis0", 51999, "udp");
  EXPECT_THAT(runner.Calls(), IsEmpty());
}

// Interface and protocol become words of the ufw command line, so a leading dash, a space, a
// semicolon or a line break is refused before anything runs. An empty protocol is an error too,
// unlike an empty interface, which is a quiet no-op.
TEST(FirewallManager, RefusesWordsUfwWouldMisread) {
  base::FakeRunner runner;
  Manager m(NewRealCmd(runner), true);
  for (const std::string iface : {"--dry-run", "eth0 to any", "a;b", "x\ny"}) {
    EXPECT_FALSE(m.AllowOnIface(iface, 51999, "udp")) << iface;
  }
  EXPECT_FALSE(m.Allow(51820, "udp comment x"));
  EXPECT_FALSE(m.Allow(51820, ""));
  EXPECT_THAT(runner.Calls(), IsEmpty());
}

TEST(FirewallDetect, ModeAndStatus) {
  if (!Available()) GTEST_SKIP() << "ufw is not installed";
  struct Case {
    std::string mode;
    std::string status;
    bool on;
    // Whether a command may run at all: "off" must decide without asking ufw. Blanks around it are
    // ignored but case is not, so "OFF" asks just as "auto" does.
    bool asked;
  };
  const std::vector<Case> cases = {
      {"off", "Status: active\n", false, false}, {"  off\t", "Status: active\n", false, false},
      {"OFF", "Status: active\n", true, true},   {"auto", "Status: active\n", true, true},
      {"", "Status: inactive\n", false, true},   {"auto", "", false, true},
  };
  for (const auto& c : cases) {
    base::FakeRunner runner;
    // The exit status is 0 in each row, which leaves the printed text to decide; empty output
    // means off.
    runner.On("ufw status", {0, c.status, ""});
    auto m = Detect(c.mode, runner);
    EXPECT_EQ(m->On(), c.on) << base::Quote(c.mode);
    EXPECT_EQ(!runner.Calls().empty(), c.asked) << base::Quote(c.mode);
  }
}

// The state is compared as a whole word, since "inactive" also contains "active". Later lines
// cannot overturn the first: inactive followed by active stays false.
TEST(FirewallStatus, FirstStatusLineDecides) {
  struct Case {
    std::string out;
    bool active;
  };
  const std::vector<Case> cases = {
      {"Status: active\n\nTo  Action  From\n", true},
      {"  Status: active  \n", true},
      {"Status: inactive\n", false},
      {"Status: inactive\nStatus: active\n", false},
      {"Status: inactive active-ish\nactive\n", false},
      {"Status:  active\n", true},
      {"ERROR: You need to be root\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusActive(c.out), c.active) << c.out;
}

TEST(FirewallKeys, RoundTripAndLooseParsing) {
  EXPECT_EQ(Key(51820, "udp"), "51820/udp");
  EXPECT_EQ(KeyOnIface("drovantis0", 51999, "udp"), "51999/udp@drovantis0");

  struct Split {
    std::string key;
    int port;
    std::string proto;
  };
  // The port is read as far as its digits go, so " 12x" gives 12, and no digits or an overflow
  // give 0. The cut is at the first slash, which leaves "udp/x" as the protocol of "1/udp/x";
  // without a slash both parts stay empty.
  for (const auto& c : std::vector<Split>{{"51820/udp", 51820, "udp"},
                                          {"nope", 0, ""},
                                          {" 12x/tcp", 12, "tcp"},
                                          {"-3/udp", -3, "udp"},
                                          {"abc/udp", 0, "udp"},
                                          {"99999999999/udp", 0, "udp"},
                                          {"1/udp/x", 1, "udp/x"}}) {
    auto got = SplitKey(c.key);
    EXPECT_EQ(got.port, c.port) << c.key;
    EXPECT_EQ(got.proto, c.proto) << c.key;
  }

  auto on = SplitKeyOnIface("51999/udp@drovantis0");
  EXPECT_EQ(on.iface, "drovantis0");
  EXPECT_EQ(on.port, 51999);
  EXPECT_EQ(on.proto, "udp");
  // A key without "@" is not taken for a plain port key: all parts come back empty, and
  // RemoveOnIface runs nothing for an empty interface.
  auto bare = SplitKeyOnIface("51820/udp");
  EXPECT_EQ(bare.iface, "");
  EXPECT_EQ(bare.port, 0);
  EXPECT_EQ(bare.proto, "");
}

}  // namespace
}  // namespace drovantis::firewall
