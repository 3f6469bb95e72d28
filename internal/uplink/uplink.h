// Is the internet reachable through an interface: a TCP connect to a probe
// address, with an ICMP echo as the fallback when the address names no
// port.  Given an interface, both the connect and the echo are bound to it,
// so a check through a tunnel never passes over the physical uplink.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/base/gofmt.h"

namespace drovantis::uplink {

// The TCP port of a probe address that names none.
inline constexpr int DefaultPort = 443;

struct Address {
  std::string Host;
  int Port = 0;
  bool Explicit = false;  // the address named its port
};

// Split reads "host", "host:port", "[v6]" or "[v6]:port" after trimming
// white space; errors "uplink: пустой адрес пробы" and
// "uplink: неверный порт в %q" (a port outside 1..65535).
base::Result<Address> Split(const std::string& addr);

struct Outcome {
  bool Ok = false;
  std::string Method;  // "tcp", "icmp" or empty
};

// Probe connects within timeout (3 s when not above 0), bound to iface
// when it is not empty; when that fails and addr named no port, 2 echoes
// (bound alike) with a wait of the timeout in whole seconds decide.
Outcome Probe(const std::string& iface, const std::string& addr, base::Duration timeout);

}  // namespace drovantis::uplink
