// The files of a profile directory and the cluster names that become
// directory names.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

#include "internal/agent/profile/profile.h"
#include "internal/base/files.h"
#include "internal/base/gofmt.h"
#include "internal/base/utf8.h"
#include "internal/logx/logx.h"

namespace drovantis::agent {

namespace {

// Maps a cluster name to its directory under clusters and reads, writes and removes the small
// files kept there. Optional reads go through readProfileFile and turn a missing file into nullopt
// silently, a bad one into nullopt plus a throttled warning; the tunnel key readers return errors
// instead, because a key has no usable default. The warnings of all profiles share one table of
// times under g_warnMu. profileDir joins the cluster name as given, so a name from outside has to
// pass CheckClusterName first.
constexpr size_t kMaxClusterName = 64;
constexpr auto kFileWarnPeriod = std::chrono::seconds(30);
constexpr size_t kWGKeySize = 32;

// A link counts as present: it is then refused by the read, not replaced.
bool Present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

// A valid name is a single path component: '/' is not an accepted character, and "." and ".." need
// their own test because the dot is. An empty name is refused too, as it names no directory of its
// own. The length counts bytes, so 64 passes and 65 does not.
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

// A failed write is only logged, so callers cannot learn of it. The "write:" prefix gives write
// failures their own throttle entry, so a recent read warning on the same path does not silence
// them.
void saveCacheFile(const std::string& dir, const std::string& name, std::string_view data) {
  const std::string path = base::JoinPath(dir, name);
  auto st = writeProfileFile(dir, name, data);
  if (!st && fileWarnAllowed("write:" + path)) logx::Warnf("agent: кэш {} не записан: {}", path, st.error());
}

base::Status removeProfileDir(const std::string& dataDir, const std::string& cluster) {
  // Must stay ahead of the path building: with a name such as ".." the recursive removal below
  // would reach outside the cluster's directory.
  if (auto st = CheckClusterName("remove", cluster); !st) return st;
  const std::string dir = profileDir(dataDir, cluster);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    // A directory that is already gone counts as removed, so the call can be repeated.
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

namespace {
// When each file (or other key) was last warned about; process-wide, as
// several profiles' tasks warn.
std::mutex g_warnMu;
std::map<std::string, std::chrono::steady_clock::time_point> g_warnedAt;  // g_warnMu
}  // namespace

void resetFileWarnsForTest() {
  std::lock_guard<std::mutex> lk(g_warnMu);
  g_warnedAt.clear();
}

// Lets one warning per key through in each kFileWarnPeriod. With calls at 0, 10 and 31 seconds the
// first and third return true; the one at 10 is refused and leaves the stored time alone, so
// steady repeats cannot postpone the next warning for ever.
bool fileWarnAllowed(const std::string& key) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lk(g_warnMu);
  // try_emplace leaves an existing entry untouched, so one lookup both records a new key and finds
  // the old time.
  auto [it, fresh] = g_warnedAt.try_emplace(key, now);
  if (fresh) return true;
  if (now - it->second < kFileWarnPeriod) return false;
  it->second = now;
  return true;
}

void warnStateFile(const std::string& path, const base::Error& e) {
  if (fileWarnAllowed(path)) logx::Warnf("agent: {}", e);
}

base::Result<std::string> readProfileFile(const std::string& dir, const std::string& name, size_t maxBytes) {
  return base::ReadStateFile(base::JoinPath(dir, name), maxBytes);
}

std::optional<std::string> readOptionalFile(const std::string& dir, const std::string& name, size_t maxBytes) {
  auto v = readProfileFile(dir, name, maxBytes);
  if (v) return std::move(*v);
  if (!v.error().Is(base::ErrorKind::kNotFound)) warnStateFile(base::JoinPath(dir, name), v.error());
  return std::nullopt;
}

// Bytes that do not decode as UTF-8 fail just like unprintable runes. Empty text passes, so
// callers that need a value test for emptiness themselves.
bool printableText(std::string_view s) {
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    if (!r.valid || !base::IsPrint(r.rune)) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

base::Error notOneLine(const std::string& path) {
  return base::Errorf("{}: файл содержит не текст одной строки", path);
}

std::optional<std::string> readOptionalLine(const std::string& dir, const std::string& name, bool trim) {
  auto v = readOptionalFile(dir, name);
  if (!v) return v;
  // Trimming comes before the check, so with trim set a newline at the end of the file does not
  // get the value rejected.
  std::string text = trim ? std::string(base::TrimSpace(*v)) : std::move(*v);
  if (printableText(text)) return text;
  const std::string path = base::JoinPath(dir, name);
  warnStateFile(path, notOneLine(path));
  return std::nullopt;
}

std::string LoadNodeName(const std::string& dataDir) {
  return readOptionalLine(dataDir, "node.name", true).value_or(std::string());
}

std::string loadLastAddr(const std::string& dir) {
  return readOptionalLine(dir, "server.last", true).value_or(std::string());
}

// Despite its name this never generates a key: a missing file is an error, and CreateWGKeyFile is
// the one that makes keys.
base::Result<dataplane::WGKeypair> LoadOrGenWGKeyFile(const std::string& dir, const std::string& name) {
  const std::string path = base::JoinPath(dir, name);
  auto raw = base::ReadStateFile(path, kProfileValueMax);
  if (!raw) {
    if (raw.error().Is(base::ErrorKind::kNotFound)) {
      return base::Failf("{}: ключ туннеля отсутствует (создаётся только при вступлении в кластер)", path);
    }
    return base::Fail(raw.error());
  }
  // Padding or cutting a damaged key would bring up a tunnel no hub knows.
  if (raw->size() != kWGKeySize) {
    return base::Failf("{}: ключ туннеля — {} байт, а не {}", path, raw->size(), kWGKeySize);
  }
  std::array<uint8_t, kWGKeySize> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>((*raw)[i]);
  return dataplane::WGKeypairFromPriv(key);
}

base::Result<dataplane::WGKeypair> CreateWGKeyFile(const std::string& dir, const std::string& name) {
  // Whatever already stands at the path is loaded, never overwritten; a damaged key therefore
  // comes back as an error rather than being replaced by a new one.
  if (Present(base::JoinPath(dir, name))) return LoadOrGenWGKeyFile(dir, name);
  auto kp = dataplane::GenerateWGKeypair();
  if (!kp) return base::Fail(kp.error());
  std::string_view priv(reinterpret_cast<const char*>(kp->Priv.data()), kp->Priv.size());
  // The pair is returned only once its private half is stored, so the caller never gets a key that
  // a restart would lose.
  if (auto st = writeProfileFile(dir, name, priv); !st) return base::Fail(st.error());
  return kp;
}

}  // namespace drovantis::agent
