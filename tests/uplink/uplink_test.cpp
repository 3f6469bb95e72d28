// The uplink probe: reading probe addresses, and a prober with two uplinks
// to one address, of which only one serves it, so that a probe bound to the
// other must fail by TCP and by ICMP alike.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/uplink/uplink.h"
#include "tests/support/netns/netns.h"

namespace drovantis::uplink {
namespace {

using namespace std::chrono_literals;
using testsupport::NetNs;

TEST(UplinkSplit, ProbeAddresses) {
  struct Case {
    std::string in;
    std::string host;
    int port = 0;
    bool explicitPort = false;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"1.1.1.1", "1.1.1.1", 0, false, ""},
      {"  1.1.1.1:853\t", "1.1.1.1", 853, true, ""},
      {"[2606:4700::1111]", "2606:4700::1111", 0, false, ""},
      {"[2606:4700::1111]:443", "2606:4700::1111", 443, true, ""},
      {"2606:4700::1111", "2606:4700::1111", 0, false, ""},
      {"dns.example:65535", "dns.example", 65535, true, ""},
      {"dns.example:0", "", 0, false, "uplink: неверный порт в \"dns.example:0\""},
      {"dns.example:70000", "", 0, false, "uplink: неверный порт в \"dns.example:70000\""},
      {"dns.example:", "", 0, false, "uplink: неверный порт в \"dns.example:\""},
      {"dns.example:https", "", 0, false, "uplink: неверный порт в \"dns.example:https\""},
      {"   ", "", 0, false, "uplink: пустой адрес пробы"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = Split(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->Host, c.host);
    EXPECT_EQ(a->Port, c.port);
    EXPECT_EQ(a->Explicit, c.explicitPort);
  }
  EXPECT_FALSE(Probe("", "", 1s).Ok);
  EXPECT_FALSE(Probe("", "[]", 1s).Ok);
}

// A TCP listener on a fixed address, made inside the namespace it serves.
class Listener {
 public:
  Listener(const std::string& addr, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
  }
  ~Listener() { ::close(fd_); }

 private:
  int fd_ = -1;
};

TEST(UplinkProbe, StaysOnTheGivenDevice) {
  RequireRoot();
  // The prober reaches 10.90.0.1 over two links; "good" serves it on TCP
  // 8443 and answers echoes, "bad" holds the same address but serves
  // nothing and ignores echoes.  The route through good is preferred.
  NetNs prober("upl-p"), good("upl-g"), bad("upl-b");
  testsupport::VethPair toGood(prober, "10.82.1.1/24", good, "10.82.1.2/24");
  testsupport::VethPair toBad(prober, "10.82.2.1/24", bad, "10.82.2.2/24");
  for (const NetNs* ns : {&good, &bad}) {
    ASSERT_TRUE(testsupport::Ip({"-n", ns->Name(), "addr", "add", "10.90.0.1/32", "dev", "lo"}));
  }
  ASSERT_TRUE(testsupport::Ip(
      {"-n", prober.Name(), "route", "add", "10.90.0.1", "via", "10.82.1.2", "dev", toGood.NameA(), "metric", "10"}));
  ASSERT_TRUE(testsupport::Ip(
      {"-n", prober.Name(), "route", "add", "10.90.0.1", "via", "10.82.2.2", "dev", toBad.NameA(), "metric", "100"}));
  ASSERT_EQ(testsupport::RunIn(bad, {"sysctl", "-w", "net.ipv4.icmp_echo_ignore_all=1"}).exit_code, 0);
  std::unique_ptr<Listener> served;
  ASSERT_TRUE(testsupport::RunInNs(good, [&] { served = std::make_unique<Listener>("10.90.0.1", 8443); }));

  struct Case {
    const char* name;
    std::string iface;
    std::string addr;
    Outcome want;
  };
  const std::vector<Case> cases = {
      {"tcp through the serving link", toGood.NameA(), "10.90.0.1:8443", {true, "tcp"}},
      {"tcp bound to the other link", toBad.NameA(), "10.90.0.1:8443", {false, ""}},
      {"tcp unbound follows the route", "", "10.90.0.1:8443", {true, "tcp"}},
      {"icmp fallback through the serving link", toGood.NameA(), "10.90.0.1", {true, "icmp"}},
      {"icmp fallback bound to the other link", toBad.NameA(), "10.90.0.1", {false, ""}},
      {"explicit port never falls back", toGood.NameA(), "10.90.0.1:443", {false, ""}},
      {"device that does not exist", "nosuchdev0", "10.90.0.1:8443", {false, ""}},
  };
  ASSERT_TRUE(testsupport::RunInNs(prober, [&] {
    for (const auto& c : cases) {
      auto got = Probe(c.iface, c.addr, 1s);
      EXPECT_EQ(got.Ok, c.want.Ok) << c.name;
      EXPECT_EQ(got.Method, c.want.Method) << c.name;
    }
  }));
}

}  // namespace
}  // namespace drovantis::uplink
