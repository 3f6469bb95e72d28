// The layer-3 TUN interface through which a userspace session exchanges IP
// packets with the host.
#pragma once

#include <sys/uio.h>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/dataplane/userspace/tun/offload.h"

namespace drovantis::dataplane {

// The tunnel MTU: 1500 minus the IPv6+UDP+WireGuard overhead, so an
// encapsulated full-size packet still fits a 1500-byte path unfragmented.
inline constexpr int kTunMTU = 1420;

// Whether cidr is a default route of either family.
bool IsDefaultSubnet(const std::string& cidr);

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // Close is idempotent; a closed device is never read or written again.
  virtual base::Status Close() = 0;
  virtual std::string Name() const = 0;
  // ReadPacket never blocks: 0 with no error means no packet is waiting.
  virtual base::Result<size_t> ReadPacket(const base::ContextPtr& ctx, std::span<uint8_t> b) = 0;
  // SetUp brings the link up, sets its MTU, gives it addr and routes
  // subnet through it; it never fails: a refused ip command leaves that
  // part as it was.  A default subnet ("0.0.0.0/0", "::/0") is never routed
  // here: a full tunnel is carried by the exit policy's own table, and the
  // host's default route must keep carrying the tunnel's own datagrams.
  virtual base::Status SetUp(const std::string& addr, const std::string& subnet, int mtu) = 0;
  virtual base::Result<size_t> WritePacket(std::span<const uint8_t> b) = 0;
  // WritePackets writes a batch in order and gives how many were taken; a
  // device may join packets of one TCP flow into fewer writes.
  virtual base::Result<size_t> WritePackets(std::span<const std::span<const uint8_t>> pkts) {
    size_t n = 0;
    for (auto p : pkts) {
      auto w = WritePacket(p);
      if (!w) return base::Fail(w.error());
      ++n;
    }
    return n;
  }
  // PollFd is the descriptor that turns readable when a packet waits, so a
  // reader can sleep in poll(2) instead of on a timer; -1 once closed.
  virtual int PollFd() const = 0;
};

// Tun is the one implementation, over /dev/net/tun (or, with afHdr, a
// device that frames every packet with a 4-byte address family).  With
// vnet the descriptor carries a virtio-net header in front of every frame
// and the kernel exchanges TCP super-packets with it (see tun_offload.h);
// ReadPacket and WritePacket still deal in single IP packets.
class Tun final : public TunDevice {
 public:
  Tun(int fd, std::string name, bool afHdr, bool vnet = false);
  ~Tun() override;
  Tun(const Tun&) = delete;
  Tun& operator=(const Tun&) = delete;

  base::Status Close() override;
  std::string Name() const override { return name_; }
  base::Result<size_t> ReadPacket(const base::ContextPtr& ctx, std::span<uint8_t> b) override;
  base::Status SetUp(const std::string& addr, const std::string& subnet, int mtu) override;
  base::Result<size_t> WritePacket(std::span<const uint8_t> b) override;
  base::Result<size_t> WritePackets(std::span<const std::span<const uint8_t>> pkts) override;
  int PollFd() const override { return fd_.load(std::memory_order_acquire); }

 private:
  base::Result<size_t> readAfHdr(int fd, std::span<uint8_t> b);
  base::Result<size_t> writeAfHdr(int fd, std::span<const uint8_t> b);
  base::Result<size_t> readVnet(int fd, std::span<uint8_t> b);
  base::Error writeError(int fd, std::span<const uint8_t> b, int err) const;

  std::atomic<int> fd_;
  std::string name_;
  bool afHdr_;
  bool vnet_;
  std::vector<uint8_t> rbuf_;
  // The last frame read (in rbuf_), handed out one packet per ReadPacket
  // (only the reading task touches it).
  FrameSegmenter seg_;
  // The writing task's plan of its last batch (only it touches these).
  std::vector<FramePlan> plans_;
  std::vector<std::span<const uint8_t>> bodies_;
  std::vector<iovec> iov_;
};

// TUNOpen opens the Linux TUN interface name ("drovantis0" when empty),
// non-blocking, without the kernel's packet-information prefix.
base::Result<std::unique_ptr<TunDevice>> TUNOpen(const std::string& name);

}  // namespace drovantis::dataplane
