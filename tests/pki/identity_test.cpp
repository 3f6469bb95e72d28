/*
 * Checks Ed25519 identities by handing their parts to the openssl program and to libcrypto, then
 * tests how Parse reads them back. Most tests take an identity from MustGenerate, write its PEM,
 * key or signature into a TempDir, and pass the paths to OpenSSL for output or to OpenSSLExit for
 * a bare exit code. Parse takes the certificate as PEM text but the key as the path of a file with
 * its raw bytes. An openssl program must be available to the runner.
 */
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "internal/base/command.h"
#include "internal/base/files.h"
#include "internal/pki/pki.h"

namespace drovantis::pki {
namespace {

namespace fs = std::filesystem;

// Owns a directory for one test and removes it with its contents on destruction, so paths handed
// out by File and Path are of use only while the object lives.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "pki-test-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, which is why it gets the string's own
    // writable buffer.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  // Returns the path so that a call can stand directly in an argument list. A failed write marks
  // the test as failed, but the path is still returned.
  std::string File(const std::string& name, std::string_view data) const {
    std::string p = base::JoinPath(path_, name);
    EXPECT_TRUE(base::WriteFile(p, data, 0600));
    return p;
  }
  // Only builds the name and creates nothing: it serves for files that openssl is to write and for
  // a key file that must be absent.
  std::string Path(const std::string& name) const { return base::JoinPath(path_, name); }

 private:
  std::string path_;
};

// Returns standard output. A command that cannot be run yields an empty string, and a nonzero exit
// still returns the output; both fail the test without stopping it.
std::string OpenSSL(const std::vector<std::string>& args) {
  base::ExecRunner r;
  auto res = r.Run("openssl", args);
  EXPECT_TRUE(res) << (res ? "" : res.error().Message());
  if (!res) return {};
  EXPECT_EQ(res->exit_code, 0) << res->err;
  return res->out;
}

// For commands that may rightly fail, such as a signature check: the exit code goes to the caller
// without failing the test, and -1 means the run gave no result.
int OpenSSLExit(const std::vector<std::string>& args) {
  base::ExecRunner r;
  auto res = r.Run("openssl", args);
  return res ? res->exit_code : -1;
}

// The length comes from n, so zero bytes inside keys and digests are kept.
std::string Bytes(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// On failure the test is marked as failed and an empty Identity comes back, because an error
// result must not be dereferenced.
Identity MustGenerate(std::string_view cn) {
  auto id = Generate(cn);
  EXPECT_TRUE(id) << (id ? "" : id.error().Message());
  return id ? *id : Identity{};
}

TEST(Generate, CertificateFieldsAsOpenSSLSeesThem) {
  TempDir dir;
  Identity id = MustGenerate("node");
  std::string pem = dir.File("c.pem", id.CertPEM());
  std::string text = OpenSSL({"x509", "-in", pem, "-noout", "-text"});

  EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
  EXPECT_NE(text.find("Serial Number: 1 (0x1)"), std::string::npos) << text;
  EXPECT_NE(text.find("Signature Algorithm: ED25519"), std::string::npos) << text;
  // The newline right after the name shows that the issuer has no further parts; the subject check
  // works the same way.
  EXPECT_NE(text.find("Issuer: CN = node\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: CN = node\n"), std::string::npos) << text;
  EXPECT_NE(text.find("X509v3 Key Usage: critical\n                Digital Signature\n"), std::string::npos) << text;
  EXPECT_NE(text.find("X509v3 Extended Key Usage: \n                TLS Web Server Authentication, TLS Web Client "
                      "Authentication\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Basic Constraints"), std::string::npos) << text;
  // With key usage and extended key usage found above, a count of 2 leaves no room for another
  // extension.
  EXPECT_EQ(X509_get_ext_count(id.Cert.get()), 2);

  // Validity: an hour back, a hundred calendar years ahead.
  const ASN1_TIME* nb = X509_get0_notBefore(id.Cert.get());
  const ASN1_TIME* na = X509_get0_notAfter(id.Cert.get());
  struct tm b {}, a {};
  ASSERT_EQ(ASN1_TIME_to_tm(nb, &b), 1);
  ASSERT_EQ(ASN1_TIME_to_tm(na, &a), 1);
  time_t now = time(nullptr);
  // timegm reads the fields as UTC. For a certificate made at T and now = T + 2, the sum is (T + 2
  // - 3600) - (T - 3600) = 2, so the 60 seconds allow for a slow run.
  EXPECT_NEAR(static_cast<double>(now - 3600 - timegm(&b)), 0, 60);
  struct tm n {};
  gmtime_r(&now, &n);
  // Calendar years are compared, not days: 100 times 365 days would fall short by the 24 or 25
  // leap days of a century.
  EXPECT_EQ(a.tm_year, n.tm_year + 100);
  EXPECT_EQ(a.tm_mon, n.tm_mon);

  // Self-signed with its own key.
  EXPECT_EQ(X509_verify(id.Cert.get(), X509_get0_pubkey(id.Cert.get())), 1);
}

TEST(Generate, FreshKeysEachTime) {
  Identity a = MustGenerate("node");
  Identity b = MustGenerate("node");
  EXPECT_NE(a.Priv, b.Priv);
  EXPECT_NE(a.DER, b.DER);
  for (const Identity* id : {&a, &b}) {
    // The serial number stays 1 in both, so it is not what makes the two certificates differ.
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(id->Cert.get())), 1);
  }
  // The second half of Priv is the certificate's public key.
  EXPECT_EQ(a.PubSPKI().substr(a.PubSPKI().size() - 32), Bytes(a.Priv.data() + 32, 32));
}

TEST(Identity, SPKIAndFingerprintMatchOpenSSL) {
  TempDir dir;
  Identity id = MustGenerate("node");
  std::string pem = dir.File("c.pem", id.CertPEM());
  std::string pub = dir.File("pub.pem", OpenSSL({"x509", "-in", pem, "-noout", "-pubkey"}));
  std::string spki_path = dir.Path("spki.der");
  // The certificate's public key came out as PEM; this turns it into the DER bytes that PubSPKI
  // must equal.
  OpenSSL({"pkey", "-pubin", "-in", pub, "-outform", "DER", "-out", spki_path});
  auto spki = base::ReadFile(spki_path);
  ASSERT_TRUE(spki);
  EXPECT_EQ(id.PubSPKI(), *spki);

  std::string digest_path = dir.Path("spki.sha");
  // With -binary the file holds the raw digest, not hex text, and can be compared with the
  // fingerprint as it is.
  OpenSSL({"dgst", "-sha256", "-binary", "-out", digest_path, spki_path});
  Fingerprint fp = SPKIFingerprintFromCert(id.Cert.get());
  EXPECT_EQ(Bytes(fp.data(), fp.size()), *base::ReadFile(digest_path));

  // The same over the certificate re-read from its DER.
  const auto* p = reinterpret_cast<const unsigned char*>(id.DER.data());
  // d2i_X509 moves the pointer it is given past the bytes it reads, so it gets the separate
  // variable p. The new certificate belongs to CertPtr, which frees it.
  CertPtr again(d2i_X509(nullptr, &p, static_cast<long>(id.DER.size())), X509_free);
  ASSERT_TRUE(again);
  EXPECT_EQ(SPKIFingerprintFromCert(again.get()), fp);
}

TEST(Identity, RotationSignatureVerifiesWithOpenSSL) {
  TempDir dir;
  Identity old_id = MustGenerate("node");
  Identity new_id = MustGenerate("node");
  std::string spki = new_id.PubSPKI();
  std::string pub = dir.File("old.pub", OpenSSL({"x509", "-in", dir.File("old.pem", old_id.CertPEM()), "-noout",
                                                 "-pubkey"}));

  // The verifier builds its own digest of SPKI || version (big-endian).
  auto digest_of = [&](uint32_t v, const std::string& name) {
    std::string msg = spki;
    // The braces build the string from four chars, so zero bytes count: version 1 appends 00 00 00
    // 01. Version 0x01020304 appends 01 02 03 04, which would expose a wrong byte order.
    msg += std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
    std::string out = dir.Path(name + ".sha");
    OpenSSL({"dgst", "-sha256", "-binary", "-out", out, dir.File(name + ".msg", msg)});
    return out;
  };
  std::string d1 = digest_of(1, "v1");
  std::string d2 = digest_of(0x01020304, "v2");

  Signature s1 = old_id.SignRotation(spki, 1);
  Signature s2 = old_id.SignRotation(spki, 0x01020304);
  EXPECT_NE(s1, s2);
  std::string f1 = dir.File("s1", Bytes(s1.data(), s1.size()));
  std::string f2 = dir.File("s2", Bytes(s2.data(), s2.size()));
  auto verify = [&](const std::string& digest, const std::string& sig, const std::string& key) {
    // With -rawin the digest file is taken as the message itself, so what is signed is the 32-byte
    // SHA-256 value, not the SPKI and version directly.
    return OpenSSLExit({"pkeyutl", "-verify", "-pubin", "-inkey", key, "-rawin", "-in", digest, "-sigfile", sig});
  };
  EXPECT_EQ(verify(d1, f1, pub), 0);
  EXPECT_EQ(verify(d2, f2, pub), 0);
  EXPECT_NE(verify(d2, f1, pub), 0);  // version is bound into the signature
  std::string new_pub =
      dir.File("new.pub", OpenSSL({"x509", "-in", dir.File("new.pem", new_id.CertPEM()), "-noout", "-pubkey"}));
  EXPECT_NE(verify(d1, f1, new_pub), 0);  // signed by the old key, not the new
}

TEST(Identity, PrivateKeyPEMIsTheSameKey) {
  TempDir dir;
  Identity id = MustGenerate("node");
  std::string key = dir.File("k.pem", id.PrivateKeyPEM());
  std::string from_key = OpenSSL({"pkey", "-in", key, "-pubout"});
  std::string from_cert = OpenSSL({"x509", "-in", dir.File("c.pem", id.CertPEM()), "-noout", "-pubkey"});
  // Openssl derives one public key from the private key and reads the other from the certificate;
  // equal text proves that they belong together.
  EXPECT_EQ(from_key, from_cert);
}

TEST(Parse, RoundTripAndErrors) {
  TempDir dir;
  Identity id = MustGenerate("node");
  Identity other = MustGenerate("node");
  // Key files hold the 64 raw bytes of Priv, the 32-byte seed followed by the 32-byte public key,
  // with no PEM around them.
  std::string good_key = dir.File("good.key", Bytes(id.Priv.data(), 64));
  std::string other_key = dir.File("other.key", Bytes(other.Priv.data(), 64));
  std::string key32 = dir.File("k32", Bytes(id.Priv.data(), 32));
  std::string key65 = dir.File("k65", Bytes(id.Priv.data(), 64) + "x");
  // A key whose public half was damaged while the seed is intact.
  std::string bad_half = Bytes(id.Priv.data(), 64);
  // Index 40 lies in the public half, bytes 32 to 63, and flipping one bit is sure to change it.
  bad_half[40] ^= 1;
  std::string bad_half_key = dir.File("badhalf.key", bad_half);
  std::string pem = id.CertPEM();

  // DER with one extra byte, wrapped as a PEM block.
  Identity trailing = id;
  trailing.DER += '\0';

  struct Case {
    std::string what;
    std::string pem;
    std::string key;
    std::string want_error;  // empty: parses; a text ending in ": " is a prefix
  };
  // The first PEM block decides: text before it and blocks after it are ignored, but a leading
  // block of another type is an error even when a good certificate follows.
  const std::vector<Case> cases = {
      {"plain", pem, good_key, ""},
      {"text before the block", "issued by hand\n\n" + pem, good_key, ""},
      {"later blocks ignored", pem + other.CertPEM(), good_key, ""},
      {"no block", "not pem at all", good_key, "pki: нет PEM-блока"},
      {"empty", "", good_key, "pki: нет PEM-блока"},
      {"first block not a certificate", "-----BEGIN JUNK-----\nAAECAw==\n-----END JUNK-----\n" + pem, good_key,
       "pki: parse cert: "},
      {"trailing data inside the block", trailing.CertPEM(), good_key, "pki: parse cert: x509: trailing data"},
      {"missing key", pem, dir.Path("absent.key"), "pki: read key: "},
      {"bare seed", pem, key32, "pki: неверный размер приватного ключа 32"},
      {"one byte too many", pem, key65, "pki: неверный размер приватного ключа 65"},
      {"key of another identity", pem, other_key, "pki: приватный ключ не соответствует сертификату"},
      {"damaged public half", pem, bad_half_key, "pki: приватный ключ не соответствует сертификату"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.pem, c.key);
    if (c.want_error.empty()) {
      // This has to stop the test, because the next lines dereference got.
      ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
      EXPECT_EQ(got->Priv, id.Priv) << c.what;
      EXPECT_EQ(got->DER, id.DER) << c.what;
      EXPECT_EQ(SPKIFingerprintFromCert(got->Cert.get()), SPKIFingerprintFromCert(id.Cert.get())) << c.what;
      continue;
    }
    ASSERT_FALSE(got) << c.what;
    const std::string& msg = got.error().Message();
    if (c.want_error.ends_with(": ")) {
      // The rest of such a message comes from a lower layer, so only its presence is required, not
      // its wording.
      EXPECT_TRUE(msg.starts_with(c.want_error) && msg.size() > c.want_error.size()) << c.what << ": " << msg;
    } else {
      EXPECT_EQ(msg, c.want_error) << c.what;
    }
  }
}

TEST(Parse, RefusesCertificateWithAnotherKeyType) {
  TempDir dir;
  std::string key = dir.Path("ec.key");
  std::string cert = dir.Path("ec.pem");
  // The -nodes option leaves the new key unencrypted, so openssl does not ask for a passphrase.
  OpenSSL({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out",
           cert, "-subj", "/CN=hub", "-days", "1"});
  Identity id = MustGenerate("node");
  // The key file has the valid size of 64 bytes, so the refusal must come from the certificate's
  // P-256 key.
  auto got = Parse(*base::ReadFile(cert), dir.File("k", Bytes(id.Priv.data(), 64)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "pki: ключ сертификата не Ed25519");
}

}  // namespace
}  // namespace drovantis::pki
