// Any text the parser accepts encodes, and the encoding reads back as the
// same value; the parser never throws on hostile bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace drovantis::base;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = ParseJSON(text);
  if (!v) return 0;
  auto compact = EncodeJSON(*v);
  if (!compact) abort();  // parsed values hold no NaN or infinity
  auto again = ParseJSON(*compact);
  if (!again || *again != *v) abort();
  auto indented = EncodeJSONIndent(*v, "", "  ");
  if (!indented) abort();
  auto third = ParseJSON(*indented);
  if (!third || *third != *v) abort();
  return 0;
}
