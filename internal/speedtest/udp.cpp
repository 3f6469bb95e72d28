/*
 * Sends and receives IPv4 datagrams for both ends of a test, with receive waits that a context can
 * cut short. Dial or Bind yields an object owning two descriptors, the UDP socket and an eventfd,
 * and a move hands both over. Recv alternates between readOne, which never blocks, and
 * waitReadable, which parks until data, cancellation or timeout; TryRecv makes the same read
 * without the wait. Recv decides the outcome itself after every wake-up, so a wait may end early
 * without harm.
 */
#include "internal/speedtest/udp.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace drovantis::speedtest::detail {
namespace {

// Without an eventfd a read waits in slices so that a cancelled context
// is noticed soon.
constexpr auto kSlice = std::chrono::milliseconds(100);

sockaddr_in sockName(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (peer) {
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
  } else {
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  }
  return a;
}

}  // namespace

// With due 5 ms away and end 2 ms away it sleeps 2 ms. The result does not tell which of the two
// was reached, so the caller has to check the phase's end itself.
bool PaceUntil(const base::Context& ctx, base::Clock::time_point due, base::Clock::time_point end) {
  return ctx.Sleep(std::min(due, end) - base::Clock::now());
}

std::string IpText(const in_addr& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::string AddrText(const sockaddr_in& a) { return fmt::format("{}:{}", IpText(a.sin_addr), ntohs(a.sin_port)); }

// Takes ownership of fd. A failed eventfd is no error: wake_ is then -1 and waitReadable falls
// back to slices.
UdpSock::UdpSock(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

UdpSock::~UdpSock() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

UdpSock::UdpSock(UdpSock&& o) noexcept : fd_(o.fd_), wake_(o.wake_), connected_(o.connected_) {
  // The source must give up both numbers, or its destructor would close descriptors that now
  // belong here.
  o.fd_ = -1;
  o.wake_ = -1;
}

UdpSock& UdpSock::operator=(UdpSock&& o) noexcept {
  // Without this test a self-move would close the object's own descriptors.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
    fd_ = o.fd_;
    wake_ = o.wake_;
    connected_ = o.connected_;
    o.fd_ = -1;
    o.wake_ = -1;
  }
  return *this;
}

base::Result<UdpSock> UdpSock::Dial(const in_addr& addr, int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("socket", errno));
  // From here the object owns fd, so the error return below closes it; errno is read before that
  // close can change it.
  UdpSock s(fd);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr = addr;
  // On UDP this sends nothing. It fixes the peer, so Send needs no address and the kernel passes
  // on only datagrams from that peer.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return base::Fail(base::ErrnoError("connect", errno));
  }
  s.connected_ = true;
  return s;
}

base::Result<UdpSock> UdpSock::Bind(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("socket", errno));
  UdpSock s(fd);
  // Both options are set before bind so that the first datagram can already carry them. A refusal
  // is ignored and leaves the matching Datagram field at 0.
  int on = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return base::Fail(base::ErrnoError("bind", errno));
  }
  return s;
}

int UdpSock::LocalPort() const { return fd_ < 0 ? 0 : ntohs(sockName(fd_, false).sin_port); }

base::Status UdpSock::SetRcvBuf(int n) {
  // The forced form ignores the system limit but needs a privilege; the plain form below may be
  // capped without an error, hence the read-back.
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &n, sizeof n) == 0) return base::Ok();
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &n, sizeof n) != 0) {
    return base::Fail(base::ErrnoError("setsockopt SO_RCVBUF", errno));
  }
  // Asking for 4194304 under a limit of 212992 reads back 425984; half of that is below n, so the
  // call fails although the smaller buffer stays in force.
  int got = 0;
  socklen_t len = sizeof got;
  ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &got, &len);
  // The kernel doubles what it grants; less than asked is a refusal.
  if (got / 2 < n) return base::Failf("receive buffer limited to {} bytes", got / 2);
  return base::Ok();
}

void UdpSock::SetSendTimeout(base::Clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  // 1.5 s becomes 1 s and 500000 us. The kernel takes a zero timeval as no limit, which is also
  // what a duration under 1 us turns into.
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

base::Status UdpSock::Send(std::span<const uint8_t> b) {
  // A datagram goes out whole or not at all, so only an interrupted call is repeated. An expired
  // send timeout comes back as an error.
  while (::send(fd_, b.data(), b.size(), 0) < 0) {
    if (errno == EINTR) continue;
    return base::Fail(base::ErrnoError(fmt::format("write udp {}", describe()), errno));
  }
  return base::Ok();
}

base::Status UdpSock::SendTo(std::span<const uint8_t> b, const sockaddr_in& dst) {
  while (::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) < 0) {
    if (errno == EINTR) continue;
    return base::Fail(base::ErrnoError(fmt::format("write udp {}->{}", describe(), AddrText(dst)), errno));
  }
  return base::Ok();
}

std::string UdpSock::describe() const {
  std::string s = AddrText(sockName(fd_, false));
  // Only a dialled socket has a peer to ask for.
  if (connected_) s += "->" + AddrText(sockName(fd_, true));
  return s;
}

// On failure got is negative and errno still holds recvmsg's reason, which Recv examines; nothing
// may be added in between that could change it.
Datagram UdpSock::readOne(std::span<uint8_t> buf, ssize_t& got) {
  Datagram d;
  iovec iov{buf.data(), buf.size()};
  // The CMSG macros read headers in place, so the buffer needs their alignment.
  alignas(cmsghdr) char control[256];
  msghdr mh{};
  mh.msg_name = &d.src;
  mh.msg_namelen = sizeof d.src;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  // The socket itself stays blocking for sends; only this read returns at once. An empty datagram
  // gives 0 and counts as received.
  got = ::recvmsg(fd_, &mh, MSG_DONTWAIT);
  if (got < 0) return d;
  // A datagram longer than the buffer is cut to it.
  d.n = std::min(static_cast<size_t>(got), buf.size());
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi;
      // Copied out because the payload is not guaranteed to be aligned for the struct.
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      d.ifindex = static_cast<unsigned>(pi.ipi_ifindex);
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      d.rxUnixNs = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
  }
  return d;
}

std::optional<Datagram> UdpSock::TryRecv(std::span<uint8_t> buf) {
  ssize_t got = 0;
  Datagram d = readOne(buf, got);
  // An empty queue and a socket error look the same here; only Recv tells them apart.
  if (got < 0) return std::nullopt;
  return d;
}

base::Result<Datagram> UdpSock::Recv(const base::Context& ctx, std::span<uint8_t> buf,
                                     base::Clock::time_point deadline) {
  while (true) {
    // Checked before the read, so a cancelled context wins over a queued datagram.
    if (auto err = ctx.Err()) return base::Fail(*err);
    ssize_t got = 0;
    Datagram d = readOne(buf, got);
    if (got >= 0) return d;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return base::Fail(base::ErrnoError(fmt::format("read udp {}", describe()), errno));
    }
    auto now = base::Clock::now();
    // Tested after the read, so a deadline already past still allows one try at a queued datagram.
    if (now >= deadline) {
      return base::Fail(base::Errorf("read udp {}: i/o timeout", describe()).WithKind(base::ErrorKind::kTimeout));
    }
    waitReadable(ctx, deadline - now);
  }
}

void UdpSock::waitReadable(const base::Context& ctx, base::Clock::duration wait) {
  if (wake_ < 0) {
    // Rounded up: 0.3 ms left must poll for 1 ms, since 0 would make Recv spin until the deadline.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::min<base::Clock::duration>(wait, kSlice)).count();
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(ms));
    return;
  }
  // The callback is gone once RemoveOnDone returns, before the eventfd can
  // be closed.  A context that ended already writes at once.
  const uint64_t id = ctx.OnDone([fd = wake_] {
    const uint64_t one = 1;
    if (::write(fd, &one, sizeof one) < 0) {
      // The counter is full: the wait ends anyway.
    }
  });
  // The one-hour cap keeps the count within poll's int; a longer wait just takes another turn of
  // Recv's loop.
  const auto ms =
      std::chrono::ceil<std::chrono::milliseconds>(std::min<base::Clock::duration>(wait, std::chrono::hours(1)));
  pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
  ::poll(p, 2, static_cast<int>(ms.count()));
  ctx.RemoveOnDone(id);
  // Reading resets the counter. Left set, it would make every later poll return at once. A write
  // landing after poll but before the removal stays behind and costs the next wait one early
  // return.
  uint64_t drained = 0;
  if ((p[1].revents & POLLIN) != 0 && ::read(wake_, &drained, sizeof drained) < 0) {
    // Empty already: another wait of this socket took the count.
  }
}

}  // namespace drovantis::speedtest::detail
