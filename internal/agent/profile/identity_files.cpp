#include <cerrno>
#include <sys/stat.h>

#include "internal/agent/profile/identity_files.h"
#include "internal/base/files.h"
#include "internal/base/gofmt.h"
#include "internal/logx/logx.h"

namespace drovantis::agent {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr size_t kCertMax = size_t{64} << 10;
constexpr size_t kKeyMax = 4096;

enum class Presence { kAbsent, kPresent, kUnknown };

// Only a definite "no such file" counts as absent: a file we cannot stat
// (permissions, I/O) may still hold an enrolled key.  A link or anything
// but a regular file is never used: it would hand the identity to another
// file, or hang start-up on a FIFO.
Presence PresenceOf(const std::string& path, std::string* why) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) return Presence::kPresent;
    *why = "не обычный файл";
    return Presence::kUnknown;
  }
  int err = errno;
  if (err == ENOENT) return Presence::kAbsent;
  *why = base::ErrnoError("stat", err).Message();
  return Presence::kUnknown;
}

// Errors of the key half name the key file; the rest the certificate.
bool IsKeyError(const base::Error& e) {
  const std::string& m = e.Message();
  return base::HasPrefix(m, "pki: read key") || base::HasPrefix(m, "pki: неверный размер") ||
         base::HasPrefix(m, "pki: приватный ключ");
}

base::Result<pki::Identity> CreateIdentity(const std::string& cert_path, const std::string& key_path) {
  auto id = pki::Generate("node");
  if (!id) return base::Fail(id.error());
  std::string_view key(reinterpret_cast<const char*>(id->Priv.data()), id->Priv.size());
  // The key goes first: a certificate on disk always has its key beside it.
  if (auto st = base::WriteFileAtomic(key_path, key, kFileMode); !st) {
    return base::Fail(base::Wrapf(st.error(), "identity: {}: ", key_path));
  }
  if (auto st = base::WriteFileAtomic(cert_path, id->CertPEM(), kFileMode); !st) {
    return base::Fail(base::Wrapf(st.error(), "identity: {}: ", cert_path));
  }
  logx::Infof("identity: создано новое удостоверение узла {}", cert_path);
  return id;
}

}  // namespace

base::Result<pki::Identity> LoadOrCreateIdentity(const std::string& prefix) {
  const std::string cert_path = prefix + ".cert";
  const std::string key_path = prefix + ".key";
  std::string why;
  Presence cert = PresenceOf(cert_path, &why);
  if (cert == Presence::kUnknown) return base::Failf("identity: {}: {}", cert_path, why);
  Presence key = PresenceOf(key_path, &why);
  if (key == Presence::kUnknown) return base::Failf("identity: {}: {}", key_path, why);

  if (cert == Presence::kAbsent && key == Presence::kAbsent) return CreateIdentity(cert_path, key_path);
  if (cert == Presence::kAbsent) {
    return base::Failf("identity: {}: файл отсутствует, а {} есть; удостоверение не пересоздаётся", cert_path,
                       key_path);
  }
  if (key == Presence::kAbsent) {
    return base::Failf("identity: {}: файл отсутствует, а {} есть; удостоверение не пересоздаётся", key_path,
                       cert_path);
  }

  auto pem = base::ReadStateFile(cert_path, kCertMax);
  if (!pem) return base::Fail(base::Wrapf(pem.error(), "identity: {}: ", cert_path));
  // The key is read by the parser; it is checked here the same way first,
  // so that an oversized key file is refused before anything reads it.
  if (auto key = base::ReadStateFile(key_path, kKeyMax); !key) {
    return base::Fail(base::Wrapf(key.error(), "identity: {}: ", key_path));
  }
  auto id = pki::Parse(*pem, key_path);
  if (!id) {
    const std::string& file = IsKeyError(id.error()) ? key_path : cert_path;
    return base::Fail(base::Wrapf(id.error(), "identity: {}: ", file));
  }
  return id;
}

pki::Identity LoadOrGenIdentityPath(const std::string& prefix) {
  auto id = LoadOrCreateIdentity(prefix);
  if (!id) logx::Fatalf(id.error().Message());
  return std::move(*id);
}

pki::Identity LoadOrGenIdentity(const std::string& dir) {
  return LoadOrGenIdentityPath(base::JoinPath(dir, "identity"));
}

}  // namespace drovantis::agent
