// Decrypted tunnel plaintexts from a peer: the BFD record parser and the
// engine's ICMP echo answer must take any bytes, and what they accept must
// round-trip and carry valid checksums.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "internal/dataplane/userspace/net/bfd.h"
#include "internal/dataplane/userspace/net/packet.h"

using namespace drovantis::dataplane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto rec = DecodeBFDMarker(in)) {
    auto again = EncodeBFDMarker(rec->type, rec->seq, rec->senderNs, rec->replierNs);
    if (std::memcmp(again.data(), data, kBFDSize) != 0) std::abort();
  }
  static const std::vector<IpAddr> self = {*ParseIp("10.77.0.1")};
  if (auto reply = IcmpEchoReplyIfSelf(in, self)) {
    const auto& r = *reply;
    size_t h = size_t(r[0] & 0x0F) * 4;
    if (r.size() > size || r.size() < h + 8) std::abort();
    if (std::memcmp(&r[12], &data[16], 4) != 0 || std::memcmp(&r[16], &data[12], 4) != 0) std::abort();
    if (r[h] != 0 || IpChecksum(std::span<const uint8_t>(r.data(), h)) != 0) std::abort();
    if (IpChecksum(std::span<const uint8_t>(r.data() + h, r.size() - h)) != 0) std::abort();
  }
  (void)PacketDst(in);
  (void)PacketSrc(in);
  return 0;
}
