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
// Binary values are written as base64 text, as Go writes []byte.
Result<std::string> EncodeJSON(const Json& v);
// EncodeJSONIndent is Go's json.MarshalIndent(v, prefix, indent).
Result<std::string> EncodeJSONIndent(const Json& v, std::string_view prefix, std::string_view indent);
// ParseJSON parses one JSON text; invalid UTF-8 and lone surrogate escapes
// inside strings become U+FFFD like Go's decoder, and nesting deeper than
// 10000 levels fails ("exceeded max depth").
Result<Json> ParseJSON(std::string_view text);

}  // namespace drovantis::base
