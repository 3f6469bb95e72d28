// Reading the hub's answer and naming the files of each configuration.
#include <set>

#include "cmd/drovantis/export/export.h"
#include "internal/base/gofmt.h"

namespace drovantis::exportcfg {
namespace {

// An absent key and one that is not a string both give "", so a badly typed field can't make the
// parsing throw.
std::string text(const base::Json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : "";
}

ExportConfig fromMap(const base::Json& m) {
  ExportConfig c;
  c.Name = text(m, "name");
  c.Filename = text(m, "filename");
  c.Config = text(m, "config");
  c.Peer = text(m, "peer");
  c.Endpoint = text(m, "endpoint");
  c.Route = text(m, "route");
  if (auto it = m.find("allowed_ips"); it != m.end() && it->is_array()) {
    // Entries that are not strings are dropped one by one and the rest of the list is kept.
    for (const auto& e : *it) {
      if (e.is_string()) c.AllowedIPs.push_back(e.get<std::string>());
    }
  }
  if (auto it = m.find("rotated"); it != m.end() && it->is_boolean()) c.Rotated = it->get<bool>();
  return c;
}

bool isSep(char c) { return c == '/' || c == '\\'; }

// baseName drops trailing separators and everything up to the last one;
// a backslash counts too, as zip readers on other systems split on it.
std::string_view baseName(std::string_view p) {
  while (!p.empty() && isSep(p.back())) p.remove_suffix(1);
  // i moves back to just after the last separator left: "a/b\c.conf/" first loses its final slash
  // and then gives "c.conf". A path of separators alone gives an empty name, which confName
  // refuses.
  size_t i = p.size();
  while (i > 0 && !isSep(p[i - 1])) --i;
  return p.substr(i);
}

}  // namespace

// Elements of "configs" that are not objects are skipped. If none remains, the single "config"
// text is tried, so an empty list doesn't hide it.
std::vector<ExportConfig> parseExportConfigs(const base::Json& answer) {
  std::vector<ExportConfig> out;
  if (!answer.is_object()) return out;
  if (auto it = answer.find("configs"); it != answer.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_object()) out.push_back(fromMap(e));
    }
    if (!out.empty()) return out;
  }
  if (std::string one = text(answer, "config"); !one.empty()) {
    // This configuration has no name of its own, so confName makes ".conf" of it and pngName
    // "config.png".
    ExportConfig c;
    c.Config = std::move(one);
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::string> exportWarnings(const std::vector<ExportConfig>& configs) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& c : configs) {
    // The rotated test comes first, so an entry that was not rotated doesn't mark its name as
    // seen, and a later rotated one with that name still gets its warning.
    if (!c.Rotated || !seen.insert(c.Name).second) continue;
    out.push_back(
        fmt::format("предупреждение: узел {} — WG-ключ перевыпущен, прежний конфиг больше не работает", c.Name));
  }
  return out;
}

// A proposed "../../x.conf" becomes "x.conf". The view points into proposed, hence the copy on
// return; the error quotes the full proposal and not the reduced name.
base::Result<std::string> confName(const ExportConfig& c) {
  std::string proposed = !c.Filename.empty() ? c.Filename : c.Name + ".conf";
  std::string_view base = baseName(proposed);
  if (base.empty() || base == "." || base == "..") {
    return base::Failf("экспорт: недопустимое имя файла {}", base::Quote(proposed));
  }
  return std::string(base);
}

// Only a final ".conf" is replaced: "node.conf" gives "node.png", but "node.txt" gives
// "node.txt.png". A name refused by confName is refused here with the same error.
base::Result<std::string> pngName(const ExportConfig& c) {
  auto conf = confName(c);
  if (!conf) return conf;
  std::string_view stem = *conf;
  if (stem.ends_with(".conf")) stem.remove_suffix(5);
  if (stem.empty()) return std::string("config.png");
  return std::string(stem) + ".png";
}

}  // namespace drovantis::exportcfg
