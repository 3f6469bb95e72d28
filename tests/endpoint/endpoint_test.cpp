/*
 * Tables and small lists pin down how endpoint texts are cut into host and port, rejoined, parsed
 * as addresses and ranked as candidates. The split cases explain the ranking ones: a candidate's
 * host has to be a plain address once the port after the last colon is gone. The ranking then
 * rests on the address classes checked here, loopback and private, and on a caller's predicate
 * that lifts some private addresses to the front.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/endpoint/endpoint.h"

namespace drovantis::endpoint {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A port that is not a number or does not fit gives 0, yet the host is still cut off:
// "a:99999999999" gives "a" and 0. A colon in first place leaves no host, so ":51820" stays whole.
TEST(SplitHostPort, Cases) {
  struct Case {
    std::string in, host;
    int port;
  } cases[] = {
      {"10.0.0.1:51820", "10.0.0.1", 51820},
      {"10.0.0.1", "10.0.0.1", 0},
      {":51820", ":51820", 0},
      {"hub.example:x", "hub.example", 0},
      {"hub.example:", "hub.example", 0},
      {"fd00::1:51820", "fd00::1", 51820},  // split at the last colon
      {"[fd00::1]:51820", "[fd00::1]", 51820},
      {"a:99999999999", "a", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    auto [host, port] = SplitHostPort(c.in);
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

TEST(WithPort, Cases) {
  struct Case {
    std::string host;
    int port;
    std::string want;
  } cases[] = {
      {"10.0.0.1", 51820, "10.0.0.1:51820"}, {"10.0.0.1", 0, "10.0.0.1"},     {"10.0.0.1", -1, "10.0.0.1"},
      {"10.0.0.1:5", 7, "10.0.0.1:5"},       {"fd00::1", 7, "fd00::1"},       {"hub", 1, "hub:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithPort(c.host, c.port), c.want) << c.host << " " << c.port;
}

TEST(ParseIP, FormsAndClasses) {
  struct Case {
    std::string in;
    bool ok, v4, loopback, priv;
  } cases[] = {
      {"10.1.2.3", true, true, false, true},
      {"172.16.0.1", true, true, false, true},
      {"172.31.255.255", true, true, false, true},
      {"172.32.0.1", true, true, false, false},
      {"172.15.255.255", true, true, false, false},
      {"192.168.7.7", true, true, false, true},
      {"192.169.0.1", true, true, false, false},
      {"127.0.0.1", true, true, true, false},
      {"127.255.0.9", true, true, true, false},
      {"::1", true, false, true, false},
      {"::ffff:10.0.0.1", true, true, false, true},
      {"::ffff:127.0.0.1", true, true, true, false},
      {"fc00::1", true, false, false, true},
      {"fdff::1", true, false, false, true},
      {"fe80::1", true, false, false, false},
      {"100.64.0.1", true, true, false, false},
      {"[::1]", false, false, false, false},
      {"hub.example", false, false, false, false},
      {"1.2.3", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    ASSERT_EQ(ip.has_value(), c.ok) << c.in;
    // Refused texts have no address to classify, so the flags in their rows are not read.
    if (!ip) continue;
    EXPECT_EQ(ip->v4, c.v4) << c.in;
    EXPECT_EQ(ip->IsLoopback(), c.loopback) << c.in;
    EXPECT_EQ(ip->IsPrivate(), c.priv) << c.in;
  }
  // The first octet lands in the top byte, which is what lets a predicate test for 10.x with a
  // shift by 24.
  EXPECT_EQ(ParseIP("10.1.2.3")->V4(), 0x0a010203u);
}

TEST(SortCands, Groups) {
  LocalTest in10 = [](const IPAddr& ip) { return ip.v4 && (ip.V4() >> 24) == 10; };
  EXPECT_THAT(SortCands({"127.0.0.1:1"}), ElementsAre("127.0.0.1:1"));  // one candidate: untouched
  EXPECT_THAT(SortCands({"hub.example:1"}), ElementsAre("hub.example:1"));
  EXPECT_THAT(SortCands({}), IsEmpty());
  // With a second candidate present the loopback one is dropped, though alone it was kept.
  EXPECT_THAT(SortCands({"127.0.0.1:1", "198.51.100.1:1"}), ElementsAre("198.51.100.1:1"));
  EXPECT_THAT(SortCands({"203.0.113.5:1", "192.168.1.2:1", "10.0.0.2:1"}, in10),
              ElementsAre("10.0.0.2:1", "192.168.1.2:1", "203.0.113.5:1"));
  // Without a predicate both private addresses share one group and keep their input order.
  EXPECT_THAT(SortCands({"203.0.113.5:1", "192.168.1.2:1", "10.0.0.2:1"}),
              ElementsAre("192.168.1.2:1", "10.0.0.2:1", "203.0.113.5:1"));
  // Names, bracketed IPv6, garbage and loopback go; link-local and shared
  // space count as public; the predicate only sees private addresses.
  std::vector<std::string> asked;
  LocalTest record = [&](const IPAddr& ip) {
    asked.push_back(std::to_string(ip.V4()));
    return false;
  };
  // "::1:3" splits into loopback ::1 and goes, while "fd00::1:6" splits into private fd00::1 and
  // stays.
  EXPECT_THAT(SortCands({"hub.example:1", "[fd00::1]:2", "junk", "::1:3", "169.254.1.1:4", "100.64.0.1:5",
                         "fd00::1:6", "8.8.4.4:7", "172.16.0.9:8"},
                        record),
              ElementsAre("fd00::1:6", "172.16.0.9:8", "169.254.1.1:4", "100.64.0.1:5", "8.8.4.4:7"));
  // The two asked about are fd00::1 and 172.16.0.9.
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_THAT(SortCands({"127.0.0.1:1", "::1:2", "x:3"}), IsEmpty());
}

}  // namespace
}  // namespace drovantis::endpoint
