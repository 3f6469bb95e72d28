// Arguments come from anyone who can run the client: whatever an error
// line repeats of them leaves no control byte that a terminal acts on,
// and no more than a clipped copy of each.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/drovantis/cli/echo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  // The input is one argument, also quoted inside a message.
  const std::vector<std::string> args = {in};
  const std::string out = drovantis::client::cli::safeEcho("error: " + in + " (" + in + ")", args);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) std::abort();
    if (c == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(out[i + 1]) <= 0x9F) {
      std::abort();
    }
  }
  // Each copy is clipped; escaping at most quadruples a byte.
  constexpr size_t kClip = drovantis::client::cli::kEchoClipBytes;
  if (out.size() > 16 + 2 * 4 * (kClip + 3)) std::abort();
  const std::string clipped = drovantis::client::cli::clipArg(in);
  if (clipped.size() > drovantis::client::cli::kEchoClipBytes + 3) std::abort();
  return 0;
}
