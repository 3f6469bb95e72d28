/*
 * Shortens long arguments quoted in a message, then escapes control bytes in the result. Clipping
 * has to come first, because it finds arguments by their raw bytes, which escaping may change.
 */
#include "cmd/drovantis/cli/echo.h"

#include <fmt/format.h>

namespace drovantis::client::cli {

namespace {}  // namespace

std::string clipArg(std::string_view arg) {
  if (arg.size() <= kEchoClipBytes) return std::string(arg);
  // The argument is longer than the limit here, so arg[cut] exists. If a two-byte rune fills bytes
  // 255 and 256, arg[256] is a continuation byte and the cut moves back to 255.
  size_t cut = kEchoClipBytes;
  // Back up over continuation bytes so that no rune is split.
  while (cut > 0 && (static_cast<unsigned char>(arg[cut]) & 0xC0) == 0x80) cut--;
  return std::string(arg.substr(0, cut)) + "…";
}

namespace {

std::string ClipArgs(std::string_view text, const std::vector<std::string>& args) {
  std::string out(text);
  for (const auto& a : args) {
    if (a.size() <= kEchoClipBytes) continue;
    const std::string short_form = clipArg(a);
    // Continues behind the shortened form, so inserted text is not searched again.
    for (size_t pos = out.find(a); pos != std::string::npos; pos = out.find(a, pos + short_form.size())) {
      out.replace(pos, a.size(), short_form);
    }
  }
  return out;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n' || c == '\t') {
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // A C1 control (U+0080..U+009F): some terminals act on it as on ESC.
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string safeEcho(std::string_view text, const std::vector<std::string>& args) {
  return EscapeControls(ClipArgs(text, args));
}

}  // namespace drovantis::client::cli
