// Speed tests between two spokes on the userspace back-end, in
// namespaces: A and B each have a tunnel to a hub that forwards between
// its peers, and may reach each other point to point as well.  B runs the
// responder with the agent's acceptance rule; A runs the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "internal/agent/local/speedtest_tunnel.h"
#include "internal/dataplane/backend.h"
#include "internal/rate/rate.h"
#include "tests/support/agent/userspace_tunnel.h"
#include "tests/support/netns/hub_and_nodes.h"
#include "tests/support/netns/netns.h"
#include "tests/support/netns/ns_thread.h"
#include "tests/support/speedtest/ns_responder.h"

namespace drovantis::agent {
namespace {

using namespace std::chrono_literals;
using testsupport::HubAndNodes;
using testsupport::NetNs;
using testsupport::RunIn;
using testsupport::RunInNs;

constexpr const char* kHubIp = "192.168.76.1";
constexpr const char* kAIp = "192.168.76.2";
constexpr const char* kBIp = "192.168.76.3";
constexpr uint16_t kHubPort = 42610;
constexpr uint16_t kAPort = 42611;
constexpr uint16_t kBPort = 42612;
constexpr const char* kSubnet = "10.86.0.0/24";
constexpr const char* kA = "10.86.0.2";
constexpr const char* kB = "10.86.0.3";
// B's device has a tunnel's name, so only the running-profile rule can
// tell it from one that the agent does not run.
constexpr const char* kBDev = "drovantis3";

std::string ep(const char* ip, uint16_t port) { return std::string(ip) + ":" + std::to_string(port); }

sockaddr_in sockAddr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Responder serves port 51999 inside ns with the agent's rule.
struct Responder : testsupport::NsResponder {
  explicit Responder(const NetNs& ns) : NsResponder(ns, speedtestArrivalAllowed) {}
};

class SpeedtestTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    RequireRoot();
    net_ = std::make_unique<HubAndNodes>("sth", std::string(kHubIp) + "/24");
    hubNs_ = &net_->Hub();
    aNs_ = &net_->Add("sta", std::string(kAIp) + "/24");
    bNs_ = &net_->Add("stb", std::string(kBIp) + "/24");
    hk_ = *dataplane::GenerateWGKeypair();
    ak_ = *dataplane::GenerateWGKeypair();
    bk_ = *dataplane::GenerateWGKeypair();
  }
  void TearDown() override {
    unregisterB();
    for (auto* dp : {a_.get(), b_.get(), hub_.get()}) {
      if (dp) (void)dp->Close();
    }
  }

  // up brings the three tunnels up; with direct, A and B also reach each
  // other point to point.  It waits until A's echo reaches B.
  void up(bool direct) {
    hub_ = start(*hubNs_, "drovantis1", hk_, "10.86.0.1/24", kHubPort, true,
                 {testing::TunnelPeer(ak_, "node-a", {std::string(kA) + "/32"}, "", false),
                  testing::TunnelPeer(bk_, "node-b", {std::string(kB) + "/32"}, "", false)});
    aPeers_ = {testing::TunnelPeer(hk_, "hub", {kSubnet}, ep(kHubIp, kHubPort), false)};
    std::vector<dataplane::PeerSpec> bPeers = {testing::TunnelPeer(hk_, "hub", {kSubnet}, ep(kHubIp, kHubPort), false)};
    if (direct) {
      aPeers_.push_back(testing::TunnelPeer(bk_, "node-b", {std::string(kB) + "/32"}, ep(kBIp, kBPort), true));
      bPeers.push_back(testing::TunnelPeer(ak_, "node-a", {std::string(kA) + "/32"}, ep(kAIp, kAPort), true));
    }
    a_ = start(*aNs_, "drovantis2", ak_, std::string(kA) + "/24", kAPort, false, aPeers_);
    b_ = start(*bNs_, kBDev, bk_, std::string(kB) + "/24", kBPort, false, bPeers);
    ASSERT_TRUE(hub_ && a_ && b_);
    bool reached = false;
    ASSERT_TRUE(RunInNs(*aNs_, [&] { reached = testns::PingUntil(kB, 10s); }));
    ASSERT_TRUE(reached) << "B not reachable through the tunnel";
  }

  dataplane::DatapathPtr start(const NetNs& ns, const std::string& name, const dataplane::WGKeypair& k,
                               const std::string& addr, uint16_t port, bool server,
                               std::vector<dataplane::PeerSpec> peers) {
    return testing::StartUserspaceTunnel(ns, name, k, addr, port, server, std::move(peers));
  }

  // B's profile runs: its tunnel device is where the responder takes tests.
  void registerB() {
    auto p = std::make_shared<SpokeProfile>();
    p->cluster = "st-netns-b";
    p->iface = kBDev;
    std::lock_guard lk(ProfilesMu);
    agentProfiles[p->cluster] = p;
  }
  void unregisterB() {
    std::lock_guard lk(ProfilesMu);
    agentProfiles.erase("st-netns-b");
  }

  // speedtestFromA runs DoSpeedtest on a task inside A's namespace.
  base::Result<base::Json> speedtestFromA(const std::string& name, const v1::ListNodesResponse* nodes,
                                          const DirectAliveFunc& check, int64_t rateBps = 40000000) {
    base::Result<base::Json> out = base::Fail(base::Errorf("not run"));
    const std::string dev = a_->IfaceName();
    auto st = RunInNs(*aNs_, [&] {
      out = DoSpeedtest(base::Context::Background(), name,
                        SpeedtestOpts{.Duration = 1, .Size = 1200, .Direction = "both", .Rate = rateBps},
                        {IfacePeers{dev, aPeers_}}, nodes, BackendsByIface{{dev, a_}}, check);
    });
    if (!st) return base::Fail(st.error());
    return out;
  }

  std::unique_ptr<HubAndNodes> net_;
  const NetNs *hubNs_ = nullptr, *aNs_ = nullptr, *bNs_ = nullptr;
  dataplane::WGKeypair hk_, ak_, bk_;
  dataplane::DatapathPtr hub_, a_, b_;
  std::vector<dataplane::PeerSpec> aPeers_;
};

// expectMeasured: the answer of a test held to 40 Mbit/s, or of one
// without a limit (limited false), which runs as fast as the path goes.
void expectMeasured(const base::Json& m, bool limited = true) {
  EXPECT_EQ(m["addr"], kB);
  EXPECT_EQ(m["kind"], "userspace");
  EXPECT_EQ(m["error"], "");
  EXPECT_GT(m["rtt_before_ms"].get<double>(), 0);
  EXPECT_GT(m["rtt_after_ms"].get<double>(), 0);
  for (const char* phase : {"tx", "rx"}) {
    SCOPED_TRACE(phase);
    ASSERT_TRUE(m.contains(phase));
    const double mbps = m[phase]["mbps"].get<double>();
    if (limited) {
      EXPECT_NEAR(mbps, 40, 4);
    }
    EXPECT_GT(mbps, 0);
    // The tunnel's counters see the datagrams with their encapsulation.
    EXPECT_GT(m[phase]["wire_mbps"].get<double>(), mbps);
  }
}

TEST_F(SpeedtestTunnel, ThroughTheHubTheHubPeerCarriesAndGetsTheCapacity) {
  ASSERT_NO_FATAL_FAILURE(up(false));
  registerB();
  Responder r(*bNs_);
  // B has no /32 in A's tunnel: only the hub's list knows its address.
  v1::ListNodesResponse nodes;
  auto* n = nodes.add_nodes();
  n->set_name("node-b");
  n->set_wg_addr(kB);
  // Only a test without a rate limit records the capacity (a limited one
  // records nothing: DoSpeedtest's loopback test), on the peer that carried it.
  auto res = speedtestFromA("node-b", &nodes, {}, 0);
  ASSERT_TRUE(res) << res.error().Message();
  const base::Json& m = *res;
  expectMeasured(m, false);
  EXPECT_EQ(m["target"], "node-b");
  EXPECT_EQ(m["iface"], a_->IfaceName());
  EXPECT_EQ(m["path"], "hub");
  EXPECT_EQ(m["via"], "hub");
  const double capacity = m["capacity_bps"].get<double>();
  EXPECT_GT(capacity, 0);
  auto samples = rate::Snapshot(a_->IfaceName());
  EXPECT_DOUBLE_EQ(samples[hk_.PubBase64()].CapacityBps, capacity);
  EXPECT_FALSE(samples.contains(bk_.PubBase64()));
}

TEST_F(SpeedtestTunnel, StraightToTheDirectPeer) {
  ASSERT_NO_FATAL_FAILURE(up(true));
  registerB();
  Responder r(*bNs_);
  auto* checker = dataplane::CapabilityOf<dataplane::DirectPathChecker>(a_.get());
  ASSERT_NE(checker, nullptr);
  const std::string bKey = bk_.PubBase64();
  for (auto end = std::chrono::steady_clock::now() + 10s;
       !checker->PeerDirectAlive(bKey) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(checker->PeerDirectAlive(bKey)) << "the direct path never came alive";
  auto res = speedtestFromA(
      "node-b", nullptr, [checker](const std::string& k) { return checker->PeerDirectAlive(k); }, 0);
  ASSERT_TRUE(res) << res.error().Message();
  const base::Json& m = *res;
  expectMeasured(m, false);
  EXPECT_EQ(m["path"], "direct");
  EXPECT_EQ(m["via"], "node-b");
  auto samples = rate::Snapshot(a_->IfaceName());
  EXPECT_DOUBLE_EQ(samples[bKey].CapacityBps, m["capacity_bps"].get<double>());
  EXPECT_FALSE(samples.contains(hk_.PubBase64()));
}

// UdpFromA is a socket opened in A's namespace that sends HELLOs and reads
// what comes back.
class UdpFromA {
 public:
  explicit UdpFromA(const NetNs& a) {
    (void)RunInNs(a, [&] { fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  }
  ~UdpFromA() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  void Send(const char* ip, const speedtest::Bytes& b) {
    auto to = sockAddr(ip, speedtest::Port);
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Recv: the next datagram that parses within limit.
  std::optional<speedtest::Message> Recv(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
      uint8_t buf[speedtest::readBufLen];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) continue;
      if (auto m = speedtest::parse(speedtest::ByteView(buf, size_t(n)))) return *m;
    }
  }

 private:
  int fd_ = -1;
};

TEST_F(SpeedtestTunnel, HelloServedOnlyOnARunningProfilesTunnel) {
  ASSERT_NO_FATAL_FAILURE(up(false));
  Responder r(*bNs_);
  UdpFromA udp(*aNs_);
  ASSERT_TRUE(udp.Ok());
  auto hello = [](uint64_t id) { return speedtest::encodeHello(id, speedtest::DirTX, 100, 200, 1000000); };

  // A tunnel device that no running profile owns is not vouched for.
  udp.Send(kB, hello(1));
  EXPECT_FALSE(udp.Recv(1500ms)) << "answered on a tunnel the agent does not run";

  registerB();
  // The LAN side gets nothing, even from a private address.
  udp.Send(kBIp, hello(2));
  EXPECT_FALSE(udp.Recv(1500ms)) << "answered a HELLO from the LAN";

  udp.Send(kB, hello(3));
  auto ack = udp.Recv(3s);
  ASSERT_TRUE(ack) << "no answer through the running profile's tunnel";
  EXPECT_EQ(ack->Type, speedtest::msgAck);
  EXPECT_EQ(ack->TestID, 3u);
  udp.Send(kB, speedtest::encodeStop(3, 0));
  auto report = udp.Recv(3s);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Type, speedtest::msgReport);
  EXPECT_EQ(report->Packets, 0u);
}

}  // namespace
}  // namespace drovantis::agent
