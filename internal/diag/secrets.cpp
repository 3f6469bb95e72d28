#include <array>
#include <optional>
#include <string>

#include "internal/diag/logsource.h"

namespace drovantis::diag {
namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// HasWordAt matches a lower-case word case-insensitively at text[at].
bool HasWordAt(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (Lower(text[at + k]) != word[k]) return false;
  }
  return true;
}

// SecretWordLength gives the length of the secret word at text[at], 0 when
// none starts there.  "private" and "preshared" take "key" directly, after
// "_" or after one blank.
size_t SecretWordLength(std::string_view text, size_t at) {
  static constexpr std::array<std::string_view, 5> kPlain = {"token", "pat", "secret", "password", "invite"};
  for (auto w : kPlain) {
    if (HasWordAt(text, at, w)) return w.size();
  }
  for (std::string_view stem : {std::string_view("private"), std::string_view("preshared")}) {
    if (!HasWordAt(text, at, stem)) continue;
    size_t k = at + stem.size();
    if (HasWordAt(text, k, "key")) return stem.size() + 3;
    if (k < text.size() && (text[k] == '_' || text[k] == ' ') && HasWordAt(text, k + 1, "key")) {
      return stem.size() + 4;
    }
    if (stem == "preshared") return stem.size();
  }
  if (HasWordAt(text, at, "psk")) return 3;
  return 0;
}

size_t SkipSpace(std::string_view text, size_t i) {
  while (i < text.size() && IsSpace(text[i])) ++i;
  return i;
}

size_t RunEnd(std::string_view text, size_t i) {
  while (i < text.size() && !IsSpace(text[i])) ++i;
  return i;
}

bool IsCredentialChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '+' || c == '/';
}

// BearerCredential: at text[at] "bearer", white space, then a credential;
// gives the span of the credential.
std::optional<std::pair<size_t, size_t>> BearerCredential(std::string_view text, size_t at) {
  if (!HasWordAt(text, at, "bearer")) return std::nullopt;
  size_t i = at + 6;
  if (i >= text.size() || !IsSpace(text[i])) return std::nullopt;
  size_t begin = SkipSpace(text, i);
  size_t end = begin;
  while (end < text.size() && IsCredentialChar(text[end])) ++end;
  if (end == begin) return std::nullopt;
  while (end < text.size() && text[end] == '=') ++end;
  return std::make_pair(begin, end);
}

struct Match {
  size_t end;               // first byte after the matched text
  std::string replacement;  // what stands for text[at, end)
};

// PlainForm: word, optional white space, "=" or ":", optional white space,
// then one run of non-white-space characters.
std::optional<Match> PlainForm(std::string_view text, size_t at, size_t wordLen) {
  size_t i = SkipSpace(text, at + wordLen);
  if (i >= text.size() || (text[i] != '=' && text[i] != ':')) return std::nullopt;
  i = SkipSpace(text, i + 1);
  size_t end = RunEnd(text, i);
  if (end == i) return std::nullopt;
  // "token: Bearer abc" must not leave the credential behind.
  if (auto cred = BearerCredential(text, i); cred && end == i + 6) end = cred->second;
  return Match{end, std::string(text.substr(at, wordLen)) + "=" + std::string(kRedacted)};
}

// JSONForm: the word closes a JSON key ("token": or, inside an encoded JSON
// string, \"token\":); the value, quoted or bare, becomes [REDACTED].
std::optional<Match> JSONForm(std::string_view text, size_t at, size_t wordLen) {
  size_t i = at + wordLen;
  std::string_view quote = "\"";
  if (text.substr(i, 2) == "\\\"") {
    quote = "\\\"";
  } else if (text.substr(i, 1) != "\"") {
    return std::nullopt;
  }
  i = SkipSpace(text, i + quote.size());
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  i = SkipSpace(text, i + 1);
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
      valueEnd = RunEnd(text, valueBegin);
    }
  } else {
    valueEnd = i;
    while (valueEnd < text.size() && !IsSpace(text[valueEnd]) && text[valueEnd] != ',' && text[valueEnd] != '}' &&
           text[valueEnd] != ']') {
      ++valueEnd;
    }
    if (valueEnd == valueBegin) return std::nullopt;
  }
  std::string rep(text.substr(at, valueBegin - at));
  rep.append(kRedacted);
  rep.append(closing);
  return Match{valueEnd + closing.size(), std::move(rep)};
}

std::optional<Match> MatchAt(std::string_view text, size_t at) {
  if (size_t n = SecretWordLength(text, at); n > 0) {
    if (auto m = PlainForm(text, at, n)) return m;
    if (auto m = JSONForm(text, at, n)) return m;
  }
  if (auto cred = BearerCredential(text, at)) {
    std::string rep(text.substr(at, cred->first - at));
    rep.append(kRedacted);
    return Match{cred->second, std::move(rep)};
  }
  return std::nullopt;
}

}  // namespace

std::string MaskLogSecrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (auto m = MatchAt(text, i)) {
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
