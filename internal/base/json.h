// The system's JSON text: compact, map keys sorted bytewise at every level,
// <, >, &, U+2028 and U+2029 as \u escapes, invalid UTF-8 as U+FFFD,
// integers exact, floats in shortest round-trip form (Go's encoding/json).
// Values are nlohmann::json, whose objects are already sorted by key.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace drovantis::base {

using Json = nlohmann::json;

// EncodeJSON fails on NaN and infinities ("json: unsupported value: NaN").
Result<std::string> EncodeJSON(const Json& v);
// EncodeJSONIndent is Go's json.MarshalIndent(v, prefix, indent).
Result<std::string> EncodeJSONIndent(const Json& v, std::string_view prefix, std::string_view indent);
// ParseJSON parses one JSON text; invalid UTF-8 inside strings is kept as
// U+FFFD like Go's decoder.
Result<Json> ParseJSON(std::string_view text);

}  // namespace drovantis::base
