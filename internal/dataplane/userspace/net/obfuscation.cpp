#include "internal/dataplane/userspace/net/obfuscation.h"

#include "internal/dataplane/userspace/tun/tun.h"

namespace drovantis::dataplane {

std::optional<wg::ObfuscationParams> EngineObfuscation(const ObfuscationParams& c) {
  if (static_cast<uint16_t>(c.Jc) == 0) return std::nullopt;
  wg::ObfuscationParams e;
  e.Jc = static_cast<uint16_t>(c.Jc);
  e.Jmin = static_cast<uint16_t>(c.Jmin);
  e.Jmax = static_cast<uint16_t>(c.Jmax);
  e.S1 = static_cast<uint16_t>(c.S1);
  e.S2 = static_cast<uint16_t>(c.S2);
  e.S3 = static_cast<uint16_t>(c.S3);
  e.S4 = static_cast<uint16_t>(c.S4);
  e.H1 = c.H1;
  e.H2 = c.H2;
  e.H3 = c.H3;
  e.H4 = c.H4;
  e.HeaderProtectionKey = c.HeaderProtectionKey;
  e.RandomTrailers = false;
  return e;
}

int TunnelMTU(const wg::ObfuscationParams* obfs) {
  if (!obfs || !obfs->Active()) return kTunMTU;
  // With 32 bytes of data padding, for example, the device MTU drops by 32.
  return kTunMTU - int(wg::PaddingFor(*obfs, wg::kTypeData));
}


base::Result<Incoming> Unwrap(const wg::ObfuscationParams* obfs, std::span<uint8_t> dgram) {
  Incoming in;
  in.msg = dgram;
  uint32_t initType = wg::kTypeInitiation;
  uint32_t respType = wg::kTypeResponse;
  if (obfs && obfs->Active()) {
    initType = obfs->H1;
    respType = obfs->H2;
    auto d = wg::DeobfuscatePacket(*obfs, dgram);
    if (!d) return base::Fail(d.error());
    if (d->Message.empty()) return base::Failf("empty");
    in.msg = d->Message;
    in.type = d->TypeValue;
  } else {
    in.type = wg::MessageType(dgram);
  }
  // Data messages match neither handshake type and stay kOther.
  if (in.type == initType) in.kind = Incoming::kInitiation;
  else if (in.type == respType) in.kind = Incoming::kResponse;
  return in;
}
}  // namespace drovantis::dataplane
