// Numbered packets through a loopback tunnel whose workers are kept busy by
// a burst: they reach the other device in the order they were sent, and
// none is lost while the burst stays inside the replay window.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session_fixture.h"

namespace drovantis::dataplane {
namespace {

using testing::EchoRequest;
using testing::NewKeys;
using testing::Node;
using testing::Peer;

InterfaceSpec Spec(const WGKeypair& k, std::vector<PeerSpec> peers, std::string address) {
  InterfaceSpec s;
  s.Name = "tun-fake";
  s.PrivateKey.assign(k.Priv.begin(), k.Priv.end());
  s.Peers = std::move(peers);
  s.Address = std::move(address);
  return s;
}

uint16_t SeqOf(const std::vector<uint8_t>& p) { return p.size() >= 28 ? uint16_t(p[26] << 8 | p[27]) : 0xffff; }

TEST(Ordering, BurstThroughBusyWorkersArrivesInOrderAndWhole) {
  // Below the 2048-counter window: the burst may be sealed out of counter
  // order by the workers, never by more than that.
  constexpr int kPackets = 2000;
  for (bool obfuscated : {false, true}) {
    SCOPED_TRACE(obfuscated ? "obfuscated" : "plain");
    auto ka = NewKeys(), kb = NewKeys();
    Node a, b;
    SessionOptions oa, ob;
    oa.workers = 3;
    ob.workers = 3;
    auto sa = Spec(ka, {Peer(kb, {"10.77.0.2/32"})}, "10.77.0.1");
    if (obfuscated) sa.Obfusc = testing::TestObfuscation();
    ASSERT_TRUE(a.Open(sa, std::move(oa)));
    auto sb = Spec(kb, {Peer(ka, {"10.77.0.0/24"}, a.Ep(), /*direct=*/false)}, "10.77.0.2");
    sb.Obfusc = sa.Obfusc;
    ASSERT_TRUE(b.Open(sb, std::move(ob)));
    ASSERT_TRUE(b.SendUntilDelivered(a, EchoRequest("10.77.0.2", "10.77.0.9", 0xffff)));
    while (a.Delivered(std::chrono::milliseconds(50))) {
    }

    std::vector<uint16_t> got;
    std::thread reader([&] {
      while (got.size() < size_t(kPackets)) {
        auto p = a.Delivered(std::chrono::milliseconds(3000));
        if (!p) return;
        got.push_back(SeqOf(*p));
      }
    });
    // Sizes vary, so runs of one size end all the time and the batches
    // leave as several segmented sends.
    for (int i = 0; i < kPackets; ++i) {
      b.InjectWaiting(EchoRequest("10.77.0.2", "10.77.0.9", uint16_t(i), 64 + size_t(i % 7) * 150));
    }
    reader.join();

    ASSERT_EQ(got.size(), size_t(kPackets));
    for (int i = 0; i < kPackets; ++i) ASSERT_EQ(got[size_t(i)], uint16_t(i)) << "at " << i;
  }
}

}  // namespace
}  // namespace drovantis::dataplane
