// Answer lines come from whatever listens on the socket: every line must
// give an answer or an error, a decoded result is an object or null with
// only doubles for numbers and no text with a NUL byte, and it must
// encode again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/api/local/local_client.h"

namespace {

using drovantis::base::Json;

bool holdsNul(const Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (v.is_object()) {
    for (const auto& [k, e] : v.items()) {
      if (k.find('\0') != std::string::npos || holdsNul(e)) return true;
    }
  } else if (v.is_array()) {
    for (const auto& e : v) {
      if (holdsNul(e)) return true;
    }
  }
  return false;
}

bool numbersAreDoubles(const Json& v) {
  if (v.is_number()) return v.is_number_float();
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (!numbersAreDoubles(e)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto resp = drovantis::api::parseResponse(in);
  if (!resp) return 0;
  if (!resp->Result.is_null() && !resp->Result.is_object()) std::abort();
  if (!numbersAreDoubles(resp->Result)) std::abort();
  // No view could print a text with a NUL byte: such answers are errors.
  if (holdsNul(resp->Result) || resp->Error.find('\0') != std::string::npos) std::abort();
  // NaN cannot come out of JSON text, so the result always encodes.
  if (!drovantis::base::EncodeJSON(resp->Result)) std::abort();
  return 0;
}
