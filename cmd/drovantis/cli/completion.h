// Shell completion made from the command tree: a script for bash or zsh
// that completes command words and options from the tree and the values
// of --cluster from the agent (through the hidden command below).
#pragma once

#include <string>
#include <vector>

#include "cmd/drovantis/cli/command_table.h"

namespace drovantis::client::cli {

// The hidden command the scripts run to list the agent's clusters.
inline constexpr const char* kClustersCommand = "__clusters";

// completionScript gives the script for "bash" or "zsh"; nullopt-like
// empty text for any other shell.
std::string completionScript(const std::string& shell, const std::vector<CommandSpec>& tree,
                             const std::vector<OptSpec>& root);

}  // namespace drovantis::client::cli
