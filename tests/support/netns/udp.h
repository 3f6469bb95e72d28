// UDP sockets inside test namespaces, for the tests that check what
// reaches what through a tunnel.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "tests/support/netns/netns.h"

namespace drovantis::testsupport {

// BindUdpIn binds a UDP socket to addr:port inside ns; -1 when it cannot (the
// address may not exist yet).  The caller closes it.
int BindUdpIn(const NetNs& ns, const std::string& addr, uint16_t port);

// UdpReaches sends datagrams from the socket from to addr:port until one
// arrives at the socket to, within limit.
bool UdpReaches(int from, int to, const std::string& addr, uint16_t port, std::chrono::milliseconds limit);

}  // namespace drovantis::testsupport
