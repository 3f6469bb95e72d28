/*
 * Turns bytes into padded base64 text and back, three bytes to four characters of 6 bits each.
 * Both directions gather a group in one 24-bit word: encoding looks characters up in the alphabet
 * string, decoding maps them back by character range and checks the padding. The string and the
 * ranges must agree, or text written here would not read back.
 */
#include "internal/base/base64.h"

namespace drovantis::base {

namespace {

constexpr char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string EncodeBase64(std::span<const uint8_t> data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    out += kB64Alphabet[v >> 18];
    out += kB64Alphabet[(v >> 12) & 63];
    out += kB64Alphabet[(v >> 6) & 63];
    out += kB64Alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    out += kB64Alphabet[v >> 18];
    out += kB64Alphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8;
    out += kB64Alphabet[v >> 18];
    out += kB64Alphabet[(v >> 12) & 63];
    out += kB64Alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::vector<uint8_t>> DecodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  auto bad = [](size_t at) { return Failf("illegal base64 data at input byte {}", at); };
  // Reports the start of the incomplete group: 6 characters give offset 4.
  if (clean.size() % 4 != 0) return bad(clean.size() / 4 * 4);
  std::vector<uint8_t> out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = clean[i + j];
      // Padding counts only in the last two places of the last group; elsewhere '=' has no value
      // and is refused.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return bad(i + j);
      v[j] = B64Value(c);
      if (v[j] < 0) return bad(i + j);
    }
    uint32_t w = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    out.push_back(static_cast<uint8_t>(w >> 16));
    // Bits left over by the padding must be zero, as a strict decoder has it.
    if (pad == 2) {
      // "TQ==" gives 0x4d0000 and passes; "TR==" gives 0x4d1000 and is refused, though both would
      // yield the byte 0x4d.
      if ((w & 0xffff) != 0) return bad(i + 2);
      continue;
    }
    out.push_back(static_cast<uint8_t>(w >> 8));
    if (pad == 1) {
      if ((w & 0xff) != 0) return bad(i + 3);
      continue;
    }
    out.push_back(static_cast<uint8_t>(w));
  }
  return out;
}

}  // namespace drovantis::base
