/*
 * Makes Ed25519 identities with self-signed certificates, or loads them from a PEM certificate and
 * a raw key file, and then signs and exports with them. Both ways in pass the certificate's DER
 * through ParseDER, so Cert is the parsed form of the DER kept beside it. Signing and key export
 * rebuild an OpenSSL key from the seed half of Priv on each call. Failures to make or load an
 * identity come back as error results, while a failure to sign or to write PEM ends the process.
 */
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "internal/base/files.h"
#include "internal/pki/pki.h"

namespace drovantis::pki {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// OpenSSLError drains the thread's error queue into one text.
std::string OpenSSLError(std::string_view fallback) {
  // The queue gives its oldest entry first, so the text is the reason of the earliest error. The
  // later ones are taken off as well, or they would turn up in the message of an unrelated failure
  // on this thread.
  unsigned long code = ERR_get_error();
  std::string text;
  while (code != 0) {
    if (text.empty()) {
      const char* r = ERR_reason_error_string(code);
      text = r ? r : "error " + std::to_string(code);
    }
    code = ERR_get_error();
  }
  return text.empty() ? std::string(fallback) : text;
}

// Takes ownership of x. A null x is allowed: the pointer tests false and X509_free ignores null.
CertPtr WrapCert(X509* x) { return CertPtr(x, X509_free); }

// Copies the bytes out, because the memory BIO_get_mem_data points at belongs to the BIO and goes
// away with it.
std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

// Needs 32 readable bytes; given the start of a PrivateKey it reads just the seed half, and
// OpenSSL derives the public key from that. The result is null on failure, and the callers test
// for it.
PkeyPtr KeyFromSeed(const uint8_t* seed) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32));
}

// Failures here mean the allocator gave up: there is no sane way on.
[[noreturn]] void OutOfResources() { std::terminate(); }

// ParseDER refuses bytes after the certificate: a block that carries
// more than one structure is not a certificate we made.
base::Result<CertPtr> ParseDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  // d2i_X509 moves p past the bytes it consumed, which is what makes the comparison with end below
  // work.
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return base::Fail(base::Error(OpenSSLError("malformed certificate")));
  CertPtr cert = WrapCert(x);
  if (p != end) return base::Fail(base::Error("x509: trailing data"));
  return cert;
}

// Both bounds come from one reading of the clock. The start lies 3600 seconds back, so a peer
// whose clock is up to an hour slow still finds the certificate valid. The end falls on the same
// calendar date 100 years on: made on 10 May 2025, it ends on 10 May 2125.
base::Status SetValidity(X509* x) {
  time_t now = time(nullptr);
  if (X509_time_adj_ex(X509_getm_notBefore(x), 0, -3600, &now) == nullptr) {
    return base::Fail(base::Error("not before: " + OpenSSLError("bad time")));
  }
  struct tm tm {};
  gmtime_r(&now, &tm);
  tm.tm_year += 100;  // calendar years; timegm normalises 29 February
  time_t later = timegm(&tm);
  if (ASN1_TIME_set(X509_getm_notAfter(x), later) == nullptr) {
    return base::Fail(base::Error("not after: " + OpenSSLError("bad time")));
  }
  return base::Ok();
}

// The value is parsed without a config or a context, so it must be a plain list of names; values
// that refer to a config section or to the issuer's certificate do not fit here.
base::Status AddExtension(X509* x, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
  if (ext == nullptr) return base::Fail(base::Error(OpenSSLError("bad extension")));
  // X509_add_ext stores its own copy, at the end for -1, so ext is freed whether or not the call
  // succeeded.
  int ok = X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return base::Fail(base::Error(OpenSSLError("add extension")));
  return base::Ok();
}

base::Result<std::string> CreateCertDER(EVP_PKEY* key, std::string_view cn) {
  CertPtr cert = WrapCert(X509_new());
  if (!cert) return base::Fail(base::Error(OpenSSLError("x509 alloc")));
  X509* x = cert.get();
  if (X509_set_version(x, X509_VERSION_3) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(x), 1) != 1) {
    return base::Fail(base::Error(OpenSSLError("version/serial")));
  }
  X509_NAME* name = X509_get_subject_name(x);
  // The length is passed explicitly because cn need not end in a NUL. Using the same name as
  // subject and issuer is what marks the certificate as self-issued.
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                                 static_cast<int>(cn.size()), -1, 0) != 1 ||
      X509_set_issuer_name(x, name) != 1) {
    return base::Fail(base::Error(OpenSSLError("subject")));
  }
  if (auto st = SetValidity(x); !st) return base::Fail(st.error());
  if (X509_set_pubkey(x, key) != 1) return base::Fail(base::Error(OpenSSLError("public key")));
  if (auto st = AddExtension(x, NID_key_usage, "critical,digitalSignature"); !st) return base::Fail(st.error());
  if (auto st = AddExtension(x, NID_ext_key_usage, "serverAuth,clientAuth"); !st) return base::Fail(st.error());
  // Signing comes last because the signature covers the fields set above; a change after it would
  // make the signature invalid. The digest is null because Ed25519 does its own hashing and
  // OpenSSL rejects a separate one.
  if (X509_sign(x, key, nullptr) <= 0) return base::Fail(base::Error(OpenSSLError("sign")));
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, so it has to be released with
  // OPENSSL_free after the copy.
  int n = i2d_X509(x, &der);
  if (n <= 0) return base::Fail(base::Error(OpenSSLError("encode")));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// CertPublicKey gives the raw Ed25519 public key of a certificate, or
// nothing when the certificate carries another kind of key.
std::optional<std::array<uint8_t, 32>> CertPublicKey(X509* cert) {
  // The key is borrowed from cert and must not be freed here.
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  if (pub == nullptr || EVP_PKEY_get_id(pub) != EVP_PKEY_ED25519) return std::nullopt;
  std::array<uint8_t, 32> raw{};
  size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(pub, raw.data(), &len) != 1 || len != raw.size()) return std::nullopt;
  return raw;
}

// KeyMatches tells whether priv's seed yields both its own public half and
// the certificate's key.
bool KeyMatches(const PrivateKey& priv, X509* cert) {
  auto cert_pub = CertPublicKey(cert);
  if (!cert_pub) return false;
  PkeyPtr key = KeyFromSeed(priv.data());
  if (!key) return false;
  std::array<uint8_t, 32> derived{};
  size_t len = derived.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), derived.data(), &len) != 1) return false;
  return derived == *cert_pub && std::memcmp(derived.data(), priv.data() + 32, 32) == 0;
}

}  // namespace

// The certificate is built, encoded and then parsed back, so a generated identity holds the same
// pair of forms as a loaded one.
base::Result<Identity> Generate(std::string_view common_name) {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (raw == nullptr) return base::Failf("gen key: {}", OpenSSLError("no random source"));
  PkeyPtr key(raw);
  Identity id;
  size_t len = 32;
  // len goes in as the room available and comes back as the bytes written. The seed fills bytes 0
  // to 31 of Priv and the public key bytes 32 to 63, the layout KeyMatches and KeyFromSeed count
  // on.
  if (EVP_PKEY_get_raw_private_key(key.get(), id.Priv.data(), &len) != 1 || len != 32) {
    return base::Failf("gen key: {}", OpenSSLError("raw private key"));
  }
  len = 32;
  if (EVP_PKEY_get_raw_public_key(key.get(), id.Priv.data() + 32, &len) != 1 || len != 32) {
    return base::Failf("gen key: {}", OpenSSLError("raw public key"));
  }
  auto der = CreateCertDER(key.get(), common_name);
  if (!der) return base::Fail(base::Wrapf(der.error(), "create cert: "));
  auto cert = ParseDER(*der);
  if (!cert) return base::Fail(base::Wrapf(cert.error(), "parse cert: "));
  id.Cert = std::move(*cert);
  id.DER = std::move(*der);
  return id;
}

// The certificate is decoded before the key file is opened, so a bad certificate is reported even
// when the key is missing too.
base::Result<Identity> Parse(std::string_view cert_pem, const std::string& key_path) {
  BioPtr in(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  if (!in) OutOfResources();
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long data_len = 0;
  if (PEM_read_bio(in.get(), &name, &header, &data, &data_len) != 1) {
    // The failed read leaves entries in OpenSSL's queue; left there, they would be taken for the
    // cause of the next error.
    ERR_clear_error();
    return base::Failf("pki: нет PEM-блока");
  }
  std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(data_len));
  // PEM_read_bio allocated all three buffers and the caller owns them. The DER has been copied by
  // now, and the label and header are dropped unread.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);

  auto cert = ParseDER(der);
  if (!cert) return base::Fail(base::Wrapf(cert.error(), "pki: parse cert: "));
  auto key = base::ReadFile(key_path);
  if (!key) return base::Fail(base::Wrapf(key.error(), "pki: read key: "));
  // The exact size is also what keeps the memcpy below within both buffers. A PEM key or a file
  // with a trailing newline is refused here.
  if (key->size() != 64) return base::Failf("pki: неверный размер приватного ключа {}", key->size());

  Identity id;
  std::memcpy(id.Priv.data(), key->data(), 64);
  // KeyMatches would also fail for a certificate with another kind of key; testing that first
  // gives it a message of its own.
  if (!CertPublicKey(cert->get())) return base::Failf("pki: ключ сертификата не Ed25519");
  if (!KeyMatches(id.Priv, cert->get())) return base::Failf("pki: приватный ключ не соответствует сертификату");
  id.Cert = std::move(*cert);
  id.DER = std::move(der);
  return id;
}

std::string Identity::CertPEM() const {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) OutOfResources();
  const auto* der = reinterpret_cast<const unsigned char*>(DER.data());
  if (PEM_write_bio(out.get(), "CERTIFICATE", "", der, static_cast<long>(DER.size())) <= 0) OutOfResources();
  return BioText(out.get());
}

// Gives an empty string when there is no certificate or the encoding fails. The X509_PUBKEY is
// borrowed from Cert; just buf is freed.
std::string Identity::PubSPKI() const {
  if (!Cert) return {};
  unsigned char* buf = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(Cert.get()), &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// The signed message is the 32-byte digest, under plain Ed25519. A verifier must hash the same
// bytes with SHA-256 first and then check the signature over that digest.
Signature Identity::SignRotation(std::string_view new_spki, uint32_t version) const {
  std::string msg(new_spki);
  // The version goes in as four bytes, highest first: 258 is appended as 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) msg.push_back(static_cast<char>((version >> shift) & 0xff));
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), digest);

  PkeyPtr key = KeyFromSeed(Priv.data());
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!key || !ctx) OutOfResources();
  Signature sig{};
  size_t sig_len = sig.size();
  // Ed25519 in OpenSSL takes no digest name and works in one shot only, hence the null arguments
  // and EVP_DigestSign without update calls.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &sig_len, digest, sizeof digest) != 1) {
    OutOfResources();
  }
  return sig;
}

std::string Identity::PrivateKeyPEM() const {
  PkeyPtr key = KeyFromSeed(Priv.data());
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!key || !out) OutOfResources();
  if (PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) OutOfResources();
  return BioText(out.get());
}

// A null certificate or a failed encoding returns the fingerprint as initialised, with no error
// reported. The hash covers the key structure alone, so a new certificate for the same key keeps
// its fingerprint.
Fingerprint SPKIFingerprintFromCert(const X509* cert) {
  Fingerprint fp{};
  if (cert == nullptr) return fp;
  unsigned char* buf = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &buf);
  if (n <= 0) return fp;
  SHA256(buf, static_cast<size_t>(n), fp.data());
  OPENSSL_free(buf);
  return fp;
}

}  // namespace drovantis::pki
