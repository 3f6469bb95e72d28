/*
 * Describes the process's logging by joining two inputs: the log file chosen at start-up, whose
 * presence decides the mode, and the configured level and rotation, with defaults for unusable
 * numbers.
 */
#include "internal/diag/logsource.h"

#include <limits>
#include <optional>

#include "internal/config/config.h"
#include "internal/logx/logx.h"

namespace drovantis::diag {
namespace {

// PositiveInt reads a whole-text decimal number (an optional "+" allowed)
// and keeps it only when it is above zero.
std::optional<int> PositiveInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Checked after each digit, so v stays small enough that the next multiplication cannot
    // overflow 64 bits.
    if (v > std::numeric_limits<int>::max()) return std::nullopt;
  }
  if (v <= 0) return std::nullopt;
  return static_cast<int>(v);
}

}  // namespace

LogSource CurrentLogSource() {
  config::Map server = config::ServerLoad();
  LogSource src;
  src.File = logx::ChosenLogFile();
  src.Mode = src.File.empty() ? "journal" : "file";
  src.Level = config::Get(server, "DROVANTIS_LOG_LEVEL", "info");
  // Missing, malformed, zero and too large values all take the default, 5 here and 2 below.
  src.RotateMB = PositiveInt(config::Get(server, "DROVANTIS_LOG_ROTATE_MB", "")).value_or(5);
  src.Keep = PositiveInt(config::Get(server, "DROVANTIS_LOG_ROTATE_KEEP", "")).value_or(2);
  return src;
}

}  // namespace drovantis::diag
