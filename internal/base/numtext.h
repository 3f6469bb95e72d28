// Shortest round-trip decimal digits of a double, shared by %v and the
// JSON encoder (their exponent rules differ).
#pragma once

#include <string>

namespace drovantis::base {

struct ShortestDigits {
  bool neg = false;
  std::string digits;  // no leading or trailing zeros ("0" for zero)
  int point = 0;       // the value is 0.digits * 10^point
};

ShortestDigits ShortestDecimal(double v);
// FormatShortest writes v with the shortest digits in Go's 'e', 'f' or 'g'
// form ('g': exponent when it is below -4 or from 6 up); NaN and infinities
// as "NaN", "+Inf", "-Inf".
std::string FormatShortest(double v, char format);

}  // namespace drovantis::base
