// Direct paths between two spokes on the userspace back-end, in
// namespaces: A and B reach each other point to point and, through a hub
// that forwards between its peers, by relay.  Supervision and the epoch
// holds are driven tick by tick from here; the supervision clock runs ten
// times as fast as the wall, so the back-off plays out in seconds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include "internal/agent/direct/epochs.h"
#include "internal/agent/direct/supervision.h"
#include "internal/dataplane/backend.h"
#include "tests/support/agent/userspace_tunnel.h"
#include "tests/support/netns/hub_and_nodes.h"
#include "tests/support/netns/netns.h"

namespace drovantis::agent {
namespace {

using namespace std::chrono_literals;
using testsupport::HubAndNodes;
using testsupport::NetNs;
using testsupport::RunIn;
using testsupport::RunInNs;
using Clock = std::chrono::steady_clock;

// Builds a hub and two spokes in their own namespaces, then ticks both spokes' supervision by hand
// while a UDP echo runs through the tunnels. SetUp starts the three tunnels before prepare gives
// each spoke its tuning, monitor and first peer list. One test drops the direct path with nft
// rules and follows fallback, retries and recovery; the other moves a peer to the relay by a
// changed epoch and waits for its release. Supervision is timed by simNow_, echo gaps by the
// steady clock and epoch holds by wall seconds, and the three must not be mixed.
constexpr const char* kHubIp = "192.168.74.1";
constexpr const char* kAIp = "192.168.74.2";
constexpr const char* kBIp = "192.168.74.3";
constexpr uint16_t kHubPort = 42510;
constexpr uint16_t kAPort = 42511;
constexpr uint16_t kBPort = 42512;
constexpr uint16_t kEchoPort = 7300;
// The spokes give this whole range to the hub and a /32 to each other. WireGuard picks the longest
// matching prefix, so traffic goes direct while the /32 is in place and through the hub once it is
// gone.
constexpr const char* kSubnet = "10.83.0.0/24";
constexpr const char* kA = "10.83.0.2";
constexpr const char* kB = "10.83.0.3";

int64_t wallS() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

sockaddr_in sockAddr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Echo runs a UDP echo in B and a sender in A that sends a numbered
// datagram every 20 ms; it records when replies came back.
class Echo {
 public:
  // A socket belongs to the namespace it was created in, so only the binding runs inside A and B
  // and the threads can run anywhere. If either bind fails no thread starts, which is why callers
  // check Ok() first.
  Echo(const NetNs& a, const NetNs& b) {
    (void)RunInNs(b, [&] { srv_ = bindTo(kB, kEchoPort); });
    (void)RunInNs(a, [&] { cli_ = bindTo(kA, 0); });
    if (srv_ < 0 || cli_ < 0) return;
    server_ = std::thread([this] { serve(); });
    client_ = std::thread([this] { send(); });
  }
  // The threads are joined before the sockets close; otherwise one could poll a descriptor that is
  // already closed or reused. Both loops poll with short timeouts, so the joins end soon.
  ~Echo() {
    stop_ = true;
    if (server_.joinable()) server_.join();
    if (client_.joinable()) client_.join();
    if (srv_ >= 0) ::close(srv_);
    if (cli_ >= 0) ::close(cli_);
  }
  bool Ok() const { return srv_ >= 0 && cli_ >= 0; }
  int Sent() const { return sent_; }
  int Replies() const { return replies_; }
  int Requests() const { return requests_; }
  // The longest time without a reply since `since`.
  Clock::duration LongestGapSince(Clock::time_point since) {
    std::lock_guard lock(mu_);
    Clock::time_point prev = since;
    Clock::duration gap{};
    for (auto t : replyTimes_) {
      if (t < since) continue;
      gap = std::max(gap, t - prev);
      prev = t;
    }
    return std::max(gap, Clock::now() - prev);
  }

 private:
  // Returns the bound descriptor or -1. Port 0 leaves the choice to the kernel, which suits the
  // client, since the server answers to whatever address it sees.
  static int bindTo(const char* ip, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a = sockAddr(ip, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void serve() {
    while (!stop_) {
      pollfd p{srv_, POLLIN, 0};
      // Waits at most 50 ms so that stop_ is noticed even when no traffic arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[64];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(srv_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      ++requests_;
      ::sendto(srv_, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  void send() {
    auto dst = sockAddr(kB, kEchoPort);
    auto next = Clock::now();
    while (!stop_) {
      if (Clock::now() >= next) {
        // Counted whether or not sendto succeeds, so a datagram that could not leave shows up as
        // lost.
        int seq = sent_++;
        ::sendto(cli_, &seq, sizeof seq, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
        // Advances from the planned time, not from now, so a late round is caught up and the rate
        // stays at 50 datagrams a second.
        next += 20ms;
      }
      pollfd p{cli_, POLLIN, 0};
      // The wait is well below the 20 ms interval, because this one thread must both keep the
      // sending schedule and collect replies.
      if (::poll(&p, 1, 5) <= 0) continue;
      int seq;
      if (::recv(cli_, &seq, sizeof seq, 0) != ssize_t(sizeof seq)) continue;
      ++replies_;
      // The counters are atomic; only the list of times needs the lock, as the test thread walks
      // it in LongestGapSince.
      std::lock_guard lock(mu_);
      replyTimes_.push_back(Clock::now());
    }
  }

  int srv_ = -1;
  int cli_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::atomic<int> replies_{0};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::vector<Clock::time_point> replyTimes_;
  std::thread server_;
  std::thread client_;
};

class DirectPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    RequireRoot();
    net_ = std::make_unique<HubAndNodes>("suph", std::string(kHubIp) + "/24");
    hubNs_ = &net_->Hub();
    aNs_ = &net_->Add("supa", std::string(kAIp) + "/24");
    bNs_ = &net_->Add("supb", std::string(kBIp) + "/24");
    hk_ = *dataplane::GenerateWGKeypair();
    ak_ = *dataplane::GenerateWGKeypair();
    bk_ = *dataplane::GenerateWGKeypair();

    const std::string hubEp = std::string(kHubIp) + ":" + std::to_string(kHubPort);
    // The hub has no endpoint for either spoke and learns each address from the packets they send,
    // so the spokes have to speak first.
    hub_ = start(*hubNs_, "suph0", hk_, "10.83.0.1/24", kHubPort, true,
                 {testing::TunnelPeer(ak_, "node-a", {std::string(kA) + "/32"}, "", false),
                  testing::TunnelPeer(bk_, "node-b", {std::string(kB) + "/32"}, "", false)});
    aPeers_ = {testing::TunnelPeer(hk_, "hub", {kSubnet}, hubEp, false),
               testing::TunnelPeer(bk_, "node-b", {std::string(kB) + "/32"},
                                   std::string(kBIp) + ":" + std::to_string(kBPort), true)};
    bPeers_ = {testing::TunnelPeer(hk_, "hub", {kSubnet}, hubEp, false),
               testing::TunnelPeer(ak_, "node-a", {std::string(kA) + "/32"},
                                   std::string(kAIp) + ":" + std::to_string(kAPort), true)};
    a_.dp = start(*aNs_, "supa0", ak_, std::string(kA) + "/24", kAPort, false, aPeers_);
    b_.dp = start(*bNs_, "supb0", bk_, std::string(kB) + "/24", kBPort, false, bPeers_);
    // Must come before prepare, which dereferences the data plane.
    ASSERT_TRUE(hub_ && a_.dp && b_.dp);
    prepare(a_, "node-a", aPeers_);
    prepare(b_, "node-b", bPeers_);
  }
  void TearDown() override {
    // Stops the echo threads before the tunnels under them close. The pointers are checked because
    // SetUp may have ended early.
    echo_.reset();
    for (auto* dp : {a_.dp.get(), b_.dp.get(), hub_.get()}) {
      if (dp) (void)dp->Close();
    }
  }

  dataplane::DatapathPtr start(const NetNs& ns, const std::string& name, const dataplane::WGKeypair& k,
                               const std::string& addr, uint16_t port, bool server,
                               std::vector<dataplane::PeerSpec> peers) {
    return testing::StartUserspaceTunnel(ns, name, k, addr, port, server, std::move(peers));
  }

  // prepare gives a profile the tuning under test: liveness from received
  // traffic alone, the shortest retry, and the supervision clock.
  void prepare(SpokeProfile& p, const std::string& node, const std::vector<dataplane::PeerSpec>& peers) {
    p.cluster = "sup";
    p.nodeName = node;
    supParams t;
    // Probes are off and a handshake is fresh for one second only, which leaves growing receive
    // counters to keep a peer alive. The retry of 15 s is the base that the delays of 15, 30 and
    // 60 s are built from.
    t.p2pProbeS = 0;
    t.p2pHSFreshS = 1;
    t.p2pIdleTtlS = 0;
    t.p2pRetryS = 15;
    p.curParams = std::make_shared<const supParams>(t);
    monitor::Deps deps;
    // The monitor has to read the same clock that supTick is given, or its ages would lag behind
    // by the tenfold speed.
    deps.Now = [this] { return simNow_.load() * 1'000'000'000; };
    deps.Ping = [](const std::string&, const std::string&, int, int) -> base::Result<ping::Result> {
      return base::Fail(base::Errorf("no ping here"));
    };
    p.mon = std::make_shared<monitor::Monitor>(p.dp, p.dp->IfaceName(), p.cluster, deps);
    dataplane::InterfaceSpec spec;
    spec.Peers = peers;
    p.lastSpec = spec;
    p.lastRawSpec = spec;
    syncDirectSup(p, ctx_, peers, simNow_);
  }

  // step advances the supervision clock by a second, 100 ms of wall time,
  // and ticks both spokes.
  void step() {
    std::this_thread::sleep_for(100ms);
    ++simNow_;
    supTick(a_, ctx_, simNow_);
    supTick(b_, ctx_, simNow_);
  }
  // Uses at(), which throws if A does not supervise B.
  const directSupPeer& aToB() { return a_.directSup.at(bk_.PubBase64()); }
  // Filters only in A, by B's outer address and in both directions. Packets to and from the hub do
  // not match, so the relay keeps working. Deleting the table removes its chains and rules in one
  // go.
  void blockDirect(bool on) {
    if (on) {
      ASSERT_EQ(RunIn(*aNs_, {"nft", "add", "table", "inet", "suptest"}).exit_code, 0);
      ASSERT_EQ(RunIn(*aNs_, {"nft", "add", "chain", "inet", "suptest", "out", "{", "type", "filter", "hook", "output",
                              "priority", "0", ";", "}"})
                    .exit_code,
                0);
      ASSERT_EQ(RunIn(*aNs_, {"nft", "add", "chain", "inet", "suptest", "in", "{", "type", "filter", "hook", "input",
                              "priority", "0", ";", "}"})
                    .exit_code,
                0);
      ASSERT_EQ(RunIn(*aNs_, {"nft", "add", "rule", "inet", "suptest", "out", "ip", "daddr", kBIp, "drop"}).exit_code,
                0);
      ASSERT_EQ(RunIn(*aNs_, {"nft", "add", "rule", "inet", "suptest", "in", "ip", "saddr", kBIp, "drop"}).exit_code,
                0);
    } else {
      ASSERT_EQ(RunIn(*aNs_, {"nft", "delete", "table", "inet", "suptest"}).exit_code, 0);
    }
  }

  base::ContextPtr ctx_ = base::Context::Background();
  std::unique_ptr<HubAndNodes> net_;
  const NetNs *hubNs_ = nullptr, *aNs_ = nullptr, *bNs_ = nullptr;
  dataplane::WGKeypair hk_, ak_, bk_;
  dataplane::DatapathPtr hub_;
  std::vector<dataplane::PeerSpec> aPeers_, bPeers_;
  SpokeProfile a_, b_;
  std::atomic<int64_t> simNow_{wallS()};
  std::unique_ptr<Echo> echo_;
};

TEST_F(DirectPaths, DroppedDirectPathFallsBackToRelayAndIsRetriedWithBackoff) {
  echo_ = std::make_unique<Echo>(*aNs_, *bNs_);
  ASSERT_TRUE(echo_->Ok());
  // Waits for real traffic instead of a fixed time; 100 steps are about ten seconds.
  for (int i = 0; i < 100 && echo_->Replies() < 20; ++i) step();
  ASSERT_GE(echo_->Replies(), 20) << "no traffic between the spokes";
  for (int i = 0; i < 10; ++i) step();
  ASSERT_TRUE(aToB().direct) << "a working direct path was given up";
  ASSERT_FALSE(aToB().probing);

  blockDirect(true);
  // Taken on two clocks: the steady time for echo gaps, the supervision time for the number of
  // ticks until fallback.
  const auto blocked = Clock::now();
  const int64_t blockedAt = simNow_;
  for (int i = 0; i < 10 && aToB().direct; ++i) step();
  ASSERT_FALSE(aToB().direct) << "still direct with the path dropped";
  EXPECT_LE(simNow_ - blockedAt, 3) << "fallback within a few ticks";
  EXPECT_TRUE(directDisabled(a_, bk_.PubBase64()));
  const int64_t fellAt = simNow_;

  // Two trials on the dropped path: each waits twice as long as the last.
  std::vector<int64_t> trialsAt;
  bool wasProbing = false;
  while (trialsAt.size() < 2 && simNow_ - fellAt < 120) {
    step();
    // Records only the change into probing, so a trial that lasts several ticks is counted once.
    if (aToB().probing && !wasProbing) trialsAt.push_back(simNow_);
    wasProbing = aToB().probing;
  }
  ASSERT_EQ(trialsAt.size(), 2u);
  EXPECT_EQ(trialsAt[0] - fellAt, 15);
  // The second trial also runs on the dropped path and has to fail before the third delay can be
  // read.
  for (int i = 0; i < 10 && aToB().direct; ++i) step();
  ASSERT_FALSE(aToB().direct);
  const int64_t secondFall = simNow_;
  // The 30 s wait starts when the first trial falls back, not when it begins, so up to 4 s of
  // trial come on top.
  EXPECT_GE(trialsAt[1] - trialsAt[0], 30);
  EXPECT_LE(trialsAt[1] - trialsAt[0], 30 + 4);
  // The third delay is 15 × 4. The loop above stops on the tick that fell back, so secondFall is
  // the moment the wait began.
  EXPECT_EQ(aToB().retryAt - secondFall, 60);
  // Through the relay the echo went on; only the detection and the trials
  // on the dead path lose datagrams.
  EXPECT_LT(echo_->LongestGapSince(blocked + 500ms), 1s) << "traffic stopped while relayed";

  blockDirect(false);
  // The path is open again at once, but supervision sits out the 60 s wait first; 200 steps leave
  // room for it.
  for (int i = 0; i < 200 && (!aToB().direct || aToB().probing); ++i) step();
  EXPECT_TRUE(aToB().direct);
  EXPECT_FALSE(aToB().probing) << "the restored path was not confirmed";
  // A confirmed path returns the multiplier to 1, so a later failure starts again from the
  // shortest delay.
  EXPECT_EQ(aToB().backoffN, 1);
  EXPECT_GE(simNow_ - secondFall, 60) << "retried before its time";
  EXPECT_LE(simNow_ - secondFall, 63) << "confirmed within the trial";
  const auto restored = Clock::now();
  for (int i = 0; i < 5; ++i) step();
  // Five steps take at least 500 ms, so if no reply at all came back the gap would reach the limit
  // and fail here.
  EXPECT_LT(echo_->LongestGapSince(restored), 500ms);
  const int lost = echo_->Sent() - echo_->Replies();
  std::cout << "echo: sent " << echo_->Sent() << ", replies " << echo_->Replies() << ", lost " << lost << "\n";
  // The detection and two trials cost about a second of datagrams (50/s).
  EXPECT_LT(lost, 100);
}

TEST_F(DirectPaths, PeerThatChangedItsNetworkIsHeldOnRelayAndGivenBack) {
  ::setenv("DROVANTIS_P2P_HOLD_S", "2", 1);
  echo_ = std::make_unique<Echo>(*aNs_, *bNs_);
  ASSERT_TRUE(echo_->Ok());
  for (int i = 0; i < 100 && echo_->Replies() < 20; ++i) step();
  ASSERT_GE(echo_->Replies(), 20);

  const std::string bKey = bk_.PubBase64();
  // Epochs and holds use the wall clock here, not simNow_, which the steps above have pushed
  // ahead.
  applyPeerNetEpochs(a_, ctx_, {{"node-b", 3}}, wallS());
  EXPECT_FALSE(directDisabled(a_, bKey)) << "a first epoch is only remembered";
  // Going from 3 to 4 is what moves the peer to the relay.
  applyPeerNetEpochs(a_, ctx_, {{"node-b", 4}}, wallS());
  EXPECT_TRUE(directDisabled(a_, bKey));

  // While held, A's traffic for B leaves through the hub.  The release
  // below may come early: the handshake of the start is still fresh.
  auto hubRxFromA = [&] {
    auto c = hub_->Counters(ctx_);
    return c && c->contains(ak_.PubBase64()) ? c->at(ak_.PubBase64()).Rx : 0;
  };
  const uint64_t before = hubRxFromA();
  std::this_thread::sleep_for(300ms);
  // 300 ms carry about 15 datagrams. Each is 32 bytes with its inner headers and 64 with
  // WireGuard's framing, so some 960 bytes are expected; the margin of 500 is more than a few
  // keepalives would add.
  EXPECT_GT(hubRxFromA(), before + 500) << "A's traffic did not go through the hub";

  const auto deadline = Clock::now() + 5s;
  // No supTick runs in this loop, so only releaseHeldPeers can end the hold.
  while (directDisabled(a_, bKey) && Clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    releaseHeldPeers(a_, ctx_, wallS());
  }
  ::unsetenv("DROVANTIS_P2P_HOLD_S");
  // The variable is unset before this check, so a failure here does not leave the short hold to
  // later tests.
  ASSERT_FALSE(directDisabled(a_, bKey)) << "the hold never ended";
  const auto released = Clock::now();
  std::this_thread::sleep_for(400ms);
  // About 300 ms lie between the start of this measurement and the check, so complete silence
  // would fail it.
  EXPECT_LT(echo_->LongestGapSince(released + 100ms), 300ms) << "no echo after the path came back";
}

}  // namespace
}  // namespace drovantis::agent
