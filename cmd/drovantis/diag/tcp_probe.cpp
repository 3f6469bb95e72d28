// The one active check that leaves the machine: a TCP connect to the
// hub's control address, closed as soon as it succeeds.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cmd/drovantis/diag/diag.h"
#include "internal/endpoint/endpoint.h"

namespace drovantis::client::diagcmd {
namespace {

constexpr auto kConnectLimit = std::chrono::seconds(5);

// connectOnce tries one resolved address until deadline.
base::Status connectOnce(const addrinfo* ai, base::Clock::time_point deadline, const base::ContextPtr& ctx) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return base::Fail(base::ErrnoError("socket", errno));
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  int err = rc == 0 ? 0 : errno;
  while (err == EINPROGRESS || err == EINTR) {
    if (ctx->Done() || base::Clock::now() >= deadline) {
      ::close(fd);
      return base::Fail(base::Error("i/o timeout", base::ErrorKind::kTimeout));
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 50) > 0) {
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
  }
  ::close(fd);
  if (err != 0) return base::Fail(base::ErrnoError("connect", err));
  return base::Ok();
}

base::Status dialTCP(const base::ContextPtr& ctx, const std::string& target) {
  auto [host, port] = endpoint::SplitHostPort(target);
  if (port <= 0) return base::Failf("dial tcp {}: address {}: missing port in address", target, target);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return base::Failf("dial tcp: lookup {}: {}", host, gai_strerror(rc));
  }
  const auto deadline = base::Clock::now() + kConnectLimit;
  base::Status last = base::Failf("no address");
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    last = connectOnce(ai, deadline, ctx);
    if (last) break;
  }
  freeaddrinfo(list);
  if (!last) return base::Fail(base::Wrapf(last.error(), "dial tcp {}: ", target));
  return base::Ok();
}

}  // namespace

Json tcpProbe(const base::ContextPtr& ctx, const std::string& target) {
  Json r{{"target", target}, {"ok", false}, {"latency_ms", 0}, {"error", ""}};
  const auto start = base::Clock::now();
  if (auto s = dialTCP(ctx, target); !s) {
    r["error"] = s.error().Message();
    return r;
  }
  r["ok"] = true;
  r["latency_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start).count();
  return r;
}

}  // namespace drovantis::client::diagcmd
