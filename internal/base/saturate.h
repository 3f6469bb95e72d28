// Saturating integer arithmetic.  Tuning that comes from a hub can be any
// 64-bit number; a product or sum of such values that would overflow
// stays at the type's limit instead, so a window computed from them is
// "very long" rather than negative.
#pragma once

#include <cstdint>
#include <limits>

namespace drovantis::base {

constexpr int64_t MulSat(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return out;
}

constexpr int64_t AddSat(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return out;
}

// SubSat: a - b, saturating like the two above.
constexpr int64_t SubSat(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return out;
}

}  // namespace drovantis::base
