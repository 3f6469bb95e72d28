// What both session roles open and keep in the same way: the device, the
// main socket and the own key pair, the counters they share with every
// other session of the process, and the wall clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "internal/base/error.h"
#include "internal/dataplane/datapath.h"
#include "internal/dataplane/userspace/net/udp.h"
#include "internal/dataplane/userspace/tun/tun.h"

namespace drovantis::dataplane {

// The process-wide packet counters (metricsx entries; they live as long as
// the process).
struct EngineMetrics {
  std::atomic<uint64_t>* rxPackets = nullptr;
  std::atomic<uint64_t>* rxBytes = nullptr;
  std::atomic<uint64_t>* txPackets = nullptr;
  std::atomic<uint64_t>* txBytes = nullptr;
  std::atomic<uint64_t>* dropped = nullptr;
  std::atomic<uint64_t>* handshakes = nullptr;
  std::atomic<uint64_t>* rekeys = nullptr;

  static EngineMetrics Registered();
};

// Unix time in nanoseconds: the clock of a session that was given none.
int64_t WallNs();
inline std::function<int64_t()> ClockOr(std::function<int64_t()> given) {
  return given ? std::move(given) : std::function<int64_t()>(WallNs);
}

// The ends a session opens before anything else, all closed again when
// one of them fails.
struct OpenedEnds {
  std::unique_ptr<TunDevice> tun;
  std::shared_ptr<UdpSocket> udp;
  WGKeypair keys;
};
// OpenEnds opens the spec's TUN device (unless tun is given), binds the main
// socket to spec.ListenPort and reads the own private key.  A socket that
// cannot be bound fails with socketError's text for it.
base::Result<OpenedEnds> OpenEnds(const InterfaceSpec& spec, std::unique_ptr<TunDevice> tun,
                                  const std::function<base::Error(const base::Error&, const TunDevice&)>& socketError);

}  // namespace drovantis::dataplane
