// The build's generator of what is installed or committed beside the
// programs: the command and configuration references under docs/, the
// shell completion scripts and the packaged service unit.  Every text is
// made from the tables the programs themselves use, and none depends on the
// environment or the host's configuration files, so a generated file only
// changes when the code does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace drovantis::docgen {

// CommandsDoc gives docs/commands.md: the client's command tree with its
// arguments, options and defaults, then the agent's own usage text.
std::string CommandsDoc();

// ConfigurationDoc gives docs/configuration.md: the node-local keys, the
// cluster-level keys and the timers catalogue.
std::string ConfigurationDoc();

// NodeKey is one node-local key: read on this node only, never pushed by
// the hub.  The cluster-level keys and the catalogue's timers have tables
// of their own in the code; these are read where they are used.
struct NodeKey {
  std::string_view key;
  std::string_view def;   // as the reader falls back to it; empty = unset
  std::string_view desc;  // Markdown
};
const std::vector<NodeKey>& NodeKeys();

// PackagedUnit gives the systemd unit that "drovantis-agent service install"
// writes for the agent installed at agentPath, with the default data
// directory and configuration file.
std::string PackagedUnit(const std::string& agentPath);

// CompletionScript gives the client's completion script for "bash" or "zsh"
// (empty for any other shell), as "drovantis completion <shell>" prints it.
std::string CompletionScript(const std::string& shell);

// MarkdownText escapes text for a Markdown paragraph or table cell.
std::string MarkdownText(std::string_view text);

}  // namespace drovantis::docgen
