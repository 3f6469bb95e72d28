// Standard base64 with padding, the form keys are written in.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace drovantis::base {

std::string EncodeBase64(std::span<const uint8_t> data);
// DecodeBase64 is strict: padded to a multiple of four, no stray
// characters, the unused bits of the last group zero, so one key has
// exactly one text.  Line breaks are skipped.  Errors read "illegal base64
// data at input byte N".
Result<std::vector<uint8_t>> DecodeBase64(std::string_view text);

}  // namespace drovantis::base
