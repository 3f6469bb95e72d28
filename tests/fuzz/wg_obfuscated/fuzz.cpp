// Obfuscated datagrams: the first input byte picks one of the parameter
// sets of the obfuscation vectors, the rest is the datagram.  What comes
// out goes on to the handshake and data parsers, as in the sessions.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/dataplane/userspace/wg/wg.h"

namespace wg = drovantis::wg;

namespace {

std::vector<wg::ObfuscationParams> ParamSets() {
  std::vector<uint8_t> key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xc0 + i);
  auto make = [&](uint16_t jc, uint16_t jmin, uint16_t jmax, uint16_t s1, uint16_t s2, uint16_t s3, uint16_t s4,
                  size_t key_len) {
    wg::ObfuscationParams p;
    p.Jc = jc;
    p.Jmin = jmin;
    p.Jmax = jmax;
    p.S1 = s1;
    p.S2 = s2;
    p.S3 = s3;
    p.S4 = s4;
    p.H1 = 1513889281;
    p.H2 = 2065799426;
    p.H3 = 470810115;
    p.H4 = 1835926532;
    std::vector<uint8_t> k = key;
    k.resize(key_len, 0xe0);
    p.HeaderProtectionKey = k;
    return p;
  };
  // In the order of the vectors' parameter sets, so seeds start right.
  return {
      make(4, 40, 70, 15, 20, 9, 8, 0),   make(5, 8, 80, 24, 16, 12, 12, 32), make(3, 10, 20, 11, 40, 11, 12, 32),
      make(3, 10, 20, 24, 16, 12, 12, 31), make(3, 10, 20, 24, 16, 12, 12, 33), make(2, 10, 20, 30, 30, 30, 30, 32),
      make(1, 1, 1, 0, 0, 0, 0, 32),       make(0, 0, 0, 16, 16, 16, 16, 32),
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<wg::ObfuscationParams> sets = ParamSets();
  if (size == 0) return 0;
  const wg::ObfuscationParams& p = sets[data[0] % sets.size()];
  std::vector<uint8_t> dgram(data + 1, data + size);
  auto d = wg::DeobfuscatePacket(p, dgram);
  if (!d) return 0;
  // The words the receiver expects: H1..H4, or the plain types when Jc is 0.
  const uint32_t h1 = p.Jc != 0 ? p.H1 : wg::kTypeInitiation;
  const uint32_t h2 = p.Jc != 0 ? p.H2 : wg::kTypeResponse;
  const uint32_t h3 = p.Jc != 0 ? p.H3 : wg::kTypeCookieReply;
  if (d->TypeValue == h1) {
    (void)wg::ParseInit(d->Message);
  } else if (d->TypeValue == h2) {
    (void)wg::ParseResponse(d->Message);
  }
  // Obfuscating the message again must give a datagram that comes back.
  uint32_t kind = d->TypeValue == h1   ? wg::kTypeInitiation
                  : d->TypeValue == h2 ? wg::kTypeResponse
                  : d->TypeValue == h3 ? wg::kTypeCookieReply
                                       : wg::kTypeData;
  std::vector<uint8_t> again = wg::ObfuscatePacket(p, d->Message, kind);
  auto back = wg::DeobfuscatePacket(p, again);
  if (!back) __builtin_trap();
  return 0;
}
