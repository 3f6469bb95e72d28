// Numbered packets through a loopback tunnel whose workers are kept busy by
// a burst: each flow's packets reach the other device in the order they
// were sent (flows spread over several lanes may pass each other), and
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
// The flow of one of the burst's packets: its destination's last byte.
int FlowOf(const std::vector<uint8_t>& p) { return p.size() >= 20 ? p[19] : -1; }

TEST(Ordering, BurstThroughBusyWorkersArrivesInOrderAndWhole) {
  // Below the 2048-counter window: the burst may be sealed out of counter
  // order by the workers, never by more than that.
  constexpr int kPackets = 2000;
  struct Case {
    const char* name;
    bool obfuscated;
    int flows;  // destinations 10.77.0.9, .10, ... taken in turn
  };
  const Case cases[] = {{"one flow", false, 1}, {"one flow, obfuscated", true, 1}, {"six flows", false, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool obfuscated = c.obfuscated;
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
    while (a.Delivered(std::chrono::milliseconds(50))) {}

    std::vector<std::pair<int, uint16_t>> got;  // (flow, sequence)
    std::thread reader([&] {
      while (got.size() < size_t(kPackets)) {
        auto p = a.Delivered(std::chrono::milliseconds(3000));
        if (!p) return;
        got.emplace_back(FlowOf(*p), SeqOf(*p));
      }
    });
    // Sizes vary, so runs of one size end all the time and the batches
    // leave as several segmented sends.
    for (int i = 0; i < kPackets; ++i) {
      std::string dst = "10.77.0." + std::to_string(9 + i % c.flows);
      b.InjectWaiting(EchoRequest("10.77.0.2", dst, uint16_t(i), 64 + size_t(i % 7) * 150));
    }
    reader.join();

    ASSERT_EQ(got.size(), size_t(kPackets));
    std::vector<int> last(size_t(c.flows), -1);
    for (auto [flow, seq] : got) {
      ASSERT_GE(flow, 9);
      ASSERT_LT(flow, 9 + c.flows);
      int& prev = last[size_t(flow - 9)];
      ASSERT_EQ(int(seq), prev < 0 ? flow - 9 : prev + c.flows) << "flow " << flow;
      prev = seq;
    }
  }
}

}  // namespace
}  // namespace drovantis::dataplane
