#include "internal/api/hub/client_pin.h"

#include "internal/api/hub/client.h"
#include "internal/api/hub/tls.h"

namespace drovantis::api {

const base::Error& ErrSPKIMismatch() {
  static const base::Error err("spki mismatch");
  return err;
}

// The error crosses the TLS layer as text, so recognising it means finding
// the mismatch text in the message of the error or of a wrapped one.
bool IsSPKIMismatch(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Message().find(ErrSPKIMismatch().Message()) != std::string::npos) return true;
  }
  return false;
}

bool IsSPKIMismatch(const grpc::Status& st) {
  return !st.ok() && st.error_message().find(ErrSPKIMismatch().Message()) != std::string::npos;
}

base::Status PinCheck::Check(std::string_view leaf_pem) {
  base::MutexLock lock(mu_);
  auto fail = [](base::Error e) { return base::Fail(std::move(e)); };
  if (leaf_pem.empty()) return fail(base::Errorf("tls: нет серверного сертификата"));
  auto pin = PinFromPEM(leaf_pem);
  if (!pin) return fail(pin.error());

  if (!expected_.empty()) {
    if (*pin != expected_) {
      return fail(
          base::Errorf("{}: tls: SPKI сервера не совпадает с пином (возможен MITM)", ErrSPKIMismatch().Message()));
    }
    return base::Ok();
  }
  if (pin_path_.empty()) return fail(base::Errorf("tls: нет ожидаемого пина сервера"));
  if (auto st = WritePin(pin_path_, *pin); !st) return fail(st.error());
  // From now on this client's reconnections must meet the recorded key.
  expected_ = *pin;
  return base::Ok();
}

std::string PinCheck::Expected() const {
  base::MutexLock lock(mu_);
  return expected_;
}

}  // namespace drovantis::api
