// The hub-mode session against bare initiators on loopback: who gets a
// handshake, retransmissions and replays, the data path in both
// directions, BFD answers, configuration changes and stopping.
#include <fcntl.h>

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "server_fixture.h"
#include "internal/dataplane/userspace/spoke/session.h"

namespace drovantis::dataplane {
namespace {

using namespace std::chrono_literals;
using namespace servertest;

wg::Key PubOf(const WGKeypair& k) { return k.Pub; }

// Waits out the TAI64N granularity so the next initiation carries a newer
// timestamp than the last one.
void NextTimestamp() {
  // The hub refuses an initiation that is not newer than the last one it accepted. The clock moves
  // in steps, so two handshakes in quick succession could carry equal timestamps, and the second
  // would fail.
  auto t = wg::Tai64nNow();
  ASSERT_TRUE(WaitFor([&] { return wg::Tai64nNow() != t; }, 1000ms));
}

std::optional<wg::ObfuscationParams> EngineOf(bool obfuscated) {
  if (!obfuscated) return std::nullopt;
  return EngineObfuscation(TestObfuscation());
}

TEST(ServerHandshake, OnlyConfiguredPeersRetransmitsAnswerTheSameAndReplaysAreRefused) {
  for (bool obfuscated : {false, true}) {
    SCOPED_TRACE(obfuscated ? "obfuscated" : "plain");
    WGKeypair hk = NewKeys(), ak = NewKeys(), stranger = NewKeys();
    InterfaceSpec spec = HubSpec(hk, {Peer(ak, {"10.0.0.2/32"})});
    if (obfuscated) spec.Obfusc = TestObfuscation();
    Hub hub(spec);

    Raw x(stranger, PubOf(hk), EngineOf(obfuscated));
    // Metrics are totals for the process and this loop runs twice, so the checks compare with a
    // starting value instead of fixed numbers.
    uint64_t hs0 = Metric("drovantis_handshakes_total");
    x.Send(hub.Ep(), x.Init(), wg::kTypeInitiation);
    EXPECT_FALSE(x.Recv(300ms)) << "a key outside the configuration gets no answer";
    EXPECT_FALSE(hub.s().Counters().contains(stranger.PubBase64()));

    Raw a(ak, PubOf(hk), EngineOf(obfuscated));
    // The bytes are kept because the same initiation goes out three times: first, as a
    // retransmission, and as a replay after a newer handshake.
    auto init1 = a.Init();
    a.Send(hub.Ep(), init1, wg::kTypeInitiation);
    auto r1 = a.RecvResponse();
    ASSERT_TRUE(r1);
    a.Send(hub.Ep(), init1, wg::kTypeInitiation);
    auto r2 = a.RecvResponse();
    ASSERT_TRUE(r2);
    EXPECT_EQ(*r1, *r2) << "a retransmitted initiation gets the stored response";
    // One for three initiations so far: neither the stranger's nor the retransmitted one counts as
    // a handshake.
    EXPECT_EQ(Metric("drovantis_handshakes_total"), hs0 + 1);
    // Must come before the next Init, which overwrites the handshake state that Finish reads.
    auto k1 = a.Finish(*r1);
    ASSERT_TRUE(k1);

    NextTimestamp();
    auto k2 = a.Handshake(hub.Ep());
    ASSERT_TRUE(k2);
    EXPECT_NE(k2->SenderIndex(), k1->SenderIndex());
    // The metric follows the response out.
    EXPECT_TRUE(WaitFor([&] { return Metric("drovantis_handshakes_total") == hs0 + 2; }));
    // Both key pairs decode: the older one is still within its idle time.
    for (auto* k : {k1.get(), k2.get()}) {
      auto pkt = Ipv4("10.0.0.2", "10.0.0.1");
      a.SendData(hub.Ep(), *k, pkt);
      auto got = hub.Delivered();
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, pkt);
    }

    // The first initiation, captured and sent again after a newer one.
    a.Send(hub.Ep(), init1, wg::kTypeInitiation);
    EXPECT_FALSE(a.Recv(300ms)) << "an initiation older than the last accepted is a replay";
    // The replay has left the count where the second handshake put it.
    EXPECT_EQ(Metric("drovantis_handshakes_total"), hs0 + 2);
  }
}

TEST(ServerHandshake, OlderKeyPairsAgeOutButTheNewestStays) {
  // The session reads this from its own threads while the test changes it, hence the atomic. It is
  // declared before the hub, as the clock holds a reference to it and must stay valid until the
  // hub is gone.
  std::atomic<int64_t> skew{0};
  auto clock = [&] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() +
           skew.load();
  };
  WGKeypair hk = NewKeys(), ak = NewKeys();
  Hub hub(HubSpec(hk, {Peer(ak, {"10.0.0.2/32"})}), clock);
  Raw a(ak, PubOf(hk));
  auto k1 = a.Handshake(hub.Ep());
  ASSERT_TRUE(k1);
  NextTimestamp();
  auto k2 = a.Handshake(hub.Ep());
  ASSERT_TRUE(k2);

  // One second past the 180-second limit. The int64_t is needed because the product,
  // 181,000,000,000, does not fit in a 32-bit int.
  skew = int64_t{181} * 1'000'000'000;
  // The UDP task prunes between reads: let one datagram pass so that the
  // next read comes after a prune on the moved clock.
  uint64_t rx = Metric("drovantis_packets_rx_total");
  // One byte is too short for any message, but it still counts as a received packet, which is all
  // the wait below needs.
  const uint8_t nudge[1] = {0};
  a.Send(hub.Ep(), nudge, wg::kTypeData);
  ASSERT_TRUE(WaitFor([&] { return Metric("drovantis_packets_rx_total") > rx; }));
  auto pkt = Ipv4("10.0.0.2", "10.0.0.1");
  a.SendData(hub.Ep(), *k1, pkt);
  EXPECT_FALSE(hub.Delivered(300ms)) << "idle for 180 s and not the newest: gone";
  // This pair has been idle just as long on the moved clock, so only its being the newest can have
  // kept it.
  a.SendData(hub.Ep(), *k2, pkt);
  EXPECT_TRUE(hub.Delivered()) << "the newest key pair never ages out";
}

TEST(ServerData, SourceAddressMustLieInTheSendersAllowedIPsUnlessTrusted) {
  struct Case {
    const char* name;
    bool trustSrc;
    std::vector<uint8_t> payload;
    bool delivered;
  };
  // The version nibble of the first byte is 0, neither 4 nor 6, so there is no source address to
  // compare with the allowed IPs.
  std::vector<uint8_t> notIp(40, 0x00);
  const Case cases[] = {
      {"own address", false, Ipv4("10.0.0.2", "10.0.0.1"), true},
      {"foreign address", false, Ipv4("10.9.9.9", "10.0.0.1"), false},
      {"foreign address, trusted peer", true, Ipv4("10.9.9.9", "10.0.0.1"), true},
      {"not an IP packet", false, notIp, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WGKeypair hk = NewKeys(), ak = NewKeys();
    // Each case gets a fresh hub and fresh keys, so no packet or key pair carries over from the
    // one before.
    Hub hub(HubSpec(hk, {Peer(ak, {"10.0.0.2/32"}, c.trustSrc)}));
    Raw a(ak, PubOf(hk));
    auto k = a.Handshake(hub.Ep());
    ASSERT_TRUE(k);
    a.SendData(hub.Ep(), *k, c.payload);
    // Waiting for nothing always takes the full time, so the refused cases use a shorter limit.
    auto got = hub.Delivered(c.delivered ? 1000ms : 200ms);
    EXPECT_EQ(got.has_value(), c.delivered);
    if (got && c.delivered) {
      EXPECT_EQ(*got, c.payload);
    }
  }
}

TEST(ServerData, UnknownIndexIsDroppedQuietlyAndUndecodableMessagesAreCounted) {
  WGKeypair hk = NewKeys(), ak = NewKeys();
  Hub hub(HubSpec(hk, {Peer(ak, {"10.0.0.2/32"})}));
  Raw a(ak, PubOf(hk));
  auto k = a.Handshake(hub.Ep());
  ASSERT_TRUE(k);
  // Encoded once and then sent in three forms, all with the same message counter. That is what
  // lets the last send show whether a failed one used the counter up.
  auto msg = wg::EncodeDataCopy(*k, Ipv4("10.0.0.2", "10.0.0.1"));
  ASSERT_TRUE(msg);

  uint64_t dropped = Metric("drovantis_packets_dropped_total");
  auto unknown = *msg;
  // Bytes 4 to 7 of a data message hold the receiver index. Flipping all bits of one byte is sure
  // to give a different index.
  unknown[4] ^= 0xff;
  a.Send(hub.Ep(), unknown, wg::kTypeData);
  auto corrupt = *msg;
  // The last byte belongs to the authentication tag, so the index is found but decryption fails.
  corrupt.back() ^= 0x01;
  a.Send(hub.Ep(), corrupt, wg::kTypeData);
  // Two bad messages went out and the count rises by one: the unknown index is not counted, the
  // corrupt message is.
  EXPECT_TRUE(WaitFor([&] { return Metric("drovantis_packets_dropped_total") == dropped + 1; }));
  EXPECT_FALSE(hub.Delivered(100ms));
  // The intact message still passes: neither failure used up its counter.
  a.Send(hub.Ep(), *msg, wg::kTypeData);
  EXPECT_TRUE(hub.Delivered());
  // Checked again at the end, in case a drop was counted late.
  EXPECT_EQ(Metric("drovantis_packets_dropped_total"), dropped + 1);
}

TEST(ServerRouting, DevicePacketsGoToTheKeyedPeerHoldingTheDestination) {
  WGKeypair hk = NewKeys(), ak = NewKeys(), bk = NewKeys(), ck = NewKeys();
  Hub hub(HubSpec(hk, {Peer(ak, {"10.0.0.2/32"}), Peer(bk, {"10.0.0.3/32", "not-a-cidr"}),
                       Peer(ck, {"10.0.0.4/32"}, false, "127.0.0.1:9")}));
  Raw a(ak, PubOf(hk)), b(bk, PubOf(hk));
  auto ka = a.Handshake(hub.Ep()), kb = b.Handshake(hub.Ep());
  ASSERT_TRUE(ka && kb);

  auto toB = Ipv4("10.0.0.2", "10.0.0.3");
  // Plays the kernel handing the hub a packet to route. Its destination is in B's allowed IPs, so
  // B alone must receive it.
  hub.Inject(toB);
  auto got = b.RecvData(*kb);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, toB);
  EXPECT_FALSE(a.RecvData(*ka, 100ms));
  EXPECT_GT(hub.s().Counters()[bk.PubBase64()].Tx, 0u);

  // C is configured with an endpoint but has no keys: no target, and the
  // packet still counts as read from the device.
  uint64_t tx = Metric("drovantis_packets_tx_total");
  hub.Inject(Ipv4("10.0.0.2", "10.0.0.4"));
  // This destination lies in no peer's allowed IPs, so it finds no target either.
  hub.Inject(Ipv4("10.0.0.2", "192.0.2.1"));
  // Both packets have to be read from the device before the silence at A and B means anything.
  EXPECT_TRUE(WaitFor([&] { return Metric("drovantis_packets_tx_total") >= tx + 2; }));
  EXPECT_FALSE(a.RecvData(*ka, 100ms));
  EXPECT_FALSE(b.RecvData(*kb, 100ms));
}

TEST(ServerBFD, ProbesAreAnsweredToTheirSourceAndRepliesOnlyCount) {
  WGKeypair hk = NewKeys(), ak = NewKeys();
  Hub hub(HubSpec(hk, {Peer(ak, {"10.0.0.2/32"})}));
  // The same identity on two sockets, so the hub sees two source addresses. Only the first
  // handshakes, and the second borrows its keys.
  Raw a(ak, PubOf(hk)), other(ak, PubOf(hk));
  auto k = a.Handshake(hub.Ep());
  ASSERT_TRUE(k);

  int64_t sent = 1'700'000'000'123'456'789;
  // The reply must return sequence number 7 and the sender's time unchanged and add the hub's own
  // time, which is what the checks below compare.
  other.SendData(hub.Ep(), *k, EncodeBFDMarker(kBFDProbe, 7, sent, 0));
  auto m = other.Recv();
  ASSERT_TRUE(m) << "the reply goes where the probe came from, not to the recorded endpoint";
  auto plain = wg::DecodeDataCopy(*k, *m);
  ASSERT_TRUE(plain);
  auto rec = DecodeBFDMarker(*plain);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->type, kBFDReply);
  EXPECT_EQ(rec->seq, 7u);
  EXPECT_EQ(rec->senderNs, sent);
  EXPECT_GT(rec->replierNs, 0);

  uint64_t rx = hub.s().Counters()[ak.PubBase64()].Rx;
  // The hub sent no probe, so this reply matches nothing. It adds to the peer's Rx, but it is not
  // written to the device and not answered.
  a.SendData(hub.Ep(), *k, EncodeBFDMarker(kBFDReply, 1, sent, sent));
  EXPECT_TRUE(WaitFor([&] { return hub.s().Counters()[ak.PubBase64()].Rx > rx; }));
  EXPECT_FALSE(hub.Delivered(100ms));
  EXPECT_FALSE(a.Recv(100ms));
  // The recorded endpoint is still the handshake's.
  auto pkt = Ipv4("10.0.0.1", "10.0.0.2");
  hub.Inject(pkt);
  EXPECT_EQ(a.RecvData(*k), pkt);
}

TEST(ServerPeers, UpdateKeepsTheLearntEndpointAndDeletesPeersNoLongerConfigured) {
  WGKeypair hk = NewKeys(), ak = NewKeys(), bk = NewKeys();
  Hub hub(HubSpec(hk, {Peer(ak, {"10.0.0.2/32"}), Peer(bk, {"10.0.0.3/32"})}));
  Raw a(ak, PubOf(hk));
  auto k = a.Handshake(hub.Ep());
  ASSERT_TRUE(k);

  // A new configured endpoint does not replace the one the peer used.
  hub.s().UpdatePeers({Peer(ak, {"10.0.0.2/32", "10.0.1.0/24"}, false, "127.0.0.1:9"), Peer(bk, {"10.0.0.3/32"})});
  auto pkt = Ipv4("10.0.0.1", "10.0.1.5");
  hub.Inject(pkt);
  EXPECT_EQ(a.RecvData(*k), pkt) << "new allowed IPs apply, the learnt endpoint stays";

  PeerSpec removed = Peer(bk, {"10.0.0.3/32"});
  removed.Remove = true;
  // A is missing from this list, and that alone removes it; the Remove mark is on B's entry.
  hub.s().UpdatePeers({Peer(bk, {"10.0.0.3/32"}), removed});
  EXPECT_FALSE(hub.s().Counters().contains(ak.PubBase64()));
  a.SendData(hub.Ep(), *k, Ipv4("10.0.0.2", "10.0.0.1"));
  EXPECT_FALSE(hub.Delivered(200ms)) << "a removed peer's keys stop at once";
  hub.Inject(Ipv4("10.0.0.1", "10.0.0.2"));
  EXPECT_FALSE(a.RecvData(*k, 200ms));

  // Configured again, it needs a new handshake.
  hub.s().UpdatePeers({Peer(ak, {"10.0.0.2/32"})});
  // Same key, same peer, but the old key pair: configuring the peer again does not bring its keys
  // back.
  a.SendData(hub.Ep(), *k, Ipv4("10.0.0.2", "10.0.0.1"));
  EXPECT_FALSE(hub.Delivered(200ms));
  NextTimestamp();
  auto k2 = a.Handshake(hub.Ep());
  ASSERT_TRUE(k2);
  a.SendData(hub.Ep(), *k2, Ipv4("10.0.0.2", "10.0.0.1"));
  EXPECT_TRUE(hub.Delivered());
}

TEST(ServerObfuscation, AChangeDropsKeyPairsAndNewHandshakesUseTheNewTypes) {
  WGKeypair hk = NewKeys(), ak = NewKeys();
  Hub hub(HubSpec(hk, {Peer(ak, {"10.0.0.2/32"})}));
  Raw plain(ak, PubOf(hk));
  auto k = plain.Handshake(hub.Ep());
  ASSERT_TRUE(k);

  hub.s().UpdateObfuscation(ObfuscationParams{});  // unchanged: nothing happens
  // If the unchanged update had dropped the key pairs, this message would not be delivered.
  plain.SendData(hub.Ep(), *k, Ipv4("10.0.0.2", "10.0.0.1"));
  EXPECT_TRUE(hub.Delivered());

  hub.s().UpdateObfuscation(TestObfuscation());
  hub.Inject(Ipv4("10.0.0.1", "10.0.0.2"));
  EXPECT_FALSE(plain.Recv(200ms)) << "no message leaves under the old types";
  NextTimestamp();
  // This initiation still has the plain type, which the hub no longer accepts, so the call gives
  // up when no response arrives.
  EXPECT_FALSE(plain.Handshake(hub.Ep()));

  // The same key pair with the new parameters. The last accepted initiation dates from before
  // NextTimestamp, so no further wait is needed.
  Raw obf(ak, PubOf(hk), EngineObfuscation(TestObfuscation()));
  auto k2 = obf.Handshake(hub.Ep());
  ASSERT_TRUE(k2);
  auto pkt = Ipv4("10.0.0.1", "10.0.0.2");
  hub.Inject(pkt);
  EXPECT_EQ(obf.RecvData(*k2), pkt);
}

TEST(ServerKeepalives, ReachKeyedPeersAndStopPromptlyAtClose) {
  WGKeypair hk = NewKeys(), ak = NewKeys(), bk = NewKeys();
  // B has an endpoint but never handshakes, so there are no keys to send it a keepalive with.
  Hub hub(HubSpec(hk, {Peer(ak, {"10.0.0.2/32"}), Peer(bk, {"10.0.0.3/32"}, false, "127.0.0.1:9")}));
  Raw a(ak, PubOf(hk));
  auto k = a.Handshake(hub.Ep());
  ASSERT_TRUE(k);
  auto before = hub.s().Counters()[ak.PubBase64()];

  // The call blocks, so it runs beside the test. Its context is never cancelled, which leaves
  // Close as the one thing that can end it.
  auto done = std::async(std::launch::async, [&] { hub.s().ServerKeepalives(base::Context::Background()); });
  // Recv waits one second, far less than the period, so the first keepalive has to go out at the
  // start of the loop.
  auto m = a.Recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), wg::kKeepaliveSize);
  auto plain = wg::DecodeDataCopy(*k, *m);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->empty());
  EXPECT_EQ(hub.s().Counters()[ak.PubBase64()], before) << "keepalives change no counter";

  ASSERT_TRUE(hub.s().Close());
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready) << "Close must not wait out the 25-second period";
  EXPECT_TRUE(hub.s().Close()) << "a second Close does nothing";
}

TEST(ServerOpen, FailuresLeaveNothingOpen) {
  WGKeypair hk = NewKeys();
  // Port 0 makes the kernel pick a free port. Holding it open makes the hub's own bind to the same
  // number fail.
  auto busy = UdpSocket::Listen(0);
  ASSERT_TRUE(busy);
  InterfaceSpec spec = HubSpec(hk, {});
  spec.ListenPort = (*busy)->LocalPort();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
  ServerOptions opts;
  // The Tun takes over sv[0], and the options hand it to the session. The other end, sv[1], stays
  // with the test, which closes it.
  opts.tun = std::make_unique<Tun>(sv[0], "hub-fake", false);
  auto s = OpenServerSession(spec, std::move(opts));
  ASSERT_FALSE(s);
  // Only the prefix with the port is fixed; the rest of the message is left open.
  EXPECT_TRUE(s.error().Message().starts_with(fmt::format("server udp {}: ", spec.ListenPort))) << s.error().Message();
  // fcntl fails on a closed descriptor. The check comes before the next socketpair, which could be
  // given the same number again.
  EXPECT_EQ(::fcntl(sv[0], F_GETFD), -1) << "the device was closed";
  ::close(sv[1]);

  // Takes the busy port out of the way, so the five-byte private key is the reason for the second
  // failure.
  spec.ListenPort = 0;
  spec.PrivateKey.resize(5);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
  ServerOptions opts2;
  opts2.tun = std::make_unique<Tun>(sv[0], "hub-fake", false);
  EXPECT_FALSE(OpenServerSession(spec, std::move(opts2)));
  EXPECT_EQ(::fcntl(sv[0], F_GETFD), -1);
  ::close(sv[1]);
}

}  // namespace
}  // namespace drovantis::dataplane
