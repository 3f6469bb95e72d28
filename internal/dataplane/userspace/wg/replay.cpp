// The anti-replay window as a ring of words.  Bit c % 64 of word
// (c / 64) % kWords stands for counter c.  Moving the highest counter on
// clears only the words that come into use, so the in-order case touches
// one word instead of shifting the whole window.
//
// Lock-free readers: Record writes the ring before it publishes the new
// highest counter (release), and Acceptable reads the highest counter
// first (acquire).  A reader that sees the new highest counter therefore
// sees the ring as Record left it.  A reader that still sees the old one
// only looks at words within the window below it, which Record does not
// clear unless the jump empties the whole ring (clearing only ever makes
// a reader say "acceptable", which Record then re-checks); the one bit
// Record sets is the new counter's, which such a reader can only meet as
// a counter that the new highest counter already puts out of the window.
#include "internal/dataplane/userspace/wg/wg.h"

namespace drovantis::wg {

bool ReplayWindow::AcceptableAt(uint64_t c, uint64_t highest) const {
  if (c >= kCounterLimit) return false;
  if (c > highest) return true;
  if (highest - c >= kReplayWindowBits) return false;
  uint64_t word = ring_[(c / 64) % kWords].load(std::memory_order_relaxed);
  return (word >> (c % 64) & 1) == 0;
}

bool ReplayWindow::Acceptable(uint64_t c) const { return AcceptableAt(c, highest_.load(std::memory_order_acquire)); }

bool ReplayWindow::Record(uint64_t c) {
  std::lock_guard lock(mu_);
  uint64_t highest = highest_.load(std::memory_order_relaxed);
  if (!AcceptableAt(c, highest)) return false;
  auto& word = ring_[(c / 64) % kWords];
  if (c <= highest) {
    word.fetch_or(uint64_t{1} << (c % 64), std::memory_order_relaxed);
    return true;
  }
  uint64_t from = highest / 64, to = c / 64;
  if (to - from >= kWords) {
    for (auto& w : ring_) w.store(0, std::memory_order_relaxed);
  } else {
    for (uint64_t i = from + 1; i <= to; ++i) ring_[i % kWords].store(0, std::memory_order_relaxed);
  }
  word.fetch_or(uint64_t{1} << (c % 64), std::memory_order_relaxed);
  highest_.store(c, std::memory_order_release);
  return true;
}

}  // namespace drovantis::wg
