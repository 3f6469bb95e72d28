// The files of a profile directory and the cluster names that become
// directory names.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/agent/profile/profile.h"
#include "internal/base/files.h"
#include "internal/base/gofmt.h"

namespace drovantis::agent {

namespace {

constexpr size_t kMaxClusterName = 64;

bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

bool ValidClusterName(std::string_view name) {
  if (name.empty() || name.size() > kMaxClusterName || name == "." || name == "..") return false;
  for (char c : name) {
    if (!NameChar(c)) return false;
  }
  return true;
}

base::Status CheckClusterName(std::string_view what, std::string_view name) {
  if (ValidClusterName(name)) return base::Ok();
  return base::Failf("{}: недопустимое имя кластера {} (буквы, цифры, '.', '_', '-', до 64 байт)", what,
                     base::Quote(name));
}

std::string clustersDir(const std::string& dataDir) { return base::JoinPath(dataDir, "clusters"); }

std::string profileDir(const std::string& dataDir, const std::string& cluster) {
  return base::JoinPath(clustersDir(dataDir), cluster);
}

base::Status writeProfileFile(const std::string& dir, const std::string& name, std::string_view data) {
  return base::WriteFileAtomic(base::JoinPath(dir, name), data, kProfileFileMode);
}

base::Status removeProfileDir(const std::string& dataDir, const std::string& cluster) {
  if (auto st = CheckClusterName("remove", cluster); !st) return st;
  const std::string dir = profileDir(dataDir, cluster);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(base::ErrnoError("lstat " + dir, errno));
  }
  std::error_code ec;
  // remove_all does not descend through symbolic links, and a link given
  // to it directly is removed itself; the target stays untouched.
  std::filesystem::remove_all(dir, ec);
  if (ec) return base::Failf("remove {}: {}", dir, ec.message());
  return base::Ok();
}

std::string LoadNodeName(const std::string& dataDir) {
  auto v = base::ReadFile(base::JoinPath(dataDir, "node.name"));
  return v ? *v : std::string();
}

std::string loadLastAddr(const std::string& dir) {
  auto v = base::ReadFile(base::JoinPath(dir, "server.last"));
  return v ? std::string(base::TrimSpace(*v)) : std::string();
}

base::Result<dataplane::WGKeypair> LoadOrGenWGKeyFile(const std::string& dir, const std::string& name) {
  const std::string path = base::JoinPath(dir, name);
  auto raw = base::ReadFile(path);
  if (!raw) {
    if (raw.error().Is(base::ErrorKind::kNotFound)) {
      return base::Failf("{}: ключ туннеля отсутствует (создаётся только при вступлении в кластер)", path);
    }
    return base::Fail(raw.error());
  }
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size() && i < raw->size(); ++i) key[i] = static_cast<uint8_t>((*raw)[i]);
  return dataplane::WGKeypairFromPriv(key);
}

base::Result<dataplane::WGKeypair> CreateWGKeyFile(const std::string& dir, const std::string& name) {
  if (base::FileExists(base::JoinPath(dir, name))) return LoadOrGenWGKeyFile(dir, name);
  auto kp = dataplane::GenerateWGKeypair();
  if (!kp) return base::Fail(kp.error());
  std::string_view priv(reinterpret_cast<const char*>(kp->Priv.data()), kp->Priv.size());
  if (auto st = writeProfileFile(dir, name, priv); !st) return base::Fail(st.error());
  return kp;
}

}  // namespace drovantis::agent
