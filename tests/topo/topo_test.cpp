/*
 * Table tests for the companion interface name and for the listen port derived from a tunnel
 * address and an interface name.
 */
#include <string>

#include <gtest/gtest.h>

#include "internal/topo/topo.h"

namespace drovantis::topo {
namespace {

// A numbered name gives the next number; a name without a usable one gives "drovantis1".
TEST(PlainFor, Companion) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"drovantis3", "drovantis4"}, {"drovantis0", "drovantis1"}, {"drovantis48", "drovantis49"},
      {"drovantis", "drovantis1"},  {"wg0", "drovantis1"},        {"drovantisX", "drovantis1"},
      {"", "drovantis1"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainFor(c.in), c.want) << c.in;
}

// The port is 20000 + 256 x interface number + last address byte: 20000 + 512 + 7 = 20519. Numbers
// above 48, foreign names and addresses that are not IPv4 give 0.
TEST(SpokeListenPort, Cases) {
  struct Case {
    std::string addr, name;
    int want;
  } cases[] = {
      {"10.99.0.7/24", "drovantis2", 20519},
      {"10.99.0.7", "", 20007},
      {"10.99.0.255/24", "drovantis48", 32543},  // the largest port
      {"10.99.0.7/24", "drovantis49", 0},
      {"10.99.0.7/24", "drovantis99999999999999999999999", 0},
      {"10.99.0.7/24", "drovantis", 20007},
      {"10.99.0.7/24", "wg0", 0},
      {"::ffff:10.99.0.9", "drovantis1", 20265},
      {"fd00::7/64", "drovantis1", 0},
      {"not-an-ip", "drovantis1", 0},
      {"", "drovantis1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(SpokeListenPort(c.addr, c.name), c.want) << c.addr << " " << c.name;
}

}  // namespace
}  // namespace drovantis::topo
