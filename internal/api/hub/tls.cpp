/*
 * Narrows OpenSSL to TLS 1.3 for the process and turns certificates into pin texts that can be
 * compared. EnsureTLS13 loads the configuration once and hands the kept outcome to later callers.
 * PinFromDER and PinFromPEM differ in decoding alone: both pass the parsed certificate's key
 * fingerprint through Hex, so one certificate gives one pin by either route. ReadPin and WritePin
 * carry that text from and to disk.
 */
#include "internal/api/hub/tls.h"

#include <mutex>

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "internal/base/files.h"
#include "internal/pki/pki.h"

namespace drovantis::api {
namespace {

// Protocol (rather than MinProtocol) becomes per-context option bits, which
// survive the minimum version that gRPC sets on its own contexts.
constexpr char kTLS13Config[] =
    "openssl_conf = drovantis_openssl_init\n"
    "[drovantis_openssl_init]\n"
    "ssl_conf = drovantis_ssl_sect\n"
    "[drovantis_ssl_sect]\n"
    "system_default = drovantis_system_default\n"
    "[drovantis_system_default]\n"
    "Protocol = -ALL, TLSv1.3\n";

// Reports the oldest queued error and empties this thread's queue, so that a leftover entry is not
// blamed on a later OpenSSL call.
std::string OpenSSLErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

base::Status LoadTLS13Config() {
  // The system configuration is loaded once per process; loading it first
  // keeps it from replacing ours later.
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) {
    return base::Failf("tls: openssl init: {}", OpenSSLErrorText());
  }
  BIO* bio = BIO_new_mem_buf(kTLS13Config, -1);
  CONF* conf = NCONF_new(nullptr);
  long eline = 0;
  base::Status st;
  // The null tests come first so that neither call runs on a failed allocation.
  if (bio == nullptr || conf == nullptr || NCONF_load_bio(conf, bio, &eline) <= 0 ||
      CONF_modules_load(conf, nullptr, 0) <= 0) {
    st = base::Failf("tls: openssl config: {}", OpenSSLErrorText());
  }
  // Both free functions accept null, so this also serves the failed allocations above.
  NCONF_free(conf);
  BIO_free(bio);
  return st;
}

std::string Hex(const pki::Fingerprint& fp) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(fp.size() * 2);
  for (uint8_t b : fp) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

}  // namespace

// A failed load is kept too: later calls return the same error without trying again.
base::Status EnsureTLS13() {
  static std::once_flag once;
  static base::Status result;
  std::call_once(once, [] { result = LoadTLS13Config(); });
  return result;
}

base::Result<std::string> PinFromDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 advances the pointer it is given, hence the separate p.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) {
    ERR_clear_error();
    return base::Failf("x509: malformed certificate");
  }
  std::string pin = Hex(pki::SPKIFingerprintFromCert(cert));
  X509_free(cert);
  return pin;
}

base::Result<std::string> PinFromPEM(std::string_view pem) {
  // The BIO reads pem in place without copying, so pem must stay alive until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (cert == nullptr) {
    ERR_clear_error();
    return base::Failf("x509: malformed certificate");
  }
  std::string pin = Hex(pki::SPKIFingerprintFromCert(cert));
  X509_free(cert);
  return pin;
}

base::Result<std::string> ReadPin(const std::string& path) {
  if (path.empty()) return std::string();
  auto data = base::ReadStateFile(path, kPinFileMax);
  if (!data) {
    // No path and no file both succeed with empty text, which lets a caller tell an absent pin
    // from an unreadable one.
    if (data.error().Is(base::ErrorKind::kNotFound)) return std::string();
    return base::Fail(data.error());
  }
  return *data;
}

base::Status WritePin(const std::string& path, std::string_view pin) {
  return base::WriteFileAtomic(path, pin, 0600);
}

}  // namespace drovantis::api
