/*
 * Takes an invite token apart into its kind, address, cluster and secret. ParseToken splits the
 * outer text at colons, decodes the fourth part with DecodeRawURL and cuts the decoded body from
 * the right. The Token owns copies, so it may outlive the text it came from.
 */
#include "internal/api/hub/token.h"

#include <array>
#include <cstdint>

#include "internal/base/gofmt.h"

namespace drovantis::api {
namespace {

constexpr std::string_view kScheme = "drovantisd";
constexpr std::string_view kVersion = "v1";

constexpr std::array<int8_t, 256> MakeDecodeMap() {
  std::array<int8_t, 256> m{};
  // Zero is the value of 'A', so bytes outside the alphabet need -1 to be told apart.
  for (auto& v : m) v = -1;
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (size_t i = 0; i < kAlphabet.size(); ++i) m[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return m;
}

base::Error CorruptInput(size_t offset) {
  return base::Errorf("illegal base64 data at input byte {}", offset);
}

// URL-safe alphabet, no padding; line ends are skipped and the unused low
// bits of a short last group are not checked.  Offsets in errors count
// every input byte, line ends included.
base::Result<std::string> DecodeRawURL(std::string_view in) {
  static constexpr auto kMap = MakeDecodeMap();
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t group = 0;
  int have = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up index the table's upper half instead of going negative.
    uint8_t c = static_cast<uint8_t>(in[i]);
    if (c == '\r' || c == '\n') continue;
    int8_t v = kMap[c];
    if (v < 0) return base::Fail(CorruptInput(i));
    // Four characters make 24 bits: "TWFu" is 19, 22, 5, 46, which gives 0x4D616E, the bytes
    // "Man".
    group = (group << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>(group >> 8));
      out.push_back(static_cast<char>(group));
      group = 0;
      have = 0;
    }
  }
  switch (have) {
    case 0:
      break;
    case 1:
      // A lone character holds 6 bits, less than a byte. Having one means the input is not empty,
      // so the subtraction cannot wrap.
      return base::Fail(CorruptInput(in.size() - 1));
    case 2:
      // Of 12 bits the top 8 count: "TQ" gives 1232, and 1232 >> 4 is 77, 'M'.
      out.push_back(static_cast<char>(group >> 4));
      break;
    case 3:
      out.push_back(static_cast<char>(group >> 10));
      out.push_back(static_cast<char>(group >> 2));
      break;
  }
  return out;
}

std::vector<std::string_view> SplitColons(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    // The extra round at s.size() pushes the last part; empty parts are kept, so "a::b" gives
    // three.
    if (i == s.size() || s[i] == ':') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

base::Error BadBody() { return base::Errorf("invite: неверное тело токена"); }

}  // namespace

base::Result<Token> ParseToken(std::string_view text) {
  auto parts = SplitColons(text);
  if (parts.size() != 4 || parts[0] != kScheme || parts[2] != kVersion) {
    return base::Failf("invite: неверный формат токена");
  }
  std::string_view kind = parts[1];
  if (kind != "peer" && kind != "cluster") {
    return base::Failf("invite: неизвестный kind {}", base::Quote(kind));
  }
  auto body = DecodeRawURL(parts[3]);
  if (!body) return base::Fail(base::Wrapf(body.error(), "invite: неверный base64: "));

  std::string_view b = *body;
  // Cutting from the right leaves the address its colons: "h:1:c:s" gives secret "s", cluster "c"
  // and address "h:1".
  size_t last = b.rfind(':');
  if (last == std::string_view::npos || last == 0) return base::Fail(BadBody());
  std::string_view head = b.substr(0, last);
  size_t second = head.rfind(':');
  if (second == std::string_view::npos || second == 0) return base::Fail(BadBody());

  Token t;
  t.Kind = std::string(kind);
  t.Addr = std::string(head.substr(0, second));
  t.Cluster = std::string(head.substr(second + 1));
  t.Secret = std::string(b.substr(last + 1));
  return t;
}

}  // namespace drovantis::api
