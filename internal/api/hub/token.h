// Invite tokens: "drovantisd:<kind>:v1:<base64url body>", the body being
// address:cluster:secret (the address may hold colons of its own).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace drovantis::api {

struct Token {
  std::string Kind;     // "peer" or "cluster"
  std::string Addr;     // hub control endpoint, host:port
  std::string Cluster;  // cluster name
  std::string Secret;   // invite secret; never holds a colon
};

// ParseToken trims nothing; every failure is one of the four invite errors.
base::Result<Token> ParseToken(std::string_view text);

}  // namespace drovantis::api
