// A hub-mode session and two spokes, each in a namespace of its own, on one
// bridge: direct spoke-to-spoke paths, relay through the hub when the
// direct path is cut, roaming, BFD through the hub, the engine's own echo
// answers and a peer removed at the hub.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/dataplane/userspace/hub/session.h"
#include "tests/support/netns/ns_thread.h"
#include "session_fixture.h"

namespace drovantis::dataplane {
namespace {

using namespace std::chrono_literals;
using testing::NewKeys;
using testing::Peer;
using testing::WaitFor;
using testns::Netns;

// The listen ports double as the endpoint ports in the other side's peer specs, and the first
// test's drop rules match kS2Port, so change a port only through these constants.
constexpr uint16_t kHubPort = 41000;
constexpr uint16_t kS1Port = 41001;
constexpr uint16_t kS2Port = 41002;

class HubTopology : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // The pid in the namespace names keeps test processes running at the same time from colliding.
    pid_ = std::to_string(::getpid());
    br_ = std::make_unique<Netns>("drvhB" + pid_);
    h_ = std::make_unique<Netns>("drvhH" + pid_);
    s1_ = std::make_unique<Netns>("drvh1" + pid_);
    s2_ = std::make_unique<Netns>("drvh2" + pid_);
    ASSERT_TRUE(br_->ok() && h_->ok() && s1_->ok() && s2_->ok());
    testns::Ip({"-n", br_->name(), "link", "add", "br0", "type", "bridge"});
    testns::Ip({"-n", br_->name(), "link", "set", "br0", "up"});
    join(*h_, "hh", "192.168.88.1/24");
    join(*s1_, "h1", "192.168.88.2/24");
    join(*s2_, "h2", "192.168.88.3/24");
    h_->Exec({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
  }
  // This runs after a skipped SetUp too, so it must cope with nothing having been made. Sessions
  // and their threads end before the namespaces they run in are released.
  void TearDown() override {
    stopAll();
    s2_.reset();
    s1_.reset();
    h_.reset();
    br_.reset();
  }

  void join(Netns& ns, const std::string& tag, const std::string& addr) {
    // Linux allows 15 characters in an interface name: two for the tag, one for the side and a pid
    // of up to seven digits make 10, as in hhi4194304.
    std::string inside = tag + "i" + pid_, outside = tag + "o" + pid_;
    ASSERT_TRUE(testns::Veth(ns, inside, addr, *br_, outside, "0.0.0.0/32"));
    // A bridge port needs no address of its own, so the placeholder given to Veth is flushed
    // before the outer end joins br0.
    testns::Ip({"-n", br_->name(), "addr", "flush", "dev", outside});
    testns::Ip({"-n", br_->name(), "link", "set", outside, "master", "br0"});
    ifaces_[&ns] = inside;
  }

  InterfaceSpec spokeSpec(const WGKeypair& k, uint16_t port, const std::string& self, bool withDirect,
                          const WGKeypair& other, uint16_t otherPort, const std::string& otherIp,
                          const std::string& otherTun) {
    InterfaceSpec s;
    s.Name = "stun0";
    s.ListenPort = port;
    s.PrivateKey.assign(k.Priv.begin(), k.Priv.end());
    s.Address = self;
    s.FallbackS = 3;
    s.RxStaleS = 2;
    s.Peers.push_back(Peer(kh_, {"10.78.0.0/24"}, "192.168.88.1:" + std::to_string(kHubPort), false));
    if (withDirect) s.Peers.push_back(Peer(other, {otherTun + "/32"}, otherIp + ":" + std::to_string(otherPort)));
    return s;
  }

  // The hub opens first, then the spokes that name it as their endpoint. Each session opens inside
  // Run because sockets and TUN devices belong to the network namespace of the thread that creates
  // them.
  void start(bool direct) {
    InterfaceSpec hs;
    hs.Name = "htun0";
    hs.ListenPort = kHubPort;
    hs.PrivateKey.assign(kh_.Priv.begin(), kh_.Priv.end());
    hs.Server = true;
    hs.Peers = {Peer(k1_, {"10.78.0.2/32"}), Peer(k2_, {"10.78.0.3/32"})};
    // Kept so that a test can later hand UpdatePeers a subset of the same peers.
    hubSpec_ = hs;
    hub_ = h_->Run([&]() -> std::shared_ptr<HubSession> {
      auto s = OpenServerSession(hs);
      if (!s) {
        // ASSERT macros return void and cannot be used in a lambda that returns a pointer, so a
        // failure is recorded here and the null is caught by the caller's ASSERT.
        ADD_FAILURE() << s.error().Message();
        return nullptr;
      }
      (void)(*s)->SetUp("10.78.0.1/24", "");
      (*s)->PacketLoop(ctx_);
      // The thread holds its own copies of the session pointer and the context, so both outlive
      // the loop whatever happens to the fixture's members.
      keepalives_ = std::thread([hub = *s, ctx = ctx_] { hub->ServerKeepalives(ctx); });
      return *s;
    });
    ASSERT_NE(hub_, nullptr);
    sp1_ = startSpoke(*s1_, spokeSpec(k1_, kS1Port, "10.78.0.2", direct, k2_, kS2Port, "192.168.88.3", "10.78.0.3"),
                      "10.78.0.2/24", &sched1_);
    sp2_ = startSpoke(*s2_, spokeSpec(k2_, kS2Port, "10.78.0.3", direct, k1_, kS1Port, "192.168.88.2", "10.78.0.2"),
                      "10.78.0.3/24", &sched2_);
    ASSERT_TRUE(sp1_ && sp2_);
  }

  std::shared_ptr<DPSession> startSpoke(Netns& ns, const InterfaceSpec& spec, const std::string& cidr,
                                        std::thread* sched) {
    return ns.Run([&]() -> std::shared_ptr<DPSession> {
      auto s = OpenSession(spec);
      if (!s) {
        ADD_FAILURE() << s.error().Message();
        return nullptr;
      }
      (void)(*s)->SetUp(cidr, "");
      (*s)->PacketLoop(ctx_);
      *sched = std::thread([s = *s, ctx = ctx_] { s->HandshakeAndKeepalive(ctx); });
      return *s;
    });
  }

  // Cancelling and closing come before the joins, so that the loops are told to end before anyone
  // waits for them. The joins cannot be left out: destroying a joinable std::thread terminates the
  // process. Null sessions and threads never started are passed over.
  void stopAll() {
    if (cancel_) cancel_();
    for (auto* s : {&sp1_, &sp2_}) {
      if (*s) (void)(*s)->Close();
    }
    if (hub_) (void)hub_->Close();
    for (auto* t : {&sched1_, &sched2_, &keepalives_}) {
      if (t->joinable()) t->join();
    }
    sp1_.reset();
    sp2_.reset();
    hub_.reset();
  }

  bool ping(Netns& from, const std::string& dst, std::chrono::milliseconds limit = 5000ms) {
    return from.Run([&] { return testns::PingUntil(dst, limit); });
  }
  uint64_t hubRx(const WGKeypair& k) { return hub_->Counters()[k.PubBase64()].Rx; }
  // Packets the session wrote into its device, as the host counts them.
  uint64_t tunPacketsToHost(Netns& ns) {
    base::ExecRunner r;
    auto res = r.Run("ip", {"-n", ns.name(), "-j", "-s", "link", "show", "stun0"});
    if (!res) return 0;
    // With exceptions off, bad JSON gives a discarded value, which is no array, so the function
    // returns 0 instead of throwing.
    auto j = nlohmann::json::parse(res->out, nullptr, false);
    if (!j.is_array() || j.empty()) return 0;
    return j[0]["stats64"]["rx"]["packets"].get<uint64_t>();
  }

  std::string pid_;
  std::unique_ptr<Netns> br_, h_, s1_, s2_;
  std::map<Netns*, std::string> ifaces_;
  WGKeypair kh_ = NewKeys(), k1_ = NewKeys(), k2_ = NewKeys();
  InterfaceSpec hubSpec_;
  // Members are initialised in the order declared, so cc_ must stay above ctx_ and cancel_, which
  // are copied from it.
  std::pair<base::ContextPtr, base::CancelFunc> cc_ = base::Context::WithCancel(base::Context::Background());
  base::ContextPtr ctx_ = cc_.first;
  base::CancelFunc cancel_ = cc_.second;
  std::shared_ptr<HubSession> hub_;
  std::shared_ptr<DPSession> sp1_, sp2_;
  std::thread sched1_, sched2_, keepalives_;
};

TEST_F(HubTopology, SpokesGoDirectFallBackToTheHubAndReturn) {
  start(/*direct=*/true);
  ASSERT_TRUE(ping(*s1_, "10.78.0.1"));  // the hub itself
  ASSERT_TRUE(ping(*s1_, "10.78.0.3"));
  // Earlier pings may have been relayed, so the hub's counter is read only once the direct path is
  // up.
  ASSERT_TRUE(WaitFor([&] { return sp1_->PeerDirectAlive(k2_.PubBase64()); }));
  uint64_t viaHub = hubRx(k1_);
  EXPECT_EQ(s1_->Run([] { return testns::Ping("10.78.0.3", 10, 1000ms); }), 10);
  // The hub may still count a little other traffic: the allowance is 10 * 100 = 1000, which ten
  // relayed pings counting 100 or more each would reach.
  EXPECT_LT(hubRx(k1_) - viaHub, 10u * 100) << "direct traffic went through the hub";

  // Cut the direct path in both directions.
  s1_->Exec({"nft", "add", "table", "inet", "cut"});
  // A chain without a policy accepts by default, so only the UDP flow between the spokes is
  // dropped and the hub stays reachable. Rules at spoke 1 suffice, as each direct datagram leaves
  // or enters there.
  s1_->Exec({"nft", "add", "chain", "inet", "cut", "out", "{ type filter hook output priority 0 ; }"});
  s1_->Exec({"nft", "add", "chain", "inet", "cut", "in", "{ type filter hook input priority 0 ; }"});
  s1_->Exec({"nft", "add", "rule", "inet", "cut", "out", "ip", "daddr", "192.168.88.3", "udp", "dport",
             std::to_string(kS2Port), "drop"});
  s1_->Exec({"nft", "add", "rule", "inet", "cut", "in", "ip", "saddr", "192.168.88.3", "udp", "sport",
             std::to_string(kS2Port), "drop"});
  // The path counts as dead once data stopped and the last handshake is
  // older than 25 s; then the pings go through the hub.
  ASSERT_TRUE(WaitFor([&] { return !sp1_->PeerDirectAlive(k2_.PubBase64()); }, 40000ms));
  // Read afresh after the long wait, so that only traffic from here on can satisfy the check
  // below.
  viaHub = hubRx(k1_);
  EXPECT_TRUE(ping(*s1_, "10.78.0.3", 10000ms));
  EXPECT_GT(hubRx(k1_), viaHub) << "relayed traffic did not reach the hub";

  // Restore the path: the next rekey gets through and traffic goes direct.
  s1_->Exec({"nft", "delete", "table", "inet", "cut"});
  sp1_->KickHandshakes();
  ASSERT_TRUE(WaitFor([&] { return sp1_->PeerDirectAlive(k2_.PubBase64()); }, 30000ms));
  viaHub = hubRx(k1_);
  EXPECT_EQ(s1_->Run([] { return testns::Ping("10.78.0.3", 10, 1000ms); }), 10);
  EXPECT_LT(hubRx(k1_) - viaHub, 10u * 100);
}

TEST_F(HubTopology, FollowsAMovedSpokeMeasuresBfdAndAnswersOwnPings) {
  start(/*direct=*/true);
  ASSERT_TRUE(ping(*s1_, "10.78.0.3"));

  // BFD to the hub through its per-hub socket.
  EXPECT_TRUE(s1_->Run([&] { return bool(sp1_->SendBFDProbe(kh_.PubBase64())); }));
  // The answer arrives after SendBFDProbe has returned, so the round-trip time is read only once a
  // success is recorded.
  ASSERT_TRUE(WaitFor([&] { return sp1_->BFDStats()[kh_.PubBase64()].LastOKTs > 0; }));
  EXPECT_GT(sp1_->BFDStats()[kh_.PubBase64()].RTTNs, 0);

  // A ping to spoke 1's own tunnel address is answered by its engine: its
  // host never sees the request.
  uint64_t toHost = tunPacketsToHost(*s1_);
  EXPECT_TRUE(ping(*s2_, "10.78.0.2"));
  EXPECT_EQ(tunPacketsToHost(*s1_), toHost);

  // Spoke 2 moves to another address; spoke 1 follows its packets.
  std::string in2 = ifaces_[s2_.get()];
  testns::Ip({"-n", s2_->name(), "addr", "del", "192.168.88.3/24", "dev", in2});
  testns::Ip({"-n", s2_->name(), "addr", "add", "192.168.88.4/24", "dev", in2});
  EXPECT_TRUE(ping(*s2_, "10.78.0.2"));
  EXPECT_TRUE(ping(*s1_, "10.78.0.3"));
}

TEST_F(HubTopology, PeerRemovedAtTheHubReachesNoOne) {
  start(/*direct=*/false);  // spoke to spoke only through the hub
  // Both directions work before the removal, so the zero replies later can be put down to it.
  ASSERT_TRUE(ping(*s2_, "10.78.0.2", 8000ms));
  ASSERT_TRUE(ping(*s1_, "10.78.0.3"));
  // Peers[0] is spoke 1. UpdatePeers takes the list of peers to keep, so leaving spoke 2 out
  // removes it.
  std::vector<PeerSpec> keep = {hubSpec_.Peers[0]};
  hub_->UpdatePeers(keep);
  EXPECT_EQ(s2_->Run([] { return testns::Ping("10.78.0.2", 3, 300ms); }), 0);
  EXPECT_EQ(s2_->Run([] { return testns::Ping("10.78.0.1", 3, 300ms); }), 0);
  EXPECT_EQ(s1_->Run([] { return testns::Ping("10.78.0.3", 3, 300ms); }), 0);
  EXPECT_TRUE(ping(*s1_, "10.78.0.1"));  // the one kept still works
}

}  // namespace
}  // namespace drovantis::dataplane
