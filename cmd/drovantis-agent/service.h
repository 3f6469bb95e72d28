// Installing, enabling, disabling and removing the agent as a system
// service: a systemd unit, or a launchd property list on macOS.
#pragma once

#include <string>
#include <vector>

#include "internal/base/command.h"

namespace drovantis::agentcmd {

// ServiceEnv holds everything the service commands touch, so tests can
// point them at a private tree.
struct ServiceEnv {
  bool darwin = false;
  std::string unit_path;    // /etc/systemd/system/drovantis-agent.service or the plist
  std::string config_path;  // the default configuration file
  std::string data_dir;     // the data directory the unit runs in
  std::string bin_path;     // the agent program the unit starts
  base::Runner* runner = nullptr;
};

// DefaultServiceEnv reads the platform, the configuration and the running
// program's path.
ServiceEnv DefaultServiceEnv();

std::string ServiceUnitText(const ServiceEnv& env);
std::string ServicePlistText(const ServiceEnv& env);
std::string ServiceDefaultConfig(bool darwin);

// CmdService runs "service <sub> [flags]" and gives the exit status; a
// fatal step logs its fatal line and ends the process.
int CmdService(const std::vector<std::string>& args, const ServiceEnv& env);

}  // namespace drovantis::agentcmd
