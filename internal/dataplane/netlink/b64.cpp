/*
 * Converts bytes to and from standard padded base64, with a strict decoder and a variant that
 * insists on 32 bytes. Both directions work on groups of three bytes packed into the low 24 bits
 * of a uint32_t and cut into four 6-bit values.
 */
#include <array>

#include "internal/dataplane/netlink/netlink.h"

namespace drovantis::netlink {

namespace {
constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlpha. '=' gives -1 as well, so padding in a wrong place is rejected like any stray
// character.
int value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string B64Encode(std::span<const uint8_t> d) {
  std::string out;
  out.reserve((d.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < d.size(); i += 3) {
    uint32_t v = uint32_t(d[i]) << 16 | uint32_t(d[i + 1]) << 8 | d[i + 2];
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += kAlpha[v & 63];
  }
  if (size_t rest = d.size() - i; rest > 0) {
    // One leftover byte ends in "==" and two end in "=", with the missing bytes taken as zero.
    uint32_t v = uint32_t(d[i]) << 16 | (rest == 2 ? uint32_t(d[i + 1]) << 8 : 0);
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
    out += rest == 2 ? kAlpha[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Strict: padded to a multiple of four, no stray characters, and the unused
// bits of the last group zero, so one key has exactly one text.  Line
// breaks are skipped, as the usual decoders do.
base::Result<std::vector<uint8_t>> B64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  std::string_view s = clean;
  // Positions in the errors count from the start of the text without line breaks.
  if (s.size() % 4 != 0) return base::Failf("illegal base64 data at input byte {}", s.size() / 4 * 4);
  std::vector<uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    std::array<int, 4> v{};
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=' && last && k >= 2) {
        if (k == 2 && s[i + 3] != '=') return base::Failf("illegal base64 data at input byte {}", i + k);
        pad = 4 - static_cast<int>(k);
        break;
      }
      v[k] = value(c);
      if (v[k] < 0) return base::Failf("illegal base64 data at input byte {}", i + k);
    }
    uint32_t w = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    // The bits below the last whole byte must be zero. "QQ==" gives w = 0x410000 and decodes to
    // 0x41, while "QR==" gives 0x411000 and is refused at the R.
    if ((pad == 1 && (w & 0xFF)) || (pad == 2 && (w & 0xFFFF))) {
      return base::Failf("illegal base64 data at input byte {}", i + 4 - pad - 1);
    }
    out.push_back(uint8_t(w >> 16));
    if (pad < 2) out.push_back(uint8_t(w >> 8));
    if (pad < 1) out.push_back(uint8_t(w));
  }
  return out;
}

// A 32-byte key is 44 characters of text, the last being one '='.
base::Result<std::vector<uint8_t>> b64decode32(std::string_view text) {
  auto b = B64Decode(text);
  if (!b) return b;
  if (b->size() != 32) return base::Failf("ожидался 32-байтовый ключ, получено {}", b->size());
  return b;
}

}  // namespace drovantis::netlink
