// The UDP socket both ends of a test use (internal to the package): reads
// with a deadline that also notice a cancelled context, and, for the
// responder, the arrival interface and kernel receive time of a datagram.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <span>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace drovantis::speedtest::detail {

struct Datagram {
  size_t n = 0;          // bytes read, at most the buffer's size
  sockaddr_in src{};     // sender
  unsigned ifindex = 0;  // arrival interface, 0 when unknown
  int64_t rxUnixNs = 0;  // kernel receive time, 0 when unknown
};

// UdpSock owns one IPv4 UDP socket; it is closed with the object.
class UdpSock {
 public:
  UdpSock() = default;
  ~UdpSock();
  UdpSock(UdpSock&& o) noexcept;
  UdpSock& operator=(UdpSock&& o) noexcept;
  UdpSock(const UdpSock&) = delete;
  UdpSock& operator=(const UdpSock&) = delete;

  // Dial connects to addr:port; Bind listens on every address at port and
  // reports the arrival interface and receive time of each datagram.
  static base::Result<UdpSock> Dial(const in_addr& addr, int port);
  static base::Result<UdpSock> Bind(int port);

  int fd() const { return fd_; }
  int LocalPort() const;
  // SetRcvBuf asks for a receive buffer of n bytes, beyond the system's
  // limit when allowed.
  base::Status SetRcvBuf(int n);
  // SetSendTimeout bounds how long one blocked send may wait.
  void SetSendTimeout(base::Clock::duration d);

  base::Status Send(std::span<const uint8_t> b);
  base::Status SendTo(std::span<const uint8_t> b, const sockaddr_in& dst);
  // Recv waits until deadline for one datagram.  Passing the deadline gives
  // an error of kind kTimeout ("read udp ...: i/o timeout"); a cancelled ctx
  // gives ctx's error, as soon as it ends: the wait is one poll that the
  // context's end cuts short, so an idle socket costs no wake-ups.
  base::Result<Datagram> Recv(const base::Context& ctx, std::span<uint8_t> buf, base::Clock::time_point deadline);
  // TryRecv reads one datagram that is already queued.
  std::optional<Datagram> TryRecv(std::span<uint8_t> buf);

 private:
  explicit UdpSock(int fd);
  Datagram readOne(std::span<uint8_t> buf, ssize_t& got);
  void waitReadable(const base::Context& ctx, base::Clock::duration wait);
  std::string describe() const;

  int fd_ = -1;
  int wake_ = -1;  // eventfd that a context's end writes to during a wait; -1: waits in slices
  bool connected_ = false;
};

// PaceUntil is the pacing sleep of a sending phase: it waits until due, but
// never past the phase's end, and gives false at once when ctx ends, so no
// rate can hold a phase beyond its duration or a cancel.
bool PaceUntil(const base::Context& ctx, base::Clock::time_point due, base::Clock::time_point end);

std::string AddrText(const sockaddr_in& a);  // "ip:port"
std::string IpText(const in_addr& a);

}  // namespace drovantis::speedtest::detail
