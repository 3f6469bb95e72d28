// Two sessions in two namespaces over a veth (IPv4 and IPv6), each with a
// socket-pair device, behaving towards each other as a spoke and a hub
// whose tunnel end follows the standard timers: the spoke initiates, the
// hub only answers.  Handshake confirmation, rekeying a busy tunnel,
// recovering from a restarted hub and datagram sizes at the MTU.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "session_fixture.h"
#include "tests/support/netns/ns_thread.h"

namespace drovantis::dataplane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::EchoRequest;
using testing::Metric;
using testing::NewKeys;
using testing::Node;
using testing::Peer;
using testing::WaitFor;
using testns::Netns;

constexpr uint16_t kHubPort = 40311;

// A counter of the namespace's IPv6 statistics, read by a thread inside it.
uint64_t Ip6Stat(Netns& ns, const std::string& name) {
  return ns.Run([&] {
    std::ifstream in("/proc/thread-self/net/snmp6");
    std::string key;
    uint64_t v = 0;
    while (in >> key >> v) {
      if (key == name) return v;
    }
    ADD_FAILURE() << "no " << name;
    return uint64_t{0};
  });
}

class WireNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    std::string pid = std::to_string(::getpid());
    nsHub_ = std::make_unique<Netns>("drvwH" + pid);
    nsSpoke_ = std::make_unique<Netns>("drvwS" + pid);
    ASSERT_TRUE(nsHub_->ok() && nsSpoke_->ok());
    ASSERT_TRUE(testns::Veth(*nsHub_, "vwh" + pid, "192.168.78.1/24", *nsSpoke_, "vws" + pid, "192.168.78.2/24"));
    ASSERT_EQ(testns::Ip({"-n", nsHub_->name(), "addr", "add", "fd78::1/64", "dev", "vwh" + pid, "nodad"}), 0);
    ASSERT_EQ(testns::Ip({"-n", nsSpoke_->name(), "addr", "add", "fd78::2/64", "dev", "vws" + pid, "nodad"}), 0);
  }
  void TearDown() override {
    spoke_.reset();
    hub_.reset();
  }

  InterfaceSpec hubSpec(bool obfuscated = false) const {
    InterfaceSpec s;
    s.ListenPort = kHubPort;
    s.PrivateKey.assign(kh_.Priv.begin(), kh_.Priv.end());
    s.Address = "10.77.0.1/24";  // the hub answers echo requests to it itself
    s.Peers = {Peer(ks_, {"10.77.0.2/32"})};
    if (obfuscated) s.Obfusc = testing::TestObfuscation();
    return s;
  }
  InterfaceSpec spokeSpec(const std::string& hubHost, bool obfuscated = false) const {
    InterfaceSpec s;
    s.PrivateKey.assign(ks_.Priv.begin(), ks_.Priv.end());
    s.Peers = {Peer(kh_, {"10.77.0.0/24"}, hubHost + ":" + std::to_string(kHubPort), false)};
    if (obfuscated) s.Obfusc = testing::TestObfuscation();
    return s;
  }
  void startHub(const InterfaceSpec& spec) {
    hub_ = std::make_unique<Node>();
    ASSERT_TRUE(nsHub_->Run([&] { return hub_->Open(spec); }));
  }
  void startSpoke(const InterfaceSpec& spec, SessionOptions opts = {}) {
    spoke_ = std::make_unique<Node>();
    ASSERT_TRUE(nsSpoke_->Run([&] { return spoke_->Open(spec, std::move(opts)); }));
  }
  int64_t spokeHandshake() { return spoke_->s().Handshakes()[kh_.PubBase64()].LastHandshake; }

  std::unique_ptr<Netns> nsHub_, nsSpoke_;
  WGKeypair kh_ = NewKeys(), ks_ = NewKeys();
  std::unique_ptr<Node> hub_, spoke_;
};

// Echo requests from the spoke to the hub's own address every period; the
// hub's replies are time-stamped as they come out of the spoke's device.
class EchoFlow {
 public:
  EchoFlow(Node& spoke, std::chrono::milliseconds period) : spoke_(spoke) {
    sender_ = std::thread([this, period] {
      for (uint16_t seq = 0; !stop_.load(); ++seq) {
        spoke_.Inject(EchoRequest("10.77.0.2", "10.77.0.1", seq));
        std::this_thread::sleep_for(period);
      }
    });
    reader_ = std::thread([this] {
      while (!stop_.load()) {
        if (spoke_.Delivered(50ms)) {
          std::lock_guard lk(mu_);
          replies_.push_back(Clock::now());
        }
      }
    });
  }
  ~EchoFlow() {
    stop_.store(true);
    sender_.join();
    reader_.join();
  }
  std::vector<Clock::time_point> Replies() {
    std::lock_guard lk(mu_);
    return replies_;
  }
  // The first reply at or after t, if any.
  std::optional<Clock::time_point> FirstReplyAfter(Clock::time_point t) {
    for (auto r : Replies()) {
      if (r >= t) return r;
    }
    return std::nullopt;
  }

 private:
  Node& spoke_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Clock::time_point> replies_;
  std::thread sender_, reader_;
};

// A responder may keep its traffic back until it receives on new keys: the
// initiator confirms them at once, with nothing of its own to send.
TEST_F(WireNetns, InitiatorConfirmsNewKeysAtOnce) {
  startHub(hubSpec());
  startSpoke(spokeSpec("192.168.78.1"));
  ASSERT_TRUE(WaitFor([&] { return spokeHandshake() > 0; }));
  EXPECT_TRUE(WaitFor([&] { return hub_->s().Counters()[ks_.PubBase64()].Rx > 0; }, 100ms))
      << "nothing reached the responder on the new keys";
}

// Under steady traffic the initiator renews its keys by age and never
// stops sending on keys too old for a standard peer: the flow keeps going
// through every rekey.
TEST_F(WireNetns, SteadyFlowRekeysByAgeWithoutAGap) {
  startHub(hubSpec());
  SessionOptions opts;
  opts.keyTimers = KeyTimers{2, 4};
  startSpoke(spokeSpec("192.168.78.1"), std::move(opts));
  ASSERT_TRUE(WaitFor([&] { return spokeHandshake() > 0; }));
  uint64_t rekeysBefore = Metric("drovantis_rekey_total");
  auto start = Clock::now();
  {
    EchoFlow flow(*spoke_, 20ms);
    std::this_thread::sleep_for(9s);
    auto replies = flow.Replies();
    ASSERT_FALSE(replies.empty());
    EXPECT_LT(replies.front() - start, 1s);
    auto gap = Clock::duration::zero();
    for (size_t i = 1; i < replies.size(); ++i) gap = std::max(gap, replies[i] - replies[i - 1]);
    EXPECT_LT(gap, 1s) << "longest gap " << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()
                       << " ms";
    EXPECT_LT(Clock::now() - replies.back(), 1s);
  }
  EXPECT_GE(Metric("drovantis_rekey_total") - rekeysBefore, 3u);
}

// A hub that restarts forgets the spoke's keys and does not initiate; the
// spoke's unanswered data wakes its scheduler instead of waiting out the
// 25-second round.  The handshake is first let age past the 25-second
// grace, as it is on a tunnel that has run for a while.
TEST_F(WireNetns, RestartedHubIsReachedAgainWithinSevenSeconds) {
  startHub(hubSpec());
  startSpoke(spokeSpec("192.168.78.1"));
  EchoFlow flow(*spoke_, 50ms);
  ASSERT_TRUE(WaitFor([&] { return !flow.Replies().empty(); }));
  auto up = flow.Replies().front();
  std::this_thread::sleep_until(up + 27s);
  hub_->Stop();
  auto restarted = Clock::now();
  startHub(hubSpec());
  ASSERT_TRUE(WaitFor([&] { return flow.FirstReplyAfter(restarted + 100ms).has_value(); }, 15s));
  auto back = *flow.FirstReplyAfter(restarted + 100ms);
  EXPECT_LT(back - restarted, 7s) << std::chrono::duration_cast<std::chrono::milliseconds>(back - restarted).count()
                                  << " ms";
}

// A packet of the device's full MTU leaves as one datagram over an IPv6
// path of 1500 bytes, plain and obfuscated: the padding stops at the MTU,
// and the obfuscation prefix is taken off the device's MTU.
TEST_F(WireNetns, FullSizePacketLeavesAsOneDatagramOverIPv6) {
  for (bool obfuscated : {false, true}) {
    SCOPED_TRACE(obfuscated ? "obfuscated" : "plain");
    InterfaceSpec hs = hubSpec(obfuscated);
    hs.Address.clear();  // the hub hands every packet to its device
    startHub(hs);
    startSpoke(spokeSpec("[fd78::1]", obfuscated));
    auto small = EchoRequest("10.77.0.2", "10.77.0.9", 1);
    ASSERT_TRUE(spoke_->SendUntilDelivered(*hub_, small));
    // A slow first handshake leaves repeats of the small packet on the way.
    while (hub_->Delivered(200ms)) {}
    auto params = wg::ObfuscationParams{};
    if (obfuscated) params = *EngineObfuscation(testing::TestObfuscation());
    size_t mtu = size_t(TunnelMTU(obfuscated ? &params : nullptr));
    EXPECT_EQ(mtu, obfuscated ? 1420u - 13u : 1420u);

    uint64_t fragsBefore = Ip6Stat(*nsSpoke_, "Ip6FragCreates");
    auto full = EchoRequest("10.77.0.2", "10.77.0.9", 2, mtu - 28);
    ASSERT_EQ(full.size(), mtu);
    spoke_->Inject(full);
    auto got = hub_->Delivered();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, full);
    EXPECT_EQ(Ip6Stat(*nsSpoke_, "Ip6FragCreates"), fragsBefore);
    spoke_.reset();
    hub_.reset();
  }
}

}  // namespace
}  // namespace drovantis::dataplane
