// Name lookups that keep to their caller's deadline.  The system's
// resolver blocks for as long as its servers make it (seconds per server
// and try), so a lookup of a name runs on a task of its own that the
// caller waits for until the deadline or its context ends; an abandoned
// task finishes on its own and touches nothing but what it owns.  An
// address literal is converted at once, without a task.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace drovantis::base {

// One address a TCP connect can try, in the resolver's order.
struct TcpAddr {
  int family = 0;
  int protocol = 0;
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// LookupTCP resolves host for a TCP connect to port, IPv4 and IPv6.
// Errors: "lookup <host>: <resolver's text>"; past the deadline "lookup
// <host>: i/o timeout" (kind kTimeout); ctx's own error when it ends
// first; "lookup <host>: start thread ..." when no task could be had.
Result<std::vector<TcpAddr>> LookupTCP(const ContextPtr& ctx, const std::string& host, int port,
                                       Clock::time_point deadline);

}  // namespace drovantis::base
