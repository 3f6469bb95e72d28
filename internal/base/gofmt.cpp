/*
 * Renders and parses text in the manner of Go's strconv, time and strings packages: quoting,
 * durations, integers, floats and splitting. Durations and integers are worked out as unsigned
 * magnitudes, so that the smallest int64 needs no signed negation. Floats are checked against Go's
 * grammar before the C library converts them, and are printed from the shortest digits that read
 * back to the same value. Number parsers return an empty optional on bad input, while
 * ParseDuration returns an error that quotes the input.
 */
#include "internal/base/gofmt.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "internal/base/numtext.h"
#include "internal/base/utf8.h"

namespace drovantis::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

void AppendRuneEscape(std::string& out, char32_t r) {
  const auto v = static_cast<uint32_t>(r);
  int digits;
  if (v < 0x10000) {
    out += "\\u";
    digits = 4;
  } else {
    out += "\\U";
    digits = 8;
  }
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    const std::string_view bytes = s.substr(0, d.width);
    s.remove_prefix(d.width);
    if (!d.valid) {
      AppendHexByte(out, static_cast<unsigned char>(bytes[0]));
      continue;
    }
    const char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrint(r)) {
      out += bytes;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7f) {
          AppendHexByte(out, static_cast<unsigned char>(r));
        } else {
          AppendRuneEscape(out, r);
        }
    }
  }
  out += '"';
  return out;
}

// Matches Go's %v for a string slice: items are neither quoted nor escaped, so "a b" and "c" give
// [a b c].
std::string JoinV(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

// ---- durations ----

namespace {

constexpr uint64_t kNs = 1;
constexpr uint64_t kUs = 1000 * kNs;
constexpr uint64_t kMs = 1000 * kUs;
constexpr uint64_t kSec = 1000 * kMs;
constexpr uint64_t kMin = 60 * kSec;
constexpr uint64_t kHour = 60 * kMin;
// 2^63 is one more than the largest int64 and the magnitude of the smallest, so negative values
// may reach it and positive ones may not.
constexpr uint64_t kTop = uint64_t{1} << 63;

// FracDigits gives the fraction of v below 10^prec without trailing zeros
// (empty when it is zero) and leaves v divided by 10^prec.
std::string FracDigits(uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    // Digits come out lowest first, and none is kept until one is non-zero: v = 1500000 with prec
    // 6 gives ".5" and leaves v = 1.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  return print ? "." + digits : std::string();
}

// The time package's own quoting for error texts: every byte outside
// printable ASCII becomes \xNN.
std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b >= 0x80) {
      AppendHexByte(out, b);
      continue;
    }
    if (b == '"' || b == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

Error InvalidDuration(std::string_view orig) {
  return Error("time: invalid duration " + TimeQuote(orig));
}

std::optional<uint64_t> UnitOf(std::string_view u) {
  if (u == "ns") return kNs;
  // The micro sign U+00B5 and the Greek mu U+03BC look alike, so both are accepted; FormatDuration
  // writes the first.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return kUs;
  if (u == "ms") return kMs;
  if (u == "s") return kSec;
  if (u == "m") return kMin;
  if (u == "h") return kHour;
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  // Unsigned negation is defined even for the smallest int64, whose magnitude 2^63 does not fit in
  // int64.
  if (neg) u = 0 - u;
  std::string out;
  if (u < kSec) {
    if (u == 0) return "0s";
    std::string unit;
    int prec;
    if (u < kUs) {
      prec = 0;
      unit = "ns";
    } else if (u < kMs) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    // FracDigits must run first, since it cuts u down to the whole part that is printed next.
    const std::string frac = FracDigits(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    // Builds the text from the seconds upwards: 90500000000 ns leaves u = 90 and gives "30.5s",
    // then u = 1 makes it "1m30.5s".
    const std::string frac = FracDigits(u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// Adds up number-and-unit pairs as an unsigned count of nanoseconds and applies the sign at the
// end. Units may repeat and come in any order.
Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that needs no unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(InvalidDuration(orig));
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(InvalidDuration(orig));
    // Whole part; an overflow is an invalid duration.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checked before multiplying, so that v * 10 cannot wrap. Reaching kTop exactly is allowed,
      // because the whole duration may be negative.
      if (v > kTop / 10) return Fail(InvalidDuration(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kTop) return Fail(InvalidDuration(orig));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction; digits past the precision of 63 bits are dropped.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Digits that no longer fit are still stepped over, so that the unit after them is found.
        if (overflow) continue;
        if (f > (kTop - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kTop) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // "1.s" and ".5s" pass, but a point with no digit on either side does not.
    if (!pre && !post) return Fail(InvalidDuration(orig));
    size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || IsDigit(s[k]))) ++k;
    if (k == 0) return Fail(Error("time: missing unit in duration " + TimeQuote(orig)));
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    const auto unit = UnitOf(u);
    if (!unit) {
      return Fail(Error("time: unknown unit " + TimeQuote(u) + " in duration " + TimeQuote(orig)));
    }
    if (v > kTop / *unit) return Fail(InvalidDuration(orig));
    v *= *unit;
    if (f > 0) {
      // For "1.5s", f = 5 and scale = 10, so 5 * (1e9 / 10) adds 500000000 ns to v. The cast cuts
      // off any part of a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kTop) return Fail(InvalidDuration(orig));
    }
    total += v;
    if (total > kTop) return Fail(InvalidDuration(orig));
  }
  // A total of 2^63 becomes the smallest int64 here; the positive branch must stop one lower.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kTop - 1) return Fail(InvalidDuration(orig));
  return Duration(static_cast<int64_t>(total));
}

// ---- numbers ----

std::optional<uint64_t> ParseUint(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests whether v * 10 + d fits without computing it: with v = 1844674407370955161, d = 5
    // passes and d = 6 does not.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Reads an integer from the front and ignores what follows, so " 42abc" gives 42. Text with no
// digits after the optional sign gives nothing.
std::optional<int64_t> LeadingInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == digits) return std::nullopt;
  auto v = ParseInt(s.substr(digits, i - digits));
  if (!v) return std::nullopt;
  return neg ? -*v : *v;
}

// Takes one optional sign and then needs digits to the end, so "+5" gives 5 and "5 " gives
// nothing. The magnitude is range-checked by sign: 2^63 passes only when negative.
std::optional<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  const auto u = ParseUint(s);
  if (!u) return std::nullopt;
  if (neg) {
    if (*u > kTop) return std::nullopt;
    return static_cast<int64_t>(0 - *u);
  }
  if (*u > kTop - 1) return std::nullopt;
  return static_cast<int64_t>(*u);
}

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

size_t CommonPrefixIgnoreCase(std::string_view s, std::string_view word) {
  size_t n = 0;
  while (n < s.size() && n < word.size() && Lower(s[n]) == word[n]) ++n;
  return n;
}

// SpecialFloat reads the whole of s as an infinity or NaN in Go's forms.
std::optional<double> SpecialFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double sign = 1;
  std::string_view rest = s;
  if (s[0] == '+' || s[0] == '-') {
    if (s[0] == '-') sign = -1;
    rest.remove_prefix(1);
  } else if (Lower(s[0]) == 'n') {
    if (s.size() == 3 && CommonPrefixIgnoreCase(s, "nan") == 3) return std::nan("");
    return std::nullopt;
  }
  const size_t n = CommonPrefixIgnoreCase(rest, "infinity");
  // Only "inf" and "infinity" in full pass; "infi" matches four letters and is refused.
  if ((n == 3 || n == 8) && n == rest.size()) return sign * HUGE_VAL;
  return std::nullopt;
}

// FloatSyntaxOK checks s against Go's float grammar (decimal, or hex with a
// mandatory p exponent, underscores as in Go literals).
bool FloatSyntaxOK(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool underscores = false, sawdot = false, sawdigits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (sawdot) break;
      sawdot = true;
    } else if (IsDigit(c) || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      sawdigits = true;
    } else {
      break;
    }
  }
  if (!sawdigits) return false;
  if (i < s.size() && Lower(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // A digit must come straight after the exponent letter or its sign, so "1e" and "1e_5" fail.
    if (i >= s.size() || !IsDigit(s[i])) return false;
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return false;
  }
  // Anything left over, such as the x in "1.5x", makes the text invalid.
  if (i != s.size()) return false;
  return !underscores || UnderscoreOK(s);
}

// strtod follows the process locale, where the decimal point may be a comma; a fixed C locale,
// made once and kept, avoids that.
locale_t CLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

// UnderscoreOK: underscores only between digits, or between a base prefix
// and a digit.
bool UnderscoreOK(std::string_view s) {
  // saw holds the class of the last character: ^ for none yet, 0 for a digit or base prefix, _ for
  // an underscore, ! for others. "1_000" passes, "1__0" fails at the second underscore and "1_.5"
  // at the point.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (IsDigit(c) || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

std::optional<double> ParseFloat(std::string_view s) {
  if (auto sp = SpecialFloat(s)) return sp;
  // This must come before strtod_l, which would also accept leading spaces or hex without an
  // exponent. Underscores are removed only afterwards, since their placement is part of the
  // grammar and strtod_l would stop at them.
  if (!FloatSyntaxOK(s)) return std::nullopt;
  std::string text;
  text.reserve(s.size());
  for (char c : s) {
    if (c != '_') text += c;
  }
  errno = 0;
  char* end = nullptr;
  const double v = strtod_l(text.c_str(), &end, CLocale());
  if (end != text.c_str() + text.size()) return std::nullopt;
  // Overflow is a range error; underflow to zero or a subnormal is not.
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

// ---- floats ----

// GCC 12 at -O3 reports an overlapping copy (-Wrestrict) inside std::string's
// assignment of a literal once it is inlined here: a known false positive of
// that compiler (GCC bug 105329).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
// The value equals 0.digits times 10^point: 123.45 is printed as "1.2345e+02", which gives digits
// "12345" and point 3.
ShortestDigits ShortestDecimal(double v) {
  ShortestDigits d;
  d.neg = std::signbit(v);
  v = std::fabs(v);
  if (v == 0) {
    d.digits = "0";
    d.point = 1;
    return d;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  int exp = 0;
  // from_chars takes a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exp);
  d.point = exp + 1;
  return d;
}
#pragma GCC diagnostic pop

std::string FormatShortest(double v, char format) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const ShortestDigits d = ShortestDecimal(v);
  const int nd = static_cast<int>(d.digits.size());
  const int exp = d.point - 1;
  // exp is the power of ten of the first digit: 123456 has 5 and stays plain, 1234567 has 6 and
  // becomes 1.234567e+06.
  if (format == 'g') format = (exp < -4 || exp >= 6) ? 'e' : 'f';
  std::string out = d.neg ? "-" : "";
  if (format == 'e') {
    out += d.digits[0];
    if (nd > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int ax = exp < 0 ? -exp : exp;
    if (ax < 10) out += '0';
    out += std::to_string(ax);
    return out;
  }
  // Three cases by where the point falls: digits "123" with point -2 give 0.00123, "12" with point
  // 4 gives 1200, and "12345" with point 3 gives 123.45.
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= nd) {
    out += d.digits;
    out.append(static_cast<size_t>(d.point - nd), '0');
  } else {
    out.append(d.digits, 0, static_cast<size_t>(d.point));
    out += '.';
    out.append(d.digits, static_cast<size_t>(d.point));
  }
  return out;
}

std::string FormatFloat(double v) { return FormatShortest(v, 'g'); }

// ---- strings ----

namespace {
bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

// The result is a view into s, so the caller's text must outlive it.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Empty pieces are kept: "a,,b" split at "," gives three. An empty s gives one empty piece, or
// none when sep is empty too.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // Go splits into UTF-8 sequences; each invalid byte is one piece.
    while (!s.empty()) {
      const size_t w = DecodeRune(s).width;
      out.emplace_back(s.substr(0, w));
      s.remove_prefix(w);
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

// A run of spaces counts as one separator, so unlike Split this yields no empty pieces, and blank
// text gives an empty list.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsAsciiSpace(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !IsAsciiSpace(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Only ASCII letters change; the bytes of longer UTF-8 sequences pass through, so the length stays
// the same.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace drovantis::base
