/*
 * Tests a TCP connection by opening it and closing it at once. One deadline on the steady clock
 * covers the name lookup and the attempts on its addresses, which run in turn until one connects.
 * Each attempt is a non-blocking connect followed by a poll on the socket and on an eventfd that
 * the context's end makes readable. A failed address leads to the next, while a timeout or a
 * cancellation ends the dial.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/lookup.h"
#include "internal/reach/reach.h"

namespace drovantis::reach {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Closes the socket on every way out of connectOne, the successful one included.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// CancelSignal is an eventfd that turns readable when ctx ends, so that a
// poll on a socket also wakes on cancellation.  The callback is removed
// (and waited for) before the descriptor closes.
class CancelSignal {
 public:
  explicit CancelSignal(const base::ContextPtr& ctx) : ctx_(ctx) {
    efd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd_ >= 0 && ctx_) {
      // The callback captures the descriptor number and not the object. Nothing reads the eventfd,
      // so once written it stays readable for later polls too.
      int efd = efd_;
      id_ = ctx_->OnDone([efd] {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(efd, &one, sizeof one);
      });
    }
  }
  ~CancelSignal() {
    if (ctx_ && id_ != 0) ctx_->RemoveOnDone(id_);
    if (efd_ >= 0) ::close(efd_);
  }
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  int fd() const { return efd_; }
  bool Done() const { return ctx_ && ctx_->Done(); }

 private:
  base::ContextPtr ctx_;
  int efd_ = -1;
  uint64_t id_ = 0;
};

// Only kFailed comes with an errno and a step for the message.
enum class Outcome { kConnected, kFailed, kTimedOut, kCancelled };

// connectOne runs one non-blocking connect until it completes, the
// deadline passes or ctx ends; err receives the errno of a failure.
Outcome connectOne(const base::TcpAddr& ai, const std::string& device, SteadyClock::time_point deadline,
                   const CancelSignal& cancel, int& err, std::string& step) {
  Fd sock{::socket(ai.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.protocol)};
  if (sock.fd < 0) {
    err = errno;
    step = "socket";
    return Outcome::kFailed;
  }
  // Binding has to come before connect, which picks the route and sends the first packet.
  if (!device.empty() &&
      ::setsockopt(sock.fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), socklen_t(device.size())) != 0) {
    err = errno;
    step = "bind to device " + device;
    return Outcome::kFailed;
  }
  step = "connect";
  if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&ai.addr), ai.len) == 0) return Outcome::kConnected;
  if (errno != EINPROGRESS) {
    err = errno;
    return Outcome::kFailed;
  }
  for (;;) {
    if (cancel.Done()) return Outcome::kCancelled;
    // Rounded up, so 0.3 ms left becomes a 1 ms wait; rounding down would give poll a zero timeout
    // and spin until the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return Outcome::kTimedOut;
    pollfd p[2] = {{sock.fd, POLLOUT, 0}, {cancel.fd(), POLLIN, 0}};
    // Without an eventfd just the socket is polled, and a cancellation is noticed when that poll
    // returns.
    int ready = ::poll(p, cancel.fd() >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      err = errno;
      return Outcome::kFailed;
    }
    // The timeout or the eventfd ended the wait; the checks at the top of the loop tell which.
    if (p[0].revents == 0) continue;
    // The socket turns writable on failure as well as on success. SO_ERROR tells them apart: 0
    // when connected, else the errno, such as ECONNREFUSED.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr == 0) return Outcome::kConnected;
    err = soErr;
    return Outcome::kFailed;
  }
}

}  // namespace

// Expects a host without brackets: an address already in them still holds a colon and would be
// bracketed twice.
std::string HostPortOf(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

base::Status DialTCP(const base::ContextPtr& ctx, const std::string& host, int port, base::Duration timeout,
                     const std::string& device) {
  auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(timeout);
  std::string hp = HostPortOf(host, port);
  CancelSignal cancel(ctx);
  // Done is true only with a context present, so ctx can be dereferenced here and in the later
  // cancellation branches.
  if (cancel.Done()) return base::Fail(*ctx->Err());

  // The lookup shares the connect's deadline: a slow resolver costs the
  // dial its time, never more.
  auto addrs = base::LookupTCP(ctx ? ctx : base::Context::Background(), host, port, deadline);
  if (!addrs) {
    // Asked before the lookup's own error is looked at, so that a cancelled dial reports the
    // context's error.
    if (cancel.Done()) return base::Fail(*ctx->Err());
    if (addrs.error().Is(base::ErrorKind::kTimeout)) {
      return base::Fail(base::Error(fmt::format("dial tcp {}: i/o timeout", hp), base::ErrorKind::kTimeout));
    }
    return base::Fail(base::Wrapf(addrs.error(), "dial tcp {}: ", hp));
  }
  std::string failure;
  for (const auto& ai : *addrs) {
    int err = 0;
    std::string step;
    switch (connectOne(ai, device, deadline, cancel, err, step)) {
      case Outcome::kConnected: return base::Ok();
      case Outcome::kCancelled: return base::Fail(*ctx->Err());
      // The addresses share the deadline, so there is no time left for the remaining ones.
      case Outcome::kTimedOut:
        return base::Fail(base::Error(fmt::format("dial tcp {}: i/o timeout", hp), base::ErrorKind::kTimeout));
      // Each failure overwrites the one before; when no address connects, the caller sees the last
      // one.
      case Outcome::kFailed: failure = fmt::format("dial tcp {}: {}: {}", hp, step, std::strerror(err)); break;
    }
  }
  return base::Fail(base::Error(failure.empty() ? fmt::format("dial tcp {}: no address", hp) : failure));
}

}  // namespace drovantis::reach
