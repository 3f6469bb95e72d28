/*
 * Turns text settings into an ExitParams record. LoadExitParams starts from the struct's defaults,
 * and a numeric key replaces its field only when its text reads as a number above zero. Whole
 * numbers go through the lenient LeadingInt, decimals through the stricter SimpleFloat.
 */
#include <charconv>

#include "internal/agent/profile/exit_params.h"

namespace drovantis::agent {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Zero cannot be configured: "0", "-5" and "abc" all leave the field as it was, while "15s" sets
// 15.
void ReadInt(const config::Map& m, std::string_view key, int64_t& field) {
  std::string raw = config::Get(m, key, "");
  if (raw.empty()) return;
  int64_t v = LeadingInt(raw);
  if (v > 0) field = v;
}

// Unlike ReadInt, stray text rejects the whole value: "2.5ms" or " 2.5" keeps the default.
void ReadFloat(const config::Map& m, std::string_view key, double& field) {
  std::string raw = config::Get(m, key, "");
  if (raw.empty()) return;
  auto v = SimpleFloat(raw);
  if (v && *v > 0) field = *v;
}

}  // namespace

int64_t LeadingInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  size_t start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  // No digit followed the optional sign, as in "-" or "abc".
  if (i == digits) return 0;
  std::string_view num = s.substr(start, i - start);
  // std::from_chars accepts a minus sign but not a plus, so "+7" would fail without this.
  if (num.front() == '+') num.remove_prefix(1);
  int64_t v = 0;
  auto [_, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  return ec == std::errc() ? v : 0;
}

std::optional<double> SimpleFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t dot = s.find('.');
  std::string_view int_part = s.substr(0, dot);
  // Splitting at the first point leaves a second one in the fraction, where the digit check
  // refuses it: "1.2.3" gives nullopt.
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  for (char c : int_part) {
    if (!IsDigit(c)) return std::nullopt;
  }
  double v = int_part.empty() ? 0 : static_cast<double>(LeadingInt(int_part));
  // Only six fraction digits are looked at; the rest is ignored unseen.
  if (frac.size() > 6) frac = frac.substr(0, 6);
  int64_t digits = 0;
  double scale = 1;
  for (char c : frac) {
    if (!IsDigit(c)) return std::nullopt;
    digits = digits * 10 + (c - '0');
    scale *= 10;
  }
  // For "2.75" the loop ends with digits 75 and scale 100, giving 2 + 0.75.
  return v + static_cast<double>(digits) / scale;
}

ExitParams LoadExitParams(const config::Map& m) {
  ExitParams p;
  ReadInt(m, "DROVANTIS_EXIT_WINDOW", p.Window);
  ReadFloat(m, "DROVANTIS_EXIT_FACTOR", p.Factor);
  ReadFloat(m, "DROVANTIS_EXIT_FLOOR_MS", p.FloorMs);
  ReadInt(m, "DROVANTIS_EXIT_K", p.K);
  ReadInt(m, "DROVANTIS_EXIT_COOLDOWN_S", p.CooldownS);
  ReadInt(m, "DROVANTIS_EXIT_GRACE_S", p.GraceS);
  ReadInt(m, "DROVANTIS_EXIT_GRACE_FAST_S", p.GraceFastS);
  ReadInt(m, "DROVANTIS_EXIT_LIVE_K", p.LiveK);
  p.ProbeAddr = config::Get(m, "DROVANTIS_EXIT_PROBE_ADDR", "");
  if (p.ProbeAddr.empty()) p.ProbeAddr = config::ClusterDefault("DROVANTIS_EXIT_PROBE_ADDR");
  ReadInt(m, "DROVANTIS_EXIT_PROBE_INTERVAL_S", p.ProbeIntervalS);
  ReadInt(m, "DROVANTIS_EXIT_PROBE_K", p.ProbeK);
  ReadInt(m, "DROVANTIS_EXIT_PROBATION_S", p.ProbationS);
  ReadFloat(m, "DROVANTIS_EXIT_SWITCH_MARGIN_MS", p.SwitchMarginMs);
  return p;
}

}  // namespace drovantis::agent
