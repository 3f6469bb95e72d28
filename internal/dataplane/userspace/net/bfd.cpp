/*
 * Packs and unpacks the fixed 30-byte probe and reply record, all integers big-endian: magic at 0,
 * version at 4, type at 5, sequence at 6, then the two times at 14 and 22. Both functions spell
 * out these offsets by hand, so a change to one needs the same change in the other.
 */
#include "internal/dataplane/userspace/net/bfd.h"

#include <cstring>

#include "internal/base/bytes.h"

namespace drovantis::dataplane {

namespace {

constexpr uint8_t kBFDMagic[4] = {'D', 'V', 'B', 'F'};
constexpr uint8_t kBFDVersion = 1;

}  // namespace

std::array<uint8_t, kBFDSize> EncodeBFDMarker(uint8_t type, uint64_t seq, int64_t senderNs, int64_t replierNs) {
  std::array<uint8_t, kBFDSize> r{};
  std::memcpy(r.data(), kBFDMagic, 4);
  r[4] = kBFDVersion;
  r[5] = type;
  base::StoreBE<uint64_t>(r.data() + 6, seq);
  base::StoreBE<uint64_t>(r.data() + 14, static_cast<uint64_t>(senderNs));
  base::StoreBE<uint64_t>(r.data() + 22, static_cast<uint64_t>(replierNs));
  return r;
}

std::optional<BFDRecord> DecodeBFDMarker(std::span<const uint8_t> p) {
  // The size test comes first, so the reads after it stay in bounds. Longer input passes and its
  // bytes from 30 on are ignored.
  if (p.size() < kBFDSize || std::memcmp(p.data(), kBFDMagic, 4) != 0 || p[4] != kBFDVersion) return std::nullopt;
  if (p[5] != kBFDProbe && p[5] != kBFDReply) return std::nullopt;
  return BFDRecord{p[5], base::LoadBE<uint64_t>(p.data() + 6), static_cast<int64_t>(base::LoadBE<uint64_t>(p.data() + 14)),
                   static_cast<int64_t>(base::LoadBE<uint64_t>(p.data() + 22))};
}

}  // namespace drovantis::dataplane
