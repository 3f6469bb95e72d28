// The small number readers of the spoke tuning.  The node's environment is
// read once per profile load; a value that is set but unusable is logged,
// never fatal.
#include <charconv>
#include <cstdlib>

#include "internal/agent/profile/profile.h"
#include "internal/base/gofmt.h"
#include "internal/logx/logx.h"

namespace drovantis::agent {

namespace {

// WholeInt: an optional sign and decimal digits, nothing else, fitting 64
// bits.
std::optional<int64_t> WholeInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;  // "+-5", "++5"
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string EnvText(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  return v ? std::string(v) : std::string();
}

}  // namespace

int64_t envInt(const std::string& key) {
  std::string raw = EnvText(key);
  if (raw.empty()) return 0;
  auto v = WholeInt(raw);
  if (v && *v > 0) return *v;
  logx::Infof("env: {}={} некорректен, считаем выключенным", key, base::Quote(raw));
  return 0;
}

int64_t envIntDefZero(const std::string& key, int64_t def) {
  std::string raw = EnvText(key);
  if (raw.empty()) return def;
  auto v = WholeInt(raw);
  if (!v) {
    logx::Infof("env: {}={} некорректен, считаем дефолтом {}", key, base::Quote(raw), def);
    return def;
  }
  return *v > 0 ? *v : 0;
}

int64_t atoi(std::string_view s) { return LeadingInt(s); }

base::Result<int64_t> atoiSafe(std::string_view s) {
  if (s.empty()) return base::Failf("empty");
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return base::Failf("expected integer");
  // Digits that overflow read as 0, as atoi gives.
  return LeadingInt(s);
}

std::optional<double> parseFloatSimple(std::string_view s) { return SimpleFloat(s); }

}  // namespace drovantis::agent
