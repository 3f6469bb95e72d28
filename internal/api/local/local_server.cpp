#include "internal/api/local/local_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "internal/api/local/local_loop.h"

namespace drovantis::api {

namespace {

// Long enough for a live agent to accept, short enough that start-up does
// not hang on a socket whose owner is stuck.
constexpr auto kLiveCheckLimit = std::chrono::seconds(2);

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
    base::MutexLock lk(mu_);
    if (closed_) return;
    closed_ = true;
    // Only our own socket is removed: a later agent may have taken the path.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
    uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof(one));
    ::shutdown(fd_, SHUT_RDWR);
  }

  bool Closed() {
    base::MutexLock lk(mu_);
    return closed_;
  }

  int Fd() const { return fd_; }
  int WakeFd() const { return wake_; }
  const std::string& Path() const { return path_; }

 private:
  base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  int fd_;
  int wake_;
  std::string path_;
  dev_t dev_;
  ino_t ino_;
};

namespace {

// bindUnix creates the socket file; listening starts once its group and
// mode are set.
base::Result<std::shared_ptr<LocalListener>> bindUnix(const std::string& path) {
  auto fail = [&](std::string_view op, int err) {
    return base::Fail(base::Wrapf(base::ErrnoError(op, err), "local: listen {}: ", path));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return fail("bind", ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("socket", errno);
  // The socket file is created as it is bound; until its group and mode
  // are set it must be the agent's alone, whatever umask it was started
  // with.
  mode_t was = ::umask(0177);
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  int bindErr = errno;
  ::umask(was);
  if (bound < 0) {
    ::close(fd);
    return fail("bind", bindErr);
  }
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return std::make_shared<LocalListener>(fd, path, st.st_dev, st.st_ino);
}

// servedBy: whether path is a socket that a live process serves.
bool servedBy(const std::string& path, bool& isSocket) {
  struct stat st {};
  isSocket = ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  if (!isSocket) return false;
  auto c = dialUnix(path, kLiveCheckLimit);
  return c || c.error().Is(base::ErrorKind::kTimeout);
}

base::Status alreadyRunning(const std::string& path) {
  return base::Failf("local: демон уже запущен (сокет {} занят другим процесом)", path);
}

// clearStalePath refuses a path that a live agent serves and removes a
// socket that nobody serves.  Anything but a socket is left alone; the
// listen then fails on it.
base::Status clearStalePath(const std::string& path) {
  bool isSocket = false;
  if (servedBy(path, isSocket)) return alreadyRunning(path);
  if (isSocket) ::unlink(path.c_str());
  return base::Ok();
}

}  // namespace

base::Status CheckNotServed(const std::string& path) {
  bool isSocket = false;
  if (servedBy(path, isSocket)) return alreadyRunning(path);
  return base::Ok();
}

// ---- LocalServer ----

LocalServer::~LocalServer() { (void)Close(); }

// One loop answers the cheap methods at about the rate of bare socket
// round trips; more loops let many connections at once spread over the
// processors without taking them all from the rest of the agent.
size_t LocalServer::defaultLoops() { return std::clamp<size_t>(std::thread::hardware_concurrency() / 4, 1, 4); }

std::shared_ptr<LocalListener> LocalServer::takeListener() {
  base::MutexLock lk(lis_mu_);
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
  auto listened = bindUnix(path);
  if (!listened) return base::Fail(listened.error());
  std::shared_ptr<LocalListener> l = *listened;
  {
    base::MutexLock lk(lis_mu_);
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
  // Listening starts only now: whoever can connect finds the socket's
  // group and mode final.
  if (::listen(l->Fd(), SOMAXCONN) < 0) {
    return setupFailed(base::Wrapf(base::ErrnoError("listen", errno), "local: listen {}: ", path));
  }

  LoopConfig cfg{path,
                 ctx,
                 handler,
                 broker,
                 reqTimeout > base::Clock::duration::zero() ? reqTimeout : requestTimeout,
                 hbInterval > base::Clock::duration::zero() ? hbInterval : heartbeatInterval,
                 maxConns > 0 ? maxConns : defaultMaxConns,
                 workers > 0 ? workers : defaultWorkers,
                 loops > 0 ? loops : defaultLoops(),
                 requestBudget > 0 ? requestBudget : defaultRequestBudget};
  if (l->WakeFd() < 0) return setupFailed(base::ErrnoError("local: eventfd", ENOMEM));
  auto st = serveConnections(l->Fd(), l->WakeFd(), cfg);
  ctx->RemoveOnDone(closer);
  bool closed = l->Closed();
  (void)Close();
  l->Close();
  if (ctx->Done()) return base::Ok();
  if (!st) return st;
  if (closed) return base::Failf("local: accept: accept unix {}: use of closed network connection", path);
  return base::Ok();
}

}  // namespace drovantis::api
