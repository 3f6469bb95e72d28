// Node identities: an Ed25519 key with a self-signed X.509 certificate,
// the TLS client credential of hub connections and the signer of identity
// rotations.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/x509.h>

#include "internal/base/error.h"

namespace drovantis::pki {

// Priv is the standard 64-byte form: the 32-byte seed, then the public key.
using PrivateKey = std::array<uint8_t, 64>;
using Fingerprint = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;
using CertPtr = std::shared_ptr<X509>;

// Identity is never changed after it is made; share it freely.
struct Identity {
  PrivateKey Priv{};
  CertPtr Cert;     // parsed from DER
  std::string DER;  // the certificate exactly as made or read

  // CertPEM is DER as one PEM block of type "CERTIFICATE".
  std::string CertPEM() const;
  // PubSPKI is the certificate's SubjectPublicKeyInfo (DER).
  std::string PubSPKI() const;
  // SignRotation signs SHA-256(newSPKI || big-endian version) with Priv.
  Signature SignRotation(std::string_view new_spki, uint32_t version) const;
  // PrivateKeyPEM is Priv as an unencrypted PKCS#8 PEM block, the form TLS
  // stacks take a client key in.
  std::string PrivateKeyPEM() const;
};

// Generate makes a fresh key and a certificate for common_name: v3,
// serial 1, valid from an hour ago for 100 years, digital signature,
// server and client authentication, not a CA.
base::Result<Identity> Generate(std::string_view common_name);

// Parse takes the first PEM block of cert_pem (any type) as the
// certificate and key_path as the 64 raw key bytes, and refuses a key that
// does not belong to the certificate.
base::Result<Identity> Parse(std::string_view cert_pem, const std::string& key_path);

// SPKIFingerprintFromCert is SHA-256 of the certificate's
// SubjectPublicKeyInfo: the pin of a hub's key.
Fingerprint SPKIFingerprintFromCert(const X509* cert);

}  // namespace drovantis::pki
