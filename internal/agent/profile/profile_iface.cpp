// Tunnel interface names for new profiles: drovantis0 to drovantis48, each
// profile also reserving the name after its own (the plain interface of
// the same cluster).
#include <filesystem>

#include "internal/agent/profile/profile.h"
#include "internal/base/files.h"
#include "internal/base/gofmt.h"
#include "internal/topo/topo.h"

namespace drovantis::agent {

namespace {

// Picks the interface name for a new profile by collecting the names recorded in iface files and
// taking the lowest free index. Nothing is reserved here: until the caller stores the name, a
// second call returns the same one.
constexpr int kMaxIfaceIndex = 48;

void MarkIfaceFile(const std::string& path, std::set<std::string>& used) {
  auto raw = base::ReadStateFile(path, kProfileValueMax);
  if (!raw) return;
  std::string name(base::TrimSpace(*raw));
  if (name.empty()) return;
  used.insert(name);
  used.insert(topo::PlainFor(name));
}

}  // namespace

std::set<std::string> usedIface(const std::string& dataDir) {
  std::set<std::string> used;
  std::error_code ec;
  // If the clusters directory cannot be opened, the scan is skipped and only the data directory's
  // own iface file counts.
  std::filesystem::directory_iterator it(clustersDir(dataDir), ec);
  if (!ec) {
    for (const auto& e : it) MarkIfaceFile(base::JoinPath(e.path().string(), "iface"), used);
  }
  MarkIfaceFile(base::JoinPath(dataDir, "iface"), used);
  return used;
}

base::Result<std::string> nextSpokeIface(const std::string& dataDir, const std::string& /*cluster*/) {
  const auto used = usedIface(dataDir);
  // The bound is inclusive. With drovantis0 and drovantis1 in the set the result is drovantis2,
  // and gaps are filled first.
  for (int n = 0; n <= kMaxIfaceIndex; ++n) {
    std::string name = fmt::format("drovantis{}", n);
    if (!used.contains(name)) return name;
  }
  return base::Failf(
      "nextSpokeIface: пул интерфейсов узла исчерпан (drovantis0..drovantis{} = {} кластера) — отключите лишний "
      "кластер (`drovantis peers leave`) или удалите его профиль в {}",
      kMaxIfaceIndex, kMaxIfaceIndex + 1, clustersDir(dataDir));
}

}  // namespace drovantis::agent
