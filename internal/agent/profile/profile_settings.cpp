#include "internal/agent/profile/profile_settings.h"

#include <cstdio>

#include "internal/base/files.h"
#include "internal/base/json.h"

namespace drovantis::agent {

api::ProfileSettings loadProfileSettings(const std::string& dir) {
  api::ProfileSettings s{true, true, true};
  auto text = base::ReadFile(base::JoinPath(dir, "profile.json"));
  if (!text) return s;
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return s;
  for (const auto& [key, val] : j->items()) {
    if (!val.is_boolean()) continue;
    if (key == "enabled") s.Enabled = val.get<bool>();
    else if (key == "dns") s.Dns = val.get<bool>();
    else if (key == "lan") s.Lan = val.get<bool>();
  }
  return s;
}

base::Status saveProfileSettings(const std::string& dir, const api::ProfileSettings& s) {
  // Written by hand so the keys keep their order.
  std::string text = std::string("{\"enabled\":") + (s.Enabled ? "true" : "false") +
                     ",\"dns\":" + (s.Dns ? "true" : "false") + ",\"lan\":" + (s.Lan ? "true" : "false") + "}";
  std::string tmp = base::JoinPath(dir, "profile.json.tmp");
  if (auto st = base::WriteFile(tmp, text, 0600); !st) return st;
  if (std::rename(tmp.c_str(), base::JoinPath(dir, "profile.json").c_str()) != 0) {
    return base::Fail(base::ErrnoError("rename " + tmp, errno));
  }
  return base::Ok();
}

}  // namespace drovantis::agent
