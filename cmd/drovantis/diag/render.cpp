// The text form of the report: a header, then each section's outcome and
// its data as a key/value listing.  The raw texts are left to the JSON
// form and the bundle.
#include <ctime>

#include "cmd/drovantis/diag/diag.h"
#include "cmd/drovantis/render/kv.h"
#include "cmd/drovantis/render/out.h"

namespace drovantis::client::diagcmd {

std::string FormatSeconds(diag::Time t) {
  const time_t tt = std::chrono::system_clock::to_time_t(t);
  tm local{};
  localtime_r(&tt, &local);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  long off = local.tm_gmtoff;
  if (off == 0) return out + "Z";
  const char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
}

base::Status renderDiagReport(const diag::Report& r) {
  auto& o = render::out();
  o << fmt::format("{} · {} ({}) v{} {}\n", r.Format, r.Node.Name, r.Node.Role, r.Node.Version, r.Node.OS);
  o << fmt::format("ts: {}\n", FormatSeconds(r.TS));
  for (const auto& [name, s] : r.Sections) {
    o << fmt::format("\n-- {} -- {}\n", name, s.OK ? std::string("OK") : "ERROR: " + s.Error);
    if (!s.OK || !s.Data || !s.Data->is_object()) continue;
    std::vector<std::string> keys;
    for (const auto& [k, v] : s.Data->items()) {
      if (k != "raw") keys.push_back(k);
    }
    render::renderKVMap(*s.Data, keys, "  ");
  }
  return base::Ok();
}

}  // namespace drovantis::client::diagcmd
