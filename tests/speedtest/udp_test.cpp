#include "internal/speedtest/udp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

namespace drovantis::speedtest::detail {
namespace {

using namespace std::chrono_literals;

// The times the calling thread gave up the processor on its own.
long voluntarySwitches() {
  std::ifstream in("/proc/thread-self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

// A read on a quiet socket sleeps until its deadline in one wait (an idle
// responder costs no wake-ups), and the end of its context still ends it
// at once.
TEST(UdpSock, AQuietReadSleepsUntilItsDeadlineOrItsContextEnds) {
  auto sock = UdpSock::Bind(0);
  ASSERT_TRUE(sock);
  std::array<uint8_t, 64> buf{};
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());

  const long before = voluntarySwitches();
  ASSERT_GE(before, 0);
  auto d = sock->Recv(*ctx, buf, base::Clock::now() + 1s);
  const long slept = voluntarySwitches() - before;
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(base::ErrorKind::kTimeout)) << d.error().Message();
  EXPECT_LE(slept, 3) << "a second of quiet woke the reader " << slept << " times";

  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  const auto t0 = base::Clock::now();
  d = sock->Recv(*ctx, buf, base::Clock::now() + 30s);
  canceller.join();
  ASSERT_FALSE(d);
  EXPECT_FALSE(d.error().Is(base::ErrorKind::kTimeout)) << d.error().Message();
  EXPECT_LT(base::Clock::now() - t0, 5s) << "the cancel did not end the wait";
}

}  // namespace
}  // namespace drovantis::speedtest::detail
