// The anti-replay window as a ring of tagged blocks.  Counter c lives in
// word (c / 16) % 256, bit c % 16, under the tag c / 4096.  A word whose
// tag is older than c's holds a block at least 4096 - 15 counters older,
// out of any window that c is in, so c's block may take the word over; a
// word whose tag is newer means c is that far behind an accepted counter
// and is refused.  This keeps every decision local to one word.
#include "internal/dataplane/userspace/wg/wg.h"

namespace drovantis::wg {
namespace {

constexpr unsigned kTagShift = 16;

uint64_t Tag(uint64_t c) { return c >> 12; }
uint64_t Bit(uint64_t c) { return uint64_t{1} << (c % 16); }

bool OutOfWindow(uint64_t c, uint64_t highest) {
  return c >= kCounterLimit || (c <= highest && highest - c >= kReplayWindowBits);
}

}  // namespace

bool ReplayWindow::Acceptable(uint64_t c) const {
  if (OutOfWindow(c, highest_.load(std::memory_order_acquire))) return false;
  uint64_t w = ring_[(c / kBlockBits) % kBlocks].load(std::memory_order_acquire);
  uint64_t tag = w >> kTagShift;
  if (tag > Tag(c)) return false;
  return tag < Tag(c) || (w & Bit(c)) == 0;
}

bool ReplayWindow::Record(uint64_t c) {
  if (OutOfWindow(c, highest_.load(std::memory_order_acquire))) return false;
  auto& slot = ring_[(c / kBlockBits) % kBlocks];
  uint64_t w = slot.load(std::memory_order_acquire);
  for (;;) {
    uint64_t tag = w >> kTagShift;
    uint64_t next;
    if (tag == Tag(c)) {
      if ((w & Bit(c)) != 0) return false;
      next = w | Bit(c);
    } else if (tag < Tag(c)) {
      next = Tag(c) << kTagShift | Bit(c);
    } else {
      return false;
    }
    if (slot.compare_exchange_weak(w, next, std::memory_order_acq_rel, std::memory_order_acquire)) break;
  }
  uint64_t h = highest_.load(std::memory_order_relaxed);
  while (c > h && !highest_.compare_exchange_weak(h, c, std::memory_order_release, std::memory_order_relaxed)) {
  }
  return true;
}

}  // namespace drovantis::wg
