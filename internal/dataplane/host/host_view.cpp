/*
 * Takes a snapshot of the host's links, IPv4 addresses and IPv4 routes over rtnetlink and answers
 * questions about it. ReadHostView uses an installed reader if there is one, else readKernel,
 * which sends three dump requests over one socket. Each reply buffer goes to the matching parser,
 * which walks messages with eachMessage and attributes with Attrs and appends to the HostView. The
 * lookups then work on that copy alone and ask the kernel nothing.
 */
#include "internal/dataplane/host/host_view.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>

namespace drovantis::dataplane {

namespace {

using Clock = std::chrono::steady_clock;

// A host with thousands of routes dumps in a few hundred kilobytes; more
// than this is not a host the agent can reason about, and it falls back
// to the tools.
constexpr size_t kMaxDumpBytes = size_t{16} << 20;
constexpr auto kDumpLimit = std::chrono::seconds(1);

// Attrs walks the attributes of one message's payload after its fixed
// header; each call to Next gives one whose length is within bounds.
class Attrs {
 public:
  explicit Attrs(std::span<const uint8_t> b) : b_(b) {}
  bool Next(uint16_t& type, std::span<const uint8_t>& value) {
    if (b_.size() < sizeof(rtattr)) return false;
    rtattr a;
    std::memcpy(&a, b_.data(), sizeof(a));
    // The length includes the 4-byte attribute header, so anything shorter would make the
    // subtraction below wrap around, and anything longer would read past the message.
    if (a.rta_len < sizeof(rtattr) || a.rta_len > b_.size()) return false;
    type = a.rta_type & NLA_TYPE_MASK;
    value = b_.subspan(sizeof(rtattr), a.rta_len - sizeof(rtattr));
    // Attributes start on 4-byte boundaries: a length of 7 carries 3 bytes of value and moves on
    // by 8. The last one may come without its padding, hence the clamp to an empty span.
    size_t step = RTA_ALIGN(a.rta_len);
    b_ = step >= b_.size() ? std::span<const uint8_t>() : b_.subspan(step);
    return true;
  }

 private:
  std::span<const uint8_t> b_;
};

std::string V4Text(std::span<const uint8_t> v) {
  if (v.size() != 4) return "";
  char buf[INET_ADDRSTRLEN];
  return ::inet_ntop(AF_INET, v.data(), buf, sizeof(buf)) ? std::string(buf) : std::string();
}

uint32_t U32(std::span<const uint8_t> v) {
  uint32_t x = 0;
  // memcpy avoids an unaligned read and keeps host byte order, which rtnetlink uses for table and
  // link numbers. Any other size gives 0.
  if (v.size() == 4) std::memcpy(&x, v.data(), 4);
  return x;
}

// eachMessage calls fn with the type and payload of every message; false
// on malformed bytes, an error message or an interrupted dump.
template <typename Fn>
bool eachMessage(std::span<const uint8_t> bytes, bool& done, Fn fn) {
  while (!bytes.empty()) {
    if (bytes.size() < sizeof(nlmsghdr)) return false;
    nlmsghdr h;
    std::memcpy(&h, bytes.data(), sizeof(h));
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > bytes.size()) return false;
    // The kernel sets this flag when its tables changed during the dump, so the entries may not
    // belong to one consistent state.
    if (h.nlmsg_flags & NLM_F_DUMP_INTR) return false;
    if (h.nlmsg_type == NLMSG_ERROR) return false;
    if (h.nlmsg_type == NLMSG_DONE) {
      // done stays as it was when the buffer ends without this message, which tells dump to
      // receive more.
      done = true;
      return true;
    }
    if (!fn(h.nlmsg_type, bytes.subspan(sizeof(nlmsghdr), h.nlmsg_len - sizeof(nlmsghdr)))) return false;
    size_t step = NLMSG_ALIGN(h.nlmsg_len);
    bytes = step >= bytes.size() ? std::span<const uint8_t>() : bytes.subspan(step);
  }
  return true;
}

template <typename Header>
bool fixedHeader(std::span<const uint8_t> payload, Header& h, std::span<const uint8_t>& rest) {
  if (payload.size() < sizeof(Header)) return false;
  std::memcpy(&h, payload.data(), sizeof(Header));
  // The attributes begin after the aligned header; a payload that ends before that point gives an
  // empty rest rather than a subspan out of range.
  rest = payload.subspan(NLMSG_ALIGN(sizeof(Header)) <= payload.size() ? NLMSG_ALIGN(sizeof(Header)) : payload.size());
  return true;
}

std::mutex g_readerMu;
HostViewReader g_reader;  // g_readerMu

}  // namespace

bool ParseLinkDump(std::span<const uint8_t> bytes, HostView& view, bool& done) {
  return eachMessage(bytes, done, [&](uint16_t type, std::span<const uint8_t> p) {
    if (type != RTM_NEWLINK) return true;
    ifinfomsg m;
    std::span<const uint8_t> rest;
    if (!fixedHeader(p, m, rest)) return false;
    HostLink l;
    l.index = m.ifi_index;
    l.up = (m.ifi_flags & IFF_UP) != 0;
    Attrs attrs(rest);
    uint16_t t;
    std::span<const uint8_t> v;
    while (attrs.Next(t, v)) {
      // The name normally carries a terminating NUL, which strnlen drops; the size bound covers a
      // value without one.
      if (t == IFLA_IFNAME)
        l.name.assign(reinterpret_cast<const char*>(v.data()),
                      strnlen(reinterpret_cast<const char*>(v.data()), v.size()));
    }
    view.links.push_back(std::move(l));
    return true;
  });
}

bool ParseAddrDump(std::span<const uint8_t> bytes, HostView& view, bool& done) {
  return eachMessage(bytes, done, [&](uint16_t type, std::span<const uint8_t> p) {
    if (type != RTM_NEWADDR) return true;
    ifaddrmsg m;
    std::span<const uint8_t> rest;
    if (!fixedHeader(p, m, rest)) return false;
    if (m.ifa_family != AF_INET) return true;
    std::string local, address;
    Attrs attrs(rest);
    uint16_t t;
    std::span<const uint8_t> v;
    while (attrs.Next(t, v)) {
      if (t == IFA_LOCAL) local = V4Text(v);
      if (t == IFA_ADDRESS) address = V4Text(v);
    }
    // On a point-to-point link IFA_ADDRESS is the peer's; the own one is
    // IFA_LOCAL, which ip shows after "inet".
    std::string own = local.empty() ? address : local;
    if (!own.empty()) view.addrs.push_back(HostAddr{static_cast<int>(m.ifa_index), own, m.ifa_prefixlen});
    return true;
  });
}

bool ParseRouteDump(std::span<const uint8_t> bytes, HostView& view, bool& done) {
  return eachMessage(bytes, done, [&](uint16_t type, std::span<const uint8_t> p) {
    if (type != RTM_NEWROUTE) return true;
    rtmsg m;
    std::span<const uint8_t> rest;
    if (!fixedHeader(p, m, rest)) return false;
    // Local, broadcast, blackhole and other non-unicast entries are skipped without failing the
    // dump.
    if (m.rtm_family != AF_INET || m.rtm_type != RTN_UNICAST) return true;
    HostRoute r;
    r.table = m.rtm_table;
    r.len = m.rtm_dst_len;
    r.protocol = m.rtm_protocol;
    r.dst = "0.0.0.0";
    Attrs attrs(rest);
    uint16_t t;
    std::span<const uint8_t> v;
    while (attrs.Next(t, v)) {
      // rtm_table has only 8 bits, so table numbers above 255 arrive in RTA_TABLE, which therefore
      // replaces the header's value.
      if (t == RTA_TABLE && v.size() == 4) r.table = U32(v);
      if (t == RTA_DST) r.dst = V4Text(v);
      if (t == RTA_OIF && v.size() == 4) r.oif = static_cast<int>(U32(v));
      if (t == RTA_GATEWAY) r.gateway = V4Text(v);
    }
    // V4Text gives an empty text for a destination that is not 4 bytes long; such a route is
    // dropped and the rest of the dump is kept.
    if (r.len > 32 || r.dst.empty()) return true;
    view.routes.push_back(std::move(r));
    return true;
  });
}

// The pointer refers into links and is valid only while that vector is unchanged and the view
// exists.
const HostLink* HostView::Link(const std::string& name) const {
  for (const auto& l : links) {
    if (l.name == name) return &l;
  }
  return nullptr;
}

std::string HostView::NameOf(int index) const {
  for (const auto& l : links) {
    if (l.index == index) return l.name;
  }
  return "";
}

bool HostView::HasAddr(const std::string& iface, const std::string& addr, int prefix) const {
  const HostLink* l = Link(iface);
  if (!l) return false;
  for (const auto& a : addrs) {
    if (a.index == l->index && a.addr == addr && a.prefix == prefix) return true;
  }
  return false;
}

// Compares a wanted route with the snapshot. A net without a slash is a /32, and an unknown
// interface or an unreadable net gives false, the same answer as a missing route.
bool HostView::HasRoute(uint32_t table, const std::string& net, const std::string& iface, const std::string& gateway,
                        uint8_t protocol) const {
  const HostLink* l = Link(iface);
  if (!l) return false;
  auto slash = net.find('/');
  std::string dst = net.substr(0, slash);
  int len = 32;
  if (slash != std::string::npos) {
    len = 0;
    for (char c : net.substr(slash + 1)) {
      // Testing len before each further digit keeps it from overflowing: "24" goes 0, 2, 24, while
      // "330" is refused at its last digit because len is already 33.
      if (c < '0' || c > '9' || len > 32) return false;
      len = len * 10 + (c - '0');
    }
  }
  in_addr a{};
  if (::inet_pton(AF_INET, dst.c_str(), &a) != 1 || len > 32) return false;
  // The kernel keeps a network's base address; "10.7.0.5/24" is 10.7.0.0/24.
  uint32_t mask = len == 0 ? 0 : htonl(~0u << (32 - len));
  a.s_addr &= mask;
  char buf[INET_ADDRSTRLEN];
  dst = ::inet_ntop(AF_INET, &a, buf, sizeof(buf));
  for (const auto& r : routes) {
    // gateway is compared as text, so an empty one matches only routes without a gateway.
    if (r.table == table && r.dst == dst && r.len == len && r.oif == l->index && r.gateway == gateway &&
        (protocol == 0 || r.protocol == protocol)) {
      return true;
    }
  }
  return false;
}

namespace {

// dump sends one dump request of type with the given family and parses
// every reply into view.
bool dump(int fd, uint16_t type, uint8_t family, uint32_t seq, HostView& view) {
  struct {
    nlmsghdr h;
    ifinfomsg body;  // the largest header the three requests take; rtgenmsg's family is its first byte
    rtattr maskAttr;
    uint32_t mask;
  } req{};
  // Only names, indexes and flags are read: the link dump leaves out the
  // counters, which are most of its bytes and of the kernel's work.
  const bool links = type == RTM_GETLINK;
  // The link request sends the whole struct, 40 bytes with the mask attribute; the other two stop
  // after the 16-byte body, at 32 bytes, so the attribute filled in below is not sent with them.
  req.h.nlmsg_len = links ? sizeof(req) : NLMSG_LENGTH(sizeof(ifinfomsg));
  req.h.nlmsg_type = type;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = seq;
  req.body.ifi_family = family;
  req.maskAttr.rta_type = IFLA_EXT_MASK;
  req.maskAttr.rta_len = RTA_LENGTH(sizeof(uint32_t));
  req.mask = RTEXT_FILTER_SKIP_STATS;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
      static_cast<ssize_t>(req.h.nlmsg_len)) {
    return false;
  }
  std::vector<uint8_t> buf(32 << 10);
  size_t total = 0;
  const auto until = Clock::now() + kDumpLimit;
  for (bool done = false; !done;) {
    // The deadline covers a dump that keeps sending data; a silent socket is ended by the receive
    // timeout set in readKernel.
    if (Clock::now() >= until) return false;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    total += static_cast<size_t>(n);
    if (total > kMaxDumpBytes) return false;
    // Only the n bytes just received are parsed; the rest of buf may hold remains of an earlier
    // reply.
    std::span<const uint8_t> got(buf.data(), static_cast<size_t>(n));
    bool ok = type == RTM_GETLINK   ? ParseLinkDump(got, view, done)
              : type == RTM_GETADDR ? ParseAddrDump(got, view, done)
                                    : ParseRouteDump(got, view, done);
    if (!ok) return false;
  }
  return true;
}

std::optional<HostView> readKernel() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::nullopt;
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  HostView view;
  // The dumps share one socket, so each must be read to its end before the next request. The first
  // failure stops the chain, and the partly filled view is thrown away.
  bool ok = dump(fd, RTM_GETLINK, AF_UNSPEC, 1, view) && dump(fd, RTM_GETADDR, AF_INET, 2, view) &&
            dump(fd, RTM_GETROUTE, AF_INET, 3, view);
  ::close(fd);
  if (!ok) return std::nullopt;
  return view;
}

}  // namespace

std::optional<HostView> ReadHostView() {
  HostViewReader r;
  {
    std::lock_guard lk(g_readerMu);
    // The reader is copied under the lock and called after it is released, so a slow reader does
    // not hold up SetHostViewReader.
    r = g_reader;
  }
  return r ? r() : readKernel();
}

void SetHostViewReader(HostViewReader r) {
  std::lock_guard lk(g_readerMu);
  g_reader = std::move(r);
}

}  // namespace drovantis::dataplane
