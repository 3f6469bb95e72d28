// Byte helpers for the netlink tests, kept apart from the client's own
// encoder so that a test and the code cannot share a mistake.
#pragma once

// Cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nltest {

using Bytes = std::vector<uint8_t>;

inline Bytes Hex(std::string_view s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string ToHex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes U16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
inline Bytes U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
inline Bytes U64(uint64_t v) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}

// One attribute, padded.
inline Bytes Attr(uint16_t type, const Bytes& payload) {
  Bytes b = Cat({U16(uint16_t(4 + payload.size())), U16(type), payload});
  while (b.size() % 4) b.push_back(0);
  return b;
}
inline Bytes Nest(uint16_t type, const Bytes& inner) { return Attr(uint16_t(type | 0x8000), inner); }

// A whole message: netlink header, generic header {cmd, 3, 0}, attributes.
inline Bytes Msg(uint16_t type, uint16_t flags, uint8_t cmd, const Bytes& attrs) {
  Bytes body = Cat({Bytes{cmd, 3, 0, 0}, attrs});
  return Cat({U32(uint32_t(16 + body.size())), U16(type), U16(flags), U32(1), U32(0), body});
}
inline Bytes Ack(int32_t code = 0) {
  return Cat({U32(36), U16(2), U16(0), U32(1), U32(0), U32(uint32_t(code)), Bytes(16, 0)});
}
inline Bytes Done() { return Cat({U32(20), U16(3), U16(2), U32(1), U32(0), U32(0)}); }

inline Bytes Key(uint8_t fill) { return Bytes(32, fill); }

}  // namespace nltest
