/*
 * Tells the host platform apart by an environment variable and a marker file, and derives the
 * default data and configuration paths from that.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "internal/config/config.h"

namespace drovantis::config {

bool IsDarwin() {
  const char* v = std::getenv("OSTYPE");
  return v != nullptr && std::strcmp(v, "darwin") == 0;
}

std::string Platform() {
  if (IsDarwin()) return "macos";
  struct stat st;
  if (::stat("/etc/openwrt_release", &st) == 0) return "openwrt";
  return "linux";
}

std::string DefaultDataDir() {
  return IsDarwin() ? "/usr/local/var/drovantisd" : "/var/lib/drovantisd";
}

// front() needs a non-empty list, which both branches of ServerPaths give.
std::string DefaultConfigPath() { return ServerPaths().front(); }

}  // namespace drovantis::config
