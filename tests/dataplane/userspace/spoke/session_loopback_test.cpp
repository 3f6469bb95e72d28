// Spoke sessions over loopback UDP with socket-pair devices: handshakes,
// data both ways, the receive-side checks and the responder's rules.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>

#include "session_fixture.h"

namespace drovantis::dataplane {
namespace {

using testing::EchoRequest;
using testing::Metric;
using testing::NewKeys;
using testing::Node;
using testing::Peer;
using testing::WaitFor;

InterfaceSpec Spec(const WGKeypair& k, std::vector<PeerSpec> peers, std::string address = "") {
  InterfaceSpec s;
  s.Name = "tun-fake";
  s.PrivateKey.assign(k.Priv.begin(), k.Priv.end());
  s.Peers = std::move(peers);
  s.Address = std::move(address);
  return s;
}

struct Pair {
  WGKeypair ka = NewKeys(), kb = NewKeys();
  Node a, b;
  // a answers only; b treats a as its hub and initiates.
  void Open(bool obfuscated, bool trustSrc = false, SessionOptions bOpts = {}) {
    // No endpoint is given, so a has to learn where b is from b's own packets.
    auto pb = Peer(kb, {"10.77.0.2/32"});
    pb.TrustSrc = trustSrc;
    auto sa = Spec(ka, {pb}, "10.77.0.1");
    if (obfuscated) sa.Obfusc = testing::TestObfuscation();
    // a must be open before b's configuration is built, since a.Ep() reads the port a is listening
    // on.
    ASSERT_TRUE(a.Open(sa));
    auto sb = Spec(kb, {Peer(ka, {"10.77.0.0/24"}, a.Ep(), /*direct=*/false)});
    sb.Obfusc = sa.Obfusc;
    ASSERT_TRUE(b.Open(sb, std::move(bOpts)));
  }
  std::string A() const { return ka.PubBase64(); }
  std::string B() const { return kb.PubBase64(); }
};

TEST(LoopbackTunnel, CarriesPacketsBothWaysPlainAndObfuscated) {
  for (bool obfuscated : {false, true}) {
    SCOPED_TRACE(obfuscated ? "obfuscated" : "plain");
    // The counter belongs to the whole process and keeps its value between tests, so only the
    // difference counts. Both sessions run in this process, so one handshake adds two.
    uint64_t hs0 = Metric("drovantis_handshakes_total");
    Pair p;
    p.Open(obfuscated);
    auto out = EchoRequest("10.77.0.2", "10.77.0.9", 1);
    std::vector<uint8_t> got;
    ASSERT_TRUE(p.b.SendUntilDelivered(p.a, out, &got));
    EXPECT_EQ(got, out);
    auto back = EchoRequest("10.77.0.1", "10.77.0.2", 2, 1000);
    // With 28 bytes of headers this makes a 1028-byte packet, which is why a's Tx must pass 1000
    // below.
    p.a.Inject(back);
    auto delivered = p.b.Delivered();
    ASSERT_TRUE(delivered);
    EXPECT_EQ(*delivered, back);

    EXPECT_GT(p.a.s().Handshakes()[p.B()].LastHandshake, 0);
    EXPECT_GT(p.b.s().Handshakes()[p.A()].LastHandshake, 0);
    auto ca = p.a.s().Counters()[p.B()];
    auto cb = p.b.s().Counters()[p.A()];
    EXPECT_GT(ca.Rx, 0u);
    EXPECT_GT(ca.Tx, 1000u);
    // Whatever a has sent has been read by b at this point, and both ends must count the same
    // bytes for it.
    EXPECT_EQ(cb.Rx, ca.Tx);
    EXPECT_GE(Metric("drovantis_handshakes_total"), hs0 + 2);
    // The hub peer is reached through a socket of its own, the direct one
    // through the listen port.
    EXPECT_NE(p.b.s().HubSockForPub(p.A()), nullptr);
    EXPECT_EQ(p.a.s().HubSockForPub(p.B()), nullptr);
  }
}

TEST(LoopbackTunnel, SourceAddressMustLieInTheSendersAllowedIPsUnlessTrusted) {
  for (bool trust : {false, true}) {
    SCOPED_TRACE(trust ? "trusted" : "checked");
    Pair p;
    p.Open(false, trust);
    ASSERT_TRUE(p.b.SendUntilDelivered(p.a, EchoRequest("10.77.0.2", "10.77.0.9", 1)));
    auto spoofed = EchoRequest("10.77.0.5", "10.77.0.9", 2);
    p.b.Inject(spoofed);
    // Proving that nothing arrives costs the whole wait, so that case gets 300 ms, while an
    // expected packet may take up to 2 s.
    auto got = p.a.Delivered(std::chrono::milliseconds(trust ? 2000 : 300));
    EXPECT_EQ(got.has_value(), trust);
  }
}

TEST(LoopbackTunnel, EngineAnswersPingsToItsOwnAddress) {
  Pair p;
  p.Open(true);
  ASSERT_TRUE(p.b.SendUntilDelivered(p.a, EchoRequest("10.77.0.2", "10.77.0.9", 1)));
  auto req = EchoRequest("10.77.0.2", "10.77.0.1", 7);
  req.resize(req.size() + 5, 0xee);  // bytes behind the total length are not echoed
  p.b.Inject(req);
  auto reply = p.b.Delivered();
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->size(), req.size() - 5);
  EXPECT_EQ(PacketSrc(*reply)->String(), "10.77.0.1");
  EXPECT_EQ(PacketDst(*reply)->String(), "10.77.0.2");
  EXPECT_EQ((*reply)[20], 0);  // echo reply
  // An Internet checksum taken over data that already holds its correct checksum comes out as 0,
  // so this verifies the header without recomputing the field. The next line does the same for the
  // ICMP part.
  EXPECT_EQ(IpChecksum(std::span<const uint8_t>(reply->data(), 20)), 0);
  EXPECT_EQ(IpChecksum(std::span<const uint8_t>(reply->data() + 20, reply->size() - 20)), 0);
  EXPECT_FALSE(p.a.Delivered(std::chrono::milliseconds(200)));  // the host never saw it
}

TEST(LoopbackTunnel, BfdProbeMeasuresTheRoundTrip) {
  Pair p;
  p.Open(true);
  ASSERT_TRUE(p.b.SendUntilDelivered(p.a, EchoRequest("10.77.0.2", "10.77.0.9", 1)));
  EXPECT_TRUE(p.b.s().SendBFDProbe(p.A()));
  // The reply comes back on another thread's time, so the result is polled for. A peer missing
  // from the returned map reads as 0 and simply keeps the wait going.
  ASSERT_TRUE(WaitFor([&] { return p.b.s().BFDStats()[p.A()].LastOKTs > 0; }));
  auto st = p.b.s().BFDStats()[p.A()];
  EXPECT_EQ(st.Seq, 1u);
  EXPECT_GT(st.RTTNs, 0);
  EXPECT_EQ(st.Loss, 0u);
  EXPECT_TRUE(p.b.s().SendBFDProbe("nobody"));  // skipped, not an error
  EXPECT_TRUE(p.b.s().PeerDirectAlive(p.A()) == false);  // a hub is no direct path
}

TEST(LoopbackTunnel, PeerLeavingTheConfigurationStopsAtOnce) {
  Pair p;
  p.Open(false);
  ASSERT_TRUE(p.b.SendUntilDelivered(p.a, EchoRequest("10.77.0.2", "10.77.0.9", 1)));
  // b is not told and goes on sending with keys that worked a moment ago, so a has to refuse them.
  // The check that follows does not wait, so the peer must be gone when this call returns.
  p.a.s().UpdateConfig(Spec(p.ka, {}, "10.77.0.1"));
  EXPECT_EQ(p.a.s().Handshakes().count(p.B()), 0u);
  p.b.Inject(EchoRequest("10.77.0.2", "10.77.0.9", 2));
  EXPECT_FALSE(p.a.Delivered(std::chrono::milliseconds(300)));
}

TEST(HubSockets, SilentHubSocketIsReplacedAndTheHubProbedThroughTheNewOne) {
  // Set for the whole life of the sessions: the watcher reads it when it
  // starts, and the guard outlives the pair.
  struct EnvGuard {
    // A short tick lets the watcher act within the five seconds that WaitFor allows.
    EnvGuard() { ::setenv("DROVANTIS_HUB_SOCK_TICK_S", "1", 1); }
    ~EnvGuard() { ::unsetenv("DROVANTIS_HUB_SOCK_TICK_S"); }
  } env;
  // The clock function shares ownership of the offset, so it stays valid for as long as the
  // session keeps the clock. It is atomic because the test changes it while the session's threads
  // read it.
  auto skew = std::make_shared<std::atomic<int64_t>>(0);
  SessionOptions o;
  // Only b gets this clock; a stays on real time, so the jump ages b's socket alone.
  o.nowNs = [skew] {
    auto real = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(real).count() + skew->load();
  };
  Pair p;
  p.Open(false, false, std::move(o));
  ASSERT_TRUE(p.b.SendUntilDelivered(p.a, EchoRequest("10.77.0.2", "10.77.0.9", 1)));
  uint16_t first = p.b.s().HubSockForPub(p.A())->LocalPort();

  // 100 s later nothing has been read on it for longer than 45 s.
  skew->store(int64_t(100) * 1'000'000'000);
  // The socket can be absent for a moment during the exchange, hence the null check. A different
  // local port is the sign of a new socket.
  ASSERT_TRUE(WaitFor([&] {
    auto s = p.b.s().HubSockForPub(p.A());
    return s && s->LocalPort() != first;
  }));
  // The keyed hub got a probe through the new socket, and the answer
  // came back through it.
  ASSERT_TRUE(WaitFor([&] { return p.b.s().BFDStats()[p.A()].LastOKTs > 0; }));
  EXPECT_EQ(p.b.s().BFDStats()[p.A()].Seq, 1u);

  // The result is the number of sockets dropped: one for the single hub, then none, because
  // nothing has been sent in between to open another.
  EXPECT_EQ(p.b.s().RotateHubSocksAll(), 1);
  EXPECT_EQ(p.b.s().HubSockForPub(p.A()), nullptr);
  EXPECT_EQ(p.b.s().RotateHubSocksAll(), 0);
  // The next send opens a socket again.
  ASSERT_TRUE(p.b.SendUntilDelivered(p.a, EchoRequest("10.77.0.2", "10.77.0.9", 2)));
  EXPECT_NE(p.b.s().HubSockForPub(p.A()), nullptr);
}

TEST(LoopbackTunnel, RekeyAllDropsTheKeysAndTheNextRoundRenewsThem) {
  Pair p;
  p.Open(true);
  ASSERT_TRUE(p.b.SendUntilDelivered(p.a, EchoRequest("10.77.0.2", "10.77.0.9", 1)));
  int64_t ts = p.b.s().Handshakes()[p.A()].LastHandshake;
  uint64_t hs0 = Metric("drovantis_handshakes_total");
  // A copy is needed because the live counts go on changing once traffic resumes.
  const Counters before = p.b.s().Counters()[p.A()];
  ASSERT_GT(before.Tx, 0u);
  p.b.s().RekeyAll();
  EXPECT_EQ(p.b.s().Counters()[p.A()], before);  // the counts outlive the key pairs
  EXPECT_GE(p.b.s().Handshakes()[p.A()].LastHandshake, ts);
  // This call also asks for a new handshake after every tenth failed try, so the packet gets
  // through once fresh keys exist.
  ASSERT_TRUE(p.b.SendUntilDelivered(p.a, EchoRequest("10.77.0.2", "10.77.0.9", 2)));
  EXPECT_GE(Metric("drovantis_handshakes_total"), hs0 + 2);
  EXPECT_GT(p.b.s().Counters()[p.A()].Tx, before.Tx);
}

TEST(LoopbackTunnel, InitiationsCrossingInFlightStillGiveWorkingKeys) {
  // Both sides know each other's endpoint and start at the same moment, so
  // each answers the other's initiation while its own is on the way.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto ka = NewKeys(), kb = NewKeys();
    Node a, b;
    // Each side's peer entry needs the other's port, which is known only after opening. Both
    // therefore start without peers and get them through UpdateConfig.
    ASSERT_TRUE(a.Open(Spec(ka, {}, "10.77.0.1")));
    ASSERT_TRUE(b.Open(Spec(kb, {}, "10.77.0.2")));
    // The second address of each peer belongs to neither engine, so packets sent to it reach the
    // device instead of being answered as pings.
    auto sa = Spec(ka, {Peer(kb, {"10.77.0.2/32", "10.77.0.9/32"}, b.Ep())}, "10.77.0.1");
    auto sb = Spec(kb, {Peer(ka, {"10.77.0.1/32", "10.77.0.8/32"}, a.Ep())}, "10.77.0.2");
    a.s().UpdateConfig(sa);
    b.s().UpdateConfig(sb);
    a.s().KickHandshakes();
    b.s().KickHandshakes();
    // Both ends must report a handshake before data is sent, as either may finish first.
    ASSERT_TRUE(WaitFor([&] {
      return a.s().Handshakes()[kb.PubBase64()].LastHandshake > 0 && b.s().Handshakes()[ka.PubBase64()].LastHandshake > 0;
    }));
    auto ab = EchoRequest("10.77.0.1", "10.77.0.9", 1);
    auto ba = EchoRequest("10.77.0.2", "10.77.0.8", 2);
    bool delivered = false;
    for (int i = 0; i < 10 && !delivered; ++i) {  // no new handshake is asked for meanwhile
      a.Inject(ab);
      b.Inject(ba);
      // Both directions have to succeed in the same pass, so keys that work one way only don't
      // satisfy the test.
      auto atB = b.Delivered(std::chrono::milliseconds(50));
      auto atA = a.Delivered(std::chrono::milliseconds(50));
      delivered = atB && atA;
    }
    EXPECT_TRUE(delivered);
  }
}

// A hand-made initiator: the test speaks the handshake itself to see what
// the responder answers.
class RawInitiator {
 public:
  // Port 0 lets the kernel pick a free port. The one socket serves every message, so the responder
  // sees them all come from the same address.
  RawInitiator() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~RawInitiator() { ::close(fd_); }

  // Builds a complete initiation whose sender index and timestamp the caller picks, which is how a
  // test makes one older or newer than another. toPub must be the base64 form of a key, as it is
  // decoded unchecked. The ephemeral key is random, so two calls never give the same message; a
  // retransmission has to reuse the returned bytes.
  std::array<uint8_t, wg::kInitiationSize> Make(const WGKeypair& from, const std::string& toPub, uint32_t idx,
                                                int64_t tsSec) {
    auto raw = DecodeBase64(toPub);
    wg::Key to{};
    std::copy(raw->begin(), raw->end(), to.begin());
    wg::Key priv{}, pub{}, eph{};
    std::copy(from.Priv.begin(), from.Priv.end(), priv.begin());
    std::copy(from.Pub.begin(), from.Pub.end(), pub.begin());
    EXPECT_TRUE(wg::RandomBytes(eph));
    auto hs = wg::NewHandshake(priv, pub, to, to, *wg::X25519(priv, to), 1, 2);
    auto init = hs.CreateInitiationWith(wg::ClampPrivate(eph), idx, wg::Tai64nFrom(tsSec, 0));
    EXPECT_TRUE(init);
    auto buf = wg::EncodeInit(*init);
    // The MACs cover the encoded bytes, so they come last, and changing a byte afterwards makes
    // the message invalid.
    EXPECT_TRUE(wg::SetInitMacs(buf, to));
    return buf;
  }

  // Sends one datagram and returns the first one that arrives within waitMs, or nothing if none
  // does. A failed read gives an empty vector, which still counts as an answer, so callers check
  // the size or parse it.
  std::optional<std::vector<uint8_t>> Ask(std::span<const uint8_t> msg, uint16_t port, int waitMs) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return std::nullopt;
    std::vector<uint8_t> buf(2048);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n < 0 ? 0 : size_t(n));
    return buf;
  }

 private:
  int fd_;
};

TEST(Responder, AnswersConfiguredPeersOnceAndRefusesReplays) {
  auto ka = NewKeys(), kx = NewKeys(), stranger = NewKeys();
  Node a;
  ASSERT_TRUE(a.Open(Spec(ka, {Peer(kx, {"10.77.0.5/32"})})));
  uint16_t port = a.s().ListenPort();
  RawInitiator x;
  // The responder compares an initiation's timestamp with earlier ones from the same peer, so a
  // fixed base with offsets is enough.
  const int64_t t0 = 1'700'000'000;

  EXPECT_FALSE(x.Ask(x.Make(stranger, ka.PubBase64(), 7, t0), port, 300)) << "unconfigured key answered";

  uint64_t hs0 = Metric("drovantis_handshakes_total");
  auto init = x.Make(kx, ka.PubBase64(), 11, t0 + 200);
  auto r1 = x.Ask(init, port, 2000);
  ASSERT_TRUE(r1);
  ASSERT_EQ(r1->size(), wg::kResponseSize);
  auto resp = wg::ParseResponse(*r1);
  ASSERT_TRUE(resp);
  // The answer must carry the initiator's own index, 11, back to it.
  EXPECT_EQ(resp->ReceiverIndex, 11u);
  // The counter may rise slightly after the answer has been sent, so it is waited for.
  EXPECT_TRUE(WaitFor([&] { return Metric("drovantis_handshakes_total") == hs0 + 1; }));

  auto r2 = x.Ask(init, port, 2000);
  ASSERT_TRUE(r2) << "a retransmitted initiation must get the stored answer";
  EXPECT_EQ(*r2, *r1);
  EXPECT_EQ(Metric("drovantis_handshakes_total"), hs0 + 1);

  // t0 + 150 is older than the accepted t0 + 200, so this counts as a replay although its bytes
  // are new.
  EXPECT_FALSE(x.Ask(x.Make(kx, ka.PubBase64(), 12, t0 + 150), port, 300)) << "older initiation answered";

  auto fresh = x.Make(kx, ka.PubBase64(), 13, t0 + 300);
  auto tampered = fresh;
  // In the 148-byte initiation mac1 fills bytes 116 to 131, so this flips one of its bits.
  tampered[120] ^= 1;  // mac1
  EXPECT_FALSE(x.Ask(tampered, port, 300)) << "bad mac1 answered";
  // The tampered copy had the same timestamp, t0 + 300. That this one is answered shows that a
  // message with a bad mac1 does not use up its timestamp.
  auto r3 = x.Ask(fresh, port, 2000);
  ASSERT_TRUE(r3);
  EXPECT_EQ(wg::ParseResponse(*r3)->ReceiverIndex, 13u);
  EXPECT_TRUE(WaitFor([&] { return Metric("drovantis_handshakes_total") == hs0 + 2; }));
}

// A device that notes being closed.
class WatchedTun : public TunDevice {
 public:
  // The flag must outlive the device, which is handed over to the session and closed there.
  explicit WatchedTun(bool* closed) : closed_(closed) {}
  base::Status Close() override {
    *closed_ = true;
    return base::Ok();
  }
  std::string Name() const override { return "tun-w"; }
  base::Result<size_t> ReadPacket(const base::ContextPtr&, std::span<uint8_t>) override { return size_t{0}; }
  base::Status SetUp(const std::string&, const std::string&, int) override { return base::Ok(); }
  base::Result<size_t> WritePacket(std::span<const uint8_t> b) override { return b.size(); }
  int PollFd() const override { return -1; }

 private:
  bool* closed_;
};

TEST(OpenSession, BusyListenPortNamesThePortAndClosesTheDevice) {
  // The kernel picks a free port, and this socket holds it until the test ends, so the session's
  // own bind has to fail.
  auto busy = UdpSocket::Listen(0);
  ASSERT_TRUE(busy);
  uint16_t port = (*busy)->LocalPort();
  bool closed = false;
  SessionOptions opts;
  opts.tun = std::make_unique<WatchedTun>(&closed);
  auto spec = Spec(NewKeys(), {});
  spec.ListenPort = port;
  auto s = OpenSession(spec, std::move(opts));
  ASSERT_FALSE(s);
  // Only the start is compared, because the text after the colon varies with the system's error.
  EXPECT_TRUE(s.error().Message().starts_with(fmt::format("udp: P2P-порт {} занят (iface tun-w): ", port)))
      << s.error().Message();
  EXPECT_NE(s.error().Message().find("DROVANTIS_P2P_PORT"), std::string::npos);
  // The device was moved into the options, so the failing call is responsible for closing it; the
  // caller no longer has it.
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace drovantis::dataplane
