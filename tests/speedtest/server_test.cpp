#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/speedtest/fixtures.h"

namespace drovantis::speedtest {
namespace {

using namespace std::chrono_literals;
using testing::Peer;
using testing::Responder;

TEST(Server, AdmissionBusyCooldownAndPruning) {
  Server s(0);
  auto t0 = base::Clock::now();
  EXPECT_EQ(s.tryStart("127.0.0.1", t0).Code, 0);
  auto busy = s.tryStart("127.0.0.2", t0 + 1s);
  EXPECT_EQ(busy.Code, RejectBusy);
  EXPECT_EQ(busy.Reason, "busy: уже идёт замер");
  s.finish("127.0.0.1", t0 + 5s);

  struct Case {
    const char* src;
    base::Clock::duration after;  // since the end of the first test
    uint8_t code;
    std::string reason;
  };
  // Each case is asked afresh; a started test is finished at once again
  // (which restarts that source's cooldown, so sources differ).
  std::vector<Case> cases = {
      {"127.0.0.1", 0s, RejectCooldown, "cooldown: повторите через 30с"},
      {"127.0.0.1", 900ms, RejectCooldown, "cooldown: повторите через 30с"},
      {"127.0.0.1", 10s, RejectCooldown, "cooldown: повторите через 20с"},
      {"127.0.0.1", 29900ms, RejectCooldown, "cooldown: повторите через 1с"},
      {"10.1.0.9", 10s, 0, ""},
  };
  for (const auto& c : cases) {
    auto a = s.tryStart(c.src, t0 + 5s + c.after);
    EXPECT_EQ(a.Code, c.code) << c.src << " +" << std::chrono::duration<double>(c.after).count();
    EXPECT_EQ(a.Reason, c.reason);
    if (a.Code == 0) s.finish(c.src, t0 + 5s + c.after);
  }
  EXPECT_EQ(s.cooldownEntries(), 2u);
  // Thirty seconds after its end a source is forgotten and starts again.
  EXPECT_EQ(s.tryStart("127.0.0.1", t0 + 35s).Code, 0);
  EXPECT_EQ(s.cooldownEntries(), 1u);
  s.finish("127.0.0.1", t0 + 35s);
  EXPECT_EQ(s.tryStart("127.0.0.9", t0 + 10min).Code, 0);
  EXPECT_EQ(s.cooldownEntries(), 0u);
}

TEST(Server, DefaultAcceptTakesLoopbackAndTunnelsOnly) {
  auto ip = [](const char* t) {
    in_addr a{};
    inet_pton(AF_INET, t, &a);
    return a;
  };
  struct Case {
    std::string ifname;
    const char* src;
    bool want;
  };
  std::vector<Case> cases = {
      {"lo", "127.0.0.1", true},           {"lo", "127.8.9.1", true},
      {"lo", "192.168.1.5", false},        {"eth0", "127.0.0.1", false},
      {"eth0", "10.0.0.5", false},         {"eth0", "192.168.1.5", false},
      {"drovantis0", "10.77.0.2", true},   {"drovantis12", "203.0.113.5", true},
      {"drovantis", "10.77.0.2", false},   {"drovantis0x", "10.77.0.2", false},
      {"xdrovantis0", "10.77.0.2", false}, {"", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    Arrival a{.IfIndex = 3, .IfName = c.ifname, .Src = ip(c.src), .SrcPort = 4000};
    EXPECT_EQ(DefaultAccept(a), c.want) << c.ifname << " " << c.src;
  }
}

TEST(Server, RefusedArrivalGetsNoAnswer) {
  std::mutex mu;
  std::vector<Arrival> seen;
  Responder r([&](const Arrival& a) {
    std::lock_guard<std::mutex> lk(mu);
    seen.push_back(a);
    return false;
  });
  Peer p;
  p.sendTo(r.port(), encodeHello(1, DirTX, 100, 100, 0));
  EXPECT_FALSE(p.recv(1500ms));
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].IfName, "lo");
  char buf[INET_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET, &seen[0].Src, buf, sizeof buf), "127.0.0.1");
  EXPECT_EQ(seen[0].SrcPort, p.port());
}

// One tx test by hand: a direction beyond 3 runs as tx, the running test's
// own HELLO again gets the busy REJECT, a STOP before any DATA gives a
// zero REPORT, and a repeated STOP after the test gets that REPORT again.
TEST(Server, TxByHandRepeatedHelloEmptyReportAndRepeatedStop) {
  Responder r;
  Peer p;
  const uint64_t id = 77;
  p.sendTo(r.port(), encodeHello(id, 7, 2000, 1300, 0));
  auto ack = p.recv(2s);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Type, msgAck);
  EXPECT_EQ(ack->TestID, id);

  p.sendTo(r.port(), encodeHello(id, 7, 2000, 1300, 0));
  size_t len = 0;
  auto busy = p.recv(2s, &len);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->Type, msgReject);
  EXPECT_EQ(busy->Code, RejectBusy);
  EXPECT_EQ(busy->Reason, "busy: уже идёт замер");
  EXPECT_EQ(len, 49u);

  // Another source's STOP with the same identifier does not end the phase.
  Peer stranger;
  stranger.sendTo(r.port(), encodeStop(id, 0));
  EXPECT_FALSE(p.recv(300ms));

  p.sendTo(r.port(), encodeStop(id, 0));
  auto rep = p.recv(2s);
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->Type, msgReport);
  EXPECT_EQ(rep->Packets, 0u);
  EXPECT_EQ(rep->Bytes, 0u);
  EXPECT_EQ(rep->StartNs, rep->EndNs);
  EXPECT_NE(rep->StartNs, 0u);

  p.sendTo(r.port(), encodeStop(id, 0));
  auto again = p.recv(2s);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *rep);
  // The stranger's STOP gets nothing even now.
  stranger.sendTo(r.port(), encodeStop(id, 0));
  EXPECT_FALSE(stranger.recv(300ms));
}

// An rx HELLO with zero duration, size and rate: 100 ms of 64-byte DATA,
// paced no faster than 10^9 bit/s, then STOPBACK.
TEST(Server, RxByHandClampsAndRepeatsStopBack) {
  Responder r;
  Peer p;
  const uint64_t id = 78;
  p.sendTo(r.port(), encodeHello(id, DirRX, 0, 0, 0));
  ASSERT_TRUE(p.recvType(msgAck, 2s));
  auto t0 = std::chrono::steady_clock::now();
  uint64_t data = 0, maxSeq = 0;
  std::optional<Message> back;
  std::chrono::steady_clock::time_point backAt;
  while (auto m = p.recv(2s, nullptr)) {
    if (m->Type == msgData) {
      ++data;
      maxSeq = std::max(maxSeq, m->Seq);
    } else if (m->Type == msgStopBack) {
      back = m;
      backAt = std::chrono::steady_clock::now();
      break;
    }
  }
  ASSERT_TRUE(back);
  auto phase = std::chrono::duration<double>(backAt - t0).count();
  EXPECT_GE(phase, 0.095);
  EXPECT_LT(phase, 1.0);
  EXPECT_GT(back->Sent, 0u);
  EXPECT_LE(maxSeq, back->Sent);
  EXPECT_LE(data, back->Sent);
  EXPECT_LE(double(back->Sent) * 64 * 8 / 0.1, 1.1e9);
}

// A size above 1400 sends 1400-byte DATA; STOPBACK comes three times
// with the count of DATA sent.
TEST(Server, RxByHandClampsSizeAndRepeatsStopBack) {
  Responder r;
  Peer p;
  const uint64_t id = 79;
  p.sendTo(r.port(), encodeHello(id, DirRX, 200, 5000, 2000000));
  ASSERT_TRUE(p.recvType(msgAck, 2s));
  uint64_t data = 0;
  std::optional<Message> back;
  size_t len = 0;
  while (auto m = p.recv(2s, &len)) {
    if (m->Type == msgStopBack) {
      back = m;
      break;
    }
    if (m->Type == msgData) {
      EXPECT_EQ(len, 1400u);
      EXPECT_EQ(m->Seq, ++data);
    }
  }
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Sent, data);
  int copies = 1;
  while (auto m = p.recvType(msgStopBack, 300ms)) {
    EXPECT_EQ(*m, *back);
    ++copies;
  }
  EXPECT_EQ(copies, 3);
}

// HELLOs that queue up behind a running test: one that waited longer than
// 2 s gets nothing, a fresh one is served (here refused for cooldown, as
// its address just finished a test).
TEST(Server, StaleQueuedHelloIsDropped) {
  Responder r;
  Peer a, early, late;
  a.sendTo(r.port(), encodeHello(1, DirRX, 3000, 200, 1000000));
  ASSERT_TRUE(a.recvType(msgAck, 2s));
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(100ms);
  early.sendTo(r.port(), encodeHello(2, DirTX, 100, 100, 0));
  std::this_thread::sleep_until(t0 + 2600ms);
  late.sendTo(r.port(), encodeHello(3, DirTX, 100, 100, 0));
  ASSERT_TRUE(a.recvType(msgStopBack, 3s));
  auto rej = late.recv(2s);
  ASSERT_TRUE(rej);
  EXPECT_EQ(rej->Type, msgReject);
  EXPECT_EQ(rej->Code, RejectCooldown);
  EXPECT_FALSE(early.recv(300ms));
}

// An rx HELLO asking 1 bit/s is paced at one datagram a second: its first
// burst goes out, the phase still ends with its duration, and the next
// tester is answered right after.
TEST(Server, SlowestRateEndsWithThePhase) {
  Responder r;
  Peer p, next;
  p.sendTo(r.port(), encodeHello(81, DirRX, 1000, 64, 1));
  ASSERT_TRUE(p.recvType(msgAck, 2s));
  auto t0 = std::chrono::steady_clock::now();
  auto back = p.recvType(msgStopBack, 4s);
  ASSERT_TRUE(back);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(back->Sent, 32u);
  next.sendTo(r.port(), encodeHello(82, DirTX, 100, 100, 0));
  auto answer = next.recv(2s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Type, msgReject);
  EXPECT_EQ(answer->Code, RejectCooldown);
}

// Cancelling the responder ends a send phase that sleeps for its rate.
TEST(Server, CancelEndsAPacedPhase) {
  auto r = std::make_unique<Responder>();
  Peer p;
  p.sendTo(r->port(), encodeHello(83, DirRX, 15000, 64, 1));
  ASSERT_TRUE(p.recvType(msgAck, 2s));
  // The whole first burst, so that the responder is asleep when cancelled.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(p.recvType(msgData, 2s)) << i;
  std::this_thread::sleep_for(200ms);
  auto t0 = std::chrono::steady_clock::now();
  r.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

}  // namespace
}  // namespace drovantis::speedtest
