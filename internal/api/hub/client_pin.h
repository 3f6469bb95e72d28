// The hub's pin check, run at every TLS handshake of one Client.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace drovantis::api {

class PinCheck {
 public:
  // expected empty and pin_path set: trust on first use, recorded there.
  PinCheck(std::string expected, std::string pin_path)
      : expected_(std::move(expected)), pin_path_(std::move(pin_path)) {}

  // Check judges the server's leaf certificate (PEM, as the TLS layer gives
  // it; empty when the server sent none).
  base::Status Check(std::string_view leaf_pem) EXCLUDES(mu_);

  std::string Expected() const EXCLUDES(mu_);

 private:
  // Handshakes of one client may run on several of gRPC's threads at once.
  mutable base::Mutex mu_;
  std::string expected_ GUARDED_BY(mu_);
  const std::string pin_path_;
};

}  // namespace drovantis::api
