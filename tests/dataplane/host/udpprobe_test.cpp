// Reachability by UDP: silence and answers count as reachable, errors the
// network reports for the path do not.
#include "internal/dataplane/host/udpprobe.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/netns/netns.h"

namespace drovantis::dataplane {
namespace {

using namespace std::chrono_literals;

// Loopback socket bound to a free port; optionally echoing what it gets.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool echo) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    socklen_t len = sizeof(sa);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (echo) {
      echo_ = std::thread([this] {
        char buf[64];
        sockaddr_in from{};
        socklen_t flen = sizeof(from);
        ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n > 0) ::sendto(fd_, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), flen);
      });
    }
  }
  ~LoopbackPort() {
    if (echo_.joinable()) echo_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Closing leaves a port that nothing listens on.
  int Release() {
    ::close(fd_);
    fd_ = -1;
    return port_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread echo_;
};

TEST(UdpProbe, Loopback) {
  {
    LoopbackPort silent(false);
    auto start = std::chrono::steady_clock::now();
    auto r = ProbeUDP("127.0.0.1", silent.port(), 150ms);
    EXPECT_TRUE(r.Reachable) << r.Err;
    EXPECT_EQ(r.Err, "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  }
  {
    LoopbackPort echo(true);
    auto start = std::chrono::steady_clock::now();
    auto r = ProbeUDP("localhost", echo.port(), 10s);
    EXPECT_TRUE(r.Reachable) << r.Err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  {
    LoopbackPort gone(false);
    int port = gone.Release();
    auto r = ProbeUDP("127.0.0.1", port, 2s);
    EXPECT_FALSE(r.Reachable);
    EXPECT_THAT(base::ToLower(r.Err), ::testing::HasSubstr("connection refused"));
  }
}

// Paths the network reports as unreachable: an unreachable route, no route
// at all, and a router that answers the datagram with an ICMP error the
// socket reports (administratively prohibited; plain host-unreachable is
// only advisory for a datagram socket).
TEST(UdpProbe, UnreachablePaths) {
  RequireRoot();
  testsupport::NetNs host("probe-h"), router("probe-r");
  testsupport::VethPair link(host, "10.74.0.2/24", router, "10.74.0.1/24");
  ASSERT_TRUE(testsupport::Ip({"-n", host.Name(), "route", "add", "10.75.0.0/16", "via", "10.74.0.1"}));
  ASSERT_TRUE(testsupport::Ip({"-n", host.Name(), "route", "add", "unreachable", "10.76.0.0/16"}));
  ASSERT_TRUE(testsupport::Ip({"-n", router.Name(), "route", "add", "prohibit", "10.75.0.0/16"}));
  ASSERT_EQ(testsupport::RunIn(router, {"sysctl", "-w", "net.ipv4.ip_forward=1"}).exit_code, 0);

  struct Case {
    std::string name;
    std::string host;
    std::string stage;  // where the failure shows: at connect or at the read
  };
  const std::vector<Case> cases = {
      {"unreachable route", "10.76.0.1", "dial udp"},
      {"no route", "10.99.0.1", "dial udp"},
      {"icmp from router", "10.75.0.1", "read udp"},
  };
  for (const auto& c : cases) {
    ProbeResult r;
    ASSERT_TRUE(testsupport::RunInNs(host, [&] { r = ProbeUDP(c.host, 51820, 2s); }));
    EXPECT_FALSE(r.Reachable) << c.name;
    EXPECT_TRUE(udpprobe_detail::isUnreachable(r.Err)) << c.name << ": " << r.Err;
    EXPECT_THAT(r.Err, ::testing::StartsWith(c.stage)) << c.name;
  }
}

TEST(UdpProbe, DialFailures) {
  auto r = ProbeUDP("no-such-host.invalid", 51820, 100ms);
  EXPECT_FALSE(r.Reachable);
  EXPECT_THAT(r.Err, ::testing::StartsWith("dial udp no-such-host.invalid:51820: "));
  auto bad = ProbeUDP("127.0.0.1", 0, 100ms);
  EXPECT_FALSE(bad.Reachable);
  EXPECT_FALSE(bad.Err.empty());
}

TEST(UdpProbe, AddressForm) {
  using udpprobe_detail::hostPort;
  EXPECT_EQ(hostPort("fd00::1", 51820), "[fd00::1]:51820");
  EXPECT_EQ(hostPort("[fd00::1]", 51820), "[fd00::1]:51820");
  EXPECT_EQ(hostPort("hub.example", 443), "hub.example:443");
  EXPECT_EQ(hostPort("10.0.0.1", 1), "10.0.0.1:1");
}

TEST(UdpProbe, UnreachableWords) {
  using udpprobe_detail::containsFold;
  using udpprobe_detail::isUnreachable;
  struct Case {
    std::string err;
    bool unreachable;
  };
  const std::vector<Case> cases = {
      {"read udp 1.2.3.4:5: recvfrom: Connection Refused", true},
      {"connect: Network is unreachable", true},
      {"recvfrom: No route to host", true},
      {"icmp host prohibited", true},
      {"i/o timeout", false},
      {"Resource temporarily unavailable", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUnreachable(c.err), c.unreachable) << c.err;

  EXPECT_TRUE(containsFold("ÉCOLE Refused", "refused"));
  // Only ASCII letters fold; other letters must match as they are.
  EXPECT_FALSE(containsFold("ÉCOLE", "école"));
  // Invalid bytes on both sides read as the replacement character.
  EXPECT_TRUE(
      containsFold("a\xff"
                   "b",
                   "\xfe"
                   "B"));
}

}  // namespace
}  // namespace drovantis::dataplane
