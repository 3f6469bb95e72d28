#include "internal/metricsx/guarded_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace drovantis::metricsx {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kIoTimeoutMs = 5000;

// What the handler of the running request may ask about its connection.
struct Watch {
  int fd = -1;
  const std::atomic<bool>* stopping = nullptr;
};
thread_local Watch t_watch;
// Set while a task runs on the accepting thread because no place (or no
// thread) was free for it: its connection is closed unserved.
thread_local bool t_refuse = false;

bool waitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

void addressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0) return;
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
    port = ntohs(a->sin6_port);
  }
  ip = buf;
}

// HeadStream gives the server the request head already read, then the
// socket.
class HeadStream final : public httplib::Stream {
 public:
  HeadStream(int fd, std::string head) : fd_(fd), head_(std::move(head)) {}

  bool is_readable() const override { return taken_ < head_.size() || waitFor(fd_, POLLIN, kIoTimeoutMs); }
  bool is_writable() const override { return waitFor(fd_, POLLOUT, kIoTimeoutMs); }
  ssize_t read(char* ptr, size_t size) override {
    if (taken_ < head_.size()) {
      size_t n = std::min(size, head_.size() - taken_);
      std::memcpy(ptr, head_.data() + taken_, n);
      taken_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!waitFor(fd_, POLLIN, kIoTimeoutMs)) return -1;
    ssize_t n;
    do {
      n = ::recv(fd_, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!waitFor(fd_, POLLOUT, kIoTimeoutMs)) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  int fd_;
  std::string head_;
  size_t taken_ = 0;
};

enum class HeadResult { kWhole, kTooLarge, kCut };

// readHead reads up to the blank line that ends the head, within the
// limits; bytes after it (a body) come along in head.
HeadResult readHead(int fd, const HeadLimits& lim, std::string& head) {
  const auto until = Clock::now() + lim.headTimeout;
  size_t lines = 0, scanned = 0;
  char buf[4096];
  for (;;) {
    for (size_t nl; (nl = head.find('\n', scanned)) != std::string::npos; scanned = nl + 1) {
      std::string_view line(head.data() + scanned, nl - scanned);
      if (line == "" || line == "\r") return HeadResult::kWhole;
      if (++lines > lim.maxHeaders + 1) return HeadResult::kTooLarge;  // the request line is not a header
    }
    if (head.size() >= lim.maxHeadBytes) return HeadResult::kTooLarge;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0 || !waitFor(fd, POLLIN, static_cast<int>(left))) return HeadResult::kCut;
    ssize_t n = ::recv(fd, buf, std::min(sizeof(buf), lim.maxHeadBytes - head.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return HeadResult::kCut;
    head.append(buf, static_cast<size_t>(n));
  }
}

void closeSocket(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace

// Tasks starts a thread per connection up to the cap and waits for them
// all at shut-down, as the server expects of its queue.
// The count lives apart from the queue, which the server deletes right
// after shutdown while the last thread may still be leaving.
class GuardedServer::Tasks final : public httplib::TaskQueue {
 public:
  explicit Tasks(size_t cap) : st_(std::make_shared<State>()) { st_->cap = cap; }

  void enqueue(std::function<void()> fn) override {
    if (start(fn)) return;
    t_refuse = true;
    fn();
    t_refuse = false;
  }

  void shutdown() override {
    std::unique_lock lk(st_->mu);
    st_->cv.wait(lk, [&] { return st_->running == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t cap = 0;
    size_t running = 0;
  };

  bool start(std::function<void()>& fn) {
    std::lock_guard lk(st_->mu);
    if (st_->running >= st_->cap) return false;
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    try {
      std::thread([st = st_, task] {
        (*task)();
        std::lock_guard lk(st->mu);
        st->running--;
        st->cv.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      fn = std::move(*task);
      return false;
    }
    st_->running++;
    return true;
  }

  std::shared_ptr<State> st_;
};

GuardedServer::GuardedServer(HeadLimits limits) : limits_(limits) {
  new_task_queue = [this] { return new Tasks(limits_.maxConns); };
}

GuardedServer::~GuardedServer() = default;

bool GuardedServer::process_and_close_socket(socket_t sock) {
  if (t_refuse) {
    closeSocket(sock);
    return false;
  }
  std::string head;
  switch (readHead(sock, limits_, head)) {
    case HeadResult::kWhole:
      break;
    case HeadResult::kTooLarge: {
      static constexpr std::string_view kTooLarge =
          "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::send(sock, kTooLarge.data(), kTooLarge.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      closeSocket(sock);
      return false;
    }
    case HeadResult::kCut:
      closeSocket(sock);
      return false;
  }
  HeadStream strm(sock, std::move(head));
  t_watch = Watch{sock, &stopping_};
  bool closed = false;
  bool ok = process_request(strm, true, closed, [&](httplib::Request& req) {
    strm.get_remote_ip_and_port(req.remote_addr, req.remote_port);
    strm.get_local_ip_and_port(req.local_addr, req.local_port);
  });
  t_watch = Watch{};
  closeSocket(sock);
  return ok;
}

bool ClientGone() {
  const Watch& w = t_watch;
  if (w.fd < 0) return false;
  if (w.stopping != nullptr && w.stopping->load()) return true;
  pollfd p{w.fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace drovantis::metricsx
