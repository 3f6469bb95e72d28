// The log source the agent reports through log_info, and the masking of
// secrets in log text that diagnostics collect.
#pragma once

#include <string>
#include <string_view>

namespace drovantis::diag {

// LogSource: where the running process writes its log, with the
// configured level and rotation.  Mode is "file" with File the path when
// the start-up choice (logx::InitLogging) settled on a file, otherwise
// "journal" with File empty.
struct LogSource {
  std::string Mode;
  std::string File;
  std::string Level;
  int RotateMB = 0;
  int Keep = 0;
};

// CurrentLogSource reads the level and rotation from the environment, then
// the server files.
LogSource CurrentLogSource();

// MaskLogSecrets hides secret values in log text (the log-secret pattern,
// logSecretRe).  A word token, pat, secret, password, invite, psk, preshared,
// private key or preshared key (written together, with "_" or one blank),
// in any case, then optional white space, "=" or ":", optional white space
// and a run of non-white-space characters becomes the word + "=[REDACTED]";
// only that first run is hidden.  In JSON forms ("token":"v", also escaped
// inside a JSON string as \"token\":\"v\") only the value becomes
// [REDACTED] and the quoting stays.  "Bearer <credential>" keeps the word
// and hides the credential.
std::string MaskLogSecrets(std::string_view text);

}  // namespace drovantis::diag
