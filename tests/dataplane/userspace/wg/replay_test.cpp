/*
 * Tests the sliding window that refuses repeated and outdated message counters. Fixed sequences,
 * from vectors and from a table of edge cases, go through RunSteps, which holds the lookup and the
 * recording call to the same verdict. Random traffic is then compared with ShiftWindow, a simple
 * model of the same rule. The last test lets several threads offer the same counters, where one of
 * them must win.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "internal/dataplane/userspace/wg/wg.h"
#include "tests/dataplane/userspace/wg/kat.h"

namespace drovantis::wg {
namespace {

struct Step {
  uint64_t counter;
  bool accepted;
};

// Acceptable is asked first and must leave no mark, or Record would then refuse the same counter
// as a duplicate. A refused counter must also leave the highest one where it was, since moving it
// would push genuine older messages out of the window.
void RunSteps(ReplayWindow& w, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    uint64_t before = w.Highest();
    EXPECT_EQ(w.Acceptable(s.counter), s.accepted) << "counter " << s.counter;
    EXPECT_EQ(w.Record(s.counter), s.accepted) << "counter " << s.counter;
    if (!s.accepted) {
      EXPECT_EQ(w.Highest(), before) << "counter " << s.counter;
    }
  }
}

TEST(ReplayWindow, SharedVectorSequences) {
  auto v = testing::LoadVectors("handshake.json");
  for (const auto& seq : v["replay_window"]) {
    SCOPED_TRACE(seq["name"].get<std::string>());
    std::vector<Step> steps;
    for (const auto& s : seq["steps"]) steps.push_back({s["counter"].get<uint64_t>(), s["accepted"].get<bool>()});
    ReplayWindow w;
    RunSteps(w, steps);
  }
}

TEST(ReplayWindow, EdgeCases) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const uint64_t far = 1'000'000'007;
  // The window reaches 2047 back from the highest counter. After 4100 it covers 2053 to 4100, so
  // 2053 is accepted once and 2052 is refused. In the lap case, 100 and 4196 lie 4096 apart and
  // share a place in the ring, so an old bit must not pass for a new one.
  Case cases[] = {
      {"counter 0 once at the start", {{0, true}, {0, false}, {1, true}}},
      {"duplicate of the highest and of an older one", {{10, true}, {10, false}, {7, true}, {7, false}}},
      {"reorder inside the window", {{64, true}, {63, true}, {1, true}, {0, true}, {65, true}, {0, false}}},
      {"window edge after crossing word boundaries",
       {{4100, true}, {4100 - 2047, true}, {4100 - 2048, false}, {4100 - 2047, false}}},
      {"old beyond the window never comes back", {{3000, true}, {900, false}, {3001, true}, {900, false}}},
      {"far jump clears everything",
       {{5, true}, {6, true}, {far, true}, {far - 1, true}, {far - 2047, true}, {far - 2048, false}, {6, false}}},
      {"jump of exactly one ring lap keeps no stale bit",
       {{100, true}, {100 + 4096, true}, {100 + 4096 - 64, true}, {100 + 4096 - 1, true}}},
      {"jump of 63 words keeps the old word's bits out of the window",
       {{63, true}, {62, true}, {63 * 64 + 10, true}, {63 * 64 + 10 - 2047, true}, {63 * 64 + 9, true}, {62, false}}},
      {"counter limit", {{kCounterLimit - 1, true}, {kCounterLimit, false}, {kCounterLimit + 5, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayWindow w;
    RunSteps(w, c.steps);
  }
}

// The window as a plain 2048-bit shift register: slow, but its rule is
// easy to see.  The ring must agree with it on any sequence.
class ShiftWindow {
 public:
  bool Offer(uint64_t c) {
    if (c >= kCounterLimit) return false;
    if (c <= highest_) {
      // Bits are indexed by distance behind the highest counter. At the start highest_ is 0 with
      // its bit unset, so counter 0 takes this path and is accepted once.
      uint64_t d = highest_ - c;
      if (d >= bits_.size() || bits_[d]) return false;
      bits_[d] = true;
      return true;
    }
    uint64_t d = c - highest_;
    std::vector<bool> moved(bits_.size(), false);
    // Moves the marks back by the jump: going from 10 to 13 puts the mark of 10 at index 3 and
    // leaves 11 and 12 open. Marks pushed past the end are dropped, and a jump of 2048 or more
    // copies nothing.
    for (size_t i = 0; i + d < bits_.size(); ++i) moved[i + d] = bits_[i];
    bits_ = moved;
    bits_[0] = true;
    highest_ = c;
    return true;
  }

 private:
  uint64_t highest_ = 0;
  std::vector<bool> bits_ = std::vector<bool>(kReplayWindowBits, false);
};

TEST(ReplayWindow, AgreesWithAShiftRegisterOnRandomTraffic) {
  // The fixed seed makes a failing step repeatable.
  std::mt19937_64 rng(20261219);
  ReplayWindow ring;
  ShiftWindow shift;
  uint64_t next = 0;
  for (int i = 0; i < 200'000; ++i) {
    uint64_t c;
    switch (rng() % 9) {
      case 0: c = next + rng() % 5000; break;                   // jumps, some past the window
      // The test on next keeps the unsigned subtraction from wrapping below zero.
      case 1: c = next > 3000 ? next - rng() % 3000 : 0; break;  // old and duplicate
      // Lands up to 16 below or 15 above a multiple of 4096 ahead, where leftover ring bits would
      // show.
      case 8: c = next + 4096 * (1 + rng() % 3) + rng() % 32 - 16; break;  // near whole ring laps
      default: c = next > 40 ? next - 40 + rng() % 48 : rng() % 48; break;  // near the front, reordered
    }
    bool want = shift.Offer(c);
    ASSERT_EQ(ring.Record(c), want) << "step " << i << " counter " << c;
    if (c > next) next = c;
  }
}

TEST(ReplayWindow, ConcurrentOffersAcceptEachCounterOnce) {
  ReplayWindow w;
  constexpr int kThreads = 4;
  // Below the 2048 of the window, so no counter can grow too old however the threads interleave,
  // and a refusal can be due just to a duplicate.
  constexpr uint64_t kCounters = 2000;  // all within one window
  std::vector<std::atomic<int>> accepted(kCounters);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < kCounters; ++i) {
        // Threads start 7 apart, so they soon meet on the same counters.
        uint64_t c = (i + static_cast<uint64_t>(t) * 7) % kCounters;
        // Acceptable may say yes to several threads at once; Record has to decide for one of them.
        if (w.Acceptable(c) && w.Record(c)) accepted[c].fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (uint64_t c = 0; c < kCounters; ++c) EXPECT_EQ(accepted[c].load(), 1) << "counter " << c;
}

}  // namespace
}  // namespace drovantis::wg
