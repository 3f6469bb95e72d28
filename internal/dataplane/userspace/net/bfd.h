// The 30-byte BFD record a session carries as the plaintext of a data
// message to measure a path's round trip.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace drovantis::dataplane {

inline constexpr size_t kBFDSize = 30;
inline constexpr uint8_t kBFDProbe = 1;
inline constexpr uint8_t kBFDReply = 2;
struct BFDRecord {
  uint8_t type = 0;
  uint64_t seq = 0;
  int64_t senderNs = 0;
  int64_t replierNs = 0;
};
std::array<uint8_t, kBFDSize> EncodeBFDMarker(uint8_t type, uint64_t seq, int64_t senderNs, int64_t replierNs);
std::optional<BFDRecord> DecodeBFDMarker(std::span<const uint8_t> plain);

}  // namespace drovantis::dataplane
