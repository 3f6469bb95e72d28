// The engine's view of a tunnel's obfuscation settings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "internal/dataplane/datapath.h"
#include "internal/dataplane/userspace/wg/wg.h"

namespace drovantis::dataplane {

// The engine's record for a configured obfuscation: the low 16 bits of Jc,
// Jmin, Jmax and S1..S4, H1..H4 and the key copied, no trailers.  nullopt
// when there is none to apply (configured Jc 0, or 0 in its low 16 bits).
std::optional<wg::ObfuscationParams> EngineObfuscation(const ObfuscationParams& configured);

// TunnelMTU is the device MTU of a session with these obfuscation
// settings (null: none): a data message's padding prefix comes out of it,
// so an obfuscated datagram is never larger than a plain full-size one.
int TunnelMTU(const wg::ObfuscationParams* obfs);

// A received datagram taken apart: the plain message and what kind of
// message its type says it is under the types in use.
struct Incoming {
  enum Kind { kInitiation, kResponse, kOther } kind = kOther;
  std::span<uint8_t> msg;
  uint32_t type = 0;
};
// Unwrap deobfuscates dgram in place when obfs is active (null: none) and
// tells the message's kind; an error for a datagram that does not
// deobfuscate or leaves nothing.
base::Result<Incoming> Unwrap(const wg::ObfuscationParams* obfs, std::span<uint8_t> dgram);

}  // namespace drovantis::dataplane
