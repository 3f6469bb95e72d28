// Redaction by key name (report data, configuration lines) and by pattern
// (free text: logs and command output).
#include <array>

#include "internal/diag/diag.h"

namespace drovantis::diag {
namespace {

constexpr std::array<std::string_view, 8> kRedactKeys = {"priv",   "secret",   "token", "pat",
                                                         "invite", "password", "psk",   "preshared"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// redactLine gives the line with its secret value replaced, or the line.
std::string redactLine(std::string_view line) {
  std::string_view t = trim(line);
  if (t.empty() || t.front() == '#' || t.front() == ';') return std::string(line);
  size_t sepInT = t.find_first_of("=:");
  if (sepInT == std::string_view::npos) return std::string(line);
  std::string_view key = trim(t.substr(0, sepInT));
  if (key.empty() || !redactKey(key)) return std::string(line);
  std::string_view value = trim(t.substr(sepInT + 1));
  if (value.empty() || value == Redacted) return std::string(line);
  size_t sep = size_t(t.data() - line.data()) + sepInT;
  size_t keep = sep + 1;
  while (keep < line.size() && (line[keep] == ' ' || line[keep] == '\t')) ++keep;
  return std::string(line.substr(0, keep)) + std::string(Redacted);
}

}  // namespace

bool redactKey(std::string_view key) {
  std::string k(key);
  for (char& c : k) c = lower(c);
  for (auto w : kRedactKeys) {
    if (k.find(w) != std::string::npos) return true;
  }
  return false;
}

void redactWalk(base::Json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (redactKey(it.key())) {
        it.value() = std::string(Redacted);
      } else {
        redactWalk(it.value());
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) redactWalk(e);
  }
}

void RedactReport(Report* r) {
  if (r == nullptr) return;
  for (auto& [name, s] : r->Sections) {
    if (s.Data) redactWalk(*s.Data);
  }
}

std::string RedactConfigText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out += redactLine(line);
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

std::string RedactLogText(std::string_view text) { return MaskLogSecrets(text); }

}  // namespace drovantis::diag
