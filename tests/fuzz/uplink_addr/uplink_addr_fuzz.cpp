// The exit probe address comes from the hub's cluster configuration: Split
// must take any text, and what it accepts must be a usable address.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/uplink/uplink.h"

using namespace drovantis::uplink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto a = Split(in);
  if (!a) return 0;
  if (a->Explicit && (a->Port < 1 || a->Port > 65535)) std::abort();
  if (!a->Explicit && a->Port != 0) std::abort();
  if (a->Explicit && a->Host.find(':') != std::string::npos && in.find('[') == std::string::npos) std::abort();
  return 0;
}
