// The secret words and how a key name is tested against them: as words of
// the key, so that names which only contain a secret word's letters
// (path, chain_path, patch, dispatch, compat) stay readable.
#include <string>
#include <vector>

#include "internal/diag/diag.h"

namespace drovantis::diag {
namespace {

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isLower(c) || isUpper(c) || isDigit(c); }
char lower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// boundaryBefore: whether a new word starts at s[i] inside a run of
// letters and digits: a lower-case letter or digit then an upper-case one
// (apiKey), the last capital of a capital run before a lower-case letter
// (APIKey), and a change between letters and digits (secret2).
bool boundaryBefore(std::string_view s, size_t i) {
  const char a = s[i - 1], b = s[i];
  if ((isLower(a) || isDigit(a)) && isUpper(b)) return true;
  if (isUpper(a) && isUpper(b) && i + 1 < s.size() && isLower(s[i + 1])) return true;
  return isDigit(a) != isDigit(b);
}

// keyWords: the lower-cased words of a key; everything but letters and
// digits separates words.
std::vector<std::string> keyWords(std::string_view key) {
  std::vector<std::string> words;
  std::string cur;
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (!isAlnum(c)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    if (!cur.empty() && boundaryBefore(key, i)) {
      words.push_back(std::move(cur));
      cur.clear();
    }
    cur.push_back(lower(c));
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// A secret word as its parts ("api_key": api, key) and written together
// ("apikey").
struct SecretWord {
  std::vector<std::string> parts;
  std::string together;
  std::string withKey;  // together + "key"
};

const std::vector<SecretWord>& secretWords() {
  static const std::vector<SecretWord> words = [] {
    std::vector<SecretWord> out;
    for (auto w : SecretWords) {
      SecretWord s;
      s.parts = keyWords(w);
      for (const auto& p : s.parts) s.together += p;
      s.withKey = s.together + "key";
      out.push_back(std::move(s));
    }
    return out;
  }();
  return words;
}

// Below this length a secret word is too likely the tail of an ordinary
// word (compat, dispatch) to count at a word's end.
constexpr size_t kSuffixMin = 5;

// secretWord: one key word is a secret word, or one with "key" written
// onto it (privkey, privatekey), or, for the longer words, ends in one
// (mytoken, authtoken, clientsecret).
bool secretWord(const std::string& w) {
  for (const auto& s : secretWords()) {
    if (w == s.together || w == s.withKey) return true;
    if (s.together.size() >= kSuffixMin && (w.ends_with(s.together) || w.ends_with(s.withKey))) return true;
  }
  return false;
}

// partsAt: the words of the key from i on start with the secret word's
// parts (api, key).
bool partsAt(const std::vector<std::string>& words, size_t i, const SecretWord& s) {
  if (s.parts.size() < 2 || words.size() - i < s.parts.size()) return false;
  for (size_t k = 0; k < s.parts.size(); ++k) {
    if (words[i + k] != s.parts[k]) return false;
  }
  return true;
}

}  // namespace

bool redactKey(std::string_view key) {
  const auto words = keyWords(key);
  for (size_t i = 0; i < words.size(); ++i) {
    if (secretWord(words[i])) return true;
    for (const auto& s : secretWords()) {
      if (partsAt(words, i, s)) return true;
    }
  }
  return false;
}

}  // namespace drovantis::diag
