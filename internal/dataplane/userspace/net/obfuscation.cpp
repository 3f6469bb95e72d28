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
  return kTunMTU - int(wg::PaddingFor(*obfs, wg::kTypeData));
}

}  // namespace drovantis::dataplane
