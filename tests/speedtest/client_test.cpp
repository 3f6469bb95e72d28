/*
 * Runs the speed test client over loopback UDP, against a real Responder or against a Peer that
 * plays the other end by hand, and checks its results, errors and timing. An exchange goes HELLO,
 * ACK, the client's DATA, then STOP until a REPORT arrives; a "both" test also receives DATA
 * closed by STOPBACK. Transmit figures come from the REPORT, receive figures from the DATA that
 * reached the client. Responder and the scripted peers work on threads of their own. A responder
 * that has just finished a test refuses the next one for a while, so tests that need a fresh run
 * create a new one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/speedtest/fixtures.h"

namespace drovantis::speedtest {
namespace {

using namespace std::chrono_literals;
using testing::Background;
using testing::Peer;
using testing::Responder;

TEST(Client, NormalizeBounds) {
  struct Case {
    base::Clock::duration dur;
    int size;
    uint64_t rate;
    std::string dir;
    base::Clock::duration wantDur;
    int wantSize;
    uint64_t wantRate;
    std::string wantDir;
  };
  // Zero or negative duration and size take the defaults, 5 s and 1300; other values are held to
  // 100 ms..15 s and 64..1400. A nonzero rate is at least one datagram a second, computed from the
  // size already bounded: 5 becomes 1300 * 8 = 10400, and 1 with size 64 becomes 512. Rate 0 stays
  // 0. A direction such as "TX" passes unchanged and is left for Run to refuse.
  std::vector<Case> cases = {
      {0s, 0, 0, "", 5s, 1300, 0, "both"},
      {-1s, -5, 5, "tx", 5s, 1300, 10400, "tx"},
      {20s, 10, 2000000000, "rx", 15s, 64, 1000000000, "rx"},
      {50ms, 2000, 1000000000, "both", 100ms, 1400, 1000000000, "both"},
      {1500ms, 64, 1, "TX", 1500ms, 64, 512, "TX"},
      {1s, 100, 800, "rx", 1s, 100, 800, "rx"},
  };
  for (const auto& c : cases) {
    Options o =
        normalize(Options{.Addr = "x", .Duration = c.dur, .Size = c.size, .Direction = c.dir, .RateBps = c.rate});
    EXPECT_EQ(o.Duration, c.wantDur);
    EXPECT_EQ(o.Size, c.wantSize);
    EXPECT_EQ(o.RateBps, c.wantRate);
    EXPECT_EQ(o.Direction, c.wantDir);
  }
}

TEST(Client, DirectionsAndAddressesAreChecked) {
  struct Case {
    std::string dir;
    uint8_t code;
    std::string name;
  };
  for (const auto& c :
       std::vector<Case>{{"", DirBoth, "both"}, {"both", DirBoth, "both"}, {"tx", DirTX, "tx"}, {"rx", DirRX, "rx"}}) {
    // The empty direction is accepted too and comes back under the name "both".
    auto d = dirCode(c.dir);
    ASSERT_TRUE(d) << c.dir;
    EXPECT_EQ(d->code, c.code);
    EXPECT_EQ(d->name, c.name);
  }
  auto ctx = Background();
  // Directions are case-sensitive, so "TX" is refused although "tx" is valid.
  auto up = speedtest::Run(ctx, Options{.Addr = "127.0.0.1", .Direction = "TX"});
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Message(), "speedtest: направление \"TX\" (tx|rx|both)");
  // A host name is refused as a wrong address: Addr has to be a literal IP address.
  auto name = speedtest::Run(ctx, Options{.Addr = "node-b", .Direction = "tx"});
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().Message(), "speedtest: неверный адрес \"node-b\"");
  EXPECT_NE(randomID(), randomID());
}

TEST(Client, ToMapKeys) {
  Result r;
  r.Target = "b";
  r.Direction = "tx";
  r.Size = 1300;
  r.Tx = FlowResult{.Mbps = 9.5, .Packets = 12};
  auto m = ToMap(r);
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  // Keys come out in sorted order. Fields left unset, such as error and via, are still present,
  // but "rx" is missing because Rx holds no value.
  EXPECT_EQ(keys, (std::vector<std::string>{"addr", "capacity_bps", "direction", "duration_s", "error", "iface", "kind",
                                            "path", "rtt_after_ms", "rtt_before_ms", "size", "target", "tx", "via"}));
  EXPECT_TRUE(m["rtt_before_ms"].is_number_float());
  EXPECT_TRUE(m["size"].is_number_integer());
  EXPECT_EQ(m["tx"].size(), 6u);
  EXPECT_TRUE(m["tx"]["packets"].is_number_unsigned());
  EXPECT_EQ(m["tx"]["mbps"], 9.5);
  // An empty FlowResult is enough for the key to appear: what counts is that the optional is set,
  // not its figures.
  r.Rx = FlowResult{};
  EXPECT_TRUE(ToMap(r).contains("rx"));
}

// Each direction against a real responder on loopback.
TEST(Client, LoopbackRunsInEachDirection) {
  for (std::string dir : {"tx", "rx", "both"}) {
    SCOPED_TRACE(dir);
    // A new responder for each direction, since the cooldown of the previous run would reject the
    // next.
    Responder r;
    std::atomic<int> wireCalls{0};
    // The counters grow with each call, so two readings always differ and WireMbps comes out above
    // 0. The count is atomic, so the callback may be called from any thread.
    auto wire = [&]() -> std::optional<WireCounts> {
      int n = wireCalls++;
      return WireCounts{uint64_t(n) * 1000000, uint64_t(n) * 2000000};
    };
    auto res = speedtest::Run(Background(), Options{.Addr = "127.0.0.1",
                                                    .Duration = 400ms,
                                                    .Size = 1000,
                                                    .Direction = dir,
                                                    .RateBps = 40000000,
                                                    .Wire = wire,
                                                    .Port = r.port()});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->Direction, dir);
    EXPECT_EQ(res->Addr, "127.0.0.1");
    EXPECT_EQ(res->Size, 1000);
    EXPECT_DOUBLE_EQ(res->DurationS, 0.4);
    EXPECT_EQ(res->Tx.has_value(), dir != "rx");
    EXPECT_EQ(res->Rx.has_value(), dir != "tx");
    double best = 0;
    for (const auto& f : {res->Tx, res->Rx}) {
      if (!f) continue;
      // 40 Mbit/s for 0.4 s in datagrams of 8000 bits is about 2000 packets; half of that is asked
      // for to allow for a slow machine.
      EXPECT_GT(f->Packets, 1000u);
      EXPECT_NEAR(f->Mbps, 40, 8);
      EXPECT_NEAR(f->DurationS, 0.4, 0.1);
      EXPECT_LT(f->LossPct, 1);
      EXPECT_NEAR(f->PktPerSec, f->Packets / f->DurationS, 1e-6);
      EXPECT_GT(f->WireMbps, 0);
      best = std::max(best, f->Mbps);
    }
    // Capacity is the better of the measured directions, in bits per second.
    EXPECT_DOUBLE_EQ(res->CapacityBps, best * 1e6);
  }
}

TEST(Client, CooldownRejectEndsTheTest) {
  Responder r;
  auto opts = Options{.Addr = "127.0.0.1", .Duration = 100ms, .Size = 200, .Direction = "tx", .Port = r.port()};
  ASSERT_TRUE(speedtest::Run(Background(), opts));
  // Changing the direction shows that the cooldown does not depend on what kind of test is asked
  // for.
  opts.Direction = "both";
  auto again = speedtest::Run(Background(), opts);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "speedtest: отклонён: cooldown: повторите через 30с");
}

TEST(Client, SilentTargetGivesNoAnswerAfterThreeSeconds) {
  // The socket is bound but never read, so the kernel sends no port-unreachable error and the
  // client has to wait out its limit.
  Peer silent;
  auto t0 = std::chrono::steady_clock::now();
  auto res = speedtest::Run(Background(), Options{.Addr = "127.0.0.1", .Direction = "tx", .Port = silent.port()});
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(res);
  // The middle of the message varies between runs, so just its start and its end are compared.
  EXPECT_TRUE(res.error().Message().starts_with(
      fmt::format("speedtest: нет ответа (порт {} открыт на цели?): read udp 127.0.0.1:", silent.port())))
      << res.error().Message();
  EXPECT_TRUE(res.error().Message().ends_with("i/o timeout")) << res.error().Message();
  EXPECT_GE(waited, 2900ms);
  EXPECT_LT(waited, 5s);
}

// A cancel ends the send phase at once, also while it sleeps for its rate
// (1 bit/s is paced at one datagram a second).
TEST(Client, CancelEndsTheTestWithTheContextError) {
  // With 500-byte datagrams, 1 Mbit/s is 250 packets a second, while 1 bit/s is raised to 4000
  // bit/s, one packet a second, so the cancel at 300 ms falls into a long sleep.
  for (uint64_t rate : {uint64_t(1000000), uint64_t(1)}) {
    SCOPED_TRACE(rate);
    Responder r;
    auto [ctx, cancel] = base::Context::WithCancel(Background());
    std::thread stop([c = cancel] {
      std::this_thread::sleep_for(300ms);
      c();
    });
    auto t0 = std::chrono::steady_clock::now();
    auto res = speedtest::Run(
        ctx,
        Options{
            .Addr = "127.0.0.1", .Duration = 5s, .Size = 500, .Direction = "tx", .RateBps = rate, .Port = r.port()});
    auto took = std::chrono::steady_clock::now() - t0;
    stop.join();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), "context canceled");
    // Well under the 5 s duration, so a client that ran its send phase to the end would fail here.
    EXPECT_LT(took, 2s);
  }
}

// At 1 bit/s both phases still last their duration, and the responder is
// free for the next tester as soon as the test is over.
TEST(Client, SlowestRateEndsWithItsDuration) {
  Responder r;
  auto opts =
      Options{.Addr = "127.0.0.1", .Duration = 1s, .Size = 64, .Direction = "both", .RateBps = 1, .Port = r.port()};
  auto t0 = std::chrono::steady_clock::now();
  auto res = speedtest::Run(Background(), opts);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(res) << res.error().Message();
  ASSERT_TRUE(res->Tx && res->Rx);
  EXPECT_GE(res->Tx->Packets, 1u);
  EXPECT_GE(res->Rx->Packets, 1u);
  // Two phases of 1 s each, plus the handshake and the wait for the closing messages.
  EXPECT_LT(took, 6s);
  auto again = speedtest::Run(Background(), opts);
  ASSERT_FALSE(again);
  // The reason has to be the cooldown, which shows the responder has already finished with the
  // first test.
  EXPECT_TRUE(again.error().Message().starts_with("speedtest: отклонён: cooldown")) << again.error().Message();
}

// The test plays the responder: it ignores the first STOPs, so the client
// must repeat STOP about every 300 ms and take the REPORT when it comes.
TEST(Client, LostReportIsAskedForAgain) {
  Peer fake;
  std::thread responder([&] {
    auto hello = fake.recvType(msgHello, 3s);
    // Gives up when the HELLO does not come, so that the join below cannot hang.
    if (!hello) return;
    fake.reply(encodeAck(hello->TestID));
    std::vector<std::chrono::steady_clock::time_point> stops;
    while (stops.size() < 3) {
      // recvType skips the DATA that arrives before and between the STOPs.
      auto m = fake.recvType(msgStop, 3s);
      if (!m) return;
      stops.push_back(std::chrono::steady_clock::now());
    }
    for (size_t i = 1; i < stops.size(); ++i) {
      auto gap = stops[i] - stops[i - 1];
      EXPECT_GE(gap, 280ms);
      EXPECT_LE(gap, 600ms);
    }
    // 90 packets and 90000 bytes between 1.0e9 and 1.5e9 ns, so the client must compute over 0.5 s
    // and not over the 200 ms it asked for: 1.44 Mbit/s and 180 packets a second.
    fake.reply(encodeReport(hello->TestID, 90, 90, 100, 90000, 1000000000, 1500000000));
  });
  auto res = speedtest::Run(Background(), Options{.Addr = "127.0.0.1",
                                                  .Duration = 200ms,
                                                  .Size = 1000,
                                                  .Direction = "tx",
                                                  .RateBps = 4000000,
                                                  .Port = fake.port()});
  // Joined before the assertions, because a failing ASSERT returns from the test and destroying a
  // joinable thread ends the process.
  responder.join();
  ASSERT_TRUE(res) << res.error().Message();
  ASSERT_TRUE(res->Tx);
  EXPECT_EQ(res->Tx->Packets, 90u);
  EXPECT_DOUBLE_EQ(res->Tx->DurationS, 0.5);
  EXPECT_DOUBLE_EQ(res->Tx->Mbps, 90000.0 * 8 / 0.5 / 1e6);
  EXPECT_DOUBLE_EQ(res->Tx->PktPerSec, 180);
  // 4 Mbit/s for 0.2 s at 8000 bits a packet is 100 packets, so 90 received is about 10 % loss.
  // The number sent depends on timing, hence no exact value.
  EXPECT_GT(res->Tx->LossPct, 0);  // the client sent about 100
}

// More DATA than STOPBACK says were sent (duplicates): loss falls back to
// the highest sequence number.  DATA before the REPORT of a "both" test
// counts for the receive phase.
TEST(Client, ReceiveLossAndEarlyData) {
  Peer fake;
  std::thread responder([&] {
    auto hello = fake.recvType(msgHello, 3s);
    if (!hello) return;
    uint64_t id = hello->TestID;
    fake.reply(encodeAck(id));
    if (!fake.recvType(msgStop, 3s)) return;
    fake.reply(encodeData(id, 1, 0, 500));  // before the REPORT
    fake.reply(encodeReport(id, 1, 1, 1, 100, 1, 2));
    // With the early packet this makes four, more than the 2 that STOPBACK declares, so the loss
    // is taken from the highest sequence number, 5.
    for (uint64_t seq : {1, 5, 5}) fake.reply(encodeData(id, seq, 0, 500));
    fake.reply(encodeStopBack(id, 2));
  });
  auto res = speedtest::Run(Background(), Options{.Addr = "127.0.0.1",
                                                  .Duration = 100ms,
                                                  .Size = 500,
                                                  .Direction = "both",
                                                  .RateBps = 1000000,
                                                  .Port = fake.port()});
  responder.join();
  ASSERT_TRUE(res) << res.error().Message();
  ASSERT_TRUE(res->Rx);
  // The early packet and the repeated ones are counted too; without the early one there would be
  // 3, and the loss would read 40 %.
  EXPECT_EQ(res->Rx->Packets, 4u);
  EXPECT_DOUBLE_EQ(res->Rx->LossPct, 20);  // (5 - 4) / 5
  EXPECT_GT(res->Rx->Mbps, 0);
}

// A short "both" test whose REPORT was lost: the whole receive phase,
// STOPBACK included, passes while the client still asks for the REPORT.
TEST(Client, ReceivePhaseOverBeforeTheReportCame) {
  Peer fake;
  std::thread responder([&] {
    auto hello = fake.recvType(msgHello, 3s);
    if (!hello) return;
    uint64_t id = hello->TestID;
    fake.reply(encodeAck(id));
    if (!fake.recvType(msgStop, 3s)) return;
    // Sequence 3 is left out: 3 packets arrive of the 4 that STOPBACK declares, a loss of (4 - 3)
    // / 4 = 25 %.
    for (uint64_t seq : {1, 2, 4}) fake.reply(encodeData(id, seq, 0, 500));
    for (int i = 0; i < 3; ++i) fake.reply(encodeStopBack(id, 4));
    // The REPORT waits for the second STOP, so the DATA and STOPBACK above reach a client that is
    // still asking for it and have to be kept for the receive phase.
    if (!fake.recvType(msgStop, 3s)) return;  // the repeat
    fake.reply(encodeReport(id, 5, 5, 5, 2500, 1000, 2000));
  });
  auto t0 = std::chrono::steady_clock::now();
  auto res = speedtest::Run(Background(), Options{.Addr = "127.0.0.1",
                                                  .Duration = 100ms,
                                                  .Size = 500,
                                                  .Direction = "both",
                                                  .RateBps = 1000000,
                                                  .Port = fake.port()});
  responder.join();
  ASSERT_TRUE(res) << res.error().Message();
  // A client that dropped the early STOPBACK would go on waiting for another, which never comes.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_TRUE(res->Tx && res->Rx);
  EXPECT_EQ(res->Tx->Packets, 5u);
  EXPECT_EQ(res->Rx->Packets, 3u);
  EXPECT_DOUBLE_EQ(res->Rx->LossPct, 25);
}

}  // namespace
}  // namespace drovantis::speedtest
