#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/reach/reach.h"

namespace drovantis::reach {
namespace {

using SteadyClock = std::chrono::steady_clock;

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

enum class Outcome { kConnected, kFailed, kTimedOut, kCancelled };

// connectOne runs one non-blocking connect until it completes, the
// deadline passes or ctx ends; err receives the errno of a failure.
Outcome connectOne(const addrinfo& ai, const std::string& device, SteadyClock::time_point deadline,
                   const CancelSignal& cancel, int& err, std::string& step) {
  Fd sock{::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol)};
  if (sock.fd < 0) {
    err = errno;
    step = "socket";
    return Outcome::kFailed;
  }
  if (!device.empty() &&
      ::setsockopt(sock.fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), socklen_t(device.size())) != 0) {
    err = errno;
    step = "bind to device " + device;
    return Outcome::kFailed;
  }
  step = "connect";
  if (::connect(sock.fd, ai.ai_addr, ai.ai_addrlen) == 0) return Outcome::kConnected;
  if (errno != EINPROGRESS) {
    err = errno;
    return Outcome::kFailed;
  }
  for (;;) {
    if (cancel.Done()) return Outcome::kCancelled;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return Outcome::kTimedOut;
    pollfd p[2] = {{sock.fd, POLLOUT, 0}, {cancel.fd(), POLLIN, 0}};
    int ready = ::poll(p, cancel.fd() >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      err = errno;
      return Outcome::kFailed;
    }
    if (p[0].revents == 0) continue;
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr == 0) return Outcome::kConnected;
    err = soErr;
    return Outcome::kFailed;
  }
}

}  // namespace

std::string HostPortOf(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

base::Status DialTCP(const base::ContextPtr& ctx, const std::string& host, int port, base::Duration timeout,
                     const std::string& device) {
  auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(timeout);
  std::string hp = HostPortOf(host, port);
  CancelSignal cancel(ctx);
  if (cancel.Done()) return base::Fail(*ctx->Err());

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  std::string portText = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), portText.c_str(), &hints, &list); rc != 0) {
    return base::Failf("dial tcp {}: lookup {}: {}", hp, host, rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
  }
  std::string failure;
  for (auto* ai = list; ai; ai = ai->ai_next) {
    int err = 0;
    std::string step;
    switch (connectOne(*ai, device, deadline, cancel, err, step)) {
      case Outcome::kConnected:
        ::freeaddrinfo(list);
        return base::Ok();
      case Outcome::kCancelled:
        ::freeaddrinfo(list);
        return base::Fail(*ctx->Err());
      case Outcome::kTimedOut:
        ::freeaddrinfo(list);
        return base::Fail(base::Error(fmt::format("dial tcp {}: i/o timeout", hp), base::ErrorKind::kTimeout));
      case Outcome::kFailed:
        failure = fmt::format("dial tcp {}: {}: {}", hp, step, std::strerror(err));
        break;
    }
  }
  ::freeaddrinfo(list);
  return base::Fail(base::Error(failure.empty() ? fmt::format("dial tcp {}: no address", hp) : failure));
}

}  // namespace drovantis::reach
