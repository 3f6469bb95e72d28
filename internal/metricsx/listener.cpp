/*
 * Serves the metrics and debug pages over HTTP on one TCP address. StartPprof turns the setting
 * into an address, warns when it is not loopback, and leaves Listen and then Serve to a detached
 * task. Listen binds the socket and keeps its descriptor; Serve blocks in the server's accept
 * loop; Stop may come from another thread at either stage. The mutex, stopped_, serving_ and fd_
 * settle between Serve and Stop which side closes the socket.
 */
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

#include <httplib.h>

#include "internal/base/gofmt.h"
#include "internal/base/tasks.h"
#include "internal/logx/logx.h"
#include "internal/metricsx/guarded_server.h"
#include "internal/metricsx/listener.h"
#include "internal/metricsx/metricsx.h"
#include "internal/metricsx/pprof.h"
#include "internal/metricsx/requests.h"

namespace drovantis::metricsx {
namespace {

constexpr const char* kPlain = "text/plain; charset=utf-8";

struct HostPort {
  std::string host;
  std::string port;
};

// SplitHostPort follows the standard host:port syntax: brackets around an
// IPv6 host, exactly one colon otherwise.
base::Result<HostPort> SplitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view why) { return base::Failf("address {}: {}", addr, why); };
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    if (addr[end + 1] != ':') return fail("missing port in address");
    // For [::1]:80 the closing bracket is at 4, so the host is ::1 and the port, from index 6, is
    // 80.
    std::string_view host = addr.substr(1, end - 1);
    std::string_view port = addr.substr(end + 2);
    if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos) {
      return fail("unexpected bracket in address");
    }
    return HostPort{std::string(host), std::string(port)};
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = addr.substr(0, colon);
  // The split is at the last colon, so a colon left in the host means an unbracketed IPv6 address
  // such as ::1:80, which is ambiguous.
  if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  if (addr.find_first_of("[]") != std::string_view::npos) return fail("unexpected bracket in address");
  return HostPort{std::string(host), std::string(addr.substr(colon + 1))};
}

// An empty port becomes 0, which Listen takes as any free port. Otherwise the whole text must be a
// number from 0 to 65535, so 80x and service names fail.
base::Result<int> ParsePort(const std::string& port) {
  if (port.empty()) return 0;
  int v = -1;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (ec != std::errc() || p != port.data() + port.size() || v < 0 || v > 65535) {
    return base::Failf("unknown port {}", base::Quote(port));
  }
  return v;
}

void Text(httplib::Response& res, int status, const std::string& body, const char* type = kPlain) {
  res.status = status;
  res.set_content(body, type);
}

void ProfileHandler(const httplib::Request& req, httplib::Response& res) {
  auto secs = ProfileSeconds(req.has_param("seconds") ? req.get_param_value("seconds") : "");
  // A client that leaves ends its profile, so that it does not hold the
  // one profiler for the rest of a long run.
  auto prof = CPUProfile(secs, [] { return ClientGone(); });
  if (!prof) {
    Text(res, 500, prof.error().Message() + "\n");
    return;
  }
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(*prof, "application/octet-stream");
}

void AddRoutes(httplib::Server& srv) {
  srv.Get("/metrics", Handler);
  srv.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    Text(res, 200, IndexPage(), "text/html; charset=utf-8");
  });
  srv.Get("/debug/pprof/cmdline",
          [](const httplib::Request&, httplib::Response& res) { Text(res, 200, CmdlinePage()); });
  srv.Get("/debug/pprof/threads",
          [](const httplib::Request&, httplib::Response& res) { Text(res, 200, ThreadsPage()); });
  srv.Get("/debug/pprof/heap", [](const httplib::Request&, httplib::Response& res) {
    Text(res, 200, HeapPage(), "text/xml; charset=utf-8");
  });
  srv.Get("/debug/pprof/profile", ProfileHandler);
  srv.Get("/debug/requests", [](const httplib::Request&, httplib::Response& res) { Text(res, 200, RequestsPage()); });
}

}  // namespace

std::string BindAddr(std::string_view pprof) {
  if (pprof.empty()) return {};
  size_t first = pprof.find(':');
  if (first == std::string_view::npos) return "127.0.0.1:" + std::string(pprof);
  auto hp = SplitHostPort(pprof);
  if (!hp || hp->host.empty() || hp->host == "0.0.0.0") return "127.0.0.1" + std::string(pprof.substr(first));
  return std::string(pprof);
}

// Names are not resolved, so any but localhost counts as reachable from outside. For IPv4 the
// whole 127 block qualifies, read from the top byte in host order; for IPv6 just ::1.
bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

void Handler(const httplib::Request&, httplib::Response& res) {
  std::string body;
  // The page is gathered in full before the response is touched, so a failure halfway gives a 500
  // and not a truncated page.
  auto st = Render([&body](std::string_view s) {
    body.append(s);
    return base::Ok();
  });
  if (!st) {
    Text(res, 500, "metrics render: " + st.error().Message());
    return;
  }
  res.status = 200;
  res.set_content(body, std::string(kContentType).c_str());
}

DebugListener::DebugListener() : srv_(std::make_unique<GuardedServer>()) {}
DebugListener::~DebugListener() { Stop(); }

base::Result<std::unique_ptr<DebugListener>> DebugListener::Listen(const std::string& bind_addr) {
  auto fail = [&](const std::string& why) { return base::Failf("listen tcp {}: {}", bind_addr, why); };
  auto hp = SplitHostPort(bind_addr);
  if (!hp) return fail(hp.error().Message());
  auto port = ParsePort(hp->port);
  if (!port) return fail(port.error().Message());

  std::unique_ptr<DebugListener> l(new DebugListener);
  l->addr_ = bind_addr;
  // One listener per port: a second agent must fail here rather than share
  // the port through SO_REUSEPORT.
  DebugListener* self = l.get();
  // This callback replaces the library's own socket options and is where the descriptor becomes
  // known, for the later listen call and for Stop.
  l->srv_->set_socket_options([self](int sock) {
    self->fd_ = sock;
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  AddRoutes(*l->srv_);
  // errno is cleared so that a failure which does not set it is reported as EADDRNOTAVAIL and not
  // as some older error.
  errno = 0;
  int got = *port == 0 ? l->srv_->bind_to_any_port(hp->host) : (l->srv_->bind_to_port(hp->host, *port) ? *port : -1);
  if (got < 0) {
    int err = errno ? errno : EADDRNOTAVAIL;
    // Destroying l runs Stop, which would otherwise close this number again, perhaps when it
    // already belongs to another file.
    l->fd_ = -1;  // the server closed what it made
    return fail(base::ErrnoError("bind", err).Message());
  }
  l->port_ = got;
  // The library's backlog of 5 makes the kernel drop handshakes under a
  // burst of connections, which then hang for seconds; connections past
  // the cap are closed as they are accepted, so a longer queue is cheap.
  ::listen(l->fd_, 128);
  return l;
}

base::Status DebugListener::Serve() {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || fd_ < 0) return base::Failf("serve {}: listener closed", addr_);
    // From here the server owns the socket. Clearing fd_ and setting serving_ under one lock lets
    // Stop see either a socket to close itself or a running Serve; a second Serve fails on the
    // cleared fd_.
    fd_ = -1;
    serving_ = true;
  }
  bool ok = srv_->listen_after_bind();
  serving_ = false;
  if (!ok) return base::Failf("serve {}: listener closed", addr_);
  return base::Ok();
}

void DebugListener::Stop() {
  std::unique_lock lock(mu_);
  stopped_ = true;
  if (!serving_) {
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
      ::close(fd_);
      fd_ = -1;
    }
    return;
  }
  lock.unlock();
  // Marking comes first: a profile in progress polls ClientGone about every 100 ms and then ends,
  // rather than holding up the shutdown for its remaining time, up to 300 s.
  srv_->MarkStopping();
  // Serve may not have entered its accept loop yet; stop only works once it has.
  while (serving_ && !srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  srv_->stop();
}

void StartPprof(std::string_view pprof) {
  std::string bind = BindAddr(pprof);
  if (bind.empty()) return;
  if (auto hp = SplitHostPort(bind); hp && !IsLoopbackHost(hp->host)) {
    logx::Warnf("pprof/metrics: {} доступен из сети: отладочные страницы отдаются без аутентификации", bind);
  }
  // Without a task the agent runs on without its debug pages.
  (void)base::GoDetached("pprof", [bind] {
    logx::Infof("pprof/metrics: {}", bind);
    auto l = DebugListener::Listen(bind);
    if (!l) {
      logx::Infof("pprof/metrics: {}", l.error().Message());
      return;
    }
    if (auto st = (*l)->Serve(); !st) logx::Infof("pprof/metrics: {}", st.error().Message());
  });
}

}  // namespace drovantis::metricsx
