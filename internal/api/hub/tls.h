// Process-wide TLS settings and the pin helpers of the hub connection.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace drovantis::api {

// EnsureTLS13 makes TLS 1.3 the only protocol of every TLS context the
// process creates afterwards (gRPC cannot set a minimum itself).  Call it at
// start-up before any channel or server exists; Dial calls it too.  Safe to
// call repeatedly.
base::Status EnsureTLS13();

// The pin of a DER certificate: lower-case hex SHA-256 of its
// SubjectPublicKeyInfo.
base::Result<std::string> PinFromDER(std::string_view der);
base::Result<std::string> PinFromPEM(std::string_view pem);

// The pin file's text, or empty text when the file does not exist.  It is
// read as the agent's state files are (base::ReadStateFile, at most
// kPinFileMax bytes): a link, a FIFO or an oversized file is an error.
inline constexpr size_t kPinFileMax = 4096;
base::Result<std::string> ReadPin(const std::string& path);
// Writes the pin with mode 0600, no line end, through a temporary file, so
// that a link planted at path is replaced rather than written through.
base::Status WritePin(const std::string& path, std::string_view pin);

}  // namespace drovantis::api
