// The log source the agent reports through log_info.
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

}  // namespace drovantis::diag
