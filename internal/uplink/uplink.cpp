/*
 * Decides whether a probe address answers: first by a TCP connect, then, for an address without a
 * port, by ICMP echoes. Split turns the text into host, port and a flag for a named port; Probe
 * puts in the default port and lets the flag decide whether echoes may follow. An address that
 * cannot be read and one that does not answer give the same empty Outcome, so callers cannot tell
 * them apart.
 */
#include "internal/uplink/uplink.h"

#include <optional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/ping/ping.h"
#include "internal/reach/reach.h"

namespace drovantis::uplink {
namespace {

struct HostPortText {
  std::string host;
  std::string port;
};

// splitHostPort reads host:port with the rules of a dialler's address: an
// IPv6 host needs brackets, a bare host or one with several colons is no
// host:port at all (nullopt).
std::optional<HostPortText> splitHostPort(std::string_view s) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t afterHost = 0;
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    // In "[::1]" the last colon stands inside the brackets, so it is refused here as host:port and
    // Split takes it as a bare host.
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = s.substr(1, close - 1);
    afterHost = close + 1;
    if (host.find('[') != std::string_view::npos) return std::nullopt;
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) return std::nullopt;
    afterHost = colon;
  }
  if (s.substr(afterHost).find(']') != std::string_view::npos) return std::nullopt;
  return HostPortText{std::string(host), std::string(s.substr(colon + 1))};
}

std::string trimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

base::Result<Address> Split(const std::string& addr) {
  std::string trimmed(base::TrimSpace(addr));
  if (trimmed.empty()) return base::Failf("uplink: пустой адрес пробы");
  auto hp = splitHostPort(trimmed);
  // Both "::1" and "[::1]" end here and give host "::1" with port 0.
  if (!hp) return Address{trimBrackets(trimmed), 0, false};
  auto port = base::ParseInt(hp->port);
  if (!port || *port < 1 || *port > 65535) return base::Failf("uplink: неверный порт в {}", base::Quote(trimmed));
  return Address{hp->host, static_cast<int>(*port), true};
}

Outcome Probe(const std::string& iface, const std::string& addr, base::Duration timeout) {
  auto a = Split(addr);
  if (!a || a->Host.empty()) return {};
  if (timeout <= base::Duration{0}) timeout = std::chrono::seconds(3);
  int port = a->Explicit ? a->Port : DefaultPort;
  if (reach::DialTCP(base::Context::Background(), a->Host, port, timeout, iface)) return {true, "tcp"};
  if (a->Explicit) return {};
  // The cast drops fractions: 1500 ms becomes 1, and 500 ms becomes 0, which is raised to 1.
  int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  if (wait < 1) wait = 1;
  auto r = ping::RunBound(iface, a->Host, 2, wait);
  if (r && r->Received > 0) return {true, "icmp"};
  return {};
}

}  // namespace drovantis::uplink
