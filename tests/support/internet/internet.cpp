/*
 * Builds a small network with an echo server in its own namespace, and the client that talks to
 * it. The Internet constructor opens the listener inside the namespace and gives it to a thread
 * running serve, which echoes complete lines and records each line's source address in sources_
 * under mu_. AddUplink connects further namespaces by veth pairs, and TcpLine dials from one of
 * them. A test then sends a line with TcpLine::Echo and asks SourceOf which address it came from.
 */
#include "tests/support/internet/internet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace drovantis::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Turns a failed Status into an exception, so set-up steps can run in sequence without passing
// errors up.
void Must(const base::Status& s, const std::string& what) {
  if (!s) throw std::runtime_error(what + ": " + s.error().Message());
}

sockaddr_in Addr(const std::string& host, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) throw std::runtime_error("bad IPv4 address " + host);
  return sa;
}

// Never negative, because poll takes a negative timeout as "wait forever"; a deadline that has
// passed gives 0, a single check without waiting.
int MsLeft(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms > 0 ? static_cast<int>(ms) : 0;
}

struct Client {
  std::string source;
  std::string buf;
};

}  // namespace

Internet::Internet() : ns_(std::make_unique<NetNs>("inet")) {
  Must(Ip({"-n", ns_->Name(), "addr", "add", server_ + "/32", "dev", "lo"}), "server address");
  int fd = -1;
  // A socket belongs to the namespace it was made in, so the listener and
  // every connection it accepts stay in the internet whatever thread
  // serves them.
  Must(RunInNs(*ns_,
               [&] {
                 fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                 int one = 1;
                 setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                 sockaddr_in sa = Addr(server_, port_);
                 if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0) {
                   close(fd);
                   fd = -1;
                 }
               }),
       "enter the internet namespace");
  if (fd < 0) throw std::runtime_error("internet server: " + std::string(std::strerror(errno)));
  // The event wakes serve out of a poll that has no timeout; it must exist before the thread
  // starts, since serve polls it from its first turn.
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this, fd] { serve(fd); });
}

Internet::~Internet() {
  // Stop order matters: the event ends serve, the join waits until it has closed its sockets, and
  // only then is the event descriptor closed. The uplinks are dropped while the namespace they
  // were built on still exists.
  uint64_t one = 1;
  (void)!write(stopFd_, &one, sizeof one);
  thread_.join();
  close(stopFd_);
  uplinks_.clear();
}

std::string Internet::AddUplink(const NetNs& ns) {
  const std::string net = "172.30." + std::to_string(uplinks_.size() + 1) + ".";
  uplinks_.push_back(std::make_unique<VethPair>(*ns_, net + "1/24", ns, net + "2/24"));
  Must(Ip({"-n", ns.Name(), "route", "replace", "default", "via", net + "1"}), "uplink default route");
  return net + "2";
}

std::string Internet::ServerHostPort() const { return server_ + ":" + std::to_string(port_); }

std::string Internet::SourceOf(const std::string& line) const {
  std::lock_guard lk(mu_);
  auto it = sources_.find(line);
  return it == sources_.end() ? "" : it->second;
}

// serve runs the echo until the stop event: lines are echoed as they
// complete, and a connection ends when its peer closes or fails.
void Internet::serve(int listenFd) {
  std::map<int, Client> clients;
  for (;;) {
    // Rebuilt each turn: entry 0 is the stop event, entry 1 the listener and the clients start at
    // 2. A client accepted below is therefore first read in the next turn.
    std::vector<pollfd> fds{{stopFd_, POLLIN, 0}, {listenFd, POLLIN, 0}};
    for (const auto& [fd, _] : clients) fds.push_back({fd, POLLIN, 0});
    // An interrupted poll leaves every revents at 0, so the turn passes without doing anything.
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int c = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        clients[c] = Client{text, ""};
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      Client& cl = clients[fds[i].fd];
      char chunk[512];
      ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        close(fds[i].fd);
        clients.erase(fds[i].fd);
        continue;
      }
      cl.buf.append(chunk, static_cast<size_t>(n));
      // A read may hold several lines or part of one: after "a\nb" the line "a" is echoed and "b"
      // waits in buf for its newline.
      for (size_t nl; (nl = cl.buf.find('\n')) != std::string::npos;) {
        std::string line = cl.buf.substr(0, nl);
        cl.buf.erase(0, nl + 1);
        {
          // Recorded before the echo is sent, so once TcpLine::Echo has succeeded SourceOf already
          // knows the line. A line sent again takes the newer source.
          std::lock_guard lk(mu_);
          sources_[line] = cl.source;
        }
        line.push_back('\n');
        (void)!send(fds[i].fd, line.data(), line.size(), MSG_NOSIGNAL);
      }
    }
  }
  for (const auto& [fd, _] : clients) close(fd);
  close(listenFd);
}

bool TcpLine::Dial(const NetNs& ns, const std::string& host, uint16_t port, std::chrono::milliseconds limit) {
  Close();
  const auto deadline = Clock::now() + limit;
  int fd = -1;
  // Only the socket call needs to run inside ns; the socket keeps that namespace, so connect can
  // follow from the calling thread.
  auto st = RunInNs(ns, [&] { fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); });
  if (!st || fd < 0) return false;
  sockaddr_in sa = Addr(host, port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
    close(fd);
    return false;
  }
  pollfd p{fd, POLLOUT, 0};
  // Stays set when poll times out or fails, so a connect that never finished counts as an error;
  // otherwise SO_ERROR replaces it, with 0 for success.
  int err = ETIMEDOUT;
  if (poll(&p, 1, MsLeft(deadline)) == 1) {
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  }
  if (err != 0) {
    close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool TcpLine::Echo(const std::string& line, std::chrono::milliseconds limit) {
  if (fd_ < 0) return false;
  const auto deadline = Clock::now() + limit;
  const std::string out = line + "\n";
  if (send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return false;
  // Reads until the sent line, newline included, is in buf_. The deadline covers the whole wait,
  // not each read, and a closed connection ends it early.
  while (buf_.find(out) == std::string::npos) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, MsLeft(deadline)) != 1) return false;
    char chunk[512];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n <= 0 && !(n < 0 && errno == EAGAIN)) return false;
    if (n > 0) buf_.append(chunk, static_cast<size_t>(n));
  }
  // Also discards whatever came before the match, such as a late reply to an Echo that had timed
  // out.
  buf_.erase(0, buf_.find(out) + out.size());
  return true;
}

// Can be called repeatedly. Clearing buf_ keeps bytes of the old connection from answering an Echo
// on the next one, since Dial starts here.
void TcpLine::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  buf_.clear();
}

}  // namespace drovantis::testsupport
