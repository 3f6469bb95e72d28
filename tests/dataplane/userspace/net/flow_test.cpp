// Outbound batches by flow: the flow hash keeps a flow (and the fragments
// of one datagram) together, and the TUN batcher ends a batch where the
// lane changes, carrying the packet that ended it into the next batch.
#include <deque>
#include <vector>

#include <gtest/gtest.h>

#include "internal/dataplane/userspace/net/outbound.h"
#include "internal/dataplane/userspace/net/packet.h"

namespace drovantis::dataplane {
namespace {

// An IPv4 packet to 10.1.0.<dst> of protocol proto with the ports sport and
// dport; fragOff and moreFrags fill the fragment field.
std::vector<uint8_t> V4(uint8_t dst, uint8_t proto, uint16_t sport, uint16_t dport, size_t payload = 40,
                        uint16_t fragOff = 0, bool moreFrags = false) {
  std::vector<uint8_t> p(20 + 8 + payload, 0);
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8), p[3] = uint8_t(p.size());
  uint16_t frag = uint16_t(fragOff | (moreFrags ? 0x2000 : 0));
  p[6] = uint8_t(frag >> 8), p[7] = uint8_t(frag);
  p[8] = 64, p[9] = proto;
  p[12] = 10, p[13] = 1, p[15] = 1;
  p[16] = 10, p[17] = 1, p[19] = dst;
  p[20] = uint8_t(sport >> 8), p[21] = uint8_t(sport), p[22] = uint8_t(dport >> 8), p[23] = uint8_t(dport);
  for (size_t i = 28; i < p.size(); ++i) p[i] = uint8_t(i * 13);
  return p;
}

TEST(FlowHash, OneFlowOneHashAndFragmentsStayTogether) {
  // Payload and length never matter; the ports do for TCP and UDP only.
  EXPECT_EQ(FlowHash(V4(2, 6, 1000, 5201, 40)), FlowHash(V4(2, 6, 1000, 5201, 900)));
  EXPECT_NE(FlowHash(V4(2, 6, 1000, 5201)), FlowHash(V4(2, 6, 1001, 5201)));
  EXPECT_NE(FlowHash(V4(2, 17, 1000, 5201)), FlowHash(V4(3, 17, 1000, 5201)));
  EXPECT_EQ(FlowHash(V4(2, 1, 1000, 5201)), FlowHash(V4(2, 1, 7, 7)));
  // The first fragment carries the ports, the others do not: both are
  // placed by their addresses alone.
  EXPECT_EQ(FlowHash(V4(2, 17, 1000, 5201, 40, 0, true)), FlowHash(V4(2, 17, 9, 9, 40, 185, false)));
  std::vector<uint8_t> v6(60, 0);
  v6[0] = 0x60, v6[6] = 6, v6[39] = 1, v6[40] = 0x03, v6[41] = 0xe8;
  std::vector<uint8_t> v6other = v6;
  v6other[41] = 0xe9;
  EXPECT_NE(FlowHash(v6), FlowHash(v6other));
  EXPECT_EQ(FlowHash(std::vector<uint8_t>(10, 0x45)), 0u);
}

// A device that hands out queued packets and then reports itself empty.
class QueueTun final : public TunDevice {
 public:
  std::deque<std::vector<uint8_t>> q;
  int reads = 0;
  base::Status Close() override { return base::Ok(); }
  std::string Name() const override { return "queue"; }
  base::Result<size_t> ReadPacket(const base::ContextPtr&, std::span<uint8_t> b) override {
    ++reads;
    if (q.empty()) return size_t{0};
    auto p = std::move(q.front());
    q.pop_front();
    std::copy(p.begin(), p.end(), b.begin());
    return p.size();
  }
  base::Status SetUp(const std::string&, const std::string&, int) override { return base::Ok(); }
  base::Result<size_t> WritePacket(std::span<const uint8_t> b) override { return b.size(); }
  int PollFd() const override { return -1; }
};

TEST(TunBatcher, BatchesEndWhereTheLaneChangesAndKeepThePacketThatEndedThem) {
  WorkerPool pool(2);
  FlowLanes lanes(&pool);
  ASSERT_EQ(lanes.Count(), 2u);
  // Two flows on different lanes.
  uint8_t a = 2, b = 3;
  while (lanes.Index(FlowHash(V4(a, 6, 1, 1))) == lanes.Index(FlowHash(V4(b, 6, 1, 1)))) ++b;
  QueueTun tun;
  for (uint8_t d : {a, a, b, b, b, a}) tun.q.push_back(V4(d, 6, 1, 1));
  TunBatcher batcher;
  OutBatch batch;
  auto ctx = base::Context::Background();
  std::vector<std::pair<uint8_t, size_t>> got;  // (destination, packets) per batch
  for (int i = 0; i < 4 && !batcher.Drained(); ++i) {
    std::optional<base::Error> err;
    size_t n = batcher.Fill(tun, ctx, lanes, batch, &err);
    ASSERT_FALSE(err);
    if (n == 0) continue;
    for (size_t k = 0; k < n; ++k) {
      EXPECT_EQ(batch.slots[k].Packet()[19], batch.slots[0].Packet()[19]) << "two lanes in one batch";
    }
    EXPECT_EQ(batcher.Lane(), lanes.Index(FlowHash(batch.slots[0].Packet())));
    got.emplace_back(batch.slots[0].Packet()[19], n);
  }
  std::vector<std::pair<uint8_t, size_t>> want = {{a, 2}, {b, 3}, {a, 1}};
  EXPECT_EQ(got, want);
  // The last fill found the device empty: one read past the last packet,
  // and the task polls before it reads again.
  EXPECT_TRUE(batcher.Drained());
  EXPECT_EQ(tun.reads, 7);
}

}  // namespace
}  // namespace drovantis::dataplane
