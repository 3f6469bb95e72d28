/*
 * Reads typed values out of parsed JSON answers without failing. The getters reach their value
 * through entry, which folds a non-object and a missing key into one shared null, then test the
 * stored type before converting. Lookups that return references give either a part of the caller's
 * document or a shared constant, so a result must not outlive that document.
 */
#include "cmd/drovantis/render/lookup.h"

#include <cmath>
#include <limits>

namespace drovantis::client::render {

namespace {
// Namespace scope matters: entry, listOf and asMap return references to these, and a local
// fallback would dangle.
const Json kNull;
const Json kEmptyList = Json::array();
const Json kEmptyMap = Json::object();
}  // namespace

const Json& entry(const Json& m, std::string_view key) {
  if (!m.is_object()) return kNull;
  auto it = m.find(key);
  return it == m.end() ? kNull : *it;
}

const Json& listOf(const Json& m, std::string_view key) {
  const Json& v = entry(m, key);
  return v.is_array() ? v : kEmptyList;
}

const Json& asMap(const Json& v) { return v.is_object() ? v : kEmptyMap; }

std::string getS(const Json& m, std::string_view key) {
  const Json& v = entry(m, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

bool getB(const Json& m, std::string_view key) {
  const Json& v = entry(m, key);
  return v.is_boolean() && v.get<bool>();
}

int64_t getI(const Json& m, std::string_view key) {
  const Json& v = entry(m, key);
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return 0;
    // The bound is 2^63, the first double past the int64_t range; casting it would be undefined,
    // so it is clamped first.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return 0;
}

uint64_t getU(const Json& m, std::string_view key) {
  const Json& v = entry(m, key);
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || d <= 0) return 0;
    if (d >= 1.8446744073709552e19) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(d);
  }
  // A number stored as signed, such as -5, falls through to 0 instead of wrapping to a huge count.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  return 0;
}

double getF(const Json& m, std::string_view key) {
  const Json& v = entry(m, key);
  if (v.is_number()) return v.get<double>();
  return 0;
}

std::vector<std::string> getSlice(const Json& m, std::string_view key) {
  std::vector<std::string> out;
  for (const Json& e : listOf(m, key)) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace drovantis::client::render
