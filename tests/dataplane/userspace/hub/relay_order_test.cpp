// A numbered burst relayed by the hub between two spokes, all of them with
// busy workers: the test stands in for the hub host's forwarding, taking
// what the hub writes to its device and handing it straight back.  The
// packets reach the far spoke in the order sent and none is lost.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/dataplane/userspace/hub/server_fixture.h"

namespace drovantis::dataplane::servertest {
namespace {

using testing::EchoRequest;
using testing::Node;

InterfaceSpec SpokeSpec(const WGKeypair& k, const WGKeypair& hub, const std::string& hubEp, std::string address) {
  InterfaceSpec s;
  s.Name = "tun-fake";
  s.PrivateKey.assign(k.Priv.begin(), k.Priv.end());
  s.Address = std::move(address);
  s.Peers = {testing::Peer(hub, {"10.78.0.0/16"}, hubEp, /*direct=*/false)};
  return s;
}

uint16_t SeqOf(const std::vector<uint8_t>& p) { return p.size() >= 28 ? uint16_t(p[26] << 8 | p[27]) : 0xffff; }

TEST(HubRelay, BurstBetweenSpokesKeepsItsOrderThroughTheHub) {
  constexpr int kPackets = 1500;
  auto hk = NewKeys(), k1 = NewKeys(), k2 = NewKeys();
  // Packets go to a second address of each spoke: one to its own address
  // would be answered by the spoke itself instead of reaching its device.
  Hub hub(HubSpec(hk, {Peer(k1, {"10.78.0.2/32", "10.78.1.2/32"}), Peer(k2, {"10.78.0.3/32", "10.78.1.3/32"})}), {},
          3);
  Node s1, s2;
  SessionOptions o1, o2;
  o1.workers = 3;
  o2.workers = 3;
  ASSERT_TRUE(s1.Open(SpokeSpec(k1, hk, hub.Ep(), "10.78.0.2"), std::move(o1)));
  ASSERT_TRUE(s2.Open(SpokeSpec(k2, hk, hub.Ep(), "10.78.0.3"), std::move(o2)));

  struct Forwarder {
    Hub& hub;
    std::atomic<bool> stop{false};
    std::thread t{[this] {
      while (!stop.load()) {
        if (auto p = hub.Delivered(std::chrono::milliseconds(50))) hub.InjectWaiting(*p);
      }
    }};
    ~Forwarder() {
      stop = true;
      t.join();
    }
  } forward{hub};
  // Both spokes need keys with the hub before the burst: the second one's
  // come from a packet of its own.
  ASSERT_TRUE(s2.SendUntilDelivered(s1, EchoRequest("10.78.0.3", "10.78.1.2", 0xffff)));
  ASSERT_TRUE(s1.SendUntilDelivered(s2, EchoRequest("10.78.0.2", "10.78.1.3", 0xffff)));
  while (s2.Delivered(std::chrono::milliseconds(50))) {
  }

  std::vector<uint16_t> got;
  std::thread reader([&] {
    while (got.size() < size_t(kPackets)) {
      auto p = s2.Delivered(std::chrono::milliseconds(3000));
      if (!p) return;
      got.push_back(SeqOf(*p));
    }
  });
  for (int i = 0; i < kPackets; ++i) {
    s1.InjectWaiting(EchoRequest("10.78.0.2", "10.78.1.3", uint16_t(i), 64 + size_t(i % 5) * 200));
  }
  reader.join();

  ASSERT_EQ(got.size(), size_t(kPackets));
  for (int i = 0; i < kPackets; ++i) ASSERT_EQ(got[size_t(i)], uint16_t(i)) << "at " << i;
}

}  // namespace
}  // namespace drovantis::dataplane::servertest
