// Masking secrets in free text (log lines, tool output, error texts): the
// token text forms wherever they stand, then the value after a secret key
// in its plain and JSON forms, and Bearer credentials.  Each is one pass
// from left to right; every test at a position looks ahead a bounded way
// or over a run that is then skipped, so both stay linear in the text.
#include <optional>
#include <string>

#include "internal/diag/diag.h"

namespace drovantis::diag {
namespace {

constexpr std::string_view kTokenScheme = "drovantisd:";
constexpr std::string_view kTokenVersion = ":v1:";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A key in free text: letters, digits and the separators a key name uses.
bool isKeyChar(char c) { return isAlnum(c) || c == '_' || c == '-' || c == '.'; }
bool isKindChar(char c) { return isAlnum(c) || c == '_' || c == '-'; }
// Standard and URL-safe base64, padded or not.
bool isBase64Char(char c) { return isAlnum(c) || c == '+' || c == '/' || c == '=' || c == '-' || c == '_'; }
bool isCredentialChar(char c) {
  return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}

bool hasWordAt(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (lower(text[at + k]) != word[k]) return false;
  }
  return true;
}

size_t skipSpace(std::string_view text, size_t i) {
  while (i < text.size() && isSpace(text[i])) ++i;
  return i;
}

size_t runEnd(std::string_view text, size_t i) {
  while (i < text.size() && !isSpace(text[i])) ++i;
  return i;
}

struct Match {
  size_t end;               // first byte after the matched text
  std::string replacement;  // what stands for the matched text
};

// tokenFormAt: "drovantisd:<kind>:v1:" at text[at] and its base64 body,
// which becomes [REDACTED].  A body masked before is passed over whole, so
// that its ":v1:" is not read as a key and a separator.
std::optional<Match> tokenFormAt(std::string_view text, size_t at) {
  if (text.substr(at, kTokenScheme.size()) != kTokenScheme) return std::nullopt;
  size_t i = at + kTokenScheme.size();
  const size_t kindBegin = i;
  while (i < text.size() && isKindChar(text[i])) ++i;
  if (i == kindBegin || text.substr(i, kTokenVersion.size()) != kTokenVersion) return std::nullopt;
  const size_t body = i + kTokenVersion.size();
  std::string rep(text.substr(at, body - at));
  rep.append(Redacted);
  if (text.substr(body, Redacted.size()) == Redacted) return Match{body + Redacted.size(), std::move(rep)};
  size_t end = body;
  while (end < text.size() && isBase64Char(text[end])) ++end;
  if (end == body) return std::nullopt;
  return Match{end, std::move(rep)};
}

// bearerCredential: at text[at] "bearer", white space, then a credential;
// gives the span of the credential.
std::optional<std::pair<size_t, size_t>> bearerCredential(std::string_view text, size_t at) {
  if (!hasWordAt(text, at, "bearer")) return std::nullopt;
  size_t i = at + 6;
  if (i >= text.size() || !isSpace(text[i])) return std::nullopt;
  size_t begin = skipSpace(text, i);
  size_t end = begin;
  while (end < text.size() && isCredentialChar(text[end])) ++end;
  if (end == begin) return std::nullopt;
  while (end < text.size() && text[end] == '=') ++end;
  return std::make_pair(begin, end);
}

// keyToJudge: the key run text[at, end) is what decides, except a bare
// "key" after one blank, which is judged with the run before it
// ("private key", "api key").
std::string_view keyToJudge(std::string_view text, size_t at, size_t end) {
  std::string_view run = text.substr(at, end - at);
  if (run.size() != 3 || !hasWordAt(text, at, "key")) return run;
  if (at < 2 || text[at - 1] != ' ' || !isKeyChar(text[at - 2])) return run;
  size_t begin = at - 2;
  while (begin > 0 && isKeyChar(text[begin - 1])) --begin;
  return text.substr(begin, end - begin);
}

// plainForm: key, optional white space, "=" or ":", optional white space,
// then one run of non-white-space characters; the key keeps its case and
// the separator becomes "=".
std::optional<Match> plainForm(std::string_view text, size_t at, size_t keyEnd, std::string_view judged) {
  size_t i = skipSpace(text, keyEnd);
  if (i >= text.size() || (text[i] != '=' && text[i] != ':')) return std::nullopt;
  const size_t value = skipSpace(text, i + 1);
  size_t end = runEnd(text, value);
  if (end == value || !redactKey(judged)) return std::nullopt;
  if (text.substr(value, end - value) == Redacted) return Match{end, std::string(text.substr(at, end - at))};
  // "token: Bearer abc" must not leave the credential behind: the value is
  // the word and the whole run after it.
  if (auto cred = bearerCredential(text, value); cred && end == value + 6) end = runEnd(text, cred->first);
  return Match{end, std::string(text.substr(at, keyEnd - at)) + "=" + std::string(Redacted)};
}

// jsonForm: the key closes a JSON key ("token": or, inside an encoded JSON
// string, \"token\":); the value, quoted or bare, becomes [REDACTED] and
// the quoting stays.
std::optional<Match> jsonForm(std::string_view text, size_t at, size_t keyEnd, std::string_view judged) {
  size_t i = keyEnd;
  std::string_view quote = "\"";
  if (text.substr(i, 2) == "\\\"") {
    quote = "\\\"";
  } else if (text.substr(i, 1) != "\"") {
    return std::nullopt;
  }
  i = skipSpace(text, i + quote.size());
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  i = skipSpace(text, i + 1);
  if (i >= text.size()) return std::nullopt;
  size_t valueBegin = i;
  size_t valueEnd;
  std::string_view closing;
  if (text.substr(i, quote.size()) == quote) {
    valueBegin = i + quote.size();
    valueEnd = valueBegin;
    bool closed = false;
    while (valueEnd < text.size()) {
      if (text.substr(valueEnd, quote.size()) == quote) {
        closed = true;
        break;
      }
      // Inside a plain JSON string a backslash escapes the next byte.
      valueEnd += (quote.size() == 1 && text[valueEnd] == '\\') ? 2 : 1;
    }
    if (valueEnd > text.size()) valueEnd = text.size();
    if (closed) {
      closing = quote;
    } else {
      valueEnd = runEnd(text, valueBegin);
    }
  } else if (text.substr(i, Redacted.size()) == Redacted) {
    valueEnd = i + Redacted.size();  // a bare value masked before; its "]" is its own
  } else {
    valueEnd = i;
    while (valueEnd < text.size() && !isSpace(text[valueEnd]) && text[valueEnd] != ',' && text[valueEnd] != '}' &&
           text[valueEnd] != ']') {
      ++valueEnd;
    }
    if (valueEnd == valueBegin) return std::nullopt;
  }
  if (!redactKey(judged)) return std::nullopt;
  const size_t end = valueEnd + closing.size();
  if (text.substr(valueBegin, valueEnd - valueBegin) == Redacted) {
    return Match{end, std::string(text.substr(at, end - at))};
  }
  std::string rep(text.substr(at, valueBegin - at));
  rep.append(Redacted);
  rep.append(closing);
  return Match{end, std::move(rep)};
}

// matchAt: what is masked at text[at].  runStart says whether a key run
// may start there, judged by what was written before it: a masked token
// ends a run as the text before it did not ("...v1:[REDACTED].token=").
std::optional<Match> matchAt(std::string_view text, size_t at, bool runStart) {
  if (auto m = tokenFormAt(text, at)) return m;
  if (runStart && isKeyChar(text[at])) {
    size_t keyEnd = at;
    while (keyEnd < text.size() && isKeyChar(text[keyEnd])) ++keyEnd;
    const std::string_view judged = keyToJudge(text, at, keyEnd);
    if (auto m = plainForm(text, at, keyEnd, judged)) return m;
    if (auto m = jsonForm(text, at, keyEnd, judged)) return m;
  }
  if (auto cred = bearerCredential(text, at)) {
    std::string rep(text.substr(at, cred->first - at));
    rep.append(Redacted);
    return Match{cred->second, std::move(rep)};
  }
  return std::nullopt;
}

}  // namespace

std::string MaskTokenForms(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t at = text.find(kTokenScheme, i);
    if (at == std::string_view::npos) break;
    out.append(text.substr(i, at - i));
    if (auto m = tokenFormAt(text, at)) {
      out.append(m->replacement);
      i = m->end;
    } else {
      out.append(kTokenScheme);
      i = at + kTokenScheme.size();
    }
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

std::string RedactLogText(std::string_view raw) {
  // Token forms go first, on their own: a credential or a value read from
  // the left cannot then end inside one and leave its tail behind.
  const std::string masked = MaskTokenForms(raw);
  const std::string_view text = masked;
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (auto m = matchAt(text, i, out.empty() || !isKeyChar(out.back()))) {
      out.append(m->replacement);
      i = m->end;
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

}  // namespace drovantis::diag
