/*
 * Reads KEY=VALUE settings from files and the environment. A path list picked for the server or
 * the client goes through LoadPaths, which parses each file with LoadFile and merges the results
 * into one Map. Get answers from a Map the caller already holds, while Lookup loads both sets of
 * files anew on each call. In both, a non-empty environment variable named like the key wins over
 * the files.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/config/config.h"

namespace drovantis::config {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Fills out only after the read reached end of file; on failure out keeps its old content. A read
// interrupted by a signal (EINTR) is tried again.
bool ReadWhole(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string data;
  char buf[8192];
  bool ok = true;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  if (ok) *out = std::move(data);
  return ok;
}

}  // namespace

Map LoadFile(const std::string& path) {
  Map m;
  std::string content;
  if (!ReadWhole(path, &content)) return m;
  std::string_view rest(content);
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = Trim(rest.substr(0, nl));
    if (!line.empty() && line.front() != '#') {
      size_t eq = line.find('=');
      if (eq != std::string_view::npos && eq != 0) {
        // The split is at the first '=', so "A = b=c" gives key "A" and value "b=c"; a key
        // repeated further down replaces the earlier value.
        m.insert_or_assign(std::string(Trim(line.substr(0, eq))),
                           std::string(Trim(line.substr(eq + 1))));
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return m;
}

std::vector<std::string> ServerPaths() {
  if (IsDarwin()) return {"/usr/local/etc/drovantis.conf"};
  return {"/etc/drovantis.conf", "/etc/default/drovantis.conf"};
}

std::vector<std::string> ClientPaths() {
  std::string explicitPath = Env("DROVANTIS_CONFIG");
  if (!explicitPath.empty()) return {explicitPath};
  std::string home = Env("HOME");
  if (home.empty()) return {};
  return {home + "/.drovantis.conf", home + "/.config/drovantis/drovantis.conf"};
}

Map LoadPaths(const std::vector<std::string>& paths) {
  Map merged;
  for (const auto& p : paths) {
    // Later paths win: a key present in both files takes its value from the second one, even when
    // that value is empty.
    for (auto& [k, v] : LoadFile(p)) merged.insert_or_assign(k, std::move(v));
  }
  return merged;
}

Map ServerLoad() { return LoadPaths(ServerPaths()); }
Map ClientLoad() { return LoadPaths(ClientPaths()); }

std::string Get(const Map& m, std::string_view key, std::string_view def) {
  std::string env = Env(std::string(key).c_str());
  if (!env.empty()) return env;
  auto it = m.find(key);
  if (it != m.end() && !it->second.empty()) return it->second;
  return std::string(def);
}

std::string Lookup(std::string_view key, std::string_view def) {
  std::string env = Env(std::string(key).c_str());
  if (!env.empty()) return env;
  // Both maps are built before the loop starts; an empty server value counts as unset and lets the
  // client map answer.
  for (const Map& m : {ServerLoad(), ClientLoad()}) {
    auto it = m.find(key);
    if (it != m.end() && !it->second.empty()) return it->second;
  }
  return std::string(def);
}

}  // namespace drovantis::config
