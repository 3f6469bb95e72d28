// Segmentation and coalescing for a TUN device opened with a virtio-net
// header: the kernel hands the device TCP super-packets of up to 64 KiB
// (cut into MTU-sized segments here before they are encrypted) and takes
// runs of consecutive segments of one flow back as one super-packet, so
// the host's TCP stack does its per-packet work once per run instead of
// once per segment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace drovantis::dataplane {

inline constexpr size_t kVnetHdrLen = 10;

struct VnetHdr {
  uint8_t flags = 0;
  uint8_t gsoType = 0;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;
};

inline constexpr uint8_t kVnetNeedsCsum = 1;
inline constexpr uint8_t kGsoNone = 0;
inline constexpr uint8_t kGsoTCPv4 = 1;
inline constexpr uint8_t kGsoTCPv6 = 4;
// Where the checksum field sits in a UDP header (csumOffset of a UDP packet).
inline constexpr uint16_t kUdpCsumOffset = 6;

VnetHdr ParseVnetHdr(std::span<const uint8_t> b);
void PutVnetHdr(const VnetHdr& h, std::span<uint8_t> out);

// FrameSegmenter cuts one frame read from the device (header removed) into
// complete IP packets, one per Next, each written straight into the
// caller's buffer with its checksums filled in: the payload is copied once,
// its checksum summed in the same pass.  The frame must stay as it is
// until the last packet has been taken.
class FrameSegmenter {
 public:
  // Starts on a frame; false for one it cannot take apart (dropped).
  bool Start(const VnetHdr& h, std::span<const uint8_t> pkt);
  bool Done() const { return next_ >= segs_; }
  // The length of the packet Next gives next.
  size_t NextSize() const;
  // Writes the next packet into out and gives its length; a packet that
  // does not fit out is skipped and gives 0.
  size_t Next(std::span<uint8_t> out);

 private:
  std::span<const uint8_t> pkt_;
  VnetHdr h_;
  bool tso_ = false;
  bool v6_ = false;
  size_t ipHl_ = 0, hl_ = 0, mss_ = 0, payload_ = 0;
  size_t segs_ = 0, next_ = 0;
};

// SplitFrame turns one frame read from the device (header removed) into
// complete IP packets with their checksums filled in; false for a frame it
// cannot take apart (which is dropped).
bool SplitFrame(const VnetHdr& h, std::span<const uint8_t> pkt, std::vector<std::vector<uint8_t>>& out);
// The same, writing the packets over out[*n], out[*n + 1], ... (reusing
// their buffers, growing out where needed) and advancing *n past them; on
// false, entries from the old *n on may hold partial packets.
bool SplitFrameInto(const VnetHdr& h, std::span<const uint8_t> pkt, std::vector<std::vector<uint8_t>>& out, size_t* n);

// One frame to write: head (the 10-byte header and, for a joined run, the
// IP and TCP headers of its first segment rewritten for the whole run),
// then bodies[firstBody, firstBody + bodies) end to end.
struct FramePlan {
  std::array<uint8_t, kVnetHdrLen + 20 + 60> head{};
  size_t headLen = 0;
  size_t firstBody = 0;
  size_t bodies = 0;
  size_t firstPacket = 0;  // the index in pkts of its first packet
};

// PlanFrames groups packets into frames without copying them: runs of
// consecutive same-flow IPv4 TCP segments become one super-packet (their
// payloads, as they lie, behind one rewritten header), every other packet
// a frame of its own.  bodies point into pkts.
void PlanFrames(std::span<const std::span<const uint8_t>> pkts, std::vector<FramePlan>& frames,
                std::vector<std::span<const uint8_t>>& bodies);
// The same frames, each copied out whole: the 10-byte header followed by
// the packet.
void CoalesceFrames(std::span<const std::span<const uint8_t>> pkts, std::vector<std::vector<uint8_t>>& frames);

// Ones-complement sum of b (not inverted), added to start.
uint32_t ChecksumAdd(std::span<const uint8_t> b, uint32_t start);
// Copies src to dst (same length, not overlapping) and gives
// ChecksumAdd(src, start), in one pass.
uint32_t CopyAndSum(uint8_t* dst, std::span<const uint8_t> src, uint32_t start);
uint16_t ChecksumFold(uint32_t sum);

}  // namespace drovantis::dataplane
