// Go's text forms that the system's messages and files use: %q quoting,
// %v of lists, durations, and the number readers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/base/error.h"

namespace drovantis::base {

using Duration = std::chrono::nanoseconds;

// Quote is Go's strconv.Quote (fmt's %q of a string): double quotes,
// escapes for quotes, backslashes, control and non-printable characters,
// printable Unicode kept, invalid bytes as \xNN.
std::string Quote(std::string_view s);

// JoinV is %v of a list of texts: "[a b c]"; an empty list is "[]".
std::string JoinV(const std::vector<std::string>& items);
template <class T>
std::string JoinV(const std::vector<T>& items) {
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const auto& i : items) texts.push_back(fmt::format("{}", i));
  return JoinV(texts);
}

// FormatDuration is Go's time.Duration.String(): "1m30s", "750ms", "0s".
std::string FormatDuration(Duration d);
// ParseDuration is Go's time.ParseDuration, with its error texts.
Result<Duration> ParseDuration(std::string_view s);

// Go's strconv.Atoi / ParseInt(s, 10, 64) / ParseFloat(s, 64): the whole
// text must be a number; nullopt otherwise.
std::optional<int64_t> ParseInt(std::string_view s);
std::optional<uint64_t> ParseUint(std::string_view s);
std::optional<double> ParseFloat(std::string_view s);
// UnderscoreOK: Go's rule for '_' in a number literal: only between digits,
// or between a base prefix and a digit (a leading sign is allowed).
bool UnderscoreOK(std::string_view s);
// LeadingInt reads the integer at the start of s, like a scan of "%d":
// blanks, an optional sign and the decimal digits that follow; what comes
// after them is ignored.  nullopt when no digit comes first or the number
// does not fit in 64 bits.
std::optional<int64_t> LeadingInt(std::string_view s);

// FormatFloat is Go's %v of a float64 ('g' with the shortest round-trip
// digits; exponent form when the decimal exponent is below -4 or from 6 up:
// "1e+06", "1e-05", "100", "-0", "NaN", "+Inf").
std::string FormatFloat(double v);

// TrimSpace removes ASCII white space at both ends (Go's strings.TrimSpace
// for ASCII input).
std::string_view TrimSpace(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::vector<std::string> Fields(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

}  // namespace drovantis::base
