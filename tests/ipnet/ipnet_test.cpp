/*
 * Checks how CIDR text becomes a subnet with its host range, which texts are refused and with what
 * message, and when two subnets share addresses. Each test walks a table and names the failing
 * input in its output. The overlap cases are built by Parse, so a fault there shows up in them
 * too.
 */
#include <string>

#include <gtest/gtest.h>

#include "internal/ipnet/ipnet.h"

namespace drovantis::ipnet {
namespace {

// Host bits in the input are cleared, the first host is the network plus one and the last is the
// broadcast address minus one. The count is 2^(32 - prefix) - 2, so a /30 has 4 - 2 = 2 hosts.
TEST(Parse, Subnets) {
  struct Case {
    std::string in, network;
    int prefix;
    std::string first, last;
    // 64 bits, as a /0 has 4294967294 hosts, more than a signed 32-bit count holds.
    int64_t hosts;
  } cases[] = {
      {"10.99.0.0/24", "10.99.0.0", 24, "10.99.0.1", "10.99.0.254", 254},
      {"10.99.0.5/24", "10.99.0.0", 24, "10.99.0.1", "10.99.0.254", 254},
      {"10.99.0.0/30", "10.99.0.0", 30, "10.99.0.1", "10.99.0.2", 2},
      {"10.1.2.3/8", "10.0.0.0", 8, "10.0.0.1", "10.255.255.254", 16777214},
      {"200.1.2.3/1", "128.0.0.0", 1, "128.0.0.1", "255.255.255.254", 2147483646},
      {"1.2.3.4/0", "0.0.0.0", 0, "0.0.0.1", "255.255.255.254", 4294967294},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.in);
    ASSERT_TRUE(s) << c.in << ": " << s.error().Message();
    EXPECT_EQ(s->Network, c.network) << c.in;
    EXPECT_EQ(s->Prefix, c.prefix) << c.in;
    EXPECT_EQ(s->FirstHost, c.first) << c.in;
    EXPECT_EQ(s->LastHost, c.last) << c.in;
    EXPECT_EQ(s->Hosts, c.hosts) << c.in;
  }
}

// Messages are compared whole, so rewording one breaks this test. A /31 is well formed but too
// small, as 2 - 2 leaves no host, while a /33 is not a CIDR at all.
TEST(Parse, Errors) {
  struct Case {
    std::string in, message;
  } cases[] = {
      {"10.99.0.0/31", "ipnet: подсеть \"10.99.0.0/31\" слишком мала (нужны хостовые адреса)"},
      {"10.99.0.1/32", "ipnet: подсеть \"10.99.0.1/32\" слишком мала (нужны хостовые адреса)"},
      {"fd00::/64", "ipnet: поддерживается только IPv4: \"fd00::/64\""},
      {"10.99.0.0", "ipnet: неверный CIDR \"10.99.0.0\""},
      {"10.99.0.0/33", "ipnet: неверный CIDR \"10.99.0.0/33\""},
      {"10.99.0.0/-1", "ipnet: неверный CIDR \"10.99.0.0/-1\""},
      {"10.99.0.0/", "ipnet: неверный CIDR \"10.99.0.0/\""},
      {"10.99.0/24", "ipnet: неверный CIDR \"10.99.0/24\""},
      {"сеть/24", "ipnet: неверный CIDR \"сеть/24\""},
      {"", "ipnet: неверный CIDR \"\""},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.in);
    ASSERT_FALSE(s) << c.in;
    EXPECT_EQ(s.error().Message(), c.message);
  }
}

TEST(Overlaps, HostRanges) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"10.99.0.0/24", "10.99.0.128/25", true},
      {"10.99.0.0/25", "10.99.0.128/25", false},
      {"10.99.0.0/24", "10.99.1.0/24", false},
      {"10.99.0.0/24", "10.99.0.0/24", true},
      {"10.0.0.0/8", "10.200.3.0/24", true},
      {"200.0.0.0/8", "200.128.0.0/16", true},  // above 128.0.0.0: unsigned
      {"128.0.0.0/1", "10.0.0.0/8", false},
      {"192.168.0.0/30", "192.168.0.4/30", false},
  };
  for (const auto& c : cases) {
    auto a = Parse(c.a), b = Parse(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(Overlaps(*a, *b), c.want) << c.a << " " << c.b;
    // The answer may not depend on the order of the arguments.
    EXPECT_EQ(Overlaps(*b, *a), c.want) << c.b << " " << c.a;
  }
}

}  // namespace
}  // namespace drovantis::ipnet
