// The log source the agent reports through log_info.
#pragma once

#include <string>
#include <string_view>

namespace drovantis::diag {

// LogSource is the configured log setting, not the destination the running
// agent chose: Mode is always "journal" and File empty.
struct LogSource {
  std::string Mode;
  std::string File;
  std::string Level;
  int RotateMB = 0;
  int Keep = 0;
};

// CurrentLogSource reads the environment, then the server files.
LogSource CurrentLogSource();

}  // namespace drovantis::diag
