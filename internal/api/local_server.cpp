#include "internal/api/local_server.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "internal/base/tasks.h"

namespace drovantis::api {

namespace {

// A request line beyond this is refused and its connection closed, so that
// one client cannot make the agent buffer without bound.
constexpr size_t kMaxRequestLine = 4 << 20;
constexpr auto kAnswerWriteLimit = std::chrono::seconds(5);
constexpr auto kFrameWriteLimit = std::chrono::seconds(10);
// Long enough for a live agent to accept, short enough that start-up does
// not hang on a socket whose owner is stuck.
constexpr auto kLiveCheckLimit = std::chrono::seconds(2);

const char* kTimeoutText = "local: timeout (обработка запроса зависла)";

bool isDarwin() {
  const char* os = std::getenv("OSTYPE");
  return os != nullptr && std::string_view(os) == "darwin";
}

}  // namespace

mode_t socketMode() { return isDarwin() ? 0666 : 0660; }

// ---- listener ----

// LocalListener is the bound socket.  Close wakes the accept loop through an
// eventfd; the descriptors go with the last reference, so a concurrent
// poll never sees a reused number.
class LocalListener {
 public:
  LocalListener(int fd, std::string path, dev_t dev, ino_t ino)
      : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), path_(std::move(path)), dev_(dev), ino_(ino) {}
  ~LocalListener() {
    ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
  }

  void Close() {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    // Only our own socket is removed: a later agent may have taken the path.
    struct stat st{};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
    uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof(one));
    ::shutdown(fd_, SHUT_RDWR);
  }

  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

  struct Accepted {
    int fd = -1;
    bool closed = false;
    int err = 0;
  };
  Accepted Accept() {
    for (;;) {
      if (Closed()) return {-1, true, 0};
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(p, wake_ >= 0 ? 2 : 1, wake_ >= 0 ? -1 : 200);
      if (r < 0 && errno != EINTR) return {-1, false, errno};
      if (Closed()) return {-1, true, 0};
      if (r <= 0 || !(p[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) return {c, false, 0};
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (Closed()) return {-1, true, 0};
      return {-1, false, errno};
    }
  }

  const std::string& Path() const { return path_; }

 private:
  std::mutex mu_;
  bool closed_ = false;
  int fd_;
  int wake_;
  std::string path_;
  dev_t dev_;
  ino_t ino_;
};

namespace {

base::Result<std::shared_ptr<LocalListener>> listenUnix(const std::string& path) {
  auto fail = [&](std::string_view op, int err) {
    return base::Fail(base::Wrapf(base::ErrnoError(op, err), "local: listen {}: ", path));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return fail("bind", ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("socket", errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
    int e = errno;
    ::close(fd);
    return fail("bind", e);
  }
  if (::listen(fd, SOMAXCONN) < 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return fail("listen", e);
  }
  struct stat st{};
  ::lstat(path.c_str(), &st);
  return std::make_shared<LocalListener>(fd, path, st.st_dev, st.st_ino);
}

// clearStalePath refuses a path that a live agent serves and removes a
// socket that nobody serves.  Anything but a socket is left alone; the
// listen then fails on it.
base::Status clearStalePath(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return base::Ok();
  auto c = dialUnix(path, kLiveCheckLimit);
  if (c || c.error().Is(base::ErrorKind::kTimeout)) {
    return base::Failf("local: демон уже запущен (сокет {} занят другим процесом)", path);
  }
  ::unlink(path.c_str());
  return base::Ok();
}

PeerCred peerCred(int fd) {
  ucred uc{};
  socklen_t len = sizeof(uc);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0) return {};
  return PeerCred{true, uc.uid, uc.gid, uc.pid};
}

// What a connection needs of its server; copied so that connections may
// outlive the LocalServer record.
struct ConnEnv {
  base::ContextPtr ctx;
  std::shared_ptr<LocalHandler> handler;
  std::shared_ptr<api::broker> events;
  base::Clock::duration limit;
  base::Clock::duration heartbeat;
};

// Handoff between a request's worker and its connection loop: the worker
// writes its answer only while the loop still waits for it.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<LineConn> conn;  // dropped once the request is settled
  bool done = false;
  bool abandoned = false;
  std::string errText;
};

LocalResponse dispatch(const ConnEnv& env, const PeerCred& peer, const LocalRequest& req) {
  if (!env.handler) return {req.Id, nullptr, "local: нет обработчика"};
  try {
    auto r = env.handler->Handle(RequestContext{env.ctx, peer}, req.Method, req.Params);
    if (!r) return {req.Id, nullptr, r.error().Message()};
    return {req.Id, std::move(*r), ""};
  } catch (const std::exception& e) {
    // A faulty method must not take the whole agent down with it.
    return {req.Id, nullptr, fmt::format("local: {}: {}", req.Method, e.what())};
  }
}

void runRequest(const std::shared_ptr<ConnEnv>& env, const std::shared_ptr<LineConn>& conn, const PeerCred& peer,
                LocalRequest req) {
  auto p = std::make_shared<Pending>();
  p->conn = conn;
  int64_t id = req.Id;
  base::GoDetached("local-req", [env, p, peer, req = std::move(req)] {
    LocalResponse resp = dispatch(*env, peer, req);
    std::lock_guard lk(p->mu);
    if (p->abandoned) return;
    // The answer gets a deadline of its own: the one set before the line
    // was read may have been used up by an idle client.
    p->conn->SetWriteDeadline(base::Clock::now() + kAnswerWriteLimit);
    if (auto st = writeLine(*p->conn, resp); !st) p->errText = st.error().Message();
    p->conn.reset();
    p->done = true;
    p->cv.notify_all();
  });
  std::unique_lock lk(p->mu);
  if (!p->cv.wait_for(lk, env->limit, [&] { return p->done; })) {
    p->abandoned = true;
    p->conn.reset();
    lk.unlock();
    conn->SetWriteDeadline(base::Clock::now() + kAnswerWriteLimit);
    (void)writeLine(*conn, {id, nullptr, kTimeoutText});
    return;
  }
  if (!p->errText.empty()) (void)writeLine(*conn, {id, nullptr, p->errText});
}

void enterEventStream(const std::shared_ptr<ConnEnv>& env, const std::shared_ptr<LineConn>& conn, int64_t id) {
  // Without a broker the stream still answers and beats, it just never
  // carries an event.
  auto q = env->events ? env->events->Subscribe() : std::make_shared<EventQueue>();
  (void)writeLine(*conn, {id, base::Json{{"ok", true}}, ""});
  conn->SetDeadline({});

  std::thread reader([conn, q] {
    char chunk[256];
    for (;;) {
      auto r = conn->Read(chunk, sizeof(chunk));
      if (!r || r->eof) break;
    }
    q->Interrupt();
  });
  uint64_t done_id = env->ctx ? env->ctx->OnDone([q] { q->Interrupt(); }) : 0;

  static const std::string heartbeat = [] {
    auto line = encodeEvent("heartbeat", base::Json::object());
    return (line ? *line : std::string("{\"data\":{},\"event\":\"heartbeat\"}")) + "\n";
  }();
  auto send = [&](const std::string& bytes) {
    conn->SetWriteDeadline(base::Clock::now() + kFrameWriteLimit);
    return conn->WriteAll(bytes).has_value();
  };
  auto next = base::Clock::now() + env->heartbeat;
  for (;;) {
    auto got = q->Pop(next);
    if (got.interrupted) break;
    if (got.frame) {
      if (!send(*got.frame)) break;
      continue;
    }
    if (got.closed) break;
    if (!send(heartbeat)) break;
    next = base::Clock::now() + env->heartbeat;
  }

  if (env->ctx) env->ctx->RemoveOnDone(done_id);
  if (env->events) env->events->Unsubscribe(q);
  conn->Close();
  reader.join();
}

void serveConn(std::shared_ptr<ConnEnv> env, std::shared_ptr<LineConn> conn, PeerCred peer) {
  std::string buf;
  for (;;) {
    conn->SetDeadline(base::Clock::now() + env->limit);
    auto line = readLine(*conn, buf, kMaxRequestLine);
    if (!line) {
      (void)writeLine(*conn, {0, nullptr, line.error().Message()});
      break;
    }
    if (line->eof) break;
    auto req = parseRequest(line->line);
    if (!req) {
      (void)writeLine(*conn, {0, nullptr, req.error().Message()});
      continue;
    }
    if (req->Method == "subscribe") {
      enterEventStream(env, conn, req->Id);
      break;
    }
    runRequest(env, conn, peer, std::move(*req));
  }
  conn->Close();
}

}  // namespace

// ---- LocalServer ----

LocalServer::~LocalServer() { (void)Close(); }

std::shared_ptr<LocalListener> LocalServer::takeListener() {
  std::lock_guard lk(lis_mu_);
  return std::exchange(lis, nullptr);
}

base::Status LocalServer::Close() {
  if (auto l = takeListener()) l->Close();
  return base::Ok();
}

void LocalServer::PublishEvent(const std::string& event, const base::Json& data) {
  if (broker) broker->Publish(event, data);
}

base::Status LocalServer::Serve(const base::ContextPtr& ctx) {
  if (auto st = clearStalePath(path); !st) return st;
  auto listened = listenUnix(path);
  if (!listened) return base::Fail(listened.error());
  std::shared_ptr<LocalListener> l = *listened;
  {
    std::lock_guard lk(lis_mu_);
    lis = l;
  }
  uint64_t closer = ctx->OnDone([l] { l->Close(); });
  auto setupFailed = [&](base::Error e) {
    ctx->RemoveOnDone(closer);
    (void)Close();
    l->Close();
    return base::Fail(std::move(e));
  };
  if (!isDarwin()) {
    if (auto st = ensureSocketGroup(path); !st) return setupFailed(st.error());
  }
  if (::chmod(path.c_str(), socketMode()) != 0) {
    return setupFailed(base::Wrapf(base::ErrnoError(fmt::format("chmod {}", path), errno), "local: chmod: "));
  }

  auto env = std::make_shared<ConnEnv>(ConnEnv{
      ctx, handler, broker, reqTimeout > base::Clock::duration::zero() ? reqTimeout : requestTimeout,
      hbInterval > base::Clock::duration::zero() ? hbInterval : heartbeatInterval});
  for (;;) {
    auto a = l->Accept();
    if (a.fd >= 0) {
      auto conn = std::make_shared<LineConn>(a.fd, path);
      PeerCred peer = peerCred(a.fd);
      base::GoDetached("local-conn", [env, conn, peer] { serveConn(env, conn, peer); });
      continue;
    }
    ctx->RemoveOnDone(closer);
    (void)Close();
    l->Close();
    if (ctx->Done()) return base::Ok();
    if (a.closed) return base::Failf("local: accept: accept unix {}: use of closed network connection", path);
    return base::Fail(base::Wrapf(base::ErrnoError(fmt::format("accept unix {}", path), a.err), "local: accept: "));
  }
}

}  // namespace drovantis::api
