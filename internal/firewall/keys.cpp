#include <fmt/format.h>

#include <climits>

#include "internal/firewall/firewall.h"

namespace drovantis::firewall {
namespace {

// Atoi reads the number at the start of the text the way a "%d" scan does:
// leading blanks, an optional sign, digits, the rest ignored; 0 when no
// number can be read, as also for a number beyond int.
int Atoi(std::string_view s) {
  size_t i = 0;
  while (i < s.size() &&
         (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f')) {
    ++i;
  }
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  long long v = 0;
  bool any = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    any = true;
    v = v * 10 + (s[i] - '0');
    if (v > static_cast<long long>(INT_MAX) + 1) return 0;
  }
  if (!any) return 0;
  if (neg) v = -v;
  if (v > INT_MAX) return 0;
  return static_cast<int>(v);
}

}  // namespace

std::string Key(int port, std::string_view proto) { return fmt::format("{}/{}", port, proto); }

std::string KeyOnIface(std::string_view iface, int port, std::string_view proto) {
  return Key(port, proto) + "@" + std::string(iface);
}

PortProto SplitKey(std::string_view key) {
  auto slash = key.find('/');
  if (slash == std::string_view::npos) return {};
  return {Atoi(key.substr(0, slash)), std::string(key.substr(slash + 1))};
}

IfacePortProto SplitKeyOnIface(std::string_view key) {
  auto at = key.find('@');
  if (at == std::string_view::npos) return {};
  auto pp = SplitKey(key.substr(0, at));
  return {std::string(key.substr(at + 1)), pp.port, pp.proto};
}

}  // namespace drovantis::firewall
