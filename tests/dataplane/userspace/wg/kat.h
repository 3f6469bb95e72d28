// Loading of the committed known-answer vectors.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/dataplane/userspace/wg/wg.h"

namespace drovantis::wg::testing {

// A file that cannot be opened throws instead of giving an empty document, so a test stops there
// and does not loop over zero rows.
inline nlohmann::json LoadVectors(const std::string& file) {
  std::ifstream in(std::string(DROVANTIS_TESTDATA_DIR) + "/wireguard/" + file);
  if (!in) throw std::runtime_error("missing vectors: " + file);
  return nlohmann::json::parse(in);
}

// Two digits make one byte, so "0a1f" gives {0x0a, 0x1f} and an empty string gives no bytes.
inline Bytes Unhex(const std::string& s) {
  if (s.size() % 2 != 0) throw std::runtime_error("odd hex: " + s);
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(std::stoi(s.substr(2 * i, 2), nullptr, 16));
  return out;
}

template <size_t N>
std::array<uint8_t, N> UnhexN(const std::string& s) {
  Bytes b = Unhex(s);
  if (b.size() != N) throw std::runtime_error("wrong length hex: " + s);
  std::array<uint8_t, N> out{};
  // The length check above must come first: the copy takes its count from b, not from the array it
  // fills.
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

inline Key UnhexKey(const std::string& s) { return UnhexN<32>(s); }

inline std::string Hex(ByteView b) {
  // High nibble first and lowercase, so 0x5A becomes "5a".
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) {
    out += d[x >> 4];
    out += d[x & 15];
  }
  return out;
}

}  // namespace drovantis::wg::testing
