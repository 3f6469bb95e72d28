// UDP reachability: one datagram on a connected socket; only an error the
// network reports for the path (ICMP unreachable, refused port) counts
// against the endpoint, silence does not.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/gofmt.h"

namespace drovantis::dataplane {

struct ProbeResult {
  bool Reachable = false;  // false only when found unreachable or the send failed
  std::string Err;         // the error text when not reachable
};

// ProbeUDP sends 16 random bytes to host:port and waits up to timeout for
// anything to come back.  host is an IPv4 or IPv6 address or a name.
ProbeResult ProbeUDP(const std::string& host, int port, base::Duration timeout);

namespace udpprobe_detail {
// hostPort brackets a bare IPv6 address: "[fd00::1]:51820".
std::string hostPort(std::string_view host, int port);
// isUnreachable tells whether an error text reports an unreachable path.
bool isUnreachable(std::string_view err);
// containsFold: word occurs in text, ASCII letters compared without case.
bool containsFold(std::string_view text, std::string_view word);
}  // namespace udpprobe_detail

}  // namespace drovantis::dataplane
