#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/command.h"
#include "internal/dataplane/kernel/kernel.h"

namespace drovantis::dataplane {

namespace {

// ip's output is of no use here; the error is the start failure or the
// exit status.
base::Status runIP(const std::vector<std::string>& args) {
  auto r = base::DefaultRunner().Run("ip", args);
  if (!r) return base::Fail(r.error());
  // A command that ran and failed is still a successful Run, so its exit status has to be checked
  // separately.
  if (r->exit_code != 0) return base::Failf("exit status {}", r->exit_code);
  return base::Ok();
}

base::Status standinLink(uint8_t cmd, const std::string& iface, const std::string& kind) {
  auto c = netlink::OpenWith(netlink::kStandinLinkFamily);
  if (!c) return base::Fail(c.error());
  std::vector<uint8_t> attrs;
  std::vector<uint8_t> name(iface.begin(), iface.end());
  // The name goes out with its terminating zero byte, so "wg0" takes four bytes; the kind below is
  // built the same way.
  name.push_back(0);
  netlink::putAttrBuf(attrs, 0, netlink::STANDIN_A_IFNAME, name);
  // Delete and up pass an empty kind, and the attribute is then left out.
  if (!kind.empty()) {
    std::vector<uint8_t> k(kind.begin(), kind.end());
    k.push_back(0);
    netlink::putAttrBuf(attrs, 0, netlink::STANDIN_A_KIND, k);
  }
  auto st = (*c)->Exec(cmd, attrs);
  (void)(*c)->Close();
  return st;
}

}  // namespace

base::Status KernelLinkAdd(const std::string& iface, const std::string& type) {
  if (!netlink::StandinPath().empty()) return standinLink(netlink::STANDIN_CMD_LINK_ADD, iface, type);
  return runIP({"link", "add", "dev", iface, "type", type});
}

base::Status KernelLinkDel(const std::string& iface) {
  if (!netlink::StandinPath().empty()) return standinLink(netlink::STANDIN_CMD_LINK_DEL, iface, "");
  return runIP({"link", "del", "dev", iface});
}

// Returns nothing, so a link that could not be raised does not stop the caller.
void KernelLinkUp(const std::string& iface) {
  if (!netlink::StandinPath().empty()) {
    (void)standinLink(netlink::STANDIN_CMD_LINK_UP, iface, "");
    return;
  }
  (void)runIP({"link", "set", iface, "up"});
}

base::Status ProbeUDPPort(uint16_t port) {
  // A dual-stack socket, so a port held on either family counts as busy.
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int err = 0;
  if (fd >= 0) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) err = errno;
  } else {
    // Without IPv6 sockets on the host the test falls back to IPv4 alone.
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Fail(base::ErrnoError(fmt::format("listen udp :{}: socket", port), errno));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) err = errno;
  }
  ::close(fd);
  // A bind error other than a busy port, such as a missing permission, is returned as well.
  // Success describes only the moment of the bind, since the socket is closed again.
  if (err != 0) return base::Fail(base::ErrnoError(fmt::format("listen udp :{}: bind", port), err));
  return base::Ok();
}

}  // namespace drovantis::dataplane
