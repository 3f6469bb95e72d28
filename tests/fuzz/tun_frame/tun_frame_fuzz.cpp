// Frames as the TUN device hands them over: a virtio-net header, then one
// IP packet that may be a TCP super-packet to cut into segments.  The
// device passes on what local programs send, so every header field is
// taken as hostile: cutting a frame and joining the pieces again may not
// read or write outside the frame or the buffers they fill.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "internal/dataplane/userspace/tun/offload.h"

namespace dp = drovantis::dataplane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < dp::kVnetHdrLen) return 0;
  std::span<const uint8_t> in(data, size);
  const dp::VnetHdr h = dp::ParseVnetHdr(in.first(dp::kVnetHdrLen));
  const std::span<const uint8_t> pkt = in.subspan(dp::kVnetHdrLen);

  std::vector<std::vector<uint8_t>> split;
  if (!dp::SplitFrame(h, pkt, split)) return 0;
  for (const auto& p : split) {
    if (p.size() > pkt.size()) abort();  // a segment is a part of the frame with its headers
  }

  // The packets cut from a frame may be joined again for the device.
  std::vector<std::span<const uint8_t>> pkts(split.begin(), split.end());
  std::vector<std::vector<uint8_t>> frames;
  dp::CoalesceFrames(pkts, frames);
  return 0;
}
