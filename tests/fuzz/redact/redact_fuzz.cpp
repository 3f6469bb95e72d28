// Configuration files and logs that diagnostics collect: redaction takes
// any text, keeps a configuration text's lines, and is stable when run
// again on its own output.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/diag/diag.h"

using namespace drovantis::diag;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string cfg = RedactConfigText(in);
  if (std::count(cfg.begin(), cfg.end(), '\n') != std::count(in.begin(), in.end(), '\n')) std::abort();
  if (RedactConfigText(cfg) != cfg) std::abort();
  (void)RedactLogText(in);
  return 0;
}
