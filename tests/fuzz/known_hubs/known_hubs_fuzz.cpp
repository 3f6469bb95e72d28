// hubs.json is rebuilt from hub answers and read back at every profile
// load: any text must decode or be refused, and a decoded list must come
// back unchanged from its own encoding.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/agent/profile/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto hubs = drovantis::agent::decodeKnownHubs(text);
  if (!hubs) return 0;
  auto again = drovantis::agent::decodeKnownHubs(drovantis::agent::encodeKnownHubs(*hubs));
  if (!again || *again != *hubs) std::abort();
  return 0;
}
