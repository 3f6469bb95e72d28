/*
 * Fetches one status dump from a daemon over a Unix datagram socket. Get runs the whole exchange:
 * it dials, sends the request text, waits for a single reply datagram, parses it and wipes the
 * buffer. Each call opens and closes its own socket, so calls share no connection. The wait
 * applies to the send and to the reply separately, so one call can take about twice that long.
 */
#include <fmt/format.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "internal/uapi/uapi.h"

namespace drovantis::uapi {
namespace {

// The reply is a single datagram, so this must hold all of it: recv discards what does not fit.
constexpr size_t kReplyBuffer = 1 << 20;

// Closes its descriptor on every way out of Get. It must not be copied, as both copies would close
// the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string Errno(int err) { return std::strerror(err); }

// Dial makes a datagram socket with an automatically bound abstract name,
// which the daemon needs in order to address its reply, connected to path.
base::Result<int> Dial(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // A path that exactly fills the field is refused too, which keeps a zero byte at its end.
  if (path.size() >= sizeof(sa.sun_path)) return base::Failf("uapi dial {}: path too long", path);
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Failf("uapi dial {}: socket: {}", path, Errno(errno));
  sockaddr_un self{};
  self.sun_family = AF_UNIX;
  // Passing only the size of the family field is what makes Linux choose the abstract name.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof(sa_family_t)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Failf("uapi dial {}: connect: {}", path, Errno(err));
  }
  // The caller now owns the descriptor and has to close it.
  return fd;
}

base::Result<std::vector<char>> Receive(int fd, base::Duration wait) {
  // Fixed once, so interrupted or fruitless polls do not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::vector<char> buf(kReplyBuffer);
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Failf("uapi read: i/o timeout");
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return base::Failf("uapi read: {}", Errno(errno));
    if (ready == 0) return base::Failf("uapi read: i/o timeout");
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    // Readiness is only a hint: if nothing can be read after all, poll again for the time left.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return base::Failf("uapi read: {}", Errno(errno));
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
}

}  // namespace

Client Client::New(std::string iface) { return Client(std::move(iface), "/var/run/wireguard"); }

Client::Client(std::string iface, std::string dir, base::Duration wait)
    : iface_(std::move(iface)), dir_(std::move(dir)), wait_(wait) {}

// For interface drovantis0 in the directory New sets, this is /var/run/wireguard/drovantis0.sock.
std::string Client::SockPath() const { return dir_ + "/" + iface_ + ".sock"; }

base::Result<Status> Client::Get() const {
  auto fd = Dial(SockPath());
  if (!fd) return base::Fail(fd.error());
  Fd sock{*fd};
  // A daemon whose queue is full must not hold the caller either.
  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(wait_).count();
  timeval tv{static_cast<time_t>(usec / 1000000), static_cast<suseconds_t>(usec % 1000000)};
  (void)::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  std::string req = GetRequest();
  // Without MSG_NOSIGNAL a broken connection could raise SIGPIPE and end the process.
  if (::send(sock.fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) {
    return base::Failf("uapi write: {}", Errno(errno));
  }
  auto reply = Receive(sock.fd, wait_);
  if (!reply) return base::Fail(reply.error());
  // Parsing has to precede the wipe. Its result is returned unchecked so that the wipe also
  // happens when parsing fails.
  auto st = ParseDump(std::string_view(reply->data(), reply->size()));
  // A daemon that sends its private key anyway must not leave it in freed
  // memory.
  ::explicit_bzero(reply->data(), reply->size());
  return st;
}

}  // namespace drovantis::uapi
