// The agent program: the first-argument dispatch, the daemon's start-up in
// its fixed order, the wait for SIGINT or SIGTERM and the bounded
// shut-down.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/gofmt.h"

namespace drovantis::agentcmd {

inline constexpr const char* kVersion = "1.0.1~dev-52";
inline constexpr const char* kServiceCode = "ga";
inline constexpr const char* kDefaultSocket = "/var/run/drovantisd.sock";

// Main is the program's entry with the arguments after the program name.
int Main(const std::vector<std::string>& args);

// UsageText is what help prints.
std::string UsageText();

// CmdAgent runs the daemon until a signal; it gives the exit status.
int CmdAgent(const std::vector<std::string>& args);

// raiseFileLimit lifts the soft limit on open descriptors to the hard one,
// so that local clients cannot run the agent out of descriptors at the
// distribution's small default; it gives the soft limit now in force.
uint64_t raiseFileLimit();

// parseDuration reads a configured poll interval: "" is 10 s; a number
// with "ms", "h", "m" or "s", or a bare number of seconds, each read by its
// leading integer.
base::Duration parseDuration(const std::string& s);

}  // namespace drovantis::agentcmd
