// The known-hubs cache of a profile: hubs.json and hubs.master.
#include <cctype>

#include "internal/agent/profile/profile.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/logx/logx.h"

namespace drovantis::agent {

namespace {

std::string JsonText(const std::string& s) {
  auto t = base::EncodeJSON(base::Json(s));
  return t ? *t : std::string("\"\"");
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A member of the wrong type is an error, as the decoder of the stored
// form refuses it; unknown keys are ignored.
bool TakeMember(KnownHub& h, const std::string& key, const base::Json& v) {
  std::string k = Lower(key);
  std::string* text = nullptr;
  if (k == "name")
    text = &h.Name;
  else if (k == "role")
    text = &h.Role;
  else if (k == "controlep")
    text = &h.ControlEp;
  else if (k == "dataplaneep")
    text = &h.DataplaneEp;
  else if (k == "pin")
    text = &h.Pin;
  if (text) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    *text = v.get<std::string>();
    return true;
  }
  if (k == "enabled") {
    if (v.is_null()) return true;
    if (!v.is_boolean()) return false;
    h.Enabled = v.get<bool>();
  }
  return true;
}

constexpr size_t kKnownHubsMax = size_t{1} << 20;

}  // namespace

std::string encodeKnownHubs(const std::vector<KnownHub>& hubs) {
  std::string out = "[";
  for (size_t i = 0; i < hubs.size(); ++i) {
    const KnownHub& h = hubs[i];
    if (i) out += ',';
    out += "{\"Name\":" + JsonText(h.Name) + ",\"Role\":" + JsonText(h.Role) +
           ",\"ControlEp\":" + JsonText(h.ControlEp) + ",\"DataplaneEp\":" + JsonText(h.DataplaneEp) +
           ",\"Pin\":" + JsonText(h.Pin) + ",\"Enabled\":" + (h.Enabled ? "true" : "false") + "}";
  }
  out += ']';
  return out;
}

std::optional<std::vector<KnownHub>> decodeKnownHubs(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j || !j->is_array()) return std::nullopt;
  std::vector<KnownHub> out;
  for (const auto& e : *j) {
    // A stored entry reads as a plain record: what it leaves out is zero.
    KnownHub h;
    h.Enabled = false;
    if (e.is_null()) {
      out.push_back(std::move(h));
      continue;
    }
    if (!e.is_object()) return std::nullopt;
    for (const auto& [k, v] : e.items()) {
      if (!TakeMember(h, k, v)) return std::nullopt;
    }
    out.push_back(std::move(h));
  }
  return out;
}

KnownHubsFile loadKnownHubs(const std::string& dir) {
  KnownHubsFile f;
  auto raw = readOptionalFile(dir, "hubs.json", kKnownHubsMax);
  if (!raw) return f;
  auto hubs = decodeKnownHubs(*raw);
  if (!hubs) {
    const std::string path = base::JoinPath(dir, "hubs.json");
    warnStateFile(path, base::Errorf("{}: кэш топологии не разобран — начинаем без него", path));
    return f;
  }
  f.hubs = std::move(*hubs);
  f.master = readOptionalLine(dir, "hubs.master", false).value_or(std::string());
  if (!f.hubs.empty()) {
    logx::Debugf("agent: кэш топологии: {} серверных узлов, master={}", f.hubs.size(), f.master);
  }
  return f;
}

std::string savedHubsKey(const std::vector<KnownHub>& hubs, const std::string& master) {
  return encodeKnownHubs(hubs) + '\n' + master;
}

void saveKnownHubs(const std::string& dir, const std::vector<KnownHub>& hubs, const std::string& master) {
  if (hubs.empty()) return;
  // Write errors are not the caller's concern: the cache is rebuilt from
  // the next fetch.  They are said, so a full disk does not go unnoticed.
  saveCacheFile(dir, "hubs.json", encodeKnownHubs(hubs));
  if (!master.empty()) saveCacheFile(dir, "hubs.master", master);
}

}  // namespace drovantis::agent
