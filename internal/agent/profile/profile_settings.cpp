#include "internal/agent/profile/profile_settings.h"

#include <cstdio>

#include "internal/agent/profile/profile.h"
#include "internal/base/files.h"
#include "internal/base/json.h"

namespace drovantis::agent {

api::ProfileSettings loadProfileSettings(const std::string& dir) {
  api::ProfileSettings s{true, true, true};
  auto text = readOptionalFile(dir, "profile.json");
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
  // A temporary file of its own per write: a fixed name could be a link
  // planted there, and a failed write leaves nothing behind.
  return writeProfileFile(dir, "profile.json", text);
}

}  // namespace drovantis::agent
