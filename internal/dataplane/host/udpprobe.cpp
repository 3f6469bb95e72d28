/*
 * Probes a UDP endpoint and turns silence, a reply or a socket error into a ProbeResult. ProbeUDP
 * joins host and port into one text, which DialUDP splits again to resolve and connect and which
 * also appears in the error messages. After the send it loops over poll and recv until a fixed
 * deadline. The text of a recv error goes to isUnreachable, whose word search ignores case through
 * LowerASCII, and only a match there turns a read into a failure.
 */
#include "internal/dataplane/host/udpprobe.h"

#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace drovantis::dataplane {
namespace udpprobe_detail {
namespace {

// LowerASCII lowers A-Z only; bytes that are not valid UTF-8 become U+FFFD
// so that both sides of the comparison are read the same way.
std::string LowerASCII(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    bool valid = len > 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (valid && len == 3) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      // E0 followed by a byte below A0 is an overlong form, and ED followed by A0 or above is a
      // UTF-16 surrogate; neither is valid UTF-8.
      valid = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (valid && len == 4) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      valid = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (valid) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Only one byte is consumed per replacement, so a cut-off sequence E2 82 at the end of the
      // text gives two U+FFFD.
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string hostPort(std::string_view host, int port) {
  // A host that already starts with a bracket is left as it is, so it does not get a second pair.
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool containsFold(std::string_view text, std::string_view word) {
  return LowerASCII(text).find(LowerASCII(word)) != std::string::npos;
}

bool isUnreachable(std::string_view err) {
  // The match is by substring and without case, since strerror capitalises: "Connection refused"
  // and "No route to host" both match.
  static constexpr std::array<std::string_view, 7> kWords = {
      "connection refused", "refused", "unreachable", "network is unreachable", "host unreachable", "no route", "ICMP",
  };
  for (auto w : kWords) {
    if (containsFold(err, w)) return true;
  }
  return false;
}

}  // namespace udpprobe_detail

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string Errno(int err) { return std::strerror(err); }

// SplitHostPort undoes hostPort for the resolver: brackets are dropped.
void SplitHostPort(const std::string& addr, std::string& host, std::string& port) {
  // The last colon is the separator, since an IPv6 host has colons of its own: "[fd00::1]:51820"
  // splits into "[fd00::1]" and "51820".
  auto colon = addr.rfind(':');
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
}

// DialUDP connects a datagram socket to the first address of addr that
// accepts a connect, as a dialler does; the text is the error otherwise.
int DialUDP(const std::string& addr, std::string& err) {
  std::string host, port;
  SplitHostPort(addr, host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    // For EAI_SYSTEM the real cause is in errno; the other codes have their own text.
    err = fmt::format("dial udp {}: lookup {}: {}", addr, host, rc == EAI_SYSTEM ? Errno(errno) : gai_strerror(rc));
    return -1;
  }
  int last = 0;
  for (auto* ai = list; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = errno;
      continue;
    }
    // Connecting a datagram socket sends nothing, but it fixes the peer, and the kernel then
    // reports ICMP errors for that peer on this socket.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ::freeaddrinfo(list);
      return fd;
    }
    // Saved before close, which may overwrite errno.
    last = errno;
    ::close(fd);
  }
  ::freeaddrinfo(list);
  err = fmt::format("dial udp {}: connect: {}", addr, Errno(last));
  return -1;
}

}  // namespace

ProbeResult ProbeUDP(const std::string& host, int port, base::Duration timeout) {
  std::string addr = udpprobe_detail::hostPort(host, port);
  std::string err;
  Fd sock{DialUDP(addr, err)};
  if (sock.fd < 0) return {false, err};

  std::array<unsigned char, 16> payload{};
  if (::getrandom(payload.data(), payload.size(), 0) != static_cast<ssize_t>(payload.size())) {
    return {false, fmt::format("write: getrandom: {}", Errno(errno))};
  }
  ssize_t n = ::send(sock.fd, payload.data(), payload.size(), MSG_NOSIGNAL);
  if (n < 0) return {false, fmt::format("write: write udp {}: {}", addr, Errno(errno))};
  if (n != static_cast<ssize_t>(payload.size())) return {false, "write: short write"};

  // The deadline is set once, so interrupted or empty rounds of the loop do not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<unsigned char, 64> buf{};
  for (;;) {
    // Rounded up, so a remainder of 0.4 ms still waits 1 ms instead of ending early; past the
    // deadline poll gets 0 and only looks once.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{sock.fd, POLLIN, 0};
    int ready = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready < 0 && errno == EINTR) continue;
    // A timeout counts as reachable, and so does a poll failure other than an interruption.
    if (ready <= 0) return {true, ""};
    // MSG_DONTWAIT keeps recv from blocking past the deadline when poll reported data that is no
    // longer there; EAGAIN then leads back to poll. An empty datagram gives 0 and is an answer
    // too.
    ssize_t got = ::recv(sock.fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (got >= 0) return {true, ""};
    if (errno == EINTR || errno == EAGAIN) continue;
    // Only the system's reason is read: the address part could hold any word.
    std::string reason = Errno(errno);
    if (udpprobe_detail::isUnreachable(reason)) return {false, fmt::format("read udp {}: recvfrom: {}", addr, reason)};
    return {true, ""};
  }
}

}  // namespace drovantis::dataplane
