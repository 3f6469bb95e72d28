// Redaction of what a report holds: data by key name, with the token text
// forms masked in every text, error texts as free text, and configuration
// lines by their key.
#include "internal/diag/diag.h"

namespace drovantis::diag {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// redactLine gives the line with its secret value replaced, or the line
// with its token forms masked.
std::string redactLine(std::string_view line) {
  std::string_view t = trim(line);
  if (t.empty() || t.front() == '#' || t.front() == ';') return MaskTokenForms(line);
  size_t sepInT = t.find_first_of("=:");
  if (sepInT == std::string_view::npos) return MaskTokenForms(line);
  std::string_view key = trim(t.substr(0, sepInT));
  if (key.empty() || !redactKey(key)) return MaskTokenForms(line);
  std::string_view value = trim(t.substr(sepInT + 1));
  if (value.empty() || value == Redacted) return std::string(line);
  size_t sep = size_t(t.data() - line.data()) + sepInT;
  size_t keep = sep + 1;
  while (keep < line.size() && (line[keep] == ' ' || line[keep] == '\t')) ++keep;
  return std::string(line.substr(0, keep)) + std::string(Redacted);
}

void maskErrorTexts(base::Json& v);

// maskError: a text is masked, anything else searched further.
void maskError(base::Json& v) {
  if (v.is_string()) {
    v = RedactLogText(v.get_ref<const std::string&>());
  } else {
    maskErrorTexts(v);
  }
}

// maskErrorTexts: at any depth, "error" texts and the texts inside
// "errors" maps (or lists).
void maskErrorTexts(base::Json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "error") {
        maskError(it.value());
      } else if (it.key() == "errors" && (it.value().is_object() || it.value().is_array())) {
        for (auto& e : it.value()) maskError(e);
      } else {
        maskErrorTexts(it.value());
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) maskErrorTexts(e);
  }
}

// maskKeys renames the keys of a map that hold a token text form; most
// maps have none and stay as they are.
void maskKeys(base::Json& obj) {
  bool any = false;
  for (auto it = obj.begin(); it != obj.end() && !any; ++it) any = MaskTokenForms(it.key()) != it.key();
  if (!any) return;
  base::Json renamed = base::Json::object();
  for (auto it = obj.begin(); it != obj.end(); ++it) renamed[MaskTokenForms(it.key())] = std::move(it.value());
  obj = std::move(renamed);
}

}  // namespace

void Report::SetSection(const std::string& name, Section s) {
  redactErrorTexts(s);
  Sections[name] = std::move(s);
}

void redactWalk(base::Json& v) {
  if (v.is_object()) {
    maskKeys(v);
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (redactKey(it.key())) {
        it.value() = std::string(Redacted);
      } else {
        redactWalk(it.value());
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) redactWalk(e);
  } else if (v.is_string()) {
    v = MaskTokenForms(v.get_ref<const std::string&>());
  }
}

void redactErrorTexts(Section& s) {
  s.Error = RedactLogText(s.Error);
  if (s.Data) maskErrorTexts(*s.Data);
}

void RedactReport(Report* r) {
  if (r == nullptr) return;
  for (auto& [name, s] : r->Sections) {
    redactErrorTexts(s);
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

}  // namespace drovantis::diag
