// The client's command tree as data: every command, its positional
// arguments, options and action, declared once.  The CLI11 objects, the
// help texts and the shell completion scripts are all made from it.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace drovantis::client::cli {

class Cmd;
// An action runs one command; a returned error ends the run with its text
// on one line of standard error and exit status 1.
using Action = base::Status (*)(Cmd& cmd);

enum class OptKind { Text, Int, Switch, TextList };

struct OptSpec {
  std::string name;   // long name without dashes
  std::string alias;  // one-letter alias without the dash, or empty
  OptKind kind = OptKind::Text;
  std::string def;    // default as text (Text, Int); empty, 0 or off otherwise
  std::string usage;
};

struct ArgSpec {
  std::string name;
  bool required = false;
  bool variadic = false;  // any number of them, none included
};

struct CommandSpec {
  std::string name;
  std::string argsUsage;  // shown in help after the command path
  std::string usage;
  std::vector<ArgSpec> args;
  std::vector<OptSpec> opts;
  Action action = nullptr;  // commands with subcommands have none
  std::vector<CommandSpec> subs;
  std::vector<std::string> helpLines;  // replace the generated usage line
};

inline constexpr const char* kVersion = "1.0.1~dev-52";
inline constexpr const char* kRootUsage = "управление drovantis через локальный демон";
inline constexpr const char* kDefaultSocket = "/var/run/drovantisd.sock";

// rootOptions are --cluster, --socket and --json; socketDefault is the
// default of --socket.
std::vector<OptSpec> rootOptions(const std::string& socketDefault);
// commandTree gives the root's fourteen commands in order.
const std::vector<CommandSpec>& commandTree();

}  // namespace drovantis::client::cli
