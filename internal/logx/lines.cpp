/*
 * Builds the text of log lines, as JSON or for the console, and shortens long text. JSON strings
 * go through AppendJSONText, which uses ValidRunLength to copy whole UTF-8 sequences and replace
 * broken bytes, so its output stays valid UTF-8. Both line builders end with a line feed and leave
 * out an empty message.
 */
#include <ctime>

#include "internal/logx/logx.h"

namespace drovantis::logx {
namespace {

// ValidRunLength gives the length of the UTF-8 sequence starting at s[i],
// or 0 when the byte does not start a valid one (overlong forms,
// surrogates and values past U+10FFFF are invalid).
size_t ValidRunLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // Four lead bytes narrow the range of the second byte: E0 and F0 exclude overlong forms, ED
    // the surrogates, F4 values past U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + need >= s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k <= need; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return need + 1;
}

void AppendJSONText(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = ValidRunLength(s, i);
      if (n == 0) {
        // Only the bad byte is skipped, so decoding resumes at the next one: C3 followed by '('
        // becomes U+FFFD and then '('.
        out.append("\xEF\xBF\xBD");
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

}  // namespace

std::string FormatJSONLine(Level l, std::string_view message) {
  std::string out = "{\"level\":";
  AppendJSONText(out, LevelWord(l));
  if (!message.empty()) {
    out.append(",\"message\":");
    AppendJSONText(out, message);
  }
  out.append("}\n");
  return out;
}

std::string FormatConsoleLine(Level l, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the local tm, so threads that log at once share no buffer.
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S.000", &tm);
  std::string out(stamp, n);
  std::string_view tag = LevelTag(l);
  if (!tag.empty()) {
    // The stamp is empty if strftime fails, and then no space may lead the line.
    if (!out.empty()) out.push_back(' ');
    out.append(tag);
  }
  if (!message.empty()) {
    if (!out.empty()) out.push_back(' ');
    out.append(message);
  }
  out.push_back('\n');
  return out;
}

std::string Clip(std::string_view text) {
  if (text.size() <= kClipBytes) return std::string(text);
  // If a three-byte character occupies bytes 255 to 257, byte 256 is a continuation byte and cut
  // moves to 255, which drops the whole character. The mark comes on top of the bytes kept.
  size_t cut = kClipBytes;
  // Back up over continuation bytes so that no rune is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
  return std::string(text.substr(0, cut)) + "…";
}

}  // namespace drovantis::logx
