#include "internal/base/lookup.h"

#include <netdb.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/tasks.h"

namespace drovantis::base {
namespace {

Result<std::vector<TcpAddr>> getAddrs(const std::string& host, int port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return Failf("lookup {}: {}", host, rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
  }
  std::vector<TcpAddr> out;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    TcpAddr a;
    a.family = ai->ai_family;
    a.protocol = ai->ai_protocol;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    out.push_back(a);
  }
  ::freeaddrinfo(list);
  return out;
}

// Pending is one lookup as its task and its caller share it; it lives as
// long as either holds it, so a caller that gave up leaves the task
// something to write to.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::vector<TcpAddr>>> got;  // set by the task, under mu
  bool ctxDone = false;                             // set by ctx's callback, under mu
};

}  // namespace

Result<std::vector<TcpAddr>> LookupTCP(const ContextPtr& ctx, const std::string& host, int port,
                                       Clock::time_point deadline) {
  if (auto literal = getAddrs(host, port, AI_NUMERICHOST | AI_NUMERICSERV); literal) return literal;
  auto p = std::make_shared<Pending>();
  auto started = GoDetached("lookup", [p, host, port] {
    auto r = getAddrs(host, port, 0);
    std::lock_guard lock(p->mu);
    p->got = std::move(r);
    p->cv.notify_all();
  });
  if (!started) return Failf("lookup {}: {}", host, started.error().Message());
  const uint64_t watch = ctx->OnDone([p] {
    std::lock_guard lock(p->mu);
    p->ctxDone = true;
    p->cv.notify_all();
  });
  std::optional<Result<std::vector<TcpAddr>>> got;
  {
    std::unique_lock lock(p->mu);
    p->cv.wait_until(lock, deadline, [&] { return p->got.has_value() || p->ctxDone; });
    got = std::move(p->got);
  }
  ctx->RemoveOnDone(watch);
  if (got) return std::move(*got);
  if (auto err = ctx->Err()) return Fail(*err);
  return Fail(Error(fmt::format("lookup {}: i/o timeout", host), ErrorKind::kTimeout));
}

}  // namespace drovantis::base
