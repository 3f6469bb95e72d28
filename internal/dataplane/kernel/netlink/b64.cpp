/*
 * Decodes a base64 key and lets it through only when it is exactly 32 bytes long.
 */
#include "internal/dataplane/kernel/netlink/netlink.h"

namespace drovantis::netlink {

base::Result<std::vector<uint8_t>> b64decode32(std::string_view text) {
  auto b = B64Decode(text);
  if (!b) return b;
  if (b->size() != 32) return base::Failf("ожидался 32-байтовый ключ, получено {}", b->size());
  return b;
}

}  // namespace drovantis::netlink
