// A hub-mode session and two spokes, each in a namespace of its own on one
// bridge, with real TUN devices: the spokes know only the hub, so every
// packet between them is routed through it.  Also the userspace back-end
// running the hub-mode session.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/dataplane/userspace/spoke/session.h"
#include "internal/dataplane/userspace/userspace.h"
#include "server_fixture.h"
#include "tests/support/netns/hub_and_nodes.h"
#include "tests/support/netns/netns.h"
#include "tests/support/netns/udp.h"

namespace drovantis::dataplane {
namespace {

using namespace std::chrono_literals;
using namespace servertest;
using testsupport::NetNs;
using testsupport::RunIn;
using testsupport::RunInNs;

constexpr uint16_t kHubPort = 42100;
// Both spokes can use the same port because each one binds it in a namespace of its own.
constexpr uint16_t kSpokePort = 42101;
constexpr uint16_t kAppPort = 7000;

void EnableForwarding(const NetNs& ns) {
  // A failed ASSERT leaves only this helper, not the test that called it; the failure is still
  // recorded.
  ASSERT_EQ(RunIn(ns, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}).exit_code, 0);
  // Packets leave by the device they came in on: redirects would only add
  // noise to the tunnel.
  RunIn(ns, {"sysctl", "-q", "-w", "net.ipv4.conf.all.send_redirects=0"});
}

// A UDP socket bound inside ns (the socket stays in ns whatever thread
// uses it later).
int UdpIn(const NetNs& ns, const std::string& addr, uint16_t port) {
  int fd = testsupport::BindUdpIn(ns, addr, port);
  // EXPECT does not stop the test, so a caller can receive a negative descriptor after the failure
  // has been recorded.
  EXPECT_GE(fd, 0) << addr;
  return fd;
}

// Reaches sends datagrams from fd to addr:kAppPort until one arrives at
// the listener to, within limit.
bool Reaches(int from, int to, const std::string& addr, std::chrono::milliseconds limit) {
  return testsupport::UdpReaches(from, to, addr, kAppPort, limit);
}

class HubAndSpokes : public ::testing::Test {
 protected:
  void SetUp() override {
    RequireRoot();
    net_ = std::make_unique<testsupport::HubAndNodes>("hub", "192.168.66.1/24");
    // These pointers are borrowed from net_, so they rely on a namespace staying in place when
    // later ones are added.
    hubNs_ = &net_->Hub();
    aNs_ = &net_->Add("spa", "192.168.66.2/24");
    bNs_ = &net_->Add("spb", "192.168.66.3/24");

    // Each spoke may use just its own /32. The hub checks the source of incoming packets against
    // it and picks the receiver of outgoing ones by it.
    InterfaceSpec hs = HubSpec(hk_, {Peer(ak_, {"10.66.0.2/32"}), Peer(bk_, {"10.66.0.3/32"})});
    hs.Name = "dhub0";
    hs.ListenPort = kHubPort;
    // Opening and setting up happen inside the hub's namespace, so that its socket and device
    // belong there. An ASSERT in the lambda returns from the lambda alone.
    ASSERT_TRUE(RunInNs(*hubNs_, [&] {
      auto s = OpenServerSession(hs);
      ASSERT_TRUE(s) << s.error().Message();
      hub_ = *s;
      ASSERT_TRUE(hub_->SetUp("10.66.0.1/24", ""));
      hub_->PacketLoop(base::Context::Background());
      // ServerKeepalives blocks until the session closes, so it gets a thread, and the copied
      // shared pointer keeps the session alive for it. Its context is never cancelled: only Close
      // ends it.
      keepalive_ = std::thread([h = hub_] { h->ServerKeepalives(base::Context::Background()); });
    }));
    a_ = StartSpoke(*aNs_, ak_, "10.66.0.2/24");
    b_ = StartSpoke(*bNs_, bk_, "10.66.0.3/24");
  }
  // Runs even when SetUp stopped halfway, hence the checks for null and joinable. Each session is
  // told to stop before its thread is joined; joining keepalive_ before closing the hub would
  // hang.
  void TearDown() override {
    if (cancel_) cancel_();
    for (auto* s : {a_.get(), b_.get()}) {
      if (s) (void)s->Close();
    }
    for (auto& t : schedulers_) t.join();
    if (hub_) (void)hub_->Close();
    if (keepalive_.joinable()) keepalive_.join();
    for (int fd : fds_) ::close(fd);
  }

  std::shared_ptr<DPSession> StartSpoke(const NetNs& ns, const WGKeypair& k, const std::string& cidr) {
    PeerSpec hub = Peer(hk_, {"10.66.0.0/24"}, false, "192.168.66.1:" + std::to_string(kHubPort));
    hub.Direct = false;
    InterfaceSpec s;
    s.Name = "dsp0";
    s.ListenPort = kSpokePort;
    s.PrivateKey.assign(k.Priv.begin(), k.Priv.end());
    s.Peers = {hub};
    s.Address = cidr;
    s.RxStaleS = 2;
    // The first spoke creates the context and the second shares it, so one cancel in TearDown
    // reaches both schedulers.
    if (!ctx_) std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background());
    std::shared_ptr<DPSession> out;
    EXPECT_TRUE(RunInNs(ns, [&] {
      auto sess = OpenSession(s);
      ASSERT_TRUE(sess) << sess.error().Message();
      out = *sess;
      (void)out->SetUp(cidr, "");
      out->PacketLoop(ctx_);
      schedulers_.emplace_back([o = out, ctx = ctx_] { o->HandshakeAndKeepalive(ctx); });
    }));
    // Null when the session did not open, which is why the tests first assert a_ and b_.
    return out;
  }
  // Records the descriptor so that TearDown closes it. The address must already be on the tunnel
  // device, or the bind fails; port 0 lets the kernel choose.
  int Udp(const NetNs& ns, const std::string& addr, uint16_t port = 0) {
    int fd = UdpIn(ns, addr, port);
    fds_.push_back(fd);
    return fd;
  }

  WGKeypair hk_ = NewKeys(), ak_ = NewKeys(), bk_ = NewKeys();
  // Declared before the sessions and so destroyed after them, which keeps the namespaces until the
  // sessions are gone.
  std::unique_ptr<testsupport::HubAndNodes> net_;
  const NetNs *hubNs_ = nullptr, *aNs_ = nullptr, *bNs_ = nullptr;
  std::shared_ptr<HubSession> hub_;
  std::thread keepalive_;
  std::shared_ptr<DPSession> a_, b_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::vector<std::thread> schedulers_;
  std::vector<int> fds_;
};

TEST_F(HubAndSpokes, SpokesReachEachOtherThroughTheHubAndItAnswersBFD) {
  ASSERT_TRUE(a_ && b_);
  // Both sockets sit on kAppPort because Reaches sends to that port, and each spoke listens in one
  // of the two directions.
  int atA = Udp(*aNs_, "10.66.0.2", kAppPort), atB = Udp(*bNs_, "10.66.0.3", kAppPort);
  int atHub = Udp(*hubNs_, "10.66.0.1", kAppPort);
  // The first check gets the longest limit, since the handshakes with the hub may still be under
  // way.
  EXPECT_TRUE(Reaches(atA, atB, "10.66.0.3", 10s)) << "spoke A to spoke B";
  EXPECT_TRUE(Reaches(atB, atA, "10.66.0.2", 5s)) << "spoke B to spoke A";
  EXPECT_TRUE(Reaches(atA, atHub, "10.66.0.1", 5s)) << "spoke A to the hub's own address";
  auto c = hub_->Counters();
  // Indexing adds a zero entry for a key that is not there, so a missing peer fails this check
  // too.
  EXPECT_GT(c[ak_.PubBase64()].Rx, 0u);
  EXPECT_GT(c[bk_.PubBase64()].Tx, 0u);

  const std::string hubKey = hk_.PubBase64();
  ASSERT_TRUE(RunInNs(*aNs_, [&] { EXPECT_TRUE(a_->SendBFDProbe(hubKey)); }));
  // The reply comes back asynchronously, so the statistics are polled until a successful probe is
  // recorded.
  ASSERT_TRUE(WaitFor([&] { return a_->BFDStats()[hubKey].LastOKTs > 0; }));
  EXPECT_GT(a_->BFDStats()[hubKey].RTTNs, 0);
  EXPECT_EQ(a_->BFDStats()[hubKey].Seq, 1u);
}

TEST_F(HubAndSpokes, APeerRemovedAtTheHubReachesNoOne) {
  ASSERT_TRUE(a_ && b_);
  int atA = Udp(*aNs_, "10.66.0.2", kAppPort), atB = Udp(*bNs_, "10.66.0.3", kAppPort);
  int atHub = Udp(*hubNs_, "10.66.0.1", kAppPort);
  // Proves the path works before the removal, so the silence afterwards can be put down to the
  // removal.
  ASSERT_TRUE(Reaches(atB, atA, "10.66.0.2", 10s));

  // The list replaces the whole configuration: spoke B is removed by being left out.
  hub_->UpdatePeers({Peer(ak_, {"10.66.0.2/32"})});
  EXPECT_FALSE(hub_->Counters().contains(bk_.PubBase64()));
  // B keeps its keys and keeps trying, handshakes included: none of it
  // gets through any more, in either direction.
  EXPECT_FALSE(Reaches(atB, atA, "10.66.0.2", 1500ms));
  EXPECT_FALSE(Reaches(atB, atHub, "10.66.0.1", 1500ms));
  EXPECT_FALSE(Reaches(atA, atB, "10.66.0.3", 1500ms));
  EXPECT_TRUE(Reaches(atA, atHub, "10.66.0.1", 5s)) << "the peer still configured is untouched";
}

TEST(HubBackend, UserspaceBackendRunsTheHubModeSession) {
  RequireRoot();
  NetNs hubNs("ubh"), spokeNs("ubs");
  testsupport::VethPair link(hubNs, "192.168.67.1/24", spokeNs, "192.168.67.2/24");
  EnableForwarding(hubNs);
  // The idle peer never handshakes. It shows that one peer's traffic is not counted for another.
  WGKeypair hk = NewKeys(), sk = NewKeys(), idle = NewKeys();
  InterfaceSpec spec = HubSpec(hk, {Peer(sk, {"10.67.0.2/32"}), Peer(idle, {"10.67.0.3/32"})});
  spec.Name = "dhub1";
  spec.ListenPort = kHubPort;
  spec.Address = "10.67.0.1/24";
  auto ctx = base::Context::Background();
  auto dp = NewUserspaceDP(spec.Name);
  ASSERT_TRUE(RunInNs(hubNs, [&] { ASSERT_TRUE(dp->ApplyConfig(ctx, spec)); }));

  auto hs = dp->Handshakes(ctx);
  ASSERT_TRUE(hs);
  // Both configured peers are listed before either has made contact.
  EXPECT_EQ(hs->size(), 2u);
  auto cs = dp->Counters(ctx);
  ASSERT_TRUE(cs);
  EXPECT_EQ((*cs)[sk.PubBase64()], (dataplane::Counters{0, 0}));

  // A spoke that handshakes with the back-end's hub: the session behind it
  // is really running, with the address and keepalives the back-end set up.
  PeerSpec hubPeer = Peer(hk, {"10.67.0.0/24"}, false, "192.168.67.1:" + std::to_string(kHubPort));
  hubPeer.Direct = false;
  InterfaceSpec ss;
  ss.Name = "dsp1";
  ss.ListenPort = kSpokePort;
  ss.PrivateKey.assign(sk.Priv.begin(), sk.Priv.end());
  ss.Peers = {hubPeer};
  auto [sctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::shared_ptr<DPSession> spoke;
  std::thread sched;
  ASSERT_TRUE(RunInNs(spokeNs, [&] {
    auto s = OpenSession(ss);
    ASSERT_TRUE(s);
    spoke = *s;
    (void)spoke->SetUp("10.67.0.2/24", "");
    spoke->PacketLoop(sctx);
    sched = std::thread([s = spoke, c = sctx] { s->HandshakeAndKeepalive(c); });
  }));
  int atSpoke = UdpIn(spokeNs, "10.67.0.2", 0), atHub = UdpIn(hubNs, "10.67.0.1", kAppPort);
  EXPECT_TRUE(Reaches(atSpoke, atHub, "10.67.0.1", 10s));
  // The earlier result is a snapshot from before the traffic, so the counters are fetched again.
  cs = dp->Counters(ctx);
  ASSERT_TRUE(cs);
  EXPECT_GT((*cs)[sk.PubBase64()].Rx, 0u);
  EXPECT_EQ((*cs)[idle.PubBase64()], (dataplane::Counters{0, 0}));
  hs = dp->Handshakes(ctx);
  ASSERT_TRUE(hs);
  for (const auto& [k, v] : *hs) EXPECT_EQ(v.LastHandshake, 0) << "hub mode reports no handshakes";
  auto st = dp->CurrentState(ctx);
  ASSERT_TRUE(st);
  EXPECT_EQ(dp->IfaceName(), "dhub1");

  EXPECT_TRUE(dp->Close());
  // The spoke is still running here, so nothing but the closed hub explains the silence.
  EXPECT_FALSE(Reaches(atSpoke, atHub, "10.67.0.1", 500ms)) << "closed: the hub's device is gone";
  // The scheduler thread is joined last, after its context is cancelled and its session closed.
  cancel();
  (void)spoke->Close();
  sched.join();
  ::close(atSpoke);
  ::close(atHub);
}

}  // namespace
}  // namespace drovantis::dataplane
