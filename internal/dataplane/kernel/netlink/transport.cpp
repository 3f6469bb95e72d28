// The two transports: the kernel's generic-netlink socket and the
// stand-in's seqpacket socket.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/dataplane/kernel/netlink/netlink.h"

namespace drovantis::netlink {

namespace {

// The socket address of <linux/netlink.h>, spelled out here because that
// header's macros carry the same names as this package's constants.
struct sockaddr_nl {
  // The field order and sizes are the kernel's binary layout, 12 bytes in all, and must not
  // change.
  sa_family_t nl_family;
  unsigned short nl_pad;
  uint32_t nl_pid;
  uint32_t nl_groups;
};
constexpr int kNetlinkGeneric = 16;

// Owns the descriptor and closes it when destroyed, so whoever hands one over must not close it
// too.
class FdTransport : public Transport {
 public:
  FdTransport(int fd, bool kernel) : fd_(fd), kernel_(kernel) {}
  ~FdTransport() override { ::close(fd_); }

  base::Status Send(std::span<const uint8_t> msg) override {
    ssize_t n;
    if (kernel_) {
      sockaddr_nl to{};
      // The port id stays 0, which addresses the kernel itself.
      to.nl_family = AF_NETLINK;
      n = ::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else {
      // With MSG_NOSIGNAL a peer that has gone away gives EPIPE instead of a SIGPIPE that could
      // end the process.
      n = ::send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL);
    }
    if (n < 0) return base::Fail(base::ErrnoError("", errno));
    return base::Ok();
  }

  base::Result<size_t> Recv(std::span<uint8_t> buf) override {
    while (true) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n >= 0) {
        // A closed stand-in connection reads as an empty datagram forever;
        // report it instead of spinning until the time-out.
        if (n == 0 && !kernel_) return base::Fail(base::ErrnoError("", ECONNRESET));
        return static_cast<size_t>(n);
      }
      // A signal only interrupts the wait, so the receive starts again. An expired time-out comes
      // back as EAGAIN and is returned as an error.
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("", errno));
    }
  }

 private:
  int fd_;
  bool kernel_;
};

base::Status setRecvTimeout(int fd) {
  timeval tv{netlinkRecvTimeoutSec, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return base::Fail(base::ErrnoError("netlink rcvtimeo", errno));
  }
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<Transport>> OpenKernelTransport() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, kNetlinkGeneric);
  if (fd < 0) return base::Fail(base::ErrnoError("netlink socket", errno));
  // A zero port id asks the kernel to assign a unique one at bind.
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // The errno is saved first because close may overwrite it.
    int e = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError("netlink bind", e));
  }
  if (auto st = setRecvTimeout(fd); !st) {
    ::close(fd);
    return base::Fail(st.error());
  }
  return std::unique_ptr<Transport>(new FdTransport(fd, true));
}

base::Result<std::unique_ptr<Transport>> OpenStandinTransport(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero, which the zeroed sa already supplies after
  // the copy.
  if (path.size() >= sizeof sa.sun_path) return base::Failf("netlink socket: stand-in path too long: {}", path);
  std::memcpy(sa.sun_path, path.data(), path.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  // An abstract name starts with a zero byte and is delimited by the address length alone, so no
  // terminator is counted: "@k" gives 2 + 2 = 4. A file path counts its terminator: "/run/k" gives
  // 2 + 6 + 1 = 9.
  if (path.starts_with('@')) {
    sa.sun_path[0] = 0;
  } else {
    len += 1;
  }
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("netlink socket", errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    int e = errno;
    ::close(fd);
    // A failed connect carries the same "netlink bind" prefix as the kernel transport, so callers
    // see one form of error.
    return base::Fail(base::ErrnoError("netlink bind", e));
  }
  if (auto st = setRecvTimeout(fd); !st) {
    ::close(fd);
    return base::Fail(st.error());
  }
  return std::unique_ptr<Transport>(new FdTransport(fd, false));
}

std::string StandinPath() {
  const char* v = std::getenv("DROVANTIS_KMOD_STANDIN");
  return v ? std::string(v) : std::string();
}

base::Result<std::unique_ptr<Transport>> OpenTransport() {
  std::string p = StandinPath();
  // A variable that is set but empty counts as not selected and leads to the kernel socket.
  if (!p.empty()) return OpenStandinTransport(p);
  return OpenKernelTransport();
}

}  // namespace drovantis::netlink
