// The one active check that leaves the machine: a TCP connect to the
// hub's control address, closed as soon as it succeeds.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cmd/drovantis/diag/diag.h"
#include "internal/base/lookup.h"
#include "internal/endpoint/endpoint.h"

namespace drovantis::client::diagcmd {
namespace {

// Covers the whole probe, however many addresses the name resolves to.
constexpr auto kConnectLimit = std::chrono::seconds(5);

// connectOnce tries one resolved address until deadline.
base::Status connectOnce(const base::TcpAddr& ai, base::Clock::time_point deadline, const base::ContextPtr& ctx) {
  // Non-blocking, so that connect returns at once and the loop below can watch the context and the
  // deadline.
  int fd = ::socket(ai.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.protocol);
  if (fd < 0) return base::Fail(base::ErrnoError("socket", errno));
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&ai.addr), ai.len);
  int err = rc == 0 ? 0 : errno;
  // An interrupted connect goes on in the background, so EINTR is waited out like EINPROGRESS
  // instead of calling connect again. The loop ends when SO_ERROR overwrites err with 0 or with
  // the real failure.
  while (err == EINPROGRESS || err == EINTR) {
    if (ctx->Done() || base::Clock::now() >= deadline) {
      ::close(fd);
      return base::Fail(base::Error("i/o timeout", base::ErrorKind::kTimeout));
    }
    pollfd p{fd, POLLOUT, 0};
    // The 50 ms wait bounds how late a cancelled context is noticed. When poll times out or is
    // interrupted, err is unchanged and the loop goes round again.
    if (::poll(&p, 1, 50) > 0) {
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
  }
  ::close(fd);
  if (err != 0) return base::Fail(base::ErrnoError("connect", err));
  return base::Ok();
}

// Tries the resolved addresses in order and stops at the first that connects. They share one
// deadline, so an address that hangs can use up the time of those after it. Only the last failure
// is reported.
base::Status dialTCP(const base::ContextPtr& ctx, const std::string& target) {
  auto [host, port] = endpoint::SplitHostPort(target);
  if (port <= 0) return base::Failf("dial tcp {}: address {}: missing port in address", target, target);
  // One limit for the lookup and the connect.
  const auto deadline = base::Clock::now() + kConnectLimit;
  auto addrs = base::LookupTCP(ctx, host, port, deadline);
  if (!addrs) {
    if (addrs.error().Is(base::ErrorKind::kTimeout)) {
      return base::Fail(base::Wrapf(base::Error("i/o timeout", base::ErrorKind::kTimeout), "dial tcp {}: ", target));
    }
    return base::Fail(base::Wrapf(addrs.error(), "dial tcp: "));
  }
  // Stands as the result if the lookup succeeds with an empty list.
  base::Status last = base::Failf("no address");
  for (const auto& ai : *addrs) {
    last = connectOnce(ai, deadline, ctx);
    if (last) break;
  }
  if (!last) return base::Fail(base::Wrapf(last.error(), "dial tcp {}: ", target));
  return base::Ok();
}

}  // namespace

// Never fails as a call: the outcome is in "ok" and "error". The latency spans the lookup and any
// addresses that failed before the good one, cut to whole milliseconds, so 0.9 ms reads as 0. It
// also stays 0 on failure, so read it together with "ok".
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
