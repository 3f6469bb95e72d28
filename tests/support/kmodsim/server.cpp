/*
 * Carries request datagrams between Unix seqpacket clients and a Model. Listen prepares the socket
 * and a wake pipe, then starts one thread that polls the pipe, the listener and the connections,
 * and sends back each datagram that Handle returns. Close writes to the pipe, joins the thread and
 * only then closes the descriptors the thread was using. The model is held by reference and must
 * outlive the server.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tests/support/kmodsim/kmodsim.h"

namespace drovantis::kmodsim {

base::Result<std::unique_ptr<Server>> Server::Listen(const std::string& path, Model& model) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path) return base::Failf("kmodsim: bad socket path {}", path);
  std::memcpy(sa.sun_path, path.data(), path.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  // An abstract name starts with a zero byte and is measured by length alone, so no terminator is
  // counted. A path counts its terminator, and a socket file left there would make bind fail.
  if (path[0] == '@') {
    sa.sun_path[0] = 0;
  } else {
    len += 1;
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("kmodsim: socket", errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, 64) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError("kmodsim: listen " + path, e));
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError("kmodsim: pipe", e));
  }
  std::unique_ptr<Server> s(new Server(fd, p[0], path, model));
  // Set before the thread starts; Close needs it to wake the poll.
  s->wakeW_ = p[1];
  s->thread_ = std::thread([raw = s.get()] { raw->loop(); });
  return s;
}

Server::Server(int fd, int wake, std::string path, Model& model)
    : fd_(fd), wakeR_(wake), wakeW_(-1), path_(std::move(path)), model_(model) {}

Server::~Server() { Close(); }

void Server::Close() {
  // Makes a second call harmless, such as the destructor's after an explicit Close.
  if (!thread_.joinable()) return;
  char b = 1;
  (void)::write(wakeW_, &b, 1);
  thread_.join();
  ::close(fd_);
  ::close(wakeR_);
  ::close(wakeW_);
  if (!path_.empty() && path_[0] != '@') ::unlink(path_.c_str());
}

void Server::loop() {
  std::vector<int> conns;
  // Larger than any datagram the socket's send buffer lets through, so a
  // big configuration is never cut short.
  std::vector<uint8_t> buf(1 << 20);
  while (true) {
    std::vector<pollfd> fds{{wakeR_, POLLIN, 0}, {fd_, POLLIN, 0}};
    for (int c : conns) fds.push_back({c, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) conns.push_back(c);
    }
    std::vector<int> gone;
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      // One recv takes one whole datagram, so no reassembly is needed.
      ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        gone.push_back(fds[i].fd);
        continue;
      }
      for (const auto& d : model_.Handle(std::span(buf).first(size_t(n)))) {
        (void)::send(fds[i].fd, d.data(), d.size(), MSG_NOSIGNAL);
      }
    }
    for (int c : gone) {
      ::close(c);
      std::erase(conns, c);
    }
  }
  for (int c : conns) ::close(c);
}

}  // namespace drovantis::kmodsim
