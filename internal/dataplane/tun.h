// The layer-3 TUN interface through which a userspace session exchanges IP
// packets with the host.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace drovantis::dataplane {

// The tunnel MTU: 1500 minus the IPv6+UDP+WireGuard overhead, so an
// encapsulated full-size packet still fits a 1500-byte path unfragmented.
inline constexpr int kTunMTU = 1420;

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // Close is idempotent; a closed device is never read or written again.
  virtual base::Status Close() = 0;
  virtual std::string Name() const = 0;
  // ReadPacket never blocks: 0 with no error means no packet is waiting.
  virtual base::Result<size_t> ReadPacket(const base::ContextPtr& ctx, std::span<uint8_t> b) = 0;
  // SetUp never fails: a refused ip command leaves the interface as it was.
  virtual base::Status SetUp(const std::string& addr, const std::string& subnet) = 0;
  virtual base::Result<size_t> WritePacket(std::span<const uint8_t> b) = 0;
  // PollFd is the descriptor that turns readable when a packet waits, so a
  // reader can sleep in poll(2) instead of on a timer; -1 once closed.
  virtual int PollFd() const = 0;
};

// Tun is the one implementation, over /dev/net/tun (or, with afHdr, a
// device that frames every packet with a 4-byte address family).
class Tun final : public TunDevice {
 public:
  Tun(int fd, std::string name, bool afHdr);
  ~Tun() override;
  Tun(const Tun&) = delete;
  Tun& operator=(const Tun&) = delete;

  base::Status Close() override;
  std::string Name() const override { return name_; }
  base::Result<size_t> ReadPacket(const base::ContextPtr& ctx, std::span<uint8_t> b) override;
  base::Status SetUp(const std::string& addr, const std::string& subnet) override;
  base::Result<size_t> WritePacket(std::span<const uint8_t> b) override;
  int PollFd() const override { return fd_.load(std::memory_order_acquire); }

 private:
  base::Result<size_t> readAfHdr(int fd, std::span<uint8_t> b);
  base::Result<size_t> writeAfHdr(int fd, std::span<const uint8_t> b);

  std::atomic<int> fd_;
  std::string name_;
  bool afHdr_;
  std::vector<uint8_t> rbuf_;
};

// TUNOpen opens the Linux TUN interface name ("drovantis0" when empty),
// non-blocking, without the kernel's packet-information prefix.
base::Result<std::unique_ptr<TunDevice>> TUNOpen(const std::string& name);

}  // namespace drovantis::dataplane
