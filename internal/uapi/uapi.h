// Client of a userspace WireGuard daemon's configuration socket, for
// diagnostics: one "get" exchange over a Unix datagram socket, parsed
// into a Status.  The daemon's private key is neither asked for nor kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/gofmt.h"

namespace drovantis::uapi {

struct PeerStatus {
  std::string PublicKey;
  std::string PresharedKey;
  std::string Endpoint;
  std::vector<std::string> AllowedIPs;  // in reply order
  int64_t Protocol = 0;
  std::chrono::sys_seconds LastHandshake{};  // the Unix epoch for 0
  uint64_t TxBytes = 0;
  uint64_t RxBytes = 0;
  uint16_t Keepalive = 0;  // seconds
};

struct Status {
  std::string PublicKey;  // the interface's own key
  uint16_t ListenPort = 0;
  uint32_t Fwmark = 0;
  int64_t Protocol = 0;
  std::vector<PeerStatus> Peers;
};

class Client {
 public:
  // New uses the daemon's socket directory /var/run/wireguard.
  static Client New(std::string iface);
  // wait bounds both the connect and the wait for the reply.
  Client(std::string iface, std::string dir, base::Duration wait = std::chrono::seconds(5));

  base::Result<Status> Get() const;
  // SockPath: <dir>/<iface>.sock.
  std::string SockPath() const;

 private:
  std::string iface_;
  std::string dir_;
  base::Duration wait_;
};

// GetRequest is the request datagram: "get=1", the wanted keys one per
// line, then an empty line.
std::string GetRequest();
// ParseDump reads a reply that starts with its errno line.
base::Result<Status> ParseDump(std::string_view reply);
// ErrnoCode gives the daemon's errno when err reports one ("uapi errno=N").
std::optional<int> ErrnoCode(const base::Error& err);

}  // namespace drovantis::uapi
