// The engine's view of a tunnel's obfuscation settings.
#pragma once

#include <optional>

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

}  // namespace drovantis::dataplane
