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

namespace {

// sectionHeader: a section that ran but lost parts of what it collects
// (its "errors") or skipped them ("skipped", also inside one of its parts)
// says so, so that an "OK" above errors cannot be misread.
std::string sectionHeader(const diag::Section& s) {
  if (!s.OK) return "ERROR: " + s.Error;
  if (!s.Data || !s.Data->is_object()) return "OK";
  size_t errors = 0;
  if (auto it = s.Data->find("errors"); it != s.Data->end() && (it->is_object() || it->is_array())) {
    errors = it->size();
  }
  auto skippedIn = [](const base::Json& v) {
    auto it = v.find("skipped");
    return it != v.end() && it->is_boolean() && it->get<bool>();
  };
  const bool whole = skippedIn(*s.Data);
  bool part = false;
  for (const auto& [k, v] : s.Data->items()) part = part || (v.is_object() && skippedIn(v));
  if (errors > 0) {
    std::string head = fmt::format("ЧАСТИЧНО: ошибок {}", errors);
    if (whole) return head + ", пропущено";
    if (part) return head + ", есть пропущенное";
    return head;
  }
  if (whole) return "ПРОПУЩЕНО";
  if (part) return "OK (есть пропущенное)";
  return "OK";
}

}  // namespace

base::Status renderDiagReport(const diag::Report& r) {
  auto& o = render::out();
  o << fmt::format("{} · {} ({}) v{} {}\n", r.Format, r.Node.Name, r.Node.Role, r.Node.Version, r.Node.OS);
  o << fmt::format("ts: {}\n", FormatSeconds(r.TS));
  for (const auto& [name, s] : r.Sections) {
    o << fmt::format("\n-- {} -- {}\n", name, sectionHeader(s));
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
