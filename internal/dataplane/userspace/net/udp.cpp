/*
 * Opens UDP sockets, sends datagrams singly, segmented or in batches, and turns endpoint texts
 * into socket addresses. The socket's family decides the form of every address: on an IPv6 socket
 * an IPv4 destination is written as a mapped address, so one descriptor reaches both. Name lookups
 * go through a mutex-guarded cache whose lock is released while the resolver runs. Waiting tasks
 * poll their socket together with an eventfd, so another thread can end the wait.
 */
#include "internal/dataplane/userspace/net/udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace drovantis::dataplane {

namespace {

// 4 << 20 is 4194304 bytes, asked for in each direction.
constexpr int kSockBufBytes = 4 << 20;

void setBuffers(int fd) {
  int size = kSockBufBytes;
  // The FORCE variants pass the system limits when the process may; the
  // plain ones are the fallback for an unprivileged run.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
}

// Gives the bound descriptor, or -1 with the cause in *err. The cause is copied before close,
// which may overwrite errno.
int openBound(int family, uint16_t port, int* err) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    // With V6ONLY off, the IPv6 socket also carries IPv4 traffic, with peers shown as
    // ::ffff:a.b.c.d; fromV4 builds destinations in that same form.
    int off = 0;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

base::Result<std::shared_ptr<UdpSocket>> UdpSocket::Listen(uint16_t port) {
  int err = 0;
  int family = AF_INET6;
  int fd = openBound(AF_INET6, port, &err);
  // Only a host without usable IPv6 falls back to IPv4. Other errors, such as a port already in
  // use, are reported as they are.
  if (fd < 0 && (err == EAFNOSUPPORT || err == EADDRNOTAVAIL)) {
    family = AF_INET;
    fd = openBound(AF_INET, port, &err);
  }
  if (fd < 0) return base::Failf("listen udp :{}: {}", port, std::strerror(err));
  setBuffers(fd);
  // A send that stays blocked for two seconds fails with EAGAIN, which SendTo reports as a
  // timeout.
  timeval tv{2, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // With GRO on, one receive may return several datagrams joined together, so a reader needs room
  // for them and the segment size from the control data. If the option is refused, datagrams
  // arrive one by one.
  int on = 1;
  (void)::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on);
  return std::shared_ptr<UdpSocket>(new UdpSocket(fd, family));
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// Asks the kernel, so a socket opened with port 0 gives the port it was assigned; 0 means the
// query failed.
uint16_t UdpSocket::LocalPort() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

std::string UdpSocket::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatSockaddr(ss);
}

base::Status UdpSocket::SendTo(const Endpoint& ep, std::span<const uint8_t> b) const {
  ssize_t n = ::sendto(fd_, b.data(), b.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&ep.addr), ep.len);
  if (n < 0) {
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      return base::Fail(base::Error(fmt::format("write udp: i/o timeout"), base::ErrorKind::kTimeout));
    }
    return base::Failf("write udp: {}", std::strerror(err));
  }
  return base::Ok();
}

// The segment size travels as a control message and the kernel does the cutting: parts totalling
// 3000 bytes with seg 1400 leave as datagrams of 1400, 1400 and 200 bytes.
bool UdpSocket::SendSegmented(const Endpoint& ep, std::span<const iovec> parts, uint16_t seg) const {
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr m{};
  m.msg_name = const_cast<sockaddr_storage*>(&ep.addr);
  m.msg_namelen = ep.len;
  m.msg_iov = const_cast<iovec*>(parts.data());
  m.msg_iovlen = parts.size();
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = IPPROTO_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
  if (::sendmsg(fd_, &m, MSG_NOSIGNAL) >= 0) return true;
  // These errors are taken as segmentation being unavailable and turn Segments() off for the rest
  // of the socket's life. Others, such as a timeout, fail this call only.
  if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) segments_.store(false);
  return false;
}

// eps needs an entry for each datagram. The result counts what the kernel accepted, so it can be
// below n even when later datagrams went out; an empty batch gives 0.
size_t UdpSocket::SendBatch(std::span<const Endpoint* const> eps,
                            std::span<const std::span<const uint8_t>> datagrams) const {
  size_t n = datagrams.size();
  if (n == 1) return SendTo(*eps[0], datagrams[0]) ? 1 : 0;
  // The message arrays live on the stack, a batch's worth at a time: the
  // socket is shared by the sending threads, and the send path allocates
  // nothing.
  constexpr size_t kChunk = 64;
  mmsghdr hdrs[kChunk];
  iovec iov[kChunk];
  size_t ok = 0;
  for (size_t base = 0; base < n; base += kChunk) {
    size_t m = std::min(kChunk, n - base);
    for (size_t i = 0; i < m; ++i) {
      const auto& d = datagrams[base + i];
      iov[i] = {const_cast<uint8_t*>(d.data()), d.size()};
      hdrs[i].msg_hdr = {};
      hdrs[i].msg_hdr.msg_iov = &iov[i];
      hdrs[i].msg_hdr.msg_iovlen = 1;
      hdrs[i].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&eps[base + i]->addr);
      hdrs[i].msg_hdr.msg_namelen = eps[base + i]->len;
    }
    size_t sent = 0;
    // sendmmsg reports an error only when its first message fails. With five messages and the
    // third refused, the calls return 2, -1 and 2: sent goes 2, 3, 5 and ok ends at 4. Stepping
    // over the failed one also keeps the loop from repeating forever.
    while (sent < m) {
      int r = ::sendmmsg(fd_, hdrs + sent, static_cast<unsigned>(m - sent), MSG_NOSIGNAL);
      // A refused datagram stops the call; the rest still go.
      sent += r > 0 ? size_t(r) : 1;
      ok += r > 0 ? size_t(r) : 0;
    }
  }
  return ok;
}

std::string FormatSockaddr(const sockaddr_storage& sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&sa);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  if (sa.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&sa);
    // The last four bytes of a mapped address are the IPv4 address, so a peer reads the same
    // whichever family the socket has.
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
      return fmt::format("{}:{}", buf, ntohs(a->sin6_port));
    }
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
  }
  return "";
}

namespace {

// Splits at the last colon, so "[::1]:8080" gives host "::1" and port 8080. The outputs are
// written only on success.
bool splitEndpoint(std::string_view ep, std::string* host, uint16_t* port) {
  size_t colon = ep.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= ep.size()) return false;
  std::string_view h = ep.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned long p = 0;
  for (char c : ep.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
    p = p * 10 + static_cast<unsigned long>(c - '0');
    // Checked at every digit, so a long run of digits is refused before p can overflow.
    if (p > 65535) return false;
  }
  *host = std::string(h);
  *port = static_cast<uint16_t>(p);
  return true;
}

Endpoint fromV4(const in_addr& a4, uint16_t port, int family) {
  Endpoint ep;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ep.addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr.s6_addr[10] = 0xff;
    a->sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&a->sin6_addr.s6_addr[12], &a4, 4);
    ep.len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ep.addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr = a4;
    ep.len = sizeof(sockaddr_in);
  }
  return ep;
}

// A mapped address is unwrapped first, so it works on either family; any other IPv6 address gives
// nullopt on an IPv4 socket.
std::optional<Endpoint> fromV6(const in6_addr& a6, uint16_t port, int family) {
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    in_addr a4;
    std::memcpy(&a4, &a6.s6_addr[12], 4);
    return fromV4(a4, port, family);
  }
  if (family != AF_INET6) return std::nullopt;
  Endpoint ep;
  auto* a = reinterpret_cast<sockaddr_in6*>(&ep.addr);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(port);
  a->sin6_addr = a6;
  ep.len = sizeof(sockaddr_in6);
  return ep;
}

}  // namespace

std::optional<Endpoint> ParseNumericEndpoint(std::string_view text, int family) {
  std::string host;
  uint16_t port = 0;
  if (!splitEndpoint(text, &host, &port)) return std::nullopt;
  in_addr a4;
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return fromV4(a4, port, family);
  in6_addr a6;
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) return fromV6(a6, port, family);
  return std::nullopt;
}

// Runs without the lock, since getaddrinfo may block for long. Numeric texts return early with
// named left false, which exempts them from Refresh and Renew.
base::Result<ResolveCache::Entry> ResolveCache::lookup(const std::string& text) const {
  Entry e;
  e.at = std::chrono::steady_clock::now();
  if (auto ep = ParseNumericEndpoint(text, family_)) {
    e.ep = *ep;
    return e;
  }
  std::string host;
  uint16_t port = 0;
  if (!splitEndpoint(text, &host, &port)) return base::Failf("address {}: missing port in address", text);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  // An IPv4 socket asks for IPv4 addresses only; an IPv6 one takes both, and the first usable
  // result in the resolver's order wins.
  hints.ai_family = family_ == AF_INET6 ? AF_UNSPEC : AF_INET;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Failf("lookup {}: {}", host, ::gai_strerror(rc));
  std::optional<Endpoint> ep;
  for (addrinfo* ai = res; ai && !ep; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET)
      ep = fromV4(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, port, family_);
    else if (ai->ai_family == AF_INET6)
      ep = fromV6(reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, port, family_);
  }
  ::freeaddrinfo(res);
  if (!ep) return base::Failf("lookup {}: no suitable address", host);
  e.ep = *ep;
  e.named = true;
  return e;
}

void ResolveCache::store(const std::string& text, const Entry& e) {
  std::lock_guard lk(mu_);
  // A new text arriving at a full cache empties it entirely, which bounds memory without tracking
  // use; dropped texts are looked up again when next resolved. Replacing an existing entry never
  // clears.
  if (cache_.size() >= kMaxEntries && cache_.count(text) == 0) cache_.clear();
  cache_[text] = e;
}

base::Result<Endpoint> ResolveCache::Resolve(const std::string& text) {
  {
    std::lock_guard lk(mu_);
    auto it = cache_.find(text);
    if (it != cache_.end()) return it->second.ep;
  }
  // Two threads missing on the same text may both look it up, and the later store wins. Failures
  // are not cached, so the next call tries again.
  auto e = lookup(text);
  if (!e) return base::Fail(e.error());
  store(text, *e);
  return e->ep;
}

void ResolveCache::Refresh() {
  // Due texts are copied out under the lock, because Renew takes the same mutex and its store
  // would change the map during the iteration.
  std::vector<std::string> due;
  {
    std::lock_guard lk(mu_);
    auto now = std::chrono::steady_clock::now();
    for (const auto& [text, e] : cache_) {
      if (e.named && now - e.at >= ttl_) due.push_back(text);
    }
  }
  for (const auto& text : due) Renew(text);
}

void ResolveCache::Renew(const std::string& text) {
  {
    std::lock_guard lk(mu_);
    auto it = cache_.find(text);
    if (it == cache_.end() || !it->second.named) return;
  }
  // A failed lookup keeps the last address: a resolver that is down for a
  // moment must not cut a working tunnel.
  if (auto e = lookup(text)) store(text, *e);
}

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
WakeFd::~WakeFd() {
  if (fd_ >= 0) ::close(fd_);
}
// The write raises the eventfd's counter. WaitReadable does not read it back, so a wake sent
// before the wait starts is not lost, and later waits also end at once while the counter stays
// above zero.
void WakeFd::Wake() const {
  uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

bool WaitReadable(int fd, const WakeFd& wake, int timeoutMs) {
  pollfd pfd[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
  int rc = ::poll(pfd, 2, timeoutMs);
  // A poll interrupted by a signal also lands here, so false does not prove that the timeout ran
  // out.
  if (rc <= 0) return false;
  // The wake-up wins even when fd has data too. An error on fd counts as readable, leaving the
  // caller's next receive to report it.
  if (pfd[1].revents != 0) return false;
  return pfd[0].revents != 0;
}

}  // namespace drovantis::dataplane
