// What a raw ICMP socket hands over comes from any host on the path: the
// reply parser must take any bytes, and what it reads must agree with the
// bytes it was given.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/ping/ping.h"

using namespace drovantis::ping;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto m = ParseReply(in);
  if (!m) {
    if (size >= 28 && (data[0] >> 4) == 4 && (data[0] & 0x0F) == 5) std::abort();
    return 0;
  }
  if (size < 8) std::abort();
  if (m->Quoted && m->Type != kTypeUnreachable) std::abort();
  auto v = Classify(*m, m->ID, m->Seq);
  if (m->Type == kTypeEchoReply && v != Verdict::kReply) std::abort();
  (void)Checksum(in);
  return 0;
}
