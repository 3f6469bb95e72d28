/*
 * Exchanges IP packets with the Linux host through a TUN descriptor. TUNOpen decides once whether
 * frames carry a virtio-net header, and each read or write then follows one of three framings:
 * bare packets, a 4-byte family prefix, or the virtio-net header. In the last, one read can fill
 * rbuf_ with a frame that seg_ hands out over several ReadPacket calls, and WritePackets gathers a
 * batch into planned frames. Both directions share only fd_, which Close swaps to -1 so that later
 * calls report EBADF.
 */
#include "internal/dataplane/userspace/tun/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "internal/base/command.h"
#include "internal/base/gofmt.h"
#include "internal/dataplane/userspace/tun/offload.h"
#include "internal/logx/logx.h"

namespace drovantis::dataplane {

namespace {

constexpr const char* kTunPath = "/dev/net/tun";
constexpr size_t kAfHdrLen = 4;

base::Error plainErrno(int err) { return base::Error(std::strerror(err)); }

// The version is the high nibble of the first byte: 0x45 gives 4, 0x60 gives 6. An empty packet
// gives 0, so error texts can be built for it too.
int ipVersion(std::span<const uint8_t> b) { return b.empty() ? 0 : b[0] >> 4; }

}  // namespace

// afHdr wins over vnet, so a device has one framing at most. Only the framed modes need rbuf_, as
// their prefix must be stripped before the packet reaches the caller; bare reads go straight into
// the caller's buffer.
Tun::Tun(int fd, std::string name, bool afHdr, bool vnet)
    : fd_(fd),
      name_(std::move(name)),
      afHdr_(afHdr),
      vnet_(vnet && !afHdr),
      rbuf_(afHdr || vnet ? 65536 + kVnetHdrLen : 0) {}

Tun::~Tun() { (void)Close(); }

base::Status Tun::Close() {
  // The exchange hands the descriptor to a single caller. A second Close, or the destructor after
  // it, sees -1 and succeeds without closing a number the kernel may have given to another file.
  int fd = fd_.exchange(-1, std::memory_order_acq_rel);
  if (fd < 0) return base::Ok();
  if (::close(fd) != 0) return base::Fail(plainErrno(errno));
  return base::Ok();
}

base::Result<size_t> Tun::ReadPacket(const base::ContextPtr& /*ctx*/, std::span<uint8_t> b) {
  int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) return base::Fail(plainErrno(EBADF));
  if (afHdr_) return readAfHdr(fd, b);
  if (vnet_) return readVnet(fd, b);
  ssize_t n = ::read(fd, b.data(), b.size());
  if (n < 0) {
    // TUNOpen makes the descriptor non-blocking, so EAGAIN is just an empty queue and not a
    // failure.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return base::Fail(plainErrno(errno));
  }
  return static_cast<size_t>(n);
}

// Reads from the descriptor only when the previous frame is used up, since a new read overwrites
// the rbuf_ bytes that seg_ still cuts from. A frame that yields three packets thus serves three
// calls before the next read.
base::Result<size_t> Tun::readVnet(int fd, std::span<uint8_t> b) {
  while (true) {
    // The frame stays in rbuf_ while its packets are handed out, each cut
    // straight into the caller's buffer.
    while (!seg_.Done()) {
      if (size_t n = seg_.Next(b); n > 0) return n;
    }
    ssize_t n = ::read(fd, rbuf_.data(), rbuf_.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
      return base::Fail(plainErrno(errno));
    }
    // A read with nothing after the virtio-net header holds no packet, and returning 0 here would
    // tell the caller that the queue is empty.
    if (static_cast<size_t>(n) <= kVnetHdrLen) continue;
    std::span<const uint8_t> frame(rbuf_.data(), static_cast<size_t>(n));
    // A frame that cannot be taken apart is dropped like a bad packet.
    (void)seg_.Start(ParseVnetHdr(frame), frame.subspan(kVnetHdrLen));
  }
}

base::Result<size_t> Tun::readAfHdr(int fd, std::span<uint8_t> b) {
  ssize_t n = ::read(fd, rbuf_.data(), rbuf_.size());
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return base::Fail(plainErrno(errno));
  }
  // Checked before the prefix is looked at, because rbuf_ keeps bytes of earlier reads beyond n.
  if (static_cast<size_t>(n) < kAfHdrLen) {
    return base::Failf("tun: afhdr датаграмма короче {} байт: {}", kAfHdrLen, n);
  }
  // The prefix is three zero bytes and a family number, 2 for IPv4 or 30 for IPv6; writeAfHdr
  // builds the same values.
  bool v4 = rbuf_[0] == 0 && rbuf_[1] == 0 && rbuf_[2] == 0 && rbuf_[3] == 2;
  bool v6 = rbuf_[0] == 0 && rbuf_[1] == 0 && rbuf_[2] == 0 && rbuf_[3] == 30;
  if (!v4 && !v6) return base::Failf("tun: afhdr неверный семейство-заголовок");
  size_t payload = static_cast<size_t>(n) - kAfHdrLen;
  // The read has already taken the packet off the descriptor, so a caller with too small a buffer
  // loses it and cannot retry.
  if (b.size() < payload) return base::Failf("tun: afhdr буфер {} меньше payload {}", b.size(), payload);
  std::memcpy(b.data(), rbuf_.data() + kAfHdrLen, payload);
  return payload;
}

// Takes the error number as an argument, so callers pick up errno before formatting can change it.
base::Error Tun::writeError(int fd, std::span<const uint8_t> b, int err) const {
  return base::Errorf("tun write fd={} iface={} len={} ipver={}: {}", fd, name_, b.size(), ipVersion(b),
                      std::strerror(err));
}

base::Result<size_t> Tun::WritePacket(std::span<const uint8_t> b) {
  int fd = fd_.load(std::memory_order_acquire);
  if (afHdr_) return writeAfHdr(fd, b);
  if (fd < 0) return base::Fail(writeError(fd, b, EBADF));
  if (vnet_) {
    // A zeroed virtio-net header announces an ordinary packet: no segmentation to do and no
    // checksum to complete.
    uint8_t hdr[kVnetHdrLen] = {};
    iovec iov[2] = {{hdr, kVnetHdrLen}, {const_cast<uint8_t*>(b.data()), b.size()}};
    ssize_t n = ::writev(fd, iov, 2);
    if (n < 0) return base::Fail(writeError(fd, b, errno));
    // The header is taken off the count, so the caller sees only packet bytes: a 1420-byte packet
    // returns 1420.
    return static_cast<size_t>(n) - kVnetHdrLen;
  }
  ssize_t n = ::write(fd, b.data(), b.size());
  if (n < 0) return base::Fail(writeError(fd, b, errno));
  return static_cast<size_t>(n);
}

base::Result<size_t> Tun::WritePackets(std::span<const std::span<const uint8_t>> pkts) {
  if (!vnet_) return TunDevice::WritePackets(pkts);
  int fd = fd_.load(std::memory_order_acquire);
  // The plans refer to ranges of bodies_, and both vectors are members so that their storage is
  // reused from batch to batch.
  PlanFrames(pkts, plans_, bodies_);
  // Each frame leaves in one writev from where its packets lie.
  for (FramePlan& f : plans_) {
    iov_.clear();
    iov_.push_back({f.head.data(), f.headLen});
    // A plan with firstBody 4 and bodies 3 takes entries 4, 5 and 6, placed after the head in
    // packet order.
    for (size_t k = f.firstBody; k < f.firstBody + f.bodies; ++k) {
      iov_.push_back({const_cast<uint8_t*>(bodies_[k].data()), bodies_[k].size()});
    }
    // The first failure ends the batch. Frames before it have already gone out and the error
    // carries no count, so sending the whole batch again would repeat them.
    if (fd < 0 || ::writev(fd, iov_.data(), int(iov_.size())) < 0) {
      int err = fd < 0 ? EBADF : errno;
      return base::Fail(writeError(fd, pkts[f.firstPacket], err));
    }
  }
  // Counts packets, not frames: ten packets joined into two writes still return 10.
  return pkts.size();
}

base::Result<size_t> Tun::writeAfHdr(int fd, std::span<const uint8_t> b) {
  if (b.empty()) return base::Failf("afhdr: пустой пакет");
  uint8_t hdr[kAfHdrLen] = {0, 0, 0, 0};
  switch (ipVersion(b)) {
    case 4: hdr[3] = 2; break;
    case 6: hdr[3] = 30; break;
    default: return base::Failf("afhdr: не-IP версия {}", ipVersion(b));
  }
  iovec iov[2] = {{hdr, kAfHdrLen}, {const_cast<uint8_t*>(b.data()), b.size()}};
  // The comma expression sets errno for a closed descriptor, so both failures share the error path
  // below.
  ssize_t n = fd < 0 ? (errno = EBADF, -1) : ::writev(fd, iov, 2);
  if (n < 0) {
    int err = errno;
    return base::Failf("tun write fd={}: {}", fd, std::strerror(err));
  }
  return static_cast<size_t>(n) - kAfHdrLen;
}

// Compares text, so the subnet has to arrive in exactly this form to count as a default route.
bool IsDefaultSubnet(const std::string& cidr) { return cidr == "0.0.0.0/0" || cidr == "::/0"; }

base::Status Tun::SetUp(const std::string& addr, const std::string& subnet, int mtu) {
  auto& run = base::DefaultRunner();
  (void)run.Run("ip", {"link", "set", name_, "up"});
  // Apart from bringing the link up, so that a refused MTU leaves a working
  // (if fragmenting) link rather than one that is down.
  auto set = run.Run("ip", {"link", "set", name_, "mtu", std::to_string(mtu)});
  if (!set || set->exit_code != 0) {
    std::string why = set ? std::string(base::TrimSpace(set->err)) : set.error().Message();
    logx::Warnf("tun: MTU {} для {} не установлен: {}", mtu, name_, why);
  }
  if (!addr.empty()) (void)run.Run("ip", {"addr", "add", addr, "dev", name_});
  // Comes after link up and the address, as the kernel refuses routes through a link that is down.
  // With replace, a repeated SetUp does not fail on a route that already exists.
  if (!subnet.empty() && !IsDefaultSubnet(subnet)) (void)run.Run("ip", {"route", "replace", subnet, "dev", name_});
  return base::Ok();
}

base::Result<std::unique_ptr<TunDevice>> TUNOpen(const std::string& requested) {
  // O_CLOEXEC keeps the descriptor out of child processes such as the ip commands SetUp runs.
  int fd = ::open(kTunPath, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return base::Failf("tun: open {}: {} (нужен root/CAP_NET_ADMIN)", kTunPath, std::strerror(err));
  }
  std::string name = requested.empty() ? "drovantis0" : requested;
  // IFNAMSIZ is 16 and includes the terminating zero, so 15 characters is the longest name. The
  // zeroed ifreq below supplies that terminator.
  if (name.size() >= IFNAMSIZ) {
    ::close(fd);
    return base::Failf("tun: имя интерфейса слишком длинное: {}", base::Quote(name));
  }
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  // With the virtio-net header the kernel may hand over TCP super-packets
  // and take coalesced ones back, which saves the host's TCP stack most of
  // its per-packet work; a kernel that refuses it gets the plain device.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  bool vnet = ::ioctl(fd, TUNSETIFF, &ifr) == 0;
  if (vnet) {
    unsigned offload = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    // If the kernel refuses the offloads they are switched off, but the header stays part of the
    // framing, so vnet remains true.
    if (::ioctl(fd, TUNSETOFFLOAD, offload) != 0) (void)::ioctl(fd, TUNSETOFFLOAD, 0u);
  } else {
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
      int err = errno;
      ::close(fd);
      return base::Failf("tun: TUNSETIFF {}: errno={}", name, err);
    }
  }
  // The current flags are read first so that setting O_NONBLOCK leaves the others as they were.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    int err = errno;
    ::close(fd);
    return base::Failf("tun: setnonblock: {}", std::strerror(err));
  }
  // From here the Tun owns fd and closes it; every earlier failure after the open has to close it
  // by hand.
  return std::unique_ptr<TunDevice>(new Tun(fd, std::move(name), false, vnet));
}

}  // namespace drovantis::dataplane
