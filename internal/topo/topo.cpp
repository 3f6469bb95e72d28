#include "internal/topo/topo.h"

#include <cstdint>
#include <optional>

#include "internal/endpoint/endpoint.h"

namespace drovantis::topo {
namespace {

constexpr uint64_t kTooBig = UINT64_MAX;

// IfaceNumber reads the decimal number that makes up the whole text after
// the prefix; nullopt when anything else is there.  Overlong numbers
// saturate so that they still compare as too large.
std::optional<uint64_t> IfaceNumber(std::string_view rest) {
  if (rest.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v > (kTooBig - 9) / 10 ? kTooBig : v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

std::string PlainFor(std::string_view name) {
  uint64_t n = 0;
  if (name.starts_with(kIfacePrefix)) {
    auto v = IfaceNumber(name.substr(kIfacePrefix.size()));
    if (v && *v < kTooBig) n = *v;
  }
  return std::string(kIfacePrefix) + std::to_string(n + 1);
}

int SpokeListenPort(std::string_view addr, std::string_view name) {
  auto ip = endpoint::ParseIP(addr.substr(0, addr.find('/')));
  if (!ip || !ip->v4) return 0;
  if (name.empty()) name = "drovantis0";
  if (!name.starts_with(kIfacePrefix)) return 0;
  uint64_t n = IfaceNumber(name.substr(kIfacePrefix.size())).value_or(0);
  if (n > static_cast<uint64_t>(MaxIfaceIndex)) return 0;
  return P2PPortBase + P2PStride * static_cast<int>(n) + static_cast<int>(ip->V4() & 0xff);
}

bool ValidIfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name.front() == '-') return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace drovantis::topo
