// Fixed-width unsigned integers read from and written to byte buffers in a
// given byte order, for wire formats.  The pointer must have sizeof(T)
// bytes behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace drovantis::base {

template <class T>
constexpr T LoadLE(const uint8_t* p) {
  static_assert(std::is_unsigned_v<T>);
  T v = 0;
  for (size_t i = sizeof(T); i-- > 0;) v = static_cast<T>(v << 8 | p[i]);
  return v;
}

template <class T>
constexpr T LoadBE(const uint8_t* p) {
  static_assert(std::is_unsigned_v<T>);
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v << 8 | p[i]);
  return v;
}

template <class T>
constexpr void StoreLE(uint8_t* p, T v) {
  static_assert(std::is_unsigned_v<T>);
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

template <class T>
constexpr void StoreBE(uint8_t* p, T v) {
  static_assert(std::is_unsigned_v<T>);
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
}

}  // namespace drovantis::base
