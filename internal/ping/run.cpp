/*
 * Sends ICMP echoes one at a time over a raw socket and measures the round trips. RunWithID
 * resolves the address, opens the socket, then for each sequence number sends a request and lets
 * awaitReply filter what arrives until a reply, an error or the deadline. The round trips are
 * collected in microseconds and fillFigures turns them into the result. Errors before the first
 * echo fail the run, while later ones only count as loss.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/ping/ping.h"

namespace drovantis::ping {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Owns a descriptor and closes it at the end of the scope; -1 means it owns nothing. It must not
// be copied, or the same descriptor would be closed twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// resolve4 gives the first IPv4 address of addr (a literal or a name).
base::Result<in_addr> resolve4(const std::string& addr) {
  in_addr a{};
  // A dotted literal is taken as it is, without a name lookup.
  if (::inet_pton(AF_INET, addr.c_str(), &a) == 1) return a;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_RAW;
  hints.ai_protocol = IPPROTO_ICMP;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(addr.c_str(), nullptr, &hints, &list); rc != 0) {
    // For EAI_SYSTEM the real cause is in errno; the other codes have their own texts.
    return base::Failf("lookup {}: {}", addr, rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
  }
  // The AF_INET hint makes this cast valid. The address is copied out before the list is freed.
  a = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
  ::freeaddrinfo(list);
  return a;
}

// openSocket makes the raw socket, connected to dst so that the system
// hands it only what dst sends; bound to iface when asked.
base::Result<int> openSocket(const std::string& iface, const in_addr& dst, bool bind) {
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return base::Fail(base::ErrnoError("socket", errno));
  // Closes the socket on the error returns below.
  Fd guard{fd};
  if (bind && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface.c_str(), socklen_t(iface.size())) != 0) {
    return base::Fail(base::ErrnoError("bind to device " + iface, errno));
  }
  // Keeps a send from blocking for more than 2 seconds when the send buffer is full.
  timeval sendLimit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = dst;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return base::Fail(base::ErrnoError("connect", errno));
  }
  // Success passes the descriptor to the caller, so the guard must let go of it.
  guard.fd = -1;
  return fd;
}

// awaitReply waits until the deadline for the answer to echo (id, seq);
// it gives the round trip in microseconds, or nullopt when none came.
std::optional<int64_t> awaitReply(int fd, const in_addr& dst, uint16_t id, uint16_t seq, SteadyClock::time_point sent,
                                  SteadyClock::time_point deadline) {
  // Large enough for the expected reply: an IPv4 header of at most 60 bytes, 8 of ICMP header and
  // 48 of payload make 116. The rest of a longer datagram is cut off.
  std::array<uint8_t, 256> buf{};
  for (;;) {
    // Rounded up, since poll takes whole milliseconds: 0.4 ms left waits 1 ms instead of ending
    // early. It is worked out anew on each pass, so interruptions and foreign messages do not
    // extend the wait.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    // Not blocking here matters because poll can report data that is gone by the time of the read;
    // EAGAIN then leads back to the timed poll and not into a wait without a deadline.
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;  // an error the path reported ends this echo's wait
    }
    // Messages from other hosts may have been queued between the opening of the socket and its
    // connect.
    if (from.sin_addr.s_addr != dst.s_addr) continue;
    auto msg = ParseReply(std::span<const uint8_t>(buf.data(), size_t(n)));
    if (!msg) continue;
    switch (Classify(*msg, id, seq)) {
      case Verdict::kReply:
        return std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - sent).count();
      case Verdict::kUnreachable:
        return std::nullopt;
      // A late reply to an earlier sequence number ends up here and the wait goes on under the
      // same deadline.
      case Verdict::kIgnore:
        break;
    }
  }
}

void fillFigures(Result& r, const std::vector<int64_t>& rttUs) {
  r.Received = static_cast<int>(rttUs.size());
  r.LossPct = LossPct(r.Sent, r.Received);
  // Without replies Min, Avg and Max keep their 0, and the division by the count below is avoided.
  if (rttUs.empty()) return;
  auto [lo, hi] = std::minmax_element(rttUs.begin(), rttUs.end());
  double sum = 0;
  for (auto us : rttUs) sum += double(us) / 1000.0;
  r.Min = double(*lo) / 1000.0;
  r.Max = double(*hi) / 1000.0;
  r.Avg = sum / double(rttUs.size());
}

uint16_t randomID() {
  std::array<uint8_t, 2> b{};
  if (::getrandom(b.data(), b.size(), 0) != 2) {
    // When the system gives no random bytes, the clock and the process id are mixed instead; the
    // result is less random but still varies between runs.
    auto t = SteadyClock::now().time_since_epoch().count();
    return static_cast<uint16_t>(t ^ (t >> 16) ^ ::getpid());
  }
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

}  // namespace

namespace ping_detail {

base::Result<Result> RunWithID(const std::string& iface, const std::string& addr, int count, int wait, uint16_t id,
                               bool bind) {
  auto dst = resolve4(addr);
  if (!dst) return base::Fail(base::Wrapf(dst.error(), "ping {}: raw icmp: ", addr));
  auto fd = openSocket(iface, *dst, bind);
  if (!fd) return base::Fail(base::Wrapf(fd.error(), "ping {}: raw icmp: ", addr));
  Fd sock{*fd};

  if (count < 1) count = 4;
  if (wait < 1) wait = 1;
  Result r;
  r.Target = addr;
  r.Addr = addr;
  r.Iface = iface;
  // The planned number is entered at once, so echoes whose send fails count as lost: 4 echoes with
  // one failed send and three replies give 25 percent.
  r.Sent = count;

  static const std::array<uint8_t, kPayloadSize> kZeros{};
  std::vector<int64_t> rttUs;
  for (int seq = 1; seq <= count; ++seq) {
    // The sequence field has 16 bits, so echo 65536 goes out as 0; awaitReply gets the same cast
    // value and still matches.
    auto req = IcmpEcho(id, static_cast<uint16_t>(seq), kZeros);
    // A failed send moves on to the next echo at once, as there is no reply to wait for.
    if (::send(sock.fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) continue;
    // The round trip and the deadline both count from the moment send has returned. The next echo
    // follows as soon as this one is settled, without a pause.
    auto sent = SteadyClock::now();
    if (auto us = awaitReply(sock.fd, *dst, id, static_cast<uint16_t>(seq), sent, sent + std::chrono::seconds(wait))) {
      rttUs.push_back(*us);
    }
  }
  fillFigures(r, rttUs);
  return r;
}

}  // namespace ping_detail

base::Result<Result> Run(const std::string& iface, const std::string& addr, int count, int wait) {
  return ping_detail::RunWithID(iface, addr, count, wait, randomID(), false);
}

base::Result<Result> RunBound(const std::string& iface, const std::string& addr, int count, int wait) {
  // With an empty iface there is nothing to bind to, and the run is the same as Run.
  return ping_detail::RunWithID(iface, addr, count, wait, randomID(), !iface.empty());
}

}  // namespace drovantis::ping
