/*
 * Gathers what a session needs before it can run: the shared counters, a wall clock and the opened
 * ends. OpenEnds goes from device to socket to keys and hands all three over together only when
 * each step succeeded; a later failure closes the device before the error is returned.
 */
#include "internal/dataplane/userspace/net/engine.h"

#include <chrono>

#include "internal/metricsx/metricsx.h"

namespace drovantis::dataplane {

EngineMetrics EngineMetrics::Registered() {
  using metricsx::Kind;
  EngineMetrics m;
  m.rxPackets = metricsx::Entry("drovantis_packets_rx_total", Kind::kCounter);
  m.rxBytes = metricsx::Entry("drovantis_bytes_rx_total", Kind::kCounter);
  m.txPackets = metricsx::Entry("drovantis_packets_tx_total", Kind::kCounter);
  m.txBytes = metricsx::Entry("drovantis_bytes_tx_total", Kind::kCounter);
  m.dropped = metricsx::Entry("drovantis_packets_dropped_total", Kind::kCounter);
  m.handshakes = metricsx::Entry("drovantis_handshakes_total", Kind::kCounter);
  m.rekeys = metricsx::Entry("drovantis_rekey_total", Kind::kCounter);
  return m;
}

int64_t WallNs() {
  // Follows the system clock, so the value can jump, even backwards, when the host's time is set.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Result<OpenedEnds> OpenEnds(const InterfaceSpec& spec, std::unique_ptr<TunDevice> tun,
                                  const std::function<base::Error(const base::Error&, const TunDevice&)>& socketError) {
  if (!tun) {
    auto opened = TUNOpen(spec.Name);
    if (!opened) return base::Fail(opened.error());
    tun = std::move(*opened);
  }
  // From here on tun is set, opened or given, so the failure paths below can close it without a
  // null check. That includes a device the caller passed in.
  auto sock = UdpSocket::Listen(spec.ListenPort);
  if (!sock) {
    (void)tun->Close();
    // The device is closed by now but the object still exists, so socketError may be handed a
    // reference to it.
    return base::Fail(socketError(sock.error(), *tun));
  }
  auto kp = WGKeypairFromPriv(spec.PrivateKey);
  if (!kp) {
    (void)tun->Close();
    return base::Fail(kp.error());
  }
  return OpenedEnds{std::move(tun), std::move(*sock), std::move(*kp)};
}

}  // namespace drovantis::dataplane
